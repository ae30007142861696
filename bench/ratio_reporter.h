// SPDX-License-Identifier: MIT
// What the benchmarks that print ratios share: interleaved repetitions, and a reporter that
// keeps the aggregates so that the ratios can be printed after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kl80x::bench {

// Repetitions of the compared benchmarks are interleaved, so that a burst of other work on the
// machine falls on all alike. A later argument can turn it off.
inline void InitializeInterleaved(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      figures[name + "/" + r.aggregate_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The figure of `name`, divided by `per`; 0 when it is missing.
  double Figure(const std::string& name, const char* stat, double per = 1) const {
    const auto it = figures.find(name + "/" + stat);
    return it == figures.end() ? 0 : it->second / per;
  }
  std::map<std::string, double> figures;
};

// Prints a / b (each per its count) for the median and the fastest repetition.
inline void PrintRatio(const RatioReporter& reporter, const std::string& label,
                       const std::string& a, double perA, const std::string& b, double perB) {
  for (const char* stat : {"median", "min"}) {
    const double x = reporter.Figure(a, stat, perA);
    const double y = reporter.Figure(b, stat, perB);
    if (x <= 0 || y <= 0) continue;
    std::printf("%s (%s real time): %.3fx\n", label.c_str(), stat, x / y);
  }
}

}  // namespace kl80x::bench
