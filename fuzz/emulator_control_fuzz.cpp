// SPDX-License-Identifier: MIT
// The emulator's control commands: the input is a few requests, one per line, each argument
// ended by a NUL as `ctl` sends them, run on a fresh emulator with two bridges. After them the
// read-side commands must still answer.
#include <cstdint>
#include <string>
#include <vector>

#include "emulator_server.h"

namespace {

using namespace kl80x;

constexpr std::size_t kMaxCommands = 8;

// Splits one request as the server does: every argument ends in a NUL; a tail without one is
// taken as the last argument, which the server would refuse as malformed instead.
std::vector<std::string> Arguments(std::string_view line) {
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() && start == i) break;
    if (i == line.size() || line[i] == '\0') {
      args.emplace_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir scratch;
  fuzz::ServedEmulator served(scratch, 2);
  emulator::Server& server = served.Server();

  std::string_view rest = fuzz::AsText({data, size});
  std::string output;
  for (std::size_t n = 0; n < kMaxCommands && !rest.empty(); ++n) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const bool ok = server.Execute(Arguments(line), output);
    if (!ok && output.empty()) fuzz::Fail("a refused command says nothing");
  }
  if (!server.Execute({"list"}, output)) fuzz::Fail("list failed");
  // One line per bridge, whatever texts the bridges carry; an unplugged bridge is still listed.
  std::size_t lines = 0;
  for (char c : output) lines += c == '\n';
  if (lines < 2 || output.back() != '\n') fuzz::Fail("list lost a bridge's line");
  if (!server.Execute({"dump", "0"}, output)) fuzz::Fail("dump of a bridge's own flash failed");
  if (!server.Execute({"identities"}, output)) fuzz::Fail("identities failed");
  return 0;
}
