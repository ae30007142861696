// SPDX-License-Identifier: MIT
#include "kl80x/app/win32/dialog_form.h"

#include <richedit.h>

#include <string>
#include <string_view>
#include <utility>

namespace kl80x::win32 {
namespace {

// The two text types hold the same UTF-16 units on Windows.
const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

bool IsRichEdit(HWND control) {
  wchar_t name[32] = {};
  return ::GetClassNameW(control, name, 32) > 0 && std::wstring_view(name) == RICHEDIT_CLASSW;
}

// A rich edit draws itself the same enabled or not on some systems (Wine: black on white), so a
// disabled one is given the dialog's face and grey text, as every other disabled control shows.
void ShowEnabledState(HWND field, bool enabled) {
  if (enabled) {
    ::SendMessageW(field, EM_SETBKGNDCOLOR, TRUE, 0);  // the system's window colour
  } else {
    ::SendMessageW(field, EM_SETBKGNDCOLOR, FALSE, ::GetSysColor(COLOR_3DFACE));
  }
  CHARFORMAT2W format{};
  format.cbSize = sizeof format;
  format.dwMask = CFM_COLOR;
  format.dwEffects = enabled ? CFE_AUTOCOLOR : 0;
  format.crTextColor = ::GetSysColor(COLOR_GRAYTEXT);
  // The text there now and the text set later alike.
  ::SendMessageW(field, EM_SETCHARFORMAT, SCF_ALL, reinterpret_cast<LPARAM>(&format));
  ::SendMessageW(field, EM_SETCHARFORMAT, SCF_DEFAULT, reinterpret_cast<LPARAM>(&format));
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
  if (IsRichEdit(control)) ShowEnabledState(control, enabled);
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

}  // namespace kl80x::win32
