// SPDX-License-Identifier: MIT
#include "kl80x/app/commands.h"

#include <system_error>
#include <utility>

#include "kl80x/app/control_ids.h"
#include "kl80x/app/form_conversion.h"
#include "kl80x/config/chip_configuration.h"
#include "kl80x/config/report.h"
#include "kl80x/session/session.h"

namespace kl80x {

namespace {

void EnableCommandButtons(CommandHost& host, bool enabled) {
  FormAccess& form = host.Form();
  form.Enable(ids::kWriteButton, enabled);
  form.Enable(ids::kReadButton, enabled);
  form.Enable(ids::kEraseButton, enabled);
}

// Buttons disabled for the whole run of a worker and enabled again on every way out.
class BusyButtons {
 public:
  explicit BusyButtons(CommandHost& host) : host_(host) { EnableCommandButtons(host_, false); }
  ~BusyButtons() {
    CommandRunner::WorkerReleasingButtons();
    EnableCommandButtons(host_, true);
  }
  BusyButtons(const BusyButtons&) = delete;
  BusyButtons& operator=(const BusyButtons&) = delete;

 private:
  CommandHost& host_;
};

// The body of a read, shared by Read and by the read-back after an erase. Once the window is
// closing, the call in flight completes and nothing after it runs.
void ReadSteps(CommandHost& host) {
  ChipConfiguration record;
  ZeroFill(record);
  if (host.StopRequested() || !CheckConnectedDevices()) return;
  const bool read = RetryRead(host.Waits(), WaitAfterLast::Yes, [&] {
    if (host.StopRequested()) return ReadAttempt::GiveUp;
    if (ReadConfigureSettings(&record, host.FirmwareVersion(), host.StopFlag()))
      return ReadAttempt::Succeeded;
    return host.StopRequested() ? ReadAttempt::GiveUp : ReadAttempt::Failed;
  });
  if (!read || host.StopRequested()) return;
  LogConfigureSettings(record, 1);
  SaveDataToUI(host.Form(), &record, host.FirmwareVersion().load());
}

}  // namespace

int ReadWorker(CommandHost& host) {
  const BusyButtons busy(host);
  ReadSteps(host);
  return 1;
}

int WriteWorker(CommandHost& host) {
  const BusyButtons busy(host);
  ChipConfiguration record;
  ZeroFill(record);
  if (host.StopRequested() || !SaveDataFromUI(host.Form(), &record)) return 1;
  if (host.StopRequested()) return 1;
  LogConfigureSettings(record, 0);
  if (!CheckConnectedDevices() || host.StopRequested()) return 1;
  if (WriteConfigureSettings(&record, host.StopFlag()) && !host.StopRequested())
    host.Waits().Sleep(kAfterWriteWait);
  return 1;
}

int EraseWorker(CommandHost& host) {
  const BusyButtons busy(host);
  if (host.StopRequested() || !CheckConnectedDevices() || host.StopRequested()) return 1;
  // A failed erase is not read back.
  if (!WriteConfigureSettings(nullptr, host.StopFlag())) return 1;
  if (host.StopRequested()) return 1;
  host.Waits().Sleep(kAfterWriteWait);
  ReadSteps(host);
  return 1;
}

namespace {
// The busy flag of the run that the current thread is the worker of, if any.
thread_local std::atomic<bool>* t_busy = nullptr;
}  // namespace

void CommandRunner::WorkerReleasingButtons() {
  if (t_busy != nullptr) t_busy->store(false);
}

CommandRunner::~CommandRunner() {
  Wait();
}

bool CommandRunner::Start(Worker worker, CommandHost& host) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (busy_ && busy_->load()) return false;
  auto busy = std::make_shared<std::atomic<bool>>(true);
  // The previous worker may still be giving the buttons back through the window's thread, so
  // the new thread waits for it rather than this one.
  auto previous = std::make_shared<std::thread>(std::move(thread_));
  try {
    thread_ = std::thread([worker, &host, busy, previous] {
      if (previous->joinable()) previous->join();
      t_busy = busy.get();
      worker(host);
      t_busy = nullptr;
      busy->store(false);  // also when the worker never reached its buttons
    });
  } catch (const std::system_error&) {
    thread_ = std::move(*previous);  // no thread to be had: the click does nothing
    return false;
  }
  busy_ = std::move(busy);
  return true;
}

bool CommandRunner::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_ && busy_->load();
}

void CommandRunner::Wait() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A worker that waits for its own runner would never return. Each thread joins the one
  // before it, so joining the newest waits for all.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace kl80x
