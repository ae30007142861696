// SPDX-License-Identifier: MIT
#include "kl80x/cli/cli.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "completion.h"
#include "interrupt.h"
#include "kl80x/cli/cli_logger.h"
#include "kl80x/cli/exit_codes.h"
#include "kl80x/cli/json_result.h"
#include "kl80x/log/format.h"
#include "kl80x/platform/atomic_file.h"
#include "kl80x/platform/durable_file.h"
#include "kl80x/version.h"
#include "platform.h"
#include "run_cli.h"

namespace kl80x::cli {
namespace {

// The subcommands every build has, in the order --help lists them.
constexpr Subcommand kBaseSubcommands[] = {
    {"list", RegisterList},       {"read", RegisterRead},   {"show", RegisterShow},
    {"diff", RegisterDiff},       {"write", RegisterWrite}, {"erase", RegisterErase},
    {"restore", RegisterRestore},
};

// A live one-line status on standard error while it is a terminal; nothing otherwise.
class TerminalProgress final : public Progress {
 public:
  void Status(std::string_view line) override {
    std::fprintf(stderr, "\r%.*s\x1b[K", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
    shown_ = true;
  }
  void Done() override {
    if (!shown_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  bool shown_ = false;
};

TerminalProgress g_terminalProgress;

// Off a terminal: a plain line on standard error once a wait has lasted a second, and every
// second after, so that a script's log is never silent for long and never flooded.
class LineProgress final : public Progress {
 public:
  void Status(std::string_view line) override {
    const auto now = std::chrono::steady_clock::now();
    if (!since_) since_ = now;
    if (now - *since_ < kEvery || (last_ && now - *last_ < kEvery)) return;
    last_ = now;
    std::cerr << "kl80x-cli: " << line << "\n" << std::flush;
  }
  void Done() override {
    since_.reset();
    last_.reset();
  }

 private:
  static constexpr std::chrono::seconds kEvery{1};
  std::optional<std::chrono::steady_clock::time_point> since_, last_;
};

LineProgress g_lineProgress;

// Stands between a standard stream and its buffer: counts what the command printed and keeps the
// last message it said (from a line beginning "kl80x-cli: " to the next such line), so that a
// command that ends under --json without a result object of its own still gets one.
class WatchedStream final : public std::streambuf {
 public:
  explicit WatchedStream(std::ostream& stream) : stream_(stream), target_(stream.rdbuf(this)) {}
  ~WatchedStream() override { stream_.rdbuf(target_); }
  WatchedStream(const WatchedStream&) = delete;
  WatchedStream& operator=(const WatchedStream&) = delete;

  std::size_t Written() const { return written_; }
  std::string LastMessage() const {
    std::string m = message_ + line_;
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
  }

 protected:
  int overflow(int c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    Note(traits_type::to_char_type(c));
    return target_->sputc(traits_type::to_char_type(c));
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) Note(s[i]);
    return target_->sputn(s, n);
  }
  int sync() override { return target_->pubsync(); }

 private:
  static constexpr std::string_view kPrefix = "kl80x-cli: ";
  void Note(char c) {
    ++written_;
    line_.push_back(c);
    if (c != '\n') return;
    if (line_.starts_with(kPrefix)) {
      message_ = line_.substr(kPrefix.size());
    } else if (!message_.empty() && !line_.starts_with("Run with --help")) {
      message_ += line_;
    }
    line_.clear();
  }

  std::ostream& stream_;
  std::streambuf* target_;
  std::size_t written_ = 0;
  std::string line_, message_;
};

// Whether the command line asks for a JSON result: --json anywhere before "--".
bool AsksForJson(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (arg == "--json") return true;
  }
  return false;
}

int RunParsed(int argc, const char* const* argv, CliContext& context, SubcommandSet set);

// The first word that is neither an option nor an option's value: the subcommand's name.
std::optional<std::string_view> SubcommandWord(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--log") {
      ++i;
      continue;
    }
    if (arg.empty() || arg[0] == '-') continue;
    return arg;
  }
  return std::nullopt;
}

// Whether any word could be a help flag (--help, or -h alone or among other short flags).
bool MayAskForHelp(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--h")) return true;
    if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg.find('h') != arg.npos) return true;
  }
  return false;
}

