// The RPC of a real regtest node (Node::start, start_rpc_server) on loopback: requests
// per second and the median round trip of "getblockcount" (over one kept-open connection
// and over a new connection per call) and of "getblock" of a block of 101 transactions;
// then the time of "gettxoutsetinfo" over a coin set of 1,000,000 coins written straight
// into chain.db. Two pieces without sockets follow: reading a request body, and rendering
// and writing a block of 2,000 transactions. Last, clients that try to lock the others
// out: the round trip of "getblockcount" on a new connection while each attack runs
// (beside none, the reference), and on a fresh node the time until "stop" is answered
// and the port is closed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "chain/chain.h"
#include "platform/socket.h"
#include "rpc/dispatch.h"
#include "rpc/render.h"
#include "rpc/request.h"
#include "rpc/server.h"
#include "rpc/start.h"
#include "service/node.h"
#include "wait_counters.h"
// The attacks of the RPC server's tests, run here against the real node.
#include "../tests/rpc/lockout_attacks.h"

namespace klov {
namespace {

using Clock = std::chrono::steady_clock;

// Coin numbers run from 0 to 999,999. The 100 payments plus a coinbase give the 101 transactions
// that the getblock benchmark is named after.
constexpr std::uint64_t kCoins = 1'000'000;
constexpr int kPayments = 100;

// Ends the whole process, for set-up steps that the later numbers depend on. Failures of a timed
// call go to SkipWithError instead, which gives up one benchmark and lets the rest run.
[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "rpc_bench: %s\n", text.c_str());
  std::exit(1);
}

// Asks for port 0, so the system picks an unused one, and reads back which it was. The listener
// lives only inside this function, which leaves the port for the node to bind afterwards.
std::uint16_t free_port() {
  auto s = listen_tcp4("127.0.0.1", 0, 1);
  if (!s) die(s.error());
  auto port = local_port(*s);
  if (!port) die(port.error());
  return *port;
}

// Coins written into a closed chain.db in key order, as if a chain had made them.
void write_coins(const std::filesystem::path& db, std::uint64_t count) {
  {
    // The inner braces matter: the chain object is destroyed at their end, before Store::open
    // opens the same file.
    auto created = Chain::open(Params::regtest(), db);  // the genesis block and the tables
    if (!created) die(created.error());
  }
  auto store = Store::open(db, DB_CACHE_BYTES);
  if (!store) die(store.error().message);
  // One write transaction spans all coins, so an early exit leaves none of them in the table
  // rather than a part.
  auto tx = store->begin_write(Durability::Full);
  if (!tx) die(tx.error().message);
  Coin coin;
  coin.value = 12'345'678;
  coin.program.assign(28, 0x5a);
  Bytes value;
  for (std::uint64_t i = 0; i < count; ++i) {
    OutPoint at;
    // Writes the counter big-endian into the last eight bytes, so that byte order equals number
    // order: i = 258 sets bytes[31] = 2 and bytes[30] = 1. A little-endian counter would scatter
    // the keys.
    for (int b = 0; b < 8; ++b) at.txid.bytes[31 - b] = static_cast<std::uint8_t>(i >> (8 * b));
    // Each i has its own txid, so the varying output number can neither make two keys equal nor
    // disturb their order.
    at.vout = static_cast<std::uint32_t>(i % 3);
    // A thousand coins share each height; a million coins therefore cover heights 0 to 999.
    coin.height = static_cast<std::uint32_t>(i / 1000);
    value.clear();
    coin.encode_into(value);
    if (auto put = tx->put("coins", coin_key(at), value); !put) die(put.error().message);
  }
  if (auto done = tx->commit(); !done) die(done.error().message);
}

// A regtest node with its RPC server, started in this process on a folder of its own.
struct RealNode {
  std::filesystem::path dir;
  NodeHandle node;
  std::uint16_t port = 0;
  std::string auth;

