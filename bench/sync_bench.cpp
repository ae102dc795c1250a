// Synchronisation between real regtest nodes over loopback (Node::start on temp folders,
// joined through add_peer, speaking the real protocol):
//   - BM_Sync/peers:P: node B catches up with 5,000 regtest blocks made by
//     generate_blocks, from one source or from four holding the same chain: the time
//     until B knows every header, until it holds every block, and how many header
//     proofs of work B computed beyond one per header (headers another peer delivered
//     first), and how many "block" messages B received per block it stored;
//   - BM_FullBlocks: 200 blocks of about 4 MB of signed spends (built as chain_bench
//     builds its blocks, with the test wallet of tests/chain/signed_fixture.h), fetched
//     by B from one source, against the chain's own connect of the same blocks (header
//     untimed, then accept_block on a copy of the same starting chain, as chain_bench's
//     BM_ConnectBlocks does), in turn in each of three rounds.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "summary.h"
#include "../tests/chain/signed_fixture.h"
#include "chain/chain.h"
#include "chain/checks.h"
#include "net/message_handler.h"
#include "net/payloads.h"
#include "net/peer_set.h"
#include "net/session.h"
#include "platform/parallel.h"
#include "platform/socket.h"
#include "pow/difficulty.h"
#include "pow/pow.h"
#include "service/node.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fresh folder, removed afterwards. Nodes keep their regtest files in `regtest` below.
struct BenchDir {
  std::filesystem::path path;
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "klov-sync-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) fail("cannot make a temporary folder");
    path = tmpl;
    std::filesystem::create_directories(files());
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  std::filesystem::path files() const { return path / "regtest"; }
  std::filesystem::path chain_file() const { return files() / "chain.db"; }
  // A copy of another folder's chain.db (every file of it) into this one; with
  // `everything`, of its wallet and peers.json too.
  void copy_from(const BenchDir& from, bool everything = false) const {
    for (const auto& f : std::filesystem::directory_iterator(from.files()))
      if (everything || f.path().filename().string().starts_with("chain.db"))
        std::filesystem::copy_file(f.path(), files() / f.path().filename(),
                                   std::filesystem::copy_options::overwrite_existing);
  }
};

