// SPDX-License-Identifier: MIT
// The emulator killed with SIGKILL at random moments while the library writes a record, then
// started again on the same state folder, many times: the stored record is always the old one or
// the new one, never a mix, and its checksum is valid. KL80X_KILL_COUNT sets how many kills
// (default 25); KL80X_KILL_SEED repeats a run.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "kl80x/bridgelib/xq.h"
#include "kl80x/port/emulated_port.h"
#include "kl80x/test/emulator_process.h"
#include "kl80x/test/temp_dir.h"

namespace kl80x::test {
namespace {

std::uint64_t FromEnvironment(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

ChipConfiguration Record(const char16_t* serial, std::uint8_t interval, std::uint16_t power) {
  ChipConfiguration r = DefaultConfiguration();
  BuildStringDescriptors(r, u"KILL", u"Kill Test Bridge", serial);
  r.bInterval = interval;
  r.PowerConsumption = power;
  r.MSIOControl = kMSIOControlFixedBits | 0x33;
  return r;
}

std::string Hex(const ChipConfigurationBytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t v : b) {
    s += kDigits[v >> 4];
    s += kDigits[v & 15];
  }
  return s;
}

// `ctl dump` as lower-case hex without blanks.
std::string Stored(const EmulatorProcess& emulator) {
  const CommandResult r = emulator.Ctl({"dump", "0"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string s;
  for (char c : r.out) {
    if (std::isxdigit(static_cast<unsigned char>(c))) s += static_cast<char>(std::tolower(c));
  }
  return s;
}

TEST(KillDuringWriteTest, StoredRecordIsAlwaysTheOldOrTheNewOne) {
  const std::uint64_t kills = FromEnvironment("KL80X_KILL_COUNT", 25);
  const std::uint64_t seed = FromEnvironment("KL80X_KILL_SEED", std::random_device{}());
  std::printf("kill test: %llu kills, seed %llu\n", static_cast<unsigned long long>(kills),
              static_cast<unsigned long long>(seed));
  std::mt19937_64 random(seed);

  TempDir root;
  auto emulator = std::make_unique<EmulatorProcess>(root.Path());
  ASSERT_TRUE(emulator->Start());
  const std::unique_ptr<port::DriverPort> driver =
      port::MakeEmulatedPort({emulator->DeviceDir(), std::chrono::milliseconds(3000)});
  port::SetActivePort(driver.get());

  const ChipConfigurationBytes records[2] = {Serialize(Record(u"AAAAAAAAAAAAAAA", 1, 0)),
                                             Serialize(Record(u"Zz9", 16, 900))};
  std::string old = Stored(*emulator);
  int sawOld = 0, sawNew = 0;
  for (std::uint64_t i = 0; i < kills; ++i) {
    const ChipConfigurationBytes& next = records[i % 2];
    DeviceHandle h = nullptr;
    ASSERT_EQ(XQ_Open(PositionArgument(0), OpenByIndex, &h), status::Ok) << "kill " << i;
    ChipConfiguration record = Deserialize(next);
    // A flushed write takes about a millisecond or more: kill anywhere in the first few.
    const auto after =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random));
    std::thread killer([&] {
      std::this_thread::sleep_for(after);
      emulator->Kill();
    });
    XQ_SetChipConfiguration(h, &record);  // fails when the kill came first: either is fine
    killer.join();
    XQ_Release(h);

    emulator = std::make_unique<EmulatorProcess>(root.Path());
    ASSERT_TRUE(emulator->Start()) << "restart after kill " << i;
    const std::string now = Stored(*emulator);
    const CommandResult list = emulator->Ctl({"list"});
    EXPECT_NE(list.out.find("checksum=Valid"), std::string::npos)
        << "kill " << i << " after " << after.count() << " us: " << list.out;
    if (now == old) {
      ++sawOld;
    } else if (now == Hex(next)) {
      ++sawNew;
    } else {
      ADD_FAILURE() << "kill " << i << " after " << after.count()
                    << " us left a record that is neither the old nor the new one: " << now;
    }
    old = now;
  }
  std::printf("kill test: old record kept %d times, new one stored %d times\n", sawOld, sawNew);
  port::SetActivePort(nullptr);
}

}  // namespace
}  // namespace kl80x::test
