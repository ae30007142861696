// SPDX-License-Identifier: MIT
// The control commands of a running emulator: parsed with CLI11 against the same property table
// as the command line, run inside the serving loop between two of its rounds. One subject: the
// table of commands, each entry a few lines.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <span>

#include "driver_codes.h"
#include "kl80x/config/record_hex.h"
#include "kl80x/log/format.h"
#include "server.h"
#include "values.h"

namespace kl80x::emulator {
namespace {

// Answers control connections: HandleControl splits the received bytes into arguments, Execute
// looks the first one up in a table, builds a CLI11 parser for that entry alone and calls its
// handler, and the output goes back behind an OK or ERROR line. The parser only fills a
// ControlArgs with text, so handlers convert and range-check their operands themselves. They work
// directly on the entries of bridges_, which keeps unplugged bridges too, so a handler that needs
// a certain state has to check for it.
constexpr std::uint32_t kMaxCount = 1000000;
constexpr std::uint32_t kMaxDelayMs = 600000;

const char* YesNo(bool v) {
  return v ? "yes" : "no";
}
const char* OnOff(bool v) {
  return v ? "on" : "off";
}

// A text of the chip's (the low bytes of descriptor code units, so any byte at all) made safe
// for one line of `ctl list`: control characters, bytes above 0x7E, the quote, the backslash
// and, when `spaces`, the blank become escapes.
std::string Escaped(std::string_view text, bool spaces) {
  std::string s;
  for (const char ch : text) {
    // Where char is signed, byte 0xE9 would be negative and widen to 0xFFFFFFE9 when formatted; as
    // unsigned char it prints as \xE9.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      s += "\\n";
    } else if (c == '\\' || c == '"') {
      // The backslash itself is escaped, so a literal \n in the text comes out as \\n and cannot
      // be confused with an escaped newline.
      s += '\\';
      s += ch;
    } else if (c < 0x20 || c > 0x7E || (spaces && c == ' ')) {
      // With `spaces`, "A B" becomes A\x20B, which keeps an unquoted field in one piece.
      s += Format("\\x%02X", c);
    } else {
      s += ch;
    }
  }
  return s;
}

// Switches an injected fault on or off as `level` says, and says so.
bool SwitchFault(bool& flag, const char* name, const std::string& level, std::string& out) {
  // The level is parsed straight into the caller's flag, so the message below reports the value
  // now stored.
  if (!ParseLevel(level, flag)) {
    out = "expected on or off\n";
    return false;
  }
  out = Format("%s %s\n", name, OnOff(flag));
  return true;
}

// Sets how many of the next writes an injected fault touches, as `operand` says.
bool SetFaultCount(int& count, const std::string& operand, std::string& out) {
  std::uint32_t value = 0;
  if (!ParseDecimal(operand, kMaxCount, value)) {
    out = Format("COUNT must be 0 to %u\n", kMaxCount);
    return false;
  }
  // Replaces whatever was left of an earlier count; 0 clears it. The cast cannot overflow, as the
  // value is at most 1000000. A refused operand never gets here, so the old count stays.
  count = static_cast<int>(value);
  return true;
}

const char* StateName(int state) {
  // Indexed by the numeric value of Bridge::State with no range check, so the names must follow
  // the order of its enumerators, and a new state needs a name here.
  constexpr const char* kNames[] = {"present", "restarting", "unbound", "unplugged"};
  return kNames[state];
}

}  // namespace

// Turns the buffered request into arguments, runs it and queues the answer. Each NUL ends one
// argument: for "hold\0" "2\0", i = 4 yields "hold" and sets start to 5, then i = 6 yields "2" and
// sets start to 7.
void Server::HandleControl(Connection& c) {
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < c.inUsed; ++i) {
    if (c.in[i] != 0) continue;
    args.emplace_back(reinterpret_cast<const char*>(c.in.data() + start), i - start);
    start = i + 1;
  }
  // Text after the last NUL leaves start short of inUsed and the request is refused. An empty
  // request passes, and Execute answers that there is no command.
  const bool wellFormed = start == c.inUsed;
  // args holds copies, so the input can go before the command runs. controlBytes_ has to be
  // reduced while inUsed still holds the length.
  controlBytes_ -= c.inUsed;
  c.in = {};
  c.inUsed = 0;
  c.handled = true;
  std::string output;
  bool ok = false;
  if (!wellFormed) {
    output = "malformed control request\n";
  } else {
    ok = Execute(args, output);
  }
  const std::string head = ok ? "OK\n" : "ERROR\n";
  c.out.assign(head.begin(), head.end());
  c.out.insert(c.out.end(), output.begin(), output.end());
  c.outSent = 0;
  // The client reads until the stream ends, so the connection is marked for closing before Flush
  // gets to work on it.
  c.closeAfterFlush = true;
  Flush(c);
}

