// SPDX-License-Identifier: MIT
#include "options.h"

#include <CLI/CLI.hpp>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "kl80x/log/format.h"
#include "kl80x/version.h"

namespace kl80x::emulator {
namespace {

// Turns the command line, and a JSON scenario file when one is named, into an Options value, and
// builds the help and version texts. ParseCommandLine has CLI11 split the words, then checks the
// values itself. Property options are first collected as text and then applied to the defaults,
// which each bridge starts from as a copy, whether it comes from --bridges or from a scenario. The
// work is done on a local Options that reaches the caller only on success; a failure returns false
// with a message in error.
constexpr std::size_t kHelpColumn = 25;

// The help is cut into three raw strings at the two places where UsageText inserts rows made from
// the property table. This one breaks off inside the option list, so its closing newline is needed
// for the first property row to start on a line of its own.
constexpr std::string_view kIntro = R"(Usage:
  kl80x-emulator [OPTIONS]            serve emulated KL80X bridges until SIGINT or SIGTERM
  kl80x-emulator ctl COMMAND [ARGS]   control a running emulator
  kl80x-emulator --help               show this text
  kl80x-emulator --version            show the version

The emulator stands in for the bridge driver and the chip. It serves every bridge on a Unix-domain
socket in the device directory ($ZEBL_DEVICE_DIR, else $XDG_RUNTIME_DIR/zebl, else
$HOME/.cache/kl80x/run/zebl), in the folder {5C2A9E41-0D7B-4F63-8A1E-B94C37D0E528}; entries in
name order ("0000-i1001", "0001-i1002" ...: slot, then device-instance number) are the
enumeration order. The directory must belong to you with mode 0700; the emulator creates it so
when it is missing and refuses to start otherwise. At exit it removes everything it created.

Options (the per-bridge ones apply to every bridge started from the command line, and are the
defaults for the bridges of a scenario):
  --bridges N            number of bridges, 0 to 1024 (default 1)
)";

// The limits and defaults here and in kIntro are typed by hand: 800 and 60000 repeat
// kDefaultRestartMs and kMaxRestartMs, 1024 repeats kMaxBridges. Change the text together with the
// constants.
constexpr std::string_view kServeOptions =
    R"(  --state DIR            where the bridges keep their flash (default
                         $XDG_STATE_HOME/kl80x-emulator or ~/.local/state/kl80x-emulator);
                         bridge N keeps it in DIR/bridge-NNNN.rec. Like the device directory
                         it must belong to you and be closed to group and others
  --scenario FILE.json   the bridges to serve, each with its own properties (see below)
  --restart-ms MS        how long a bridge stays away when it restarts after a write or an
                         erase, 0 to 60000 (default 800)
  --bind-identity VID:PID
                         a USB identity the emulated driver binds (repeatable, or a
                         comma-separated list; "any" binds every identity). Default
                         0x3C5A:0x7A30 and 0x3C5A:0x7A31, the pairs the bridge driver binds.
                         A bridge whose running idVendor:idProduct is not bound has no entry
                         in the device directory (it stays powered and keeps its flash)

