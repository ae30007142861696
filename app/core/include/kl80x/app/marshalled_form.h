// SPDX-License-Identifier: MIT
// The form as the workers see it: every call from another thread is handed to the window's
// thread and waits until it has been applied there. The window supplies the direct form and the
// wake-up of its thread.
#pragma once

#include <memory>

#include "kl80x/app/form.h"
#include "kl80x/app/window_thread_queue.h"

namespace kl80x {

class MarshalledForm final : public FormAccess {
 public:
  // `direct` is used on the window's thread only. Until Open every call reads as empty.
  explicit MarshalledForm(FormAccess& direct) : direct_(direct) {}
  ~MarshalledForm() override;
  MarshalledForm(const MarshalledForm&) = delete;
  MarshalledForm& operator=(const MarshalledForm&) = delete;

  // On the window's thread: calls from other threads reach it through `wake`, which must get it
  // to call RunPending(). False without a wake-up.
  bool Open(std::unique_ptr<WindowThreadWake> wake) { return queue_.Open(std::move(wake)); }
  // On the window's thread, when woken: carries out every call handed over so far, in order.
  void RunPending() { queue_.RunPending(); }
  // On the window's thread: wakes every caller still waiting, drops their calls, and turns every
  // later call into a no-op that reads as empty. Nothing touches `direct` afterwards.
  void Release() { queue_.Close(); }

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
  // Runs a call with no result on the window's thread; nothing once released.
  template <class F>
  void Apply(F call);

  FormAccess& direct_;
  WindowThreadQueue queue_;
};

}  // namespace kl80x
