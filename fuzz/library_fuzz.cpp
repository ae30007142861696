// SPDX-License-Identifier: MIT
// The device access library as a whole over a driver port whose every answer comes from the
// input: the interfaces present, whether an open succeeds, and for each I/O-control call its
// outcome, how many bytes it returns and the bytes themselves. Every XQ_ entry and the three
// session operations run on it.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kl80x/bridgelib/xq.h"
#include "kl80x/port/driver_port.h"
#include "kl80x/session/session.h"

namespace {

using namespace kl80x;
namespace win32 = port::win32;

// Errors a driver gives, as the status table knows them, and one it does not.
constexpr std::uint32_t kErrors[16] = {win32::kInvalidFunction,   win32::kFileNotFound,
                                       win32::kAccessDenied,      win32::kInvalidHandle,
                                       win32::kNotEnoughMemory,   win32::kGenFailure,
                                       win32::kSharingViolation,  win32::kHandleEof,
                                       win32::kDevNotExist,       win32::kInvalidParameter,
                                       win32::kSemTimeout,        win32::kBusy,
                                       win32::kOperationAborted,  win32::kDeviceNotConnected,
                                       win32::kNoSystemResources, 0x12345};

class InputPort final : public port::DriverPort {
 public:
  void Reset(const std::uint8_t* data, std::size_t size) {
    in_.emplace(data, size);
    open_.clear();
    calls_ = 0;
  }
  std::size_t Calls() const { return calls_; }
  std::size_t OpenCount() const { return open_.size(); }

  bool Enumerate(std::string_view, std::vector<port::InterfaceEntry>& out) override {
    out.clear();
    const std::uint8_t b = in_->Byte();
    if (b == 0xFF) return FailWith(in_->Byte());
    for (std::uint32_t i = 0; i < (b & 3u); ++i) {
      out.push_back({"/fuzz/bridge" + std::to_string(i), 1001 + i});
    }
    return true;
  }
  bool InstanceAt(std::string_view, std::uint32_t position, std::uint32_t& instance) override {
    const std::uint8_t b = in_->Byte();
    if (b & 0x80) return false;
    instance = 1001 + position + (b & 1);
    return true;
  }
  port::PortHandle Open(const std::string&) override {
    const std::uint8_t b = in_->Byte();
    if (b & 0x80) {
      FailWith(b);
      return port::kInvalidPortHandle;
    }
    const port::PortHandle h = next_++;
    open_.push_back(h);
    return h;
  }
  bool IoControl(port::PortHandle handle, std::uint32_t, const void* in, std::uint32_t inSize,
                 void* out, std::uint32_t outSize, std::uint32_t& bytesReturned) override {
    ++calls_;
    bytesReturned = 0;
    if (std::find(open_.begin(), open_.end(), handle) == open_.end())
      Fail("the library called the driver on a handle it does not hold");
    // Touch every byte the library says it lends, so that AddressSanitizer checks the sizes.
    const auto* lent = static_cast<const std::uint8_t*>(in);
    if (inSize != 0) lent_.assign(lent, lent + inSize);
    const std::uint8_t b = in_->Byte();
    if (in_->Empty() && b == 0) return FailWith(12);  // the input ran out: the device is gone
    if (b & 0x80) return FailWith(b);
    // Low bits: how much of the output the reply fills.
    std::uint32_t n = outSize;
    switch (b & 3) {
      case 1:
        n = 0;
        break;
      case 2:
        n = std::min<std::uint32_t>(outSize, in_->Byte());
        break;
      default:
        break;
    }
    auto* o = static_cast<std::uint8_t*>(out);
    if (b & 4) {
      const auto bytes = in_->Take(n);
      if (!bytes.empty()) std::memcpy(o, bytes.data(), bytes.size());
    } else if (n != 0 && inSize != 0) {
      // An echo of the request, as most answers begin, with a few bytes from the input.
      std::memmove(o, in, std::min(n, inSize));
      const auto bytes = in_->Take(std::min<std::uint32_t>(n, 8));
      if (!bytes.empty()) std::memcpy(o, bytes.data(), bytes.size());
    }
    bytesReturned = n;
    return true;
  }
  void Close(port::PortHandle handle) override {
    const auto it = std::find(open_.begin(), open_.end(), handle);
    if (it == open_.end()) Fail("the library closed a handle it does not hold");
    open_.erase(it);
  }

 private:
  static void Fail(const char* what) { fuzz::Fail(what); }
  bool FailWith(std::uint8_t b) {
    port::SetLastSystemError(kErrors[b & 15]);
    return false;
  }

