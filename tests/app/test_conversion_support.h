// Shared by the conversion and command tests: a form at the window's defaults and a logger whose
// pane and standard output are recorded.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kl80x/app/control_ids.h"
#include "kl80x/app/form.h"
#include "kl80x/config/chip_configuration.h"
#include "kl80x/log/logger.h"

namespace kl80x::testing_support {

// The window's opening state, as its defaults table gives it.
inline void LoadDefaults(FormAccess& form) {
  const auto addItems = [&form](int id, std::size_t first, std::size_t count) {
    for (std::size_t i = first; i < first + count; ++i) form.AddItem(id, g_comboItemTexts[i]);
  };
  for (const int id : {ids::kFifoDataStrength, ids::kFifoClockStrength, ids::kGpio0Strength,
                       ids::kGpio1Strength}) {
    addItems(id, kDriveStrengthFirst, kDriveStrengthCount);
    form.Select(id, 0);
  }
  for (const int id : {ids::kPinDcp, ids::kPinCdp, ids::kPinSdp, ids::kPinDefault}) {
    addItems(id, kPinPairFirst, kPinPairCount);
    form.Enable(id, false);
  }
  addItems(ids::kChannelConfig, kChannelConfigFirst, kChannelConfigCount);
  addItems(ids::kFifoMode, kFifoModeFirst, kFifoModeCount);
  addItems(ids::kFifoClock, kFifoClockFirst, kFifoClockCount);

  form.SetText(ids::kVendorId, u"0x3C5A");
  form.SetText(ids::kProductId, u"0x7A31");
  form.SetText(ids::kManufacturer, u"TORV");
  form.SetText(ids::kDescription, u"TORV SuperSpeed-FIFO Bridge");
  form.SetText(ids::kSerialNumber, u"000000000001");
  form.SetChecked(ids::kSelfPowered, true);
  form.SetChecked(ids::kBusPowered, false);
  form.SetChecked(ids::kRemoteWakeup, true);
  form.SetText(ids::kMaxPower, u"96");
  form.Select(ids::kFifoClock, 0);
  form.Select(ids::kFifoMode, 1);
  form.Select(ids::kChannelConfig, 0);
  for (const int id : {ids::kNotificationCh1, ids::kNotificationCh2, ids::kNotificationCh3,
                       ids::kNotificationCh4, ids::kBatteryCharging, ids::kIgnoreSessionUnderrun}) {
    form.SetChecked(id, false);
  }
  form.Select(ids::kPinDcp, 3);
  form.Select(ids::kPinCdp, 2);
  form.Select(ids::kPinSdp, 1);
  form.Select(ids::kPinDefault, 0);
  for (const int id : {ids::kOnMaxPacketSize, ids::kOnBusWidth, ids::kKeepFifoClockOn,
                       ids::kDisableChipPowerdown}) {
    form.SetChecked(id, false);
    form.Enable(id, false);
  }
  form.Show(ids::kKeepFifoClockOn, false);
  form.Show(ids::kDisableChipPowerdown, false);
  form.SetText(ids::kInterval, u"9");
  form.Enable(ids::kInterval, false);
}

// Keeps the lines given to the pane, without their CR LF.
class RecordingPane final : public PaneSink {
 public:
  bool MoveCaretToEnd(std::chrono::milliseconds) override { return true; }
  bool ReplaceSelection(std::string_view text, std::chrono::milliseconds) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(Strip(text));
    return true;
  }
  bool ScrollOneLine(std::chrono::milliseconds) override { return true; }

  void Clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

  std::vector<std::string> Lines() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  static std::string Strip(std::string_view text) {
    if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") text.remove_suffix(2);
    return std::string(text);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Installs a logger as g_pLogger for one test: its file lies in a fresh temporary folder, its
// pane lines (user-facing) and standard-output lines (diagnostic) are recorded.
class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kl80x-app-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    pane_.Clear();
    {
      const std::lock_guard<std::mutex> lock(stdoutMutex_);
      stdout_.clear();
    }
    LoggerEnvironment env;
    env.now = [] { return LocalTime{2024, 3, 5, 9, 4, 7, 0}; };
    env.threadId = [] { return 42u; };
    env.writeStdout = [this](std::string_view text) {
      const std::lock_guard<std::mutex> lock(stdoutMutex_);
      stdout_.push_back(RecordingPane::Strip(text));
    };
    env.fileName = (dir_ / "log.txt").string();
    logger_ = std::make_unique<CLogger>(&pane_, env);
    g_pLogger = logger_.get();
  }
  void TearDown() override {
    g_pLogger = nullptr;
    logger_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::vector<std::string> PaneLines() const { return pane_.Lines(); }
  std::vector<std::string> StdoutLines() {
    const std::lock_guard<std::mutex> lock(stdoutMutex_);
    return stdout_;
  }

  RecordingPane pane_;
  std::mutex stdoutMutex_;
  std::vector<std::string> stdout_;
  std::unique_ptr<CLogger> logger_;
  std::filesystem::path dir_;
};

}  // namespace kl80x::testing_support
