// SPDX-License-Identifier: MIT
// The window's form on the window's thread: WidgetForm touches the widgets directly. Workers reach
// it through a MarshalledForm.
#pragma once

#include <QPointer>

#include <map>

#include "kl80x/app/form.h"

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

}  // namespace kl80x
