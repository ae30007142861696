// SPDX-License-Identifier: MIT
// The QR encoder, Debian's libqrencode, loaded when a label is made and not linked: only label
// uses it, and every other process of the program would map it (and the threads library it
// needs) at its start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace kl80x::cli {

// A QR symbol: `width` modules a side, row by row, each byte's bit 0 set for a dark module.
struct QrSymbol {
  int width = 0;
  std::vector<unsigned char> modules;
};

// The encoder's library as the dynamic loader looks it up (its soname), and the Debian package
// that installs it.
extern const char* const kQrEncoderLibrary;
extern const char* const kQrEncoderPackage;

// "" when the encoder can be loaded, else why not. It is loaded once and kept for the process.
std::string QrEncoderProblem();
// `bytes` as a QR symbol at error-correction level M from that encoder. Fails, saying why, when
// the encoder cannot be loaded or the bytes do not fit one symbol.
tl::expected<QrSymbol, std::string> EncodeQr(std::string_view bytes);
// The same from the library `library` (a soname or a path), loaded for this call alone.
tl::expected<QrSymbol, std::string> EncodeQrWith(const std::string& library,
                                                 std::string_view bytes);

}  // namespace kl80x::cli
