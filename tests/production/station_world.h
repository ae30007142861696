// SPDX-License-Identifier: MIT
// A station of the end-to-end tests: its own emulator process with its bridges and its own
// kl80x-cli, and what its chips hold.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "kl80x/config/chip_configuration.h"
#include "kl80x/production/text.h"
#include "kl80x/test/cli_station.h"
#include "kl80x/test/emulator_process.h"
#include "kl80x/test/temp_dir.h"

namespace kl80x::test {

struct StationWorld {
  StationWorld(const std::string& root, int bridges, int restartMs)
      : emulator(Dir(root, "/emu")), cli(Dir(root, "/cli"), emulator.DeviceDir()) {
    started = emulator.Start(
        {"--bridges", std::to_string(bridges), "--restart-ms", std::to_string(restartMs)});
  }
  static std::string Dir(const std::string& root, const char* sub) {
    ::mkdir(root.c_str(), 0700);
    ::mkdir((root + sub).c_str(), 0700);
    return root + sub;
  }
  // The serial number each bridge now runs, by device-instance number, from `ctl list`.
  std::map<std::uint32_t, std::string> RunningSerials() {
    std::map<std::uint32_t, std::string> serials;
    std::istringstream lines(emulator.Ctl({"list"}).out);
    for (std::string line; std::getline(lines, line);) {
      const auto i = line.find("instance="), s = line.find(" serial=");
      if (i == std::string::npos || s == std::string::npos) continue;
      const auto end = line.find(' ', s + 8);
      serials[static_cast<std::uint32_t>(std::stoul(line.substr(i + 9)))] =
          line.substr(s + 8, end - s - 8);
    }
    return serials;
  }
  // How many bridges are attached now: the sockets in the emulator's class folder.
  std::size_t Present() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(emulator.ClassFolder(), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      n += it->is_socket() ? 1 : 0;  // the emulator's lock file is no bridge
    return n;
  }
  // Every chip's stored record, one `ctl dump` each, in slot order.
  std::string Dumps(int bridges) {
    std::string all;
    for (int i = 0; i < bridges; ++i) all += emulator.Ctl({"dump", std::to_string(i)}).out;
    return all;
  }

  EmulatorProcess emulator;
  CliStation cli;
  bool started = false;
};

// The default record with a product text of its own, as 304 hex digits.
inline std::string WriteBoardTemplate(const std::string& path,
                                      std::u16string_view manufacturer = u"TORV") {
  ChipConfiguration record = DefaultConfiguration();
  BuildStringDescriptors(record, manufacturer, u"Production line board", u"0");
  WriteFile(path, production::HexText(Serialize(record)) + "\n");
  return path;
}

}  // namespace kl80x::test
