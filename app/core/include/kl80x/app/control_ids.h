// SPDX-License-Identifier: MIT
// Identifiers of the main window's controls. The dialog names each control object by its number
// ("1014"), and everything that reaches the window finds its controls by these identifiers.
#pragma once

namespace kl80x::ids {
// Plain integer constants that serve as the `id` argument of every FormAccess call, so the
// defaults, the control rules, the workers' button handling and the click and selection tables all
// address a control the same way. The parameter is an ordinary int, so the compiler accepts a
// wrong number, and two names with one value would silently share one control. The values are
// distinct but have gaps, so code that treats several controls alike lists them by name instead of
// looping over a range.
inline constexpr int kNotificationCh1 = 1004;
inline constexpr int kBatteryCharging = 1005;
inline constexpr int kIgnoreSessionUnderrun = 1006;
inline constexpr int kNotificationCh2 = 1007;
inline constexpr int kRemoteWakeup = 1008;
inline constexpr int kPinDcp = 1009;
inline constexpr int kPinCdp = 1010;
inline constexpr int kPinSdp = 1011;
inline constexpr int kMaxPower = 1012;
inline constexpr int kPinDefault = 1013;
inline constexpr int kVendorId = 1014;
inline constexpr int kProductId = 1015;
inline constexpr int kManufacturer = 1021;
inline constexpr int kDescription = 1022;
inline constexpr int kSerialNumber = 1023;
// A worker disables Write, Read and Erase together for its whole run.
inline constexpr int kWriteButton = 1024;
inline constexpr int kOutputPane = 1025;
inline constexpr int kReadButton = 1026;
inline constexpr int kNotificationCh3 = 1027;
inline constexpr int kBusPowered = 1028;
inline constexpr int kSelfPowered = 1029;
inline constexpr int kHelpButton = 1030;
inline constexpr int kEraseButton = 1031;
inline constexpr int kNotificationCh4 = 1032;
inline constexpr int kRandomizeButton = 1033;
inline constexpr int kGpio0Label = 1038;
inline constexpr int kFifoDataLabel = 1039;
inline constexpr int kGpio1Label = 1040;
inline constexpr int kGpio0Strength = 1041;
inline constexpr int kGpio1Strength = 1042;
inline constexpr int kFifoDataStrength = 1045;
inline constexpr int kFifoClockStrength = 1046;
inline constexpr int kFifoClockLabel = 1047;
inline constexpr int kFifoClock = 1049;
inline constexpr int kFifoMode = 1050;
inline constexpr int kChannelConfig = 1051;
inline constexpr int kKeepFifoClockOn = 1061;
inline constexpr int kDisableChipPowerdown = 1062;
inline constexpr int kInterval = 1064;
inline constexpr int kOnMaxPacketSize = 1065;
inline constexpr int kOnBusWidth = 1066;
}  // namespace kl80x::ids
