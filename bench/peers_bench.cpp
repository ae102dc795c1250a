// Real klov programs as peers on loopback, each on a fresh regtest data folder with its
// own peer and RPC ports, driven through their RPC (the programs open their windows, so
// run this under a display, as the end-to-end tests do):
//   - BM_SyncFromAProgram/blocks:N: program A mines N blocks with "generate" (the time it
//     takes is the in-run reference: mining and connecting the same blocks on one node);
//     program B then starts with -addnode to A and synchronises them: seconds from B's
//     start to its last header and to its last block, blocks per second, and the ratio
//     to A's own time;
//   - BM_PeersThatNeverRead/peers:P: program A with 1,000 blocks; P inbound peers each
//     shake hands, ask for every block again and again and never read; meanwhile one
//     RPC client calls "getblockcount" back to back: the median and worst latency with
//     them against the same client before they came, and A's peak and final resident
//     memory against its memory before;
//   - BM_PeersAskForAFullPool: program A on a chain built here, its pool filled by a peer
//     with 13,600 payments (about 99 MB); then eight peers ask for the pool every 200 ms
//     while one client calls "getblockcount" back to back: its median and worst latency
//     against the same client before they came;
//   - BM_RefusedTransactionResent/copies:C: A on a chain of 3,010 blocks built here; eight
//     peers send, back to back, a transaction spending the coinbases of heights 1 to 3,000
//     with empty witnesses (refused: some are not mature yet), the same bytes each time
//     (copies:0) or each copy with another output value (copies:1); the RPC latency against
//     the same client before, and how long an honest payment sent meanwhile by another
//     peer takes to reach the pool;
//   - BM_UnknownBlocksAsked: A with 1,000 blocks; an honest peer fetches them all, 1,000 at
//     a time, alone and then while eight peers ask for 1,000 unknown blocks at a time:
//     blocks per second in both, and their ratio;
//   - BM_LargeFrames/peers:P/ping:K: P ready inbound peers each send three frames of
//     about 4.2 MB at once, unrequested blocks of empty transactions on an unknown
//     parent (K = 0) or pings with trailing bytes (K = 1), then wait for a pong: A's peak
//     memory while they do, and what A still holds once they sit idle;
//   - BM_HalfSentPayloads/peers:P: P ready peers each announce a 4,200,000-byte payload,
//     send all but 1,000 bytes of it and stop: A's memory while they hold it, and 65 s
//     later, with the connections still open at that time;
//   - BM_ReconnectChurn/loops:L: L loops connect, send one frame with a bad checksum, wait
//     for A to close and reconnect, for 20 s, while a program B synchronises 2,000
//     blocks from A and an RPC client calls "getblockcount" back to back: A's highest
//     thread and descriptor counts, the RPC latency and B's sync time against the same
//     without the churn.
//
// KLOV_BENCH_PROGRAM names another build of the program to measure in place of this
// build's, for figures before and after a change.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>

#include "e2e/process.h"
#include "net/frame.h"
#include "net/payloads.h"
#include "net/relay.h"
#include "params/params.h"
#include "platform/socket.h"
#include "signed_blocks.h"
#include "types/block.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kProgram = std::getenv("KLOV_BENCH_PROGRAM") ? std::getenv("KLOV_BENCH_PROGRAM") : KLOV_BINARY;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint16_t free_port() {
  auto l = listen_tcp4("127.0.0.1", 0, 1);
  return l ? *local_port(*l) : 0;
}

// A number of /proc/<pid>/status ("Threads", or "VmRSS" and "VmHWM" in kB); 0 when absent.
double status_number(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  return 0;
}
double status_mib(pid_t pid, const std::string& field) { return status_number(pid, field) / 1024.0; }

// One JSON-RPC exchange on a new connection; none when the program did not answer in
// time. The reply is framed by its Content-Length.
std::optional<json> rpc_call(std::uint16_t port, const std::string& cookie, const std::string& method,
                             const json& params, int timeout_ms) {
  auto s = connect_tcp4("127.0.0.1", port, 1000);
  if (!s) return std::nullopt;
  set_receive_timeout(*s, timeout_ms);
  const std::string body = json{{"method", method}, {"params", params}}.dump();
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + cookie +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!send_whole(*s, ByteView(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())))
    return std::nullopt;
  std::string in;
  std::size_t total = std::string::npos;
  std::uint8_t piece[65536];
  while (total == std::string::npos || in.size() < total) {
    const IoResult r = receive_wait(*s, piece);
    if (r.status != IoStatus::Done) return std::nullopt;
    in.append(reinterpret_cast<const char*>(piece), r.bytes);
    const auto head_end = in.find("\r\n\r\n");
    if (total != std::string::npos || head_end == std::string::npos) continue;
    std::string head = in.substr(0, head_end);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto at = head.find("content-length: ");
    if (at == std::string::npos) return std::nullopt;
    total = head_end + 4 + std::stoul(head.substr(at + 16));
  }
  auto reply = json::parse(in.substr(in.find("\r\n\r\n") + 4, total), nullptr, false);
  if (reply.is_discarded() || !reply.contains("result")) return std::nullopt;
  return reply;
}

