// SPDX-License-Identifier: MIT
#include "temporary_name.h"

namespace kl80x::platform {
namespace {

// Makes the suffix of a temporary name from random bytes and recognises such names again by the
// same alphabet.
constexpr std::string_view kNameLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

namespace detail {

std::string TemporarySuffix(const SuffixBytes& random) {
  std::string out = ".";
  // With 62 letters, byte 61 gives 9 and byte 62 wraps to A.
  for (unsigned char b : random) out += kNameLetters[b % kNameLetters.size()];
  return out;
}

}  // namespace detail

bool IsTemporaryFileOf(std::string_view name, std::string_view target) {
  // The size test comes first, so name[target.size()] exists when it is read.
  if (name.size() != target.size() + kTemporarySuffixSize ||
      name.substr(0, target.size()) != target || name[target.size()] != '.')
    return false;
  for (char c : name.substr(target.size() + 1))
    if (kNameLetters.find(c) == std::string_view::npos) return false;
  return true;
}

}  // namespace kl80x::platform
