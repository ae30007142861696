// SPDX-License-Identifier: MIT
// The rich-edit output pane as the logger's sink: each step is one window message to the pane,
// sent with a bound. A message that timed out stays queued and may still be carried out later,
// so the text of each line is owned by its own step until the pane has read it or is gone.
#pragma once

#include <windows.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kl80x/log/logger.h"

namespace kl80x::win32 {

class RichEditPaneSink final : public PaneSink {
 public:
  RichEditPaneSink() = default;
  ~RichEditPaneSink() override;
  RichEditPaneSink(const RichEditPaneSink&) = delete;
  RichEditPaneSink& operator=(const RichEditPaneSink&) = delete;

  // On the pane's thread. Attach takes the pane over until it is destroyed (the sink must
  // outlive it); Detach makes every later step fail at once (the steps already queued still
  // find their text).
  bool Attach(HWND pane);
  void Detach();

  // Set selection (-1, -1): the caret after the last character.
  bool MoveCaretToEnd(std::chrono::milliseconds bound) override;
  // Replace selection, not undoable, with the step's own copy of `text`.
  bool ReplaceSelection(std::string_view text, std::chrono::milliseconds bound) override;
  // Line scroll: no characters across, one line down.
  bool ScrollOneLine(std::chrono::milliseconds bound) override;

  // How many texts of late steps are still held (tests).
  std::size_t HeldTexts() const;

 private:
  static LRESULT CALLBACK PaneProc(HWND pane, UINT message, WPARAM wParam, LPARAM lParam,
                                   UINT_PTR id, DWORD_PTR self);
  bool Send(UINT message, WPARAM wParam, LPARAM lParam, std::chrono::milliseconds bound);
  HWND Pane() const;
  void Forget(const void* text);  // the pane has read it
  void PaneGone(HWND pane);

  struct HeldText {
    HWND pane;  // the pane it was sent to
    std::shared_ptr<const std::wstring> text;
  };

  mutable std::mutex mutex_;
  HWND pane_ = nullptr;  // null while detached
  // Every text handed to a replace-selection step that its pane has not read yet, by address.
  std::map<const void*, HeldText> texts_;
};

}  // namespace kl80x::win32
