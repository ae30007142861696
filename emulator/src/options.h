// The emulator's command line and scenario files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chip.h"

namespace kl80x::emulator {

struct BridgeSpec {
  BridgeProperties properties;
  std::uint32_t instance = 0;  // 0: 1001 + slot
  bool held = false;
  std::optional<ChipConfigurationBytes> record;  // programmed into the flash at start
};

inline constexpr std::uint32_t kDefaultRestartMs = 800;
inline constexpr std::uint32_t kMaxRestartMs = 60000;
inline constexpr std::uint32_t kMaxBridges = 256;

struct Options {
  enum class Mode { Serve, Control, Help };
  Mode mode = Mode::Serve;
  std::vector<BridgeSpec> bridges;
  BridgeSpec defaults;         // the per-bridge options of the command line; `ctl plug` starts here
  std::string stateDirectory;  // empty: DefaultStateDirectory()
  std::uint32_t restartMs = kDefaultRestartMs;
  std::vector<std::string> controlArgs;  // after "ctl"
};

// Parses the command line (without the program name). False and `error` on a bad option.
bool ParseCommandLine(std::span<const std::string> args, Options& out, std::string& error);

// One per-bridge option at args[i] ("--variant 800", "--gpio-strapped" ...), shared by the
// command line and `ctl plug`. Advances i past its value. 1: taken, 0: not a bridge option,
// -1: a bad value (`error` says why).
int ParseBridgeOption(std::span<const std::string> args, std::size_t& i, BridgeSpec& spec,
                      std::string& error);

// Reads a scenario file; its bridges start from `defaults`. False and `error` on a bad file.
bool LoadScenario(const std::string& path, const BridgeSpec& defaults, Options& out,
                  std::string& error);

// "0x1A2B" or "1A2B", at most `max`.
bool ParseHex(std::string_view text, std::uint32_t max, std::uint32_t& out);
bool ParseDecimal(std::string_view text, std::uint32_t max, std::uint32_t& out);
// 304 hex digits (blanks between bytes allowed) into a record.
bool ParseRecordHex(std::string_view text, ChipConfigurationBytes& out);
// The record as 152 bytes of hex, 16 to a line.
std::string RecordHex(const ChipConfigurationBytes& record);

std::string_view UsageText();

}  // namespace kl80x::emulator