  std::optional<fuzz::Input> in_;
  std::vector<std::uint8_t> lent_;
  std::vector<port::PortHandle> open_;
  port::PortHandle next_ = 1;
  std::size_t calls_ = 0;
};

void CheckEntries(InputPort& driver) {
  std::uint32_t count = 0;
  XQ_QueryDevices(&count, nullptr, QueryCount);
  std::array<char, kQueryTextCapacity> text{};
  XQ_QueryDevices(const_cast<void*>(PositionArgument(0)), text.data(),
                  QueryByIndex | QuerySerialNumber);
  if (text.back() != 0) fuzz::Fail("a query text filled the whole buffer");
  std::array<std::array<char, kQueryTextCapacity>, 4> texts{};
  char* buffers[5] = {texts[0].data(), texts[1].data(), texts[2].data(), texts[3].data(), nullptr};
  std::uint32_t listed = 0;
  // Only as many buffers as there can be bridges (the port lists at most three).
  XQ_QueryDevices(buffers, &listed, QueryAll | QueryDescription);

  std::uint32_t refreshed = 0;
  if (XQ_RefreshDeviceList(&refreshed) == status::Ok) {
    if (refreshed > 3) fuzz::Fail("the list holds more bridges than are present");
    std::vector<DeviceListEntry> entries(refreshed);
    std::uint32_t copied = 0, more = 0;
    XQ_CopyDeviceListN(entries.data(), refreshed, &copied, &more);
    if (copied > refreshed) fuzz::Fail("XQ_CopyDeviceListN copied more than it had room for");
    std::uint32_t copiedAll = 0;
    XQ_CopyDeviceList(entries.data(), &copiedAll);
    if (copiedAll > refreshed) fuzz::Fail("XQ_CopyDeviceList copied more than it had room for");
  }

  std::uint32_t library = 0;
  if (XQ_GetLibraryVersion(&library) != status::Ok || library != kLibraryVersion)
    fuzz::Fail("XQ_GetLibraryVersion");

  const char* const names[] = {"000000000001", "TORV SuperSpeed-FIFO Bridge"};
  const std::uint32_t modes[] = {OpenByIndex, OpenFirst, OpenBySerialNumber, OpenByDescription};
  for (const std::uint32_t mode : modes) {
    DeviceHandle h = nullptr;
    const void* first = mode == OpenBySerialNumber  ? names[0]
                        : mode == OpenByDescription ? names[1]
                                                    : PositionArgument(0);
    if (XQ_Open(first, mode, &h) != status::Ok) continue;
    if (h == nullptr) fuzz::Fail("XQ_Open succeeded without a handle");
    ChipConfiguration record;
    XQ_GetChipConfiguration(h, &record);
    std::uint32_t version = 0;
    XQ_GetDriverVersion(h, &version);
    XQ_GetFirmwareVersion(h, &version);
    std::uint16_t vid = 0, pid = 0;
    XQ_GetVIDPID(h, &vid, &pid);

    // A record the check refuses never reaches the driver.
    const std::size_t before = driver.Calls();
    const bool settable = CheckForSetting(record);
    const BridgeStatus set = XQ_SetChipConfiguration(h, &record);
    if (!settable && (set != status::BadParameter || driver.Calls() != before))
      fuzz::Fail("a record that fails the check for setting was sent");
    XQ_SetChipConfiguration(h, nullptr);
    if (XQ_Release(h) != status::Ok) fuzz::Fail("releasing an open handle failed");
    if (XQ_GetDriverVersion(h, &version) != status::UnknownHandle)
      fuzz::Fail("a released handle is still known");
  }
  if (driver.OpenCount() != 0) fuzz::Fail("the library left a device open");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static InputPort driver;
  static const bool installed = [] {
    fuzz::InstallQuietLogger();
    port::SetActivePort(&driver);
    return true;
  }();
  (void)installed;
  // Half the inputs exercise the entries one by one, the other half the session operations.
  if (size == 0) return 0;
  driver.Reset(data + 1, size - 1);
  if (data[0] & 1) {
    CheckEntries(driver);
  } else {
    CheckConnectedDevices();
    std::atomic<std::uint32_t> firmware{0};
    ChipConfiguration record;
    ZeroFill(record);
    ReadConfigureSettings(&record, firmware);
    ChipConfiguration toWrite = DefaultConfiguration();
    WriteConfigureSettings(&toWrite);
    WriteConfigureSettings(nullptr);
    if (driver.OpenCount() != 0) fuzz::Fail("a session operation left the device open");
  }
  return 0;
}
