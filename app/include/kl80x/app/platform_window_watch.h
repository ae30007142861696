// SPDX-License-Identifier: MIT
// Notices when a window's platform window is destroyed from outside the program, as another X
// client can do at any time. Nothing asks the window to close then, so without this watch the
// program would live on invisible, holding its single-instance guard.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace kl80x {

class PlatformWindowWatch final : public QAbstractNativeEventFilter {
 public:
  // On the window's thread, with the application running. `onGone` runs once, queued on the
  // window's thread, after the platform window of `window` was destroyed.
  PlatformWindowWatch(QWidget* window, std::function<void()> onGone);
  ~PlatformWindowWatch() override;
  PlatformWindowWatch(const PlatformWindowWatch&) = delete;
  PlatformWindowWatch& operator=(const PlatformWindowWatch&) = delete;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  QPointer<QWidget> window_;
  std::function<void()> onGone_;
  bool gone_ = false;
};

}  // namespace kl80x
