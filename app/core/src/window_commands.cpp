// SPDX-License-Identifier: MIT
#include "kl80x/app/window_commands.h"

#include <ctime>

#include "kl80x/app/control_ids.h"
#include "kl80x/app/control_rules.h"
#include "kl80x/app/help.h"
#include "kl80x/log/logger.h"

namespace kl80x {
namespace {

// Turns the window's events into work. Reading, writing and erasing are handed to runner_ as
// workers, while help, the random serial number and the control rules act at once on the direct
// form. Without a given seed, the serial numbers are seeded from the clock. Stop sets the shared
// stop_ flag, after which Start takes no new worker.
std::uint32_t CalendarTimeSeed() {
  // The low 32 bits of the seconds since 1970.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::time(nullptr)));
}

}  // namespace

void LogWindowOpened() {
  if (g_pLogger == nullptr) return;
  const LocalTime t = SystemLocalTime();
  LogDiagnostic(" ------------------------------------------------------------");
  LogDiagnostic("| %s", kWindowTitle);
  LogDiagnostic("| Built   %s %s", __DATE__, __TIME__);
  LogDiagnostic("| Started %02d  %02d %04d %02d:%02d:%02d", t.month, t.day, t.year, t.hour,
                t.minute, t.second);
  LogDiagnostic(" ------------------------------------------------------------\n");
  LogUserFacing("%s\n", kWindowTitle);
}

WindowCommands::WindowCommands(FormAccess& direct, std::optional<std::uint32_t> serialSeed,
                               Sleeper* waits)
    : direct_(direct),
      form_(direct),
      serials_(serialSeed.value_or(CalendarTimeSeed())),
      waits_(waits) {}

WindowCommands::~WindowCommands() {
  // Stop comes first: it cancels the waits and releases the marshalled form, so that a worker held
  // up there can finish before Wait blocks on it.
  Stop();
  runner_.Wait();
}

bool WindowCommands::Stop() {
  // The exchange lets one caller only do the shutdown; a later call, such as the destructor's
  // after an explicit Stop, gets false and changes nothing.
  if (stop_.exchange(true)) return false;
  realWaits_.Cancel();
  form_.Release();
  return true;
}

void WindowCommands::Start(Worker worker) {
  if (stop_.load()) return;
  runner_.Start(worker, *this);
}

void WindowCommands::OnReadConfiguration() {
  Start(ReadWorker);
}
void WindowCommands::OnWriteConfiguration() {
  Start(WriteWorker);
}
void WindowCommands::OnEraseConfiguration() {
  Start(EraseWorker);
}

void WindowCommands::OnHelp() {
  PrintHelp(direct_);
}

void WindowCommands::OnRandomize() {
  direct_.SetText(ids::kSerialNumber, serials_.Next());
}

void WindowCommands::OnBatteryChargingClicked() {
  ApplyBatteryChargingRule(direct_);
}
void WindowCommands::OnFifoModeChanged() {
  ApplyFifoModeRule(direct_);
}
void WindowCommands::OnChannelConfigChanged() {
  ApplyChannelConfigRule(direct_);
}
void WindowCommands::OnIgnoreSessionUnderrunClicked() {
  ApplyIgnoreSessionUnderrunRule(direct_, m_firmwareVersion.load());
}

}  // namespace kl80x
