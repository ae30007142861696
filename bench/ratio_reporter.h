// SPDX-License-Identifier: MIT
// What the benchmarks that print ratios share: interleaved repetitions, and a reporter that
// keeps the aggregates (times and counters) so that the ratios can be printed after the table.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace kl80x::bench {

// --benchmark_color as the library's own reporter reads it: true/yes/1/always, false/no/0/never,
// or auto (the default): colour only on a terminal that is not "dumb".
inline bool ColourWanted(int argc, char** argv) {
  std::string value = "auto";
  constexpr std::string_view kFlag = "--benchmark_color=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, kFlag.size()) == kFlag) value = std::string(arg.substr(kFlag.size()));
  }
  for (const char* yes : {"true", "yes", "1", "always"}) {
    if (value == yes) return true;
  }
  if (value != "auto") return false;
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) != 0 && term != nullptr && std::strcmp(term, "dumb") != 0;
}

inline benchmark::ConsoleReporter::OutputOptions& ChosenOutputOptions() {
  static benchmark::ConsoleReporter::OutputOptions options =
      benchmark::ConsoleReporter::OO_Defaults;
  return options;
}

// Repetitions of the compared benchmarks are interleaved, so that a burst of other work on the
// machine falls on all alike. A later argument can turn it off. Reads the colour flag for
// RatioReporter.
inline void InitializeInterleaved(int argc, char** argv) {
  ChosenOutputOptions() = ColourWanted(argc, argv) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular;
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(ChosenOutputOptions()) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      figures[name + "/" + r.aggregate_name] = r.GetAdjustedRealTime();
      for (const auto& [counter, value] : r.counters)
        figures[name + "/" + r.aggregate_name + "/" + counter] = value.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The figure of `name` (its real time, or `counter`), divided by `per`; 0 when it is missing.
  double Figure(const std::string& name, const char* stat, double per = 1,
                const std::string& counter = {}) const {
    const auto it = figures.find(name + "/" + stat + (counter.empty() ? "" : "/" + counter));
    return it == figures.end() ? 0 : it->second / per;
  }
  std::map<std::string, double> figures;
};

// Prints a / b (each per its count) for the median and the fastest repetition: their real
// times, or the counter named.
inline void PrintRatio(const RatioReporter& reporter, const std::string& label,
                       const std::string& a, double perA, const std::string& b, double perB,
                       const std::string& counter = {}) {
  for (const char* stat : {"median", "min"}) {
    const double x = reporter.Figure(a, stat, perA, counter);
    const double y = reporter.Figure(b, stat, perB, counter);
    if (x <= 0 || y <= 0) continue;
    std::printf("%s (%s %s): %.3fx\n", label.c_str(), stat,
                counter.empty() ? "real time" : counter.c_str(), x / y);
  }
}

}  // namespace kl80x::bench
