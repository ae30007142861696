// SPDX-License-Identifier: MIT
// The USB identity the bridge driver binds: one vendor with the KL800's and the KL801's product.
#pragma once

#include <cstdint>

namespace kl80x {

inline constexpr std::uint16_t kBridgeVendorId = 0x3C5A;
inline constexpr std::uint16_t kKL800ProductId = 0x7A30;
inline constexpr std::uint16_t kKL801ProductId = 0x7A31;

// True for the vendor with either product: the pairs the driver binds.
constexpr bool IsDriverIdentity(std::uint16_t vendorId, std::uint16_t productId) {
  return vendorId == kBridgeVendorId &&
         (productId == kKL800ProductId || productId == kKL801ProductId);
}

}  // namespace kl80x
