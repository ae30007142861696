// SPDX-License-Identifier: MIT
// The window's controls as a table: identifier, kind, caption and place in dialog units, the
// layout unit that scales with the dialog's font (a quarter of the average character width
// across, an eighth of the character height down). The average width is taken over the Latin
// letters, as dialog units have always been measured: it follows the text that the captions
// really need, where a font's own average (over all its glyphs) can be far narrower.
#pragma once

#include <QFont>
#include <QProxyStyle>
#include <QRect>

#include <span>

namespace kl80x {

enum class ControlKind {
  GroupBox,
  Label,
  TextField,
  DigitsField,  // a text field that takes digits only
  PushButton,
  RadioButton,
  CheckBox,
  DropDownList,
  OutputPane,
};

struct ControlEntry {
  int id;  // 0 for group boxes and labels that nothing addresses
  ControlKind kind;
  const char* caption;
  int x, y, width, height;  // dialog units
};

// Every control, in creation order (which is also the drawing order: later ones on top).
std::span<const ControlEntry> DialogControls();

// The identifiers that take a tab stop, in tab order.
std::span<const int> DialogTabOrder();

// The client area in dialog units.
inline constexpr int kDialogWidthUnits = 639;
inline constexpr int kDialogHeightUnits = 345;

struct DialogBaseUnits {
  qreal x;  // average character width in pixels
  qreal y;  // character height in pixels
};

// The font the window and its controls use: the desktop's font family at 8 points.
QFont DialogFont();
DialogBaseUnits BaseUnitsFor(const QFont& font);
// Each edge is mapped on its own, so neighbouring controls never overlap by rounding.
QRect DialogUnitsToPixels(const DialogBaseUnits& base, int x, int y, int width, int height);

// The desktop's style with the compact check-box and radio-button metrics the layout was drawn
// for: a 13-pixel indicator and 3 pixels between indicator and caption.
class DialogStyle final : public QProxyStyle {
 public:
  DialogStyle() = default;
  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;
};

}  // namespace kl80x