Control commands (INDEX is a bridge's slot as `ctl list` shows it):
  list                           one line per bridge: slot, state (present, restarting,
                                 unbound, unplugged), properties, configuration; in the
                                 texts, control characters, bytes above 0x7E, quotes,
                                 backslashes and the blanks of the serial number and path are
                                 escaped (\n, \xHH, \", \\), so each bridge keeps one line
  plug [OPTIONS] [--slot N]      plug a new bridge (per-bridge options as above, and
                                 --instance N) into the lowest free slot; --slot N plugs
                                 into that slot, or plugs an unplugged bridge back in
  unplug INDEX                   remove a bridge; an open session fails with error 1167
  hold INDEX                     act as if another process had the bridge open: opens fail
                                 with a sharing violation
  release INDEX                  end a hold
  fail INDEX FUNCTION COUNT ERROR
                                 the next COUNT requests of FUNCTION (a number 0 to 168 or a
                                 name such as ReadConfiguration) fail with system error ERROR
                                 (decimal, or hex after 0x); COUNT 0 clears
  delay INDEX MS                 hold back every reply of the bridge by MS milliseconds
                                 (0 ends it and sends a reply held back at once)
  fail-register INDEX on|off     the register read (request 3 at 0x00018400) stalls
  fail-info INDEX on|off         DeviceInformation answers with a non-zero status word
  mangle-write INDEX COUNT       the next COUNT writes of the bridge reply success but store
                                 the record with one character of the serial number changed
                                 (with a good checksum, so the chip runs it); COUNT 0 clears
  fail-flush INDEX COUNT         the flash flush of the next COUNT writes fails, so the bridge
                                 comes back with a bad checksum; COUNT 0 clears
  hold-flush INDEX on|off        the bridge's flash flushes, and so its return from a restart,
                                 wait until off
  set INDEX KEY VALUE            change a property at once (the running configuration is worked
                                 out anew); KEY is one of:
)";

// Continues the list of control commands after the property keys of `set`. The 304 hex digits of a
// record are two for each of its 152 bytes.
constexpr std::string_view kOutro =
    R"(  restart INDEX                  power-cycle the bridge as after a write
  dump INDEX                     the stored record as 152 bytes of hex
  bind-identity LIST             the identities the driver binds from now on (as for
                                 --bind-identity); bridges leave or come back at once
  identities                     the identities the driver binds, one per line

Scenario file (JSON, UTF-8 text):
  { "restartMs": 800,
    "bridges": [ { "variant": 800, "firmware": "0x0102", "driverVersion": "0x00010005",
                   "bcdUSB": "0x0210", "gpioStrapped": true, "gpio0": 1, "gpio1": 0,
                   "instance": 2001, "held": false, "record": "5A 3C 31 7A ..." } ] }
  Numbers are JSON numbers or "0x..." hex strings; "record" (304 hex digits) is programmed into
  the bridge's flash at start; every key is optional; unknown or repeated keys, and NUL bytes,
  are refused.

The emulated chip: at every power-up the firmware checks the stored record (its checksum, the
check for setting, and the value ranges it can apply) and runs it, or else its default
configuration, whose FIFO mode and channels come from the GPIO levels when they are strapped as
input. ReadConfiguration reports which in FlashEEPROMDetection. After a successful write or erase
the bridge drops its client, leaves the device directory for the restart time and comes back
running what is now stored. An erase stores the all-zero record with a good checksum.

Exit codes: 0 done; 1 refused to start, or the control command failed; 2 bad options, or no
emulator running.
)";

// Puts `by` blanks before each line of a text whose lines end in a newline. With by = 2, "a\nb\n"
// becomes "  a\n  b\n": start goes 0, 2, 4, and 4 is the text's size, so the final newline does
// not bring an extra line of blanks.
std::string Indented(std::string text, std::size_t by) {
  std::string s;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    s.append(by, ' ');
    s.append(text, start, nl - start + 1);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return s;
}

// A device-instance number may be given to one bridge only.
bool InstancesDistinct(const std::vector<BridgeSpec>& bridges, std::string& error) {
  std::map<std::uint32_t, std::size_t> seen;
  for (std::size_t slot = 0; slot < bridges.size(); ++slot) {
    // Instance 0 means no number was given, and the bridge counts as 1001 plus its slot. Defaults
    // take part in the check too: an explicit 1002 on slot 0 collides with slot 1 left at 0.
    const std::uint32_t instance = bridges[slot].instance != 0
                                       ? bridges[slot].instance
                                       : 1001 + static_cast<std::uint32_t>(slot);
    // emplace keeps the first entry on a collision, so it->second is the earlier slot and the
    // message names both bridges.
    const auto [it, fresh] = seen.emplace(instance, slot);
    if (!fresh) {
      error = Format("device-instance number %u is given to bridges %u and %u", instance,
                     it->second, slot);
      return false;
    }
  }
  return true;
}

}  // namespace

std::string UsageText() {
  std::string s(kIntro);
  s += PropertyHelp(kOnCommandLine, true, kHelpColumn);
  s += kServeOptions;
  s += Indented(PropertyHelp(kInSet, false, kHelpColumn), 31);
  s += kOutro;
  return s;
}

std::string VersionText() {
  return Format("kl80x-emulator %s\n", kProjectVersion);
}