// Returns a pointer to the entry inside bridges_, not a copy, so handlers change the bridge
// itself. On a bad index or an empty slot it returns null and fills in `error`.
Server::Bridge* Server::FindBridge(const std::string& index, std::string& error) {
  std::uint32_t slot = 0;
  if (!ParseDecimal(index, kMaxSlot, slot)) {
    error = Format("bad bridge index: %s\n", index);
    return nullptr;
  }
  const auto it = bridges_.find(slot);
  if (it == bridges_.end()) {
    error = Format("no bridge %u\n", slot);
    return nullptr;
  }
  return &it->second;
}

std::string Server::ListLine(const Bridge& b) const {
  const EmulatedChip& chip = *b.chip;
  const BridgeProperties& p = chip.Properties();
  // Three separate bits of this byte, read from the running configuration, give the config,
  // validity and checksum fields.
  const std::uint8_t det = chip.Running().FlashEEPROMDetection;
  // The description stands in quotes and keeps its blanks; the serial number and the path are
  // unquoted, so theirs are escaped.
  return Format(
      "%u %s instance=%u variant=%u firmware=0x%04X driver=0x%08X bcdusb=0x%04X "
      "gpio-strapped=%s gpio0=%u gpio1=%u open=%s held=%s delay=%u served=%u config=%s validity=%s "
      "checksum=%s id=0x%08X serial=%s description=\"%s\" path=%s\n",
      b.slot, StateName(static_cast<int>(b.state)), b.instance, p.variant, p.firmwareVersion,
      p.driverVersion, p.bcdUSB, YesNo(p.gpioStrapped), p.gpio0 ? 1u : 0u, p.gpio1 ? 1u : 0u,
      YesNo(b.client != 0), YesNo(b.held), b.delayMs, b.served,
      (det & kCustomConfigUsed) ? "CUSTOM" : "DEFAULT",
      (det & kCustomConfigInvalid) ? "Invalid" : "Valid",
      (det & kCustomChecksumInvalid) ? "Invalid" : "Valid", chip.Id(),
      Escaped(chip.SerialNumber(), true), Escaped(chip.Description(), false),
      Escaped(b.socketPath, true));
}

// Covers two cases. A slot held by an unplugged bridge brings that bridge back, with its last
// properties and instance number as the base for `given`; a free slot, or none named, makes a new
// bridge from the default properties. A slot whose bridge is not unplugged is refused. On success
// `out` is the slot number.
bool Server::Plug(const std::optional<std::uint32_t>& wanted, const GivenProperties& given,
                  std::string& out) {
  std::optional<std::uint32_t> slot = wanted;
  BridgeSpec spec;
  const auto existing = slot ? bridges_.find(*slot) : bridges_.end();
  if (existing != bridges_.end()) {
    if (existing->second.state != Bridge::State::Unplugged) {
      out = Format("bridge %u is plugged in\n", *slot);
      return false;
    }
    spec.properties = existing->second.chip->Properties();
    spec.instance = existing->second.instance;
  } else {
    spec.properties = options_.defaults.properties;
  }
  std::string error;
  // Works on the local spec, so a refused value leaves an existing bridge as it was.
  if (!ApplyGiven(given, spec, error)) {
    out = error + "\n";
    return false;
  }
  if (!slot) {
    // The lowest slot that no bridge, plugged in or not, has taken.
    std::uint32_t free = 0;
    // Relies on the map running in ascending slot order: with slots 0, 1 and 3 taken, free counts
    // to 2 and stops at 3. With every slot taken it ends at kMaxSlot + 1, which the check below
    // catches.
    for (const auto& [s, b] : bridges_) {
      if (s != free) break;
      ++free;
    }
    if (free > kMaxSlot) {
      out = "no free slot\n";
      return false;
    }
    slot = free;
  }
  if (existing != bridges_.end()) {
    Bridge& b = existing->second;
    // Unplugged bridges keep their instance numbers and count here as well. The check comes before
    // the first change to b, so a clash leaves it untouched.
    for (const auto& [s, other] : bridges_) {
      if (s != b.slot && other.instance == spec.instance) {
        out = Format("device-instance number %u is taken by bridge %u\n", spec.instance, s);
        return false;
      }
    }
    b.instance = spec.instance;
    // The properties have to be in place before PowerUp, so that the chip starts with the new
    // ones.
    b.chip->Properties() = spec.properties;
    b.chip->PowerUp();
    // Unbound is only the state handed to Settle; the result is read back from b.state.
    b.state = Bridge::State::Unbound;
    Settle(b);
    if (b.state == Bridge::State::Unplugged) {
      out = Format("cannot plug bridge %u back in\n", b.slot);
      return false;
    }
  } else if (!AddBridge(*slot, spec, error)) {
    out = error + "\n";
    return false;
  }
  out = Format("%u\n", *slot);
  return true;
}

