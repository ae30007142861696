// The main window: one fixed-size dialog with the whole form, the command buttons and the output
// pane. It is the commands' host: workers reach the form only through its marshalled form.
#pragma once

#include <QDialog>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "kl80x/app/commands.h"
#include "kl80x/app/marshalled_form.h"
#include "kl80x/app/qt_form.h"
#include "kl80x/app/serial_number.h"
#include "kl80x/app/sleeper.h"

class QButtonGroup;
class QKeyEvent;
class QPlainTextEdit;

namespace kl80x {

class DialogStyle;
class PlatformWindowWatch;
class QtPaneSink;

inline constexpr const char* kWindowTitle = "KL80X Chip Configuration Programmer";

// The pane sink that the process's logger writes through. It outlives every window, as the
// logger does; each window attaches its pane while it is open.
QtPaneSink& WindowPaneSink();

class CSetwellDlg final : public QDialog, public CommandHost {
  Q_OBJECT

 public:
  struct Options {
    // Create the process's logger when there is none yet.
    bool createLogger = true;
    // The serial-number generator's seed; by default the calendar time when the window is built.
    std::optional<std::uint32_t> serialSeed;
  };

  CSetwellDlg();
  explicit CSetwellDlg(const Options& options);
  ~CSetwellDlg() override;

  // The control with identifier `id`, or null.
  QWidget* Control(int id);
  // The form on the window's thread, applied directly.
  FormAccess& DirectForm() { return m_form; }

  // CommandHost
  FormAccess& Form() override { return m_marshalledForm; }
  std::atomic<std::uint32_t>& FirmwareVersion() override { return m_firmwareVersion; }
  Sleeper& Waits() override { return m_waits; }
  const std::atomic<bool>* StopFlag() override { return &m_stop; }

  void OnReadConfiguration();
  void OnWriteConfiguration();
  void OnEraseConfiguration();
  void OnHelp();
  void OnRandomize();
  void OnBatteryChargingClicked();
  void OnFifoModeChanged();
  void OnChannelConfigChanged();
  void OnIgnoreSessionUnderrunClicked();

  // Written by a read worker, read by the window's rules: one atomic 32-bit value.
  std::atomic<std::uint32_t> m_firmwareVersion{0};

 protected:
  void done(int result) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void CreateControls();
  void ConnectHandlers();
  void InitDialog(bool createLogger);
  void StartCommand(Worker worker);
  // Tells the commands to stop and to leave the window alone; returns at once, so that a closing
  // window disappears while the library call in flight completes.
  void StopCommands();

  SerialNumberGenerator m_serials;
  WidgetForm m_form;
  MarshalledForm m_marshalledForm;
  RealSleeper m_waits;
  std::atomic<bool> m_stop{false};
  // A change of selection that the list's activated() has not yet reported.
  bool m_fifoModeChanged = false;
  bool m_channelConfigChanged = false;
  DialogStyle* m_style = nullptr;
  QPlainTextEdit* m_pane = nullptr;
  QButtonGroup* m_powerSource = nullptr;
  QButtonGroup* m_sessionClose = nullptr;
  std::unique_ptr<PlatformWindowWatch> m_windowWatch;
  // Last, so that it is destroyed first: a running worker still uses the members above.
  CommandRunner m_commands;
};

}  // namespace kl80x
