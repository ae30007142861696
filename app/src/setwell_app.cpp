#include "kl80x/app/setwell_app.h"

#include <QApplication>
#include <QIcon>

#include "kl80x/app/setwell_dlg.h"

// Resources of a static library must be registered by name, outside any namespace.
static void RegisterResources() {
  Q_INIT_RESOURCE(kl80x);
}

namespace kl80x {

int CSetwellApp::Run() {
  if (m_guard.Acquire(kInstanceGuardName) != SingleInstanceGuard::Result::Acquired) return 0;

  // The toolkit sees a fixed command line, so no option reaches it from the user's.
  int argc = 1;
  char name[] = "kl80x-programmer";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("kl80x-programmer"));
  QGuiApplication::setDesktopFileName(QStringLiteral("kl80x-programmer"));
  RegisterResources();
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/kl80x/kl80x-programmer.png")));

  CSetwellDlg window;
  window.exec();  // its result does not matter
  return 0;
}

}  // namespace kl80x