// A parse error of CLI11 as "subcommand: what: why".
std::string UsageMessage(const CLI::App& app, const CLI::Error& e) {
  std::string where;
  for (const CLI::App* sub : app.get_subcommands()) where = sub->get_name() + ": ";
  std::string text = e.what();
  const std::size_t colon = text.find(": ");
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr && colon != std::string::npos) {
    text = text.substr(colon + 2) + ": not expected here";
  } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr &&
             text.find(" missing") != std::string::npos && colon != std::string::npos) {
    text = text.substr(0, colon) + ": needs a value";
  } else if (dynamic_cast<const CLI::ExcludesError*>(&e) != nullptr) {
    const std::size_t excludes = text.find(" excludes ");
    if (excludes != std::string::npos)
      text =
          text.substr(0, excludes) + ", " + text.substr(excludes + 10) + ": give only one of them";
  } else if (text == "A subcommand is required") {
    text = "a subcommand is required";
  }
  return where + text;
}

}  // namespace

std::span<const Subcommand> Subcommands() {
  static const std::vector<Subcommand> all = [] {
    std::vector<Subcommand> v(std::begin(kBaseSubcommands), std::end(kBaseSubcommands));
    for (const Subcommand& s : ProductionSubcommands()) v.push_back(s);
    return v;
  }();
  return all;
}

CLI::Validator WholeNumber(std::uint32_t min, std::uint32_t max) {
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        const std::string range = Format("(%u to %u)", min, max);
        std::string_view digits = text;
        const bool negative = !digits.empty() && digits.front() == '-';
        if (negative) digits.remove_prefix(1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
          return text + " is not a whole number " + range;
        // -0 is 0; any other negative number, or one past `max`, is out of range.
        const bool zero = digits.find_first_not_of('0') == std::string_view::npos;
        std::uint64_t value = 0;
        for (const char c : digits) {
          value = value * 10 + static_cast<unsigned>(c - '0');
          if (value > max) break;
        }
        if (negative && zero) text = "0";
        if ((negative && !zero) || value > max || value < min)
          return text + " is out of range " + range;
        return "";
      },
      "", "");
}

Selector SelectorOptions::ToSelector() const {
  Selector s;
  if (index) {
    s.kind = Selector::Kind::Index;
    s.index = *index;
  } else if (instance) {
    s.kind = Selector::Kind::Instance;
    s.index = *instance;
  } else if (serial) {
    s.kind = Selector::Kind::Serial;
    s.text = *serial;
  } else if (description) {
    s.kind = Selector::Kind::Description;
    s.text = *description;
  }
  return s;
}

void AddSelectorOptions(CLI::App& command, SelectorOptions& options) {
  auto* index = command.add_option("--index", options.index,
                                   "The bridge at this position of the device list (from 0)");
  index->check(WholeNumber(0, 0xFFFFFFFFu));
  auto* instance =
      command.add_option("--instance", options.instance,
                         "The bridge with this device-instance number (the i column of list)");
  instance->check(WholeNumber(1, 0xFFFFFFFFu));
  auto* serial =
      command.add_option("--serial", options.serial,
                         "The bridge with this serial number (refused when several have it)");
  auto* description =
      command.add_option("--description", options.description,
                         "The bridge with this product description (refused when several have it)");
  index->excludes(instance)->excludes(serial)->excludes(description);
  instance->excludes(serial)->excludes(description);
  serial->excludes(description);
}

void AddWriteOptions(CLI::App& command, WriteOptions& options, bool identityOption) {
  command.add_flag("--no-verify", options.noVerify,
                   "Do not read the bridge back after its restart");
  command.add_flag("--no-backup", options.noBackup,
                   "Do not save what the bridge holds before writing");
  if (identityOption) {
    command.add_flag("--allow-new-identity", options.allowNewIdentity,
                     "Allow a VendorID/ProductID that the bridge driver does not bind");
  }
  command
      .add_option("--restart-timeout", options.restartTimeoutMs,
                  "How long the bridge may take to come back after the write, in ms")
      ->capture_default_str()
      ->check(WholeNumber(1, 600000));
  command.add_flag("--json", options.json, "Print the result as one JSON object");
}