// Registers callbacks that run during the parse. They keep a reference to `given` and a pointer to
// the table entry, so `given` must outlive the parse, and the table must live for as long as the
// collected pairs are used.
void AddPropertyOptions(CLI::App& app, PropertyPlace place, GivenProperties& given) {
  for (const BridgeProperty& p : BridgePropertyTable()) {
    // `places` is a set of bits; a property that is not allowed in this place gets no option, so
    // the parser refuses its name as unknown.
    if ((p.places & place) == 0) continue;
    const std::string name = "--" + std::string(p.name);
    if (p.flag) {
      // A flag carries no value of its own; the text "1" lets ApplyGiven treat it like an option
      // with a value.
      app.add_flag_callback(name, [&given, &p] { given.emplace_back(&p, "1"); });
    } else {
      app.add_option_function<std::string>(
             name, [&given, &p](const std::string& v) { given.emplace_back(&p, v); })
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
  }
}

// Stops at the first bad value with the earlier ones already applied, so the caller must throw
// `spec` away on failure.
bool ApplyGiven(const GivenProperties& given, BridgeSpec& spec, std::string& error) {
  for (const auto& [property, text] : given) {
    if (!ApplyText(*property, text, spec, error)) return false;
  }
  return true;
}

bool ParseWith(CLI::App& app, std::span<const std::string> args, std::string& error) {
  // The parser consumes the vector it is given, taking words from its back, so it gets a reversed
  // copy and the caller's arguments stay as they are: "ctl list" is passed as {"list", "ctl"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    error = e.what();
    return false;
  }
  return true;
}

bool ParseCommandLine(std::span<const std::string> args, Options& out, std::string& error) {
  Options o;
  CLI::App app("KL80X bridge emulator", "kl80x-emulator");
  app.set_help_flag();  // our own text, below
  bool help = false, version = false;
  app.add_flag("-h,--help", help);
  app.add_flag("--version", version);
  GivenProperties given;
  AddPropertyOptions(app, kOnCommandLine, given);
  // Taken as text, so that the range checks and their messages are made below; an empty string
  // stands for an option that was not given.
  std::string bridges, restart, scenario;
  std::vector<std::string> identities;
  app.add_option("--bridges", bridges);
  app.add_option("--state", o.stateDirectory);
  app.add_option("--scenario", scenario);
  app.add_option("--restart-ms", restart);
  // One value for each use of the option. A vector option would otherwise also take the words that
  // follow it.
  app.add_option("--bind-identity", identities)->allow_extra_args(false);
  CLI::App* ctl = app.add_subcommand("ctl", "control a running emulator");
  // Parsing stops at the command's own words and leaves them in remaining(), so options such as
  // --slot are not refused here. `ctl plug --slot 3` gives controlArgs {"plug", "--slot", "3"}.
  ctl->prefix_command();
  if (!ParseWith(app, args, error)) return false;

  // Help, version and ctl return before the values are checked, so `--bridges abc --help` still
  // shows the help.
  if (help || version) {
    o.mode = help ? Options::Mode::Help : Options::Mode::Version;
    out = std::move(o);
    return true;
  }
  if (ctl->parsed()) {
    o.mode = Options::Mode::Control;
    o.controlArgs = ctl->remaining();
    out = std::move(o);
    return true;
  }
  // Must come before the bridges are made below, since both ways of making them copy o.defaults.
  if (!ApplyGiven(given, o.defaults, error)) return false;
  // One bridge unless told otherwise. --bridges 0 is valid and leaves the list empty.
  std::uint32_t count = 1;
  if (!bridges.empty() && !ParseDecimal(bridges, kMaxBridges, count)) {
    error = Format("bad value for --bridges: %s (0 to %u)", bridges, kMaxBridges);
    return false;
  }
  if (!restart.empty() && !ParseDecimal(restart, kMaxRestartMs, o.restartMs)) {
    error = Format("bad value for --restart-ms: %s (0 to %u)", restart, kMaxRestartMs);
    return false;
  }
  // Without the option, the binding keeps the default identities set in Options.
  if (!identities.empty() && !o.binding.Parse(identities, error)) return false;
  if (!scenario.empty()) {
    if (!bridges.empty()) {
      error = "--bridges and --scenario exclude each other";
      return false;
    }
    // Runs after --restart-ms is stored, so a restartMs in the scenario overrides the command
    // line. The call reads o.defaults while it writes to o, which works because LoadScenario
    // changes just the bridges and the restart time.
    if (!LoadScenario(scenario, o.defaults, o, error)) return false;
  } else {
    o.bridges.assign(count, o.defaults);
  }
  // Done last, when the slots are known: a bridge's slot is its index in this list.
  if (!InstancesDistinct(o.bridges, error)) return false;
  out = std::move(o);
  return true;
}

