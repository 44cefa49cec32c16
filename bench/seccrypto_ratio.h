// Runs every registered benchmark and then prints, for each case measured as
// both "ours/<case>" and "openssl/<case>", our speed relative to the peer's
// (above 1: faster than the peer).
#ifndef BENCH_SECCRYPTO_RATIO_H
#define BENCH_SECCRYPTO_RATIO_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions, the fastest one counts: a busy machine only ever adds
    // time. Run with --benchmark_repetitions=N
    // --benchmark_enable_random_interleaving=true so that our repetitions
    // and the peer's are spread over the same period.
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type == Run::RT_Aggregate) continue;
      std::string name = run.run_name.function_name;
      size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      std::string who = name.substr(0, slash);
      std::string what = name.substr(slash + 1);
      double t = run.GetAdjustedRealTime();
      auto& times = who == "ours" ? ours_ : peer_;
      auto it = times.find(what);
      if (it == times.end() || t < it->second) times[what] = t;
    }
  }

  void PrintRatios() const {
    std::printf("\n%-40s %12s %12s %8s\n", "case", "ours", "openssl", "ratio");
    for (const auto& [what, t] : ours_) {
      auto it = peer_.find(what);
      if (it == peer_.end()) continue;
      std::printf("%-40s %12.1f %12.1f %8.2fx\n", what.c_str(), t, it->second, it->second / t);
    }
    std::printf("(times per iteration in the benchmark's unit; ratio = openssl time / our time)\n");
  }

  // The fastest repetition of "ours/<what>" (ours) or of the peer's case,
  // or 0 when it did not run.
  double Fastest(bool ours, const std::string& what) const {
    const auto& times = ours ? ours_ : peer_;
    auto it = times.find(what);
    return it == times.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> ours_, peer_;
};

inline int RunWithRatios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench

#endif  // BENCH_SECCRYPTO_RATIO_H
