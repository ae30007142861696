// SPDX-License-Identifier: MIT
// What the window's buttons and lists do, the same in every window: the device commands on their
// worker, Help, Randomize and the control rules, and the host that the workers run in. A window
// supplies its direct form and the wake-up of its thread, and calls the handlers on its thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "kl80x/app/commands.h"
#include "kl80x/app/control_ids.h"
#include "kl80x/app/form.h"
#include "kl80x/app/marshalled_form.h"
#include "kl80x/app/serial_number.h"
#include "kl80x/app/window_thread_queue.h"
#include "kl80x/session/sleeper.h"

namespace kl80x {

inline constexpr const char* kWindowTitle = "KL80X Chip Configuration Programmer";

// The lines a window logs as it opens: a banner with the build and start time to the file, the
// title to the pane. Nothing without a logger.
void LogWindowOpened();

class WindowCommands final : public CommandHost {
 public:
  // `direct` is the form on the window's thread. The serial numbers are seeded with the calendar
  // time unless `serialSeed` is given; `waits` (not owned), when given, takes the commands' waits
  // in place of real sleeps that Stop cuts short.
  WindowCommands(FormAccess& direct, std::optional<std::uint32_t> serialSeed,
                 Sleeper* waits = nullptr);
  ~WindowCommands() override;  // stops the commands and waits for the one in flight
  WindowCommands(const WindowCommands&) = delete;
  WindowCommands& operator=(const WindowCommands&) = delete;

  // On the window's thread, once it can be woken: workers' form calls reach it through `wake`,
  // which must get it to call RunPending().
  bool Open(std::unique_ptr<WindowThreadWake> wake) { return form_.Open(std::move(wake)); }
  void RunPending() { form_.RunPending(); }

  // The handlers, on the window's thread. Read, Write and Erase start their worker unless one is
  // running or the window is closing.
  void OnReadConfiguration();
  void OnWriteConfiguration();
  void OnEraseConfiguration();
  void OnHelp();
  void OnRandomize();
  void OnBatteryChargingClicked();
  void OnFifoModeChanged();
  void OnChannelConfigChanged();
  void OnIgnoreSessionUnderrunClicked();

  // On the window's thread: tells the commands to stop and to leave the window alone, and returns
  // at once, so that a closing window disappears while the library call in flight completes.
  // False when they were told already.
  bool Stop();
  // Waits until every command started so far has finished.
  void Wait() { runner_.Wait(); }

  // CommandHost
  FormAccess& Form() override { return form_; }
  std::atomic<std::uint32_t>& FirmwareVersion() override { return m_firmwareVersion; }
  Sleeper& Waits() override { return waits_ != nullptr ? *waits_ : realWaits_; }
  const std::atomic<bool>* StopFlag() override { return &stop_; }

  // Written by a read worker, read by the window's rules: one atomic 32-bit value.
  std::atomic<std::uint32_t> m_firmwareVersion{0};

 private:
  void Start(Worker worker);

  FormAccess& direct_;
  MarshalledForm form_;
  SerialNumberGenerator serials_;
  RealSleeper realWaits_;
  Sleeper* waits_;
  std::atomic<bool> stop_{false};
  // Last, so that it is destroyed first: a running worker still uses the members above.
  CommandRunner runner_;
};

// Which control runs which handler, in every window.
struct ControlHandler {
  int id;
  void (WindowCommands::*handler)();
};
// On a click. The other check boxes and radio buttons only keep their own state.
inline constexpr std::array<ControlHandler, 7> kClickHandlers{{
    {ids::kWriteButton, &WindowCommands::OnWriteConfiguration},
    {ids::kReadButton, &WindowCommands::OnReadConfiguration},
    {ids::kEraseButton, &WindowCommands::OnEraseConfiguration},
    {ids::kHelpButton, &WindowCommands::OnHelp},
    {ids::kRandomizeButton, &WindowCommands::OnRandomize},
    {ids::kBatteryCharging, &WindowCommands::OnBatteryChargingClicked},
    {ids::kIgnoreSessionUnderrun, &WindowCommands::OnIgnoreSessionUnderrunClicked},
}};
// On the user's change of a list's selection, never on the form's own.
inline constexpr std::array<ControlHandler, 2> kSelectionHandlers{{
    {ids::kFifoMode, &WindowCommands::OnFifoModeChanged},
    {ids::kChannelConfig, &WindowCommands::OnChannelConfigChanged},
}};

}  // namespace kl80x
