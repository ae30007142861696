// SPDX-License-Identifier: MIT
// Version queries, the device identifiers and the chip-configuration transfer.
#include <cstring>

#include "registry.h"

namespace kl80x {

using namespace bridgelib;

namespace {

BridgeStatus StatusOf(std::uint32_t sent) {
  switch (sent) {
    case kRequestSent:
      return status::Ok;
    case kRequestNotOpen:
      return status::UnknownHandle;
    default:
      return StatusFromSystemError();
  }
}

}  // namespace

BridgeStatus XQ_GetChipConfiguration(DeviceHandle handle, ChipConfiguration* record) {
  if (record == nullptr) return status::MissingArgument;
  // The record's present content goes out as the request; the chip's record comes back in it.
  ChipConfigurationBytes bytes = Serialize(*record);
  const std::uint32_t sent =
      SendRequest(handle, RequestCode(fn::ReadConfiguration), bytes.data(), kChipConfigurationSize,
                  bytes.data(), kChipConfigurationSize, nullptr);
  if (sent == kRequestSent) *record = Deserialize(bytes);
  return StatusOf(sent);
}

BridgeStatus XQ_SetChipConfiguration(DeviceHandle handle, ChipConfiguration* record) {
  if (record == nullptr) {
    // Erase: the chip gets an all-zero record and falls back to its defaults.
    ChipConfigurationBytes zero{};
    return StatusOf(SendRequest(handle, RequestCode(fn::EraseConfiguration), zero.data(),
                                kChipConfigurationSize, zero.data(), kChipConfigurationSize,
                                nullptr));
  }
  if (!CheckForSetting(*record)) return status::BadParameter;
  ClearBitsClearedOnSet(*record);
  ChipConfigurationBytes bytes = Serialize(*record);
  const std::uint32_t sent =
      SendRequest(handle, RequestCode(fn::WriteConfiguration), bytes.data(), kChipConfigurationSize,
                  bytes.data(), kChipConfigurationSize, nullptr);
  if (sent == kRequestSent) *record = Deserialize(bytes);  // the driver's reply
  return StatusOf(sent);
}

BridgeStatus XQ_GetDriverVersion(DeviceHandle handle, std::uint32_t* version) {
  if (version == nullptr) return status::BadParameter;
  std::uint8_t out[4] = {};
  const std::uint32_t sent =
      SendRequest(handle, RequestCode(fn::DriverVersion), nullptr, 0, out, sizeof out, nullptr);
  if (sent == kRequestSent) *version = le::GetU32(out);
  // Passed up untranslated: 0, 1, or 4 whatever the system error.
  return sent;
}

BridgeStatus XQ_GetFirmwareVersion(DeviceHandle handle, std::uint32_t* version) {
  if (!IsOpenDevice(handle)) return status::UnknownHandle;
  if (version == nullptr) return status::MissingArgument;
  // Vendor request 0xF1, device to host, four bytes of answer at byte 8.
  std::uint8_t request[14] = {0xC0, 0xF1, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00};
  const std::uint32_t sent = SendRequest(handle, RequestCode(fn::ControlRequest), request,
                                         sizeof request, request, sizeof request, nullptr);
  if (sent != kRequestSent) return StatusOf(sent);
  *version = le::GetU32(request + 8);
  return status::Ok;
}

BridgeStatus XQ_GetLibraryVersion(std::uint32_t* version) {
  if (version == nullptr) return status::BadParameter;
  *version = kLibraryVersion;
  return status::Ok;
}

BridgeStatus XQ_GetVIDPID(DeviceHandle handle, std::uint16_t* vid, std::uint16_t* pid) {
  const RecordRef record = FindOpenDevice(handle);
  if (!record) return status::UnknownHandle;
  if (vid == nullptr && pid == nullptr) return status::MissingArgument;
  if (vid != nullptr) *vid = static_cast<std::uint16_t>(record->ID >> 16);
  if (pid != nullptr) *pid = static_cast<std::uint16_t>(record->ID & 0xFFFF);
  return status::Ok;
}

}  // namespace kl80x
