// SPDX-License-Identifier: MIT
// An in-process driver port for tests: scripted bridges that answer the driver's requests as the
// real driver and chip would, injectable faults, and a log of every request received.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kl80x/config/chip_configuration.h"
#include "kl80x/port/driver_port.h"

namespace kl80x::port {

struct FakeDevice {
  std::string path;                  // empty: assigned by AddDevice
  std::uint32_t deviceInstance = 0;  // 0: assigned by AddDevice
  // DeviceInformation answer.
  std::uint32_t informationStatus = 0;  // the word at byte 0 of the reply
  std::uint32_t id = 0x3C5A7A31;
  std::string serialNumber = "000000000001";  // at most 15 characters reach the reply...
  std::string description = "TORV SuperSpeed-FIFO Bridge";
  std::string manufacturer = "TORV";  // string descriptor 1 when not given below
  // ...unless the raw 16 / 32 reply bytes are given here (no NUL guaranteed).
  std::optional<std::vector<std::uint8_t>> rawSerialNumber, rawDescription;
  // Register at 0x00018400; bit 25 set = KL801.
  bool registerReadable = true;
  std::uint32_t registerWord = 1u << 25;
  // Device descriptor.
  std::uint16_t bcdUSB = 0x0320;
  std::uint16_t idVendor = 0x3C5A;
  std::uint16_t idProduct = 0x7A31;
  std::uint32_t firmwareVersion = 0x0103;
  std::uint32_t driverVersion = 0x00010005;
  ChipConfigurationBytes stored{};  // what ReadConfiguration answers
  // String descriptors by index; when absent, 1..3 are built from the texts above.
  std::map<std::uint8_t, std::vector<std::uint8_t>> stringDescriptors;
  bool heldElsewhere = false;  // opens fail with a sharing violation
  bool probeFails = false;
  // Host-to-device control requests succeed (the reply keeps the setup packet and clears the
  // data area) instead of stalling.
  bool acceptsHostToDevice = false;
  // Short replies: for a driver function listed here, at most that many bytes of its reply are
  // written and reported as returned.
  std::map<std::uint32_t, std::uint32_t> replyBytes;
};

struct FakeRequest {
  std::string path;
  std::uint32_t code = 0;      // driver code as issued
  std::uint32_t function = 0;  // FunctionOfDriverCode(code), 0xFFFFFFFF for other codes
  std::vector<std::uint8_t> in;
  std::uint32_t inSize = 0;
  std::uint32_t outSize = 0;
};

class FakePort final : public DriverPort {
 public:
  FakePort();
  ~FakePort() override;

  // Adds a bridge at the end of the enumeration order and returns its path.
  std::string AddDevice(FakeDevice device = {});
  void RemoveDevice(const std::string& path);
  // Runs `change` on the device under the port's lock.
  void Modify(const std::string& path, const std::function<void(FakeDevice&)>& change);
  FakeDevice Device(const std::string& path) const;

  // The next `times` requests of driver function `function` fail with `error` (every one of
  // them while `times` is negative).
  void FailFunction(std::uint32_t function, std::uint32_t error, int times = 1);
  // The next `times` enumerations fail with `error`.
  void FailEnumerate(std::uint32_t error, int times = 1);
  // Runs before every Enumerate (with the count of earlier enumerations), to change devices
  // between calls.
  void OnEnumerate(std::function<void(FakePort&, int)> hook);

  std::vector<FakeRequest> Requests() const;
  void ClearRequests();
  // How many handles are open now.
  std::size_t OpenHandles() const;

  bool Enumerate(std::string_view interfaceClass, std::vector<InterfaceEntry>& out) override;
  bool InstanceAt(std::string_view interfaceClass, std::uint32_t position,
                  std::uint32_t& instance) override;
  PortHandle Open(const std::string& devicePath) override;
  bool IoControl(PortHandle handle, std::uint32_t code, const void* in, std::uint32_t inSize,
                 void* out, std::uint32_t outSize, std::uint32_t& bytesReturned) override;
  void Close(PortHandle handle) override;
  // Every AddDevice, RemoveDevice and Modify is a change; waiters wake at once.
  std::uint64_t DeviceListChanges() override;
  std::uint64_t WaitForDeviceListChange(std::uint64_t seen,
                                        std::chrono::milliseconds timeout) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kl80x::port
