// SPDX-License-Identifier: MIT
#include "kl80x/app/win32/rich_edit_pane_sink.h"

#include <commctrl.h>
#include <richedit.h>

#include <iterator>

namespace kl80x::win32 {
namespace {

constexpr UINT_PTR kSubclassId = 0x4B4C;

std::wstring FromUtf8(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int units = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (units <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), units);
  return wide;
}

}  // namespace

// The subclass leaves with its pane (on the pane's own thread, as it must), and every pane goes
// before its sink: nothing is left to undo here.
RichEditPaneSink::~RichEditPaneSink() = default;

bool RichEditPaneSink::Attach(HWND pane) {
  if (pane == nullptr) return false;
  if (::SetWindowSubclass(pane, PaneProc, kSubclassId, reinterpret_cast<DWORD_PTR>(this)) == FALSE)
    return false;
  std::lock_guard<std::mutex> hold(mutex_);
  pane_ = pane;
  return true;
}

void RichEditPaneSink::Detach() {
  std::lock_guard<std::mutex> hold(mutex_);
  pane_ = nullptr;
}

HWND RichEditPaneSink::Pane() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return pane_;
}

std::size_t RichEditPaneSink::HeldTexts() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return texts_.size();
}

bool RichEditPaneSink::Send(UINT message, WPARAM wParam, LPARAM lParam,
                            std::chrono::milliseconds bound) {
  HWND pane = Pane();
  if (pane == nullptr) return false;
  // Never under the sink's lock: the pane's thread takes it when it reads a text.
  DWORD_PTR result = 0;
  return ::SendMessageTimeoutW(pane, message, wParam, lParam, SMTO_NORMAL,
                               static_cast<UINT>(bound.count()), &result) != 0;
}

bool RichEditPaneSink::MoveCaretToEnd(std::chrono::milliseconds bound) {
  return Send(EM_SETSEL, static_cast<WPARAM>(-1), static_cast<LPARAM>(-1), bound);
}

bool RichEditPaneSink::ReplaceSelection(std::string_view text, std::chrono::milliseconds bound) {
  auto copy = std::make_shared<const std::wstring>(FromUtf8(text));
  const void* key = copy->c_str();
  HWND pane = nullptr;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    pane = pane_;
    if (pane == nullptr) return false;
    texts_.emplace(key, HeldText{pane, copy});
  }
  // `copy` keeps the text alive through the send even if the pane goes meanwhile; afterwards the
  // map keeps it until the pane has read it or is destroyed.
  DWORD_PTR result = 0;
  return ::SendMessageTimeoutW(pane, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(key),
                               SMTO_NORMAL, static_cast<UINT>(bound.count()), &result) != 0;
}

bool RichEditPaneSink::ScrollOneLine(std::chrono::milliseconds bound) {
  return Send(EM_LINESCROLL, 0, 1, bound);
}

void RichEditPaneSink::Forget(const void* text) {
  std::lock_guard<std::mutex> hold(mutex_);
  texts_.erase(text);
}

void RichEditPaneSink::PaneGone(HWND pane) {
  // No message reaches a destroyed window, so no late step can read its texts any more.
  std::lock_guard<std::mutex> hold(mutex_);
  if (pane_ == pane) pane_ = nullptr;
  for (auto it = texts_.begin(); it != texts_.end();)
    it = it->second.pane == pane ? texts_.erase(it) : std::next(it);
}

LRESULT CALLBACK RichEditPaneSink::PaneProc(HWND pane, UINT message, WPARAM wParam, LPARAM lParam,
                                            UINT_PTR, DWORD_PTR self) {
  auto* sink = reinterpret_cast<RichEditPaneSink*>(self);
  if (message == WM_NCDESTROY) {
    ::RemoveWindowSubclass(pane, PaneProc, kSubclassId);
    sink->PaneGone(pane);
    return ::DefSubclassProc(pane, message, wParam, lParam);
  }
  const LRESULT result = ::DefSubclassProc(pane, message, wParam, lParam);
  if (message == EM_REPLACESEL) sink->Forget(reinterpret_cast<const void*>(lParam));
  return result;
}

}  // namespace kl80x::win32
