#include "emu/board.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "common/regs.h"
#include "emu/image.h"

namespace emu {

namespace {

using clock = std::chrono::steady_clock;

constexpr uint64_t PS_PER_INSN = 2500;         // 400 MHz
constexpr uint64_t MAX_SLICE_PS = 20'000'000;  // 20 us between looks at interrupts and I/O
// A peripheral register read this often with the same value, each read within POLL_GAP_INSNS
// of the last, is a busy-wait: time skips to the next change.
constexpr unsigned POLL_REPEATS = 8;
constexpr uint64_t POLL_GAP_INSNS = 64;
constexpr uint64_t FOREVER = std::numeric_limits<uint64_t>::max();

constexpr uint32_t APP_BASE = 0x08020000;
constexpr uint32_t APP_END = 0x081C0000;
constexpr uint32_t SECTOR_SIZE = 0x20000;
constexpr uint32_t EXC_RETURN_BASE = 0xFFFFFF00;
constexpr uint32_t UNTIL_NEVER = 0xFFFFFFFE;  // no Thumb code lives at this address

// Exception numbers.
enum : unsigned {
  EXC_NMI = 2,
  EXC_HARDFAULT = 3,
  EXC_MEMMANAGE = 4,
  EXC_BUSFAULT = 5,
  EXC_USAGEFAULT = 6,
  EXC_SVCALL = 11,
  EXC_PENDSV = 14,
  EXC_SYSTICK = 15,
  EXC_IRQ0 = 16,
};
constexpr unsigned IRQ_COUNT = 150;
constexpr unsigned IRQ_WORDS = (IRQ_COUNT + 31) / 32;
constexpr unsigned UART7_PORT = 7;

// System control space registers the CPU itself provides (the chip model keeps the rest).
constexpr uint32_t SCB_SHCSR = 0xE000ED24;
constexpr uint32_t SCB_CFSR = 0xE000ED28;
constexpr uint32_t SCB_HFSR = 0xE000ED2C;
constexpr uint32_t SCB_DFSR = 0xE000ED30;
constexpr uint32_t SCB_MMFAR = 0xE000ED34;
constexpr uint32_t SCB_BFAR = 0xE000ED38;
constexpr uint32_t SCB_AFSR = 0xE000ED3C;
constexpr uint32_t NVIC_STIR = 0xE000EF00;
constexpr uint32_t SCS_BASE = 0xE000E000;

constexpr uint32_t ICSR_NMIPENDSET = 1u << 31;
constexpr uint32_t ICSR_PENDSVSET = 1u << 28;
constexpr uint32_t ICSR_PENDSVCLR = 1u << 27;
constexpr uint32_t ICSR_PENDSTSET = 1u << 26;
constexpr uint32_t ICSR_PENDSTCLR = 1u << 25;
constexpr uint32_t ICSR_ISRPENDING = 1u << 22;
constexpr uint32_t ICSR_RETTOBASE = 1u << 11;
constexpr uint32_t SHCSR_ENABLES = 0x00070000;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
constexpr uint32_t CFSR_IBUSERR = 1u << 8;
constexpr uint32_t CFSR_PRECISERR = 1u << 9;
constexpr uint32_t CFSR_IMPRECISERR = 1u << 10;
constexpr uint32_t CFSR_BFARVALID = 1u << 15;
constexpr uint32_t CFSR_UNDEFINSTR = 1u << 16;
constexpr uint32_t CFSR_INVSTATE = 1u << 17;
constexpr uint32_t CFSR_INVPC = 1u << 18;
constexpr uint32_t CFSR_NOCP = 1u << 19;
constexpr uint32_t CFSR_UNALIGNED = 1u << 24;
constexpr uint32_t CFSR_DIVBYZERO = 1u << 25;
constexpr uint32_t HFSR_VECTTBL = 1u << 1;
constexpr uint32_t HFSR_FORCED = 1u << 30;
constexpr uint32_t HFSR_DEBUGEVT = 1u << 31;

constexpr uint32_t CONTROL_SPSEL = 1u << 1;
constexpr uint32_t CONTROL_FPCA = 1u << 2;
// The ARMv7-M bits; the CPU emulator also sets the v8-M SFPA bit 3 on FP instructions.
constexpr uint32_t CONTROL_V7M = 0x7;
constexpr uint32_t XPSR_T = 1u << 24;
constexpr uint32_t XPSR_SPALIGN = 1u << 9;
constexpr uint32_t XPSR_KEPT = 0xFE0FFC00;  // flags, IT/ICI, GE: what a frame carries back

// CPU exception numbers Unicorn reports through its interrupt hook.
enum : uint32_t {
  CPU_UDEF = 1,
  CPU_SWI = 2,
  CPU_BKPT = 7,
  CPU_EXCEPTION_EXIT = 8,
  CPU_NOCP = 17,
  CPU_INVSTATE = 18,
  CPU_UNALIGNED = 22,
  CPU_DIVBYZERO = 23,
};

// Plain memory of the chip (contents are the board's own, kept across system resets).
struct RamSpec {
  uint32_t base, size;
};
constexpr RamSpec RAMS[] = {
    {0x00000000, 0x00010000},  // ITCM
    {0x20000000, 0x00020000},  // DTCM
    {0x24000000, 0x00080000},  // AXI SRAM
    {0x30000000, 0x00048000},  // SRAM1 to SRAM3
    {0x38000000, 0x00010000},  // SRAM4
    {0x38800000, 0x00001000},  // backup SRAM
};

// The chip model's register blocks; an address in a mapped page but in none of these is a bus
// error, as on the chip.
struct BlockSpec {
  uint32_t base, size;
};
constexpr BlockSpec BLOCKS[] = {
    {UID_BASE, 12},         {TIM5_BASE, 0x400},
    {UART7_BASE, 0x400},    {UART8_BASE, 0x400},
    {RNG_BASE, 0x400},      {0x51000000, 0x00100000},  // AXI interconnect
    {FLASH_R_BASE, 0x1000}, {0x58000000, 0x400},       // EXTI
    {SYSCFG_BASE, 0x400},   {RTC_BASE, 0x400},
    {IWDG1_BASE, 0x400},    {GPIOA_BASE, GPIO_PORT_COUNT* GPIO_PORT_STRIDE},
    {RCC_BASE, 0x400},      {PWR_BASE, 0x400},
    {DBGMCU_BASE, 0x400},   {SCS_BASE, 0x1000},
};
constexpr uint32_t PAGE = 0x1000;

bool in_sector0(uint64_t addr) {
  return addr >= FLASH_ARRAY_BASE && addr < FLASH_ARRAY_BASE + SECTOR_SIZE;
}
bool in_app(uint64_t addr) {
  return addr >= APP_BASE && addr < APP_END;
}
bool thumb32(uint16_t hw) {
  return (hw & 0xF800) >= 0xE800;
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

const char* exception_name(unsigned e) {
  switch (e) {
    case EXC_NMI:
      return "NMI";
    case EXC_HARDFAULT:
      return "HardFault";
    case EXC_MEMMANAGE:
      return "MemManage";
    case EXC_BUSFAULT:
      return "BusFault";
    case EXC_USAGEFAULT:
      return "UsageFault";
    case EXC_SVCALL:
      return "SVCall";
    case EXC_PENDSV:
      return "PendSV";
    case EXC_SYSTICK:
      return "SysTick";
    default:
      return "IRQ";
  }
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

const char* cause_name(ResetCause c) {
  switch (c) {
    case ResetCause::por:
      return "por";
    case ResetCause::pin:
      return "pin";
    case ResetCause::sw:
      return "sw";
    case ResetCause::iwdg:
      return "iwdg";
  }
  return "por";
}

uint32_t cause_flags(ResetCause c) {
  switch (c) {
    case ResetCause::por:
      return RCC_RSR_PORRSTF | RCC_RSR_PINRSTF | RCC_RSR_BORRSTF;
    case ResetCause::pin:
      return RCC_RSR_PINRSTF;
    case ResetCause::sw:
      return RCC_RSR_SFTRSTF | RCC_RSR_PINRSTF;
    case ResetCause::iwdg:
      return RCC_RSR_IWDG1RSTF | RCC_RSR_PINRSTF;
  }
  return 0;
}

}  // namespace

std::string Event::json() const {
  std::string out = "{\"t_ns\":" + std::to_string(at_ns) + ",\"event\":";
  auto field = [&out](const char* name, const std::string& value) {
    out += ",\"";
    out += name;
    out += "\":" + value;
  };
  auto num = [&field](const char* name, uint64_t v) { field(name, std::to_string(v)); };
  auto flag = [&field](const char* name, bool v) { field(name, v ? "true" : "false"); };
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, LedChange>) {
          out += "\"led\"";
          flag("lit", e.lit);
        } else if constexpr (std::is_same_v<T, Reset>) {
          out += "\"reset\"";
          field("cause", json_string(e.cause));
        } else if constexpr (std::is_same_v<T, Fault>) {
          out += "\"fault\"";
          field("fault", json_string(e.name));
          num("pc", e.pc);
          if (e.address) num("address", *e.address);
          field("what", json_string(e.what));
        } else if constexpr (std::is_same_v<T, Handoff>) {
          out += "\"handoff\"";
          num("pc", e.pc);
          num("msp", e.msp);
          num("psp", e.psp);
          num("control", e.control);
          num("primask", e.primask);
          num("basepri", e.basepri);
          num("vtor", e.vtor);
          flag("icache", e.icache);
          flag("dcache", e.dcache);
          num("rcc_c1_apb1lenr", e.apb1lenr);
          num("rcc_c1_apb1henr", e.apb1henr);
          num("rcc_c1_apb2enr", e.apb2enr);
          num("rcc_c1_apb1llpenr", e.apb1llpenr);
          num("rcc_c1_apb1hlpenr", e.apb1hlpenr);
          num("rcc_c1_apb2lpenr", e.apb2lpenr);
          flag("flash_locked", e.flash_locked);
          flag("led_pin_high", e.led_pin_high);
        } else if constexpr (std::is_same_v<T, PowerLost>) {
          out += "\"power_lost\"";
        } else {
          out += "\"chip_error\"";
          field("message", json_string(e.message));
        }
      },
      what);
  return out + "}";
}

