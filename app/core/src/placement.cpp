// SPDX-License-Identifier: MIT
#include "kl80x/app/placement.h"

#include <algorithm>

namespace kl80x {
namespace {

int PlaceAlong(int start, int room, int size) {
  // Half the spare room, none when there is none; never a negative offset.
  return start + std::max(0, room - size) / 2;
}

}  // namespace

WindowPlace PlaceWindow(const ScreenArea& area, int width, int height) {
  return {PlaceAlong(area.x, area.width, width), PlaceAlong(area.y, area.height, height)};
}

}  // namespace kl80x
