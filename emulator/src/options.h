// SPDX-License-Identifier: MIT
// The emulator's command line and scenario files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "properties.h"
#include "values.h"

namespace CLI {
class App;
}

namespace kl80x::emulator {

inline constexpr std::uint32_t kDefaultRestartMs = 800;
inline constexpr std::uint32_t kMaxRestartMs = 60000;
inline constexpr std::uint32_t kMaxBridges = 1024;
// The highest slot a bridge can be plugged into (its socket's name carries it).
inline constexpr std::uint32_t kMaxSlot = 9999;

struct Options {
  enum class Mode { Serve, Control, Help, Version };
  Mode mode = Mode::Serve;
  std::vector<BridgeSpec> bridges;
  BridgeSpec defaults;         // the per-bridge options of the command line; `ctl plug` starts here
  std::string stateDirectory;  // empty: DefaultStateDirectory()
  std::uint32_t restartMs = kDefaultRestartMs;
  IdentityBinding binding = IdentityBinding::Default();
  std::vector<std::string> controlArgs;  // after "ctl"
};

// Parses the command line (without the program name). False and `error` on a bad option.
bool ParseCommandLine(std::span<const std::string> args, Options& out, std::string& error);

// Reads a scenario file; its bridges start from `defaults`. False and `error` on a bad file.
bool LoadScenario(const std::string& path, const BridgeSpec& defaults, Options& out,
                  std::string& error);

// The property options given to a command, in the order given, to be applied once the base
// they change is known.
using GivenProperties = std::vector<std::pair<const BridgeProperty*, std::string>>;
// Adds an option for every property allowed in `place` to `app`, collecting into `given`.
void AddPropertyOptions(CLI::App& app, PropertyPlace place, GivenProperties& given);
// Applies what AddPropertyOptions collected. False and `error` on the first bad value.
bool ApplyGiven(const GivenProperties& given, BridgeSpec& spec, std::string& error);

// Parses `args` with `app` (CLI11 wants them last first). False and `error` on a parse error.
bool ParseWith(CLI::App& app, std::span<const std::string> args, std::string& error);

std::string UsageText();
std::string VersionText();

}  // namespace kl80x::emulator
