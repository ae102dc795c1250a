// The chain under load: runs of headers through the checks and the store on the main
// network, with their proof of work counted apart; start-up over a large stored header
// index; the coin-set summary; and connecting full blocks of signed spends on one core
// and on all, with and without the pool's earlier signature checks. Each benchmark shows
// its rate and its own peak memory; the program ends with the figures side by side.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "summary.h"
#include "../tests/chain/signed_fixture.h"
#include "chain/chain.h"
#include "chain/checks.h"
#include "platform/parallel.h"
#include "pow/pow.h"

namespace klov {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "chain_bench: %s\n", what.c_str());
  std::abort();
}

// A fresh folder for one chain.db, removed afterwards.
struct BenchDir {
  std::filesystem::path path;
  BenchDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "klov-chain-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) fail("cannot make a temporary folder");
    path = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  std::filesystem::path file() const { return path / "chain.db"; }
};

std::uint64_t g_now = 0;
std::uint64_t bench_clock() { return g_now; }

Chain open_chain(const Params& params, const std::filesystem::path& file) {
  auto opened = Chain::open(params, file);
  if (!opened) fail(opened.error());
  opened->wall_clock = bench_clock;
  return std::move(*opened);
}

// ru_maxrss is the peak of the whole process, so it is first brought down to what is
// resident now (Linux: clear_refs 5), after the allocator has given back what it can. A
// benchmark's peak then holds its own use plus whatever is still allocated before it;
// that base is shown beside it.
class MemoryWatch {
 public:
  MemoryWatch() {
    malloc_trim(0);
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    base_mib_ = resident_mib();
  }
  void report(benchmark::State& state) const {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MiB"] = double(usage.ru_maxrss) / 1024.0;  // KiB on Linux
    state.counters["base_MiB"] = base_mib_;
  }

 private:
  static double resident_mib() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
      std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1048576.0;
  }
  double base_mib_ = 0;
};

// `count` headers on the genesis block, 540 to 660 seconds apart, each with the bits the
// difficulty rule demands of its parent. Nonces are random: the chain does not check work.
std::vector<BlockHeader> header_chain(const Params& params, std::size_t count) {
  std::mt19937_64 rng(count);
  std::vector<BlockHeader> out;
  out.reserve(count);
  BlockHeader parent = params.genesis.header;
  Hash32 parent_id = params.genesis_hash;
  std::uint64_t anchor = parent.time;
  for (std::uint32_t height = 0; height < count; ++height) {
    BlockHeader h;
    h.version = 0x20000000;
    h.previous = parent_id;
    for (auto& b : h.merkle_root.bytes) b = static_cast<std::uint8_t>(rng());
    h.time = parent.time + 540 + rng() % 121;
    h.bits = params.asert_bits(parent.time, anchor, height);
    h.nonce = rng();
    if (height == 0) anchor = h.time;
    parent_id = h.hash();
    parent = h;
    out.push_back(h);
  }
  return out;
}

// --- Headers ---------------------------------------------------------------------------

constexpr std::size_t kRunLength = 2'000;
constexpr std::size_t kRuns = 20;
constexpr std::size_t kPowHeaders = 64;

