// The chain database's bulk paths: a catch-up commit of a million coins in one lowered
// transaction, and the walk over every row that opening does for the headers; and the
// log's peak over a young chain's many small commits.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <algorithm>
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

// A young chain caught up block by block: each commit a 400-byte block row and the 20
// coins it makes (random keys), lowered, every 101st full, as the chain commits while
// catching up. The log's peak size beside the data written shows how far the log grows
// past what it holds.
void BM_SmallCommitsLogPeak(benchmark::State& state) {
  constexpr int kCommits = 3'000, kCoins = 20;
  std::mt19937_64 rng(11);
  std::uint64_t peak = 0, data = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir;
    const auto path = dir.path / "chain.db";
    auto s = Store::open(path, kCache);
    if (!s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    state.ResumeTiming();
    std::array<std::uint8_t, 36> key{};
    const Bytes row(400, 0x42), coin(40, 0x5a);
    for (int c = 0; c < kCommits; ++c) {
      auto tx = s->begin_write(c % 101 == 100 ? Durability::Full : Durability::Lowered);
      bool ok = tx.has_value();
      for (auto& b : key) b = static_cast<std::uint8_t>(rng());
      ok = ok && tx->put("blocks", ByteView(key.data(), 32), row).has_value();
      for (int i = 0; ok && i < kCoins; ++i) {
        for (auto& b : key) b = static_cast<std::uint8_t>(rng());
        ok = tx->put("coins", key, coin).has_value();
      }
      if (!ok || !tx->commit()) {
        state.SkipWithError("commit failed");
        return;
      }
      data += 32 + row.size() + kCoins * (key.size() + coin.size());
      struct stat st {};
      if (::stat((path.string() + "-wal").c_str(), &st) == 0)
        peak = std::max(peak, static_cast<std::uint64_t>(st.st_size));
    }
    state.PauseTiming();
    s = std::unexpected(StoreError{});
    state.ResumeTiming();
  }
  state.counters["log_peak_MiB"] = double(peak) / (1 << 20);
  state.counters["data_MiB"] = double(data) / double(state.iterations()) / (1 << 20);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCommits));
}
BENCHMARK(BM_SmallCommitsLogPeak)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace klov

BENCHMARK_MAIN();
