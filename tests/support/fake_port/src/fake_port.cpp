// SPDX-License-Identifier: MIT
// In-process scripted bridges. Each request is answered as the bridge driver and the chip would
// answer it, from the FakeDevice that the test set up; everything runs under one mutex.
#include "kl80x/port/fake_port.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "kl80x/bytes/little_endian.h"
#include "kl80x/port/driver_functions.h"

namespace kl80x::port {
namespace {

// Stands for a code that is no driver function. Such a request is still logged, and Answer refuses
// it as an invalid function.
constexpr std::uint32_t kNoFunction = 0xFFFFFFFF;

// The answer has the status at byte 0, the ID at 8, the serial number at 16 to 31 and the
// description at 32 to 63. All other bytes stay zero.
constexpr std::size_t kDeviceInformationSize = 96;
constexpr std::size_t kDeviceDescriptorSize = 18;
// A string reply keeps the first 12 bytes of the request, and the descriptor follows them.
constexpr std::size_t kStringAreaOffset = 12;
constexpr std::size_t kStringAreaSize = 514;

std::uint32_t FunctionOf(std::uint32_t code) {
  return FunctionOfDriverCode(code).value_or(kNoFunction);
}

// Little-endian at `at`; every caller has sized `b` to hold the field.
void PutU16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  le::PutU16(b.data() + at, v);
}

void PutU32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  le::PutU32(b.data() + at, v);
}

std::uint16_t GetU16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return le::GetU16(b.data() + at);
}

// A fixed-size text field: the text cut to size - 1 and NUL-padded, or the raw bytes as given.
void PutField(std::vector<std::uint8_t>& b, std::size_t at, std::size_t size,
              const std::string& text, const std::optional<std::vector<std::uint8_t>>& raw) {
  // Raw bytes may fill the whole field and get no NUL, which lets a test offer a text without an
  // end.
  if (raw) {
    std::copy_n(raw->begin(), std::min(size, raw->size()), b.begin() + static_cast<long>(at));
    return;
  }
  // Leaves room for a NUL: a 16-byte field takes 15 characters. The padding is not written here
  // but relies on the caller having zeroed the buffer.
  const std::size_t n = std::min(size - 1, text.size());
  std::copy_n(text.begin(), n, b.begin() + static_cast<long>(at));
}

// Builds a USB string descriptor: total length, type 3, then one UTF-16LE unit per byte of text.
// "TORV" becomes 0A 03 54 00 4F 00 52 00 56 00. The length must fit in one byte, so at most 126
// characters are taken, 254 bytes in all.
std::vector<std::uint8_t> TextDescriptor(const std::string& text) {
  const std::size_t units = std::min<std::size_t>(text.size(), (255 - 2) / 2);
  std::vector<std::uint8_t> d(2 + 2 * units, 0);
  d[0] = static_cast<std::uint8_t>(d.size());
  d[1] = 3;
  for (std::size_t i = 0; i < units; ++i) d[2 + 2 * i] = static_cast<std::uint8_t>(text[i]);
  return d;
}

// A positive times counts down with each failure, 0 means no failure is pending, and a negative
// value never runs out.
struct Failure {
  std::uint32_t error = 0;
  int times = 0;
};

}  // namespace

struct FakePort::Impl {
  // Not recursive: code that runs while it is held, such as the callback of Modify, must not call
  // the port's public methods.
  mutable std::mutex mutex;
  std::condition_variable listChanged;
  // Starts at 1, so a waiter that passes 0 as the last value it saw returns at once.
  std::uint64_t listChanges = 1;  // grows with every change of the device list
  // The order here is the enumeration order, and the index is the position that InstanceAt takes.
  std::vector<FakeDevice> devices;
  // Holds paths, not pointers, so a handle outlives the removal of its device and later requests
  // on it fail as not connected.
  std::map<PortHandle, std::string> handles;
  // Numbers are not reused, so a closed handle cannot reach a bridge that was opened later.
  PortHandle nextHandle = 1;
  std::uint32_t nextInstance = 1;
  std::uint32_t nextPath = 0;
  std::map<std::uint32_t, Failure> functionFailures;
  Failure enumerateFailure;
  std::function<void(FakePort&, int)> onEnumerate;
  int enumerations = 0;
  std::vector<FakeRequest> requests;

  // The pointer leads into the devices vector, so it is good only while the lock is held and no
  // device is added or removed.
  FakeDevice* Find(const std::string& path) {
    for (FakeDevice& d : devices) {
      if (d.path == path) return &d;
    }
    return nullptr;
  }

  // Uses up one pending failure. With times = 2 the next two calls return true and the third
  // returns false; error is left alone when nothing is pending.
  bool TakeFailure(Failure& f, std::uint32_t& error) {
    if (f.times == 0) return false;
    if (f.times > 0) --f.times;
    error = f.error;
    return true;
  }

