// SPDX-License-Identifier: MIT
// The encoder is looked up by its soname, as the dynamic loader would look up a linked library:
// it is a system library, not one of this program's modules. Its header gives the entries'
// types, so that a changed interface fails the build.
#include <dlfcn.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "qr_encoder.h"

namespace kl80x::cli {

// Turns bytes into a QR symbol through a library opened at run time. QrLibrary::Load opens it and
// finds its two entries, Encode calls them, and the destructor closes the library. ProcessEncoder
// holds one such library, or the error from loading it, for QrEncoderProblem and EncodeQr to
// share, while EncodeQrWith loads its own and drops it on return. Failures travel as text inside
// tl::expected.
const char* const kQrEncoderLibrary = KL80X_QRENCODE_SONAME;
const char* const kQrEncoderPackage = KL80X_QRENCODE_PACKAGE;

namespace {

using EncodeData = decltype(&QRcode_encodeData);
using FreeCode = decltype(&QRcode_free);

// One loaded encoder library; it gives its handle back when it goes.
class QrLibrary {
 public:
  static tl::expected<QrLibrary, std::string> Load(const std::string& name) {
    QrLibrary library;
    // RTLD_NOW resolves the library's functions here, so one that is missing becomes an error to
    // report instead of ending the process at a later call. RTLD_LOCAL keeps its symbols from
    // serving libraries loaded afterwards.
    library.handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle_ == nullptr) {
      const char* why = ::dlerror();
      return tl::unexpected(Missing(name, why != nullptr ? why : "it cannot be loaded"));
    }
    library.encode_ = reinterpret_cast<EncodeData>(::dlsym(library.handle_, "QRcode_encodeData"));
    library.free_ = reinterpret_cast<FreeCode>(::dlsym(library.handle_, "QRcode_free"));
    // Returning from here destroys `library`, which closes the handle already opened.
    if (library.encode_ == nullptr || library.free_ == nullptr)
      return tl::unexpected(Missing(name, "it lacks QRcode_encodeData or QRcode_free"));
    return library;
  }

  // The source is left with a null handle, so its destructor closes nothing and the library stays
  // loaded for the new owner.
  QrLibrary(QrLibrary&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)),
        encode_(std::exchange(other.encode_, nullptr)),
        free_(std::exchange(other.free_, nullptr)) {}
  QrLibrary& operator=(QrLibrary&&) = delete;
  // Each object answers for one dlopen; a copy would call dlclose twice for it.
  QrLibrary(const QrLibrary&) = delete;
  QrLibrary& operator=(const QrLibrary&) = delete;
  ~QrLibrary() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }

  tl::expected<QrSymbol, std::string> Encode(std::string_view bytes) const {
    // Cleared so that a value found after a failure is not left over from an earlier call.
    errno = 0;
    // The length is passed on its own, so `bytes` needs no terminating zero. Version 0 lets the
    // library pick the smallest symbol that fits.
    QRcode* code = encode_(static_cast<int>(bytes.size()),
                           reinterpret_cast<const unsigned char*>(bytes.data()), 0, QR_ECLEVEL_M);
    if (code == nullptr) {
      // Saved before the message is built, since allocating strings may change errno.
      const int e = errno;
      return tl::unexpected("a serial number of " + std::to_string(bytes.size()) +
                            " bytes cannot be made a QR code: " +
                            (e == ERANGE ? std::string("it is too long") : std::strerror(e)));
    }
    QrSymbol symbol;
    symbol.width = code->width;
    // A negative width would turn into a huge size, so it counts as 0 and gives no modules. A
    // width of 21 copies 21 * 21 = 441 bytes.
    const std::size_t side = code->width > 0 ? static_cast<std::size_t>(code->width) : 0;
    symbol.modules.assign(code->data, code->data + side * side);
    // The symbol has its own copy by now; the library allocated `code`, so its own function has to
    // free it.
    free_(code);
    return symbol;
  }

 private:
  QrLibrary() = default;

  static std::string Missing(const std::string& name, const std::string& why) {
    std::string said =
        "labels need the QR encoder " + name + ", which cannot be loaded (" + why + ")";
    // Compares the text, not the pointer. Another library or path gets no hint, as the package
    // would not install it.
    if (name == kQrEncoderLibrary)
      said += "; the package " + std::string(kQrEncoderPackage) + " installs it";
    return said;
  }

  void* handle_ = nullptr;
  EncodeData encode_ = nullptr;
  FreeCode free_ = nullptr;
};

const tl::expected<QrLibrary, std::string>& ProcessEncoder() {
  // Loaded by the first caller, while other threads wait for it. A failure is kept as well: later
  // calls return the same error without trying again.
  static const tl::expected<QrLibrary, std::string> encoder = QrLibrary::Load(kQrEncoderLibrary);
  return encoder;
}

}  // namespace

std::string QrEncoderProblem() {
  return ProcessEncoder() ? std::string() : ProcessEncoder().error();
}

tl::expected<QrSymbol, std::string> EncodeQr(std::string_view bytes) {
  const auto& encoder = ProcessEncoder();
  if (!encoder) return tl::unexpected(encoder.error());
  return encoder->Encode(bytes);
}

tl::expected<QrSymbol, std::string> EncodeQrWith(const std::string& library,
                                                 std::string_view bytes) {
  // Unloaded on return; the symbol stays valid because its modules are in a vector of its own.
  const auto encoder = QrLibrary::Load(library);
  if (!encoder) return tl::unexpected(encoder.error());
  return encoder->Encode(bytes);
}

}  // namespace kl80x::cli
