// The chain database's bulk paths: a catch-up commit of a million coins in one lowered
// transaction, and the walk over every row that opening does for the headers.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "chain/store.h"

namespace klov {
namespace {

constexpr std::uint64_t kCache = 268'435'456;
constexpr std::size_t kRows = 1'000'000;

// A fresh folder for one store, removed afterwards.
struct BenchDir {
  std::filesystem::path path;
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "klov-bench-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~BenchDir() { std::filesystem::remove_all(path); }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
};

// Coin-like rows: random 36-byte keys (a txid and an index), 40-byte values.
std::vector<std::array<std::uint8_t, 36>> make_keys() {
  std::mt19937_64 rng(7);
  std::vector<std::array<std::uint8_t, 36>> keys(kRows);
  for (auto& k : keys)
    for (auto& b : k) b = static_cast<std::uint8_t>(rng());
  return keys;
}

bool fill(Store& s, const std::vector<std::array<std::uint8_t, 36>>& keys) {
  const Bytes value(40, 0x5a);
  auto tx = s.begin_write(Durability::Lowered);
  if (!tx) return false;
  for (const auto& k : keys)
    if (!tx->put("coins", k, value)) return false;
  return tx->commit().has_value();
}

void BM_InsertMillionLowered(benchmark::State& state) {
  const auto keys = make_keys();
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir;
    auto s = Store::open(dir.path / "chain.db", kCache);
    if (!s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    state.ResumeTiming();
    if (!fill(*s, keys)) state.SkipWithError("insert failed");
    state.PauseTiming();
    s = std::unexpected(StoreError{});  // close before the folder goes
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_InsertMillionLowered)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_WalkMillion(benchmark::State& state) {
  BenchDir dir;
  auto s = Store::open(dir.path / "chain.db", kCache);
  if (!s || !fill(*s, make_keys())) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    auto rx = s->begin_read();
    std::size_t rows = 0, bytes = 0;
    auto walked = rx->for_each("coins", [&](ByteView k, ByteView v) {
      ++rows;
      bytes += k.size() + v.size();
      return true;
    });
    if (!walked || rows != kRows) state.SkipWithError("walk failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_WalkMillion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace klov

BENCHMARK_MAIN();
