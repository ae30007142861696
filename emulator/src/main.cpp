// SPDX-License-Identifier: MIT
// kl80x-emulator: serves emulated KL80X bridges, or sends a control command to a running one.
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "control_client.h"
#include "kl80x/log/format.h"
#include "kl80x/port/device_directory.h"
#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
  using namespace kl80x::emulator;
  const std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  std::string error;
  if (!ParseCommandLine(args, options, error)) {
    std::fprintf(stderr, "kl80x-emulator: %s (see --help)\n", error.c_str());
    return 2;
  }
  if (options.mode == Options::Mode::Help || options.mode == Options::Mode::Version) {
    const std::string text = options.mode == Options::Mode::Help ? UsageText() : VersionText();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  const std::string deviceDirectory = kl80x::port::DeviceDirectory();
  if (deviceDirectory.empty()) {
    std::fputs(
        "kl80x-emulator: no device directory: set ZEBL_DEVICE_DIR, XDG_RUNTIME_DIR or HOME\n",
        stderr);
    return options.mode == Options::Mode::Control ? 2 : 1;
  }
  if (options.mode == Options::Mode::Control) {
    return RunControlClient(options.controlArgs, deviceDirectory);
  }

  // Signals arrive through a descriptor of the poll loop, never in the middle of its work.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  const int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  signal(SIGPIPE, SIG_IGN);
  // Every bridge and client takes a descriptor: allow as many as the hard limit does.
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (stopFd < 0) {
    std::perror("kl80x-emulator: signalfd");
    return 1;
  }

  const std::size_t count = options.bridges.size();
  Server server(std::move(options), deviceDirectory);
  if (!server.Start(error)) {
    std::fprintf(stderr, "kl80x-emulator: %s\n", error.c_str());
    return 1;
  }
  const std::string ready =
      kl80x::Format("kl80x-emulator: serving %u bridge(s) in %s\n", count, deviceDirectory);
  std::fwrite(ready.data(), 1, ready.size(), stdout);
  std::fflush(stdout);
  server.Run(stopFd);
  server.Stop();
  ::close(stopFd);
  return 0;
}