struct Board::Impl {
  // What the CPU is doing between slices.
  enum class Cpu {
    running,
    sleeping,  // in WFI: wakes on an exception that would preempt with PRIMASK clear
    spinning,  // a branch to itself in thread mode: nothing changes until an exception
    polling,   // busy-polling a register: skip to the next change, then go on
    stuck,     // an unhandled fault or lockup: nothing but a reset helps
    dead,      // the power is cut
  };

  struct Window {
    Impl* impl;
    uint32_t base;
  };
  struct Ram {
    uint32_t base, size;
    std::vector<uint8_t> mem;
  };
  struct Inbound {
    uint64_t at_ns;
    std::vector<uint8_t> bytes;
  };
  struct Outbound {
    uint64_t at_ns;
    uint8_t byte;
  };
  struct PendingFault {
    unsigned exc;
    uint32_t cfsr, hfsr;
    std::optional<uint32_t> address;
    std::string what;
  };

  Options opt;
  sim::Chip chip;
  std::vector<Ram> rams;
  std::deque<Window> windows;
  uc_engine* uc = nullptr;

  uint64_t ps = 0;
  uint64_t insns = 0;
  uint64_t slice_end_ps = 0;
  uint64_t run_limit_ns = 0;  // the time the current run_until() stops at
  uint64_t chip_now_ns = FOREVER;  // the time last given to the chip; FOREVER: not known
  bool stop_requested = false;

  Cpu cpu = Cpu::running;
  std::vector<unsigned> active;  // active exceptions, oldest first
  uint32_t sys_pending = 0;      // pending system exceptions, bit = number
  uint32_t shcsr = 0, cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0;

  // What the last slice ran into.
  std::optional<uint32_t> cpu_exception;
  std::optional<std::pair<uc_mem_type, uint32_t>> unmapped;
  std::optional<PendingFault> bus_fault;
  bool spin_seen = false;
  bool poll_seen = false;
  uint64_t last_block = 0;
  std::optional<RunResult> result;  // a stop produced while handling a slice
  std::string last_fault;           // the message of the last fault taken

  struct PollTrack {
    uint32_t addr, value, repeats;
    uint64_t last_insns;
  };
  std::array<PollTrack, 4> polls{};

  // The NVIC and system-handler priority registers the exception engine consults, mirrored
  // from the chip's SCS so that looking at them costs no register lookups. Reloaded when stale:
  // after the firmware writes the SCS, after a reset and at the start of every run (for changes
  // made through chip()). The pending bits the engine sets and clears go to both.
  struct NvicView {
    std::array<uint32_t, IRQ_WORDS> enabled{}, pending{};
    std::array<uint8_t, 32 * IRQ_WORDS> priority{};  // NVIC_IPR bytes by IRQ
    std::array<uint8_t, 16> system{};                // SHPR1..3 bytes by exception number
    uint32_t group_mask = 0;                         // the group bits under AIRCR.PRIGROUP
  };
  mutable NvicView nvic_view;
  mutable bool nvic_stale = true;

  std::vector<std::pair<uint32_t, uint32_t>> flash_changing;  // ranges whose code may be stale
  // Unicorn carries a flash store out into the mapped array itself once the store hook returns;
  // the word as the flash controller left it is put back at the next callback.
  std::optional<std::pair<uint32_t, uint32_t>> flash_word_to_restore;  // offset, contents
  // Flash pages the CPU has run code from since their translated code was last dropped: only
  // these can hold stale code when the flash under them changes.
  std::array<uint64_t, FLASH_ARRAY_SIZE / PAGE / 64> flash_code_pages{};
  struct BlockInfo {
    uint32_t addr = 0, size = 0;  // addr 0: empty (no flash there)
    unsigned insns = 0;
    bool spin = false;  // a branch to itself
  };
  std::array<BlockInfo, 4096> block_cache{};
  bool led_lit = false;
  bool power_reported = false;
  bool started = false;  // the first run powers the board on unless power_on() came first

  std::deque<Inbound> inbound;
  std::deque<Outbound> outbound;
  std::function<void(uint64_t, uint8_t)> uart_sink;
  std::function<void(const Event&)> event_sink;

  clock::time_point real_origin = clock::now();
  uint64_t virtual_origin_ns = 0;

  explicit Impl(Options o) : opt(std::move(o)), chip(opt.flash_timings) {
    for (const RamSpec& r : RAMS) rams.push_back({r.base, r.size, std::vector<uint8_t>(r.size)});
    const std::vector<uint8_t> image =
        opt.image.empty() ? load_sector0_image(opt.firmware) : opt.image;
    if (image.size() > SECTOR0_SIZE) throw std::runtime_error("image larger than sector 0");
    load_flash_file();
    auto flash = chip.flash();
    std::fill_n(flash.begin(), SECTOR0_SIZE, 0xFF);
    std::copy(image.begin(), image.end(), flash.begin());
    load_backup_file();
    chip.on_uart_transmit(UART7_PORT, [this](uint64_t at_ns, uint8_t byte) {
      outbound.push_back({at_ns + static_cast<uint64_t>(opt.latency.count()), byte});
    });
  }

  ~Impl() {
    if (uc != nullptr) uc_close(uc);
  }

  uint64_t now_ns() const { return ps / 1000; }

  // Brings the chip's clock to now. Its models do nothing more for a second call at the same
  // moment (events they start fall due later), so accesses in one block pay for it once.
  void chip_time() {
    if (chip_now_ns == now_ns()) return;
    chip_now_ns = now_ns();
    chip.set_time(chip_now_ns);
  }

  void emit(decltype(Event::what) what) {
    if (event_sink) event_sink(Event{now_ns(), std::move(what)});
  }

  // ---- files --------------------------------------------------------------------------------

  void load_flash_file() {
    if (!opt.flash_file || !std::filesystem::exists(*opt.flash_file)) return;
    std::ifstream in(*opt.flash_file, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.size() != FLASH_ARRAY_SIZE) {
      throw std::runtime_error(opt.flash_file->string() + ": not a 2 MiB flash file");
    }
    std::copy(bytes.begin(), bytes.end(), chip.flash().begin());
  }

