#include "kl80x/app/marshalled_form.h"

#include <optional>
#include <string>
#include <utility>

namespace kl80x {

MarshalledForm::~MarshalledForm() {
  Release();
}

template <class R, class F>
R MarshalledForm::Call(F call, R fallback) {
  // The result lives apart from the caller's frame: a call that closes the window releases
  // this form while the call is still running, and its caller has gone by the time it ends.
  auto result = std::make_shared<std::optional<R>>();
  FormAccess& direct = direct_;
  if (!queue_.Run([call = std::move(call), result, &direct] { result->emplace(call(direct)); }) ||
      !result->has_value())
    return fallback;
  return std::move(**result);
}

std::u16string MarshalledForm::Text(int id) {
  return Call([id](FormAccess& f) { return f.Text(id); }, std::u16string());
}
void MarshalledForm::SetText(int id, std::u16string_view text) {
  Call(
      [id, text = std::u16string(text)](FormAccess& f) {
        f.SetText(id, text);
        return true;
      },
      false);
}
int MarshalledForm::Position(int id) {
  return Call([id](FormAccess& f) { return f.Position(id); }, -1);
}
void MarshalledForm::Select(int id, int position) {
  Call(
      [id, position](FormAccess& f) {
        f.Select(id, position);
        return true;
      },
      false);
}
bool MarshalledForm::Checked(int id) {
  return Call([id](FormAccess& f) { return f.Checked(id); }, false);
}
void MarshalledForm::SetChecked(int id, bool checked) {
  Call(
      [id, checked](FormAccess& f) {
        f.SetChecked(id, checked);
        return true;
      },
      false);
}
bool MarshalledForm::Enabled(int id) {
  return Call([id](FormAccess& f) { return f.Enabled(id); }, false);
}
void MarshalledForm::Enable(int id, bool enabled) {
  Call(
      [id, enabled](FormAccess& f) {
        f.Enable(id, enabled);
        return true;
      },
      false);
}
bool MarshalledForm::Visible(int id) {
  return Call([id](FormAccess& f) { return f.Visible(id); }, false);
}
void MarshalledForm::Show(int id, bool visible) {
  Call(
      [id, visible](FormAccess& f) {
        f.Show(id, visible);
        return true;
      },
      false);
}
void MarshalledForm::AddItem(int id, std::u16string_view text) {
  Call(
      [id, text = std::u16string(text)](FormAccess& f) {
        f.AddItem(id, text);
        return true;
      },
      false);
}

}  // namespace kl80x
