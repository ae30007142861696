// SPDX-License-Identifier: MIT
// The main window: one fixed-size dialog with the whole form, the command buttons and the output
// pane. What its buttons and lists do is the window's commands; workers reach the form only
// through the commands' marshalled form.
#pragma once

#include <QDialog>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kl80x/app/qt_form.h"
#include "kl80x/app/window_commands.h"

class QButtonGroup;
class QKeyEvent;
class QPlainTextEdit;

namespace kl80x {

class DialogStyle;
class PlatformWindowWatch;
class QtPaneSink;

// The pane sink that the process's logger writes through. It outlives every window, as the
// logger does; each window attaches its pane while it is open.
QtPaneSink& WindowPaneSink();

class CSetwellDlg final : public QDialog {
  Q_OBJECT

 public:
  struct Options {
    // Create the process's logger when there is none yet.
    bool createLogger = true;
    // The serial-number generator's seed; by default the calendar time when the window is built.
    std::optional<std::uint32_t> serialSeed;
    // Runs once the window has closed and is hidden, before anything waits for the command in
    // flight.
    std::function<void()> onClosed;
  };

  CSetwellDlg();
  explicit CSetwellDlg(const Options& options);
  ~CSetwellDlg() override;

  // The control with identifier `id`, or null.
  QWidget* Control(int id);
  // The form on the window's thread, applied directly.
  FormAccess& DirectForm() { return m_form; }

  // The handlers of its buttons and lists, and the host of the workers.
  WindowCommands& Commands() { return m_commands; }

 protected:
  void done(int result) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void CreateControls();
  void ConnectHandlers();
  void InitDialog(bool createLogger);
  // Stops the commands (returning at once) and takes the pane from the logger.
  void StopCommands();

  WidgetForm m_form;
  // A change of selection that the list's activated() has not yet reported.
  std::array<bool, kSelectionHandlers.size()> m_selectionChanged{};
  DialogStyle* m_style = nullptr;
  QPlainTextEdit* m_pane = nullptr;
  QButtonGroup* m_powerSource = nullptr;
  QButtonGroup* m_sessionClose = nullptr;
  std::unique_ptr<PlatformWindowWatch> m_windowWatch;
  std::function<void()> m_onClosed;
  // Last, so that it is destroyed first: a running worker still uses the members above.
  WindowCommands m_commands;
};

}  // namespace kl80x
