// SPDX-License-Identifier: MIT
// The window's form on Windows: DialogForm works the dialog's controls directly and belongs to
// the window's thread. Workers reach it through a MarshalledForm that PostedMessageWake wakes.
#pragma once

#include <windows.h>

#include "kl80x/app/form.h"
#include "kl80x/app/window_thread_queue.h"

namespace kl80x::win32 {

// Finds each control by its identifier among the dialog's children. Calls for an identifier that
// names no control do nothing and read as empty.
class DialogForm final : public FormAccess {
 public:
  void Attach(HWND dialog) { dialog_ = dialog; }
  HWND Control(int id) const;

  std::u16string Text(int id) override;
  void SetText(int id, std::u16string_view text) override;
  int Position(int id) override;
  void Select(int id, int position) override;
  bool Checked(int id) override;
  void SetChecked(int id, bool checked) override;
  bool Enabled(int id) override;
  // Disabling the control that has the focus first moves the focus on to the next tab stop, so
  // the keyboard never stays with a disabled control.
  void Enable(int id, bool enabled) override;
  bool Visible(int id) override;
  void Show(int id, bool visible) override;
  void AddItem(int id, std::u16string_view text) override;

 private:
  HWND dialog_ = nullptr;
};

// The window's own thread message on which it runs the work handed over to it.
inline constexpr UINT kRunHandedOverMessage = WM_APP + 1;

// The Win32 window's wake-up of a WindowThreadQueue: posts kRunHandedOverMessage to `window`.
class PostedMessageWake final : public WindowThreadWake {
 public:
  explicit PostedMessageWake(HWND window) : window_(window) {}
  // A window that is gone takes no message.
  bool Wake() override { return ::PostMessageW(window_, kRunHandedOverMessage, 0, 0) != FALSE; }

 private:
  HWND window_;
};

}  // namespace kl80x::win32
