// SPDX-License-Identifier: MIT
// The token file and the random source, on POSIX.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kl80x/dashboard/access.h"
#include "kl80x/platform/unique_fd.h"

namespace kl80x::dashboard {
namespace {

// A token file is a line of text; anything far longer is not one.
constexpr std::size_t kMaxTokenFile = 4096;

using Fd = platform::UniqueFd;

}  // namespace

// Checks the file before reading it and the text before handing it over. `token` is assigned only
// on success; on each failure it keeps its old value and `error` says why.
bool ReadTokenFile(const std::string& path, std::string& token, std::string& error) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. O_NONBLOCK
  // keeps a FIFO at this path from holding up the open until a writer comes, so that the type
  // check below can refuse it. O_CLOEXEC closes the descriptor in programs started by exec.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    error = "cannot open the token file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // The checks use the open descriptor and not the path, so they concern the same file that is
  // read below even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "the token file " + path + " is not a regular file";
    return false;
  }
  // The octal mask covers the group and other permission bits: mode 0600 leaves 0 and passes, 0640
  // leaves 040 and is refused. The owner must be the effective user of the process.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    error = "the token file " + path +
            " is open to others: it must belong to this user and have no group or other "
            "permissions (chmod 600)";
    return false;
  }
  std::string text;
  std::array<char, 512> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A signal can interrupt the read before any data arrives; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read the token file " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    // The limit is tested after each block, so the text never grows beyond 4096 + 512 bytes,
    // however long the file is.
    if (text.size() > kMaxTokenFile) {
      error = "the token file " + path + " is longer than a token";
      return false;
    }
  }
  // An editor usually ends the line with a newline, which is not part of the token. Trimming comes
  // before the character check below, which would refuse that newline.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  // After the trimming, a line end still in the text means a second line, so this check also
  // enforces that the file holds a single line.
  for (char c : text) {
    if (c <= ' ' || c == 0x7F) {
      error = "the token in " + path + " holds a blank or a control character";
      return false;
    }
  }
  // The length counts after trimming, so an empty file or one of blank lines ends here with length
  // 0.
  if (text.size() < kMinTokenLength) {
    error = "the token in " + path + " is shorter than " + std::to_string(kMinTokenLength) +
            " characters";
    return false;
  }
  token = std::move(text);
  return true;
}

// Collects 32 bytes, then spells them as 64 lowercase digits. It throws when the system gives no
// random bytes, so callers never get a short or predictable value.
std::string RandomHex() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may deliver fewer bytes than asked for, so each call continues at `got` and asks
    // only for the rest.
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without randomness there is no safe session to hand out.
    if (n < 0) throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first, so each byte gives two digits even when it is small: 0xA7 becomes "a7" and
    // 0x05 becomes "05".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace kl80x::dashboard
