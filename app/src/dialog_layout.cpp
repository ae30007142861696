// SPDX-License-Identifier: MIT
#include "kl80x/app/dialog_layout.h"

#include <QApplication>
#include <QFontMetrics>

#include <array>
#include <cmath>

#include "kl80x/app/control_ids.h"

namespace kl80x {
namespace {

using K = ControlKind;

// clang-format off
constexpr std::array kControls = {
    ControlEntry{0, K::GroupBox, "Device Descriptor", 14, 7, 214, 49},
    ControlEntry{0, K::Label, "Vendor ID", 20, 23, 42, 8},
    ControlEntry{1014, K::TextField, "", 84, 19, 31, 14},
    ControlEntry{0, K::Label, "Product ID", 20, 41, 43, 8},
    ControlEntry{1015, K::TextField, "", 84, 38, 31, 14},
    ControlEntry{0, K::GroupBox, "String Descriptor", 14, 63, 214, 67},
    ControlEntry{0, K::Label, "Manufacturer", 20, 78, 62, 8},
    ControlEntry{1021, K::TextField, "", 66, 74, 126, 14},
    ControlEntry{0, K::Label, "Description", 20, 96, 62, 8},
    ControlEntry{1022, K::TextField, "", 66, 92, 126, 14},
    ControlEntry{0, K::Label, "Serial Number", 20, 114, 62, 8},
    ControlEntry{1023, K::TextField, "", 66, 111, 81, 14},
    ControlEntry{1033, K::PushButton, "Randomize", 149, 110, 41, 14},
    ControlEntry{0, K::GroupBox, "Configuration Descriptor", 14, 135, 214, 66},
    ControlEntry{1028, K::RadioButton, "Bus-powered", 20, 148, 59, 10},
    ControlEntry{1029, K::RadioButton, "Self-powered", 128, 148, 59, 10},
    ControlEntry{1008, K::CheckBox, "Remote wakeup", 19, 164, 68, 10},
    ControlEntry{0, K::Label, "Max Power (mA)", 20, 180, 56, 8},
    ControlEntry{1012, K::DigitsField, "", 77, 177, 26, 14},
    ControlEntry{0, K::GroupBox, "Pin Drive Strength Control", 14, 208, 214, 74},
    ControlEntry{1039, K::Label, "FIFO Data", 30, 234, 40, 8},
    ControlEntry{1045, K::DropDownList, "", 71, 232, 48, 30},
    ControlEntry{1047, K::Label, "FIFO Clock", 29, 260, 35, 8},
    ControlEntry{1046, K::DropDownList, "", 71, 257, 48, 30},
    ControlEntry{1038, K::Label, "GPIO0", 138, 233, 21, 8},
    ControlEntry{1041, K::DropDownList, "", 165, 232, 48, 30},
    ControlEntry{1040, K::Label, "GPIO1", 138, 258, 21, 8},
    ControlEntry{1042, K::DropDownList, "", 165, 257, 48, 30},
    ControlEntry{0, K::GroupBox, "Interrupt Latency", 14, 288, 213, 36},
    ControlEntry{0, K::Label, "bInterval", 38, 303, 30, 8},
    ControlEntry{1064, K::TextField, "", 77, 301, 26, 14},
    ControlEntry{0, K::GroupBox, "Data Transfer", 241, 6, 155, 73},
    ControlEntry{0, K::Label, "FIFO Clock", 252, 22, 43, 8},
    ControlEntry{1049, K::DropDownList, "", 307, 17, 54, 30},
    ControlEntry{0, K::Label, "FIFO Mode", 251, 41, 43, 8},
    ControlEntry{1050, K::DropDownList, "", 307, 36, 54, 30},
    ControlEntry{0, K::Label, "Channel Config", 250, 59, 49, 8},
    ControlEntry{1051, K::DropDownList, "", 307, 55, 54, 30},
    ControlEntry{0, K::GroupBox, "Optional Feature Support", 240, 90, 155, 235},
    ControlEntry{1005, K::CheckBox, " Battery Charging Enabled", 250, 104, 105, 10},
    ControlEntry{0, K::Label, "DCP", 261, 120, 14, 8},
    ControlEntry{1009, K::DropDownList, "", 287, 120, 99, 30},
    ControlEntry{0, K::Label, "CDP", 261, 138, 14, 8},
    ControlEntry{1010, K::DropDownList, "", 287, 138, 99, 30},
    ControlEntry{0, K::Label, "SDP", 261, 156, 14, 8},
    ControlEntry{1011, K::DropDownList, "", 287, 156, 99, 30},
    ControlEntry{0, K::Label, "Default", 258, 174, 24, 8},
    ControlEntry{1013, K::DropDownList, "", 287, 174, 99, 30},
    ControlEntry{1006, K::CheckBox, " Ignore Session Underrun", 250, 196, 98, 10},
    ControlEntry{1065, K::RadioButton, "On Multiple of MaxPacketSize bytes", 262, 210, 129, 10},
    ControlEntry{1066, K::RadioButton, "On Multiple of FIFO bus-width bytes", 262, 225, 131, 10},
    ControlEntry{1061, K::CheckBox, " Keep FIFO Clock On in Suspend", 250, 243, 119, 10},
    ControlEntry{1062, K::CheckBox, " Disable Chip Powerdown", 250, 259, 96, 10},
    ControlEntry{0, K::Label, "Notification Message Enabled", 251, 281, 124, 8},
    ControlEntry{1004, K::CheckBox, "CH1", 251, 296, 26, 10},
    ControlEntry{1007, K::CheckBox, "CH2", 281, 296, 26, 10},
    ControlEntry{1027, K::CheckBox, "CH3", 311, 296, 26, 10},
    ControlEntry{1032, K::CheckBox, "CH4", 341, 296, 26, 10},
    ControlEntry{1025, K::OutputPane, "", 412, 10, 204, 294},
    ControlEntry{1030, K::PushButton, "Help", 14, 327, 28, 14},
    ControlEntry{1031, K::PushButton, "Erase Configuration", 411, 311, 69, 14},
    ControlEntry{1024, K::PushButton, "Write Configuration", 482, 311, 67, 14},
    ControlEntry{1026, K::PushButton, "Read Configuration", 551, 311, 67, 14},
};

// Tab visits the controls in this sequence, because CreateControls() links each entry to the one
// before it, and the first entry takes the focus when the window opens. Each identifier here must
// also be in kControls, since the dialog uses the found widgets without a null check. The radio
// buttons 1028 and 1029 are left out on purpose: the power-source pair takes focus by click only.
constexpr std::array kTabOrder = {
    1004, 1005, 1008, 1012, 1014, 1015, 1021, 1022, 1023, 1024, 1025, 1026, 1030, 1031, 1006,
    1007, 1027, 1032, 1033, 1049, 1050, 1051, 1045, 1046, 1041, 1042, 1009, 1010, 1011, 1013,
    1061, 1062, 1064, 1065, 1066,
};
// clang-format on

}  // namespace

// The span refers to a constant table, so it stays valid for the whole run. Its order matters:
// CreateControls() makes the widgets as siblings in this order and Qt stacks later siblings on
// top, so a group box must come before the controls it frames or it would cover them.
std::span<const ControlEntry> DialogControls() {
  return kControls;
}
// Must not be empty: InitDialog() takes front() of it unchecked.
std::span<const int> DialogTabOrder() {
  return kTabOrder;
}

// Works on a copy, so the application's own font keeps its size. The dialog sets this font before
// it creates its controls and measures the base units from it, so a different size here rescales
// the whole window and not only the text.
QFont DialogFont() {
  QFont font = QApplication::font();
  font.setPointSize(8);
  return font;
}

// One base unit is the average letter width across and the full font height down. The text has 52
// letters, so dividing by 26 gives twice the average, and adding 1 before halving rounds it. An
// alphabet 340 pixels wide gives 340 / 26 = 13, then 14 / 2 = 7; one of 330 pixels gives 12, then
// 13 / 2 = 6.
DialogBaseUnits BaseUnitsFor(const QFont& font) {
  static const QString letters =
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  const QFontMetrics metrics(font);
  // Whole pixels, the average rounded to the nearest, as dialog units are defined.
  const int average = (metrics.horizontalAdvance(letters) / 26 + 1) / 2;
  return {static_cast<qreal>(average), static_cast<qreal>(metrics.height())};
}

// Converts the two edges and subtracts, instead of converting the width and height themselves, so
// that controls sharing an edge in the table share it in pixels too. With base.x = 6, a label at x
// = 29 and 35 units wide runs from 43.5, rounded to 44, to 96, so it is 52 pixels wide; its width
// converted alone would round to 53.
QRect DialogUnitsToPixels(const DialogBaseUnits& base, int x, int y, int width, int height) {
  // A horizontal unit is a quarter of base.x and a vertical one an eighth of base.y. The base is
  // floating point, so nothing is cut off before lround(), which rounds halves away from zero.
  const auto across = [&](int units) { return static_cast<int>(std::lround(units * base.x / 4)); };
  const auto down = [&](int units) { return static_cast<int>(std::lround(units * base.y / 8)); };
  const int left = across(x), top = down(y);
  return QRect(left, top, across(x + width) - left, down(y + height) - top);
}

// Fixes the indicator at 13 pixels and the gap before its caption at 3, whatever the platform's
// style says, so 16 pixels of a check box or radio button go to something other than text. These
// are plain pixels and do not grow with the dialog units.
int DialogStyle::pixelMetric(PixelMetric metric, const QStyleOption* option,
                             const QWidget* widget) const {
  switch (metric) {
    case PM_IndicatorWidth:
    case PM_IndicatorHeight:
    case PM_ExclusiveIndicatorWidth:
    case PM_ExclusiveIndicatorHeight:
      return 13;
    case PM_CheckBoxLabelSpacing:
    case PM_RadioButtonLabelSpacing:
      return 3;
    default:
      // Other metrics must go on to the base style, or the remaining controls would lose their
      // normal measures.
      return QProxyStyle::pixelMetric(metric, option, widget);
  }
}

}  // namespace kl80x
