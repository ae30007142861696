// SPDX-License-Identifier: MIT
// A board's label as SVG, ready to print: its serial number as text and as a QR code.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kl80x::cli {

// The label's size and the QR code's place on it. The QR code keeps a quiet zone of
// kLabelQuietModules light modules on every side, inside its square.
inline constexpr int kLabelWidthMm = 62;
inline constexpr int kLabelHeightMm = 29;
inline constexpr int kLabelQrSideMm = 25;  // the square that holds the code and its quiet zone
inline constexpr int kLabelQuietModules = 4;

struct LabelContent {
  std::string serial = {};  // encoded in the QR code as its bytes (UTF-8), and printed
  std::string order = {};   // printed under the serial when not empty
};

// The SVG document of the label. Texts are escaped for XML; a byte that is not valid UTF-8 or a
// control character is shown as U+FFFD. Fails when the QR code cannot hold the serial.
tl::expected<std::string, std::string> LabelSvg(const LabelContent& content);

// `text` escaped as XML character data or an attribute value, as above.
std::string XmlText(std::string_view text);

}  // namespace kl80x::cli
