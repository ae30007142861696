#include "kl80x/app/win32/dialog_form.h"

#include <string>
#include <utility>

namespace kl80x::win32 {
namespace {

// The two text types hold the same UTF-16 units on Windows.
const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

}  // namespace

HWND DialogForm::Control(int id) const {
  return dialog_ != nullptr ? ::GetDlgItem(dialog_, id) : nullptr;
}

std::u16string DialogForm::Text(int id) {
  HWND control = Control(id);
  if (control == nullptr) return {};
  // Sized by asking first; a text that grows in between is cut at the buffer, never overrun.
  const int length = ::GetWindowTextLengthW(control);
  if (length <= 0) return {};
  std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
  const int got = ::GetWindowTextW(control, reinterpret_cast<wchar_t*>(text.data()), length + 1);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

void DialogForm::SetText(int id, std::u16string_view text) {
  if (HWND control = Control(id)) ::SetWindowTextW(control, Wide(std::u16string(text)));
}

int DialogForm::Position(int id) {
  HWND control = Control(id);
  if (control == nullptr) return -1;
  const LRESULT position = ::SendMessageW(control, CB_GETCURSEL, 0, 0);
  return position == CB_ERR ? -1 : static_cast<int>(position);
}

void DialogForm::Select(int id, int position) {
  HWND control = Control(id);
  if (control == nullptr) return;
  const LRESULT count = ::SendMessageW(control, CB_GETCOUNT, 0, 0);
  const WPARAM index =
      position >= 0 && position < count ? static_cast<WPARAM>(position) : static_cast<WPARAM>(-1);
  ::SendMessageW(control, CB_SETCURSEL, index, 0);
}

bool DialogForm::Checked(int id) {
  HWND control = Control(id);
  return control != nullptr && ::SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void DialogForm::SetChecked(int id, bool checked) {
  HWND control = Control(id);
  if (control == nullptr) return;
  // A radio button's check also gives or takes its tab stop; the template's tab stops stand.
  const LONG_PTR tabStop = ::GetWindowLongPtrW(control, GWL_STYLE) & WS_TABSTOP;
  ::SendMessageW(control, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
  const LONG_PTR style = ::GetWindowLongPtrW(control, GWL_STYLE);
  if ((style & WS_TABSTOP) != tabStop)
    ::SetWindowLongPtrW(control, GWL_STYLE, (style & ~LONG_PTR{WS_TABSTOP}) | tabStop);
}

bool DialogForm::Enabled(int id) {
  HWND control = Control(id);
  return control != nullptr && ::IsWindowEnabled(control) != FALSE;
}

void DialogForm::Enable(int id, bool enabled) {
  HWND control = Control(id);
  if (control == nullptr) return;
  if (!enabled && ::GetFocus() == control) ::SendMessageW(dialog_, WM_NEXTDLGCTL, 0, FALSE);
  ::EnableWindow(control, enabled ? TRUE : FALSE);
}

bool DialogForm::Visible(int id) {
  // The control's own state, whatever its window's.
  HWND control = Control(id);
  return control != nullptr && (::GetWindowLongPtrW(control, GWL_STYLE) & WS_VISIBLE) != 0;
}

void DialogForm::Show(int id, bool visible) {
  if (HWND control = Control(id)) ::ShowWindow(control, visible ? SW_SHOW : SW_HIDE);
}

void DialogForm::AddItem(int id, std::u16string_view text) {
  if (HWND control = Control(id)) {
    const std::u16string item(text);
    ::SendMessageW(control, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(item)));
  }
}

WindowThreadForm::WindowThreadForm(FormAccess& direct, HWND window)
    : direct_(direct), window_(window), windowThread_(::GetCurrentThreadId()) {}

WindowThreadForm::~WindowThreadForm() {
  Release();
}

void WindowThreadForm::Release() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    handedOver_.clear();
  }
  applied_.notify_all();
}

template <class R, class F>
R WindowThreadForm::Call(F call, R fallback) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (released_) return fallback;
  if (::GetCurrentThreadId() == windowThread_) {
    lock.unlock();
    return call(direct_);
  }

  // The task refers to this frame: it runs only while the caller still waits for it, since
  // Release drops every task not yet run and both run on the window's thread.
  bool done = false;
  R result = fallback;
  handedOver_.emplace_back([&] {
    R value = call(direct_);
    std::lock_guard<std::mutex> hold(mutex_);
    result = std::move(value);
    done = true;
  });
  // Posted under the lock, so Release cannot come in between; a window that is gone takes no
  // message, and the call reads as empty.
  if (::PostMessageW(window_, kRunHandedOverMessage, 0, 0) == FALSE) {
    handedOver_.pop_back();
    return fallback;
  }
  applied_.wait(lock, [&] { return done || released_; });
  return done ? std::move(result) : fallback;
}

void WindowThreadForm::RunHandedOver() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (released_ || handedOver_.empty()) return;
      task = std::move(handedOver_.front());
      handedOver_.pop_front();
    }
    task();
    applied_.notify_all();
  }
}

std::u16string WindowThreadForm::Text(int id) {
  return Call([id](FormAccess& f) { return f.Text(id); }, std::u16string());
}
void WindowThreadForm::SetText(int id, std::u16string_view text) {
  Call(
      [id, text](FormAccess& f) {
        f.SetText(id, text);
        return true;
      },
      false);
}
int WindowThreadForm::Position(int id) {
  return Call([id](FormAccess& f) { return f.Position(id); }, -1);
}
void WindowThreadForm::Select(int id, int position) {
  Call(
      [id, position](FormAccess& f) {
        f.Select(id, position);
        return true;
      },
      false);
}
bool WindowThreadForm::Checked(int id) {
  return Call([id](FormAccess& f) { return f.Checked(id); }, false);
}
void WindowThreadForm::SetChecked(int id, bool checked) {
  Call(
      [id, checked](FormAccess& f) {
        f.SetChecked(id, checked);
        return true;
      },
      false);
}
bool WindowThreadForm::Enabled(int id) {
  return Call([id](FormAccess& f) { return f.Enabled(id); }, false);
}
void WindowThreadForm::Enable(int id, bool enabled) {
  Call(
      [id, enabled](FormAccess& f) {
        f.Enable(id, enabled);
        return true;
      },
      false);
}
bool WindowThreadForm::Visible(int id) {
  return Call([id](FormAccess& f) { return f.Visible(id); }, false);
}
void WindowThreadForm::Show(int id, bool visible) {
  Call(
      [id, visible](FormAccess& f) {
        f.Show(id, visible);
        return true;
      },
      false);
}
void WindowThreadForm::AddItem(int id, std::u16string_view text) {
  Call(
      [id, text](FormAccess& f) {
        f.AddItem(id, text);
        return true;
      },
      false);
}

}  // namespace kl80x::win32
