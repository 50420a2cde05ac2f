// The remote protocol's commands, as GDB sends them to an M-profile target.

#include "emu/gdb/session.h"

#include <cstdio>

#include "emu/gdb/packet.h"
#include "emu/gdb/target_description.h"

namespace emu::gdb {

namespace {

// Answers a debugger's packets by dispatching on the first letter in handle(), parsing the
// arguments and calling the debug port. Run control rests on halted_, signal_ and why_: resume()
// clears halted_ and returns no reply, and stopped() or interrupt() later sets the three together
// and builds the stop reply that GDB is waiting for. '?' builds its answer from the same fields,
// so they must keep describing the last stop. An empty reply is the protocol's way of saying that
// a command is not supported.
constexpr uint32_t CFSR_MEMORY_FAULTS = 0x0000FFFF;  // MemManage and BusFault status
constexpr uint32_t CFSR_USAGE_FAULTS = 0xFFFF0000;
constexpr uint32_t HFSR_DEBUGEVT = 1u << 31;

constexpr const char* SUPPORTED =
    "qXfer:features:read+;qXfer:memory-map:read+;swbreak+;hwbreak+;vContSupported+;"
    "QStartNoAckMode+";

constexpr const char* MONITOR_HELP =
    "monitor reset  pin reset: the board starts again from its reset vector, halted; flash and "
    "backup registers are kept\n"
    "monitor halt   stop the CPU (it is halted whenever GDB can type a command)\n"
    "monitor help   this list\n";

// "a,b": two hex numbers.
std::optional<std::pair<uint64_t, uint64_t>> two_numbers(std::string_view s) {
  // Has to be tested before the split: npos + 1 wraps to 0, so "20" without a comma would parse as
  // the pair 0x20, 0x20.
  const size_t at = s.find(',');
  if (at == std::string_view::npos) return std::nullopt;
  const auto a = hex_number(s.substr(0, at));
  const auto b = hex_number(s.substr(at + 1));
  if (!a || !b) return std::nullopt;
  return std::make_pair(*a, *b);
}

bool starts(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string console(std::string_view text) {
  return "O" + to_hex(text);
}

std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

}  // namespace

Session::Session(Board& board, bool halted) : board_(board), port_(board), halted_(halted) {}

void Session::attach() {
  if (halted_) return;  // what halted it (a fault, --gdb-wait) is the first stop reply
  halted_ = true;
  signal_ = SIG_TRAP;
  why_.reset();
}

// Reached from a 'D' packet and again when the connection ends, so it may run twice for one
// debugger. Acknowledgements are turned back on because each new connection starts with them.
void Session::detach() {
  port_.clear();
  port_.resume();
  halted_ = false;
  no_ack_ = false;
}

// A write watchpoint that saw 0x20000010 gives "T05thread:1;watch:20000010;". Without why_, or
// after a step, the signal and thread are the whole reply.
std::string Session::stop_reply() const {
  char sig[4];
  std::snprintf(sig, sizeof sig, "%02x", signal_);
  std::string r = std::string("T") + sig + "thread:1;";
  if (!why_) return r;
  switch (why_->why) {
    case DebugStop::Why::breakpoint:
      return r + "swbreak:;";
    case DebugStop::Why::hardware_breakpoint:
      return r + "hwbreak:;";
    case DebugStop::Why::watchpoint: {
      const char* kind = why_->watch == Watch::write  ? "watch"
                         : why_->watch == Watch::read ? "rwatch"
                                                      : "awatch";
      return r + kind + ":" + hex8(why_->data_address) + ";";
    }
    case DebugStop::Why::step:
      return r;
  }
  return r;
}

// The order decides when several bits are set: usage faults first, then memory faults, then the
// debug event. A CFSR of 0x00010000 (undefined instruction) gives SIG_ILL. A fault with none of
// these bits set counts as a memory fault.
unsigned Session::fault_signal() {
  const auto [cfsr, hfsr] = port_.fault_status();
  if (cfsr & CFSR_USAGE_FAULTS) return SIG_ILL;
  if (cfsr & CFSR_MEMORY_FAULTS) return SIG_SEGV;
  if (hfsr & HFSR_DEBUGEVT) return SIG_TRAP;
  return SIG_SEGV;
}

std::optional<std::string> Session::stopped(const RunResult& r, std::vector<std::string>& out) {
  std::optional<DebugStop> why;
  if (r.stop == Stop::debug) {
    why = port_.take_stop();
  } else if (r.stop == Stop::fault) {
    out.push_back(console(r.message + "\n"));
    halted_ = true;
    signal_ = fault_signal();
    why_.reset();
    return stop_reply();
  } else {
    // Needed even when it yields no stop, since this call arms again the breakpoint the CPU
    // resumed on.
    why = port_.after_run();
  }
  // No reason to stop: halted_ and the previous stop's fields stay as they were, and the board
  // runs on.
  if (!why) return std::nullopt;
  halted_ = true;
  signal_ = SIG_TRAP;
  why_ = why;
  return stop_reply();
}

std::string Session::interrupt() {
  halted_ = true;
  signal_ = SIG_INT;
  why_.reset();
  // A step still pending would otherwise end the next continue after one instruction.
  port_.cancel_step();
  return stop_reply();
}

std::vector<std::string> Session::handle(std::string_view p) {
  // substr(1) throws on an empty view, so this comes first.
  if (p.empty()) return {""};
  const std::string_view args = p.substr(1);
  switch (p[0]) {
    case '?':
      return {stop_reply()};
    case 'g': {
      std::string r;
      for (unsigned n = 0; n < REGISTERS.size(); ++n) {
        r += le_hex(port_.read_register(n), REGISTERS[n].bits / 8);
      }
      return {r};
    }
    case 'G': {
      size_t at = 0;
      // All values are parsed before the first is written, so a malformed packet changes no
      // register.
      std::vector<uint64_t> values;
      for (const Register& reg : REGISTERS) {
        const auto v = from_le_hex(args.substr(at, reg.bits / 4));
        // The length test catches a short last field that still parses, such as 6 digits for a
        // 32-bit register. It also keeps `at` within args, so the next substr() cannot throw.
        if (!v || args.size() < at + reg.bits / 4) return {"E01"};
        values.push_back(*v);
        at += reg.bits / 4;
      }
      for (unsigned n = 0; n < values.size(); ++n) port_.write_register(n, values[n]);
      return {"OK"};
    }
    case 'p': {
      const auto n = hex_number(args);
      if (!n || *n >= REGISTERS.size()) return {"E01"};
      return {le_hex(port_.read_register(static_cast<unsigned>(*n)), REGISTERS[*n].bits / 8)};
    }
    case 'P': {
      const size_t eq = args.find('=');
      const auto n = hex_number(args.substr(0, eq));
      if (!n || *n >= REGISTERS.size() || eq == std::string_view::npos) return {"E01"};
      const auto value = from_le_hex(args.substr(eq + 1));
      // Exactly the register's width is required, 8 digits for 32 bits and 16 for 64; a shorter
      // value would otherwise be zero-extended.
      if (!value || args.size() - eq - 1 != REGISTERS[*n].bits / 4) return {"E01"};
      port_.write_register(static_cast<unsigned>(*n), *value);
      return {"OK"};
    }
    case 'm':
      return {read_memory(args)};
    case 'M':
      return {write_memory(args, false)};
    case 'X':
      return {write_memory(args, true)};
    case 'Z':
    case 'z':
      return {breakpoint(p)};
    case 'c':
    case 's':
      return resume(p[0], args);
    case 'C':
    case 'S': {
      // The signal number before ';' is dropped, as the board has no signals to deliver:
      // "S05;8000200" becomes a step from 0x08000200.
      const size_t semi = args.find(';');
      return resume(static_cast<char>(p[0] - 'A' + 'a'),
                    semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1));
    }
    case 'D':
      detach();
      return {"OK"};
    case 'k':
      killed_ = true;
      return {};
    case 'H':
      return {"OK"};
    case 'T':
      return {args == "1" || args == "p1.1" ? "OK" : "E01"};
    case 'q':
    case 'Q':
      if (starts(p, "qRcmd,")) return monitor(p.substr(6));
      return {query(p)};
    case 'v':
      if (p == "vCont?") return {"vCont;c;C;s;S"};
      if (starts(p, "vCont;")) {
        // One thread: the first action is its action.
        const std::string_view action = p.substr(6, p.find_first_of(":;", 6) - 6);
        if (action.empty()) return {"E01"};
        if (action[0] == 'c' || action[0] == 'C') return resume('c', {});
        if (action[0] == 's' || action[0] == 'S') return resume('s', {});
        return {"E01"};
      }
      if (starts(p, "vKill")) {
        killed_ = true;
        return {"OK"};
      }
      if (starts(p, "vFlash")) return {flash(p)};
      return {""};
    default:
      return {""};
  }
}

std::string Session::read_memory(std::string_view args) {
  const auto range = two_numbers(args);
  if (!range || range->first > 0xFFFFFFFF) return "E01";
  // Each byte takes two hex digits, so 0x2000 bytes fill a reply of 0x4000. The cap also keeps a
  // huge requested length from being allocated.
  std::vector<uint8_t> bytes(std::min<uint64_t>(range->second, PACKET_SIZE / 2));
  // The port sees the buffer at full length, and its return value then cuts it to what was read. A
  // partial read is a valid reply; only one that got nothing is an error.
  bytes.resize(port_.read_memory(static_cast<uint32_t>(range->first), bytes));
  if (bytes.empty() && range->second != 0) return "E01";
  return to_hex(bytes);
}

std::string Session::write_memory(std::string_view args, bool binary) {
  const size_t colon = args.find(':');
  const auto range = two_numbers(args.substr(0, colon));
  if (!range || colon == std::string_view::npos || range->first > 0xFFFFFFFF) return "E01";
  const std::string_view data = args.substr(colon + 1);
  std::vector<uint8_t> bytes;
  if (binary) {
    // The decoder has already removed the escapes, so the size here is the true byte count,
    // compared with the announced length below.
    bytes.assign(data.begin(), data.end());
  } else if (const auto hex = from_hex(data)) {
    bytes = *hex;
  } else {
    return "E01";
  }
  if (bytes.size() != range->second) return "E01";
  return port_.write_memory(static_cast<uint32_t>(range->first), bytes) ? "OK" : "E01";
}

std::string Session::breakpoint(std::string_view p) {
  const bool insert = p[0] == 'Z';
  if (p.size() < 3 || p[2] != ',') return "";
  const char type = p[1];
  std::string_view rest = p.substr(3);
  rest = rest.substr(0, rest.find(';'));  // conditions and commands are GDB's to evaluate
  const auto at = two_numbers(rest);
  if (!at || at->first > 0xFFFFFFFF) return "E01";
  const auto addr = static_cast<uint32_t>(at->first);
  switch (type) {
    case '0':
    case '1':
      if (insert) {
        port_.insert_breakpoint(addr, type == '1');
      } else {
        port_.remove_breakpoint(addr, type == '1');
      }
      return "OK";
    case '2':
    case '3':
    case '4': {
      // Relies on Watch's values being the packet's own digits, 2 to 4.
      const auto kind = static_cast<Watch>(type - '0');
      // Clamped, because a plain cast would turn a length of 0x100000000 into 0.
      const auto length = static_cast<uint32_t>(std::min<uint64_t>(at->second, 0xFFFFFFFF));
      if (!insert) {
        port_.remove_watchpoint(kind, addr, length);
        return "OK";
      }
      return port_.insert_watchpoint(kind, addr, length) ? "OK" : "E01";
    }
    default:
      return "";
  }
}

std::vector<std::string> Session::resume(char action, std::string_view addr) {
  if (!addr.empty()) {
    const auto pc = hex_number(addr);
    if (!pc || *pc > 0xFFFFFFFF) return {"E01"};
    // Set before port_.resume(), which lets the CPU pass a breakpoint at the PC and so must find
    // the new one. A bad address returns earlier, with the CPU still halted.
    port_.write_register(REG_PC, *pc);
  }
  if (action == 's') port_.step();
  port_.resume();
  halted_ = false;
  return {};
}

std::vector<std::string> Session::monitor(std::string_view hex) {
  const auto bytes = from_hex(hex);
  if (!bytes) return {"E01"};
  const std::string command(bytes->begin(), bytes->end());
  if (command == "reset") {
    board_.pin_reset();
    halted_ = true;
    signal_ = SIG_TRAP;
    why_.reset();
    return {console("pin reset: halted at the reset vector\n"), "OK"};
  }
  if (command == "halt") {
    // signal_ and why_ are left alone, so '?' still reports the earlier stop.
    halted_ = true;
    return {"OK"};
  }
  if (command == "help") return {console(MONITOR_HELP), "OK"};
  // Answered "OK" so that GDB prints the help text rather than a protocol error.
  return {console("h7emu: no monitor command '" + command + "'\n" + MONITOR_HELP), "OK"};
}

std::string Session::query(std::string_view p) {
  if (starts(p, "qSupported")) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", PACKET_SIZE);
    return std::string("PacketSize=") + size + ";" + SUPPORTED;
  }
  if (p == "QStartNoAckMode") {
    no_ack_ = true;
    return "OK";
  }
  if (starts(p, "qXfer:features:read:target.xml:") || starts(p, "qXfer:memory-map:read::")) {
    const bool features = starts(p, "qXfer:features");
    // Both requests end in ":offset,length", so the last colon finds the range whatever comes
    // before it.
    const auto range = two_numbers(p.substr(p.rfind(':') + 1));
    if (!range) return "E01";
    return xfer_part(features ? target_xml() : memory_map_xml(), range->first, range->second);
  }
  // Must follow the two documents served above, which share this prefix.
  if (starts(p, "qXfer:")) return "E00";
  // "1" means attached to something that already existed, so GDB detaches on quitting instead of
  // killing it.
  if (p == "qAttached" || starts(p, "qAttached:")) return "1";
  if (p == "qC") return "QC1";
  // GDB asks for the thread list in parts: "m1" names the one thread and "l" ends the list.
  if (p == "qfThreadInfo") return "m1";
  if (p == "qsThreadInfo") return "l";
  if (starts(p, "qSymbol")) return "OK";
  return "";
}

std::string Session::flash(std::string_view p) {
  if (starts(p, "vFlashErase:")) {
    const auto range = two_numbers(p.substr(12));
    if (!range || range->first > 0xFFFFFFFF || range->second > 0xFFFFFFFF) return "E01";
    return port_.flash_erase(static_cast<uint32_t>(range->first),
                             static_cast<uint32_t>(range->second))
               ? "OK"
               : "E01";
  }
  if (starts(p, "vFlashWrite:")) {
    const std::string_view rest = p.substr(12);
    // The first colon ends the address; later ones belong to the binary data.
    const size_t colon = rest.find(':');
    const auto addr = hex_number(rest.substr(0, colon));
    if (!addr || colon == std::string_view::npos || *addr > 0xFFFFFFFF) return "E01";
    const std::string_view data = rest.substr(colon + 1);
    return port_.flash_write(static_cast<uint32_t>(*addr),
                             std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()))
               ? "OK"
               : "E01";
  }
  // The writes before this only gather bytes, so a word that was not erased is reported here and
  // not by the vFlashWrite that sent it.
  if (p == "vFlashDone") return port_.flash_done() ? "OK" : "E01";
  return "";
}

}  // namespace emu::gdb
