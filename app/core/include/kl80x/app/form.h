// SPDX-License-Identifier: MIT
// The form as the conversion, the control rules and the commands see it: a small interface keyed
// by control identifier. The dialog implements it by handing each call to the window's thread;
// tests use InMemoryForm.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kl80x {

class FormAccess {
 public:
  virtual ~FormAccess() = default;
  virtual std::u16string Text(int id) = 0;
  virtual void SetText(int id, std::u16string_view text) = 0;
  // The selected item's position in a drop-down list, or -1 with no selection.
  virtual int Position(int id) = 0;
  // A position that the list does not have leaves it with no selection.
  virtual void Select(int id, int position) = 0;
  // Checked only in the fully checked state.
  virtual bool Checked(int id) = 0;
  virtual void SetChecked(int id, bool checked) = 0;
  virtual bool Enabled(int id) = 0;
  virtual void Enable(int id, bool enabled) = 0;
  virtual bool Visible(int id) = 0;
  virtual void Show(int id, bool visible) = 0;
  // Appends an item to a drop-down list.
  virtual void AddItem(int id, std::u16string_view text) = 0;
};

// A form held in memory; every control identifier exists once it is touched.
class InMemoryForm final : public FormAccess {
 public:
  struct Control {
    std::u16string text;
    std::vector<std::u16string> items;
    int position = -1;
    bool checked = false;
    bool enabled = true;
    bool visible = true;
  };

  std::u16string Text(int id) override { return controls_[id].text; }
  void SetText(int id, std::u16string_view text) override { controls_[id].text = text; }
  int Position(int id) override { return controls_[id].position; }
  void Select(int id, int position) override {
    Control& c = controls_[id];
    c.position = position >= 0 && position < static_cast<int>(c.items.size()) ? position : -1;
  }
  bool Checked(int id) override { return controls_[id].checked; }
  void SetChecked(int id, bool checked) override { controls_[id].checked = checked; }
  bool Enabled(int id) override { return controls_[id].enabled; }
  void Enable(int id, bool enabled) override { controls_[id].enabled = enabled; }
  bool Visible(int id) override { return controls_[id].visible; }
  void Show(int id, bool visible) override { controls_[id].visible = visible; }
  void AddItem(int id, std::u16string_view text) override {
    controls_[id].items.emplace_back(text);
  }

 private:
  std::map<int, Control> controls_;
};

}  // namespace kl80x
