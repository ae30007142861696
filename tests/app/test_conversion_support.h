// SPDX-License-Identifier: MIT
// Shared by the conversion and command tests: a form at the window's defaults and a logger whose
// pane and standard output are recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kl80x/app/control_ids.h"
#include "kl80x/app/form.h"
#include "kl80x/config/chip_configuration.h"
#include "kl80x/test/log_capture.h"

namespace kl80x::test {

// The window's opening state, as its defaults table gives it.
inline void LoadDefaults(FormAccess& form) {
  // Adds one run of the shared item table to a list, entries first to first + count - 1, in table
  // order, so that list positions match those of the window.
  const auto addItems = [&form](int id, std::size_t first, std::size_t count) {
    for (std::size_t i = first; i < first + count; ++i) form.AddItem(id, g_comboItemTexts[i]);
  };
  // Items go in before the selection, which needs an item to refer to.
  for (const int id : {ids::kFifoDataStrength, ids::kFifoClockStrength, ids::kGpio0Strength,
                       ids::kGpio1Strength}) {
    addItems(id, kDriveStrengthFirst, kDriveStrengthCount);
    form.Select(id, 0);
  }
  // Filled although disabled: the positions chosen further down take effect as soon as a test
  // checks battery charging.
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
  // Position 1 is "800 Mode", under which layout 0 stands. Mode 0 would make the conversion change
  // it to 2.
  form.Select(ids::kFifoMode, 1);
  form.Select(ids::kChannelConfig, 0);
  for (const int id : {ids::kNotificationCh1, ids::kNotificationCh2, ids::kNotificationCh3,
                       ids::kNotificationCh4, ids::kBatteryCharging, ids::kIgnoreSessionUnderrun}) {
    form.SetChecked(id, false);
  }
  // Four different positions, so that turning charging on is accepted without touching the lists.
  form.Select(ids::kPinDcp, 3);
  form.Select(ids::kPinCdp, 2);
  form.Select(ids::kPinSdp, 1);
  form.Select(ids::kPinDefault, 0);
  // Disabled to match the unchecked ignore-underrun box above. The conversion still reads a
  // disabled control, so tests can set these directly.
  for (const int id : {ids::kOnMaxPacketSize, ids::kOnBusWidth, ids::kKeepFifoClockOn,
                       ids::kDisableChipPowerdown}) {
    form.SetChecked(id, false);
    form.Enable(id, false);
  }
  form.Show(ids::kKeepFifoClockOn, false);
  form.Show(ids::kDisableChipPowerdown, false);
  form.SetText(ids::kInterval, u"9");
  // Disabled as the window has it before a record from newer firmware is shown; its text is
  // converted all the same.
  form.Enable(ids::kInterval, false);
}

// Installs a capturing logger as g_pLogger for one test (see kl80x/test/log_capture.h).
class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = std::make_unique<LogCapture>(); }
  // Destroying the capture here, not with the fixture, lets a test drop it and call SetUp again.
  void TearDown() override { log_.reset(); }

  // This and StdoutLines may be called only between SetUp and TearDown; outside that span log_ is
  // null.
  std::vector<std::string> PaneLines() const { return log_->PaneLines(); }
  std::vector<std::string> StdoutLines() const { return log_->StdoutLines(); }

  std::unique_ptr<LogCapture> log_;
};

}  // namespace kl80x::test