void Server::ChangeDelay(Bridge& b, std::uint32_t ms) {
  b.delayMs = ms;
  // A reply already held back now waits as long as the new delay says, counted from when its
  // request came in: with 0 it goes out at once.
  Connection* c = b.client != 0 ? FindConnection(b.client) : nullptr;
  // Without a client, or with no reply held back, there is nothing to reschedule and storing the
  // delay is enough.
  if (!c || !c->dueAt) return;
  // For a request that came in at 0 ms and a change made at 200 ms, a delay of 1000 leaves 800 ms
  // to wait, while a delay of 100 is already past and the reply is pumped now.
  c->dueAt = c->heldSince + std::chrono::milliseconds(ms);
  if (Clock::now() >= *c->dueAt) {
    Pump(*c);
  } else {
    Schedule(*c->dueAt, TimerKind::RequestDue, c->id);
  }
  UpdateInterest(*c);
}

// What a command's parser fills in: the bridge's index, up to three operands, a list, and the
// options of `plug`.
struct Server::ControlArgs {
  std::string index;
  // Has to be as long as ControlCommand::operands, because Execute uses one index for both.
  std::string operand[3];
  std::vector<std::string> list;
  GivenProperties given;
  // Kept as text so that empty can mean the option was not given.
  std::string slot;
};

// One control command: its name and help, whether its first operand names a bridge, the names of
// its further required operands (filling ControlArgs::operand in order), any options of its own,
// and what it does. `bridge` is the one named, or null for a command that names none; `out` is
// the command's output, or on failure why it failed.
struct Server::ControlCommand {
  using Run = bool (*)(Server& server, const ControlArgs& args, Bridge* bridge, std::string& out);
  const char* name;
  const char* help;
  bool indexed;
  // Unused places are null, and Execute stops at the first null, so names must be filled from the
  // front.
  std::array<const char*, 3> operands;
  // Null for a command without options of its own.
  void (*addOptions)(CLI::App& command, ControlArgs& args);
  Run run;
};

