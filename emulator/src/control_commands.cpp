// The control commands of a running emulator: parsed with CLI11 against the same property table
// as the command line, run inside the serving loop between two of its rounds.
#include <CLI/CLI.hpp>
#include <algorithm>

#include "driver_codes.h"
#include "kl80x/config/record_hex.h"
#include "kl80x/log/format.h"
#include "server.h"
#include "values.h"

namespace kl80x::emulator {
namespace {

constexpr std::uint32_t kMaxSlot = 9999;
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
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      s += "\\n";
    } else if (c == '\\' || c == '"') {
      s += '\\';
      s += ch;
    } else if (c < 0x20 || c > 0x7E || (spaces && c == ' ')) {
      s += Format("\\x%02X", c);
    } else {
      s += ch;
    }
  }
  return s;
}

const char* StateName(int state) {
  constexpr const char* kNames[] = {"present", "restarting", "unbound", "unplugged"};
  return kNames[state];
}

}  // namespace

void Server::HandleControl(Connection& c) {
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < c.inUsed; ++i) {
    if (c.in[i] != 0) continue;
    args.emplace_back(reinterpret_cast<const char*>(c.in.data() + start), i - start);
    start = i + 1;
  }
  const bool wellFormed = start == c.inUsed;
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
  c.closeAfterFlush = true;
  Flush(c);
}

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
  const std::uint8_t det = chip.Running().FlashEEPROMDetection;
  return Format(
      "%u %s instance=%u variant=%u firmware=0x%04X driver=0x%08X bcdusb=0x%04X "
      "gpio-strapped=%s gpio0=%u gpio1=%u open=%s held=%s delay=%u config=%s validity=%s "
      "checksum=%s id=0x%08X serial=%s description=\"%s\" path=%s\n",
      b.slot, StateName(static_cast<int>(b.state)), b.instance, p.variant, p.firmwareVersion,
      p.driverVersion, p.bcdUSB, YesNo(p.gpioStrapped), p.gpio0 ? 1u : 0u, p.gpio1 ? 1u : 0u,
      YesNo(b.client != 0), YesNo(b.held), b.delayMs,
      (det & kCustomConfigUsed) ? "CUSTOM" : "DEFAULT",
      (det & kCustomConfigInvalid) ? "Invalid" : "Valid",
      (det & kCustomChecksumInvalid) ? "Invalid" : "Valid", chip.Id(),
      Escaped(chip.SerialNumber(), true), Escaped(chip.Description(), false),
      Escaped(b.socketPath, true));
}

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
  if (!ApplyGiven(given, spec, error)) {
    out = error + "\n";
    return false;
  }
  if (!slot) {
    // The lowest slot that no bridge, plugged in or not, has taken.
    std::uint32_t free = 0;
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
    for (const auto& [s, other] : bridges_) {
      if (s != b.slot && other.instance == spec.instance) {
        out = Format("device-instance number %u is taken by bridge %u\n", spec.instance, s);
        return false;
      }
    }
    b.instance = spec.instance;
    b.chip->Properties() = spec.properties;
    b.chip->PowerUp();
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
  if (!c || !c->dueAt) return;
  c->dueAt = c->heldSince + std::chrono::milliseconds(ms);
  if (Clock::now() >= *c->dueAt) {
    Pump(*c);
  } else {
    Schedule(*c->dueAt, TimerKind::RequestDue, c->id);
  }
  UpdateInterest(*c);
}

