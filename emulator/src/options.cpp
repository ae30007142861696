#include "options.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "kl80x/log/format.h"

namespace kl80x::emulator {
namespace {

constexpr std::string_view kUsage = R"(Usage:
  kl80x-emulator [OPTIONS]            serve emulated KL80X bridges until SIGINT or SIGTERM
  kl80x-emulator ctl COMMAND [ARGS]   control a running emulator
  kl80x-emulator --help               show this text

The emulator stands in for the bridge driver and the chip. It serves every bridge on a Unix-domain
socket in the device directory ($ZEBL_DEVICE_DIR, else $XDG_RUNTIME_DIR/zebl, else
/tmp/zebl-<uid>), in the folder {5C2A9E41-0D7B-4F63-8A1E-B94C37D0E528}; entries in name order
("0000-i1001", "0001-i1002" ...: slot, then device-instance number) are the enumeration order.
The directory must belong to you with mode 0700; the emulator creates it so when it is missing
and refuses to start otherwise. At exit it removes everything it created.

Options (the per-bridge ones apply to every bridge started from the command line, and are the
defaults for the bridges of a scenario):
  --bridges N            number of bridges, 0 to 256 (default 1)
  --variant 800|801      chip variant, as the register word and the default idProduct show it
                         (default 801)
  --firmware HEX         firmware version word (default 0x0103)
  --driver-version HEX   driver version word (default 0x00010005)
  --bcdusb HEX           bcdUSB of the device descriptor: 0x0200, 0x0210 (USB 2), 0x0300,
                         0x0320 (SuperSpeed; default)
  --gpio-strapped        GPIO0/GPIO1 are wired as configuration input
  --gpio0 0|1            level of GPIO0 (default 0)
  --gpio1 0|1            level of GPIO1 (default 0)
  --state DIR            where the bridges keep their flash (default
                         $XDG_STATE_HOME/kl80x-emulator or ~/.local/state/kl80x-emulator);
                         bridge N keeps it in DIR/bridge-NNNN.rec
  --scenario FILE.json   the bridges to serve, each with its own properties (see below)
  --restart-ms MS        how long a bridge stays away when it restarts after a write or an
                         erase, 0 to 60000 (default 800)

Control commands (INDEX is a bridge's slot as `ctl list` shows it):
  list                           one line per bridge: slot, state, properties, configuration
  plug [OPTIONS] [--slot N]      plug a new bridge (per-bridge options as above, and
                                 --instance N); --slot N plugs an unplugged bridge back in
  unplug INDEX                   remove a bridge; an open session fails with error 1167
  hold INDEX                     act as if another process had the bridge open: opens fail
                                 with a sharing violation
  release INDEX                  end a hold
  fail INDEX FUNCTION COUNT ERROR
                                 the next COUNT requests of FUNCTION (a number 0 to 168 or a
                                 name such as ReadConfiguration) fail with system error ERROR;
                                 COUNT 0 clears
  delay INDEX MS                 hold back every reply of the bridge by MS milliseconds
                                 (0 ends it)
  fail-register INDEX on|off     the register read (request 3 at 0x00018400) stalls
  fail-info INDEX on|off         DeviceInformation answers with a non-zero status word
  set INDEX KEY VALUE            change a property at once (the running configuration is worked
                                 out anew): variant, firmware, driver-version, bcdusb,
                                 gpio-strapped (0|1), gpio0, gpio1, or record (304 hex digits:
                                 the stored record, written with a good checksum)
  restart INDEX                  power-cycle the bridge as after a write
  dump INDEX                     the stored record as 152 bytes of hex

Scenario file (JSON):
  { "restartMs": 800,
    "bridges": [ { "variant": 800, "firmware": "0x0102", "driverVersion": "0x00010005",
                   "bcdUSB": "0x0210", "gpioStrapped": true, "gpio0": 1, "gpio1": 0,
                   "instance": 2001, "held": false, "record": "5A 3C 31 7A ..." } ] }
  Numbers are JSON numbers or "0x..." hex strings; "record" (304 hex digits) is programmed into
  the bridge's flash at start; every key is optional, unknown keys are refused.

The emulated chip: at every power-up the firmware checks the stored record (its checksum, the
check for setting, and the value ranges it can apply) and runs it, or else its default
configuration, whose FIFO mode and channels come from the GPIO levels when they are strapped as
input. ReadConfiguration reports which in FlashEEPROMDetection. After a successful write or erase
the bridge drops its client, leaves the device directory for the restart time and comes back
running what is now stored. An erase stores the all-zero record with a good checksum.
)";

bool Value(std::span<const std::string> args, std::size_t& i, std::string_view& out,
           std::string& error) {
  if (i + 1 >= args.size()) {
    error = Format("%s needs a value", args[i]);
    return false;
  }
  out = args[++i];
  return true;
}

bool ParseLevel(std::string_view text, bool& out) {
  if (text == "0") {
    out = false;
  } else if (text == "1") {
    out = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string_view UsageText() {
  return kUsage;
}

bool ParseHex(std::string_view text, std::uint32_t max, std::uint32_t& out) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return false;
  std::uint32_t v = 0;
  for (char c : text) {
    std::uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    v = (v << 4) | d;
  }
  if (v > max) return false;
  out = v;
  return true;
}

bool ParseDecimal(std::string_view text, std::uint32_t max, std::uint32_t& out) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > max) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool ParseRecordHex(std::string_view text, ChipConfigurationBytes& out) {
  ChipConfigurationBytes record{};
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    std::uint32_t byte = 0;
    if (i + 1 >= text.size() || n >= record.size() || !ParseHex(text.substr(i, 2), 0xFF, byte))
      return false;
    record[n++] = static_cast<std::uint8_t>(byte);
    i += 2;
  }
  if (n != record.size()) return false;
  out = record;
  return true;
}

std::string RecordHex(const ChipConfigurationBytes& record) {
  std::string s;
  for (std::size_t i = 0; i < record.size(); ++i) {
    s += Format("%02X", record[i]);
    s += (i % 16 == 15 || i + 1 == record.size()) ? '\n' : ' ';
  }
  return s;
}

int ParseBridgeOption(std::span<const std::string> args, std::size_t& i, BridgeSpec& spec,
                      std::string& error) {
  const std::string_view opt = args[i];
  std::string_view v;
  std::uint32_t n = 0;
  BridgeProperties& p = spec.properties;
  if (opt == "--gpio-strapped") {
    p.gpioStrapped = true;
    return 1;
  }
  const bool known = opt == "--variant" || opt == "--firmware" || opt == "--driver-version" ||
                     opt == "--bcdusb" || opt == "--gpio0" || opt == "--gpio1" ||
                     opt == "--instance";
  if (!known) return 0;
  if (!Value(args, i, v, error)) return -1;
  bool ok = false;
  if (opt == "--variant") {
    ok = ParseDecimal(v, 801, n) && (n == 800 || n == 801);
    if (ok) p.variant = n;
  } else if (opt == "--firmware") {
    ok = ParseHex(v, 0xFFFFFFFFu, p.firmwareVersion);
  } else if (opt == "--driver-version") {
    ok = ParseHex(v, 0xFFFFFFFFu, p.driverVersion);
  } else if (opt == "--bcdusb") {
    ok = ParseHex(v, 0xFFFF, n);
    if (ok) p.bcdUSB = static_cast<std::uint16_t>(n);
  } else if (opt == "--gpio0") {
    ok = ParseLevel(v, p.gpio0);
  } else if (opt == "--gpio1") {
    ok = ParseLevel(v, p.gpio1);
  } else if (opt == "--instance") {
    ok = ParseDecimal(v, 999999999, n) && n != 0;
    if (ok) spec.instance = n;
  }
  if (!ok) {
    error = Format("bad value for %s: %s", opt, v);
    return -1;
  }
  return 1;
}

bool ParseCommandLine(std::span<const std::string> args, Options& out, std::string& error) {
  Options o;
  BridgeSpec defaults;
  std::uint32_t count = 1;
  bool countGiven = false;
  std::string scenario;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    std::string_view v;
    if (i == 0 && a == "ctl") {
      o.mode = Options::Mode::Control;
      o.controlArgs.assign(args.begin() + 1, args.end());
      out = std::move(o);
      return true;
    }
    if (a == "--help" || a == "-h") {
      o.mode = Options::Mode::Help;
      out = std::move(o);
      return true;
    }
    const int taken = ParseBridgeOption(args, i, defaults, error);
    if (taken < 0) return false;
    if (taken > 0) {
      if (a == "--instance") {
        error = "--instance is for ctl plug and scenario files";
        return false;
      }
      continue;
    }
    if (a == "--bridges") {
      if (!Value(args, i, v, error)) return false;
      if (!ParseDecimal(v, kMaxBridges, count)) {
        error = Format("bad value for --bridges: %s (0 to %u)", v, kMaxBridges);
        return false;
      }
      countGiven = true;
    } else if (a == "--state") {
      if (!Value(args, i, v, error)) return false;
      o.stateDirectory = v;
    } else if (a == "--scenario") {
      if (!Value(args, i, v, error)) return false;
      scenario = v;
    } else if (a == "--restart-ms") {
      if (!Value(args, i, v, error)) return false;
      if (!ParseDecimal(v, kMaxRestartMs, o.restartMs)) {
        error = Format("bad value for --restart-ms: %s (0 to %u)", v, kMaxRestartMs);
        return false;
      }
    } else {
      error = Format("unknown option: %s", a);
      return false;
    }
  }
  o.defaults = defaults;
  if (!scenario.empty()) {
    if (countGiven) {
      error = "--bridges and --scenario exclude each other";
      return false;
    }
    if (!LoadScenario(scenario, defaults, o, error)) return false;
  } else {
    o.bridges.assign(count, defaults);
  }
  out = std::move(o);
  return true;
}