  // The order is fixed: coins go into chain.db before the node opens it, and the cookie is read
  // after the RPC server has started. With 0 coins no database is prepared and the node starts on
  // an empty folder. There is no destructor that cleans up, so whoever creates a RealNode has to
  // call stop().
  explicit RealNode(std::uint64_t coins) {
    // mkdtemp writes the chosen name over the X characters in place, which is why it gets a
    // modifiable string and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "klov-rpc-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    if (coins > 0) {
      std::filesystem::create_directories(dir / "regtest");
      write_coins(dir / "regtest" / "chain.db", coins);
    }
    port = free_port();
    // A port and a data folder of its own let several nodes live in this process at once: the two
    // global ones, and a third while the stop benchmark runs.
    auto config = Config::from_args(
        {"-regtest", "-nolisten", "-rpcport=" + std::to_string(port), "-datadir=" + dir.string()});
    if (!config) die(config.error());
    auto started = Node::start(std::move(*config));
    if (!started) die(started.error());
    // The handle is shared, and the copy in the local result goes away when the constructor
    // returns. stop() relies on that when it waits for the count to fall to one.
    node = *started;
    if (auto rpc = start_rpc_server(node); !rpc) die(rpc.error());
    std::ifstream in(node->data_dir / ".cookie");
    std::stringstream cookie;
    cookie << in.rdbuf();
    // Kept as a complete header line with its line end, so request() can paste it between other
    // headers.
    auth = "Authorization: Bearer " + cookie.str() + "\r\n";
  }

  // 200 blocks, then a block of kPayments payments and its coinbase.
  Hash32 payments_block() {
    // Calls the dispatcher directly, without a socket, and exits on the first error, so the steps
    // below can use each result unchecked.
    auto call = [&](std::string_view m, std::initializer_list<std::string_view> p) {
      auto r = dispatch_rpc(*node, m, RpcParams(p.begin(), p.size()));
      if (!r) die(std::string(m) + ": " + r.error());
      return *r;
    };
    // The blocks come first so that there are coins to spend; the payments then wait until the
    // single block generated after them takes them in.
    call("generate", {"200"});
    const std::string to = call("getnewaddress", {}).get<std::string>();
    for (int i = 0; i < kPayments; ++i) call("sendtoaddress", {to, "1.00"});
    const std::string id = call("generate", {"1"})[0].get<std::string>();
    // Expects 100 + 1 transactions. With fewer, the getblock benchmark would quietly measure a
    // smaller reply than its name says.
    if (call("getblock", {id})["tx"].size() != kPayments + 1) die("the payments missed the block");
    return *parse_hash_hex(id);
  }

  // Waits up to 500 x 10 ms = 5 seconds for other holders of the node to let go, then drops this
  // handle before deleting the folder, so the node's files are not removed while it is still
  // winding down. It is also called after the node has already been ended by the "stop" RPC.
  void stop() {
    node->shutdown();
    for (int i = 0; i < 500 && node.use_count() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    node.reset();
    std::filesystem::remove_all(dir);
  }

  // Without the close header the connection stays open, as HTTP/1.1 does by default.
  // Content-Length is the exact byte count of the body, which lets the server find the end of the
  // request.
  std::string request(std::string_view body, bool close) const {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
           (close ? "Connection: close\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }
};

// main fills these three before any benchmark runs; the benchmark functions use them without a
// check.
RealNode* g_chain = nullptr;  // with the block of payments
RealNode* g_coins = nullptr;  // with 1,000,000 coins
std::string g_block_body;

// A partial send removes only the bytes that went out and loops for the rest. A full socket buffer
// is waited on and retried, so only an error status returns false; empty data returns true at
// once.
bool send_all(const Socket& s, std::string_view data) {
  while (!data.empty()) {
    IoResult r = send_some(s, std::span<const char>(data.data(), data.size()));
    if (r.status == IoStatus::Done)
      data.remove_prefix(r.bytes);
    else if (r.status == IoStatus::WouldBlock)
      wait_writable(s, 1000);
    else
      return false;
  }
  return true;
}

// Reads one response framed by its Content-Length; returns the body's size.
std::optional<std::size_t> read_response(const Socket& s, std::string& buf) {
  // Starting empty fits one request in flight at a time: bytes past the current response would be
  // lost to the next call. After a failure the buffer still holds what arrived, which round_trips
  // puts in its error message.
  buf.clear();
  std::size_t head_end = std::string::npos, total = 0;
  char piece[65536];
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto at = buf.find("Content-Length: ");
        if (at == std::string::npos) return std::nullopt;
        // The 4 is the blank line's "\r\n\r\n" and the 16 the length of "Content-Length: ". With
        // the head ending at 80 and a length of 38, total is 80 + 4 + 38 = 122, and the function
        // returns 122 - 80 - 4 = 38.
        total = head_end + 4 + std::stoul(buf.substr(at + 16));
      }
    }
    if (head_end != std::string::npos && buf.size() >= total) {
      // The first 14 characters of the body must announce a null error. An RPC that fails quickly
      // is thereby treated as no reply and not counted as a fast one.
      if (buf.compare(head_end + 4, 14, R"({"error":null,)") != 0) return std::nullopt;
      return total - head_end - 4;
    }
    IoResult r = receive_some(s, piece);
    if (r.status == IoStatus::Done)
      buf.append(piece, r.bytes);
    else if (r.status == IoStatus::WouldBlock)
      wait_readable(s, 60'000);
    else
      return std::nullopt;
  }
}

// Sorts the caller's samples in place and takes the upper middle one: of 10 values, index 5, the
// sixth smallest. The rate counter divides the number of samples by the benchmark's elapsed time.
void report(benchmark::State& state, std::vector<double>& micros, std::size_t reply_bytes) {
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
  state.counters["req/s"] =
      benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}

void round_trips(benchmark::State& state, const RealNode& n, std::string_view body,
                 bool keep_open) {
  // Both request texts are built before the loop, so formatting them is not part of the round
  // trip.
  const std::string keep = n.request(body, false), once = n.request(body, true);
  std::vector<double> micros;
  std::string buf;
  std::size_t reply = 0;
  std::optional<Socket> conn;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // A kept-open run connects in its first iteration only. That sample includes the connect,
    // which the median barely feels.
    if (!keep_open || !conn) {
      auto c = connect_tcp4("127.0.0.1", n.port, 1000);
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
      state.SkipWithError(("no good reply: " + buf.substr(0, 300)).c_str());
      return;
    }
    reply = *got;
    // Closing happens before the end time is taken, so a new-connection sample covers connect,
    // call and close.
    if (!keep_open) conn.reset();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, micros, reply);
}