// One klov program with -server on a fresh folder; killed at the end unless stopped.
class Program {
 public:
  Program(const std::filesystem::path& work, const std::string& name,
          const std::vector<std::string>& extra)
      : rpc_port_(free_port()), p2p_port_(free_port()), folder_(work / name / "regtest") {
    std::vector<std::string> args = {"-regtest", "-server", "-rpcport=" + std::to_string(rpc_port_),
                                     "-port=" + std::to_string(p2p_port_),
                                     "-datadir=" + (work / name).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    process_.emplace(kProgram, args, work);
    const bool up = process_->wait_for(
        [&] {
          std::error_code e;
          return std::filesystem::file_size(folder_ / ".cookie", e) == 64 && !e;
        },
        60s);
    if (!up) {
      std::fprintf(stderr, "peers_bench: %s did not start: %s\n", name.c_str(), process_->err().c_str());
      std::exit(1);
    }
    std::ifstream(folder_ / ".cookie") >> cookie_;
  }
  ~Program() {
    if (process_ && !process_->wait_exit(0ms)) stop();
  }

  // The result of a call that must succeed; the bench ends when it does not.
  json call(const std::string& method, const json& params = json::array(), int timeout_ms = 600'000) {
    auto reply = rpc_call(rpc_port_, cookie_, method, params, timeout_ms);
    if (!reply || !(*reply)["error"].is_null()) {
      std::fprintf(stderr, "peers_bench: %s failed: %s\n", method.c_str(),
                   reply ? reply->dump().c_str() : "no answer");
      std::exit(1);
    }
    return (*reply)["result"];
  }
  // The ids of n blocks mined with "generate".
  std::vector<Hash32> generate(std::uint64_t n) {
    std::vector<Hash32> ids;
    for (const json& id : call("generate", {n})) ids.push_back(*parse_hash_hex(id.get<std::string>()));
    return ids;
  }
  // The latency of one "getblockcount", in milliseconds.
  double getblockcount_ms() {
    const auto start = Clock::now();
    call("getblockcount", json::array(), 60'000);
    return seconds_since(start) * 1000.0;
  }
  void stop() {
    rpc_call(rpc_port_, cookie_, "stop", json::array(), 10'000);
    if (process_->wait_exit(60s) != 0)
      std::fprintf(stderr, "peers_bench: a program did not exit with 0\n");
  }

  std::uint16_t p2p_port() const { return p2p_port_; }
  const std::filesystem::path& folder() const { return folder_; }
  pid_t pid() const { return process_->pid(); }

 private:
  std::uint16_t rpc_port_, p2p_port_;
  std::filesystem::path folder_;
  std::optional<test::Program> process_;
  std::string cookie_;
};

void BM_SyncFromAProgram(benchmark::State& state) {
  const auto blocks = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    test::TempDir dir;
    Program a(dir.path(), "a", {});
    const auto mining = Clock::now();
    a.call("generate", {blocks});
    const double mine_s = seconds_since(mining);

    const auto start = Clock::now();
    Program b(dir.path(), "b", {"-addnode=127.0.0.1:" + std::to_string(a.p2p_port())});
    std::optional<double> headers_s;
    std::uint64_t last = 0;
    auto moved = Clock::now();
    for (;;) {
      const json info = b.call("getinfo");
      const auto height = info["blocks"].get<std::uint64_t>();
      if (!headers_s && info["headers"].get<std::uint64_t>() >= blocks) headers_s = seconds_since(start);
      if (height >= blocks) break;
      if (height != last) {
        moved = Clock::now();
        last = height;
      }
      if (Clock::now() - moved > 60s) {
        state.SkipWithError(("B stayed at height " + std::to_string(height) +
                             " for 60 s (it needs message handling to synchronise)")
                                .c_str());
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    const double sync_s = seconds_since(start);
    state.counters["mine_s"] = mine_s;
    state.counters["headers_s"] = headers_s.value_or(sync_s);
    state.counters["sync_s"] = sync_s;
    state.counters["blocks_per_s"] = double(blocks) / sync_s;
    state.counters["sync_per_mine"] = sync_s / mine_s;
  }
}
BENCHMARK(BM_SyncFromAProgram)
    ->ArgName("blocks")
    ->Arg(10'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A peer that shakes hands, asks for blocks and never reads what comes back. It stops
// sending at the first frame the kernel will not take whole (or once the node has
// closed the connection).
struct GreedyPeer {
  Socket socket;
  bool stuck = false;

  void send(const Frame& frame) {
    std::span<const char> rest(reinterpret_cast<const char*>(frame->data()), frame->size());
    while (!stuck && !rest.empty()) {
      const IoResult r = send_some(socket, rest);
      if (r.status != IoStatus::Done) stuck = true;
      else rest = rest.subspan(r.bytes);
    }
  }
};

std::pair<double, double> median_and_worst(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

void BM_PeersThatNeverRead(benchmark::State& state) {
  const auto n_peers = static_cast<std::size_t>(state.range(0));
  const Params params = Params::regtest();
  for (auto _ : state) {
    test::TempDir dir;
    Program a(dir.path(), "a", {});
    const std::vector<Hash32> ids = a.generate(1000);
    const Frame getdata = frame_message(params.message_start, "getdata", encode_inv(INV_BLOCK, ids));
    VersionMessage v;
    v.genesis = params.genesis_hash;
    v.time = unix_now();
    v.user_agent = Bytes{'/', 'g', 'r', 'e', 'e', 'd', 'y', '/'};
    const Frame version = frame_message(params.message_start, "version", encode_version(v));
    const Frame verack = frame_message(params.message_start, "verack", {});

    std::vector<double> alone;
    for (int i = 0; i < 300; ++i) alone.push_back(a.getblockcount_ms());
    const double rss_before = status_mib(a.pid(), "VmRSS");

    std::vector<GreedyPeer> peers;
    for (std::size_t i = 0; i < n_peers; ++i) {
      auto s = connect_tcp4("127.0.0.1", a.p2p_port(), 2000);
      if (!s) {
        state.SkipWithError("a peer could not connect");
        return;
      }
      set_blocking(*s, false);
      peers.push_back({std::move(*s)});
      peers.back().send(version);
      peers.back().send(verack);
    }
    std::this_thread::sleep_for(500ms);
    for (int round = 0; round < 20; ++round)
      for (GreedyPeer& p : peers) p.send(getdata);

    std::vector<double> crowded;
    const auto start = Clock::now();
    while (Clock::now() - start < 20s) crowded.push_back(a.getblockcount_ms());
    const double ready = a.call("getinfo")["connections"].get<double>();
    const double peak = status_mib(a.pid(), "VmHWM"), rss = status_mib(a.pid(), "VmRSS");
    const auto stuck =
        std::count_if(peers.begin(), peers.end(), [](const GreedyPeer& p) { return p.stuck; });

    const auto [alone_median, alone_worst] = median_and_worst(alone);
    const auto [median, worst] = median_and_worst(crowded);
    state.counters["ready_peers"] = ready;
    state.counters["peers_stopped_sending"] = double(stuck);
    state.counters["rpc_alone_median_ms"] = alone_median;
    state.counters["rpc_alone_worst_ms"] = alone_worst;
    state.counters["rpc_median_ms"] = median;
    state.counters["rpc_worst_ms"] = worst;
    state.counters["rpc_calls"] = double(crowded.size());
    state.counters["rss_before_MiB"] = rss_before;
    state.counters["rss_peak_MiB"] = peak;
    state.counters["rss_end_MiB"] = rss;
  }
}
BENCHMARK(BM_PeersThatNeverRead)
    ->ArgName("peers")
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// --- Hand-made peers that read ------------------------------------------------------------

// A peer on loopback that shakes hands and reads everything it is sent on a thread of its
// own, counting what the benchmarks look at; what it sends is the caller's.
class ReadingPeer {
 public:
  explicit ReadingPeer(std::uint16_t port) {
    auto s = connect_tcp4("127.0.0.1", port, 2000);
    if (!s) {
      std::fprintf(stderr, "peers_bench: a peer could not connect to %u: %s\n", unsigned(port),
                   s.error().c_str());
      std::exit(1);
    }
    socket_ = std::move(*s);
    VersionMessage v;
    v.genesis = params_.genesis_hash;
    v.time = unix_now();
    v.user_agent = Bytes{'/', 'b', 'e', 'n', 'c', 'h', '/'};
    send("version", encode_version(v));
    send("verack", {});
    reader_ = std::thread([this] { read_all(); });
  }
  ~ReadingPeer() {
    hang_up();
    reader_.join();
  }
  // Ends the connection: sends fail from now on and the reader stops.
  void hang_up() { shutdown_both(socket_); }

  bool send(std::string_view command, const Bytes& payload) {
    return send_whole(socket_, *frame_message(params_.message_start, command, payload));
  }
  bool send(const Frame& frame) { return send_whole(socket_, *frame); }

  std::uint64_t count(const std::string& command) {
    std::lock_guard lock(mutex_);
    return counts_[command];
  }
  std::uint64_t inv_entries() {
    std::lock_guard lock(mutex_);
    return inv_entries_;
  }
  // Waits until `command` has been received at least n times; false when the connection
  // ended first or `limit` passed.
  bool wait_for(const std::string& command, std::uint64_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return counts_[command] >= n || ended_; }) && !ended_;
  }

 private:
  void read_all() {
    for (;;) {
      auto m = read_message(
          [this](std::span<std::uint8_t> out) -> std::size_t {
            const IoResult r = receive_wait(socket_, out);
            return r.status == IoStatus::Done ? r.bytes : 0;
          },
          params_.message_start, MAX_PAYLOAD);
      std::lock_guard lock(mutex_);
      if (!m) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      ++counts_[m->command];
      if (m->command == "inv")
        if (auto items = decode_inv(m->payload)) inv_entries_ += items->size();
      changed_.notify_all();
    }
  }

  const Params params_ = Params::regtest();
  Socket socket_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::uint64_t> counts_;  // guarded by mutex_
  std::uint64_t inv_entries_ = 0;                // guarded by mutex_
  bool ended_ = false;                           // guarded by mutex_
  std::thread reader_;
};

// The latency of back-to-back "getblockcount" calls for `span`.
std::vector<double> rpc_latencies(Program& p, std::chrono::seconds span) {
  std::vector<double> ms;
  const auto start = Clock::now();
  while (Clock::now() - start < span) ms.push_back(p.getblockcount_ms());
  return ms;
}

void put_latencies(benchmark::State& state, const std::string& prefix, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  state.counters[prefix + "median_ms"] = ms[ms.size() / 2];
  state.counters[prefix + "p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters[prefix + "worst_ms"] = ms.back();
}

// --- Chains built here ----------------------------------------------------------------

std::uint64_t g_build_clock = 0;
std::uint64_t build_clock() { return g_build_clock; }

// The chain.db of a program's folder, made here: `blocks` blocks paying the signer; when
// `coins` is not 0 the last block splits the coinbases of heights 1, 2, ... into that many
// outputs of the signer, `per_split` to a coinbase. Gives the coinbase txids by height and
// the split outputs.
struct BuiltChain {
  std::vector<Hash32> coinbases;  // [0] unused: the genesis coinbase is not spendable
  std::vector<std::pair<OutPoint, TxOut>> coins;
};
BuiltChain build_chain(const std::filesystem::path& folder, std::uint32_t blocks, std::size_t coins,
                       std::size_t per_split, const bench::Signer& signer) {
  std::filesystem::create_directories(folder);
  const Params params = Params::regtest();
  auto opened = Chain::open(params, folder / "chain.db");
  if (!opened) {
    std::fprintf(stderr, "peers_bench: %s\n", opened.error().c_str());
    std::exit(1);
  }
  Chain& chain = *opened;
  g_build_clock = params.genesis.header.time + 600ull * (blocks + 10);
  chain.wall_clock = build_clock;
  BuiltChain built;
  built.coinbases.push_back(Hash32{});
  for (std::uint32_t h = 1; h < blocks; ++h) {
    bench::mine_block(chain, signer, {});
    built.coinbases.push_back(bench::coinbase_txid(chain, h));
  }
  std::vector<Transaction> splits;
  for (std::uint32_t h = 1; coins > 0 && splits.size() * per_split < coins; ++h) {
    const Amount value = params.block_subsidy(h);
    Transaction tx;
    tx.version = 1;
    tx.inputs.push_back({OutPoint{built.coinbases[h], 0}, 0xFFFFFFFF});
    tx.outputs.assign(per_split, signer.pay((value - 1'000'000) / per_split));
    signer.sign(tx, {signer.pay(value)}, params.genesis_hash);
    for (std::uint32_t i = 0; i < per_split; ++i) built.coins.push_back({{tx.txid(), i}, tx.outputs[i]});
    splits.push_back(std::move(tx));
  }
  bench::mine_block(chain, signer, std::move(splits));
  built.coinbases.push_back(bench::coinbase_txid(chain, blocks));
  if (auto flushed = chain.flush(); !flushed) std::exit(1);
  return built;
}

// One signed payment per coin, one input and one output, paying twice its size in fees;
// signed on a few threads.
std::vector<Transaction> payments_of(const std::vector<std::pair<OutPoint, TxOut>>& coins,
                                     const bench::Signer& signer) {
  const Hash32 chain_id = Params::regtest().genesis_hash;
  std::vector<Transaction> out(coins.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < coins.size();) {
        Transaction tx;
        tx.version = 1;
        tx.inputs.push_back({coins[i].first, 0xFFFFFFFF});
        tx.outputs.push_back(signer.pay(coins[i].second.value - 2 * 7'400));
        signer.sign(tx, {coins[i].second}, chain_id);
        out[i] = std::move(tx);
      }
    });
  for (std::thread& t : threads) t.join();
  return out;
}

void BM_PeersAskForAFullPool(benchmark::State& state) {
  const bench::Signer signer;
  for (auto _ : state) {
    test::TempDir dir;
    const BuiltChain built = build_chain(dir.path() / "a" / "regtest", 110, 13'600, 3'400, signer);
    const std::vector<Transaction> payments = payments_of(built.coins, signer);
    Program a(dir.path(), "a", {});
    {
      ReadingPeer feeder(a.p2p_port());
      for (const Transaction& tx : payments) feeder.send("tx", tx.encode_full());
      const auto start = Clock::now();
      while (a.call("getmininginfo")["pooledtx"].get<std::size_t>() < payments.size()) {
        if (Clock::now() - start > 300s) {
          state.SkipWithError("the pool did not fill");
          return;
        }
        std::this_thread::sleep_for(100ms);
      }
    }
    const std::vector<double> alone = rpc_latencies(a, 10s);

    std::vector<std::unique_ptr<ReadingPeer>> askers;
    for (int i = 0; i < 8; ++i) askers.push_back(std::make_unique<ReadingPeer>(a.p2p_port()));
    std::atomic<bool> done{false};
    std::thread asking([&] {
      while (!done) {
        for (auto& p : askers) p->send("mempool", {});
        std::this_thread::sleep_for(MEMPOOL_INTERVAL);
      }
    });
    const std::vector<double> crowded = rpc_latencies(a, 20s);
    done = true;
    asking.join();
    std::uint64_t answers = 0, entries = 0;
    for (auto& p : askers) {
      entries += p->inv_entries();
      answers += p->count("inv");
    }

    state.counters["pool_entries"] = double(payments.size());
    state.counters["inv_entries_per_peer_per_s"] = double(entries) / 8.0 / 20.0;
    state.counters["inv_messages"] = double(answers);
    put_latencies(state, "rpc_alone_", alone);
    put_latencies(state, "rpc_", crowded);
  }
}
BENCHMARK(BM_PeersAskForAFullPool)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RefusedTransactionResent(benchmark::State& state) {
  const bool copies = state.range(0) != 0;
  const bench::Signer signer;
  for (auto _ : state) {
    test::TempDir dir;
    const BuiltChain built = build_chain(dir.path() / "a" / "regtest", 3'010, 0, 0, signer);
    Transaction tx;
    tx.version = 1;
    for (std::uint32_t h = 1; h <= 3'000; ++h) {
      tx.inputs.push_back({OutPoint{built.coinbases[h], 0}, 0xFFFFFFFF});
      tx.witnesses.emplace_back();
    }
    tx.outputs.push_back(signer.pay(100'000'000));
    Program a(dir.path(), "a", {});
    const std::vector<double> alone = rpc_latencies(a, 10s);

    std::vector<std::unique_ptr<ReadingPeer>> senders;
    for (int i = 0; i < 8; ++i) senders.push_back(std::make_unique<ReadingPeer>(a.p2p_port()));
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> sent{0};
    std::vector<std::thread> sending;
    for (int i = 0; i < 8; ++i)
      sending.emplace_back([&, i] {
        Transaction copy = tx;
        const Frame same = frame_message(Params::regtest().message_start, "tx", tx.encode_full());
        for (std::uint64_t n = 0; !done; ++n) {
          if (copies) copy.outputs[0].value = 100'000'000 + std::uint64_t(i) * 1'000'000'000 + n;
          if (!(copies ? senders[i]->send("tx", copy.encode_full()) : senders[i]->send(same))) return;
          ++sent;
        }
      });
    // Halfway, an honest payment from another peer: how long until the pool holds it.
    std::vector<double> crowded = rpc_latencies(a, 10s);
    Transaction honest;
    honest.version = 1;
    honest.inputs.push_back({OutPoint{built.coinbases[1], 0}, 0xFFFFFFFF});
    const Amount value = Params::regtest().block_subsidy(1);
    honest.outputs.push_back(signer.pay(value - 20'000));
    signer.sign(honest, {signer.pay(value)}, Params::regtest().genesis_hash);
    ReadingPeer payer(a.p2p_port());
    const auto paid = Clock::now();
    payer.send("tx", honest.encode_full());
    while (a.call("getmininginfo")["pooledtx"].get<std::size_t>() == 0 && Clock::now() - paid < 60s)
      std::this_thread::sleep_for(1ms);
    const double honest_ms = seconds_since(paid) * 1000.0;
    const std::vector<double> rest = rpc_latencies(a, 10s);
    crowded.insert(crowded.end(), rest.begin(), rest.end());
    done = true;
    for (auto& p : senders) p->hang_up();  // a sender stuck in a full send returns
    for (std::thread& t : sending) t.join();

    state.counters["tx_bytes"] = double(tx.full_size());
    state.counters["tx_sent_per_s"] = double(sent) / 20.0;
    state.counters["honest_payment_pooled_ms"] = honest_ms;
    put_latencies(state, "rpc_alone_", alone);
    put_latencies(state, "rpc_", crowded);
  }
}
BENCHMARK(BM_RefusedTransactionResent)
    ->ArgName("copies")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Blocks per second of one peer that asks for all `ids` again and again, for `span`.
double fetch_rate(ReadingPeer& peer, const std::vector<Hash32>& ids, std::chrono::seconds span) {
  const Bytes ask = encode_inv(INV_BLOCK, ids);
  const std::uint64_t before = peer.count("block");
  std::uint64_t want = before;
  const auto start = Clock::now();
  while (Clock::now() - start < span) {
    peer.send("getdata", ask);
    want += ids.size();
    if (!peer.wait_for("block", want, 60s)) return 0;
  }
  return double(peer.count("block") - before) / seconds_since(start);
}

void BM_UnknownBlocksAsked(benchmark::State& state) {
  for (auto _ : state) {
    test::TempDir dir;
    Program a(dir.path(), "a", {});
    const std::vector<Hash32> ids = a.generate(1000);
    ReadingPeer honest(a.p2p_port());
    const double alone = fetch_rate(honest, ids, 5s);

    std::vector<std::unique_ptr<ReadingPeer>> askers;
    for (int i = 0; i < 8; ++i) askers.push_back(std::make_unique<ReadingPeer>(a.p2p_port()));
    std::atomic<bool> done{false};
    std::vector<std::thread> asking;
    for (int i = 0; i < 8; ++i)
      asking.emplace_back([&, i] {
        std::mt19937_64 rng(std::uint64_t(i) + 1);
        std::vector<Hash32> unknown(1000);
        // Two requests outstanding at most: answered as fast as the node can.
        for (std::uint64_t n = 1; !done; ++n) {
          for (Hash32& h : unknown)
            for (auto& b : h.bytes) b = static_cast<std::uint8_t>(rng());
          if (!askers[i]->send("getdata", encode_inv(INV_BLOCK, unknown))) return;
          if (n > 2 && !askers[i]->wait_for("notfound", n - 2, 60s)) return;
        }
      });
    const double crowded = fetch_rate(honest, ids, 10s);
    done = true;
    for (std::thread& t : asking) t.join();
    std::uint64_t notfound = 0;
    for (auto& p : askers) notfound += p->count("notfound");

    state.counters["blocks_per_s_alone"] = alone;
    state.counters["blocks_per_s"] = crowded;
    state.counters["crowded/alone"] = crowded / alone;
    state.counters["notfound_per_s"] = double(notfound) / 10.0;
  }
}
BENCHMARK(BM_UnknownBlocksAsked)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// --- Peers that send what costs the node memory or threads --------------------------

// Entries of /proc/<pid>/fd: the program's open descriptors.
double descriptors(pid_t pid) {
  std::error_code e;
  double n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", e), end; !e && it != end;
       it.increment(e))
    ++n;
  return n;
}

// A peer of our own over loopback: shakes hands, sends frames whole, and reads what
// comes back until a pong.
struct WirePeer {
  Socket socket;
  MessageStart start;

  static std::optional<WirePeer> connect(std::uint16_t port, const Params& params) {
    auto s = connect_tcp4("127.0.0.1", port, 5000);
    if (!s) return std::nullopt;
    set_blocking(*s, true);
    set_receive_timeout(*s, 120'000);
    set_send_timeout(*s, 120'000);
    return WirePeer{std::move(*s), params.message_start};
  }
  bool send(const Bytes& frame) const { return send_whole(socket, frame); }
  bool send(std::string_view command, ByteView payload) const { return send(*frame_message(start, command, payload)); }
  bool handshake(const Params& params) const {
    VersionMessage v;
    v.genesis = params.genesis_hash;
    v.time = unix_now();
    v.user_agent = Bytes{'/', 'b', 'e', 'n', 'c', 'h', '/'};
    return send("version", encode_version(v)) && send("verack", {});
  }
  // Sends a ping and reads until its pong: everything sent before has been handled.
  bool round_trip(std::uint64_t nonce) const {
    if (!send("ping", encode_nonce(nonce))) return false;
    const ReadSome read = [this](std::span<std::uint8_t> out) -> std::size_t {
      const IoResult r = receive_wait(socket, out);
      return r.status == IoStatus::Done ? r.bytes : 0;
    };
    for (;;) {
      auto m = read_message(read, start, MAX_PAYLOAD);
      if (!m) return false;
      if (m->command == "pong" && decode_nonce(m->payload) == nonce) return true;
    }
  }
};

// About 4.2 MB: an unrequested block of empty transactions whose parent nobody knows,
// or a ping with trailing bytes.
Bytes large_payload(bool ping) {
  if (ping) {
    Bytes p(MAX_PAYLOAD, 0);
    store_le64(p.data(), 1);
    return p;
  }
  Block block;
  block.header.previous.bytes.fill(0x77);
  block.transactions.resize((MAX_PAYLOAD - kHeaderSize - 5) / 10);
  return encode_block(block);
}

// Runs fn(i) for i in [0, n) on n threads at once; true when every call gave true.
template <class Fn>
bool on_threads(std::size_t n, Fn fn) {
  std::vector<char> ok(n, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) threads.emplace_back([&, i] { ok[i] = fn(i) ? 1 : 0; });
  for (std::thread& t : threads) t.join();
  return std::ranges::all_of(ok, [](char c) { return c != 0; });
}

// n peers of A that have shaken hands and seen a pong; none when one could not.
std::vector<WirePeer> ready_peers(const Program& a, const Params& params, std::size_t n) {
  std::vector<WirePeer> peers;
  for (std::size_t i = 0; i < n; ++i) {
    auto p = WirePeer::connect(a.p2p_port(), params);
    if (!p || !p->handshake(params)) return {};
    peers.push_back(std::move(*p));
  }
  if (!on_threads(n, [&](std::size_t i) { return peers[i].round_trip(7); })) return {};
  return peers;
}

void BM_LargeFrames(benchmark::State& state) {
  const auto n_peers = static_cast<std::size_t>(state.range(0));
  const bool ping = state.range(1) != 0;
  const Params params = Params::regtest();
  const Bytes frame = *frame_message(params.message_start, ping ? "ping" : "block", large_payload(ping));
  for (auto _ : state) {
    test::TempDir dir;
    Program a(dir.path(), "a", {});
    std::vector<WirePeer> peers = ready_peers(a, params, n_peers);
    if (peers.empty()) return state.SkipWithError("a peer could not shake hands");
    const double rss_before = status_mib(a.pid(), "VmRSS"), peak_before = status_mib(a.pid(), "VmHWM");
    const auto start = Clock::now();
    const bool sent = on_threads(n_peers, [&](std::size_t i) {
      for (int k = 0; k < 3; ++k)
        if (!peers[i].send(frame)) return false;
      return peers[i].round_trip(8);
    });
    const double seconds = seconds_since(start);
    std::this_thread::sleep_for(1s);
    const double ready = a.call("getinfo")["connections"].get<double>();
    state.counters["all_sent"] = sent ? 1 : 0;
    state.counters["ready_peers"] = ready;
    state.counters["seconds"] = seconds;
    state.counters["rss_before_MiB"] = rss_before;
    state.counters["peak_before_MiB"] = peak_before;
    state.counters["peak_MiB"] = status_mib(a.pid(), "VmHWM");
    state.counters["idle_MiB"] = status_mib(a.pid(), "VmRSS");
    state.counters["idle_held_MiB"] = status_mib(a.pid(), "VmRSS") - rss_before;
  }
}
BENCHMARK(BM_LargeFrames)
    ->ArgNames({"peers", "ping"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_HalfSentPayloads(benchmark::State& state) {
  const auto n_peers = static_cast<std::size_t>(state.range(0));
  const Params params = Params::regtest();
  const Bytes frame = *frame_message(params.message_start, "ping", large_payload(true));
  const ByteView most = ByteView(frame).first(frame.size() - 1'000);
  for (auto _ : state) {
    test::TempDir dir;
    Program a(dir.path(), "a", {});
    std::vector<WirePeer> peers = ready_peers(a, params, n_peers);
    if (peers.empty()) return state.SkipWithError("a peer could not shake hands");
    const double rss_before = status_mib(a.pid(), "VmRSS");
    if (!on_threads(n_peers, [&](std::size_t i) { return send_whole(peers[i].socket, most); })) {
      state.SkipWithError("a peer could not send");
      return;
    }
    std::this_thread::sleep_for(2s);
    const double held = status_mib(a.pid(), "VmRSS");
    const double ready_held = a.call("getinfo")["connections"].get<double>();
    std::this_thread::sleep_for(63s);
    state.counters["rss_before_MiB"] = rss_before;
    state.counters["held_MiB"] = held;
    state.counters["ready_while_held"] = ready_held;
    state.counters["peak_MiB"] = status_mib(a.pid(), "VmHWM");
    state.counters["after_65s_MiB"] = status_mib(a.pid(), "VmRSS");
    state.counters["ready_after_65s"] = a.call("getinfo")["connections"].get<double>();
  }
}
BENCHMARK(BM_HalfSentPayloads)->ArgName("peers")->Arg(95)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Seconds for a fresh program B to reach A's height through -addnode, or none after 120 s.
std::optional<double> sync_from(const std::filesystem::path& work, const std::string& name, const Program& a,
                                std::uint64_t blocks) {
  const auto start = Clock::now();
  Program b(work, name, {"-addnode=127.0.0.1:" + std::to_string(a.p2p_port())});
  while (b.call("getinfo")["blocks"].get<std::uint64_t>() < blocks) {
    if (Clock::now() - start > 120s) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return seconds_since(start);
}

void BM_ReconnectChurn(benchmark::State& state) {
  const auto loops = static_cast<std::size_t>(state.range(0));
  const Params params = Params::regtest();
  constexpr std::uint64_t kBlocks = 2'000;
  // A frame header whose checksum cannot match: the node drops the connection quietly.
  Bytes bad = *frame_message(params.message_start, "version", {});
  bad[20] ^= 0xFF;
  for (auto _ : state) {
    test::TempDir dir;
    Program a(dir.path(), "a", {});
    a.call("generate", {kBlocks});
    std::vector<double> alone;
    for (int i = 0; i < 200; ++i) alone.push_back(a.getblockcount_ms());
    const std::optional<double> sync_alone = sync_from(dir.path(), "b0", a, kBlocks);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> connections{0};
    std::vector<std::thread> churn;
    for (std::size_t l = 0; l < loops; ++l) {
      churn.emplace_back([&] {
        std::uint8_t sink[4096];
        // Bounded in count as well as in time.
        for (int i = 0; i < 100'000 && !stop; ++i) {
          auto s = connect_tcp4("127.0.0.1", a.p2p_port(), 2000);
          if (!s) continue;
          set_blocking(*s, true);
          set_receive_timeout(*s, 5000);
          // Closed with a reset, so that this side keeps no port in TIME_WAIT.
          const linger reset{1, 0};
          ::setsockopt(s->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          if (!send_whole(*s, bad)) continue;
          while (receive_wait(*s, sink).status == IoStatus::Done) {
          }
          connections.fetch_add(1);
        }
      });
    }
    double max_threads = 0, max_fds = 0;
    std::thread watcher([&] {
      while (!stop) {
        max_threads = std::max(max_threads, status_number(a.pid(), "Threads"));
        max_fds = std::max(max_fds, descriptors(a.pid()));
        std::this_thread::sleep_for(20ms);
      }
    });
    std::vector<double> crowded;
    std::optional<double> sync_churn;
    std::thread syncer([&] { sync_churn = sync_from(dir.path(), "b1", a, kBlocks); });
    const auto start = Clock::now();
    while (Clock::now() - start < 20s) crowded.push_back(a.getblockcount_ms());
    syncer.join();
    stop = true;
    for (std::thread& t : churn) t.join();
    watcher.join();

    const auto [alone_median, alone_worst] = median_and_worst(alone);
    const auto [median, worst] = median_and_worst(crowded);
    state.counters["connections"] = double(connections);
    state.counters["max_threads"] = max_threads;
    state.counters["max_descriptors"] = max_fds;
    state.counters["rpc_alone_median_ms"] = alone_median;
    state.counters["rpc_alone_worst_ms"] = alone_worst;
    state.counters["rpc_median_ms"] = median;
    state.counters["rpc_worst_ms"] = worst;
    state.counters["sync_alone_s"] = sync_alone.value_or(-1);
    state.counters["sync_churn_s"] = sync_churn.value_or(-1);
  }
}
BENCHMARK(BM_ReconnectChurn)->ArgName("loops")->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace klov

BENCHMARK_MAIN();
