// SPDX-License-Identifier: MIT
// The X11 side of the watch: the server reports a destroyed window as a DestroyNotify event to
// every client that selected structure notifications on it, which the toolkit does for its own
// windows. The event is read from its wire layout, so no X header is needed.
#include "kl80x/app/platform_window_watch.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdint>
#include <cstring>
#include <utility>

namespace kl80x {
namespace {

constexpr std::uint8_t kDestroyNotify = 17;
// Every X event is 32 bytes: type, detail, sequence (16 bits), then for DestroyNotify the window
// the event was reported on and the window destroyed, 32 bits each in the client's byte order.
constexpr std::size_t kDestroyedWindowOffset = 8;

}  // namespace

PlatformWindowWatch::PlatformWindowWatch(QWidget* window, std::function<void()> onGone)
    : window_(window), onGone_(std::move(onGone)) {
  QCoreApplication::instance()->installNativeEventFilter(this);
}

PlatformWindowWatch::~PlatformWindowWatch() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
}

bool PlatformWindowWatch::nativeEventFilter(const QByteArray& eventType, void* message,
                                            qintptr* /*result*/) {
  if (gone_ || message == nullptr || eventType != "xcb_generic_event_t") return false;
  QWidget* window = window_.data();
  if (window == nullptr) return false;
  const auto* bytes = static_cast<const unsigned char*>(message);
  // A DestroyNotify sent by another client (the sent-event bit) destroys nothing: only the
  // server's own report counts.
  if (bytes[0] != kDestroyNotify) return false;
  std::uint32_t destroyed = 0;
  std::memcpy(&destroyed, bytes + kDestroyedWindowOffset, sizeof destroyed);
  const WId own = window->internalWinId();
  if (own == 0 || destroyed != own) return false;
  gone_ = true;
  // Queued: the toolkit is in the middle of its event handling here.
  QMetaObject::invokeMethod(
      window, [onGone = onGone_] { onGone(); }, Qt::QueuedConnection);
  return false;  // the toolkit still learns that its window is gone
}

}  // namespace kl80x
