// The median, the 99th percentile and the longest of a set of waits in microseconds, as
// a benchmark's counters median_us, p99_us and max_us.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace klov {

inline void set_wait_counters(benchmark::State& state, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros.empty() ? 0 : micros[static_cast<std::size_t>(q * double(micros.size() - 1))];
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = at(1.0);
}

}  // namespace klov
