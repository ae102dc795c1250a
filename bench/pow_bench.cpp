// Proof-of-work hashes per second: the miner's whole job. pow_hash at the main network's
// 16,384 KiB and the regression-test network's 64 KiB, on 1, 2, 4, 8 and all threads
// (each thread with its own context, as the mining workers run), next to Debian's
// libargon2 (portable reference code) in the same run. A summary of ratios and scaling
// follows the table.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pow/pow.h"

namespace klov {
namespace {

BlockHeader bench_header(std::uint64_t nonce) {
  BlockHeader h;
  h.version = 0x20000000;
  for (std::size_t i = 0; i < 32; ++i) h.previous.bytes[i] = static_cast<std::uint8_t>(i * 3);
  h.time = 1797288000;
  h.bits = 0x1e3fffff;
  h.nonce = nonce;
  return h;
}

void BM_PowHash(benchmark::State& state, Argon2Impl impl) {
  const auto kib = static_cast<std::uint32_t>(state.range(0));
  PowContext ctx = PowContext::create(kib, impl);  // made before the clock starts
  BlockHeader h = bench_header(std::uint64_t(state.thread_index()) << 40);
  for (auto _ : state) {
    Hash32 out = pow_hash(ctx, h);
    benchmark::DoNotOptimize(out);
    ++h.nonce;
  }
  state.SetItemsProcessed(state.iterations());
}

// The reference allocates and frees its memory in every call; that is how it is used.
void BM_Libargon2(benchmark::State& state) {
  const auto kib = static_cast<std::uint32_t>(state.range(0));
  BlockHeader h = bench_header(std::uint64_t(state.thread_index()) << 40);
  for (auto _ : state) {
    const HeaderBytes encoded = h.encode();
    std::uint8_t out[32];
    if (argon2id_hash_raw(1, kib, 1, encoded.data(), encoded.size(), kPowSalt.data(),
                          kPowSalt.size(), out, sizeof out) != ARGON2_OK)
      state.SkipWithError("libargon2 failed");
    benchmark::DoNotOptimize(out);
    ++h.nonce;
  }
  state.SetItemsProcessed(state.iterations());
}

// Per-hash times of the side-by-side runs, kept outside the heap so that the reference's
// large allocations find the heap as they would alone.
constexpr std::size_t kMaxSamples = std::size_t(1) << 16;
double g_ours[kMaxSamples], g_reference[kMaxSamples];

double median(double* v, std::size_t n) {
  std::sort(v, v + n);
  return n == 0 ? 0.0 : v[n / 2];
}

// pow_hash and libargon2 in turn, a short run of each per iteration (one hash at 16 MiB,
// 64 at 64 KiB, so that caches are warm again after the switch), timed apart: on a
// shared machine the load changes between benchmarks, so the ratio comes from medians
// taken side by side.
void BM_Paired(benchmark::State& state) {
  const auto kib = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t run = std::max(1u, 4096 / kib);
  PowContext ctx = PowContext::create(kib);
  BlockHeader h = bench_header(0);
  std::size_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint32_t k = 0; k < run; ++k) {
      Hash32 mine = pow_hash(ctx, h);
      benchmark::DoNotOptimize(mine);
      ++h.nonce;
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (std::uint32_t k = 0; k < run; ++k) {
      const HeaderBytes encoded = h.encode();
      std::uint8_t out[32];
      if (argon2id_hash_raw(1, kib, 1, encoded.data(), encoded.size(), kPowSalt.data(),
                            kPowSalt.size(), out, sizeof out) != ARGON2_OK)
        state.SkipWithError("libargon2 failed");
      benchmark::DoNotOptimize(out);
      ++h.nonce;
    }
    const auto t2 = std::chrono::steady_clock::now();
    if (n < kMaxSamples) {
      g_ours[n] = std::chrono::duration<double>(t1 - t0).count() / run;
      g_reference[n] = std::chrono::duration<double>(t2 - t1).count() / run;
      ++n;
    }
  }
  const double a = median(g_ours, n), b = median(g_reference, n);
  state.counters["pow_hash_Hps"] = a > 0 ? 1 / a : 0;
  state.counters["libargon2_Hps"] = b > 0 ? 1 / b : 0;
  state.counters["ratio"] = a > 0 ? b / a : 0;
}

std::vector<int> thread_counts() {
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts;
  for (int n : {1, 2, 4, 8})
    if (n < all) counts.push_back(n);
  counts.push_back(all);
  return counts;
}

void register_all() {
  const auto threads = thread_counts();
  for (int kib : {16384, 64}) {
    for (int n : threads)
      benchmark::RegisterBenchmark("pow_hash", BM_PowHash, Argon2Impl::Auto)
          ->Arg(kib)
          ->Threads(n)
          ->UseRealTime()
          ->MinTime(1.5);
    benchmark::RegisterBenchmark("pow_hash_portable", BM_PowHash, Argon2Impl::Portable)
        ->Arg(kib)
        ->Threads(1)
        ->UseRealTime()
        ->MinTime(1.5);
    benchmark::RegisterBenchmark("libargon2", BM_Libargon2)
        ->Arg(kib)
        ->Threads(1)
        ->UseRealTime()
        ->MinTime(1.5);
    benchmark::RegisterBenchmark("paired", BM_Paired)
        ->Arg(kib)
        ->Threads(1)
        ->UseRealTime()
        ->MinTime(3);
    benchmark::RegisterBenchmark("libargon2", BM_Libargon2)
        ->Arg(kib)
        ->Threads(threads.back())
        ->UseRealTime()
        ->MinTime(1.5);
  }
}

// Keeps each run's total hashes per second for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;  // "name/kib/threads" -> H/s over all threads

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      for (const auto& [counter, value] : r.counters) {
        const std::string name = counter == "items_per_second" ? r.run_name.function_name : counter;
        rate[key(name, r.run_name.args, r.threads)] = value.value;
      }
    }
  }

  static std::string key(const std::string& name, const std::string& kib, long threads) {
    return name + "/" + kib + "/" + std::to_string(threads);
  }
  double get(const std::string& name, int kib, int threads) const {
    auto it = rate.find(key(name, std::to_string(kib), threads));
    return it == rate.end() ? 0.0 : it->second;
  }
};

