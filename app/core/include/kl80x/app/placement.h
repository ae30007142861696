// SPDX-License-Identifier: MIT
// Where the main window opens on its screen, as plain arithmetic so that every window uses it.
#pragma once

namespace kl80x {

struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};

struct WindowPlace {
  int x = 0, y = 0;
  friend bool operator==(const WindowPlace&, const WindowPlace&) = default;
};

// The top-left corner for a window of `width` x `height` on `area` (the screen's available
// part): centred, but never outside the area; a window larger than the area along an axis starts
// at the area's edge, so that its top-left corner, and with it the first controls and the title
// bar, stay visible.
WindowPlace PlaceWindow(const ScreenArea& area, int width, int height);

}  // namespace kl80x
