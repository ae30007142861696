// Helpers for tests that run a real emulator process in a private device and state directory,
// and for building the requests the library sends.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kl80x/config/chip_configuration.h"
#include "kl80x/port/driver_port.h"

namespace kl80x::test {

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

struct CommandResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the emulator executable with `args`, ZEBL_DEVICE_DIR set to `deviceDir`, to its end.
CommandResult RunEmulatorCommand(const std::string& deviceDir,
                                 const std::vector<std::string>& args);

// The emulator executable named by $KL80X_EMULATOR.
std::string EmulatorPath();

// One emulator process serving <root>/dev with its flash in <root>/state.
class EmulatorProcess {
 public:
  explicit EmulatorProcess(std::string root);
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  // Starts it with `args` (plus --state) and waits, bounded, until its control socket answers.
  // False when it exits or does not answer in time.
  bool Start(const std::vector<std::string>& args = {});
  // SIGTERM, then waits for the exit; returns the exit status (-1 when it had to be killed).
  int Stop();
  bool Running() const { return pid_ > 0; }

  CommandResult Ctl(const std::vector<std::string>& args) const;

  const std::string& DeviceDir() const { return deviceDir_; }
  const std::string& StateDir() const { return stateDir_; }
  std::string ClassFolder() const;
  std::string StateFile(std::uint32_t slot) const;

 private:
  std::string deviceDir_;
  std::string stateDir_;
  int pid_ = -1;
};

// Polls `condition` every few milliseconds until it holds or `bound` passes.
template <class F>
bool WaitUntil(F condition, std::chrono::milliseconds bound = std::chrono::seconds(10));

// One I/O-control result.
struct Reply {
  bool ok = false;
  std::uint32_t error = 0;
  std::uint32_t bytesReturned = 0;
  std::vector<std::uint8_t> data;  // the whole output buffer after the call
};

// The library's function numbers, and the driver codes it sends for them (all buffered).
namespace fn {
inline constexpr std::uint32_t Probe = 41, DeviceInformation = 102, DriverVersion = 111,
                               ReadConfiguration = 128, WriteConfiguration = 129,
                               DeviceDescriptor = 146, ControlRequest = 150, StringDescriptor = 153,
                               EraseConfiguration = 155, ConfirmOpen = 158;
}
constexpr std::uint32_t Code(std::uint32_t function) {
  return 0x222000 + 4 * function;
}

// Sends `in` (with the output buffer `outSize` bytes, `in` copied to its start) as the library
// does: the same buffer in and out.
Reply Call(port::DriverPort& port, port::PortHandle h, std::uint32_t code,
           const std::vector<std::uint8_t>& in, std::uint32_t outSize);
// The request buffers the library builds.
std::vector<std::uint8_t> DeviceInformationRequest();
std::vector<std::uint8_t> ControlRequestBuffer(std::uint8_t type, std::uint8_t request,
                                               std::uint16_t value, std::uint16_t index,
                                               std::uint16_t length);
std::vector<std::uint8_t> StringDescriptorRequest(std::uint8_t index);

// Convenience calls on an open handle.
Reply ReadConfiguration(port::DriverPort& port, port::PortHandle h);
Reply WriteConfiguration(port::DriverPort& port, port::PortHandle h, const ChipConfiguration& c);
Reply EraseConfiguration(port::DriverPort& port, port::PortHandle h);
Reply DeviceInformation(port::DriverPort& port, port::PortHandle h);
std::uint32_t U32At(const Reply& r, std::size_t offset);
std::string TextAt(const Reply& r, std::size_t offset, std::size_t size);

// The default record with its three texts and identifiers replaced.
ChipConfiguration CustomRecord(std::uint16_t vid, std::uint16_t pid, std::u16string_view serial,
                               std::u16string_view description = u"Emulated bridge");

// The entries the port enumerates in `deviceDir`.
std::vector<port::InterfaceEntry> Entries(port::DriverPort& port);

// ------------------------------------------------------------------------------------------
template <class F>
bool WaitUntil(F condition, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts {
      0, 2'000'000
    };
    nanosleep(&ts, nullptr);
  }
}

}  // namespace kl80x::test