namespace {

using nlohmann::json;

// Refuses an object that names a key twice, which the parser would otherwise settle silently
// by keeping the last.
struct DuplicateKeyCheck {
  // One set of keys for each object still open, the innermost last. Two bridges may therefore both
  // name "gpio0", while one bridge naming it twice is caught.
  std::vector<std::set<std::string>> open;
  std::string duplicate;
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == json::parse_event_t::key && !open.empty()) {
      const std::string key = parsed.get<std::string>();
      // Keeps the first repeated key for the message; later ones do not replace it.
      if (!open.back().insert(key).second && duplicate.empty()) duplicate = key;
    }
    // True keeps the parsed value; false would make the parser drop it from the document.
    return true;
  }
};

// Overlays the object's keys on `spec`, which the caller has filled with the defaults, so a key
// left out keeps its default. On failure `spec` may be partly changed.
bool ParseScenarioBridge(const json& b, BridgeSpec& spec, std::string& error) {
  if (!b.is_object()) {
    error = "each bridge must be an object";
    return false;
  }
  // The json type keeps an object's keys sorted, so properties are applied in order of key name,
  // not in the order the file has them.
  for (const auto& [key, v] : b.items()) {
    const BridgeProperty* p = FindPropertyByJsonKey(key);
    if (!p) {
      error = Format("unknown bridge key: %s", key);
      return false;
    }
    if (!ApplyJson(*p, v, spec, error)) return false;
  }
  return true;
}

}  // namespace

// Reads the whole file, checks it as text, parses it, and only then touches `out`. A failure after
// that point leaves `out` partly filled, so the caller must discard it.
bool LoadScenario(const std::string& path, const BridgeSpec& defaults, Options& out,
                  std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = Format("cannot read scenario %s", path);
    return false;
  }
  // Scenario files are small; refuse anything absurd before parsing it.
  std::string text;
  // 1 << 20 is 1,048,576 bytes; a file of exactly that size still passes. The check after each
  // chunk stops the reading at most 4096 bytes past the limit, however long the file is.
  constexpr std::size_t kMaxScenarioBytes = 1 << 20;
  char chunk[4096];
  // The last, short read fails but still delivers bytes, hence the gcount test. A file of 5000
  // bytes gives 4096, then 904 from a failed read, then 0, which ends the loop.
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(file.gcount()));
    if (text.size() > kMaxScenarioBytes) {
      error = Format("scenario %s is larger than 1 MiB", path);
      return false;
    }
  }
  // The parser would stop at a NUL byte and take whatever follows as never written.
  if (text.find('\0') != std::string::npos) {
    error = Format("scenario %s holds a NUL byte", path);
    return false;
  }
  DuplicateKeyCheck duplicates;
  // The parser takes its callback by value, so a lambda refers to `duplicates`; passed directly,
  // the checker would be copied and its findings lost. With exceptions off, bad JSON yields a
  // discarded value, tested below.
  const json doc = json::parse(
      text, [&duplicates](int d, json::parse_event_t e, json& j) { return duplicates(d, e, j); },
      /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    error = Format("scenario %s is not a JSON object", path);
    return false;
  }
  if (!duplicates.duplicate.empty()) {
    error = Format("scenario %s names the key %s twice", path, duplicates.duplicate);
    return false;
  }
  // The scenario's list replaces what `out` held; a file without "bridges" leaves no bridges at
  // all.
  out.bridges.clear();
  for (const auto& [key, v] : doc.items()) {
    if (key == "restartMs") {
      // Negative numbers, fractions and strings are refused. The comparison is made in 64 bits,
      // before the value is narrowed: 4294967296 would become 0 in 32 bits and pass.
      if (!v.is_number_unsigned() || v.get<std::uint64_t>() > kMaxRestartMs) {
        error = Format("bad value for restartMs: %s (0 to %u)", v.dump(), kMaxRestartMs);
        return false;
      }
      out.restartMs = v.get<std::uint32_t>();
    } else if (key == "bridges") {
      if (!v.is_array() || v.size() > kMaxBridges) {
        error = Format("bridges must be an array of at most %u", kMaxBridges);
        return false;
      }
      for (const json& b : v) {
        // A fresh copy for each bridge, so that a property set on one does not carry over to the
        // next.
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