  // Answers one request of `device`. On success `reply` holds the bytes the driver writes from
  // the start of the output buffer; on failure `error` says why.
  bool Answer(FakeDevice& device, std::uint32_t function, const std::vector<std::uint8_t>& in,
              std::uint32_t outSize, std::vector<std::uint8_t>& reply, std::uint32_t& error) {
    error = win32::kSuccess;
    switch (function) {
      case fn::Probe:
        if (device.probeFails) {
          error = win32::kGenFailure;
          return false;
        }
        // A smaller output buffer shortens this reply, where most other functions refuse the
        // request.
        reply.assign(std::min<std::uint32_t>(outSize, 4), 0);
        return true;
      case fn::DeviceInformation: {
        if (in.size() < 4 || outSize < kDeviceInformationSize) {
          error = win32::kInsufficientBuffer;
          return false;
        }
        // Zeroed first, which also supplies the padding that PutField counts on.
        reply.assign(kDeviceInformationSize, 0);
        PutU32(reply, 0, device.informationStatus);
        PutU32(reply, 8, device.id);
        PutField(reply, 16, 16, device.serialNumber, device.rawSerialNumber);
        PutField(reply, 32, 32, device.description, device.rawDescription);
        return true;
      }
      case fn::DriverVersion:
        if (outSize < 4) {
          error = win32::kInsufficientBuffer;
          return false;
        }
        reply.assign(4, 0);
        PutU32(reply, 0, device.driverVersion);
        return true;
      case fn::ReadConfiguration:
        // A buffer too small for the whole record is refused. Shortened replies are made through
        // replyBytes instead.
        if (outSize < device.stored.size()) {
          error = win32::kInsufficientBuffer;
          return false;
        }
        reply.assign(device.stored.begin(), device.stored.end());
        return true;
      case fn::WriteConfiguration:
      case fn::EraseConfiguration:
        // Both buffers must hold a whole record, for an erase as well, although the content of its
        // input is ignored.
        if (in.size() < kChipConfigurationSize || outSize < kChipConfigurationSize) {
          error = win32::kInvalidParameter;
          return false;
        }
        // The chip keeps what was written; an erase leaves it all zero.
        device.stored.fill(0);
        if (function == fn::WriteConfiguration) {
          std::copy_n(in.begin(), kChipConfigurationSize, device.stored.begin());
        }
        // The reply is the state after the change, so an erase answers with zeros.
        reply.assign(device.stored.begin(), device.stored.end());
        return true;
      case fn::DeviceDescriptor:
        if (outSize < kDeviceDescriptorSize) {
          error = win32::kInsufficientBuffer;
          return false;
        }
        reply.assign(kDeviceDescriptorSize, 0);
        reply[0] = kDeviceDescriptorSize;
        reply[1] = 1;
        PutU16(reply, 2, device.bcdUSB);
        // For USB 3 this byte is an exponent, 2 to the power 9 being 512 bytes; below that it is
        // the packet size itself.
        reply[7] = device.bcdUSB >= 0x0300 ? 9 : 64;
        PutU16(reply, 8, device.idVendor);
        PutU16(reply, 10, device.idProduct);
        PutU16(reply, 12, 0x0100);
        // The string indexes of manufacturer, product and serial number. They match the indexes 1
        // to 3 that the string request answers by default.
        reply[14] = 1;
        reply[15] = 2;
        reply[16] = 3;
        reply[17] = 1;
        return true;
      case fn::ControlRequest: {
        // Eight bytes of setup packet come first and the data area follows, in the input and in
        // the reply.
        if (in.size() < 8 || outSize < in.size()) {
          error = win32::kInvalidParameter;
          return false;
        }
        const std::uint8_t requestType = in[0], request = in[1];
        const std::uint16_t value = GetU16(in, 2), index = GetU16(in, 4), length = GetU16(in, 6);
        reply = in;
        // Bit 7 of the request type gives the direction, and clear means host to device.
        if ((requestType & 0x80) == 0 && device.acceptsHostToDevice) {
          std::fill(reply.begin() + 8, reply.end(), 0);
          return true;
        }
        std::uint32_t word = 0;
        // 0xC0 marks a vendor request that reads from the device. For the register read below,
        // value and index are the two halves of the address: 0x0001 and 0x8400 make 0x00018400.
        if (requestType == 0xC0 && request == 0xF1) {
          word = device.firmwareVersion;
        } else if (requestType == 0xC0 && request == 3 && value == 0x0001 && index == 0x8400 &&
                   device.registerReadable) {
          word = device.registerWord;
        } else {
          error = win32::kGenFailure;  // the chip stalls every other request
          return false;
        }
        // The word takes four bytes after the setup packet, so the reply needs 8 + 4 = 12.
        if (length < 4 || reply.size() < 12) {
          error = win32::kInvalidParameter;
          return false;
        }
        PutU32(reply, 8, word);
        return true;
      }
      case fn::StringDescriptor: {
        if (in.size() < kStringAreaOffset || outSize < in.size()) {
          error = win32::kInvalidParameter;
          return false;
        }
        const std::uint8_t index = in[1];
        std::vector<std::uint8_t> descriptor;
        // Descriptors given by the test come first, also for index 0 and for indexes above 3 that
        // would otherwise fail.
        if (auto it = device.stringDescriptors.find(index); it != device.stringDescriptors.end()) {
          descriptor = it->second;
        } else if (index == 0) {
          // Index 0 lists the supported languages, here only 0x0409, US English, low byte first.
          descriptor = {4, 3, 0x09, 0x04};
        } else if (index == 1) {
          descriptor = TextDescriptor(device.manufacturer);
        } else if (index == 2) {
          descriptor = TextDescriptor(device.description);
        } else if (index == 3) {
          descriptor = TextDescriptor(device.serialNumber);
        } else {
          error = win32::kGenFailure;
          return false;
        }
        reply = in;
        // The descriptor is cut to what the caller's buffer can hold: a 20-byte request leaves
        // room for 8 bytes. Bytes after a shorter descriptor keep the request's content.
        const std::size_t room = std::min(kStringAreaSize, reply.size() - kStringAreaOffset);
        std::copy_n(descriptor.begin(), std::min(room, descriptor.size()),
                    reply.begin() + kStringAreaOffset);
        return true;
      }
      case fn::ConfirmOpen:
        reply.clear();
        return true;
      default:
        error = win32::kInvalidFunction;
        return false;
    }
  }
};

