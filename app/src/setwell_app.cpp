// SPDX-License-Identifier: MIT
#include "kl80x/app/setwell_app.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <string_view>

#include "kl80x/app/setwell_dlg.h"
#include "kl80x/version.h"

// Resources of a static library must be registered by name, outside any namespace.
static void RegisterResources() {
  Q_INIT_RESOURCE(kl80x);
}

namespace kl80x {

std::optional<std::string> CommandLineAnswer(int argc, const char* const* argv) {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") return "kl80x-programmer " + std::string(kProjectVersion) + "\n";
    if (arg == "--help")
      return std::string(
          "Usage: kl80x-programmer [--help | --version]\n"
          "Reads, edits, writes and erases the persistent configuration of a KL80X USB "
          "3.0-to-FIFO\n"
          "bridge (KL800, KL801) through one window.\n"
          "\n"
          "The window needs a graphical session. It takes no other arguments and stores no\n"
          "settings; it keeps its log, KL80XChipConfigurationProg.log, in the current directory.\n"
          "Only one copy runs per user: a second start ends at once and silently. When no\n"
          "private folder for that guard can be had, the program says why and exits with 1.\n"
          "\n"
          "Options:\n"
          "  --help     show this text and exit\n"
          "  --version  show the version and exit\n"
          "\n"
          "Environment:\n"
          "  ZEBL_DEVICE_DIR  the bridges' device folder; by default $XDG_RUNTIME_DIR/zebl, else\n"
          "                   ~/.cache/kl80x/run/zebl\n"
          "  XDG_RUNTIME_DIR  the private folder that holds the single-instance guard; when it\n"
          "                   is unset or not private, ~/.cache/kl80x/run\n");
  }
  return std::nullopt;
}

int CSetwellApp::Run(int argc, const char* const* argv) {
  if (const std::optional<std::string> answer = CommandLineAnswer(argc, argv)) {
    std::fwrite(answer->data(), 1, answer->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  switch (m_guard.Acquire(kInstanceGuardName)) {
    case SingleInstanceGuard::Result::Acquired:
      break;
    case SingleInstanceGuard::Result::HeldElsewhere:
      return 0;  // a second instance ends silently
    case SingleInstanceGuard::Result::Failed:
      // Not a second instance: without a guard the user must hear why nothing opens.
      std::fprintf(stderr, "kl80x-programmer: %s\n", m_guard.Problem().c_str());
      return 1;
  }

  // The toolkit sees a fixed command line, so no option reaches it from the user's.
  int toolkitArgc = 1;
  char name[] = "kl80x-programmer";
  char* toolkitArgv[] = {name, nullptr};
  QApplication application(toolkitArgc, toolkitArgv);
  QApplication::setApplicationName(QStringLiteral("kl80x-programmer"));
  QGuiApplication::setDesktopFileName(QStringLiteral("kl80x-programmer"));
  RegisterResources();
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/kl80x/kl80x-programmer.png")));

  // Once the window is gone a new start opens its own at once, while this process still waits
  // for the library call in flight (the new one finds the bridge busy at worst and says so).
  CSetwellDlg::Options options;
  options.onClosed = [this] { m_guard.Release(); };
  CSetwellDlg window(options);
  window.exec();  // its result does not matter
  return 0;
}

}  // namespace kl80x