// Run after run onto one growing chain, as a node catching up takes them: check_headers
// (which the node asks first, to know what to check the work of), then accept_headers,
// which checks again and stores the run in one commit.
void BM_AcceptHeaders(benchmark::State& state) {
  MemoryWatch memory;
  const Params params = Params::main();
  const std::vector<BlockHeader> headers = header_chain(params, kRunLength * kRuns);
  g_now = headers.back().time;
  BenchDir dir;
  Chain chain = open_chain(params, dir.file());
  std::size_t next = 0;
  double check_seconds = 0;
  for (auto _ : state) {
    if (next + kRunLength > headers.size()) {
      state.SkipWithError("no runs left");
      break;
    }
    const std::span<const BlockHeader> run(headers.data() + next, kRunLength);
    const auto start = Clock::now();
    auto fresh = chain.check_headers(run);
    check_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!fresh || fresh->size() != kRunLength) {
      state.SkipWithError(fresh ? "headers already known" : fresh.error().display().c_str());
      break;
    }
    if (auto accepted = chain.accept_headers(run); !accepted) {
      state.SkipWithError(accepted.error().display().c_str());
      break;
    }
    next += kRunLength;
  }
  if (chain.best_headers.size() != next + 1) state.SkipWithError("best header not at the end");
  state.SetItemsProcessed(std::int64_t(next));
  state.counters["check_ms_per_run"] = check_seconds * 1000.0 / double(state.iterations());
  memory.report(state);
}
BENCHMARK(BM_AcceptHeaders)->Iterations(kRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

// check_pow of a short run on all cores, a context per worker from the node's pool, the
// contexts made before the clock starts. It is slow by design: 16 MiB Argon2 per header.
void BM_CheckPow(benchmark::State& state) {
  MemoryWatch memory;
  const Params params = Params::main();
  const std::vector<BlockHeader> headers = header_chain(params, kPowHeaders);
  PowPool pool;
  std::atomic<std::size_t> met{0};
  const auto check_all = [&] {
    parallel_for(headers.size(), [&](std::size_t i) {
      if (check_pow(params, pool, headers[i])) met.fetch_add(1, std::memory_order_relaxed);
    });
  };
  check_all();
  for (auto _ : state) check_all();
  state.SetItemsProcessed(std::int64_t(state.iterations() * headers.size()));
  state.counters["cores"] = double(logical_processors());
  state.counters["contexts"] = double(pool.idle());
  benchmark::DoNotOptimize(met.load());
  memory.report(state);
}
BENCHMARK(BM_CheckPow)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Start-up ----------------------------------------------------------------------------

// Chain::open over a main-network file holding `count` headers above the genesis block
// (headers only, the tip at the genesis block, the best header the last), written straight
// into table "headers" in one lowered commit. Open rebuilds the index every time, so this
// is the node's start-up. The file is in the page cache: a warm start.
void BM_OpenChain(benchmark::State& state) {
  const std::size_t count = std::size_t(state.range(0));
  const Params params = Params::main();
  BenchDir dir;
  {
    const std::vector<BlockHeader> headers = header_chain(params, count);
    Chain chain = open_chain(params, dir.file());  // genesis, "tip" and "format"
    {
      auto tx = chain.db.begin_write(Durability::Lowered);
      if (!tx) fail(tx.error().message);
      std::uint32_t height = 0;
      for (const BlockHeader& h : headers)
        if (!tx->put("headers", h.hash().view(), encode_header_record(h, ++height, 0)))
          fail("header put failed");
      if (!tx->commit()) fail("header commit failed");
    }
    if (!chain.flush()) fail("flush failed");
  }
  MemoryWatch memory;
  std::size_t best = 0;
  for (auto _ : state) {
    std::optional<Chain> chain(open_chain(params, dir.file()));
    best = chain->best_headers.size() - 1;
    state.PauseTiming();
    chain.reset();
    state.ResumeTiming();
  }
  if (best != count) state.SkipWithError("best header not at the last stored one");
  state.SetItemsProcessed(std::int64_t(state.iterations() * count));
  memory.report(state);
}
BENCHMARK(BM_OpenChain)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->ArgName("headers")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- Coin set ----------------------------------------------------------------------------

constexpr std::size_t kCoins = 1'000'000;

// Writes `count` coins straight into table "coins" in one lowered commit: two outputs per
// transaction (a payment and its change), one in twenty a coinbase output. Gives their
// total value.
std::uint64_t write_coins(Chain& chain, std::size_t count) {
  std::mt19937_64 rng(5);
  std::uint64_t total = 0;
  auto tx = chain.db.begin_write(Durability::Lowered);
  if (!tx) fail(tx.error().message);
  Hash32 txid;
  Bytes value;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 2 == 0)
      for (auto& b : txid.bytes) b = static_cast<std::uint8_t>(rng());
    Coin coin{static_cast<std::uint32_t>(rng() % 800'000), rng() % 20 == 0,
              10'000 + rng() % 10'000'000'000, 0, Bytes(kKeyHashSize)};
    for (auto& b : coin.program) b = static_cast<std::uint8_t>(rng());
    coin.program[27] &= 0xF0;
    total += coin.value;
    value.clear();
    coin.encode_into(value);
    if (!tx->put("coins", coin_key({txid, std::uint32_t(i % 2)}), value)) fail("coin put failed");
  }
  if (!tx->commit()) fail("coin commit failed");
  return total;
}