namespace {

using nlohmann::json;

bool JsonNumber(const json& v, std::uint32_t max, std::uint32_t& out) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && ParseHex(s, max, out);
  }
  return false;
}

bool JsonLevel(const json& v, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
    return true;
  }
  std::uint32_t n = 0;
  if (!JsonNumber(v, 1, n)) return false;
  out = n == 1;
  return true;
}

bool ParseScenarioBridge(const json& b, BridgeSpec& spec, std::string& error) {
  if (!b.is_object()) {
    error = "each bridge must be an object";
    return false;
  }
  for (const auto& [key, v] : b.items()) {
    std::uint32_t n = 0;
    bool ok = false;
    BridgeProperties& p = spec.properties;
    if (key == "variant") {
      ok = JsonNumber(v, 801, n) && (n == 800 || n == 801);
      if (ok) p.variant = n;
    } else if (key == "firmware") {
      ok = JsonNumber(v, 0xFFFFFFFFu, p.firmwareVersion);
    } else if (key == "driverVersion") {
      ok = JsonNumber(v, 0xFFFFFFFFu, p.driverVersion);
    } else if (key == "bcdUSB") {
      ok = JsonNumber(v, 0xFFFF, n);
      if (ok) p.bcdUSB = static_cast<std::uint16_t>(n);
    } else if (key == "gpioStrapped") {
      ok = JsonLevel(v, p.gpioStrapped);
    } else if (key == "gpio0") {
      ok = JsonLevel(v, p.gpio0);
    } else if (key == "gpio1") {
      ok = JsonLevel(v, p.gpio1);
    } else if (key == "instance") {
      ok = JsonNumber(v, 999999999, n) && n != 0;
      if (ok) spec.instance = n;
    } else if (key == "held") {
      ok = JsonLevel(v, spec.held);
    } else if (key == "record") {
      ChipConfigurationBytes record{};
      ok = v.is_string() && ParseRecordHex(v.get_ref<const std::string&>(), record);
      if (ok) spec.record = record;
    } else {
      error = Format("unknown bridge key: %s", key);
      return false;
    }
    if (!ok) {
      error = Format("bad value for bridge key %s", key);
      return false;
    }
  }
  return true;
}

}  // namespace

