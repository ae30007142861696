// SPDX-License-Identifier: MIT
// The QR code comes from Debian's libqrencode: its Reed-Solomon coding and mask choice are more
// than a label should carry a copy of.
#include "label_svg.h"

#include <algorithm>

#include "kl80x/log/format.h"
#include "kl80x/production/text.h"
#include "qr_encoder.h"

namespace kl80x::cli {
namespace {

// Millimetres with three decimals, from thousandths.
std::string Mm(long long thousandths) {
  return std::to_string(thousandths / 1000) + "." +
         Format("%03d", static_cast<int>(thousandths % 1000));
}

// The length of the UTF-8 sequence at `s[i]`, or 0 when none starts there.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  std::size_t n = 0;
  unsigned low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF)
    n = 2;
  else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string XmlText(std::string_view text) {
  // XML 1.0 has neither broken UTF-8 nor control characters but tab and the line breaks, and a
  // label needs none of them: each becomes U+FFFD.
  std::string valid;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8Length(text, i);
    const bool control = n == 1 && (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7F);
    if (n == 0 || control)
      valid += "\xEF\xBF\xBD";
    else
      valid.append(text.substr(i, n));
    i += n == 0 ? 1 : n;
  }
  return production::EscapeMarkup(valid);
}

tl::expected<std::string, std::string> LabelSvg(const LabelContent& content) {
  if (content.serial.empty()) return tl::unexpected(std::string("a label needs a serial number"));
  // Level M: a label may get scratched, and a serial of a few dozen bytes still fits a small code.
  const auto code = EncodeQr(content.serial);
  if (!code) return tl::unexpected(code.error());
  const int width = code->width;
  const int modules = width + 2 * kLabelQuietModules;
  // Everything in thousandths of a millimetre, so that the numbers are exact in the text.
  const long long margin = 2000;
  const long long side = kLabelQrSideMm * 1000LL;
  const long long top = (kLabelHeightMm * 1000LL - side) / 2;
  const long long module = side / modules;
  const long long qrLeft = margin + (side - module * modules) / 2;
  const long long qrTop = top + (side - module * modules) / 2;

  std::string svg;
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += Format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%dmm\" height=\"%dmm\" "
      "viewBox=\"0 0 %d %d\">\n",
      kLabelWidthMm, kLabelHeightMm, kLabelWidthMm, kLabelHeightMm);
  svg += "<title>" + XmlText(content.serial) + "</title>\n";
  svg += Format("<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", kLabelWidthMm,
                kLabelHeightMm);
  // The dark modules, a row's runs as one rectangle each, in module units.
  svg += "<path fill=\"#000000\" shape-rendering=\"crispEdges\" transform=\"translate(" +
         Mm(qrLeft + kLabelQuietModules * module) + " " + Mm(qrTop + kLabelQuietModules * module) +
         ") scale(" + Mm(module) + ")\" d=\"";
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width;) {
      if ((code->modules[static_cast<std::size_t>(y * width + x)] & 1) == 0) {
        ++x;
        continue;
      }
      int run = 0;
      while (x + run < width &&
             (code->modules[static_cast<std::size_t>(y * width + x + run)] & 1) != 0)
        ++run;
      svg += Format("M%d %dh%dv1h-%dz", x, y, run, run);
      x += run;
    }
  }
  svg += "\"/>\n";
  // The serial beside the code, as large as its length lets it be in a monospaced face (a
  // character is about 0.6 of the size wide).
  const long long textLeft = margin + side + 2000;
  const long long textWidth = kLabelWidthMm * 1000LL - textLeft - margin;
  const long long characters =
      std::max<long long>(1, static_cast<long long>(content.serial.size()));
  const long long size = std::min<long long>(5000, textWidth * 10 / (6 * characters));
  const std::string font = "font-family=\"DejaVu Sans Mono, monospace\"";
  svg += "<text x=\"" + Mm(textLeft) + "\" y=\"" + Mm(kLabelHeightMm * 500LL + size / 3) + "\" " +
         font + " font-size=\"" + Mm(size) + "\" font-weight=\"bold\">" + XmlText(content.serial) +
         "</text>\n";
  if (!content.order.empty()) {
    svg += "<text x=\"" + Mm(textLeft) + "\" y=\"" + Mm(kLabelHeightMm * 500LL + size / 3 + 4500) +
           "\" " + font + " font-size=\"2.500\">" + XmlText("Order " + content.order) + "</text>\n";
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace kl80x::cli