void print_summary(const Collector& c) {
  const auto threads = thread_counts();
  std::printf("\nSummary (hashes per second over all threads)\n");
  for (int kib : {16384, 64}) {
    const double ref = c.get("libargon2", kib, 1);
    const double one = c.get("pow_hash", kib, 1);
    const double portable = c.get("pow_hash_portable", kib, 1);
    std::printf("\n%d KiB\n", kib);
    std::printf(
        "  side by side, 1 thread (medians): pow_hash %.1f H/s, libargon2 %.1f H/s, "
        "ratio %.2fx\n",
        c.get("pow_hash_Hps", kib, 1), c.get("libargon2_Hps", kib, 1), c.get("ratio", kib, 1));
    std::printf("  libargon2, 1 thread           %10.1f H/s\n", ref);
    std::printf("  libargon2, %2d threads         %10.1f H/s\n", threads.back(),
                c.get("libargon2", kib, threads.back()));
    std::printf("  pow_hash portable, 1 thread   %10.1f H/s  (%.2fx libargon2)\n", portable,
                ref > 0 ? portable / ref : 0.0);
    for (int n : threads) {
      const double r = c.get("pow_hash", kib, n);
      std::printf(
          "  pow_hash, %2d thread%s         %10.1f H/s  (%.2fx libargon2 on 1 thread, "
          "scaling %.2f of %d)\n",
          n, n == 1 ? " " : "s", r, ref > 0 ? r / ref : 0.0, one > 0 ? r / one : 0.0, n);
    }
  }
}

}  // namespace
}  // namespace klov

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  klov::register_all();
  klov::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  klov::print_summary(collector);
  benchmark::Shutdown();
  return 0;
}