// The array is static, so the span stays valid after the return. The handlers are lambdas without
// captures, which lets them convert to Run; being written inside a member function, they can use
// Server's members whatever their access.
std::span<const Server::ControlCommand> Server::ControlCommands() {
  using State = Bridge::State;
  static const ControlCommand kCommands[] = {
      {"list",
       "one line per bridge",
       false,
       {},
       nullptr,
       [](Server& s, const ControlArgs&, Bridge*, std::string& out) {
         // Lists unplugged bridges too. With no bridges the output is empty and the command still
         // succeeds.
         for (const auto& [slot, br] : s.bridges_) out += s.ListLine(br);
         return true;
       }},
      {"plug",
       "plug a bridge in",
       false,
       {},
       [](CLI::App& command, ControlArgs& args) {
         AddPropertyOptions(command, kInPlug, args.given);
         command.add_option("--slot", args.slot);
       },
       [](Server& s, const ControlArgs& args, Bridge*, std::string& out) {
         std::optional<std::uint32_t> slot;
         if (!args.slot.empty()) {
           std::uint32_t n = 0;
           if (!ParseDecimal(args.slot, kMaxSlot, n)) {
             out = Format("bad value for --slot: %s (0 to %u)\n", args.slot, kMaxSlot);
             return false;
           }
           slot = n;
         }
         return s.Plug(slot, args.given, out);
       }},
      {"unplug",
       "remove a bridge",
       true,
       {},
       nullptr,
       [](Server& s, const ControlArgs&, Bridge* br, std::string& out) {
         // No null check is needed in the indexed commands: Execute returns before calling run
         // when the bridge was not found.
         if (br->state == State::Unplugged) {
           out = Format("bridge %u is not plugged in\n", br->slot);
           return false;
         }
         s.Unplug(*br);
         return true;
       }},
      {"hold",
       "act as if another process had the bridge open",
       true,
       {},
       nullptr,
       [](Server&, const ControlArgs&, Bridge* br, std::string&) {
         br->held = true;
         return true;
       }},
      {"release",
       "end a hold",
       true,
       {},
       nullptr,
       [](Server&, const ControlArgs&, Bridge* br, std::string&) {
         br->held = false;
         return true;
       }},
      {"dump",
       "the stored record",
       true,
       {},
       nullptr,
       [](Server&, const ControlArgs&, Bridge* br, std::string& out) {
         const FlashContent stored = br->chip->Stored();
         // Only `problem` stops the dump. checksumValid is not looked at, so a record with a bad
         // checksum is still printed.
         if (!stored.problem.empty()) {
           out = stored.problem + "\n";
           return false;
         }
         out = RecordHex(stored.record, HexLayout::Rows);
         return true;
       }},
      {"restart",
       "power-cycle the bridge",
       true,
       {},
       nullptr,
       [](Server& s, const ControlArgs&, Bridge* br, std::string& out) {
         // Refuses a bridge that is already restarting as well as an unplugged one.
         if (br->state != State::Present && br->state != State::Unbound) {
           out = Format("bridge %u is not powered\n", br->slot);
           return false;
         }
         s.DropClient(*br);
         s.BeginRestart(*br);
         s.PrepareReturn(*br);
         return true;
       }},
      {"fail",
       "fail the next requests of a function",
       true,
       {"FUNCTION", "COUNT", "ERROR"},
       nullptr,
       [](Server&, const ControlArgs& args, Bridge* br, std::string& out) {
         const auto function = ParseFunction(args.operand[0]);
         std::uint32_t count = 0, code = 0;
         if (!function) {
           out = Format("unknown function: %s\n", args.operand[0]);
           return false;
         }
         // ERROR is required and parsed even when COUNT is 0, but only then may it be 0.
         if (!ParseDecimal(args.operand[1], kMaxCount, count) ||
             !ParseNumber(args.operand[2], 0xFFFFFFFFu, code) || (count > 0 && code == 0)) {
           out = "COUNT must be a number, ERROR a non-zero system error\n";
           return false;
         }
         auto& pending = br->chip->InjectedFaults().failNext;
         // Each function has one entry: Probe 3 5 stores count 3 with error 5 and replaces an
         // earlier entry for Probe, while Probe 0 0 removes it.
         if (count == 0) {
           pending.erase(*function);
         } else {
           pending[*function] = {static_cast<int>(count), code};
         }
         return true;
       }},
      {"delay",
       "hold back every reply",
       true,
       {"MS"},
       nullptr,
       [](Server& s, const ControlArgs& args, Bridge* br, std::string& out) {
         std::uint32_t ms = 0;
         if (!ParseDecimal(args.operand[0], kMaxDelayMs, ms)) {
           out = Format("MS must be 0 to %u\n", kMaxDelayMs);
           return false;
         }
         s.ChangeDelay(*br, ms);
         return true;
       }},
      {"fail-register",
       "the register read stalls",
       true,
       {"on|off"},
       nullptr,
       [](Server&, const ControlArgs& args, Bridge* br, std::string& out) {
         return SwitchFault(br->chip->InjectedFaults().failRegister, "fail-register",
                            args.operand[0], out);
       }},
      {"fail-info",
       "DeviceInformation answers with a bad status",
       true,
       {"on|off"},
       nullptr,
       [](Server&, const ControlArgs& args, Bridge* br, std::string& out) {
         return SwitchFault(br->chip->InjectedFaults().failInformation, "fail-info",
                            args.operand[0], out);
       }},
      {"mangle-write",
       "store the next writes changed",
       true,
       {"COUNT"},
       nullptr,
       [](Server&, const ControlArgs& args, Bridge* br, std::string& out) {
         return SetFaultCount(br->chip->InjectedFaults().mangleWrites, args.operand[0], out);
       }},
      {"fail-flush",
       "the flash flush of the next writes fails",
       true,
       {"COUNT"},
       nullptr,
       [](Server&, const ControlArgs& args, Bridge* br, std::string& out) {
         return SetFaultCount(br->chip->InjectedFaults().failFlushes, args.operand[0], out);
       }},
      {"hold-flush",
       "the bridge's flash flushes wait until off",
       true,
       {"on|off"},
       nullptr,
       [](Server& s, const ControlArgs& args, Bridge* br, std::string& out) {
         // The hold is kept by the flusher under the bridge's slot, not in the chip's faults, so
         // the level is parsed into a local. Without a flusher there is nothing to hold and the
         // command still succeeds.
         bool held = false;
         if (!SwitchFault(held, "hold-flush", args.operand[0], out)) return false;
         if (s.flusher_) s.flusher_->Hold(br->slot, held);
         return true;
       }},
      {"set",
       "change a property",
       true,
       {"KEY", "VALUE"},
       nullptr,
       [](Server& s, const ControlArgs& args, Bridge* br, std::string& out) {
         const BridgeProperty* property = FindProperty(args.operand[0], kInSet);
         if (!property) {
           out = Format("unknown key: %s\n", args.operand[0]);
           return false;
         }
         BridgeSpec spec;
         // A copy, so a value that ApplyText refuses does not reach the chip.
         spec.properties = br->chip->Properties();
         std::string error;
         if (!ApplyText(*property, args.operand[1], spec, error)) {
           out = error + "\n";
           return false;
         }
         // If the property brought a record, that is programmed first; when this fails, the
         // properties stay as they were.
         if (spec.record && !br->chip->Program(*spec.record, &error)) {
           out = error + "\n";
           return false;
         }
         br->chip->Properties() = spec.properties;
         br->chip->PowerUp();
         s.Settle(*br);
         return true;
       }},
      {"bind-identity",
       "the identities the driver binds",
       false,
       {},
       [](CLI::App& command, ControlArgs& args) {
         command.add_option("LIST", args.list)->required();
       },
       [](Server& s, const ControlArgs& args, Bridge*, std::string& out) {
         std::string error;
         // A list that does not parse ends the command before RebindAll runs.
         if (!s.options_.binding.Parse(args.list, error)) {
           out = error + "\n";
           return false;
         }
         s.RebindAll();
         out = s.options_.binding.Text();
         return true;
       }},
      {"identities",
       "the identities the driver binds",
       false,
       {},
       nullptr,
       [](Server& s, const ControlArgs&, Bridge*, std::string& out) {
         out = s.options_.binding.Text();
         return true;
       }},
  };
  return kCommands;
}

