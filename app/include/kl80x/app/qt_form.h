// The window's form in two forms: WidgetForm touches the widgets directly and belongs to the
// window's thread; MarshalledForm hands every call from another thread to the window's thread and
// waits until it has been applied.
#pragma once

#include <QPointer>

#include <map>

#include "kl80x/app/form.h"
#include "kl80x/app/window_thread_queue.h"

class QWidget;

namespace kl80x {

// Finds each control among the children of `root` by its object name, the identifier's number.
// Calls for an identifier that names no control do nothing and read as empty.
class WidgetForm final : public FormAccess {
 public:
  explicit WidgetForm(QWidget* root) : root_(root) {}

  QWidget* Control(int id);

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
  QPointer<QWidget> root_;
  std::map<int, QPointer<QWidget>> found_;
};

class MarshalledForm final : public FormAccess {
 public:
  // On the window's thread; `direct` is used there only.
  explicit MarshalledForm(FormAccess& direct);
  ~MarshalledForm() override;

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
  WindowThreadQueue queue_;
};

}  // namespace kl80x