// A node on a folder, with the real message handler (or a given one); stopped with
// every thread gone when it goes, so its folder can be reused.
class RunningNode {
 public:
  explicit RunningNode(const BenchDir& dir, MessageHandler handler = handle_message) {
    auto config = Config::from_args({"-regtest", "-nolisten", "-datadir=" + dir.path.string()});
    if (!config) fail(config.error());
    auto started = Node::start(std::move(*config));
    if (!started) fail(started.error());
    node_ = *started;
    node_->net.handler = handler;
  }
  ~RunningNode() {
    node_->shutdown();
    for (int i = 0; i < 1000 && node_.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    if (node_.use_count() > 1) fail("a node's threads did not end");
  }
  RunningNode(const RunningNode&) = delete;
  RunningNode& operator=(const RunningNode&) = delete;
  Node& operator*() const { return *node_; }
  Node* operator->() const { return node_.get(); }

 private:
  NodeHandle node_;
};

// `from` dials `to` over a fresh loopback connection.
void join(Node& from, Node& to) {
  auto listener = listen_tcp4("127.0.0.1", 0, 4);
  if (!listener) fail(listener.error());
  const std::uint16_t port = *local_port(*listener);
  auto far = connect_tcp4("127.0.0.1", port, 2000);
  if (!far) fail(far.error());
  std::optional<Socket> near;
  while (!near) {
    wait_readable(*listener, 1000);
    auto accepted = accept_connection(*listener);
    if (!accepted) fail(accepted.error());
    near = std::move(*accepted);
  }
  add_peer(from, std::move(*far), SocketAddress{IpAddress::v4({127, 0, 0, 1}), port}, false);
  add_peer(to, std::move(*near), SocketAddress{IpAddress::v4({127, 0, 0, 1}), std::uint16_t(port + 1)}, true);
}

// Polls every millisecond; gives the seconds since `start` once the condition holds.
double wait_for(Clock::time_point start, std::chrono::seconds limit, const std::function<bool()>& done) {
  while (!done()) {
    if (Clock::now() - start > limit) fail("synchronisation did not finish in time");
    std::this_thread::sleep_for(1ms);
  }
  return seconds_since(start);
}

std::uint32_t best_header_height(Node& node) {
  std::lock_guard lock(node.chain_mutex);
  return static_cast<std::uint32_t>(node.chain.best_headers.size() - 1);
}
std::uint32_t tip_height(Node& node) {
  std::lock_guard lock(node.chain_mutex);
  return node.chain.tip_height();
}
// A source that has just started reads the chain into its fresh wallet first; the
// measurements wait for that.
bool wallet_caught_up(Node& node) {
  std::lock_guard chain_lock(node.chain_mutex);
  std::lock_guard wallet_lock(node.wallet_mutex);
  const auto& trail = node.wallet.content.trail;
  return !trail.empty() && trail.back().height == node.chain.tip_height();
}

// --- 5,000 regtest blocks --------------------------------------------------------------

constexpr std::uint32_t kSyncBlocks = 5'000;

// One folder holding the chain and a wallet that has read it, made once; each source
// node runs on its own copy.
struct SourceChain {
  BenchDir dir;
  SourceChain() {
    RunningNode source(dir);
    if (auto made = generate_blocks(*source, kSyncBlocks); !made) fail(made.error());
    wait_for(Clock::now(), 600s, [&] { return wallet_caught_up(*source); });
  }
};
const SourceChain& source_chain() {
  static const SourceChain chain;
  return chain;
}

// Headers of a "headers" message that were not in the index when it reached the
// handler: the node computes the proof of work of each. Taken just before the node's own
// look, so a batch another reader stores in between makes the true count smaller.
std::atomic<std::uint64_t> g_new_headers{0};
// "block" messages that reached B: one per block when no block is asked of two peers.
std::atomic<std::uint64_t> g_block_messages{0};

Outcome counting_handler(Node& node, const PeerHandle& peer, std::string_view command, ByteView payload) {
  if (command == "block") ++g_block_messages;
  if (command == "headers") {
    if (auto headers = decode_headers(payload); headers && !headers->empty()) {
      std::lock_guard lock(node.chain_mutex);
      if (auto fresh = node.chain.check_headers(*headers)) g_new_headers += fresh->size();
    }
  }
  return handle_message(node, peer, command, payload);
}

void BM_Sync(benchmark::State& state) {
  const std::size_t peers = std::size_t(state.range(0));
  const SourceChain& chain = source_chain();
  double headers_s = 0, blocks_s = 0, checked = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<BenchDir>> dirs;
    std::vector<std::unique_ptr<RunningNode>> sources;
    for (std::size_t i = 0; i < peers; ++i) {
      dirs.push_back(std::make_unique<BenchDir>());
      dirs.back()->copy_from(chain.dir, true);
      sources.push_back(std::make_unique<RunningNode>(*dirs.back()));
    }
    BenchDir b_dir;
    RunningNode b(b_dir, counting_handler);
    g_new_headers = 0;
    g_block_messages = 0;
    const auto start = Clock::now();
    for (const auto& s : sources) join(*b, **s);
    headers_s = wait_for(start, 600s, [&] { return best_header_height(*b) == kSyncBlocks; });
    blocks_s = wait_for(start, 600s, [&] { return tip_height(*b) == kSyncBlocks; });
    checked = double(b->pow_checks.checked());
    state.SetIterationTime(blocks_s);
  }
  state.counters["headers/s"] = kSyncBlocks / headers_s;
  state.counters["blocks/s"] = kSyncBlocks / blocks_s;
  state.counters["headers_s"] = headers_s;
  state.counters["total_s"] = blocks_s;
  state.counters["extra_pow"] = double(g_new_headers.load()) - kSyncBlocks;
  // The checks B really worked out beyond one per header.
  state.counters["extra_checks"] = checked - kSyncBlocks;
  state.counters["block_msgs_per_block"] = double(g_block_messages.load()) / kSyncBlocks;
}
BENCHMARK(BM_Sync)
    ->ArgName("peers")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// --- 200 full blocks -------------------------------------------------------------------

constexpr std::size_t kFullBlocks = 200;
constexpr std::uint32_t kKeys = 16;
constexpr std::size_t kCoinsPerFunding = 600;  // more than one full block can spend
constexpr Amount kFee = 20'000;

void solve(BlockHeader& header) {
  thread_local PowContext ctx = PowContext::create(Params::regtest());
  const U256 target = *target_from_bits(header.bits);
  for (header.nonce = 0; U256::from_le_bytes(pow_hash(ctx, header).view()) > target;) ++header.nonce;
}

Chain open_chain(const Params& params, const BenchDir& dir) {
  auto opened = Chain::open(params, dir.chain_file());
  if (!opened) fail(opened.error());
  return std::move(*opened);
}