bool Server::Execute(const std::vector<std::string>& args, std::string& out) {
  out.clear();
  if (args.empty()) {
    out = "no command; see kl80x-emulator --help\n";
    return false;
  }
  const std::span<const ControlCommand> commands = ControlCommands();
  // args[0] is a std::string, so this compares the text of the names, not pointers.
  const auto command = std::find_if(commands.begin(), commands.end(),
                                    [&](const ControlCommand& c) { return c.name == args[0]; });
  if (command == commands.end()) {
    out = Format("unknown command: %s; see kl80x-emulator --help\n", args[0]);
    return false;
  }

  CLI::App app("control commands", "ctl");
  // Called without arguments, this removes CLI11's built-in help option. It comes before
  // add_subcommand because a subcommand takes over its parent's help setting when it is created.
  app.set_help_flag();
  app.require_subcommand(1);
  CLI::App* sub = app.add_subcommand(command->name, command->help);
  // CLI11 keeps references to the fields bound below, so this has to outlive the ParseWith call.
  ControlArgs parsed;
  // CLI11 fills positionals in the order they were added, so INDEX comes first: "fail 2 Probe 3 5"
  // gives index "2" and operands "Probe", "3" and "5".
  if (command->indexed) sub->add_option("INDEX", parsed.index)->required();
  for (std::size_t i = 0; i < command->operands.size() && command->operands[i]; ++i)
    sub->add_option(command->operands[i], parsed.operand[i])->required();
  if (command->addOptions) command->addOptions(*sub, parsed);
  std::string error;
  // Gets all the arguments, command name included, since app expects the name as its one
  // subcommand.
  if (!ParseWith(app, args, error)) {
    out = Format("%s: %s; see kl80x-emulator --help\n", args[0], error);
    return false;
  }

  Bridge* bridge = nullptr;
  if (command->indexed) {
    bridge = FindBridge(parsed.index, error);
    if (!bridge) {
      out = error;
      return false;
    }
  }
  return command->run(*this, parsed, bridge, out);
}

}  // namespace kl80x::emulator