  void load_backup_file() {
    if (!opt.backup_file || !std::filesystem::exists(*opt.backup_file)) return;
    std::ifstream in(*opt.backup_file, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.size() != RTC_BKP_COUNT * 4) {
      throw std::runtime_error(opt.backup_file->string() + ": not a backup-register file");
    }
    for (unsigned i = 0; i < RTC_BKP_COUNT; ++i) {
      chip.set_backup_register(i, uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 |
                                      uint32_t{bytes[4 * i + 2]} << 16 |
                                      uint32_t{bytes[4 * i + 3]} << 24);
    }
  }

  void save() {
    if (opt.flash_file) {
      std::ofstream out(*opt.flash_file, std::ios::binary | std::ios::trunc);
      const auto flash = chip.flash();
      out.write(reinterpret_cast<const char*>(flash.data()),
                static_cast<std::streamsize>(flash.size()));
      if (!out) throw std::runtime_error(opt.flash_file->string() + ": cannot write");
    }
    if (opt.backup_file) {
      std::vector<char> bytes;
      for (unsigned i = 0; i < RTC_BKP_COUNT; ++i) {
        const uint32_t v = chip.backup_register(i);
        for (unsigned b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(v >> (8 * b)));
      }
      std::ofstream out(*opt.backup_file, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out) throw std::runtime_error(opt.backup_file->string() + ": cannot write");
    }
  }

  // ---- resets -------------------------------------------------------------------------------

  void apply_identity() {
    if (opt.idcode) chip.set_idcode(*opt.idcode);
    if (opt.uid) chip.set_uid((*opt.uid)[0], (*opt.uid)[1], (*opt.uid)[2]);
  }

  void power_on() {
    started = true;
    save();
    chip.power_on();
    nvic_stale = true;
    chip_now_ns = FOREVER;
    if (!opt.backup_file) {
      for (unsigned i = 0; i < RTC_BKP_COUNT; ++i) chip.set_backup_register(i, 0);
    }
    if (opt.boot_flag) chip.set_backup_register(0, *opt.boot_flag);
    chip.set_reset_flags(cause_flags(opt.reset_cause));
    apply_identity();
    for (Ram& r : rams) std::fill(r.mem.begin(), r.mem.end(), 0);
    inbound.clear();
    outbound.clear();
    power_reported = false;
    led_lit = chip.led_lit();
    real_origin = clock::now();
    virtual_origin_ns = now_ns();
    emit(Reset{cause_name(opt.reset_cause)});
    start_cpu();
  }

  void system_reset(uint32_t flag, const char* cause) {
    save();
    chip.system_reset(flag);
    nvic_stale = true;
    chip_now_ns = FOREVER;
    apply_identity();
    led_lit = chip.led_lit();
    emit(Reset{cause});
    start_cpu();
  }