void add_block(Chain& chain, const Block& block) {
  if (auto h = chain.accept_headers(std::span(&block.header, 1)); !h) fail(h.error().display());
  auto accepted = chain.accept_block(block);
  if (!accepted || !*accepted) fail(accepted ? "tip did not move" : accepted.error().display());
}

// `base`: coinbases at heights 1 .. 200 that each split the subsidy into 600 coins of the
// test wallet, then 100 plain blocks. `source`: the same, then 200 full blocks, block k
// spending the coins of height k + 1, one input and two outputs per transaction, as many
// as fit under 4,000,000 bytes. Every header carries real regtest work. The source was
// connected with its signatures counted as checked (its wtxids already seen), which is
// only its preparation.
struct FullBlocks {
  Params params = Params::regtest();
  test::TestWallet wallet{kKeys};
  BenchDir base, source;
  std::vector<Hash32> ids;
  std::size_t bytes = 0, inputs = 0;

  FullBlocks() {
    std::vector<Transaction> funding;
    {
      Chain chain = open_chain(params, base);
      for (std::uint32_t height = 1; height <= kFullBlocks + 100; ++height) {
        std::vector<TxOut> outs;
        if (height <= kFullBlocks) {
          const Amount each = params.block_subsidy(height) / kCoinsPerFunding;
          for (std::size_t i = 0; i < kCoinsPerFunding; ++i) outs.push_back(wallet.pay(each, std::uint32_t(i % kKeys)));
        } else {
          outs.push_back(wallet.pay(params.block_subsidy(height)));
        }
        Block b = test::block_on(params, chain.tip_entry(), {test::coinbase_paying(height, std::move(outs))});
        solve(b.header);
        add_block(chain, b);
        if (height <= kFullBlocks) funding.push_back(b.transactions[0]);
      }
      if (!chain.flush()) fail("flush failed");
    }
    source.copy_from(base);
    Chain chain = open_chain(params, source);
    for (std::size_t k = 0; k < kFullBlocks; ++k) {
      const IndexEntry parent = chain.tip_entry();
      const std::uint32_t height = parent.height + 1;
      const std::vector<test::OwnedCoin> coins = test::coins_of(funding[k]);
      std::vector<Transaction> txs{test::coinbase_paying(height, {wallet.pay(0)})};
      std::vector<TxOut> spent;
      std::size_t size = kHeaderSize + 3 + txs[0].full_size();
      for (const test::OwnedCoin& coin : coins) {
        const Amount pay = (coin.out.value - kFee) / 3;
        Transaction tx = test::TestWallet::unsigned_spend(
            std::span(&coin, 1), {wallet.pay(pay, std::uint32_t((k + txs.size()) % kKeys)),
                                  wallet.pay(coin.out.value - kFee - pay, coin.out.program[0] % kKeys)});
        if (size + tx.full_size() > MAX_BLOCK_SIZE) break;
        size += tx.full_size();
        txs.push_back(std::move(tx));
        spent.push_back(coin.out);
      }
      if (txs.size() == coins.size() + 1) fail("funding ran out before the block was full");
      parallel_for(spent.size(), [&](std::size_t i) {
        wallet.sign(txs[i + 1], params.genesis_hash, std::span(&spent[i], 1));
      });
      txs[0].outputs[0].value = params.block_subsidy(height) + kFee * spent.size();
      Block block = test::block_on(params, parent, std::move(txs));
      solve(block.header);
      for (std::size_t t = 1; t < block.transactions.size(); ++t) chain.seen_wtxids.insert(block.transactions[t].wtxid());
      add_block(chain, block);
      bytes += encode_block(block).size();
      inputs += spent.size();
      ids.push_back(block.header.hash());
    }
    if (!chain.flush()) fail("flush failed");
  }
};

const FullBlocks& full_blocks() {
  static const FullBlocks f;
  return f;
}

// The reference: the chain alone connects the blocks, read from the source's store
// (untimed), each header accepted (untimed), then accept_block with every signature
// checked on all cores. Gives the seconds spent in accept_block.
double connect_alone(const FullBlocks& f) {
  BenchDir dir;
  dir.copy_from(f.base);
  Chain chain = open_chain(f.params, dir);
  const Chain source = open_chain(f.params, f.source);
  double seconds = 0;
  for (const Hash32& id : f.ids) {
    auto read = source.read_block(id);
    if (!read || !*read) fail("source block missing");
    const Block& block = **read;
    if (auto h = chain.accept_headers(std::span(&block.header, 1)); !h) fail(h.error().display());
    const auto start = Clock::now();
    auto accepted = chain.accept_block(block);
    seconds += seconds_since(start);
    if (!accepted || !*accepted) fail(accepted ? "tip did not move" : accepted.error().display());
  }
  return seconds;
}