FakePort::FakePort() : impl_(std::make_unique<Impl>()) {}
FakePort::~FakePort() = default;

std::string FakePort::AddDevice(FakeDevice device) {
  std::lock_guard lock(impl_->mutex);
  if (device.path.empty()) device.path = "/dev/fake-bridge/" + std::to_string(impl_->nextPath++);
  if (device.deviceInstance == 0) device.deviceInstance = impl_->nextInstance++;
  impl_->devices.push_back(device);
  ++impl_->listChanges;
  impl_->listChanged.notify_all();
  return device.path;
}

void FakePort::RemoveDevice(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  // Open handles of the device stay in the table and count in OpenHandles until they are closed.
  std::erase_if(impl_->devices, [&](const FakeDevice& d) { return d.path == path; });
  ++impl_->listChanges;
  impl_->listChanged.notify_all();
}

void FakePort::Modify(const std::string& path, const std::function<void(FakeDevice&)>& change) {
  std::lock_guard lock(impl_->mutex);
  if (FakeDevice* d = impl_->Find(path)) change(*d);
  // A change of a device may change how it enumerates.
  ++impl_->listChanges;
  impl_->listChanged.notify_all();
}

std::uint64_t FakePort::DeviceListChanges() {
  std::lock_guard lock(impl_->mutex);
  return impl_->listChanges;
}

std::uint64_t FakePort::WaitForDeviceListChange(std::uint64_t seen,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // The condition is tested before the first wait, so a change made between the caller's last look
  // and this call is not missed. After a timeout the returned value equals seen.
  impl_->listChanged.wait_for(lock, timeout, [&] { return impl_->listChanges != seen; });
  return impl_->listChanges;
}

FakeDevice FakePort::Device(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  for (const FakeDevice& d : impl_->devices) {
    if (d.path == path) return d;
  }
  // An unknown path gives a default device, not an error.
  return FakeDevice{};
}

void FakePort::FailFunction(std::uint32_t function, std::uint32_t error, int times) {
  std::lock_guard lock(impl_->mutex);
  // Replaces a failure still pending for the same function; times = 0 cancels it.
  impl_->functionFailures[function] = Failure{error, times};
}

void FakePort::FailEnumerate(std::uint32_t error, int times) {
  std::lock_guard lock(impl_->mutex);
  impl_->enumerateFailure = Failure{error, times};
}

void FakePort::OnEnumerate(std::function<void(FakePort&, int)> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->onEnumerate = std::move(hook);
}

std::vector<FakeRequest> FakePort::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void FakePort::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

std::size_t FakePort::OpenHandles() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handles.size();
}

