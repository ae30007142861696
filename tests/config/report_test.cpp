// SPDX-License-Identifier: MIT
#include "kl80x/config/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kl80x/config/chip_configuration.h"
#include "kl80x/log/logger.h"
#include "kl80x/test/log_capture.h"

namespace kl80x {
namespace {

using test::AsInFile;
using test::kFixedPrefix;
using test::LogCapture;

// A fresh capturing logger, installed as g_pLogger, for each test.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = std::make_unique<LogCapture>(); }
  void TearDown() override { log_.reset(); }

  std::string FileText() const { return log_->FileText(); }
  std::vector<std::string> StdoutLines() const { return log_->StdoutLines(); }
  std::vector<std::string> PaneLines() const { return log_->PaneLines(); }

  std::unique_ptr<LogCapture> log_;
};

const std::vector<std::string> kDefaultReport = {
    "\n\tDevice Descriptor",
    "\tVendorID                 : 0x3C5A",
    "\tProductID                : 0x7A31",
    "\n\tString Descriptor",
    "\tManufacturer             : TORV",
    "\tProduct Description      : TORV SuperSpeed-FIFO Bridge",
    "\tSerial Number            : 000000000001",
    "\n\tConfiguration Descriptor",
    "\tPowerAttributes          : 0xE0 (Self-powered | Remote wakeup)",
    "\tPowerConsumption         : 96",
    "\n\tDevice Specific",
    "\tFIFOClock                : 100 MHz",
    "\tFIFOMode                 : 800 Mode",
    "\tChannelConfig            : 4 Channels",
    "\tMSIOControl              : 0x00010800",
    "\tGPIOControl              : 0x00000000",
    "\tOptionalFeatureSupport   : 0",
    "\t\tNotificationEnabled      : 0 0 0 0",
    "\t\tBatteryChargingEnabled   : 0",
    "\t\tDisableCancelOnUnderrun  : 0",
    "\t\tUnderrunDisabled         : 0 0 0 0",
    "\tBCGPIOPinConfig          : 0x00",
    "\tbInterval                : 0x09",
};

TEST_F(ReportTest, DefaultRecordWithoutStatus) {
  LogConfigureSettings(DefaultConfiguration(), 0);

  EXPECT_EQ(StdoutLines(), kDefaultReport);
  EXPECT_EQ(log_->PaneText(), "");
  // Diagnostic lines reach the file without the time prefix.
  std::string expectedFile;
  for (const std::string& line : kDefaultReport) expectedFile += AsInFile(line + "\r\n");
  EXPECT_EQ(FileText(), expectedFile);
}

// The status lines and the summary, in the file's order: the summary goes between the last
// status line and the interval line, with the prefix.
TEST_F(ReportTest, StatusSectionOrderInTheFile) {
  ChipConfiguration r = DefaultConfiguration();
  r.FlashEEPROMDetection = 0x30;
  LogConfigureSettings(r, 1);

  std::string expected;
  for (std::size_t i = 0; i + 1 < kDefaultReport.size(); ++i)
    expected += AsInFile(kDefaultReport[i] + "\r\n");
  for (const char* line : {
           "\tFlashEEPROMDetection     : 0x30",
           "\t\tCustom Config Validity : Valid",
           "\t\tCustom Config Checksum : Valid",
           "\t\tGPIO Input             : Used",
           "\t\tConfig Used            : CUSTOM",
           "\t\tGPIO Input             : Used",
           "\t\tGPIO 0                 : Low",
           "\t\tGPIO 1                 : Low",
       }) {
    expected += std::string(line) + "\r\n";
  }
  for (const char* line : {
           "DESCRIPTION:",
           "Custom Config Validity\t: Valid",
           "Custom Config Checksum\t: Valid",
           "GPIO Input\t\t: Used",
           "GPIO 0\t\t\t: Low",
           "GPIO 1\t\t\t: Low",
           "Config Used\t\t: CUSTOM",
           "",
       }) {
    expected += std::string(kFixedPrefix) + line + "\r\n";
  }
  expected += "\tbInterval                : 0x09\r\n";
  EXPECT_EQ(FileText(), expected);
}

struct ReportCase {
  const char* name;
  std::function<void(ChipConfiguration&)> edit;
  int showStatus;
  std::vector<std::string> run;   // lines that follow one another on standard output
  std::vector<std::string> pane;  // the pane's lines, all of them
};

// Whether `run` stands in `lines` as consecutive lines.
bool ContainsRun(const std::vector<std::string>& lines, const std::vector<std::string>& run) {
  if (run.empty()) return true;
  for (std::size_t i = 0; i + run.size() <= lines.size(); ++i) {
    if (std::equal(run.begin(), run.end(), lines.begin() + static_cast<std::ptrdiff_t>(i)))
      return true;
  }
  return false;
}

std::string Show(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "  [" + l + "]\n";
  return s;
}

TEST_F(ReportTest, EdgeCases) {
  const std::vector<std::string> noGpioSummary = {
      "DESCRIPTION:",
      "Custom Config Validity\t: Invalid",
      "Custom Config Checksum\t: Invalid",
      "GPIO Input\t\t: Ignore",
      "Config Used\t\t: DEFAULT",
      "",
  };
  const ReportCase cases[] = {
      {"bus-powered without wakeup",
       [](auto& r) { r.PowerAttributes = 0x80; },
       0,
       {"\tPowerAttributes          : 0x80 (Bus-powered | )"},
       {}},
      {"self-powered without wakeup",
       [](auto& r) { r.PowerAttributes = 0xC0; },
       0,
       {"\tPowerAttributes          : 0xC0 (Self-powered | )"},
       {}},
      {"bus-powered with wakeup",
       [](auto& r) { r.PowerAttributes = 0xA0; },
       0,
       {"\tPowerAttributes          : 0xA0 (Bus-powered | Remote wakeup)"},
       {}},
      {"codes out of their sets",
       [](auto& r) {
         r.FIFOClock = 2;
         r.FIFOMode = 255;
         r.ChannelConfig = 5;
       },
       0,
       {"\tFIFOClock                : INVALID", "\tFIFOMode                 : INVALID",
        "\tChannelConfig            : INVALID"},
       {}},
      {"last codes of their sets",
       [](auto& r) {
         r.FIFOClock = 1;
         r.FIFOMode = 0;
         r.ChannelConfig = 4;
       },
       0,
       {"\tFIFOClock                : 66 MHz", "\tFIFOMode                 : 190 Mode",
        "\tChannelConfig            : 1 IN Pipe"},
       {}},
      {"feature bits 0x03C2",
       [](auto& r) { r.OptionalFeatureSupport = 0x03C2; },
       0,
       {"\tOptionalFeatureSupport   : 962", "\t\tNotificationEnabled      : 0 0 0 0",
        "\t\tBatteryChargingEnabled   : 0", "\t\tDisableCancelOnUnderrun  : 1",
        "\t\tUnderrunDisabled         : 1 1 1 1"},
       {}},
      // Channels in bit order: channel 1 is bit 2, so 0x0025 gives 1 0 0 1.
      {"feature bits 0x8025",
       [](auto& r) { r.OptionalFeatureSupport = 0x8025; },
       0,
       {"\tOptionalFeatureSupport   : 32805", "\t\tNotificationEnabled      : 1 0 0 1",
        "\t\tBatteryChargingEnabled   : 1", "\t\tDisableCancelOnUnderrun  : 0",
        "\t\tUnderrunDisabled         : 0 0 0 0"},
       {}},
      {"control words and pin pairs",
       [](auto& r) {
         r.MSIOControl = 0xDEADBEEF;
         r.GPIOControl = 0x00000F00;
         r.BCGPIOPinConfig = 0xE4;
       },
       0,
       {"\tMSIOControl              : 0xDEADBEEF", "\tGPIOControl              : 0x00000F00",
        "\tOptionalFeatureSupport   : 0", "\t\tNotificationEnabled      : 0 0 0 0",
        "\t\tBatteryChargingEnabled   : 0", "\t\tDisableCancelOnUnderrun  : 0",
        "\t\tUnderrunDisabled         : 0 0 0 0", "\tBCGPIOPinConfig          : 0xE4"},
       {}},
      {"identifiers and power",
       [](auto& r) {
         r.VendorID = 0x000A;
         r.ProductID = 0xFFFF;
         r.PowerConsumption = 0xFFFF;
       },
       0,
       {"\tVendorID                 : 0x000A", "\tProductID                : 0xFFFF"},
       {}},
      {"power is unsigned",
       [](auto& r) { r.PowerConsumption = 0xFFFF; },
       0,
       {"\tPowerConsumption         : 65535"},
       {}},
      {"interval 0 reads as 9",
       [](auto& r) { r.bInterval = 0; },
       0,
       {"\tbInterval                : 0x09"},
       {}},
      {"interval 16",
       [](auto& r) { r.bInterval = 16; },
       0,
       {"\tbInterval                : 0x10"},
       {}},
      {"interval 1",
       [](auto& r) { r.bInterval = 1; },
       0,
       {"\tbInterval                : 0x01"},
       {}},
      {"all-zero descriptors",
       [](auto& r) { r.StringDescriptors.fill(0); },
       0,
       {"\tManufacturer             : ", "\tProduct Description      : ",
        "\tSerial Number            : "},
       {}},
      // Texts are printed up to their first zero unit; a text beyond Latin-1 comes out as UTF-8.
      {"zero unit inside a text and a non-ASCII text",
       [](auto& r) {
         ASSERT_TRUE(BuildStringDescriptors(r, std::u16string(u"TO\0V", 4), u"caf\u00E9 \u263A",
                                            std::u16string(u"\0"
                                                           u"12",
                                                           3)));
       },
       0,
       {"\tManufacturer             : TO", "\tProduct Description      : caf\xC3\xA9 \xE2\x98\xBA",
        "\tSerial Number            : "},
       {}},
      {"GPIO input, custom config, both levels high",
       [](auto& r) { r.FlashEEPROMDetection = 0xF0; },
       1,
       {"\tBCGPIOPinConfig          : 0x00", "\tFlashEEPROMDetection     : 0xF0",
        "\t\tCustom Config Validity : Valid", "\t\tCustom Config Checksum : Valid",
        "\t\tGPIO Input             : Used", "\t\tConfig Used            : CUSTOM",
        "\t\tGPIO Input             : Used", "\t\tGPIO 0                 : High",
        "\t\tGPIO 1                 : High", "\tbInterval                : 0x09"},
       {"DESCRIPTION:", "Custom Config Validity\t: Valid", "Custom Config Checksum\t: Valid",
        "GPIO Input\t\t: Used", "GPIO 0\t\t\t: High", "GPIO 1\t\t\t: High",
        "Config Used\t\t: CUSTOM", ""}},
      {"GPIO input, levels 0 high 1 low",
       [](auto& r) { r.FlashEEPROMDetection = 0x60; },
       1,
       {"\t\tConfig Used            : DEFAULT", "\t\tGPIO Input             : Used",
        "\t\tGPIO 0                 : High", "\t\tGPIO 1                 : Low",
        "\tbInterval                : 0x09"},
       {"DESCRIPTION:", "Custom Config Validity\t: Valid", "Custom Config Checksum\t: Valid",
        "GPIO Input\t\t: Used", "GPIO 0\t\t\t: High", "GPIO 1\t\t\t: Low",
        "Config Used\t\t: DEFAULT", ""}},
      // Without the GPIO-input bit the levels are not printed even when their bits are set.
      {"invalid custom config, levels ignored",
       [](auto& r) { r.FlashEEPROMDetection = 0xCC; },
       7,
       {"\tBCGPIOPinConfig          : 0x00", "\tFlashEEPROMDetection     : 0xCC",
        "\t\tCustom Config Validity : Invalid", "\t\tCustom Config Checksum : Invalid",
        "\t\tGPIO Input             : Ignore", "\t\tConfig Used            : DEFAULT",
        "\tbInterval                : 0x09"},
       noGpioSummary},
      {"status 0x0C",
       [](auto& r) { r.FlashEEPROMDetection = 0x0C; },
       1,
       {"\t\tConfig Used            : DEFAULT", "\tbInterval                : 0x09"},
       noGpioSummary},
      {"status bits without showStatus",
       [](auto& r) { r.FlashEEPROMDetection = 0xFF; },
       0,
       {"\tBCGPIOPinConfig          : 0x00", "\tbInterval                : 0x09"},
       {}},
  };

  for (const ReportCase& c : cases) {
    // A fresh logger per case so every place starts empty.
    log_.reset();
    log_ = std::make_unique<LogCapture>();

    ChipConfiguration r = DefaultConfiguration();
    c.edit(r);
    LogConfigureSettings(r, c.showStatus);

    const std::vector<std::string> out = StdoutLines();
    EXPECT_TRUE(ContainsRun(out, c.run)) << c.name << "\nexpected run:\n"
                                         << Show(c.run) << "in:\n"
                                         << Show(out);
    // The status section has five lines, eight with the GPIO levels; the interval comes last.
    const std::size_t statusLines = c.showStatus == 0                           ? 0
                                    : (r.FlashEEPROMDetection & kGpioInputUsed) ? 8
                                                                                : 5;
    EXPECT_EQ(out.size(), kDefaultReport.size() + statusLines) << c.name;
    ASSERT_FALSE(out.empty()) << c.name;
    EXPECT_EQ(out.back().rfind("\tbInterval                : 0x", 0), 0u) << c.name;
    EXPECT_EQ(PaneLines(), c.pane) << c.name;
  }
}

TEST_F(ReportTest, WritesOnlyThroughTheProcessLogger) {
  // The logger exists but is not installed: the report must not reach it.
  g_pLogger = nullptr;
  LogConfigureSettings(DefaultConfiguration(), 1);
  EXPECT_EQ(log_->StdoutText(), "");
  EXPECT_EQ(log_->PaneText(), "");
  EXPECT_EQ(FileText(), "");
}

}  // namespace
}  // namespace kl80x
