// The window's form on Windows in two forms: DialogForm works the dialog's controls directly
// and belongs to the window's thread; WindowThreadForm hands every call from another thread to
// the window's thread through a posted message and waits until it has been applied.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "kl80x/app/form.h"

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

// The window's own thread message that carries out the handed-over calls.
inline constexpr UINT kRunHandedOverMessage = WM_APP + 1;

class WindowThreadForm final : public FormAccess {
 public:
  // On the window's thread, once the window exists; `direct` is used there only. The window
  // must call RunHandedOver() on kRunHandedOverMessage.
  WindowThreadForm(FormAccess& direct, HWND window);
  ~WindowThreadForm() override;
  WindowThreadForm(const WindowThreadForm&) = delete;
  WindowThreadForm& operator=(const WindowThreadForm&) = delete;

  // On the window's thread: carries out every call handed over so far, in order.
  void RunHandedOver();
  // On the window's thread: wakes every caller still waiting, drops their calls, and turns every
  // later call into a no-op that reads as empty. Nothing touches `direct` afterwards.
  void Release();

  std::u16string Text(int id) override;
  void SetText(int id, std::u16string_view text) override;
  int Position(int id) override;
  void Select(int id, int position) override;
  bool Checked(int id) override;
  void SetChecked(int id, bool checked) override;
  bool Enabled(int id) override;
  void Enable(int id, bool enabled) override;
  bool Visible(int id) override;
  void Show(int id, bool visible) override;
  void AddItem(int id, std::u16string_view text) override;

 private:
  // Runs `call` on the window's thread and returns its result, or `fallback` once released.
  template <class R, class F>
  R Call(F call, R fallback);

  FormAccess& direct_;
  HWND window_;
  DWORD windowThread_;
  std::mutex mutex_;
  std::condition_variable applied_;
  std::deque<std::function<void()>> handedOver_;
  bool released_ = false;
};

}  // namespace kl80x::win32