// Node B, on a copy of the same starting chain, fetches the blocks from a source node
// whose wallet has read its chain: the seconds from the join until B's tip is the
// source's.
double fetched_from_a_peer(const FullBlocks& f) {
  RunningNode source(f.source);
  wait_for(Clock::now(), 600s, [&] { return wallet_caught_up(*source); });
  BenchDir b_dir;
  b_dir.copy_from(f.base);
  RunningNode b(b_dir);
  const auto start = Clock::now();
  join(*b, *source);
  return wait_for(start, 600s, [&] { return tip_height(*b) == 100 + 2 * kFullBlocks; });
}

constexpr int kFullRounds = 3;

// Each round connects the blocks alone and fetches them from a peer, in turn (the order
// alternating), so that both meet the same host; the ratio is taken per round.
void BM_FullBlocks(benchmark::State& state) {
  const FullBlocks& f = full_blocks();
  std::vector<double> alone, fetched, ratios;
  for (auto _ : state) {
    for (int round = 0; round < kFullRounds; ++round) {
      double a, n;
      if (round % 2 == 0) {
        a = connect_alone(f);
        n = fetched_from_a_peer(f);
      } else {
        n = fetched_from_a_peer(f);
        a = connect_alone(f);
      }
      alone.push_back(a);
      fetched.push_back(n);
      ratios.push_back(n / a);
    }
    double total = 0;
    for (double t : fetched) total += t;
    state.SetIterationTime(total);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  state.counters["alone_ms_per_block"] = median(alone) * 1000 / kFullBlocks;
  state.counters["fetched_ms_per_block"] = median(fetched) * 1000 / kFullBlocks;
  state.counters["alone_MB/s"] = double(f.bytes) / 1e6 / median(alone);
  state.counters["fetched_MB/s"] = double(f.bytes) / 1e6 / median(fetched);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_low"] = *low;
  state.counters["ratio_high"] = *high;
  state.counters["MB_per_block"] = double(f.bytes) / 1e6 / kFullBlocks;
  state.counters["inputs_per_block"] = double(f.inputs) / kFullBlocks;
}
BENCHMARK(BM_FullBlocks)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- Summary -----------------------------------------------------------------------------

using bench::Collector;

void print_summary(const Collector& c) {
  std::printf("\nSummary (medians of the repetitions)\n");
  for (const char* peers : {"1", "4"}) {
    const std::string name = std::string("BM_Sync/peers:") + peers;
    if (!c.has(name)) continue;
    std::printf(
        "  %u regtest blocks from %s peer%s: headers %.2f s (%.0f headers/s), blocks %.2f s "
        "(%.0f blocks/s); proofs of work checked beyond one per header: %.0f (of %.0f "
        "headers not yet indexed when their message arrived); \"block\" messages received "
        "per block stored: %.2f\n",
        kSyncBlocks, peers, std::string(peers) == "1" ? "" : "s", c.get(name, "headers_s"),
        c.get(name, "headers/s"), c.get(name, "total_s"), c.get(name, "blocks/s"),
        c.get(name, "extra_checks"), c.get(name, "extra_pow"), c.get(name, "block_msgs_per_block"));
  }
  if (const std::string full = "BM_FullBlocks"; c.has(full))
    std::printf(
        "  %zu full blocks (%.2f MB, %.0f inputs each), %d rounds: connect alone %.1f ms per block "
        "(%.1f MB/s), fetched from a peer %.1f ms per block (%.1f MB/s): fetched / alone %.3f "
        "(%.3f to %.3f)\n",
        kFullBlocks, c.get(full, "MB_per_block"), c.get(full, "inputs_per_block"), kFullRounds,
        c.get(full, "alone_ms_per_block"), c.get(full, "alone_MB/s"), c.get(full, "fetched_ms_per_block"),
        c.get(full, "fetched_MB/s"), c.get(full, "ratio"), c.get(full, "ratio_low"), c.get(full, "ratio_high"));
}

}  // namespace
}  // namespace klov

int main(int argc, char** argv) {
  return klov::bench::run_with_summary(argc, argv, klov::print_summary);
}
