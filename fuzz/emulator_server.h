// SPDX-License-Identifier: MIT
// A fresh emulator server for one fuzz input: a private device and state folder, the serving
// loop on a thread of its own, and everything removed again at the end, so that no input sees
// what an earlier one left behind.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "fuzz_support.h"
#include "kl80x/port/driver_port.h"
#include "kl80x/port/wire.h"
#include "options.h"
#include "server.h"

namespace kl80x::fuzz {

class ServedEmulator {
 public:
  // `bridges` bridges at their defaults; restarts take no time, so a write's restart never
  // holds up the next input.
  ServedEmulator(const ScratchDir& scratch, std::size_t bridges)
      : deviceDir_(scratch.Path() + "/dev"), stateDir_(scratch.Path() + "/state") {
    emulator::Options options;
    options.bridges.resize(bridges);
    options.stateDirectory = stateDir_;
    options.restartMs = 0;
    server_.emplace(std::move(options), deviceDir_);
    std::string error;
    if (!server_->Start(error)) Fail(("the emulator did not start: " + error).c_str());
    if (::pipe(stop_) != 0) Fail("no pipe");
  }
  ~ServedEmulator() {
    if (thread_.joinable()) {
      const char b = 0;
      if (::write(stop_[1], &b, 1) != 1) Fail("cannot stop the serving loop");
      thread_.join();
    }
    server_.reset();
    ::close(stop_[0]);
    ::close(stop_[1]);
    std::error_code ec;
    std::filesystem::remove_all(stateDir_, ec);
  }
  ServedEmulator(const ServedEmulator&) = delete;
  ServedEmulator& operator=(const ServedEmulator&) = delete;

  emulator::Server& Server() { return *server_; }
  // Starts the serving loop; the server is the loop's alone from then on.
  void Serve() {
    thread_ = std::thread([this] { server_->Run(stop_[0]); });
  }
  std::string BridgePath(std::uint32_t slot) const {
    return deviceDir_ + "/" + std::string(port::kBridgeInterfaceClass) + "/" +
           port::wire::InterfaceEntryName(slot, 1001 + slot);
  }

 private:
  std::string deviceDir_, stateDir_;
  std::optional<emulator::Server> server_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace kl80x::fuzz
