// SPDX-License-Identifier: MIT
// One emulated bridge as the driver and the chip's firmware present it: the properties fixed by
// its hardware, the flash holding the stored record, the configuration it runs since its last
// power-up, and the driver's answers to every request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "flash_store.h"
#include "kl80x/config/chip_configuration.h"

namespace kl80x::emulator {

struct BridgeProperties {
  std::uint32_t variant = 801;  // 800 or 801
  std::uint32_t firmwareVersion = 0x0103;
  std::uint32_t driverVersion = 0x00010005;
  std::uint16_t bcdUSB = 0x0320;
  bool gpioStrapped = false;  // GPIO0/GPIO1 wired as configuration input
  bool gpio0 = false;         // pin levels
  bool gpio1 = false;
};

// Injected faults, changed through the control socket.
struct Faults {
  struct Pending {
    int count = 0;
    std::uint32_t error = 0;
  };
  std::map<std::uint32_t, Pending> failNext;  // by function number
  bool failRegister = false;                  // the register read stalls
  bool failInformation = false;  // DeviceInformation answers with a non-zero status word
  int mangleWrites = 0;          // writes that store the record with its serial number changed
  int failFlushes = 0;           // writes whose flash flush fails (after it is done)
};

// The record with one character of its serial-number text changed (the last one, to the next
// digit or letter), so that it still meets the check for setting and its checksum is made
// anew when it is stored. A record without a serial-number text comes back as it was.
ChipConfigurationBytes MangledSerialNumber(const ChipConfigurationBytes& record);

// The field for which the firmware refuses a stored record at power-up (the record model's
// power-up rules); nullptr when it runs it.
const char* RecordRefusal(const ChipConfiguration& record);

// The firmware's default configuration: the tool's default record with the variant's product
// identifier and, when the GPIOs are strapped as configuration input, the FIFO mode and channel
// layout their levels select. FlashEEPROMDetection is left 0.
ChipConfiguration DefaultFirmwareConfiguration(const BridgeProperties& properties);

struct DriverReply {
  std::uint32_t status = 0;        // Windows error, 0 = success
  std::vector<std::uint8_t> data;  // the filled output, never longer than the output size
  bool restart = false;            // the chip restarts once the reply is out
};

class EmulatedChip {
 public:
  EmulatedChip(BridgeProperties properties, FlashStore flash);

  // Reads the flash, validates the record and starts the configuration to run. A write's flush
  // nobody took runs here first; a flash whose flush failed reads as a bad checksum.
  void PowerUp();

  // The driver's answer to one I/O-control request.
  DriverReply Handle(std::uint32_t code, std::span<const std::uint8_t> in, std::uint32_t outSize);

  BridgeProperties& Properties() { return properties_; }
  const BridgeProperties& Properties() const { return properties_; }
  Faults& InjectedFaults() { return faults_; }

  // The running configuration as ReadConfiguration returns it (FlashEEPROMDetection filled).
  const ChipConfiguration& Running() const { return running_; }
  bool RunningCustom() const { return (running_.FlashEEPROMDetection & kCustomConfigUsed) != 0; }
  // Why the stored record was refused at the last power-up, nullptr when it runs.
  const char* Refusal() const { return refusal_; }
  FlashContent Stored() const { return flash_.Load(); }
  // Replaces the stored record (with a good checksum). False when the flash cannot be written.
  bool Program(const ChipConfigurationBytes& record, std::string* problem = nullptr) {
    pendingFlush_.reset();
    flushFailed_ = false;
    return flash_.Store(record, problem);
  }
  // The flush of the record the last write or erase put in the flash file: the reply to the
  // write goes out before it is done, and the restart ends after it.
  std::optional<FlashFlush> TakeFlush() { return std::exchange(pendingFlush_, std::nullopt); }
  // The flush failed: until the next write the flash reads as a bad checksum, as a chip's does
  // when its programming failed.
  void FlushFailed() { flushFailed_ = true; }
  const FlashStore& Flash() const { return flash_; }

  // The identity as the driver reports it.
  std::uint32_t Id() const;
  std::string SerialNumber() const;  // at most 15 characters
  std::string Description() const;   // at most 31 characters
  std::uint32_t RegisterWord() const;

 private:
  DriverReply Serve(std::uint32_t function, std::span<const std::uint8_t> in,
                    std::uint32_t outSize);
  DriverReply ControlRequest(std::span<const std::uint8_t> in, std::uint32_t outSize);
  DriverReply StringDescriptor(std::span<const std::uint8_t> in, std::uint32_t outSize);
  DriverReply StoreAndRestart(const ChipConfigurationBytes& record);

  BridgeProperties properties_;
  FlashStore flash_;
  Faults faults_;
  ChipConfiguration running_{};
  const char* refusal_ = nullptr;
  std::optional<FlashFlush> pendingFlush_;
  bool flushFailed_ = false;
};

}  // namespace kl80x::emulator
