// The RPC server on loopback: requests per second and the median round trip of a small
// call ("getblockcount"-sized) over one kept-open connection and over a new connection
// per call, and of a call whose reply is a rendered block of 2,000 transactions
// ("getblock"-sized). The dispatcher is a stand-in, so this measures the server, the
// body reader, the reply writer and the rendering, not the chain.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "params/params.h"
#include "platform/socket.h"
#include "rpc/render.h"
#include "rpc/request.h"
#include "rpc/server.h"

namespace klov {
namespace {

using Clock = std::chrono::steady_clock;

Block big_block(const Params& p) {
  Block b = p.genesis;
  for (int i = 0; i < 2000; ++i) {
    Transaction tx;
    tx.version = 1;
    Hash32 prev;
    prev.bytes[0] = static_cast<std::uint8_t>(i);
    prev.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    tx.inputs.push_back(TxIn{OutPoint{prev, 1}, 0xFFFFFFFF});
    tx.witnesses.push_back(Witness{Bytes(2592, 1), Bytes(4627, 2)});
    tx.outputs.push_back(TxOut{123'456'789, 0, Bytes(28, static_cast<std::uint8_t>(i))});
    tx.outputs.push_back(TxOut{5'000'000, 0, Bytes(28, 7)});
    b.transactions.push_back(std::move(tx));
  }
  return b;
}

// One server for the whole program, on a free port.
struct Server {
  std::filesystem::path dir;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::uint16_t port = 0;
  std::string auth;
  Params params = Params::regtest();
  Block block = big_block(params);

  Server() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "klov-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    auto s = RpcServer::open(0, dir);
    if (!s) std::abort();
    port = s->port();
    std::ifstream in(dir / ".cookie");
    std::stringstream cookie;
    cookie << in.rdbuf();
    auth = "Authorization: Bearer " + cookie.str() + "\r\n";
    thread = std::thread([this, server = std::move(*s)]() mutable {
      server.serve(stop, [this](const RpcRequest& r) -> RpcOutcome {
        if (r.method() == "getblock") return block_json(block, 0, true, params);
        return 1234;
      });
    });
  }
  ~Server() {
    stop = true;
    thread.join();
    std::filesystem::remove_all(dir);
  }

  std::string request(std::string_view body, bool close) const {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
           (close ? "Connection: close\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }
};

Server& server() {
  static Server s;
  return s;
}

bool send_all(const Socket& s, std::string_view data) {
  while (!data.empty()) {
    IoResult r = send_some(s, std::span<const char>(data.data(), data.size()));
    if (r.status == IoStatus::Done) data.remove_prefix(r.bytes);
    else if (r.status == IoStatus::WouldBlock) wait_writable(s, 1000);
    else return false;
  }
  return true;
}

// Reads one response framed by its Content-Length; returns the body's size.
std::optional<std::size_t> read_response(const Socket& s, std::string& buf) {
  buf.clear();
  std::size_t head_end = std::string::npos, total = 0;
  char piece[65536];
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto at = buf.find("Content-Length: ");
        if (at == std::string::npos) return std::nullopt;
        total = head_end + 4 + std::stoul(buf.substr(at + 16));
      }
    }
    if (head_end != std::string::npos && buf.size() >= total) return total - head_end - 4;
    IoResult r = receive_some(s, piece);
    if (r.status == IoStatus::Done) buf.append(piece, r.bytes);
    else if (r.status == IoStatus::WouldBlock) wait_readable(s, 1000);
    else return std::nullopt;
  }
}

void report(benchmark::State& state, std::vector<double>& micros, std::size_t reply_bytes) {
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(micros.size()),
                                               benchmark::Counter::kIsRate);
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}

void round_trips(benchmark::State& state, std::string_view body, bool keep_open) {
  Server& srv = server();
  const std::string keep = srv.request(body, false), once = srv.request(body, true);
  std::vector<double> micros;
  std::string buf;
  std::size_t reply = 0;
  std::optional<Socket> conn;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!keep_open || !conn) {
      auto c = connect_tcp4("127.0.0.1", srv.port, 1000);
      if (!c) {
        state.SkipWithError(c.error().c_str());
        return;
      }
      conn = std::move(*c);
    }
    if (!send_all(*conn, keep_open ? keep : once)) {
      state.SkipWithError("send failed");
      return;
    }
    auto got = read_response(*conn, buf);
    if (!got) {
      state.SkipWithError("no reply");
      return;
    }
    reply = *got;
    if (!keep_open) conn.reset();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, micros, reply);
}

void BM_RpcSmallCallKeptOpen(benchmark::State& state) {
  round_trips(state, R"({"method":"getblockcount","params":[]})", true);
}
BENCHMARK(BM_RpcSmallCallKeptOpen)->UseRealTime()->MinTime(2.0);

void BM_RpcSmallCallNewConnection(benchmark::State& state) {
  round_trips(state, R"({"method":"getblockcount","params":[]})", false);
}
BENCHMARK(BM_RpcSmallCallNewConnection)->UseRealTime()->MinTime(2.0);

void BM_RpcBlockCallKeptOpen(benchmark::State& state) {
  round_trips(state, R"({"method":"getblock","params":["00"]})", true);
}
BENCHMARK(BM_RpcBlockCallKeptOpen)->UseRealTime()->MinTime(2.0);

// The pieces without sockets.
void BM_RpcParseBody(benchmark::State& state) {
  const std::string body =
      R"({"method":"sendtoaddress","params":["rklov1qexampleexampleexampleexampleexampleexample","1.5","a note","a passphrase"]})";
  for (auto _ : state) {
    auto r = parse_rpc_body(body);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RpcParseBody);

void BM_RpcRenderAndWriteBlock(benchmark::State& state) {
  Server& srv = server();
  for (auto _ : state) {
    SecretString reply = rpc_reply_body(block_json(srv.block, 0, true, srv.params));
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_RpcRenderAndWriteBlock)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace klov

BENCHMARK_MAIN();
