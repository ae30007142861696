// SPDX-License-Identifier: MIT
#include "station_status.h"

#include <chrono>

#include "kl80x/production/text.h"

namespace kl80x::cli {
namespace {

namespace prod = kl80x::production;

// At most ten drawings a second: a person cannot read faster, and a slow terminal keeps up.
constexpr std::chrono::milliseconds kRedrawPace{100};

std::string StateOf(const prod::BridgeResult& r, prod::Phase phase) {
  return phase == prod::Phase::Done ? prod::ResultColumn(r) : std::string(prod::PhaseText(phase));
}

}  // namespace

StationStatus::StationStatus(const std::vector<prod::Bridge>& bridges, bool terminal,
                             std::FILE* out, int columns, int rows)
    // One line is kept free below the rows, for the cursor.
    : terminal_(terminal && (rows <= 0 || bridges.size() < static_cast<std::size_t>(rows))),
      out_(out),
      // The last column is left empty: writing there wraps on some terminals.
      width_(columns > 1 ? static_cast<std::size_t>(columns - 1) : 0) {
  for (const prod::Bridge& b : bridges) rows_.push_back({b, "", "waiting"});
  if (terminal_) {
    dirty_ = true;
    drawer_ = std::thread([this] { Redraw(); });
  }
}

StationStatus::~StationStatus() {
  Close();
}

StationStatus::Row* StationStatus::Find(const prod::Bridge& bridge) {
  for (Row& row : rows_)
    if (row.bridge.instance == bridge.instance && row.bridge.path == bridge.path) return &row;
  return nullptr;
}

void StationStatus::Update(const prod::BridgeResult& sofar, prod::Phase phase) {
  std::lock_guard lock(mutex_);
  Row* row = Find(sofar.bridge);
  if (row == nullptr || closed_) return;
  row->serial = sofar.serial;
  row->state = StateOf(sofar, phase);
  Changed(*row);
}

void StationStatus::Enter(const prod::Bridge& bridge, prod::Phase phase) {
  std::lock_guard lock(mutex_);
  Row* row = Find(bridge);
  if (row == nullptr || closed_) return;
  row->state = std::string(prod::PhaseText(phase));
  Changed(*row);
}

void StationStatus::Changed(const Row& row) {
  if (terminal_) {
    dirty_ = true;
    wake_.notify_one();
    return;
  }
  std::fprintf(out_, "kl80x-cli: %s %s %s\n", row.bridge.label.c_str(),
               row.serial.empty() ? "-" : row.serial.c_str(), row.state.c_str());
  std::fflush(out_);
}

void StationStatus::Draw() {
  std::vector<std::vector<std::string>> cells;
  for (const Row& row : rows_)
    cells.push_back({row.bridge.label, row.serial.empty() ? "-" : row.serial, row.state});
  std::string text = prod::AlignColumns(cells);
  // Back over the last drawing, then each line cleared to its end as it is drawn anew.
  std::string frame = drawn_ > 0 ? "\x1b[" + std::to_string(drawn_) + "A" : "";
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    if (width_ > 0 && line.size() > width_) line.resize(width_);
    frame += "\r" + line + "\x1b[K\n";
    start = end == std::string::npos ? text.size() : end + 1;
  }
  std::fputs(frame.c_str(), out_);
  std::fflush(out_);
  drawn_ = rows_.size();
}

void StationStatus::Redraw() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return dirty_ || closing_; });
    if (dirty_) Draw();
    dirty_ = false;
    if (closing_) return;
    wake_.wait_for(lock, kRedrawPace, [this] { return closing_; });
  }
}

void StationStatus::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closing_ = true;
    dirty_ = terminal_;  // the last state is always drawn
  }
  wake_.notify_one();
  if (drawer_.joinable()) drawer_.join();
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace kl80x::cli