Progress* StatusLineFor(const WriteOptions& options) {
  if (options.quiet) return nullptr;
  return platform::StderrIsTerminal() ? static_cast<Progress*>(&g_terminalProgress)
                                      : static_cast<Progress*>(&g_lineProgress);
}

WriteRequest MakeWriteRequest(const Selector& selector, const WriteOptions& options) {
  WriteRequest r;
  r.selector = selector;
  r.allowNewIdentity = options.allowNewIdentity;
  r.backup = !options.noBackup;
  r.verify = !options.noVerify;
  r.returnBound = std::chrono::milliseconds(options.restartTimeoutMs);
  r.progress = StatusLineFor(options);
  // From here on Ctrl+C ends the command in a known state, never in the middle of a call.
  CatchInterrupts();
  r.stop = &InterruptFlag();
  // The backup's path is said before anything is sent, whatever else is silenced; under --json
  // on standard error, where it does not break the one result object.
  if (!options.json) {
    r.backupSaved = [](const std::string& path) { std::cout << "backup: " << path << std::endl; };
  } else {
    r.backupSaved = [](const std::string& path) {
      std::cerr << "kl80x-cli: backup: " << path << std::endl;
    };
  }
  return r;
}

int ReportWriteResult(const WriteResult& result, const WriteOptions& options, const char* verb,
                      const nlohmann::ordered_json& extra) {
  const int code = ExitCodeOf(result.outcome);
  if (!result.logged) LogWriteOutcome(verb, result);
  const bool success = result.outcome == WriteOutcome::Verified ||
                       result.outcome == WriteOutcome::Written ||
                       result.outcome == WriteOutcome::Unchanged;
  if (!success) std::cerr << "kl80x-cli: " << verb << ": " << result.error << "\n";
  if (options.json) {
    nlohmann::ordered_json j;
    j["result"] = OutcomeName(result.outcome);
    j["exitCode"] = code;
    j["bridgeState"] = result.bridgeState;
    j["instance"] = result.instance;
    j["backup"] = result.backupPath;
    j["error"] = result.error;
    nlohmann::ordered_json mismatches = nlohmann::ordered_json::array();
    for (const FieldDifference& d : result.mismatches) {
      // The sides are JSON texts already: give them as values, not as strings of JSON.
      const auto value = [](const std::string& text) {
        nlohmann::ordered_json v = nlohmann::ordered_json::parse(text, nullptr, false);
        return v.is_discarded() ? nlohmann::ordered_json(text) : v;
      };
      mismatches.push_back(
          {{"field", d.field}, {"written", value(d.before)}, {"readBack", value(d.after)}});
    }
    j["mismatches"] = mismatches;
    for (const auto& [key, value] : extra.items()) j[key] = value;
    return PrintJsonResult(std::move(j), code);
  }
  if (!result.backupPath.empty() && !result.backupAnnounced)
    std::cout << "backup: " << result.backupPath << "\n";
  if (success) {
    if (!options.quiet) std::cout << verb << ": " << result.bridgeState << "\n";
    return code;
  }
  for (const FieldDifference& d : result.mismatches) {
    std::cerr << "  " << d.field << ": written " << d.before << ", read back " << d.after << "\n";
  }
  return code;
}

namespace {
// Set once a command has been handed standard output's failure to report, so that the end of
// the run does not say it a second time.
std::atomic<bool> g_outputFailureHandedOn{false};
}  // namespace

bool FlushStandardOutput(std::string& error) {
  std::cout.flush();
  if (std::cout) return true;
  error = "standard output: cannot be written";
  g_outputFailureHandedOn = true;
  return false;
}

