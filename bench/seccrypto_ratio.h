// Runs every registered benchmark and then prints, for each case measured as
// both "ours/<case>" and "openssl/<case>", our speed relative to the peer's
// (above 1: faster than the peer). Other pairs of names compare the same
// way: RunWithRatios(argc, argv, "bad", "good") prints good time / bad time
// for "good/<case>" and "bad/<case>".
#ifndef BENCH_SECCRYPTO_RATIO_H
#define BENCH_SECCRYPTO_RATIO_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Runs named "<ours>/<case>" are ours, every other prefix the peer's.
  explicit RatioReporter(std::string ours = "ours", std::string peer = "openssl")
      : oursName_(std::move(ours)), peerName_(std::move(peer)) {}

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
      auto& times = who == oursName_ ? ours_ : peer_;
      auto it = times.find(what);
      if (it == times.end() || t < it->second) times[what] = t;
    }
  }

  void PrintRatios() const {
    std::printf("\n%-40s %12s %12s %8s\n", "case", oursName_.c_str(), peerName_.c_str(), "ratio");
    for (const auto& [what, t] : ours_) {
      auto it = peer_.find(what);
      if (it == peer_.end()) continue;
      std::printf("%-40s %12.1f %12.1f %8.2fx\n", what.c_str(), t, it->second, it->second / t);
    }
    std::printf("(times per iteration in the benchmark's unit; ratio = %s time / %s time)\n", peerName_.c_str(),
                oursName_.c_str());
  }

 private:
  std::string oursName_, peerName_;
  std::map<std::string, double> ours_, peer_;
};

inline int RunWithRatios(int argc, char** argv, std::string ours = "ours", std::string peer = "openssl") {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::move(ours), std::move(peer));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench

#endif  // BENCH_SECCRYPTO_RATIO_H
