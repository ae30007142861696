// SPDX-License-Identifier: MIT
// The wire protocol between the emulated driver port and the bridge emulator: one Unix-domain
// stream connection per open bridge, carrying fixed-size frame headers and their payloads.
//
// Every frame starts with a 28-byte header, little-endian, encoded and decoded byte by byte:
//
//   offset  size  request            reply              greeting
//   0       4     magic "ZEBL"       magic              magic
//   4       2     version (1)        version            version
//   6       2     kind 1             kind 2             kind 3
//   8       4     sequence           sequence (echoed)  0
//   12      4     driver code        status (Windows error, 0 = success)
//   16      4     input size         bytes returned     0
//   20      4     output size        0                  device instance
//   24      4     payload length     payload length     0
//
// A request's payload is its input buffer (payload length = input size); a reply's payload is
// the part of the output buffer the driver filled (payload length = bytes returned, never more
// than the request's output size, and 0 when the status is not 0). Right after a connection is
// accepted the emulator sends one greeting: status 0 when the bridge is now open through this
// connection, or the sharing-violation error when another client holds it; a refused connection
// is closed after its greeting.
//
// Either side closes a connection that sends a frame it cannot trust (wrong magic, version or
// kind, a size above kMaxBufferSize, a payload length that does not match); a short read is a
// closed connection.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kl80x/bytes/little_endian.h"

