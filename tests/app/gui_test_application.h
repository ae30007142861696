// SPDX-License-Identifier: MIT
// The one QApplication of a GoogleTest executable that opens windows.
#pragma once

#include <QApplication>
#include <QByteArray>

#include <string>

namespace kl80x::test {

// Made on the first call, named `program`, headless unless the runner chose a platform; never
// destroyed, since widgets of earlier tests may outlive their test.
inline void EnsureTestApplication(const char* program) {
  static std::string name(program);
  static int argc = 1;
  static char* argv[] = {name.data(), nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);
}

}  // namespace kl80x::test
