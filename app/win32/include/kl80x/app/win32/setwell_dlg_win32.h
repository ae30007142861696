// SPDX-License-Identifier: MIT
// The main window on Windows: the dialog of template 102 with the whole form, the command
// buttons and the rich-edit output pane. What its buttons and lists do is the window's commands;
// workers reach the form only through the commands' marshalled form.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "kl80x/app/sleeper.h"
#include "kl80x/app/win32/dialog_form.h"
#include "kl80x/app/window_commands.h"

namespace kl80x::win32 {

class RichEditPaneSink;

inline constexpr int kDialogTemplate = 102;
inline constexpr int kIconResource = 128;

// The pane sink that the process's logger writes through. It outlives every window, as the
// logger does; each window attaches its pane while it is open.
RichEditPaneSink& WindowPaneSink();

class CSetwellDlg final {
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
  ~CSetwellDlg();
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

  // The handlers of its buttons and lists, and the host of the workers.
  WindowCommands& Commands() { return m_commands; }

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog(HWND window);
  void OnCommand(int id, int code);
  bool OnPaintMinimised();
  // Hides the window at once, stops the commands from touching it, waits for the one in flight,
  // and ends the window.
  void End(int result);

  HICON m_hIconMain = nullptr;  // shared resource icon: the system owns it
  HICON m_hIconSmall = nullptr;
  DialogForm m_form;
  std::atomic<HWND> m_hWnd{nullptr};
  std::function<void(HWND)> m_opened;
  bool m_createLogger = true;
  bool m_ended = false;
  // Last, so that it is destroyed first: a running worker still uses the members above.
  WindowCommands m_commands;
};

// The start-up sequence: common controls, the rich-edit library, the single-instance guard, then
// the window until it ends. A second instance ends at once and silently. Returns the exit status.
int RunProgram(HINSTANCE instance);

}  // namespace kl80x::win32