bool ReadUserFile(const std::string& path, std::string& content, std::string& error) {
  if (path != "-") return platform::ReadRegularFile(path, kMaxUserFileSize, content, error);
  // Standard input, bounded as a file is.
  content.clear();
  char buffer[4096];
  while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(std::cin.gcount()));
    if (content.size() > kMaxUserFileSize) {
      error = "standard input: more than " + std::to_string(kMaxUserFileSize) +
              " bytes; a configuration file is not that long";
      return false;
    }
  }
  if (std::cin.bad()) {
    error = "standard input: cannot be read";
    return false;
  }
  return true;
}

bool WriteUserFile(const std::string& path, std::string_view content, bool force,
                   std::string& error) {
  if (path == "-") {
    std::cout.write(content.data(), static_cast<std::streamsize>(content.size()));
    return FlushStandardOutput(error);
  }
  if (force) {
    // Only a file or a link is ever replaced: a device node, a FIFO or a folder stays as it is.
    if (platform::KindOf(path) == platform::EntryKind::Other) {
      error = path + ": is not a regular file or a symbolic link; it is not replaced";
      return false;
    }
    return kl80x::platform::AtomicReplace(path, content, kl80x::platform::FileAccess::Shared,
                                          error);
  }
  const auto r =
      kl80x::platform::CreateDurably(path, content, kl80x::platform::FileAccess::Shared, error);
  if (r == kl80x::platform::CreateResult::Exists) {
    error = path + ": exists already; give --force to replace it";
    return false;
  }
  return r == kl80x::platform::CreateResult::Created;
}

int RunCli(int argc, const char* const* argv) {
  return RunCli(argc, argv, SubcommandSet::Named);
}

int RunCli(int argc, const char* const* argv, SubcommandSet set) {
  g_outputFailureHandedOn = false;
  CliContext context;
  const bool json = AsksForJson(argc, argv);
  std::optional<WatchedStream> out, err;
  if (json) {
    out.emplace(std::cout);
    err.emplace(std::cerr);
  }
  int code = RunParsed(argc, argv, context, set);
  // Under --json there is one result object, whatever ended the command.
  if (json && out->Written() == 0 && code != kExitSuccess) {
    const std::string message = err->LastMessage();
    PrintJsonResult({{"error", message.empty() ? std::string("failed") : message}}, code);
  }
  // What could not be printed is a failure, whatever the command did.
  std::cout.flush();
  if (!std::cout) {
    if (!g_outputFailureHandedOn) std::cerr << "kl80x-cli: standard output: cannot be written\n";
    if (code == kExitSuccess ||
        (context.outputFailureCode == kExitDiffTrouble && code == kExitDiffers))
      code = context.outputFailureCode;
  }
  return code;
}

namespace {

// help and completion, which describe every subcommand of `app`.
void AddHelpAndCompletion(CLI::App& app, CliContext& context) {
  auto topic = std::make_shared<std::string>();
  CLI::App* help = app.add_subcommand("help", "Show the options of a subcommand (or of all)");
  help->add_option("SUBCOMMAND", *topic, "The subcommand to describe");
  auto helpJson = std::make_shared<bool>(false);
  help->add_flag("--json", *helpJson, "Give the help text as one JSON object");
  help->callback([&app, &context, topic, helpJson] {
    const auto print = [&](const std::string& text) {
      if (*helpJson) {
        PrintJsonResult({{"help", text}}, kExitSuccess);
      } else {
        std::cout << text;
      }
    };
    if (topic->empty()) {
      // app.help() would describe the subcommand being run, which is this one.
      print(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
      return;
    }
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == *topic) {
        print(sub->help());
        return;
      }
    }
    context.exitCode = Fail(*helpJson, kExitUsage, "help: unknown subcommand: " + *topic);
  });

  // The completion script, made from this table; hidden from --help (an empty group). The
  // callback holds the option's value, which must live as long as the parse.
  auto shell = std::make_shared<std::string>();
  CLI::App* completion = app.add_subcommand("completion", "The shell completion script");
  completion->group("");
  completion->add_option("SHELL", *shell, "bash")->required()->check(CLI::IsMember({"bash"}));
  completion->callback([&app, shell] { std::cout << BashCompletion(app); });
}

