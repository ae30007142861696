// SPDX-License-Identifier: MIT
// Where the window opens: centred on the screen's available area, never outside it, and with
// its top-left corner visible on a screen smaller than the window.
#include "kl80x/app/placement.h"

#include <gtest/gtest.h>

namespace {

using kl80x::PlaceWindow;
using kl80x::ScreenArea;
using kl80x::WindowPlace;

TEST(Placement, CentredInsideTheAvailableArea) {
  struct Case {
    const char* what;
    ScreenArea area;
    int width, height;
    WindowPlace expected;
  };
  const Case cases[] = {
      {"1024x768, window wider than the screen", {0, 0, 1024, 768}, 1118, 600, {0, 84}},
      {"1024x768 with a panel on top, window fits", {0, 32, 1024, 736}, 958, 560, {33, 120}},
      {"1920x1080", {0, 0, 1920, 1040}, 1118, 600, {401, 220}},
      {"exactly the area", {0, 0, 1118, 600}, 1118, 600, {0, 0}},
      {"smaller on both axes", {0, 0, 800, 480}, 1118, 600, {0, 0}},
      {"second screen to the right", {1920, 0, 1280, 1024}, 1118, 600, {2001, 212}},
      {"screen to the left and above, smaller", {-1024, -768, 1024, 738}, 1118, 800, {-1024, -768}},
      {"odd spare room rounds towards the top-left", {0, 0, 1025, 769}, 1000, 700, {12, 34}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WindowPlace place = PlaceWindow(c.area, c.width, c.height);
    EXPECT_EQ(place.x, c.expected.x);
    EXPECT_EQ(place.y, c.expected.y);
    // The top-left corner always lies inside the area, and a window that fits lies wholly in it.
    EXPECT_GE(place.x, c.area.x);
    EXPECT_GE(place.y, c.area.y);
    if (c.width <= c.area.width) {
      EXPECT_LE(place.x + c.width, c.area.x + c.area.width);
    }
    if (c.height <= c.area.height) {
      EXPECT_LE(place.y + c.height, c.area.y + c.area.height);
    }
  }
}

}  // namespace
