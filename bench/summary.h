// Benchmark programs that print a summary of their own after Google Benchmark's table:
// a reporter that keeps every run's time and counters, and the main() around it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace klov::bench {

// Keeps each run's seconds per iteration and counters; with repetitions, the median.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& r : reports) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      Figures& f = runs_[name];
      f.seconds.push_back(r.real_accumulated_time / double(r.iterations));
      for (const auto& [k, v] : r.counters) f.counters[k].push_back(v.value);
    }
  }

  bool has(const std::string& name) const { return runs_.contains(name); }
  double seconds(const std::string& name) const {
    auto it = runs_.find(name);
    return it == runs_.end() ? 0 : median(it->second.seconds);
  }
  double get(const std::string& name, const std::string& key) const {
    auto it = runs_.find(name);
    if (it == runs_.end()) return 0;
    auto c = it->second.counters.find(key);
    return c == it->second.counters.end() ? 0 : median(c->second);
  }

 private:
  struct Figures {
    std::vector<double> seconds;
    std::map<std::string, std::vector<double>> counters;
  };
  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::map<std::string, Figures> runs_;
};

// Runs the benchmarks the command line selects, then prints the summary.
inline int run_with_summary(int argc, char** argv, void (*print_summary)(const Collector&)) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  print_summary(collector);
  benchmark::Shutdown();
  return 0;
}

}  // namespace klov::bench
