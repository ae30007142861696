// SPDX-License-Identifier: MIT
#include "kl80x/app/control_rules.h"

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "kl80x/app/control_ids.h"
#include "kl80x/config/chip_configuration.h"
#include "kl80x/config/identity.h"
#include "kl80x/log/format.h"

namespace kl80x {
namespace {

// Positions in the lists, as the record codes them.
constexpr int k190Mode = 0;
constexpr int k800Mode = 1;
constexpr int kFourChannels = 0;
constexpr int kTwoChannels = 1;
constexpr int kOneChannel = 2;

// Appends a run of the shared text table. An item's position equals its offset in the run only if
// the list was empty before; a second fill would add copies behind the first.
void FillList(FormAccess& form, int id, std::size_t first, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) form.AddItem(id, g_comboItemTexts[first + i]);
}

// Selects the item showing `text` in a list filled from the run [first, first + count).
void SelectByText(FormAccess& form, int id, std::size_t first, std::size_t count,
                  std::u16string_view text) {
  // The search stays inside this list's own run, so the offset found is directly the position to
  // select.
  for (std::size_t i = 0; i < count; ++i) {
    if (text == g_comboItemTexts[first + i]) {
      form.Select(id, static_cast<int>(i));
      return;
    }
  }
  // A text missing from the run leaves the list with no selection.
  form.Select(id, -1);
}

void SetNumber(FormAccess& form, int id, FormatFor<int> fmt, int value) {
  form.SetText(id, ToUtf16(Format(fmt, value)));
}

}  // namespace

// Each list is filled before its selection is made, because a form turns a position the list does
// not have into no selection. Selection handlers do not run on the form's own changes, so the
// dependent controls are put into matching states here.
void LoadDefaultsToUI(FormAccess& form) {
  using namespace ids;
  SetNumber(form, kVendorId, "0x%04X", kBridgeVendorId);
  SetNumber(form, kProductId, "0x%04X", kKL801ProductId);
  form.SetText(kManufacturer, u"TORV");
  form.SetText(kDescription, u"TORV SuperSpeed-FIFO Bridge");
  form.SetText(kSerialNumber, u"000000000001");
  form.SetChecked(kBusPowered, false);
  form.SetChecked(kSelfPowered, true);
  form.SetChecked(kRemoteWakeup, true);
  SetNumber(form, kMaxPower, "%d", 96);

  FillList(form, kFifoClock, kFifoClockFirst, kFifoClockCount);
  SelectByText(form, kFifoClock, kFifoClockFirst, kFifoClockCount, u"100 MHz");
  FillList(form, kFifoMode, kFifoModeFirst, kFifoModeCount);
  // This and the channel default below must agree: 800 Mode with 4 Channels is the pair
  // ApplyFifoModeRule leaves unchanged.
  SelectByText(form, kFifoMode, kFifoModeFirst, kFifoModeCount, u"800 Mode");
  FillList(form, kChannelConfig, kChannelConfigFirst, kChannelConfigCount);
  SelectByText(form, kChannelConfig, kChannelConfigFirst, kChannelConfigCount, u"4 Channels");

  for (int id : {kFifoDataStrength, kFifoClockStrength, kGpio0Strength, kGpio1Strength}) {
    FillList(form, id, kDriveStrengthFirst, kDriveStrengthCount);
    SelectByText(form, id, kDriveStrengthFirst, kDriveStrengthCount, u"50 Ohm");
  }
  for (int id : {kNotificationCh1, kNotificationCh2, kNotificationCh3, kNotificationCh4})
    form.SetChecked(id, false);

  form.SetChecked(kBatteryCharging, false);
  const struct {
    int id;
    std::u16string_view text;
  } pins[] = {{kPinDcp, u"11 (GPIO1=1, GPIO0=1)"},
              {kPinCdp, u"10 (GPIO1=1, GPIO0=0)"},
              {kPinSdp, u"01 (GPIO1=0, GPIO0=1)"},
              {kPinDefault, u"00 (GPIO1=0, GPIO0=0)"}};
  for (const auto& pin : pins) {
    FillList(form, pin.id, kPinPairFirst, kPinPairCount);
    SelectByText(form, pin.id, kPinPairFirst, kPinPairCount, pin.text);
    // Matches the unchecked battery charging box above; ApplyBatteryChargingRule enables the lists
    // later.
    form.Enable(pin.id, false);
  }

  form.SetChecked(kIgnoreSessionUnderrun, false);
  // The same state that ApplyIgnoreSessionUnderrunRule gives both options when its box is
  // unchecked.
  for (int id : {kOnMaxPacketSize, kOnBusWidth}) {
    form.SetChecked(id, false);
    form.Enable(id, false);
  }
  SetNumber(form, kInterval, "%d", 9);
  // None of the rules below enables this field again.
  form.Enable(kInterval, false);

  // Never shown again: they take no part in the record.
  for (int id : {kKeepFifoClockOn, kDisableChipPowerdown}) {
    form.SetChecked(id, false);
    form.Enable(id, false);
    form.Show(id, false);
  }
}

// Only the enabled state changes. The selections stay, so unchecking and checking again brings
// back the user's earlier pins.
void ApplyBatteryChargingRule(FormAccess& form) {
  using namespace ids;
  const bool on = form.Checked(kBatteryCharging);
  for (int id : {kPinDcp, kPinCdp, kPinSdp, kPinDefault}) form.Enable(id, on);
}

void ApplyFifoModeRule(FormAccess& form) {
  using namespace ids;
  const int mode = form.Position(kFifoMode);
  const int channels = form.Position(kChannelConfig);
  if (mode == k190Mode) {
    // No selection also becomes one channel here, while a list already at position 2 is left
    // alone.
    if (channels == kFourChannels || channels == kTwoChannels || channels < 0)
      form.Select(kChannelConfig, kOneChannel);
  } else if (mode == k800Mode) {
    // Everything but four channels is replaced, no selection included: position 2 becomes 0.
    if (channels != kFourChannels) form.Select(kChannelConfig, kFourChannels);
  }
}

// Unlike the FIFO mode rule, this one leaves an empty selection alone, and outside 190 Mode the
// user's choice stands.
void ApplyChannelConfigRule(FormAccess& form) {
  using namespace ids;
  if (form.Position(kFifoMode) != k190Mode) return;
  const int channels = form.Position(kChannelConfig);
  if (channels == kFourChannels || channels == kTwoChannels)
    form.Select(kChannelConfig, kOneChannel);
}

void ApplyIgnoreSessionUnderrunRule(FormAccess& form, std::uint32_t firmwareVersion) {
  using namespace ids;
  if (form.Checked(kIgnoreSessionUnderrun)) {
    form.SetChecked(kOnMaxPacketSize, true);
    form.Enable(kOnMaxPacketSize, true);
    // The comparison is strict: 0x0102 does not offer the bus-width option, 0x0103 does. The
    // window's version starts at 0, so the option stays as it was until a read has stored a newer
    // one.
    if (firmwareVersion > kNewerFirmwareAbove) {
      // Offered but left unchecked, so max packet size is the option in force until the user
      // changes it.
      form.SetChecked(kOnBusWidth, false);
      form.Enable(kOnBusWidth, true);
    }
  } else {
    // Both are cleared whatever the firmware version, so no session-close option stays checked
    // behind a disabled control.
    for (int id : {kOnMaxPacketSize, kOnBusWidth}) {
      form.SetChecked(id, false);
      form.Enable(id, false);
    }
  }
}

}  // namespace kl80x
