#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace velloran {

// The usual console report, keeping the time of every case it saw (by the name it was registered
// under): the fastest of its repetitions (--benchmark_repetitions), the one least disturbed by
// whatever else the machine ran. `measure` reads the time from a run.
class FastestRunReporter : public benchmark::ConsoleReporter {
 public:
  using Measure = double (*)(const Run& run);

  explicit FastestRunReporter(Measure measure) : measure_(measure) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const double time = measure_(run);
      const auto [entry, isNew] = times_.try_emplace(run.run_name.function_name, time);
      if (!isNew) entry->second = std::min(entry->second, time);
    }
    ConsoleReporter::ReportRuns(runs);
  }

 protected:
  // The case's time, or 0 when it did not run.
  double fastest(const std::string& name) const {
    const auto found = times_.find(name);
    return found == times_.end() ? 0 : found->second;
  }

 private:
  Measure measure_;
  std::map<std::string, double> times_;
};

// Registers the benchmarks with `registerAll`, runs those the command line picks with a `Reporter`
// (a FastestRunReporter) and ends with its `printRatios()`; the exit status of main.
template <class Reporter>
int runReportingRatios(int& argc, char** argv, void (*registerAll)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerAll();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace velloran