// coin_set_summary over a million coins. The chain is opened afresh after the writes, so
// the first walk finds the store's page cache empty (the file is in the system's cache).
void BM_CoinSetSummary(benchmark::State& state) {
  const Params params = Params::regtest();
  BenchDir dir;
  std::uint64_t total = 0;
  {
    Chain chain = open_chain(params, dir.file());
    total = write_coins(chain, kCoins);
    if (!chain.flush()) fail("flush failed");
  }
  MemoryWatch memory;
  const Chain chain = open_chain(params, dir.file());
  for (auto _ : state) {
    auto summary = chain.coin_set_summary();
    if (!summary || summary->first != kCoins || summary->second != total) {
      state.SkipWithError("wrong summary");
      break;
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * kCoins));
  memory.report(state);
}
BENCHMARK(BM_CoinSetSummary)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Connecting blocks -------------------------------------------------------------------

constexpr std::size_t kBlocks = 16;
constexpr std::uint32_t kKeys = 16;
constexpr std::size_t kCoinsPerFunding = 600;  // more than one full block can spend
constexpr Amount kFee = 20'000;

// A regtest chain.db whose coinbases at heights 1 .. kBlocks each split the subsidy into
// kCoinsPerFunding coins of the test wallet, 100 plain blocks above them, and kBlocks full
// blocks on its tip: block k spends the coins of height k, one input and two outputs per
// transaction (a payment and its change), as many as fit under 4,000,000 bytes. Every
// benchmark connects them on its own copy of the file. Built once: preparing takes
// about 9,000 signatures.
struct SignedBlocks {
  Params params = Params::regtest();
  test::TestWallet wallet{kKeys};
  BenchDir dir;
  std::vector<Block> blocks;
  std::vector<std::vector<std::vector<Coin>>> spent;  // per block, per spend, per input
  std::size_t inputs = 0;
  std::size_t bytes = 0;

  SignedBlocks() {
    Chain chain = open_chain(params, dir.file());
    g_now = params.genesis.header.time + 100'000'000;
    std::vector<Block> base;
    for (std::uint32_t height = 1; height <= kBlocks + 100; ++height) {
      std::vector<TxOut> outs;
      if (height <= kBlocks) {
        const Amount each = params.block_subsidy(height) / kCoinsPerFunding;
        for (std::size_t i = 0; i < kCoinsPerFunding; ++i)
          outs.push_back(wallet.pay(each, std::uint32_t(i % kKeys)));
      } else {
        outs.push_back(wallet.pay(params.block_subsidy(height)));
      }
      const IndexEntry& parent =
          base.empty() ? chain.tip_entry() : *chain.entry(base.back().header.hash());
      base.push_back(
          test::block_on(params, parent, {test::coinbase_paying(height, std::move(outs))}));
      if (!chain.accept_headers(std::span(&base.back().header, 1))) fail("base header refused");
    }
    for (const Block& b : base)
      if (auto ok = chain.accept_block(b); !ok) fail(ok.error().display());
    if (chain.tip_height() != kBlocks + 100) fail("base chain did not connect");

    IndexEntry parent = chain.tip_entry();
    for (std::size_t k = 0; k < kBlocks; ++k) {
      const std::uint32_t height = parent.height + 1;
      const std::vector<test::OwnedCoin> funding = test::coins_of(base[k].transactions[0]);
      std::vector<Transaction> txs{test::coinbase_paying(height, {wallet.pay(0)})};
      std::vector<std::vector<TxOut>> spent_outs;
      std::size_t size = kHeaderSize + 3 + txs[0].full_size();  // 3: the largest count prefix
      for (const test::OwnedCoin& coin : funding) {
        const Amount pay = (coin.out.value - kFee) / 3;
        Transaction tx = test::TestWallet::unsigned_spend(
            std::span(&coin, 1),
            {wallet.pay(pay, std::uint32_t((k + txs.size()) % kKeys)),
             wallet.pay(coin.out.value - kFee - pay, coin.out.program[0] % kKeys)});
        if (size + tx.full_size() > MAX_BLOCK_SIZE) break;
        size += tx.full_size();
        txs.push_back(std::move(tx));
        spent_outs.push_back({coin.out});
      }
      if (txs.size() == funding.size() + 1) fail("funding ran out before the block was full");
      parallel_for(spent_outs.size(), [&](std::size_t i) {
        wallet.sign(txs[i + 1], params.genesis_hash, spent_outs[i]);
      });
      txs[0].outputs[0].value = params.block_subsidy(height) + kFee * spent_outs.size();

      std::vector<std::vector<Coin>> coins;
      for (const auto& outs : spent_outs) {
        std::vector<Coin> c;
        for (const TxOut& o : outs)
          c.push_back(Coin{std::uint32_t(k + 1), true, o.value, o.version, o.program});
        coins.push_back(std::move(c));
      }
      Block block = test::block_on(params, parent, std::move(txs));
      const std::size_t encoded = encode_block(block).size();
      if (encoded > MAX_BLOCK_SIZE) fail("block too large");
      bytes += encoded;
      inputs += spent_outs.size();
      parent = test::entry_after(parent, block);
      blocks.push_back(std::move(block));
      spent.push_back(std::move(coins));
    }
    if (!chain.flush()) fail("flush failed");
  }