  // A fresh CPU (all its state, translated code included) on the board's memories, started
  // from the vector table at the boot address.
  void start_cpu() {
    if (uc != nullptr) uc_close(uc);
    uc = nullptr;
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc),
          "open the CPU");
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M7), "select the Cortex-M7");
    for (Ram& r : rams)
      check(uc_mem_map_ptr(uc, r.base, r.size, UC_PROT_ALL, r.mem.data()), "map RAM");
    check(uc_mem_map_ptr(uc, FLASH_ARRAY_BASE, FLASH_ARRAY_SIZE, UC_PROT_READ | UC_PROT_EXEC,
                         chip.flash().data()),
          "map flash");
    map_peripherals();
    uc_hook h;
    check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), this, uint64_t{1},
                      uint64_t{0}),
          "hook blocks");
    check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&on_intr), this, uint64_t{1},
                      uint64_t{0}),
          "hook CPU exceptions");
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&on_unmapped), this,
                      uint64_t{1}, uint64_t{0}),
          "hook unmapped accesses");
    check(
        uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&on_flash_store), this,
                    uint64_t{FLASH_ARRAY_BASE}, uint64_t{FLASH_ARRAY_BASE + FLASH_ARRAY_SIZE - 1}),
        "hook flash stores");

    active.clear();
    last_fault.clear();
    sys_pending = shcsr = cfsr = hfsr = mmfar = bfar = 0;
    flash_changing.clear();
    flash_code_pages = {};
    block_cache = {};
    last_block = 0;
    polls = {};
    cpu = Cpu::running;

    const uint32_t sp = chip.peek(FLASH_ARRAY_BASE);
    const uint32_t entry = chip.peek(FLASH_ARRAY_BASE + 4);
    set(UC_ARM_REG_MSP, sp);
    set(UC_ARM_REG_PC, entry & ~1u);
    if ((entry & 1) == 0 || entry == 0xFFFFFFFF) {
      lockup("no Thumb reset vector at 0x08000004 (" + hex(entry) + ")", entry);
    }
  }

  void map_peripherals() {
    std::vector<uint32_t> pages;
    for (const BlockSpec& b : BLOCKS) {
      for (uint32_t p = b.base & ~(PAGE - 1); p < b.base + b.size; p += PAGE) pages.push_back(p);
    }
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    windows.clear();
    for (size_t i = 0; i < pages.size();) {
      size_t j = i + 1;
      while (j < pages.size() && pages[j] == pages[j - 1] + PAGE) ++j;
      windows.push_back({this, pages[i]});
      Window* w = &windows.back();
      check(uc_mmio_map(uc, pages[i], (j - i) * PAGE, &mmio_read, w, &mmio_write, w),
            "map peripherals");
      i = j;
    }
  }

  static void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK)
      throw std::runtime_error(std::string("CPU: cannot ") + what + ": " + uc_strerror(e));
  }

  uint32_t get(int reg) const {
    uint32_t v = 0;
    uc_reg_read(uc, reg, &v);
    return v;
  }
  void set(int reg, uint32_t v) { uc_reg_write(uc, reg, &v); }

  // Only from the block hook: stopping elsewhere would leave the PC at the start of a block
  // that has partly run.
  void stop() {
    stop_requested = true;
    uc_emu_stop(uc);
  }
  // From memory callbacks: the slice ends before the next block.
  void request_stop() { slice_end_ps = 0; }

  // ---- memory and peripherals ---------------------------------------------------------------

  // Host memory behind CPU memory (flash and RAM), for reading code and data.
  const uint8_t* host_code(uint64_t addr, uint32_t size) const {
    if (addr >= FLASH_ARRAY_BASE && addr + size <= FLASH_ARRAY_BASE + FLASH_ARRAY_SIZE) {
      return chip.flash().data() + (addr - FLASH_ARRAY_BASE);
    }
    for (const Ram& r : rams) {
      if (addr >= r.base && addr + size <= uint64_t{r.base} + r.size)
        return r.mem.data() + (addr - r.base);
    }
    return nullptr;
  }

  static bool in_block(uint32_t addr, unsigned size) {
    for (const BlockSpec& b : BLOCKS) {
      if (addr >= b.base && addr - b.base + size <= b.size) return true;
    }
    return false;
  }

  static bool cpu_owned(uint32_t word) {
    return word == SCB_ICSR || (word >= SCB_SHCSR && word <= SCB_AFSR) || word == NVIC_STIR;
  }

  void imprecise_bus_error(uint32_t addr, const std::string& what) {
    if (!bus_fault) bus_fault = PendingFault{EXC_BUSFAULT, CFSR_IMPRECISERR, 0, addr, what};
    request_stop();
  }

  static uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    const Window* w = static_cast<Window*>(user);
    w->impl->restore_flash_word();
    return w->impl->bus_read(w->base + static_cast<uint32_t>(offset), size);
  }

  static void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    const Window* w = static_cast<Window*>(user);
    w->impl->restore_flash_word();
    w->impl->bus_write(w->base + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
  }

  uint32_t bus_read(uint32_t addr, unsigned size) {
    const uint32_t word = addr & ~3u;
    const unsigned shift = 8 * (addr & 3);
    const uint32_t mask = size >= 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1;
    if ((addr & 3) + size > 4 || !in_block(addr, size)) {
      imprecise_bus_error(addr, "read of unmapped address " + hex(addr));
      return 0;
    }
    if (cpu_owned(word)) return (cpu_register(word) >> shift) & mask;
    chip_time();
    const uint32_t v = chip.read32(word);
    if (!chip.powered()) request_stop();
    note_poll(word, v);
    return (v >> shift) & mask;
  }

  void bus_write(uint32_t addr, unsigned size, uint32_t value) {
    const uint32_t word = addr & ~3u;
    const unsigned shift = 8 * (addr & 3);
    if ((addr & 3) + size > 4 || !in_block(addr, size)) {
      imprecise_bus_error(addr, "write to unmapped address " + hex(addr));
      return;
    }
    if (cpu_owned(word)) {
      set_cpu_register(word, value << shift,
                       size >= 4 ? 0xFFFFFFFF : ((1u << (8 * size)) - 1) << shift);
      request_stop();
      return;
    }
    chip_time();
    if (size < 4) {
      // Byte and halfword stores are architectural only for priority bytes.
      const bool priority_bytes = (word >= NVIC_IPR0 && word < NVIC_IPR0 + 0xF0) ||
                                  (word >= SCB_SHPR1 && word <= SCB_SHPR3);
      if (!priority_bytes) {
        imprecise_bus_error(
            addr, std::to_string(8 * size) + "-bit write to the 32-bit register " + hex(word));
        return;
      }
      const uint32_t lanes = ((1u << (8 * size)) - 1) << shift;
      value = (chip.read32(word) & ~lanes) | ((value << shift) & lanes);
    }
    chip.write32(word, value);
    after_write(word, value);
  }

  void after_write(uint32_t word, uint32_t value) {
    if (!chip.powered()) return request_stop();
    if (word >= SCS_BASE) {
      nvic_stale = true;
      return request_stop();  // enables, pending bits, priorities, reset request
    }
    if ((word == FLASH_CR1 || word == FLASH_CR2) && (value & FLASH_CR_START)) {
      const uint32_t bank = word == FLASH_CR2 ? FLASH_BANK2_BASE : FLASH_ARRAY_BASE;
      if (value & FLASH_CR_SER) {
        const uint32_t sector = (value & FLASH_CR_SNB_Msk) >> FLASH_CR_SNB_Pos;
        flash_changing.emplace_back(bank + sector * SECTOR_SIZE, bank + (sector + 1) * SECTOR_SIZE);
      } else {
        flash_changing.emplace_back(bank, bank + FLASH_BANK_SIZE);
      }
    }
    if (word >= GPIOA_BASE && word < GPIOA_BASE + GPIO_PORT_COUNT * GPIO_PORT_STRIDE) note_led();
    // Only the timed blocks start events or raise lines on a write.
    const bool timed = (word >= TIM5_BASE && word < TIM5_BASE + 0x400) ||
                       (word >= UART7_BASE && word < UART8_BASE + 0x400) ||
                       (word >= IWDG1_BASE && word < IWDG1_BASE + 0x400) ||
                       (word >= FLASH_R_BASE && word < FLASH_R_BASE + 0x1000);
    if (!timed) return;
    if (const auto next = chip.next_change_ns(); next && *next * 1000 < slice_end_ps) {
      slice_end_ps = std::max(*next * 1000, ps);
    }
    // A line that is already pending or whose handler runs is taken no sooner for stopping.
    const sim::Chip::IrqLines lines = chip.raised_irq_lines();
    for (unsigned w = 0; w < IRQ_WORDS; ++w) {
      for (uint32_t bits = lines[w] & ~nvic().pending[w]; bits != 0; bits &= bits - 1) {
        if (!is_active(EXC_IRQ0 + 32 * w + static_cast<unsigned>(__builtin_ctz(bits))))
          return request_stop();
      }
    }
  }

  void note_led() {
    const bool lit = chip.led_lit();
    if (lit != led_lit) {
      led_lit = lit;
      emit(LedChange{lit});
    }
  }

  // A busy-wait reads one register over and over with the same value, perhaps between reads of
  // others (a timer for a time limit): the last few registers read are followed separately.
  void note_poll(uint32_t word, uint32_t value) {
    PollTrack* slot = &polls[0];
    for (PollTrack& p : polls) {
      if (p.addr == word) {
        slot = &p;
        break;
      }
      if (p.last_insns < slot->last_insns) slot = &p;
    }
    if (slot->addr == word && slot->value == value && insns - slot->last_insns <= POLL_GAP_INSNS) {
      if (++slot->repeats >= POLL_REPEATS) {
        for (PollTrack& p : polls) p.repeats = 0;
        poll_seen = true;
        request_stop();
      }
    } else {
      *slot = PollTrack{word, value, 0, insns};
    }
    slot->last_insns = insns;
  }

  static bool on_flash_store(uc_engine*, uc_mem_type, uint64_t addr, int size, int64_t value,
                             void* user) {
    Impl& b = *static_cast<Impl*>(user);
    const auto a = static_cast<uint32_t>(addr);
    if (size != 4 || (a & 3) != 0) {
      b.bus_fault = PendingFault{EXC_BUSFAULT, CFSR_PRECISERR | CFSR_BFARVALID, 0, a,
                                 std::to_string(8 * size) + "-bit store to flash at " + hex(a)};
      return false;
    }
    b.restore_flash_word();
    b.chip_time();
    b.chip.write32(a, static_cast<uint32_t>(value));
    uint32_t kept;
    std::memcpy(&kept, b.chip.flash().data() + (a - FLASH_ARRAY_BASE), 4);
    b.flash_word_to_restore = std::pair{a - FLASH_ARRAY_BASE, kept};
    const std::pair<uint32_t, uint32_t> word{a & ~31u, (a & ~31u) + 32};
    if (b.flash_changing.empty() || b.flash_changing.back() != word)
      b.flash_changing.push_back(word);
    if (!b.chip.powered()) b.request_stop();
    return true;
  }

  // Undoes Unicorn's own copy of the last flash store: the array holds what the flash
  // controller made of it (nothing until the flash word is programmed).
  void restore_flash_word() {
    if (!flash_word_to_restore) return;
    const auto [offset, kept] = *flash_word_to_restore;
    std::memcpy(chip.flash().data() + offset, &kept, 4);
    flash_word_to_restore.reset();
  }

  void note_flash_code(uint64_t addr, uint32_t size) {
    for (const uint64_t a : {addr, addr + std::max(size, 1u) - 1}) {
      if (a < FLASH_ARRAY_BASE || a >= FLASH_ARRAY_BASE + FLASH_ARRAY_SIZE) continue;
      const uint64_t page = (a - FLASH_ARRAY_BASE) / PAGE;
      flash_code_pages[page / 64] |= uint64_t{1} << (page % 64);
    }
  }

  // Whether translated code may have to be dropped: a changing flash range holds a page code
  // ran from.
  bool flash_code_stale() const {
    for (const auto& [begin, end] : flash_changing) {
      for (uint32_t page = (begin - FLASH_ARRAY_BASE) / PAGE;
           page < (end - FLASH_ARRAY_BASE + PAGE - 1) / PAGE; ++page) {
        if (flash_code_pages[page / 64] & (uint64_t{1} << (page % 64))) return true;
      }
    }
    return false;
  }

  // Drops translated code of flash that a program or erase may have changed (of the pages code
  // ran from); a range is let go once both banks are idle.
  void refresh_flash_code() {
    if (flash_changing.empty()) return;
    for (const auto& [begin, end] : flash_changing) {
      for (uint32_t page = (begin - FLASH_ARRAY_BASE) / PAGE;
           page < (end - FLASH_ARRAY_BASE + PAGE - 1) / PAGE; ++page) {
        uint64_t& pages = flash_code_pages[page / 64];
        const uint64_t bit = uint64_t{1} << (page % 64);
        if ((pages & bit) == 0) continue;
        pages &= ~bit;
        const uint32_t at = FLASH_ARRAY_BASE + page * PAGE;
        uc_ctl_remove_cache(uc, at, at + PAGE);
        block_cache = {};
      }
    }
    const uint32_t busy = FLASH_SR_BSY | FLASH_SR_QW | FLASH_SR_WBNE;
    if (!chip.powered() || ((chip.peek(FLASH_SR1) | chip.peek(FLASH_SR2)) & busy) == 0) {
      flash_changing.clear();
    }
  }

  // ---- CPU hooks ----------------------------------------------------------------------------

  // What a block of code is, for flash blocks kept until translated flash code is dropped (an
  // entry implies its pages are already noted as holding code).
  BlockInfo block_info(uint64_t addr, uint32_t size) {
    BlockInfo* slot = nullptr;
    if (addr >= FLASH_ARRAY_BASE && addr < FLASH_ARRAY_BASE + FLASH_ARRAY_SIZE) {
      slot = &block_cache[(addr >> 1) % block_cache.size()];
      if (slot->addr == addr && slot->size == size) return *slot;
    }
    note_flash_code(addr, size);
    const uint8_t* code = host_code(addr, size);
    const BlockInfo info{static_cast<uint32_t>(addr), size,
                         code != nullptr ? count_instructions(code, size) : (size + 1) / 2,
                         code != nullptr && is_self_branch(code, size)};
    if (slot != nullptr) *slot = info;
    return info;
  }

  static unsigned count_instructions(const uint8_t* code, uint32_t size) {
    unsigned n = 0;
    for (uint32_t i = 0; i + 1 < size; i += 2, ++n) {
      if (thumb32(static_cast<uint16_t>(code[i] | code[i + 1] << 8))) i += 2;
    }
    return n;
  }

  static bool is_self_branch(const uint8_t* code, uint32_t size) {
    if (size == 2) return code[0] == 0xFE && code[1] == 0xE7;  // b.n .
    return size == 4 && code[0] == 0xFF && code[1] == 0xF7 && code[2] == 0xFE && code[3] == 0xBF;
  }

  // Runs before each block. A block the slice stops at is not executed (the CPU resumes there),
  // so it is counted only when it runs.
  static void on_block(uc_engine*, uint64_t addr, uint32_t size, void* user) {
    Impl& b = *static_cast<Impl*>(user);
    b.restore_flash_word();
    const BlockInfo info = b.block_info(addr, size);  // translated, whether it runs now or not
    if (b.ps >= b.slice_end_ps) {
      const Served s = b.serve_in_block(static_cast<uint32_t>(addr));
      if (s == Served::stop) return b.stop();
      if (s == Served::entered) return;
    }
    if (in_app(addr) && in_sector0(b.last_block)) {
      b.last_block = addr;
      return b.handoff(static_cast<uint32_t>(addr));
    }
    if (info.spin) {
      b.spin_seen = true;
      return b.stop();
    }
    b.insns += info.insns;
    b.ps += uint64_t{info.insns} * PS_PER_INSN;
    b.last_block = addr;
  }

  // An exception return is performed on the spot, followed by the exceptions that are now
  // taken, without leaving the CPU emulator (it resumes at the PC written here); other CPU
  // exceptions end the slice.
  static void on_intr(uc_engine*, uint32_t intno, void* user) {
    Impl& b = *static_cast<Impl*>(user);
    if (intno == CPU_EXCEPTION_EXIT) {
      b.exception_return(b.get(UC_ARM_REG_PC) | 1);
      if (!b.result) {
        b.chip_time();
        b.sample_lines();
        b.take_pending(b.get(UC_ARM_REG_PC));
      }
      if (b.result || b.cpu == Cpu::stuck) b.stop();
      return;
    }
    b.cpu_exception = intno;
    b.stop();
  }

  // At a block boundary the slice has reached its end: what the run loop would do between
  // slices, done here when nothing in it needs the loop itself (a run limit, a reset, a power
  // cut, a fault, a busy-wait, translated code to drop). An exception taken here is entered at
  // addr and the block is not run.
  enum class Served { stop, go_on, entered };
  Served serve_in_block(uint32_t addr) {
    if (now_ns() >= run_limit_ns || result || bus_fault || poll_seen) return Served::stop;
    deliver_due();
    if (!chip.powered() || chip.reset_requested() || chip.watchdog_expired()) return Served::stop;
    if (flash_code_stale()) return Served::stop;
    sample_lines();
    const bool entered = take_pending(addr);
    if (result || cpu == Cpu::stuck) return Served::stop;
    plan_slice(run_limit_ns);
    return entered ? Served::entered : Served::go_on;
  }

  static bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t addr, int, int64_t, void* user) {
    static_cast<Impl*>(user)->unmapped = std::make_pair(type, static_cast<uint32_t>(addr));
    return false;
  }

  void handoff(uint32_t pc) {
    Handoff h{};
    h.pc = pc;
    h.msp = get(UC_ARM_REG_MSP);
    h.psp = get(UC_ARM_REG_PSP);
    h.control = get(UC_ARM_REG_CONTROL) & CONTROL_V7M;
    h.primask = get(UC_ARM_REG_PRIMASK);
    h.basepri = get(UC_ARM_REG_BASEPRI);
    h.vtor = chip.peek(SCB_VTOR);
    const uint32_t ccr = chip.peek(SCB_CCR);
    h.icache = (ccr & SCB_CCR_IC) != 0;
    h.dcache = (ccr & SCB_CCR_DC) != 0;
    h.apb1lenr = chip.peek(RCC_C1_APB1LENR);
    h.apb1henr = chip.peek(RCC_C1_APB1HENR);
    h.apb2enr = chip.peek(RCC_C1_APB2ENR);
    h.apb1llpenr = chip.peek(RCC_C1_APB1LLPENR);
    h.apb1hlpenr = chip.peek(RCC_C1_APB1HLPENR);
    h.apb2lpenr = chip.peek(RCC_C1_APB2LPENR);
    h.flash_locked =
        (chip.peek(FLASH_CR1) & FLASH_CR_LOCK) && (chip.peek(FLASH_CR2) & FLASH_CR_LOCK);
    h.led_pin_high = (chip.peek(GPIOD_ODR) & (1u << 10)) != 0;
    emit(h);
    result = RunResult{Stop::handoff, now_ns(), {}, {}};
    stop();
  }

  // ---- the system control space registers the CPU provides ---------------------------------

  uint32_t cpu_register(uint32_t word) {
    switch (word) {
      case SCB_ICSR: {
        uint32_t v = active.empty() ? 0 : active.back();
        if (active.size() <= 1) v |= ICSR_RETTOBASE;
        if (const auto p = best_pending()) v |= (*p & 0x1FF) << 12;
        for (const uint32_t bits : nvic().pending) {
          if (bits != 0) v |= ICSR_ISRPENDING;
        }
        if (sys_pending & (1u << EXC_NMI)) v |= ICSR_NMIPENDSET;
        if (sys_pending & (1u << EXC_PENDSV)) v |= ICSR_PENDSVSET;
        if (sys_pending & (1u << EXC_SYSTICK)) v |= ICSR_PENDSTSET;
        return v;
      }
      case SCB_SHCSR: {
        uint32_t v = shcsr;
        const auto is_active = [this](unsigned e) {
          return std::find(active.begin(), active.end(), e) != active.end();
        };
        if (is_active(EXC_MEMMANAGE)) v |= 1u << 0;
        if (is_active(EXC_BUSFAULT)) v |= 1u << 1;
        if (is_active(EXC_USAGEFAULT)) v |= 1u << 3;
        if (is_active(EXC_SVCALL)) v |= 1u << 7;
        if (is_active(EXC_PENDSV)) v |= 1u << 10;
        if (is_active(EXC_SYSTICK)) v |= 1u << 11;
        return v;
      }
      case SCB_CFSR:
        return cfsr;
      case SCB_HFSR:
        return hfsr;
      case SCB_MMFAR:
        return mmfar;
      case SCB_BFAR:
        return bfar;
      default:  // DFSR, AFSR, STIR (write-only)
        return 0;
    }
  }

  void set_cpu_register(uint32_t word, uint32_t value, uint32_t lanes) {
    value &= lanes;
    switch (word) {
      case SCB_ICSR:
        if (value & ICSR_NMIPENDSET) sys_pending |= 1u << EXC_NMI;
        if (value & ICSR_PENDSVSET) sys_pending |= 1u << EXC_PENDSV;
        if (value & ICSR_PENDSVCLR) sys_pending &= ~(1u << EXC_PENDSV);
        if (value & ICSR_PENDSTSET) sys_pending |= 1u << EXC_SYSTICK;
        if (value & ICSR_PENDSTCLR) sys_pending &= ~(1u << EXC_SYSTICK);
        break;
      case SCB_SHCSR:
        shcsr = (shcsr & ~(lanes & SHCSR_ENABLES)) | (value & SHCSR_ENABLES);
        break;
      case SCB_CFSR:
        cfsr &= ~value;
        break;
      case SCB_HFSR:
        hfsr &= ~value;
        break;
      case SCB_MMFAR:
        mmfar = (mmfar & ~lanes) | value;
        break;
      case SCB_BFAR:
        bfar = (bfar & ~lanes) | value;
        break;
      case NVIC_STIR:
        if ((value & 0x1FF) < IRQ_COUNT) set_irq_pending(value & 0x1FF, true);
        break;
      default:  // DFSR, AFSR: no debug or auxiliary faults exist here
        break;
    }
  }

  // ---- exception priorities -----------------------------------------------------------------

  const NvicView& nvic() const {
    if (nvic_stale) {
      NvicView& n = nvic_view;
      for (unsigned w = 0; w < IRQ_WORDS; ++w) {
        n.enabled[w] = chip.peek(NVIC_ISER0 + 4 * w);
        n.pending[w] = chip.peek(NVIC_ISPR0 + 4 * w);
      }
      const auto bytes = [](uint32_t word, uint8_t* out) {
        for (unsigned b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(word >> (8 * b));
      };
      for (unsigned i = 0; i < n.priority.size(); i += 4)
        bytes(chip.peek(NVIC_IPR0 + i), &n.priority[i]);
      for (unsigned r = 0; r < 3; ++r) bytes(chip.peek(SCB_SHPR1 + 4 * r), &n.system[4 + 4 * r]);
      const uint32_t prigroup = (chip.peek(SCB_AIRCR) >> SCB_AIRCR_PRIGROUP_Pos) & 7;
      n.group_mask = (0xFFu << (prigroup + 1)) & 0xFF;
      nvic_stale = false;
    }
    return nvic_view;
  }

  int priority(unsigned e) const {
    if (e == EXC_NMI) return -2;
    if (e == EXC_HARDFAULT) return -1;
    return e >= EXC_IRQ0 ? nvic().priority[e - EXC_IRQ0] : nvic().system[e];
  }

  // The group (preemption) part of a priority under AIRCR.PRIGROUP.
  int group(int p) const {
    if (p < 0) return p;
    return p & static_cast<int>(nvic().group_mask);
  }

  // The execution priority: what an exception's group priority must be below to preempt.
  int execution_priority(bool masks) const {
    int p = 256;
    for (unsigned e : active) p = std::min(p, group(priority(e)));
    if (masks) {
      if (const uint32_t basepri = get(UC_ARM_REG_BASEPRI) & 0xFF; basepri != 0) {
        p = std::min(p, group(static_cast<int>(basepri)));
      }
      if (get(UC_ARM_REG_PRIMASK) & 1) p = std::min(p, 0);
      if (get(UC_ARM_REG_FAULTMASK) & 1) p = std::min(p, -1);
    }
    return p;
  }

  bool is_active(unsigned e) const {
    return std::find(active.begin(), active.end(), e) != active.end();
  }

  void set_irq_pending(unsigned irq, bool on) {
    nvic();
    uint32_t& word = nvic_view.pending[irq / 32];
    const uint32_t bit = 1u << (irq % 32);
    const uint32_t v = on ? word | bit : word & ~bit;
    if (v == word) return;
    word = v;
    chip.poke(NVIC_ISPR0 + 4 * (irq / 32), v);
  }

  // Raised device lines pend their interrupts (level-sensitive: again after each handler).
  void sample_lines() {
    const sim::Chip::IrqLines lines = chip.raised_irq_lines();
    for (unsigned w = 0; w < IRQ_WORDS; ++w) {
      for (uint32_t bits = lines[w] & ~nvic().pending[w]; bits != 0; bits &= bits - 1) {
        const unsigned irq = 32 * w + static_cast<unsigned>(__builtin_ctz(bits));
        if (!is_active(EXC_IRQ0 + irq)) set_irq_pending(irq, true);
      }
    }
  }

  // The pending exception that would be taken next: lowest priority value, then number.
  std::optional<unsigned> best_pending() const {
    std::optional<unsigned> best;
    int best_p = 0;
    const auto consider = [&](unsigned e) {
      const int p = priority(e);
      if (!best || p < best_p) {
        best = e;
        best_p = p;
      }
    };
    for (unsigned e = EXC_NMI; e < EXC_IRQ0; ++e) {
      if (sys_pending & (1u << e)) consider(e);
    }
    const NvicView& n = nvic();
    for (unsigned w = 0; w < IRQ_WORDS; ++w) {
      uint32_t bits = n.pending[w] & n.enabled[w];
      while (bits != 0) {
        const unsigned bit = static_cast<unsigned>(__builtin_ctz(bits));
        bits &= bits - 1;
        consider(EXC_IRQ0 + 32 * w + bit);
      }
    }
    return best;
  }

  bool would_preempt(unsigned e, bool masks) const {
    return group(priority(e)) < execution_priority(masks);
  }

  // Takes every pending exception that preempts, highest first; true when one was taken.
  // pc: where the CPU would go on (an entry writes the CPU's PC; a later entry stacks that).
  bool take_pending(uint32_t pc) {
    bool taken = false;
    while (cpu != Cpu::stuck) {
      const auto e = best_pending();
      if (!e || !would_preempt(*e, true)) break;
      enter(*e, taken ? get(UC_ARM_REG_PC) : pc);
      taken = true;
    }
    return taken;
  }

  // ---- exception entry and return ------------------------------------------------------------

  // Frames and vectors go straight to the host memory behind RAM (and flash, for reads): the
  // CPU emulator's own memory access looks up the region and checks for translated code on
  // every call. Elsewhere the access goes through it, and fails where nothing is mapped.
  uint8_t* host_ram(uint32_t addr, uint32_t size) {
    for (Ram& r : rams) {
      if (addr >= r.base && uint64_t{addr} + size <= uint64_t{r.base} + r.size)
        return r.mem.data() + (addr - r.base);
    }
    return nullptr;
  }

  bool write_words(uint32_t addr, std::span<const uint32_t> words) {
    const auto bytes = static_cast<uint32_t>(words.size_bytes());
    if (uint8_t* p = host_ram(addr, bytes)) {
      std::memcpy(p, words.data(), bytes);
      return true;
    }
    return uc_mem_write(uc, addr, words.data(), bytes) == UC_ERR_OK;
  }

  bool read_words(uint32_t addr, std::span<uint32_t> words) const {
    const auto bytes = static_cast<uint32_t>(words.size_bytes());
    if (const uint8_t* p = host_code(addr, bytes)) {
      std::memcpy(words.data(), p, bytes);
      return true;
    }
    return uc_mem_read(uc, addr, words.data(), bytes) == UC_ERR_OK;
  }

  void enter(unsigned e, uint32_t return_address) {
    const bool thread = active.empty();
    const uint32_t control = get(UC_ARM_REG_CONTROL);
    const bool psp = thread && (control & CONTROL_SPSEL);
    const bool fp = (control & CONTROL_FPCA) != 0;
    const uint32_t sp = get(psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
    const uint32_t frame_bytes = fp ? 0x68 : 0x20;
    uint32_t xpsr = get(UC_ARM_REG_XPSR);
    const uint32_t frame = (sp - frame_bytes) & ~7u;
    xpsr = ((sp - frame_bytes) & 4) ? xpsr | XPSR_SPALIGN : xpsr & ~XPSR_SPALIGN;

    std::array<uint32_t, 26> words = {
        get(UC_ARM_REG_R0),  get(UC_ARM_REG_R1), get(UC_ARM_REG_R2),   get(UC_ARM_REG_R3),
        get(UC_ARM_REG_R12), get(UC_ARM_REG_LR), return_address & ~1u, xpsr};
    if (fp) {
      for (int i = 0; i < 16; ++i) words[8 + i] = get(UC_ARM_REG_S0 + i);
      words[24] = get(UC_ARM_REG_FPSCR);
    }
    const uint32_t vtor = chip.peek(SCB_VTOR);
    uint32_t vector = 0;
    if (!write_words(frame, std::span(words).first(fp ? 26 : 8))) {
      return lockup(
          std::string("stacking for ") + exception_name(e) + " at " + hex(frame) + " failed",
          return_address);
    }
    if (!read_words(vtor + 4 * e, std::span(&vector, 1)) || (vector & 1) == 0) {
      return lockup(std::string("no Thumb vector for exception ") + std::to_string(e) +
                        " in the table at " + hex(vtor),
                    return_address);
    }
    set(psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, frame);
    // CONTROL first, still in the old mode, so the stack pointer follows SPSEL to MSP.
    set(UC_ARM_REG_CONTROL, control & ~(CONTROL_SPSEL | CONTROL_FPCA));
    set(UC_ARM_REG_XPSR, (xpsr & 0xF80F0000) | XPSR_T | e);
    set(UC_ARM_REG_LR, 0xFFFFFFE1 | (fp ? 0 : 0x10) | (thread ? 8 : 0) | (psp ? 4 : 0));
    set(UC_ARM_REG_PC, vector | 1);
    active.push_back(e);
    if (e >= EXC_IRQ0) {
      set_irq_pending(e - EXC_IRQ0, false);
    } else {
      sys_pending &= ~(1u << e);
    }
    cpu = Cpu::running;
  }

  void exception_return(uint32_t exc_return) {
    const uint32_t kind = exc_return & 0x1F;
    const bool valid =
        (exc_return & 0xFFFFFFE0) == 0xFFFFFFE0 && (kind == 0x11 || kind == 0x19 || kind == 0x1D ||
                                                    kind == 0x01 || kind == 0x09 || kind == 0x0D);
    const bool to_thread = (exc_return & 8) != 0;
    const bool psp = (exc_return & 4) != 0;
    const bool fp = (exc_return & 0x10) == 0;
    if (!valid || active.empty() || to_thread != (active.size() == 1)) {
      return fault(
          EXC_USAGEFAULT, CFSR_INVPC, 0, std::nullopt,
          "exception return to " + hex(exc_return) + " does not match the active exceptions",
          get(UC_ARM_REG_LR));
    }
    const uint32_t sp = get(psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
    std::array<uint32_t, 26> frame{};
    const std::span<uint32_t> words = std::span(frame).first(fp ? 26 : 8);
    if (!read_words(sp, words)) {
      return lockup("unstacking from " + hex(sp) + " failed", exc_return);
    }
    active.pop_back();
    const uint32_t xpsr = words[7];
    const uint32_t new_sp =
        sp + static_cast<uint32_t>(words.size()) * 4 + ((xpsr & XPSR_SPALIGN) ? 4 : 0);
    set(UC_ARM_REG_XPSR, (xpsr & XPSR_KEPT) | XPSR_T | (to_thread ? 0 : active.back()));
    // In thread mode now: CONTROL.SPSEL brings the process stack back into the stack pointer.
    const uint32_t control = get(UC_ARM_REG_CONTROL) & ~(CONTROL_SPSEL | CONTROL_FPCA);
    set(UC_ARM_REG_CONTROL, control | (psp ? CONTROL_SPSEL : 0) | (fp ? CONTROL_FPCA : 0));
    set(psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, new_sp);
    const int regs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                        UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    for (int i = 0; i < 6; ++i) set(regs[i], words[i]);
    if (fp) {
      for (int i = 0; i < 16; ++i) set(UC_ARM_REG_S0 + i, words[8 + i]);
      set(UC_ARM_REG_FPSCR, words[24]);
    }
    set(UC_ARM_REG_PC, words[6] | 1);
  }

  // ---- faults -------------------------------------------------------------------------------

  // The CPU cannot go on: stop the run with the fault, keep the CPU stuck until a reset.
  void lockup(const std::string& what, uint32_t pc) {
    const std::string line = "Lockup: " + what + " (PC " + hex(pc) + ")";
    emit(Fault{"Lockup", pc, std::nullopt, line});
    cpu = Cpu::stuck;
    result = RunResult{Stop::fault, now_ns(), {}, line};
  }

  // A synchronous fault at pc: escalated to HardFault when its handler is disabled or cannot
  // preempt, a lockup when even HardFault cannot.
  void fault(unsigned e, uint32_t cfsr_bits, uint32_t hfsr_bits, std::optional<uint32_t> address,
             const std::string& what, uint32_t pc) {
    const bool enabled = e == EXC_HARDFAULT || (shcsr & (1u << (16 + e - EXC_MEMMANAGE))) != 0;
    unsigned taken = e;
    if (e != EXC_HARDFAULT && (!enabled || !would_preempt(e, true))) {
      taken = EXC_HARDFAULT;
      hfsr_bits |= HFSR_FORCED;
    }
    std::string line = std::string(exception_name(e)) + ": " + what + " at PC " + hex(pc);
    if (taken != e) line += " (escalated to HardFault)";
    last_fault = line;
    emit(Fault{exception_name(e), pc, address, line});
    if (!would_preempt(taken, true)) return lockup(line, pc);
    cfsr |= cfsr_bits;
    hfsr |= hfsr_bits;
    if (address && (cfsr_bits & CFSR_BFARVALID)) bfar = *address;
    enter(taken, pc);
  }

  // What the last slice ran into, in the order the CPU met it.
  void handle_slice_end(uc_err err) {
    const uint32_t pc = get(UC_ARM_REG_PC);
    if (cpu_exception) {
      const uint32_t intno = *cpu_exception;
      cpu_exception.reset();
      switch (intno) {
        case CPU_SWI:
          if (!would_preempt(EXC_SVCALL, true)) {
            return fault(EXC_HARDFAULT, 0, HFSR_FORCED, std::nullopt,
                         "SVC at a priority SVCall cannot preempt", pc);
          }
          sys_pending |= 1u << EXC_SVCALL;
          return;
        case CPU_EXCEPTION_EXIT:
          return exception_return(pc | 1);
        case CPU_UDEF:
          return fault(EXC_USAGEFAULT, CFSR_UNDEFINSTR, 0, std::nullopt, "undefined instruction",
                       pc);
        case CPU_NOCP:
          return fault(EXC_USAGEFAULT, CFSR_NOCP, 0, std::nullopt, "coprocessor access", pc);
        case CPU_INVSTATE:
          return fault(EXC_USAGEFAULT, CFSR_INVSTATE, 0, std::nullopt, "execution in ARM state",
                       pc);
        case CPU_UNALIGNED:
          return fault(EXC_USAGEFAULT, CFSR_UNALIGNED, 0, std::nullopt, "unaligned access", pc);
        case CPU_DIVBYZERO:
          return fault(EXC_USAGEFAULT, CFSR_DIVBYZERO, 0, std::nullopt, "division by zero", pc);
        case CPU_BKPT:
          return fault(EXC_HARDFAULT, 0, HFSR_DEBUGEVT, std::nullopt,
                       "breakpoint without a debugger", pc);
        default:
          return fault(EXC_USAGEFAULT, CFSR_UNDEFINSTR, 0, std::nullopt,
                       "CPU exception " + std::to_string(intno), pc);
      }
    }
    if (err == UC_ERR_FETCH_UNMAPPED && unmapped && unmapped->second >= EXC_RETURN_BASE &&
        !active.empty()) {
      unmapped.reset();
      return exception_return(pc | 1);
    }
    if (unmapped) {
      const auto [type, addr] = *unmapped;
      unmapped.reset();
      if (type == UC_MEM_FETCH_UNMAPPED) {
        return fault(EXC_BUSFAULT, CFSR_IBUSERR, 0, addr,
                     "instruction fetch from unmapped address " + hex(addr), addr);
      }
      const char* access = type == UC_MEM_WRITE_UNMAPPED ? "write to" : "read of";
      return fault(EXC_BUSFAULT, CFSR_PRECISERR | CFSR_BFARVALID, 0, addr,
                   std::string(access) + " unmapped address " + hex(addr), pc);
    }
    if (bus_fault) {
      const PendingFault f = *bus_fault;
      bus_fault.reset();
      return fault(f.exc, f.cfsr, f.hfsr, f.address, f.what, pc);
    }
    if (err == UC_ERR_INSN_INVALID) {
      return fault(EXC_USAGEFAULT, CFSR_UNDEFINSTR, 0, std::nullopt, "undefined instruction", pc);
    }
    if (err != UC_ERR_OK)
      throw std::runtime_error(std::string("CPU: ") + uc_strerror(err) + " at PC " + hex(pc));
    if (spin_seen) {
      spin_seen = false;
      if (!active.empty()) {
        const unsigned e = active.back();
        // A fault handler that spins: the message is the fault's own, which names its PC.
        const bool after_fault = e >= EXC_NMI && e <= EXC_USAGEFAULT && !last_fault.empty();
        const std::string line = (after_fault ? last_fault + "; not handled"
                                              : std::string(exception_name(e)) + " (exception " +
                                                    std::to_string(e) + ") is not handled") +
                                 ": the handler spins at PC " + hex(pc);
        emit(Fault{exception_name(e), pc, std::nullopt, line});
        cpu = Cpu::stuck;
        result = RunResult{Stop::fault, now_ns(), {}, line};
        return;
      }
      cpu = Cpu::spinning;
      return;
    }
    if (poll_seen) {
      poll_seen = false;
      cpu = Cpu::polling;
      return;
    }
    if (!stop_requested) {
      const uint8_t* code = host_code(pc - 2, 2);
      if (code != nullptr && code[0] == 0x30 && code[1] == 0xBF) {
        cpu = Cpu::sleeping;
        return;
      }
      throw std::runtime_error("CPU stopped without a cause at PC " + hex(pc));
    }
  }

  // ---- time and I/O -------------------------------------------------------------------------

  std::optional<uint64_t> next_event_ns() const {
    std::optional<uint64_t> next = chip.next_change_ns();
    const auto earliest = [&next](uint64_t t) { next = next ? std::min(*next, t) : t; };
    if (!inbound.empty()) earliest(inbound.front().at_ns);
    if (!outbound.empty()) earliest(outbound.front().at_ns);
    return next;
  }

  void advance_to(uint64_t t_ns) { ps = std::max(ps, t_ns * 1000); }

  uint64_t real_now_ns() const {
    return virtual_origin_ns +
           static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - real_origin)
                   .count());
  }

  void deliver_due() {
    chip_time();
    while (!inbound.empty() && inbound.front().at_ns <= now_ns()) {
      chip.uart_receive(UART7_PORT, inbound.front().bytes);
      inbound.pop_front();
    }
    while (!outbound.empty() && outbound.front().at_ns <= now_ns()) {
      const Outbound o = outbound.front();
      outbound.pop_front();
      if (uart_sink) uart_sink(o.at_ns, o.byte);
    }
    if (!chip.firmware_errors().empty()) {
      const std::vector<std::string> errors = chip.firmware_errors();
      chip.clear_firmware_errors();
      for (const std::string& e : errors) emit(ChipError{e});
    }
  }

  // Lets time pass while the CPU does nothing of consequence; false with *idle filled when the
  // real clock has to catch up first.
  bool idle_until(uint64_t limit, RunResult* idle) {
    const uint64_t target = std::min(next_event_ns().value_or(FOREVER), limit);
    if (opt.speed == Speed::realtime) {
      const uint64_t real = real_now_ns();
      if (target > real) {
        advance_to(real);
        *idle = RunResult{Stop::idle,
                          now_ns(),
                          target == FOREVER ? std::chrono::nanoseconds::max()
                                            : std::chrono::nanoseconds(target - real),
                          {}};
        return false;
      }
    }
    advance_to(target);
    return true;
  }

  void plan_slice(uint64_t limit) {
    uint64_t end =
        std::min({limit, next_event_ns().value_or(FOREVER), now_ns() + MAX_SLICE_PS / 1000});
    slice_end_ps = end == FOREVER ? FOREVER : end * 1000;
    // An interrupt held back only by PRIMASK or BASEPRI (which change without a bus access, and
    // end their block): one block at a time, so it is taken right after the unmasking block.
    if (const auto e = best_pending(); e && would_preempt(*e, false) && !would_preempt(*e, true)) {
      slice_end_ps = ps + 1;
    }
    slice_end_ps = std::max(slice_end_ps, ps + 1);
  }

  void run_slice(uint64_t limit) {
    plan_slice(limit);
    stop_requested = false;
    const uc_err err = uc_emu_start(uc, get(UC_ARM_REG_PC) | 1, UNTIL_NEVER, 0, 0);
    restore_flash_word();
    handle_slice_end(err);
  }

  RunResult run_until(uint64_t limit) {
    if (!started) power_on();
    run_limit_ns = limit;
    nvic_stale = true;
    chip_now_ns = FOREVER;
    for (;;) {
      deliver_due();
      if (result) {
        RunResult r = *result;
        result.reset();
        return r;
      }
      if (!chip.powered()) {
        cpu = Cpu::dead;
        if (!power_reported) {
          power_reported = true;
          emit(PowerLost{});
          return {Stop::power_lost, now_ns(), {}, {}};
        }
      } else if (chip.reset_requested()) {
        system_reset(RCC_RSR_SFTRSTF, "sw");
        continue;
      } else if (chip.watchdog_expired()) {
        system_reset(RCC_RSR_IWDG1RSTF, "iwdg");
        continue;
      }
      if (now_ns() >= limit) return {Stop::time, now_ns(), {}, {}};
      refresh_flash_code();

      if (cpu != Cpu::dead && cpu != Cpu::stuck) {
        sample_lines();
        if (cpu == Cpu::sleeping) {
          const auto e = best_pending();
          if (e && would_preempt(*e, false)) cpu = Cpu::running;
        }
        if (cpu != Cpu::sleeping && take_pending(get(UC_ARM_REG_PC))) cpu = Cpu::running;
        if (result) continue;
      }
      if (cpu == Cpu::running) {
        run_slice(limit);
        continue;
      }
      RunResult idle{Stop::idle, 0, {}, {}};
      if (!idle_until(limit, &idle)) return idle;
      if (cpu == Cpu::polling) cpu = Cpu::running;
    }
  }
};

