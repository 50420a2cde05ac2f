// The CPU emulator library's floating-point decisions for M-profile, made by the board.
//
// Unicorn 2.0.1 translates each block with flags it computes from the CPU state; three of them
// decide what a floating-point instruction does first, as QEMU's M-profile code does it: a
// target for a disabled FPU (the instruction raises NOCP instead), LSPACT (a call of the
// lazy-preservation helper before the first FP instruction of the block) and "new FP context"
// (FPSCR loaded from FPDSCR and CONTROL.FPCA set at that instruction). The library enables the
// FPU whatever CPACR says, and keeps FPCCR and FPDSCR at their reset values, as no NVIC of its
// own is there to write them. The function computing the flags, the lazy-preservation helper
// and the FPSCR write are exported and called through the procedure linkage table or the
// global offset table, so these definitions replace them (h7_emu's users export them: see
// CMakeLists.txt), for the CPU run on this thread while a ServingFp lives:
// - the flags say "disabled" when the board's CPACR denies CP10 at the block's privilege (bit 0
//   of the M-profile memory index), keep "new context" only with the board's FPCCR.ASPEN (the
//   library's own ASPEN is set, so its flag means CONTROL.FPCA = 0), and ask for the helper when
//   the board's deferred push is due or a new context is to be made;
// - the helper does the board's deferred push, which the library unwinds to the FP instruction
//   (not executed) as a lazy-preservation fault when it fails;
// - the FPSCR write that creates a new context right after it takes AHP, DN, FZ and RMode from
//   the board's FPDSCR and keeps the other bits, where the library would write its FPDSCR.
// Other threads, and CPUs outside a ServingFp, get the library's own functions.
#include "emu/fp_library.h"

#include <dlfcn.h>

#include <array>

#include "emu/cpu_library.h"

extern "C" {
void cpu_get_tb_cpu_state_arm(void* env, uint32_t* pc, uint32_t* cs_base, uint32_t* flags);
void helper_v7m_preserve_fp_state_arm(void* env);
void helper_vfp_set_fpscr_arm(void* env, uint32_t value);
}

namespace {

// Unicorn 2.0.1's block flags (QEMU 5.0's TBFLAG_ANY and TBFLAG_M32 fields).
constexpr uint32_t FLAG_LSPACT = 1u << 11;
constexpr uint32_t FLAG_NEW_FP_CONTEXT = 1u << 12;
constexpr uint32_t FLAG_FP_EXCEPTION_LEVEL = 3u << 22;
constexpr uint32_t FLAG_FP_DISABLED = 1u << 22;  // a NOCP UsageFault at the instruction
constexpr uint32_t FLAG_PRIVILEGED = 1u << 24;   // bit 0 of the M-profile memory index

using TbState = void (*)(void* env, uint32_t* pc, uint32_t* cs_base, uint32_t* flags);
using EnvFunction = void (*)(void* env);
using SetFpscr = void (*)(void* env, uint32_t value);
using GetFpscr = uint32_t (*)(void* env);
using Raise = void (*)(void* env, uint32_t excp, uint32_t syndrome, uint32_t target_el,
                       uintptr_t ra);

struct Library {
  TbState tb_state = emu::library_function<TbState>("cpu_get_tb_cpu_state_arm");
  EnvFunction preserve = emu::library_function<EnvFunction>("helper_v7m_preserve_fp_state_arm");
  SetFpscr set_fpscr = emu::library_function<SetFpscr>("helper_vfp_set_fpscr_arm");
  GetFpscr get_fpscr = emu::library_function<GetFpscr>("helper_vfp_get_fpscr_arm");
  // Unwinds translated code to the instruction of return address ra and raises excp there.
  Raise raise = emu::library_function<Raise>("raise_exception_ra_arm");
  bool known_version = emu::library_internals_known();
};

// Looked up before main: the flags are computed at every lookup of a block.
const Library lib;

constexpr uint32_t FP_FLAGS = FLAG_FP_EXCEPTION_LEVEL | FLAG_LSPACT | FLAG_NEW_FP_CONTEXT;

// The FP flags of a block by its privilege and the library's "new context" flag, for one
// state of an FpContext: computed once a change, used at every lookup.
struct FlagTable {
  const emu::FpContext* context = nullptr;
  uint64_t changes = 0;
  std::array<uint32_t, 4> flags{};