  // A copy of the template's chain.db into `to`.
  void copy_into(const BenchDir& to) const {
    for (const auto& f : std::filesystem::directory_iterator(dir.path))
      std::filesystem::copy_file(f.path(), to.path / f.path().filename());
  }
};

const SignedBlocks& signed_blocks() {
  static const SignedBlocks s;
  return s;
}

// Pins the data-parallel pool for one benchmark and sets it back to all cores after.
struct PinnedPool {
  explicit PinnedPool(std::size_t cores) { init_parallel_pool(cores); }
  ~PinnedPool() { init_parallel_pool(0); }
  PinnedPool(const PinnedPool&) = delete;
  PinnedPool& operator=(const PinnedPool&) = delete;
};

// How many threads the pool really runs a loop on: a check that pinning took.
std::size_t pool_threads() {
  std::mutex m;
  std::set<std::thread::id> seen;
  parallel_for(2000, [&](std::size_t) {
    const auto until = Clock::now() + std::chrono::microseconds(100);
    while (Clock::now() < until) {
    }
    std::lock_guard lock(m);
    seen.insert(std::this_thread::get_id());
  });
  return seen.size();
}

void report_blocks(benchmark::State& state, const SignedBlocks& s, std::size_t blocks) {
  state.SetItemsProcessed(std::int64_t(blocks));
  state.counters["inputs/s"] =
      benchmark::Counter(double(blocks * s.inputs) / kBlocks, benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(double(blocks * s.bytes) / kBlocks / 1e6, benchmark::Counter::kIsRate);
}

// The reference for verification: one input's check (key hash, then ML-DSA-87 verify)
// on one thread, outside the pool.
void BM_VerifyOneInput(benchmark::State& state) {
  const SignedBlocks& s = signed_blocks();
  const Transaction& tx = s.blocks[0].transactions[1];
  const Coin& c = s.spent[0][0][0];
  const TxOut out{c.value, c.version, c.program};
  const Hash32 base = sighash_base(tx, s.params.genesis_hash, std::span(&out, 1));
  for (auto _ : state)
    if (!verify_input(0, tx.witnesses[0], out, base)) state.SkipWithError("input refused");
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_VerifyOneInput)->Unit(benchmark::kMicrosecond);

void cores_arg(benchmark::internal::Benchmark* b) {
  b->ArgName("cores");
  b->Arg(1);
  if (logical_processors() > 1) b->Arg(std::int64_t(logical_processors()));
}

// Verification alone: verify_signatures over every spend of a block, the spends spread
// on the pool as a connect spreads them (and their inputs nested inside).
void BM_VerifyBlocks(benchmark::State& state) {
  const SignedBlocks& s = signed_blocks();
  MemoryWatch memory;
  PinnedPool pinned(std::size_t(state.range(0)));
  const std::size_t threads = pool_threads();
  std::size_t next = 0;
  for (auto _ : state) {
    const Block& b = s.blocks[next % kBlocks];
    const auto& spent = s.spent[next % kBlocks];
    const bool ok = parallel_all(spent.size(), [&](std::size_t i) {
      return verify_signatures(s.params.genesis_hash, b.transactions[i + 1], spent[i]).has_value();
    });
    if (!ok) {
      state.SkipWithError("a signature was refused");
      break;
    }
    ++next;
  }
  report_blocks(state, s, next);
  state.counters["pool_threads"] = double(threads);
  memory.report(state);
}
BENCHMARK(BM_VerifyBlocks)
    ->Apply(cores_arg)
    ->Iterations(kBlocks)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The node's road for a block at the tip: its header (untimed), then accept_block, which
// checks the block's structure, stores it and connects it in one fully durable switch.
// With preverified, every wtxid is in Chain.seen_wtxids as after the pool took the spends,
// so no signature is checked: that is the store's and the encoding's time alone.
void BM_ConnectBlocks(benchmark::State& state) {
  const SignedBlocks& s = signed_blocks();
  MemoryWatch memory;
  PinnedPool pinned(std::size_t(state.range(0)));
  BenchDir dir;
  s.copy_into(dir);
  Chain chain = open_chain(s.params, dir.file());
  if (state.range(1))
    for (const Block& b : s.blocks)
      for (std::size_t t = 1; t < b.transactions.size(); ++t)
        chain.seen_wtxids.insert(b.transactions[t].wtxid());
  std::size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Block& b = s.blocks[next];
    g_now = b.header.time;
    if (auto h = chain.accept_headers(std::span(&b.header, 1)); !h) {
      state.SkipWithError(h.error().display().c_str());
      break;
    }
    state.ResumeTiming();
    auto accepted = chain.accept_block(b);
    if (!accepted || !*accepted) {
      state.SkipWithError(accepted ? "tip did not move" : accepted.error().display().c_str());
      break;
    }
    ++next;
  }
  if (next > 0 && chain.tip_id() != s.blocks[next - 1].header.hash())
    state.SkipWithError("wrong tip");
  report_blocks(state, s, next);
  memory.report(state);
}
BENCHMARK(BM_ConnectBlocks)
    ->Apply([](benchmark::internal::Benchmark* b) {
      b->ArgNames({"cores", "preverified"});
      for (std::int64_t cores : {std::int64_t(1), std::int64_t(logical_processors())})
        for (std::int64_t pre : {0, 1}) b->Args({cores, pre});
    })
    ->Iterations(kBlocks)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The disk's own limit beside the store: a block's worth of bytes appended to a file in one
