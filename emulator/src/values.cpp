// SPDX-License-Identifier: MIT
#include "values.h"

#include <algorithm>
#include <charconv>

#include "kl80x/config/identity.h"
#include "kl80x/log/format.h"

namespace kl80x::emulator {
namespace {

// Turns texts into numbers, levels and identity lists, and identity lists back into text. The
// number parsers all end in ParseBase, where from_chars takes no sign, space or prefix, and a
// leftover character, an overflow or a value above the maximum is refused with the output
// untouched. An identity is packed into one number, the vendor half on top, for parsing, lookup
// and printing alike.
bool ParseBase(std::string_view text, int base, std::uint32_t max, std::uint32_t& out) {
  if (text.empty()) return false;
  std::uint32_t v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v, base);
  if (ec != std::errc() || ptr != end || v > max) return false;
  out = v;
  return true;
}

// Something must follow the prefix: a bare "0x" is not stripped, and parsing then stops at the "x"
// and fails.
bool HasHexPrefix(std::string_view text) {
  return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

std::string IdentityText(std::uint32_t id) {
  return Format("0x%04X:0x%04X", id >> 16, id & 0xFFFFu);
}

}  // namespace

bool ParseDecimal(std::string_view text, std::uint32_t max, std::uint32_t& out) {
  return ParseBase(text, 10, max, out);
}

bool ParseHex(std::string_view text, std::uint32_t max, std::uint32_t& out) {
  // Only one prefix goes, so "0x0x10" is refused.
  if (HasHexPrefix(text)) text.remove_prefix(2);
  return ParseBase(text, 16, max, out);
}

bool ParseNumber(std::string_view text, std::uint32_t max, std::uint32_t& out) {
  return HasHexPrefix(text) ? ParseHex(text, max, out) : ParseDecimal(text, max, out);
}

bool ParseLevel(std::string_view text, bool& out) {
  if (text == "1" || text == "on") {
    out = true;
  } else if (text == "0" || text == "off") {
    out = false;
  } else {
    return false;
  }
  return true;
}

IdentityBinding IdentityBinding::Default() {
  IdentityBinding b;
  b.ids_ = {std::uint32_t{kBridgeVendorId} << 16 | kKL800ProductId,
            std::uint32_t{kBridgeVendorId} << 16 | kKL801ProductId};
  return b;
}

bool IdentityBinding::Binds(std::uint32_t id) const {
  // With any_ false and an empty list nothing is bound, which is what "none" produces.
  return any_ || std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

std::string IdentityBinding::Text() const {
  if (any_) return "any\n";
  std::string s;
  for (std::uint32_t id : ids_) s += IdentityText(id) + "\n";
  return s;
}

bool IdentityBinding::Parse(std::span<const std::string> items, std::string& error) {
  // Parsing fills a separate binding, so a bad item late in the list leaves the current one
  // unchanged.
  IdentityBinding b;
  bool word = false;
  for (const std::string& item : items) {
    std::string_view rest = item;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view one = rest.substr(0, comma);
      if (one == "any" || one == "none") {
        if (items.size() != 1 || comma != std::string_view::npos) {
          error = Format("\"%s\" stands alone in the identity list", one);
          return false;
        }
        b.any_ = one == "any";
        word = true;
      } else {
        const std::size_t colon = one.find(':');
        std::uint32_t vid = 0, pid = 0;
        if (colon == std::string_view::npos || !ParseHex(one.substr(0, colon), 0xFFFF, vid) ||
            !ParseHex(one.substr(colon + 1), 0xFFFF, pid)) {
          error = Format("bad identity: %s (VID:PID in hex, such as 0x3C5A:0x7A31)", one);
          return false;
        }
        const std::uint32_t id = vid << 16 | pid;
        // Binds serves as the duplicate check: "3C5A:7A31,0x3C5A:0x7A31" is stored once, as
        // 0x3C5A7A31.
        if (!b.Binds(id)) b.ids_.push_back(id);
      }
      if (comma == std::string_view::npos) break;
      // A trailing comma leaves an empty piece, which has no colon and is refused on the next
      // pass.
      rest.remove_prefix(comma + 1);
    }
  }
  // "none" also leaves the list empty, so the flag tells it from a call without items.
  if (!word && b.ids_.empty()) {
    error = "no identity given";
    return false;
  }
  *this = std::move(b);
  return true;
}

}  // namespace kl80x::emulator
