// SPDX-License-Identifier: MIT
// The live status of a station's run, on standard error. On a terminal: one line per bridge
// (bridge, serial, phase or result), redrawn in place at most ten times a second. Elsewhere: one
// plain line each time a bridge enters a phase, so that a log shows the run in order; so too on a
// terminal too short to hold a line per bridge, where going back over the rows cannot work.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kl80x/production/station.h"

namespace kl80x::cli {

class StationStatus {
 public:
  // `bridges` are the rows, in this order; `out` is written only by this object until Close.
  // `columns` and `rows`: the terminal's size when known (0 otherwise); a row is cut to fit the
  // width.
  StationStatus(const std::vector<production::Bridge>& bridges, bool terminal, std::FILE* out,
                int columns = 0, int rows = 0);
  // Close.
  ~StationStatus();
  StationStatus(const StationStatus&) = delete;
  StationStatus& operator=(const StationStatus&) = delete;

  // A bridge entered `phase`; `sofar` holds its serial once taken and its result at Done. Safe
  // from several threads at once.
  void Update(const production::BridgeResult& sofar, production::Phase phase);
  // The same for a phase that only the writer sees; the serial is the one last told.
  void Enter(const production::Bridge& bridge, production::Phase phase);
  // Draws the last state and stops redrawing; nothing is drawn after it.
  void Close();

 private:
  struct Row {
    production::Bridge bridge;
    std::string serial;
    std::string state;  // the phase, or the result once done
  };
  Row* Find(const production::Bridge& bridge);  // under mutex_
  void Changed(const Row& row);                 // under mutex_
  void Draw();                                  // under mutex_
  void Redraw();                                // the terminal's drawing thread

  const bool terminal_;
  std::FILE* const out_;
  const std::size_t width_;  // 0: not cut
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Row> rows_;
  bool dirty_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::size_t drawn_ = 0;  // lines of the last drawing, which the next one goes back over
  std::thread drawer_;     // only on a terminal
};

}  // namespace kl80x::cli