bool FakePort::Enumerate(std::string_view interfaceClass, std::vector<InterfaceEntry>& out) {
  std::function<void(FakePort&, int)> hook;
  int earlier = 0;
  {
    std::lock_guard lock(impl_->mutex);
    hook = impl_->onEnumerate;
    // Counted under the lock, so each call gets its own number, starting with 0.
    earlier = impl_->enumerations++;
  }
  // The hook changes devices through the public calls, so it runs without the lock.
  if (hook) hook(*this, earlier);

  std::lock_guard lock(impl_->mutex);
  out.clear();
  // Taken after the hook has run, so a failure that the hook sets already applies to this
  // enumeration. The output is empty by then, also when the call fails.
  if (std::uint32_t error = 0; impl_->TakeFailure(impl_->enumerateFailure, error)) {
    SetLastSystemError(error);
    return false;
  }
  // Another interface class is no error; it simply has no devices.
  if (interfaceClass != kBridgeInterfaceClass) return true;
  for (const FakeDevice& d : impl_->devices) out.push_back({d.path, d.deviceInstance});
  return true;
}

bool FakePort::InstanceAt(std::string_view interfaceClass, std::uint32_t position,
                          std::uint32_t& instance) {
  std::lock_guard lock(impl_->mutex);
  if (interfaceClass != kBridgeInterfaceClass || position >= impl_->devices.size()) return false;
  instance = impl_->devices[position].deviceInstance;
  return true;
}

PortHandle FakePort::Open(const std::string& devicePath) {
  std::lock_guard lock(impl_->mutex);
  const FakeDevice* device = impl_->Find(devicePath);
  if (device == nullptr) {
    SetLastSystemError(win32::kFileNotFound);
    return kInvalidPortHandle;
  }
  // A bridge can be open only once at a time, so a second open of the same path fails until the
  // first handle is closed.
  const bool openHere = std::any_of(impl_->handles.begin(), impl_->handles.end(),
                                    [&](const auto& h) { return h.second == devicePath; });
  if (device->heldElsewhere || openHere) {
    SetLastSystemError(win32::kSharingViolation);
    return kInvalidPortHandle;
  }
  const PortHandle handle = impl_->nextHandle++;
  impl_->handles.emplace(handle, devicePath);
  return handle;
}

bool FakePort::IoControl(PortHandle handle, std::uint32_t code, const void* in,
                         std::uint32_t inSize, void* out, std::uint32_t outSize,
                         std::uint32_t& bytesReturned) {
  // Set before any check, so it is 0 on each path that fails.
  bytesReturned = 0;
  std::lock_guard lock(impl_->mutex);
  auto h = impl_->handles.find(handle);
  if (h == impl_->handles.end()) {
    SetLastSystemError(win32::kInvalidHandle);
    return false;
  }

  FakeRequest request;
  request.path = h->second;
  request.code = code;
  request.function = FunctionOf(code);
  request.inSize = inSize;
  request.outSize = outSize;
  // Copied before anything is written: input and output may share one buffer.
  if (in != nullptr && inSize > 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(in);
    request.in.assign(bytes, bytes + inSize);
  }
  // Logged before a failure can be injected or the answer refused, so tests can count attempts
  // that failed. A request on an unknown handle does not get this far.
  impl_->requests.push_back(request);

  FakeDevice* device = impl_->Find(request.path);
  if (device == nullptr) {
    SetLastSystemError(win32::kDeviceNotConnected);
    return false;
  }
  std::uint32_t error = 0;
  // Checked before Answer runs, so a write or erase that is made to fail leaves the stored bytes
  // as they were.
  if (auto f = impl_->functionFailures.find(request.function);
      f != impl_->functionFailures.end() && impl_->TakeFailure(f->second, error)) {
    SetLastSystemError(error);
    return false;
  }

  std::vector<std::uint8_t> reply;
  if (!impl_->Answer(*device, request.function, request.in, outSize, reply, error)) {
    SetLastSystemError(error);
    return false;
  }
  // The smallest of reply, output buffer and the limit in replyBytes counts. A driver version of 4
  // bytes with a limit of 2 writes two bytes and reports 2.
  std::size_t n = std::min<std::size_t>(reply.size(), outSize);
  if (auto limit = device->replyBytes.find(request.function); limit != device->replyBytes.end()) {
    n = std::min<std::size_t>(n, limit->second);
  }
  // A null output is accepted as long as there is nothing to write, as for ConfirmOpen.
  if (n > 0) {
    if (out == nullptr) {
      SetLastSystemError(win32::kInvalidParameter);
      return false;
    }
    std::memcpy(out, reply.data(), n);
  }
  bytesReturned = static_cast<std::uint32_t>(n);
  return true;
}

void FakePort::Close(PortHandle handle) {
  std::lock_guard lock(impl_->mutex);
  // Closing an unknown handle does nothing, and closing works even if the device has been removed.
  impl_->handles.erase(handle);
}

}  // namespace kl80x::port
