// The memory pool under the chain lock: admission of signed payments, the trim of a
// pool just over its 100,000,000-byte limit, the answer to a peer asking for a full pool,
// the block template built from a full pool at every new tip, and the duplicate-input
// check of prevouts chosen to share a hash bucket against random ones. Each prints its
// rate and the process's peak memory so far.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>

#include "chain/chain.h"
#include "chain/checks.h"
#include "crypto/keys.h"
#include "crypto/merkle.h"
#include "crypto/sighash.h"
#include "signed_blocks.h"
#include "mempool/ancestor_order.h"

namespace klov {
namespace {

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

void report_memory(benchmark::State& state) { state.counters["peak_rss_MiB"] = peak_rss_mib(); }

std::uint64_t g_now = 0;
std::uint64_t bench_clock() { return g_now; }

using bench::Signer;

// A regtest chain on a temporary folder whose early coinbases were split into many
// small coins of one key, and signed payments spending them, ready to offer.
class BenchChain {
 public:
  static constexpr std::size_t kCoinsPerSplit = 4000;

  BenchChain() {
    dir_ = std::filesystem::temp_directory_path() /
           ("klov-mempool-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const Params params = Params::regtest();
    auto opened = Chain::open(params, dir_ / "chain.db");
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
      std::abort();
    }
    chain.emplace(std::move(*opened));
    g_now = params.genesis.header.time + 100'000'000;
    chain->wall_clock = bench_clock;

    for (int i = 0; i < 102; ++i) mine({});
    // Block 103 splits the coinbases of heights 1 and 2, one split per payment shape.
    std::vector<Transaction> splits;
    for (std::uint32_t h : {1u, 2u}) {
      Transaction tx;
      tx.version = 1;
      tx.inputs.push_back({OutPoint{coinbase_txid(h), 0}, 0xFFFFFFFF});
      const Amount value = chain->params.block_subsidy(h);
      const Amount each = (value - 1'000'000) / kCoinsPerSplit;
      tx.outputs.assign(kCoinsPerSplit, signer.pay(each));
      signer.sign(tx, {signer.pay(value)}, chain->params.genesis_hash);
      splits.push_back(std::move(tx));
    }
    mine(splits);

    // Payments: one input and one output, or four inputs and two outputs.
    for (int shape = 0; shape < 2; ++shape) {
      const Transaction& split = splits[shape];
      const std::size_t inputs = shape == 0 ? 1 : 4;
      auto& out = shape == 0 ? single : quad;
      for (std::size_t at = 0; at + inputs <= split.outputs.size(); at += inputs) {
        Transaction tx;
        tx.version = 1;
        std::vector<TxOut> spent;
        Amount in = 0;
        for (std::size_t k = 0; k < inputs; ++k) {
          tx.inputs.push_back({OutPoint{split.txid(), std::uint32_t(at + k)}, 0xFFFFFFFF});
          spent.push_back(split.outputs[at + k]);
          in += split.outputs[at + k].value;
        }
        const std::size_t outputs = shape == 0 ? 1 : 2;
        const Amount fee = 2 * (7'300 * inputs + 100);
        tx.outputs.assign(outputs, signer.pay((in - fee) / outputs));
        signer.sign(tx, spent, chain->params.genesis_hash);
        out.push_back(std::move(tx));
      }
    }
  }
  ~BenchChain() {
    chain.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::optional<Chain> chain;
  Signer signer;
  std::vector<Transaction> single, quad;

 private:
  void mine(std::vector<Transaction> txs) { bench::mine_block(*chain, signer, std::move(txs)); }
  Hash32 coinbase_txid(std::uint32_t height) { return bench::coinbase_txid(*chain, height); }

  std::filesystem::path dir_;
};

BenchChain& bench_chain() {
  static BenchChain c;
  return c;
}

// Every payment of one shape offered once, then the pool is emptied (untimed) and the
// round starts again. Each offer does the whole admission, signature checks included.
void BM_AcceptToMempool(benchmark::State& state) {
  BenchChain& c = bench_chain();
  Chain& chain = *c.chain;
  const auto& txs = state.range(0) == 1 ? c.single : c.quad;
  const auto reset = [&] {
    chain.mempool = Mempool();
    chain.seen_wtxids.clear();
  };
  reset();
  std::size_t next = 0, inputs = 0;
  for (auto _ : state) {
    if (next == txs.size()) {
      state.PauseTiming();
      reset();
      next = 0;
      state.ResumeTiming();
    }
    auto accepted = chain.accept_to_mempool(txs[next]);
    if (!accepted) {
      state.SkipWithError(accepted.error().display().c_str());
      break;
    }
    inputs += txs[next].inputs.size();
    ++next;
  }
  reset();
  state.SetItemsProcessed(std::int64_t(state.iterations()));
  state.counters["inputs/s"] = benchmark::Counter(double(inputs), benchmark::Counter::kIsRate);
  report_memory(state);
}
BENCHMARK(BM_AcceptToMempool)->Arg(1)->Arg(4)->ArgName("inputs")->Unit(benchmark::kMicrosecond);

// A pool of payment-sized entries (one input with a 2,592-byte key and a 4,627-byte
// signature) up to `limit` bytes, about one in five spending an earlier pool entry,
// with fee rates spread from 1,000 to 50,000 per 1,000 bytes.
std::vector<std::pair<Hash32, MempoolEntry>> synthetic_pool(std::uint64_t limit,
                                                            std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::pair<Hash32, MempoolEntry>> out;
  std::vector<OutPoint> pool_outputs;
  std::uint64_t total = 0;
  while (true) {
    Transaction tx;
    tx.version = 1;
    OutPoint from;
    if (!pool_outputs.empty() && rng() % 5 == 0) {
      const std::size_t k = rng() % pool_outputs.size();
      from = pool_outputs[k];
      pool_outputs[k] = pool_outputs.back();
      pool_outputs.pop_back();
    } else {
      for (auto& b : from.txid.bytes) b = static_cast<std::uint8_t>(rng());
    }
    tx.inputs.push_back({from, 0xFFFFFFFF});
    tx.witnesses.push_back({Bytes(2592, 0x11), Bytes(4627, std::uint8_t(rng()))});
    tx.outputs.push_back({500'000, 0, Bytes(28, 0x22)});
    tx.outputs.push_back({300'000, 0, Bytes(28, 0x33)});
    const std::uint64_t size = tx.full_size();
    if (total + size > limit) break;
    total += size;
    const std::uint64_t fee = size * (1'000 + rng() % 49'000) / 1'000;
    const Hash32 id = tx.txid();
    pool_outputs.push_back({id, 0});
    pool_outputs.push_back({id, 1});
    out.emplace_back(id, MempoolEntry{std::move(tx), fee, size, 0});
  }
  return out;
}

// One insertion that takes a pool of exactly 100,000,000 bytes or just below over the
// limit, and the trim that follows (about 10,000,000 bytes evicted). The evicted entries
// are put back untimed.
void BM_TrimFullPool(benchmark::State& state) {
  auto all = synthetic_pool(MAX_POOL_BYTES, 7);
  Mempool pool;
  for (const auto& [id, e] : all) pool.add(id, e);
  std::size_t evicted = 0;
  const Hash32 extra_id = all.back().first;
  MempoolEntry extra = all.back().second;
  pool.remove(extra_id);
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& [id, e] : all)
      if (id != extra_id && !pool.entries.contains(id)) pool.add(id, e);
    MempoolEntry copy = extra;
    copy.size += MAX_POOL_BYTES + 1 - pool.total_size - extra.size;  // just over the limit
    const std::size_t before = pool.size();
    state.ResumeTiming();

    pool.add(extra_id, std::move(copy));
    pool.trim();

    state.PauseTiming();
    evicted += before + 1 - pool.size();
    pool.remove(extra_id);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
  state.counters["pool_entries"] = double(all.size());
  state.counters["evicted_per_trim"] = double(evicted) / double(state.iterations());
  report_memory(state);
}
BENCHMARK(BM_TrimFullPool)->Unit(benchmark::kMillisecond);

// The answer to a peer's "mempool" from a pool of 100,000,000 bytes (about 13,700
// entries): what the chain lock is held for, and the ordering after it. pool:0 is the
// in-run reference, the whole answer worked out under the lock entry by entry with
// Mempool::ancestors; pool:1 a pool changed since the kept answer (its links copied
// under the lock, ordered outside it); pool:2 an unchanged pool (its stamp read).
void BM_PoolAnswer(benchmark::State& state) {
  Mempool pool;
  for (auto& [id, e] : synthetic_pool(MAX_POOL_BYTES, 13)) pool.add(id, std::move(e));
  const std::uint64_t kept_stamp = pool.stamp();
  double held = 0, outside = 0;
  std::size_t answered = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<Hash32> answer;
    std::optional<PoolLinks> links;
    switch (state.range(0)) {
      case 0: {
        std::vector<std::pair<std::size_t, Hash32>> order;
        for (const auto& [txid, entry] : pool.entries) order.emplace_back(pool.ancestors(entry.tx).size(), txid);
        const std::size_t kept = std::min<std::size_t>(20'000, order.size());
        std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(kept), order.end());
        for (std::size_t i = 0; i < kept; ++i) answer.push_back(order[i].second);
        break;
      }
      case 1: links = pool_links(pool); break;
      default: benchmark::DoNotOptimize(pool.stamp() == kept_stamp);
    }
    const auto released = std::chrono::steady_clock::now();
    if (links) answer = order_by_ancestors(*links, 20'000);
    held += std::chrono::duration<double, std::milli>(released - start).count();
    outside += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - released).count();
    answered = answer.size();
  }
  const double n = double(state.iterations());
  state.counters["pool_entries"] = double(pool.size());
  state.counters["answered"] = double(answered);
  state.counters["lock_held_ms"] = held / n;
  state.counters["after_lock_ms"] = outside / n;
}
BENCHMARK(BM_PoolAnswer)->Arg(0)->Arg(1)->Arg(2)->ArgName("pool")->Unit(benchmark::kMillisecond);

// The template of the bench chain's tip from a pool of 100,000,000 bytes.
void BM_TemplateFromFullPool(benchmark::State& state) {
  Chain& chain = *bench_chain().chain;
  Mempool full;
  for (auto& [id, e] : synthetic_pool(MAX_POOL_BYTES, 11)) full.add(id, std::move(e));
  std::swap(chain.mempool, full);
  const KeyHash payout = key_hash(bench_chain().signer.kp.public_key);
  Block b;
  for (auto _ : state) {
    b = chain.block_template(payout);
    benchmark::DoNotOptimize(b.header.merkle_root);
  }
  std::swap(chain.mempool, full);
  const std::size_t taken = b.transactions.size() - 1;
  const std::size_t bytes = encode_block(b).size();
  state.SetItemsProcessed(std::int64_t(state.iterations()));
  state.counters["pool_entries"] = double(full.size());
  state.counters["block_txs"] = double(taken);
  state.counters["block_bytes"] = double(bytes);
  report_memory(state);
}
BENCHMARK(BM_TemplateFromFullPool)->Unit(benchmark::kMillisecond);

// 95,000 inputs of no real transaction, empty witnesses: a 3,990,000-byte transaction.
// Its prevouts have random txids, txids sharing their first 8 bytes, or one txid with
// 95,000 output indexes: the shapes that crowded one bucket of the unkeyed table.
Transaction chosen_prevouts(int shape) {
  constexpr std::uint32_t kInputs = 95'000;
  std::mt19937_64 rng(5);
  Transaction tx;
  tx.version = 1;
  for (std::uint32_t i = 0; i < kInputs; ++i) {
    OutPoint p;
    for (auto& b : p.txid.bytes) b = static_cast<std::uint8_t>(rng());
    if (shape == 1) std::fill_n(p.txid.bytes.begin(), 8, std::uint8_t(0xAB));
    if (shape == 2) p.txid.bytes.fill(0xCD), p.vout = i;
    tx.inputs.push_back({p, 0xFFFFFFFF});
  }
  tx.witnesses.resize(kInputs);
  tx.outputs.push_back({1'000'000, 0, Bytes(28, 0x20)});
  return tx;
}

// Each iteration judges the three shapes, so their ratios meet the same host.
// Stage 0 is check_transaction alone; stage 1 is Chain::accept_to_mempool on the bench
// chain, which hashes the txid, runs the same check and refuses the transaction for
// its size.
void BM_ChosenPrevouts(benchmark::State& state) {
  const bool pool = state.range(0) == 1;
  Chain* chain = pool ? &*bench_chain().chain : nullptr;
  const Transaction txs[3] = {chosen_prevouts(0), chosen_prevouts(1), chosen_prevouts(2)};
  double seconds[3] = {};
  int first = 0;
  for (auto _ : state) {
    // Each shape goes first in turn: the first after a pause runs on a colder cache.
    first = (first + 1) % 3;
    for (int k = 0; k < 3; ++k) {
      const int shape = (first + k) % 3;
      using Clock = std::chrono::steady_clock;
      const auto start = Clock::now();
      std::optional<ChainError> refusal;
      if (pool) {
        if (auto r = chain->accept_to_mempool(txs[shape]); !r) refusal = r.error();
      } else if (auto r = check_transaction(txs[shape]); !r) {
        refusal = r.error();
      }
      seconds[shape] += std::chrono::duration<double>(Clock::now() - start).count();
      const std::optional<ChainError> meant =
          pool ? std::optional(ChainError::rejected("transaction too large to relay"))
               : std::nullopt;
      if (refusal != meant) {
        state.SkipWithError(refusal ? refusal->display().c_str() : "accepted");
        return;
      }
    }
  }
  const double n = double(state.iterations());
  state.counters["random_ms"] = seconds[0] * 1000 / n;
  state.counters["prefix_ms"] = seconds[1] * 1000 / n;
  state.counters["one_txid_ms"] = seconds[2] * 1000 / n;
  state.counters["prefix/random"] = seconds[1] / seconds[0];
  state.counters["one_txid/random"] = seconds[2] / seconds[0];
  report_memory(state);
}
BENCHMARK(BM_ChosenPrevouts)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("pool")
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace klov

BENCHMARK_MAIN();