namespace kl80x::port::wire {

inline constexpr std::uint32_t kMagic = 0x4C42455Au;  // bytes 'Z' 'E' 'B' 'L'
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 28;

// The largest input or output buffer either side accepts: a control request carries at most
// 65535 data bytes, 8 setup bytes and 2 spare ones.
inline constexpr std::uint32_t kMaxBufferSize = 65535 + 10;

enum class FrameKind : std::uint16_t { Request = 1, Reply = 2, Greeting = 3 };

struct FrameHeader {
  FrameKind kind = FrameKind::Request;
  std::uint32_t sequence = 0;
  std::uint32_t code = 0;           // request
  std::uint32_t status = 0;         // reply, greeting
  std::uint32_t inSize = 0;         // request
  std::uint32_t outSize = 0;        // request
  std::uint32_t bytesReturned = 0;  // reply
  std::uint32_t instance = 0;       // greeting
  std::uint32_t payloadLength = 0;

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

// Frames are little-endian, as every record here.
using le::GetU16;
using le::GetU32;
using le::PutU16;
using le::PutU32;

inline FrameHeader MakeRequest(std::uint32_t sequence, std::uint32_t code, std::uint32_t inSize,
                               std::uint32_t outSize) {
  FrameHeader h;
  h.kind = FrameKind::Request;
  h.sequence = sequence;
  h.code = code;
  h.inSize = inSize;
  h.outSize = outSize;
  h.payloadLength = inSize;
  return h;
}

inline FrameHeader MakeReply(std::uint32_t sequence, std::uint32_t status,
                             std::uint32_t bytesReturned) {
  FrameHeader h;
  h.kind = FrameKind::Reply;
  h.sequence = sequence;
  h.status = status;
  h.bytesReturned = status == 0 ? bytesReturned : 0;
  h.payloadLength = h.bytesReturned;
  return h;
}

inline FrameHeader MakeGreeting(std::uint32_t status, std::uint32_t instance) {
  FrameHeader h;
  h.kind = FrameKind::Greeting;
  h.status = status;
  h.instance = instance;
  return h;
}

inline HeaderBytes Encode(const FrameHeader& h) {
  HeaderBytes b{};
  PutU32(&b[0], kMagic);
  PutU16(&b[4], kVersion);
  PutU16(&b[6], static_cast<std::uint16_t>(h.kind));
  PutU32(&b[8], h.sequence);
  switch (h.kind) {
    case FrameKind::Request:
      PutU32(&b[12], h.code);
      PutU32(&b[16], h.inSize);
      PutU32(&b[20], h.outSize);
      break;
    case FrameKind::Reply:
      PutU32(&b[12], h.status);
      PutU32(&b[16], h.bytesReturned);
      break;
    case FrameKind::Greeting:
      PutU32(&b[12], h.status);
      PutU32(&b[20], h.instance);
      break;
  }
  PutU32(&b[24], h.payloadLength);
  return b;
}

// The header in `b`, or nothing when it is not a well-formed frame of this protocol: wrong magic
// or version, an unknown kind, a size above kMaxBufferSize, or a payload length that does not
// match the sizes it carries. Whether a reply fits its request is for the receiver to check
// (FitsRequest).
inline std::optional<FrameHeader> Decode(std::span<const std::uint8_t, kHeaderSize> b) {
  if (GetU32(&b[0]) != kMagic || GetU16(&b[4]) != kVersion) return std::nullopt;
  FrameHeader h;
  const std::uint16_t kind = GetU16(&b[6]);
  h.sequence = GetU32(&b[8]);
  h.payloadLength = GetU32(&b[24]);
  switch (kind) {
    case static_cast<std::uint16_t>(FrameKind::Request):
      h.kind = FrameKind::Request;
      h.code = GetU32(&b[12]);
      h.inSize = GetU32(&b[16]);
      h.outSize = GetU32(&b[20]);
      if (h.inSize > kMaxBufferSize || h.outSize > kMaxBufferSize || h.payloadLength != h.inSize)
        return std::nullopt;
      break;
    case static_cast<std::uint16_t>(FrameKind::Reply):
      h.kind = FrameKind::Reply;
      h.status = GetU32(&b[12]);
      h.bytesReturned = GetU32(&b[16]);
      if (h.bytesReturned > kMaxBufferSize || h.payloadLength != h.bytesReturned ||
          GetU32(&b[20]) != 0)
        return std::nullopt;
      if (h.status != 0 && h.bytesReturned != 0) return std::nullopt;
      break;
    case static_cast<std::uint16_t>(FrameKind::Greeting):
      h.kind = FrameKind::Greeting;
      h.status = GetU32(&b[12]);
      h.instance = GetU32(&b[20]);
      if (GetU32(&b[16]) != 0 || h.payloadLength != 0 || h.sequence != 0) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  return h;
}

// Whether a decoded reply may answer a request whose output buffer holds `outSize` bytes.
inline bool FitsRequest(const FrameHeader& reply, std::uint32_t outSize) {
  return reply.kind == FrameKind::Reply && reply.bytesReturned <= outSize;
}

// Names inside the device directory.
inline constexpr std::string_view kControlSocketName = "control";

// A bridge's entry in the interface-class folder: "<slot>-i<instance>", the slot as four digits
// so that name order is slot order, e.g. "0003-i1004". The instance number rides in the name so
// that an enumeration can tell it without connecting.
inline std::string InterfaceEntryName(std::uint32_t slot, std::uint32_t instance) {
  std::string s = std::to_string(slot);
  if (s.size() < 4) s.insert(0, 4 - s.size(), '0');
  return s + "-i" + std::to_string(instance);
}

// The slot and instance number of an entry name made by InterfaceEntryName; nothing for any
// other name (an instance of 0 is never given out, so it is refused as well).
struct EntryName {
  std::uint32_t slot = 0;
  std::uint32_t instance = 0;
};
inline std::optional<EntryName> ParseInterfaceEntryName(std::string_view name) {
  const auto parseNumber = [](std::string_view digits, std::uint32_t& out) {
    // Nine digits at most, and nothing but digits (from_chars takes no sign for an unsigned).
    if (digits.empty() || digits.size() > 9) return false;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, out);
    return ec == std::errc() && ptr == end;
  };
  const std::size_t dash = name.find("-i");
  if (dash == std::string_view::npos || dash < 4) return std::nullopt;
  EntryName e;
  if (!parseNumber(name.substr(0, dash), e.slot) || !parseNumber(name.substr(dash + 2), e.instance))
    return std::nullopt;
  if (e.instance == 0) return std::nullopt;
  return e;
}

}  // namespace kl80x::port::wire
