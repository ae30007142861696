// SPDX-License-Identifier: MIT
#include "harness.h"

#include <algorithm>

#include "kl80x/port/wire.h"

namespace kl80x::test {

// Builds driver requests byte by byte and sends them through Call, which returns the outcome, the
// last error and the buffer as one Reply. The configuration and device information helpers fix the
// function code and the sizes, 152 and 96 bytes. U32At and TextAt then read fields out of a Reply
// without running past its end.
Reply Call(port::DriverPort& port, port::PortHandle h, std::uint32_t code,
           const std::vector<std::uint8_t>& in, std::uint32_t outSize) {
  Reply r;
  // Sized for the larger direction, since one buffer serves both: 10 bytes in and 152 out make
  // 152, with the rest zero.
  r.data.assign(std::max<std::size_t>(in.size(), outSize), 0);
  std::copy(in.begin(), in.end(), r.data.begin());
  // Cleared first, so a failing call that sets no error reports 0 rather than an older one.
  port::SetLastSystemError(0);
  r.ok = port.IoControl(h, code, in.empty() ? nullptr : r.data.data(),
                        static_cast<std::uint32_t>(in.size()),
                        outSize == 0 ? nullptr : r.data.data(), outSize, r.bytesReturned);
  r.error = r.ok ? 0 : port::GetLastSystemError();
  return r;
}

std::vector<std::uint8_t> DeviceInformationRequest() {
  std::vector<std::uint8_t> b(96, 0);
  b[0] = 17;
  return b;
}

std::vector<std::uint8_t> ControlRequestBuffer(std::uint8_t type, std::uint8_t request,
                                               std::uint16_t value, std::uint16_t index,
                                               std::uint16_t length) {
  // Eight header bytes, at least 512 for data, and 2 more: length 64 gives 522 bytes, length 1000
  // gives 1010.
  std::vector<std::uint8_t> b(8 + std::max<std::size_t>(length, 512) + 2, 0);
  b[0] = type;
  b[1] = request;
  port::wire::PutU16(&b[2], value);
  port::wire::PutU16(&b[4], index);
  port::wire::PutU16(&b[6], length);
  return b;
}

std::vector<std::uint8_t> StringDescriptorRequest(std::uint8_t index) {
  std::vector<std::uint8_t> b(530, 0);
  b[0] = 3;
  b[1] = index;
  port::wire::PutU32(&b[4], 514);
  return b;
}

Reply ReadConfiguration(port::DriverPort& port, port::PortHandle h) {
  return Call(port, h, Code(fn::ReadConfiguration), std::vector<std::uint8_t>(152, 0), 152);
}

Reply WriteConfiguration(port::DriverPort& port, port::PortHandle h, const ChipConfiguration& c) {
  const ChipConfigurationBytes bytes = Serialize(c);
  return Call(port, h, Code(fn::WriteConfiguration),
              std::vector<std::uint8_t>(bytes.begin(), bytes.end()), 152);
}

Reply EraseConfiguration(port::DriverPort& port, port::PortHandle h) {
  return Call(port, h, Code(fn::EraseConfiguration), std::vector<std::uint8_t>(152, 0), 152);
}

Reply DeviceInformation(port::DriverPort& port, port::PortHandle h) {
  return Call(port, h, Code(fn::DeviceInformation), DeviceInformationRequest(), 96);
}

std::uint32_t U32At(const Reply& r, std::size_t offset) {
  // A field past the end reads as 0xDEADBEEF, so a short reply fails a comparison; in 96 bytes,
  // offset 92 is the last that fits.
  return offset + 4 <= r.data.size() ? port::wire::GetU32(&r.data[offset]) : 0xDEADBEEF;
}

std::string TextAt(const Reply& r, std::size_t offset, std::size_t size) {
  std::string s;
  for (std::size_t i = offset; i < offset + size && i < r.data.size() && r.data[i] != 0; ++i)
    s.push_back(static_cast<char>(r.data[i]));
  return s;
}

ChipConfiguration CustomRecord(std::uint16_t vid, std::uint16_t pid, std::u16string_view serial,
                               std::u16string_view description) {
  ChipConfiguration c = DefaultConfiguration();
  c.VendorID = vid;
  c.ProductID = pid;
  BuildStringDescriptors(c, u"EMUL", description, serial);
  return c;
}

std::vector<port::InterfaceEntry> Entries(port::DriverPort& port) {
  std::vector<port::InterfaceEntry> entries;
  // A failed enumeration looks the same as an empty one; partial entries are dropped.
  if (!port.Enumerate(port::kBridgeInterfaceClass, entries)) entries.clear();
  return entries;
}

}  // namespace kl80x::test
