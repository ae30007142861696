// SPDX-License-Identifier: MIT
#include "kl80x/app/marshalled_form.h"

#include <optional>
#include <string>
#include <utility>

namespace kl80x {

// Carries form calls from other threads to the window's thread and brings their results back. Each
// getter wraps the matching call on the direct form in a task, Call runs it through the queue, and
// a task that could not run or finish yields the getter's fallback: empty text, -1 or false.
// Setters take the same path through Apply, which drops the outcome.
MarshalledForm::~MarshalledForm() {
  Release();
}

template <class R, class F>
R MarshalledForm::Call(F call, R fallback) {
  // The result lives apart from the caller's frame: a call that closes the window releases
  // this form while the call is still running, and its caller has gone by the time it ends.
  auto result = std::make_shared<std::optional<R>>();
  // The task captures this reference instead of the MarshalledForm, so it does not depend on this
  // object once it is running.
  FormAccess& direct = direct_;
  if (!queue_.Run([call = std::move(call), result, &direct] { result->emplace(call(direct)); }) ||
      !result->has_value())
    return fallback;
  return std::move(**result);
}

template <class F>
void MarshalledForm::Apply(F call) {
  // Call stores a value in an optional, which cannot hold void, so a setter's task returns a dummy
  // true.
  Call(
      [call = std::move(call)](FormAccess& f) {
        call(f);
        return true;
      },
      false);
}

std::u16string MarshalledForm::Text(int id) {
  return Call([id](FormAccess& f) { return f.Text(id); }, std::u16string());
}
void MarshalledForm::SetText(int id, std::u16string_view text) {
  // The view is copied into the task, which may outlive the caller's buffer.
  Apply([id, text = std::u16string(text)](FormAccess& f) { f.SetText(id, text); });
}
int MarshalledForm::Position(int id) {
  return Call([id](FormAccess& f) { return f.Position(id); }, -1);
}
void MarshalledForm::Select(int id, int position) {
  Apply([id, position](FormAccess& f) { f.Select(id, position); });
}
bool MarshalledForm::Checked(int id) {
  return Call([id](FormAccess& f) { return f.Checked(id); }, false);
}
void MarshalledForm::SetChecked(int id, bool checked) {
  Apply([id, checked](FormAccess& f) { f.SetChecked(id, checked); });
}
bool MarshalledForm::Enabled(int id) {
  return Call([id](FormAccess& f) { return f.Enabled(id); }, false);
}
void MarshalledForm::Enable(int id, bool enabled) {
  Apply([id, enabled](FormAccess& f) { f.Enable(id, enabled); });
}
bool MarshalledForm::Visible(int id) {
  return Call([id](FormAccess& f) { return f.Visible(id); }, false);
}
void MarshalledForm::Show(int id, bool visible) {
  Apply([id, visible](FormAccess& f) { f.Show(id, visible); });
}
void MarshalledForm::AddItem(int id, std::u16string_view text) {
  Apply([id, text = std::u16string(text)](FormAccess& f) { f.AddItem(id, text); });
}

}  // namespace kl80x