bool Server::Execute(const std::vector<std::string>& args, std::string& out) {
  out.clear();
  if (args.empty()) {
    out = "no command; see kl80x-emulator --help\n";
    return false;
  }
  CLI::App app("control commands", "ctl");
  app.set_help_flag();
  app.require_subcommand(1);
  std::string index, a, b, c;
  std::vector<std::string> list;
  const auto indexed = [&](const char* name, const char* what) {
    CLI::App* sub = app.add_subcommand(name, what);
    sub->add_option("INDEX", index)->required();
    return sub;
  };
  CLI::App* listCmd = app.add_subcommand("list", "one line per bridge");
  CLI::App* plug = app.add_subcommand("plug", "plug a bridge in");
  GivenProperties given;
  AddPropertyOptions(*plug, kInPlug, given);
  std::string slotText;
  plug->add_option("--slot", slotText);
  CLI::App* unplug = indexed("unplug", "remove a bridge");
  CLI::App* hold = indexed("hold", "act as if another process had the bridge open");
  CLI::App* release = indexed("release", "end a hold");
  CLI::App* dump = indexed("dump", "the stored record");
  CLI::App* restart = indexed("restart", "power-cycle the bridge");
  CLI::App* fail = indexed("fail", "fail the next requests of a function");
  fail->add_option("FUNCTION", a)->required();
  fail->add_option("COUNT", b)->required();
  fail->add_option("ERROR", c)->required();
  CLI::App* delay = indexed("delay", "hold back every reply");
  delay->add_option("MS", a)->required();
  CLI::App* failRegister = indexed("fail-register", "the register read stalls");
  failRegister->add_option("on|off", a)->required();
  CLI::App* failInfo = indexed("fail-info", "DeviceInformation answers with a bad status");
  failInfo->add_option("on|off", a)->required();
  CLI::App* mangle = indexed("mangle-write", "store the next writes changed");
  mangle->add_option("COUNT", a)->required();
  CLI::App* set = indexed("set", "change a property");
  set->add_option("KEY", a)->required();
  set->add_option("VALUE", b)->required();
  CLI::App* bind = app.add_subcommand("bind-identity", "the identities the driver binds");
  bind->add_option("LIST", list)->required();
  CLI::App* identities = app.add_subcommand("identities", "the identities the driver binds");

  const auto commands = app.get_subcommands([](const CLI::App*) { return true; });
  if (std::none_of(commands.begin(), commands.end(),
                   [&](const CLI::App* sub) { return sub->get_name() == args[0]; })) {
    out = Format("unknown command: %s; see kl80x-emulator --help\n", args[0]);
    return false;
  }
  std::string error;
  if (!ParseWith(app, args, error)) {
    out = Format("%s: %s; see kl80x-emulator --help\n", args[0], error);
    return false;
  }

  if (listCmd->parsed()) {
    for (const auto& [slot, br] : bridges_) out += ListLine(br);
    return true;
  }
  if (plug->parsed()) {
    std::optional<std::uint32_t> slot;
    if (!slotText.empty()) {
      std::uint32_t s = 0;
      if (!ParseDecimal(slotText, kMaxSlot, s)) {
        out = Format("bad value for --slot: %s (0 to %u)\n", slotText, kMaxSlot);
        return false;
      }
      slot = s;
    }
    return Plug(slot, given, out);
  }
  if (bind->parsed()) {
    if (!options_.binding.Parse(list, error)) {
      out = error + "\n";
      return false;
    }
    RebindAll();
    out = options_.binding.Text();
    return true;
  }
  if (identities->parsed()) {
    out = options_.binding.Text();
    return true;
  }

  Bridge* br = FindBridge(index, error);
  if (!br) {
    out = error;
    return false;
  }
  using State = Bridge::State;
  if (unplug->parsed()) {
    if (br->state == State::Unplugged) {
      out = Format("bridge %u is not plugged in\n", br->slot);
      return false;
    }
    Unplug(*br);
  } else if (hold->parsed() || release->parsed()) {
    br->held = hold->parsed();
  } else if (dump->parsed()) {
    const FlashContent stored = br->chip->Stored();
    if (!stored.problem.empty()) {
      out = stored.problem + "\n";
      return false;
    }
    out = RecordHex(stored.record, HexLayout::Rows);
  } else if (restart->parsed()) {
    if (br->state != State::Present && br->state != State::Unbound) {
      out = Format("bridge %u is not powered\n", br->slot);
      return false;
    }
    DropClient(*br);
    BeginRestart(*br);
  } else if (fail->parsed()) {
    const auto function = ParseFunction(a);
    std::uint32_t count = 0, code = 0;
    if (!function) {
      out = Format("unknown function: %s\n", a);
      return false;
    }
    if (!ParseDecimal(b, kMaxCount, count) || !ParseNumber(c, 0xFFFFFFFFu, code) ||
        (count > 0 && code == 0)) {
      out = "COUNT must be a number, ERROR a non-zero system error\n";
      return false;
    }
    auto& pending = br->chip->InjectedFaults().failNext;
    if (count == 0) {
      pending.erase(*function);
    } else {
      pending[*function] = {static_cast<int>(count), code};
    }
  } else if (delay->parsed()) {
    std::uint32_t ms = 0;
    if (!ParseDecimal(a, kMaxDelayMs, ms)) {
      out = Format("MS must be 0 to %u\n", kMaxDelayMs);
      return false;
    }
    ChangeDelay(*br, ms);
  } else if (failRegister->parsed() || failInfo->parsed()) {
    Faults& f = br->chip->InjectedFaults();
    bool& flag = failRegister->parsed() ? f.failRegister : f.failInformation;
    if (!ParseLevel(a, flag)) {
      out = "expected on or off\n";
      return false;
    }
    out = Format("%s %s\n", args[0], OnOff(flag));
  } else if (mangle->parsed()) {
    std::uint32_t count = 0;
    if (!ParseDecimal(a, kMaxCount, count)) {
      out = Format("COUNT must be 0 to %u\n", kMaxCount);
      return false;
    }
    br->chip->InjectedFaults().mangleWrites = static_cast<int>(count);
  } else if (set->parsed()) {
    const BridgeProperty* property = FindProperty(a, kInSet);
    if (!property) {
      out = Format("unknown key: %s\n", a);
      return false;
    }
    BridgeSpec spec;
    spec.properties = br->chip->Properties();
    if (!ApplyText(*property, b, spec, error)) {
      out = error + "\n";
      return false;
    }
    std::string problem;
    if (spec.record && !br->chip->Program(*spec.record, &problem)) {
      out = problem + "\n";
      return false;
    }
    br->chip->Properties() = spec.properties;
    br->chip->PowerUp();
    Settle(*br);
  }
  return true;
}

}  // namespace kl80x::emulator
