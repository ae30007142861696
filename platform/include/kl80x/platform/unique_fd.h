// SPDX-License-Identifier: MIT
// The owner of one file descriptor (a C runtime descriptor on Windows, which in turn owns its
// system handle), for every file, socket and folder the programs and the port open.
#pragma once

namespace kl80x::platform {

// Closes `fd`; true when the close succeeded (a late write error shows here).
bool CloseDescriptor(int fd);

// Closes the descriptor it holds on every path out. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; this no longer closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what it holds (errors ignored) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) CloseDescriptor(fd_);
    fd_ = fd;
  }
  // Closes now and tells whether the close succeeded; false when nothing was held.
  bool Close() {
    const int fd = release();
    return fd >= 0 && CloseDescriptor(fd);
  }

 private:
  int fd_ = -1;
};

}  // namespace kl80x::platform
