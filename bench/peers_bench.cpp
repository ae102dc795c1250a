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
//     memory against its memory before.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/process.h"
#include "net/frame.h"
#include "net/payloads.h"
#include "params/params.h"
#include "platform/socket.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kProgram = KLOV_BINARY;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint16_t free_port() {
  auto l = listen_tcp4("127.0.0.1", 0, 1);
  return l ? *local_port(*l) : 0;
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when absent.
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}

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
    std::vector<Hash32> ids;
    for (const json& id : a.call("generate", {1000}))
      ids.push_back(*parse_hash_hex(id.get<std::string>()));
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

}  // namespace
}  // namespace klov

BENCHMARK_MAIN();
