// SPDX-License-Identifier: MIT
// The folder in which the emulator serves its bridges and the emulated port finds them.
#pragma once

#include <string>

namespace kl80x::port {

// $ZEBL_DEVICE_DIR when set, else the user's runtime folder (platform::RuntimeDirectory) +
// "/zebl". Empty when neither is known. Not created here.
std::string DeviceDirectory();

}  // namespace kl80x::port
