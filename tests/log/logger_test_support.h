// SPDX-License-Identifier: MIT
// The logger tests' fixture: a temporary directory, a fixed clock, a captured standard output
// and a pane that records the steps it is given.
#pragma once

#include "kl80x/log/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kl80x/test/log_capture.h"
#include "kl80x/test/temp_dir.h"

namespace kl80x::test {

inline constexpr LocalTime kExampleTime = kFixedTime;

class LoggerTest : public ::testing::Test {
 protected:
  std::filesystem::path LogPath() const {
    return std::filesystem::path(dir.Path()) / "KL80XChipConfigurationProg.log";
  }

  LoggerEnvironment Env(std::uint32_t threadId = 4512) {
    LoggerEnvironment env;
    env.now = [] { return kExampleTime; };
    env.threadId = [threadId] { return threadId; };
    env.writeStdout = [this](std::string_view t) { out.append(t); };
    env.fileName = LogPath().string();
    return env;
  }

  TempDir dir;
  std::string out;  // captured standard output
  RecordingPane pane;
};

}  // namespace kl80x::test
