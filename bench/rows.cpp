/*
 * Runs the registered benchmarks through a console reporter that can also append tab-separated
 * figures to a file. RunBenchmarks takes its own flag out of the arguments before the library
 * parses the rest, then opens the file and lends it to the reporter for the run.
 */
#include "rows.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

class RowReporter : public benchmark::ConsoleReporter {
 public:
  explicit RowReporter(FILE* rows) : rows_(rows) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregates such as mean and stddev are left out, as are failed runs, so a row stands for
      // one measured repetition.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // The benchmark and its arguments, without the run's settings.
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      // Six significant digits are kept: 1234567 is written as 1.23457e+06.
      std::fprintf(rows_, "%s\ttime\t%.6g\n", name.c_str(), run.GetAdjustedRealTime());
      for (const auto& [figure, counter] : run.counters) {
        std::fprintf(rows_, "%s\t%s\t%.6g\n", name.c_str(), figure.c_str(), counter.value);
      }
    }
    // Puts finished rows on disk even if a later benchmark ends the process.
    std::fflush(rows_);
  }

 private:
  FILE* const rows_;
};

}  // namespace

int RunBenchmarks(int argc, char** argv) {
  const char* rows_path = nullptr;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rows=", 7) == 0) {
      rows_path = argv[i] + 7;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (rows_path == nullptr) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    FILE* rows = std::fopen(rows_path, "a");
    if (rows == nullptr) return 1;
    RowReporter reporter(rows);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fclose(rows);
  }
  benchmark::Shutdown();
  return 0;
}
