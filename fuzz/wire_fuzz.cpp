// SPDX-License-Identifier: MIT
// The frame decoder and the entry names of the emulated port's protocol, on any bytes.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "kl80x/port/wire.h"

namespace wire = kl80x::port::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kl80x::fuzz::Input in(data, size);
  wire::HeaderBytes bytes{};
  const auto head = in.Take(wire::kHeaderSize);
  std::memcpy(bytes.data(), head.data(), head.size());
  const std::uint32_t outSize = in.U32();

  if (const auto h = wire::Decode(bytes)) {
    // Every byte of a frame is either checked or carried, so a frame that decodes encodes back
    // to itself.
    if (wire::Encode(*h) != bytes) kl80x::fuzz::Fail("a decoded frame encodes differently");
    if (h->payloadLength > wire::kMaxBufferSize) kl80x::fuzz::Fail("payload above the limit");
    if (h->kind == wire::FrameKind::Reply && h->status != 0 && h->payloadLength != 0)
      kl80x::fuzz::Fail("a failed reply carries a payload");
    if (wire::FitsRequest(*h, outSize) &&
        (h->kind != wire::FrameKind::Reply || h->bytesReturned > outSize))
      kl80x::fuzz::Fail("FitsRequest took a reply that does not fit");
  }

  const std::string_view name = kl80x::fuzz::AsText(in.Rest());
  if (const auto e = wire::ParseInterfaceEntryName(name)) {
    const auto again =
        wire::ParseInterfaceEntryName(wire::InterfaceEntryName(e->slot, e->instance));
    if (!again || again->slot != e->slot || again->instance != e->instance)
      kl80x::fuzz::Fail("an entry name does not survive its own format");
  }
  return 0;
}