  static unsigned index(uint32_t library_flags) {
    static_assert(FLAG_PRIVILEGED == 1u << 24 && FLAG_NEW_FP_CONTEXT == 1u << 12);
    return ((library_flags >> 24) & 1) | ((library_flags >> 11) & 2);
  }
  void fill(const emu::FpContext& c) {
    context = &c;
    changes = c.changes();
    for (unsigned i = 0; i < flags.size(); ++i) {
      const bool privileged = (i & 1) != 0, context_active = (i & 2) == 0;
      uint32_t f = 0;
      if (!c.access(privileged)) f |= FLAG_FP_DISABLED;
      if (c.check_due(context_active)) f |= FLAG_LSPACT;
      if (!context_active && c.automatic()) f |= FLAG_NEW_FP_CONTEXT;
      flags[i] = f;
    }
  }
};

struct PerThread {
  const emu::FpServer* serving = nullptr;
  const emu::FpContext* context = nullptr;  // serving's
  FlagTable table;
  // The helper found a new context due: the library's next FPSCR write creates it.
  bool context_due = false;
};
thread_local PerThread here;

}  // namespace

namespace emu {

ServingFp::ServingFp(const FpServer& server) : previous_(here.serving) {
  here.serving = &server;
  here.context = server.context;
  here.table = FlagTable{};  // a board made since may have the address of one gone
}

ServingFp::~ServingFp() {
  here.serving = previous_;
  here.context = previous_ != nullptr ? previous_->context : nullptr;
  here.context_due = false;
}

bool fp_replacements_active() {
  static const bool active = [] {
    const auto reached = [](const char* name, void* ours) {
      return dlsym(RTLD_DEFAULT, name) == ours;
    };
    return lib.known_version &&
           reached("cpu_get_tb_cpu_state_arm",
                   reinterpret_cast<void*>(&cpu_get_tb_cpu_state_arm)) &&
           reached("helper_v7m_preserve_fp_state_arm",
                   reinterpret_cast<void*>(&helper_v7m_preserve_fp_state_arm)) &&
           reached("helper_vfp_set_fpscr_arm", reinterpret_cast<void*>(&helper_vfp_set_fpscr_arm));
  }();
  return active;
}

}  // namespace emu

extern "C" void cpu_get_tb_cpu_state_arm(void* env, uint32_t* pc, uint32_t* cs_base,
                                         uint32_t* flags) {
  lib.tb_state(env, pc, cs_base, flags);
  PerThread& t = here;
  if (t.context == nullptr) return;
  if (t.table.changes != t.context->changes() || t.table.context != t.context) {
    t.table.fill(*t.context);
  }
  const uint32_t f = *flags;
  *flags = (f & ~FP_FLAGS) | t.table.flags[FlagTable::index(f)];
}

extern "C" void helper_v7m_preserve_fp_state_arm(void* env) {
  PerThread& t = here;
  const emu::FpServer* s = t.serving;
  if (s == nullptr) return lib.preserve(env);
  if (s->context->lazy_frame() && !s->preserve(s->board)) {
    constexpr uint32_t TARGET_EL = 1;
    lib.raise(env, emu::CPU_LAZYFP, 0, TARGET_EL,
              reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  }
  t.context_due = s->context->automatic() && (s->control(s->board) & CONTROL_FPCA) == 0;
}

extern "C" void helper_vfp_set_fpscr_arm(void* env, uint32_t value) {
  PerThread& t = here;
  if (t.context_due) {
    t.context_due = false;
    if (t.serving != nullptr) value = t.serving->context->new_context_fpscr(lib.get_fpscr(env));
  }
  lib.set_fpscr(env, value);
}