std::string VersionText() {
  return "kl80x-cli " + std::string(kProjectVersion);
}

int RunParsed(int argc, const char* const* argv, CliContext& context, SubcommandSet set) {
  // `--version` alone, what scripts ask most, needs neither the option table nor the exception
  // that the parser answers it with; it prints what the parser would.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    platform::ReportBrokenPipes();
    std::cout << VersionText() << std::endl;
    return kExitSuccess;
  }
  CLI::App app("Programs the persistent configuration of KL80X bridges (KL800, KL801).",
               "kl80x-cli");
  app.set_version_flag("--version", VersionText());
  app.require_subcommand(1);
  app.fallthrough();
  app.add_flag("-v,--verbose", context.verbose, "Show the session's diagnostic lines on stderr");
  app.add_option("--log", context.logFile,
                 "Also append every log line, and the outcome and backup of each operation, to "
                 "this file");
  app.add_flag("-q,--quiet", context.quiet,
               "No progress line and no lines that only say how things go; errors, the backup's "
               "path and what the command prints for its purpose are never silenced");
  app.footer(
      "Exit codes: 0 success; 1 device or transfer failure; 2 usage; 3 verification mismatch; "
      "4 invalid configuration file; 130 interrupted (SIGINT or SIGTERM) during a write, with the "
      "bridge's state said, or a program station stopped with every attempt begun finished and "
      "recorded. diff: 0 equal, 1 different, 2 usage, 4 a file refused, 5 a bridge cannot be read "
      "or the output cannot be written.");
  // A command line that names a subcommand gets that one alone: nothing it can reach differs (a
  // second subcommand's name is refused as an extra word either way). Help, completion, a word
  // that names no subcommand, and any possible help flag see them all, as --help lists them.
  const std::optional<std::string_view> word = SubcommandWord(argc, argv);
  const bool every = set == SubcommandSet::Every || MayAskForHelp(argc, argv);
  const Subcommand* named = nullptr;
  if (!every && word) {
    for (const Subcommand& s : Subcommands()) {
      if (s.name == *word) named = &s;
    }
  }
  const bool all = named == nullptr && (every || word);
  if (named != nullptr) named->add(app, context);
  if (all) {
    for (const Subcommand& s : Subcommands()) s.add(app, context);
  }
  // Usage errors read as every other message does.
  app.failure_message([](const CLI::App* app, const CLI::Error& e) {
    return "kl80x-cli: " + UsageMessage(*app, e) + "\nRun with --help for more information.\n";
  });
  if (all) {
    AddHelpAndCompletion(app, context);
    // A word that names no subcommand is named in the message, with those there are.
    bool known = false;
    std::string names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      known = known || (word && sub->get_name() == *word);
      names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    if (word && !known) {
      std::cerr << "kl80x-cli: unknown subcommand: " << *word << " (the subcommands are " << names
                << ")\n";
      return kExitUsage;
    }
  }

  // The logger comes first, so that the subcommands' callbacks already log through it. A log
  // file that was asked for and cannot be opened is a usage error, not a silent loss.
  app.parse_complete_callback([&context] {
    if (!context.logFile.empty()) {
      std::ofstream probe(context.logFile, std::ios::app);
      if (!probe)
        throw CLI::ValidationError("--log", context.logFile + ": cannot be opened for appending");
    }
    InstallCliLogger(context.verbose, context.logFile);
  });
  platform::ReportBrokenPipes();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Under --json, what --help and --version print is the one result object too.
    const std::string name = e.get_name();
    if (AsksForJson(argc, argv) &&
        (name == "CallForHelp" || name == "CallForAllHelp" || name == "CallForVersion")) {
      if (name == "CallForVersion")
        return PrintJsonResult({{"version", std::string(kProjectVersion)}}, kExitSuccess);
      std::ostringstream text;
      app.exit(e, text, text);
      return PrintJsonResult({{"help", text.str()}}, kExitSuccess);
    }
    const int code = app.exit(e);
    return code == 0 ? kExitSuccess : kExitUsage;
  }
  return context.exitCode;
}

}  // namespace

}  // namespace kl80x::cli
