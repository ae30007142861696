// SPDX-License-Identifier: MIT
// A port that hands every call to another and counts the enumerations that found no bridge, so
// that a test can act once a wait has seen its bridge gone. Without device events its waits are
// the library's slow poll, as on a system that gives no notifications.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "kl80x/port/driver_port.h"

namespace kl80x::test {

class CountingPort final : public port::DriverPort {
 public:
  CountingPort(port::DriverPort& inner, bool deviceEvents)
      : inner_(inner), deviceEvents_(deviceEvents) {}

  // Enumerations that have returned an empty list.
  int EmptyLists() const { return emptyLists_.load(); }

  bool Enumerate(std::string_view interfaceClass, std::vector<port::InterfaceEntry>& out) override {
    const bool ok = inner_.Enumerate(interfaceClass, out);
    if (ok && out.empty()) ++emptyLists_;
    return ok;
  }
  bool InstanceAt(std::string_view interfaceClass, std::uint32_t position,
                  std::uint32_t& instance) override {
    return inner_.InstanceAt(interfaceClass, position, instance);
  }
  port::PortHandle Open(const std::string& devicePath) override { return inner_.Open(devicePath); }
  bool IoControl(port::PortHandle handle, std::uint32_t code, const void* in, std::uint32_t inSize,
                 void* out, std::uint32_t outSize, std::uint32_t& bytesReturned) override {
    return inner_.IoControl(handle, code, in, inSize, out, outSize, bytesReturned);
  }
  void Close(port::PortHandle handle) override { inner_.Close(handle); }
  bool InstanceOf(port::PortHandle handle, std::uint32_t& instance) override {
    return inner_.InstanceOf(handle, instance);
  }
  void BeginEnumerationRun() override { inner_.BeginEnumerationRun(); }
  void EndEnumerationRun() override { inner_.EndEnumerationRun(); }
  std::uint64_t DeviceListChanges() override {
    return deviceEvents_ ? inner_.DeviceListChanges() : DriverPort::DeviceListChanges();
  }
  std::uint64_t WaitForDeviceListChange(std::uint64_t seen,
                                        std::chrono::milliseconds timeout) override {
    return deviceEvents_ ? inner_.WaitForDeviceListChange(seen, timeout)
                         : DriverPort::WaitForDeviceListChange(seen, timeout);
  }

 private:
  port::DriverPort& inner_;
  const bool deviceEvents_;
  std::atomic<int> emptyLists_{0};
};

}  // namespace kl80x::test