Board::Board(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Board::~Board() {
  try {
    impl_->save();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "h7emu: %s\n", e.what());
  }
}

void Board::power_on() {
  impl_->power_on();
}

RunResult Board::run_until(uint64_t t_ns) {
  return impl_->run_until(t_ns);
}

RunResult Board::run_for(std::chrono::nanoseconds dt) {
  return impl_->run_until(impl_->now_ns() + static_cast<uint64_t>(dt.count()));
}

uint64_t Board::now_ns() const {
  return impl_->now_ns();
}

uint64_t Board::instructions() const {
  return impl_->insns;
}

void Board::uart7_send(std::span<const uint8_t> bytes) {
  impl_->inbound.push_back({impl_->now_ns() + static_cast<uint64_t>(impl_->opt.latency.count()),
                            std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

void Board::on_uart7(std::function<void(uint64_t, uint8_t)> sink) {
  impl_->uart_sink = std::move(sink);
}

void Board::on_event(std::function<void(const Event&)> sink) {
  impl_->event_sink = std::move(sink);
}

uint32_t Board::read32(uint32_t addr) const {
  const uint8_t* p = impl_->host_code(addr, 4);
  if (p == nullptr) throw std::out_of_range("read32: no memory at " + hex(addr));
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

sim::Chip& Board::chip() {
  return impl_->chip;
}

void Board::save() {
  impl_->save();
}

}  // namespace emu
