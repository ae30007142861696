// Owns one POSIX descriptor, for the POSIX files of the port and of the programs above it.
#pragma once

#include <unistd.h>

namespace kl80x::port {

// Closes the descriptor it holds on every path out.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over; this no longer closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and tells whether the close succeeded (a late write error shows here).
  bool Close() { return ::close(release()) == 0; }

 private:
  int fd_;
};

}  // namespace kl80x::port