void BM_GetBlockCountKeptOpen(benchmark::State& state) {
  round_trips(state, *g_chain, R"({"method":"getblockcount","params":[]})", true);
}
// Real time is needed because the benchmark thread mostly waits while the server works on other
// threads; its own CPU time would miss that.
BENCHMARK(BM_GetBlockCountKeptOpen)->UseRealTime()->MinTime(2.0);

void BM_GetBlockCountNewConnection(benchmark::State& state) {
  round_trips(state, *g_chain, R"({"method":"getblockcount","params":[]})", false);
}
BENCHMARK(BM_GetBlockCountNewConnection)->UseRealTime()->MinTime(2.0);

void BM_GetBlockOf101TxKeptOpen(benchmark::State& state) {
  round_trips(state, *g_chain, g_block_body, true);
}
BENCHMARK(BM_GetBlockOf101TxKeptOpen)->UseRealTime()->MinTime(2.0);

void BM_GetTxOutSetInfo1MCoins(benchmark::State& state) {
  round_trips(state, *g_coins, R"({"method":"gettxoutsetinfo","params":[]})", true);
  state.counters["coins"] = static_cast<double>(kCoins);
}
BENCHMARK(BM_GetTxOutSetInfo1MCoins)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The pieces without sockets.
void BM_RpcParseBody(benchmark::State& state) {
  // This text is only parsed, never dispatched, so the made-up address and passphrase cause no
  // payment.
  const std::string body =
      R"({"method":"sendtoaddress","params":["rklov1qexampleexampleexampleexampleexampleexample",)"
      R"("1.5","a note","a passphrase"]})";
  for (auto _ : state) {
    auto r = parse_rpc_body(body);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RpcParseBody);

// Adds 2,000 transactions to a copy of the genesis block and leaves the header as it was. That is
// enough here, since the block is rendered and not validated. Each transaction carries 2,592 +
// 4,627 = 7,219 witness bytes, about 14.4 MB in all.
Block big_block(const Params& p) {
  Block b = p.genesis;
  for (int i = 0; i < 2000; ++i) {
    Transaction tx;
    tx.version = 1;
    Hash32 prev;
    // Two bytes of the counter keep the spent outputs distinct: i = 300 gives 44 and 1. One byte
    // alone would repeat after 256 transactions.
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

void BM_RpcRenderAndWriteBlockOf2000Tx(benchmark::State& state) {
  const Params params = Params::regtest();
  const Block block = big_block(params);
  for (auto _ : state) {
    // Building the JSON and writing it out as text are both inside the loop, so the time is the
    // sum of the two.
    SecretString reply = rpc_reply_body(block_json(block, 0, true, params));
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_RpcRenderAndWriteBlockOf2000Tx)->Unit(benchmark::kMillisecond);

// --- Clients that try to lock the others out -----------------------------------------------

using test::LockoutAttack;

// Argument 0 runs no attack; argument i runs kAttacks[i - 1].
constexpr LockoutAttack kAttacks[] = {LockoutAttack::OneByteEach, LockoutAttack::HalfAHeadEach,
                                      LockoutAttack::EndlessBlankLines, LockoutAttack::CrawlingBody,
                                      LockoutAttack::UnreadReply};

// Returns null for argument 0. Otherwise the attack lasts as long as the returned object, so the
// caller has to hold it throughout the measurement.
std::unique_ptr<test::Lockout> start_attack(benchmark::State& state, const RealNode& n) {
  const auto i = static_cast<std::size_t>(state.range(0));
  std::unique_ptr<test::Lockout> attack;
  state.SetLabel(i == 0 ? "no attack" : test::lockout_attack_name(kAttacks[i - 1]));
  if (i > 0)
    attack = std::make_unique<test::Lockout>(kAttacks[i - 1], n.port, n.auth, g_block_body);
  // Gives the attack time to take hold. The reference run sleeps too, so all runs start alike.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return attack;
}

void BM_GetBlockCountUnderAttack(benchmark::State& state) {
  auto attack = start_attack(state, *g_chain);
  const std::string call = g_chain->request(R"({"method":"getblockcount","params":[]})", true);
  std::vector<double> micros;
  std::string buf;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // The long limit lets a slow connect show up as a long sample instead of ending the run as a
    // failure.
    auto c = connect_tcp4("127.0.0.1", g_chain->port, 60'000);
    if (!c || !send_all(*c, call) || !read_response(*c, buf)) {
      state.SkipWithError("the call was not answered");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  set_wait_counters(state, std::move(micros));
}
BENCHMARK(BM_GetBlockCountUnderAttack)->DenseRange(0, 5)->Iterations(200)->UseRealTime();

// Node start, attack start and clean-up sit in paused time. Both results are measured from the
// same t0, so the closing time includes the time to the answer.
void BM_StopUnderAttack(benchmark::State& state) {
  std::vector<double> answered, closed;
  for (auto _ : state) {
    state.PauseTiming();
    auto n = std::make_unique<RealNode>(0);
    auto attack = start_attack(state, *n);
    // Connected before the clock starts, so the answer time covers the request and reply but not
    // the wait for a connection.
    auto c = connect_tcp4("127.0.0.1", n->port, 1000);
    if (!c) die(c.error());
    std::string buf;
    state.ResumeTiming();
    auto t0 = Clock::now();
    if (!send_all(*c, n->request(R"({"method":"stop","params":[]})", true)) ||
        !read_response(*c, buf)) {
      state.SkipWithError("stop was not answered");
      return;
    }
    answered.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Probes with new connections, about one per millisecond, until one fails; that first failure
    // counts as the port being closed.
    while (connect_tcp4("127.0.0.1", n->port, 1000))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    closed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    state.PauseTiming();
    // The attacking clients are ended first, then the node is released and its folder removed.
    attack.reset();
    n->stop();
    state.ResumeTiming();
  }
  // A mean rather than a median, as there are only three iterations. An empty list gives 0.
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
  };
  state.counters["answered_ms"] = mean(answered);
  state.counters["port_closed_ms"] = mean(closed);
}
// A fresh node each time ("stop" ends it); the long reply needs the chain's own block.
BENCHMARK(BM_StopUnderAttack)
    ->DenseRange(0, 4)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace klov

int main(int argc, char** argv) {
  using namespace klov;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Set-up comes after the argument check, so a mistyped flag fails at once. Both nodes are built
  // whichever benchmarks a filter selects.
  auto t0 = Clock::now();
  g_chain = new RealNode(0);
  const Hash32 block = g_chain->payments_block();
  // Needs the hash of the payments block, so it can only be built once that block exists.
  g_block_body = R"({"method":"getblock","params":[")" + hash_to_hex(block) + R"("]})";
  auto t1 = Clock::now();
  g_coins = new RealNode(kCoins);
  auto t2 = Clock::now();
  // Goes to stderr, which keeps it out of the results on stdout. The 201 blocks are the 200 plus
  // the one with the payments, and the second time also includes starting the node on those coins.
  std::fprintf(stderr, "set-up: 201 blocks and %d payments %.1f s, %llu coins written %.1f s\n",
               kPayments, std::chrono::duration<double>(t1 - t0).count(),
               static_cast<unsigned long long>(kCoins),
               std::chrono::duration<double>(t2 - t1).count());

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_chain->stop();
  g_coins->stop();
  return 0;
}
