// SPDX-License-Identifier: MIT
// What the fuzz programs share: a reader that takes typed values off the input, a private
// scratch folder, and a logger that formats every line but keeps none.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "kl80x/log/logger.h"

namespace kl80x::fuzz {

// Takes values off the front of the fuzzer's input; past its end every value is zero.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Empty() const { return pos_ >= size_; }
  std::size_t Left() const { return size_ - pos_; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(U16()) | (std::uint32_t{U16()} << 16); }
  // At most `n` bytes, fewer when the input ends first.
  std::span<const std::uint8_t> Take(std::size_t n) {
    const std::size_t k = n < Left() ? n : Left();
    const std::span<const std::uint8_t> s(data_ + pos_, k);
    pos_ += k;
    return s;
  }
  std::span<const std::uint8_t> Rest() { return Take(Left()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

inline std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A fault that the sanitizers would not see: say what broke and stop, so that libFuzzer keeps
// the input.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// A private folder (mode 0700) for the life of the process, on memory-backed storage when the
// machine has it, so that flushed writes stay cheap.
class ScratchDir {
 public:
  ScratchDir() {
    std::string base = "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string pattern = base + "/kl80x-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot create a scratch folder");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Installs, once, a logger that formats every line as the program would and throws it away:
// no pane, no standard output, and a file name in a folder that does not exist.
inline void InstallQuietLogger() {
  static const std::unique_ptr<CLogger> logger = [] {
    LoggerEnvironment env;
    env.now = [] { return LocalTime{2024, 3, 5, 9, 4, 7, 42}; };
    env.threadId = [] { return std::uint32_t{4512}; };
    env.writeStdout = [](std::string_view) {};
    env.fileName = "/nonexistent-kl80x-fuzz/KL80XChipConfigurationProg.log";
    auto l = std::make_unique<CLogger>(nullptr, std::move(env));
    g_pLogger = l.get();
    return l;
  }();
  (void)logger;
}

}  // namespace kl80x::fuzz
