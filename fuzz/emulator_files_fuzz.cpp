// SPDX-License-Identifier: MIT
// What the emulator reads at start: an option list, a scenario file and a bridge's state file,
// through to powered-up bridges, each of which must then answer every read-side request the
// library makes. The input is the three parts, each ended by a line "==" (options one per line).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "chip.h"
#include "driver_codes.h"
#include "fuzz_support.h"
#include "kl80x/config/power_up_rules.h"
#include "kl80x/port/wire.h"
#include "options.h"

namespace {

using namespace kl80x;
using port::wire::PutU16;
using port::wire::PutU32;

// Turns one input into scratch files and a parsed command line, then builds a chip for each
// configured bridge up to a limit and calls its Handle directly, without sockets or a serving
// thread. A refused command line or a mode other than Serve ends the run before a chip exists. The
// scratch files keep their names from run to run, so they are rewritten before use.
constexpr std::size_t kMaxBridgesServed = 4;

// Truncation matters because the same path is written again and again: a shorter text must not
// keep the tail of a longer one. The loop carries on after a partial write.
void WriteFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fuzz::Fail("cannot write a scratch file");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) fuzz::Fail("cannot write a scratch file");
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
}

// The next part of the input, up to a line "==" (or the end).
std::string_view NextPart(std::string_view& rest) {
  // The marker includes the line feed before it, so an empty part still needs its own:
  // "a\n==\n\n==\nb" gives "a", an empty part and "b", while "==\n" at the very start of the input
  // is ordinary text.
  const std::size_t end = rest.find("\n==\n");
  const std::string_view part = rest.substr(0, end);
  // Without a marker the whole remainder is this part, and the parts after it come out empty.
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 4);
  return part;
}

// Lays out a USB setup packet in the first 8 bytes, 0xC0 being a vendor request to the device that
// reads data; the rest stays zero. The size must be at least 8, or the writes run past the buffer.
std::vector<std::uint8_t> ControlSetup(std::uint8_t request, std::uint16_t value,
                                       std::uint16_t index, std::size_t size) {
  std::vector<std::uint8_t> b(size, 0);
  b[0] = 0xC0;
  b[1] = request;
  PutU16(&b[2], value);
  PutU16(&b[4], index);
  PutU16(&b[6], 4);
  return b;
}

// Sends one request the library makes and checks that it succeeds with a whole answer.
void Expect(emulator::EmulatedChip& chip, std::uint32_t function, std::vector<std::uint8_t> in,
            std::uint32_t outSize, const char* what) {
  const emulator::DriverReply r = chip.Handle(emulator::DriverCode(function), in, outSize);
  // A read must not ask for a restart either, so that flag fails the check just as a short answer
  // does.
  if (r.status != 0 || r.data.size() != outSize || r.restart) fuzz::Fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir scratch;
  std::string_view rest = fuzz::AsText({data, size});
  const std::string_view optionText = NextPart(rest);
  const std::string_view scenarioText = NextPart(rest);
  const std::string_view stateBytes = rest;

  std::vector<std::string> args;
  for (std::size_t start = 0; start < optionText.size();) {
    // min turns "not found" into the end of the text, so a last line without a line feed still
    // counts. Empty lines become empty arguments: "a\n\nb" gives three.
    const std::size_t end = std::min(optionText.find('\n', start), optionText.size());
    args.emplace_back(optionText.substr(start, end - start));
    start = end + 1;
  }
  // An empty part adds no option, so inputs can also exercise the option list alone.
  if (!scenarioText.empty()) {
    const std::string scenario = scratch.Path() + "/scenario.json";
    WriteFile(scenario, scenarioText);
    args.push_back("--scenario");
    args.push_back(scenario);
  }
  emulator::Options options;
  std::string error;
  if (!emulator::ParseCommandLine(args, options, error)) {
    // Refusing the input is a normal outcome; refusing it without a message is not.
    if (error.empty()) fuzz::Fail("a refused command line says nothing");
    return 0;
  }
  if (options.mode != emulator::Options::Mode::Serve) return 0;

  const std::string flashPath = scratch.Path() + "/bridge.rec";
  for (std::size_t i = 0; i < options.bridges.size() && i < kMaxBridgesServed; ++i) {
    const emulator::BridgeSpec& spec = options.bridges[i];
    // Written anew for each bridge, because the one before may have stored its own record in this
    // file.
    WriteFile(flashPath, stateBytes);
    emulator::FlashStore flash(flashPath);
    // A record from the options goes into the flash before the chip is built on it; a bridge
    // without one starts from the input's state bytes.
    if (spec.record && !flash.Store(*spec.record)) fuzz::Fail("cannot program the flash");
    emulator::EmulatedChip chip(spec.properties, flash);

    // What it runs: the stored record only when the firmware's rules take it.
    const ChipConfiguration& running = chip.Running();
    // A custom record runs exactly when there is no refusal; either one without the other is a
    // failure.
    if (chip.RunningCustom() != (chip.Refusal() == nullptr))
      fuzz::Fail("the status byte disagrees with the power-up decision");
    // The rules are checked on a copy with this field cleared, so its value cannot decide the
    // result and the chip's own record stays as it is. A result that tests true means refused.
    ChipConfiguration plain = running;
    plain.FlashEEPROMDetection = 0;
    if (CheckPowerUpRules(plain)) fuzz::Fail("the bridge runs a record the firmware refuses");

    Expect(chip, port::fn::Probe, {1, 2, 3, 4}, 4, "Probe");
    std::vector<std::uint8_t> info(96, 0);
    info[0] = 17;
    Expect(chip, port::fn::DeviceInformation, info, 96, "DeviceInformation");
    Expect(chip, port::fn::DriverVersion, {}, 4, "DriverVersion");
    Expect(chip, port::fn::ReadConfiguration, std::vector<std::uint8_t>(152, 0), 152,
           "ReadConfiguration");
    Expect(chip, port::fn::DeviceDescriptor, std::vector<std::uint8_t>(18, 0), 18,
           "DeviceDescriptor");
    Expect(chip, port::fn::ControlRequest, ControlSetup(0xF1, 0, 0, 14), 14, "firmware version");
    Expect(chip, port::fn::ControlRequest, ControlSetup(3, 0x0001, 0x8400, 522), 522, "register");
    for (std::uint8_t index = 1; index <= 3; ++index) {
      // The buffer is made anew for each index and passed by value, so nothing carries over from
      // one request to the next.
      std::vector<std::uint8_t> request(530, 0);
      request[0] = 3;
      request[1] = index;
      PutU32(&request[4], 514);
      Expect(chip, port::fn::StringDescriptor, request, 530, "StringDescriptor");
    }
    // With an output size of 0, even one byte in the reply fails.
    Expect(chip, port::fn::ConfirmOpen, {}, 0, "ConfirmOpen");
    // Texts of exactly 15 and 31 characters still pass.
    if (chip.SerialNumber().size() > 15 || chip.Description().size() > 31)
      fuzz::Fail("an identity text longer than its field");
  }
  return 0;
}
