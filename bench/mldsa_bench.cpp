// ML-DSA-87 key generation, signing and verification on one thread, portable, AVX2 and
// AVX-512 kernel sets in the same run; ends with a table of operations per second side by
// side.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>

#include "crypto/mldsa87.h"

namespace {

namespace ml = klov::mldsa87;

// The returned text becomes the last part of each registered benchmark name, and main builds its
// table lookups from the same words, so a changed spelling here must be changed there too.
const char* name_of(ml::Backend b) {
  switch (b) {
    case ml::Backend::Avx512:
      return "avx512";
    case ml::Backend::Avx2:
      return "avx2";
    case ml::Backend::Portable:
      break;
  }
  return "portable";
}

// Pins the kernel set for one benchmark and puts the previous one back afterwards.
class BackendScope {
 public:
  // The initialisers run in member declaration order, so the active set is read before
  // select_backend replaces it.
  explicit BackendScope(ml::Backend b) : saved_(ml::active_backend()), ok_(ml::select_backend(b)) {}
  ~BackendScope() { ml::select_backend(saved_); }
  bool ok() const { return ok_; }

 private:
  // Must stay declared above ok_; the other way round, the selection would run first and the
  // destructor would restore the wrong set.
  ml::Backend saved_;
  bool ok_;
};

// Writes n little-endian into the first 8 bytes and leaves the other 24 zero: n = 258 gives s[0] =
// 2, s[1] = 1.
std::array<std::uint8_t, 32> seed_of(std::uint64_t n) {
  std::array<std::uint8_t, 32> s{};
  for (int i = 0; i < 8; ++i) s[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return s;
}

void BM_KeyGen(benchmark::State& state, ml::Backend b) {
  BackendScope scope(b);
  // A run skipped this way carries an error, so Collector leaves it out and its table cell prints
  // as 0.
  if (!scope.ok()) return state.SkipWithError("kernel set not available");
  std::uint64_t n = 0;
  for (auto _ : state) {
    // The seed changes on each iteration, but n starts at 0 in every run, so each kernel set works
    // through the same sequence of seeds.
    auto pair = ml::keygen_internal(seed_of(n++));
    benchmark::DoNotOptimize(pair.public_key.data());
  }
  state.counters["ops/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Sign(benchmark::State& state, ml::Backend b) {
  BackendScope scope(b);
  if (!scope.ok()) return state.SkipWithError("kernel set not available");
  // Made before the timed loop, so key generation does not count towards signing.
  const auto pair = ml::keygen_internal(seed_of(1));
  std::array<std::uint8_t, 32> msg{};
  std::uint64_t n = 0;
  for (auto _ : state) {
    // A new message each time, so the rejection loop runs its average number of rounds.
    msg[0] = static_cast<std::uint8_t>(n);
    msg[1] = static_cast<std::uint8_t>(n >> 8);
    // Three counter bytes give 16,777,216 different messages before they repeat.
    msg[2] = static_cast<std::uint8_t>(n >> 16);
    ++n;
    auto sig = ml::sign(pair.signing_key, msg, {});
    benchmark::DoNotOptimize(sig->data());
  }
  state.counters["ops/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Verify(benchmark::State& state, ml::Backend b) {
  BackendScope scope(b);
  if (!scope.ok()) return state.SkipWithError("kernel set not available");
  const auto pair = ml::keygen_internal(seed_of(2));
  const std::array<std::uint8_t, 32> msg{1, 2, 3};
  // One signature, made outside the timing, is checked again in every iteration.
  const auto sig = *ml::sign(pair.signing_key, msg, {});
  for (auto _ : state) {
    bool ok = ml::verify(pair.public_key, msg, sig, {});
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("signature did not verify");
  }
  state.counters["ops/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Keeps the ops/s of every run to print the comparison after the usual report; with
// --benchmark_repetitions the median stands for the repetitions.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("ops/s");
      if (it == r.counters.end() || r.error_occurred) continue;
      // With repetitions the library also reports aggregates such as mean and stddev; only the
      // median is kept, apart from the single runs, which overwrite each other under one name.
      const bool aggregate = r.run_type == Run::RT_Aggregate;
      if (aggregate && r.aggregate_name != "median") continue;
      // "mldsa87_sign/avx2/min_time:1.000..." is kept as "mldsa87_sign/avx2".
      std::string name = r.benchmark_name();
      // Cutting here also drops what follows, such as a repetition count or "_median", so both
      // maps share the same keys. Without the suffix, find gives npos and the whole name stays.
      name = name.substr(0, name.find("/min_time"));
      (aggregate ? median_ : single_)[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prefers the median; 0 means nothing was recorded, for example because a filter left the
  // benchmark out.
  double rate(const std::string& name) const {
    if (auto it = median_.find(name); it != median_.end()) return it->second;
    if (auto it = single_.find(name); it != single_.end()) return it->second;
    return 0.0;
  }

 private:
  std::map<std::string, double> single_, median_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* ops[] = {"keygen", "sign", "verify"};
  for (ml::Backend b : {ml::Backend::Portable, ml::Backend::Avx2, ml::Backend::Avx512}) {
    const std::string suffix = std::string("/") + name_of(b);
    // MinTime is what adds the "/min_time" part that Collector cuts off again.
    benchmark::RegisterBenchmark(("mldsa87_keygen" + suffix).c_str(), BM_KeyGen, b)->MinTime(1.0);
    benchmark::RegisterBenchmark(("mldsa87_sign" + suffix).c_str(), BM_Sign, b)->MinTime(1.0);
    benchmark::RegisterBenchmark(("mldsa87_verify" + suffix).c_str(), BM_Verify, b)->MinTime(1.0);
  }
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  std::printf("\nML-DSA-87, one thread, 32-byte message (operations per second)\n");
  std::printf("%-8s %12s %12s %12s %8s %8s\n", "", "portable", "avx2", "avx512", "avx2/p",
              "avx512/p");
  for (const char* op : ops) {
    const double p = collector.rate(std::string("mldsa87_") + op + "/portable");
    const double a = collector.rate(std::string("mldsa87_") + op + "/avx2");
    const double z = collector.rate(std::string("mldsa87_") + op + "/avx512");
    // The ratios are speedups over portable: p = 1000 and a = 2500 print 2.50. Without a portable
    // rate they print 0.00 instead of dividing by zero.
    std::printf("%-8s %12.0f %12.0f %12.0f %8.2f %8.2f\n", op, p, a, z, p > 0 ? a / p : 0.0,
                p > 0 ? z / p : 0.0);
  }
  return 0;
}