// write and synced once, as a commit of a block at least costs. The file is written anew
// for each run, as the store's log grows into new space after its copy into the main file.
void BM_WriteAndSyncBlock(benchmark::State& state) {
  BenchDir dir;
  const Bytes block(4'000'000, 0x5a);
  const std::string path = (dir.path / "disk.bin").string();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fail("cannot make " + path);
  const int fd = fileno(f);
  double sync_seconds = 0;
  for (auto _ : state) {
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) fail("write failed");
    const auto start = Clock::now();
    if (fdatasync(fd) != 0) fail("fdatasync failed");
    sync_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::fclose(f);
  state.counters["sync_ms"] = sync_seconds * 1000.0 / double(state.iterations());
  state.SetBytesProcessed(std::int64_t(state.iterations() * block.size()));
}
BENCHMARK(BM_WriteAndSyncBlock)->Iterations(kBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Summary -----------------------------------------------------------------------------

using bench::Collector;

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

void print_summary(const Collector& c) {
  std::printf("\nSummary (medians of the repetitions)\n");
  const std::string accept = "BM_AcceptHeaders", pow = "BM_CheckPow";
  if (c.has(accept)) {
    const double rate = kRunLength / c.seconds(accept);
    std::printf("\nHeaders, main network, runs of %zu\n", kRunLength);
    std::printf(
        "  check_headers + accept_headers  %10.0f headers/s  (check_headers %.1f ms of %.1f ms "
        "per run), peak %.0f MiB\n",
        rate, c.get(accept, "check_ms_per_run"), c.seconds(accept) * 1000,
        c.get(accept, "peak_MiB"));
    if (c.has(pow)) {
      const double pow_rate = kPowHeaders / c.seconds(pow);
      std::printf("  check_pow on %2.0f cores, 16 MiB   %10.0f headers/s, peak %.0f MiB\n",
                  c.get(pow, "cores"), pow_rate, c.get(pow, "peak_MiB"));
      std::printf(
          "  both, one after the other       %10.0f headers/s; the chain's part is "
          "%.2f%% of the time\n",
          1.0 / (1.0 / rate + 1.0 / pow_rate),
          100.0 * ratio(1.0 / rate, 1.0 / rate + 1.0 / pow_rate));
    }
  }
  for (const char* n : {"100000", "1000000"}) {
    const std::string name = std::string("BM_OpenChain/headers:") + n;
    if (!c.has(name)) continue;
    std::printf(
        "\nChain::open over %s stored headers: %.3f s (%.0f headers/s), peak %.0f MiB "
        "(%.0f MiB before)\n",
        n, c.seconds(name), std::stod(n) / c.seconds(name), c.get(name, "peak_MiB"),
        c.get(name, "base_MiB"));
  }
  if (const std::string name = "BM_CoinSetSummary"; c.has(name))
    std::printf(
        "\ncoin_set_summary over %zu coins: %.1f ms (%.0f coins/s), peak %.0f MiB "
        "(%.0f MiB before)\n",
        kCoins, c.seconds(name) * 1000, double(kCoins) / c.seconds(name),
        c.get(name, "peak_MiB"), c.get(name, "base_MiB"));

  std::vector<std::int64_t> cores = {1};
  if (logical_processors() > 1) cores.push_back(std::int64_t(logical_processors()));
  const auto verify = [](std::int64_t n) { return "BM_VerifyBlocks/cores:" + std::to_string(n); };
  const auto connect = [](std::int64_t n, int pre) {
    return "BM_ConnectBlocks/cores:" + std::to_string(n) + "/preverified:" + std::to_string(pre);
  };
  if (!c.has(verify(1)) && !c.has(connect(1, 0))) return;
  const SignedBlocks& s = signed_blocks();
  std::printf(
      "\nConnecting full blocks: %zu blocks, %.0f bytes and %.0f inputs each on average "
      "(ms per block)\n",
      kBlocks, double(s.bytes) / kBlocks, double(s.inputs) / kBlocks);
  std::printf(
      "  cores  verification  store (pre-verified)  connect (full)  verification share  "
      "peak MiB\n");
  for (std::int64_t n : cores) {
    const double v = c.seconds(verify(n)), st = c.seconds(connect(n, 1)),
                 full = c.seconds(connect(n, 0));
    std::printf("  %5lld  %12.1f  %20.1f  %14.1f  %10.0f%% (%.0f%%)  %8.0f\n", (long long)n,
                v * 1000, st * 1000, full * 1000, 100 * ratio(v, full),
                100 * ratio(full - st, full), c.get(connect(n, 0), "peak_MiB"));
  }
  std::printf(
      "  (share: verification time over a full connect; in brackets, full minus "
      "pre-verified over full)\n");
  if (cores.size() == 2) {
    const std::int64_t n = cores[1];
    std::printf(
        "  scaling from 1 to %lld cores: verification %.2fx, store %.2fx, connect %.2fx "
        "(pool ran on %.0f and %.0f threads)\n",
        (long long)n, ratio(c.seconds(verify(1)), c.seconds(verify(n))),
        ratio(c.seconds(connect(1, 1)), c.seconds(connect(n, 1))),
        ratio(c.seconds(connect(1, 0)), c.seconds(connect(n, 0))),
        c.get(verify(1), "pool_threads"), c.get(verify(n), "pool_threads"));
  }
  if (const std::string disk = "BM_WriteAndSyncBlock"; c.has(disk))
    std::printf(
        "  the disk: 4,000,000 bytes written in one call and synced, %.1f ms (%.1f ms of it the "
        "sync)\n",
        c.seconds(disk) * 1000, c.get(disk, "sync_ms"));
  if (c.has("BM_VerifyOneInput") && c.has(verify(1))) {
    const double one = 1.0 / c.seconds("BM_VerifyOneInput");
    const double in_block = c.get(verify(1), "inputs/s");
    std::printf(
        "  reference: one input on one thread %.0f inputs/s; verify_signatures on one "
        "core %.0f inputs/s (%.2f of it)\n",
        one, in_block, ratio(in_block, one));
  }
}

}  // namespace
}  // namespace klov

int main(int argc, char** argv) {
  return klov::bench::run_with_summary(argc, argv, klov::print_summary);
}