bool LoadScenario(const std::string& path, const BridgeSpec& defaults, Options& out,
                  std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = Format("cannot read scenario %s", path);
    return false;
  }
  // Scenario files are small; refuse anything absurd before parsing it.
  std::string text;
  constexpr std::size_t kMaxScenarioBytes = 1 << 20;
  char chunk[4096];
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(file.gcount()));
    if (text.size() > kMaxScenarioBytes) {
      error = Format("scenario %s is larger than 1 MiB", path);
      return false;
    }
  }
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    error = Format("scenario %s is not a JSON object", path);
    return false;
  }
  out.bridges.clear();
  for (const auto& [key, v] : doc.items()) {
    if (key == "restartMs") {
      if (!JsonNumber(v, kMaxRestartMs, out.restartMs)) {
        error = "bad value for restartMs";
        return false;
      }
    } else if (key == "bridges") {
      if (!v.is_array() || v.size() > kMaxBridges) {
        error = Format("bridges must be an array of at most %u", kMaxBridges);
        return false;
      }
      for (const json& b : v) {
        BridgeSpec spec = defaults;
        if (!ParseScenarioBridge(b, spec, error)) return false;
        out.bridges.push_back(spec);
      }
    } else {
      error = Format("unknown scenario key: %s", key);
      return false;
    }
  }
  return true;
}

}  // namespace kl80x::emulator
