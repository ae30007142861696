// The main window on Windows: the dialog of template 102 with the whole form, the command
// buttons and the rich-edit output pane. It is the commands' host: workers reach the form only
// through its marshalled form.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kl80x/app/commands.h"
#include "kl80x/app/marshalled_form.h"
#include "kl80x/app/serial_number.h"
#include "kl80x/app/sleeper.h"
#include "kl80x/app/win32/dialog_form.h"
#include "kl80x/config/chip_configuration.h"

namespace kl80x::win32 {

class RichEditPaneSink;

inline constexpr int kDialogTemplate = 102;
inline constexpr int kIconResource = 128;

// The pane sink that the process's logger writes through. It outlives every window, as the
// logger does; each window attaches its pane while it is open.
RichEditPaneSink& WindowPaneSink();

class CSetwellDlg final : public CommandHost {
 public:
  struct Options {
    // Create the process's logger when there is none yet.
    bool createLogger = true;
    // The serial-number generator's seed; by default the calendar time when the window is built.
    std::optional<std::uint32_t> serialSeed;
    // The commands' waits (not owned); by default real sleeps that a closing window cuts short.
    Sleeper* waits = nullptr;
    // Runs on the window's thread once the window is initialised, before it is first shown.
    std::function<void(HWND)> opened;
  };

  CSetwellDlg();
  explicit CSetwellDlg(Options options);
  ~CSetwellDlg() override;
  CSetwellDlg(const CSetwellDlg&) = delete;
  CSetwellDlg& operator=(const CSetwellDlg&) = delete;

  // Runs the window modally on the calling thread until it ends; false when it cannot be made.
  bool DoModal(HINSTANCE instance);
  HWND Handle() const { return m_hWnd.load(); }
  // The form on the window's thread, applied directly.
  FormAccess& DirectForm() { return m_form; }
  // Waits until every command started so far has finished. Never on the window's thread, which
  // carries out the commands' form calls.
  void WaitForCommands() { m_commands.Wait(); }

  // CommandHost
  FormAccess& Form() override { return m_marshalledForm; }
  std::atomic<std::uint32_t>& FirmwareVersion() override { return m_firmwareVersion; }
  Sleeper& Waits() override { return m_waits != nullptr ? *m_waits : m_realWaits; }
  const std::atomic<bool>* StopFlag() override { return &m_stop; }

  void OnReadConfiguration();
  void OnWriteConfiguration();
  void OnEraseConfiguration();
  void OnHelp();
  void OnRandomize();
  void OnBatteryChargingClicked();
  void OnFifoModeChanged();
  void OnChannelConfigChanged();
  void OnIgnoreSessionUnderrunClicked();

  // Written by a read worker, read by the window's rules: one atomic 32-bit value.
  std::atomic<std::uint32_t> m_firmwareVersion{0};

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog(HWND window);
  void OnCommand(int id, int code);
  bool OnPaintMinimised();
  void LoadDefaultsToUI();
  void StartCommand(Worker worker);
  // Hides the window at once, stops the commands from touching it, waits for the one in flight,
  // and ends the window.
  void End(int result);

  HICON m_hIconMain = nullptr;  // shared resource icon: the system owns it
  HICON m_hIconSmall = nullptr;
  SerialNumberGenerator m_serials;
  DialogForm m_form;
  MarshalledForm m_marshalledForm{m_form};
  std::atomic<HWND> m_hWnd{nullptr};
  RealSleeper m_realWaits;
  Sleeper* m_waits = nullptr;
  std::function<void(HWND)> m_opened;
  bool m_createLogger = true;
  std::atomic<bool> m_stop{false};
  bool m_ended = false;
  // Last, so that it is destroyed first: a running worker still uses the members above.
  CommandRunner m_commands;
};

// The start-up sequence: common controls, the rich-edit library, the single-instance guard, then
// the window until it ends. A second instance ends at once and silently. Returns the exit status.
int RunProgram(HINSTANCE instance);

}  // namespace kl80x::win32
