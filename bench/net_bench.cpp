// The network's peer sessions on loopback, on a real regtest node (Node::start, then
// add_peer with a counting stand-in for the message handler):
//   - frames into the node (its reader: the frame checks, the checksum, the handler call)
//     and out of it (queue_frame after the handlers' back-pressure wait, its writer), for
//     a stream of 1 MB "block" frames and one of 58-byte "inv" frames: frames/s, MB/s and
//     processor time per MB on each side; sha256d of 1 MB is the in-run reference;
//   - 100 idle sessions: resident memory and threads before, with them, and after they
//     have all left;
//   - 100,000 block ids or outpoints chosen to collide under an unkeyed hash, against
//     100,000 random ones, into the tables peers fill (the in-flight map, the pool's
//     spenders): the same run, as a ratio.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sodium.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "summary.h"
#include "crypto/sha2.h"
#include "net/frame.h"
#include "net/payloads.h"
#include "net/peer_set.h"
#include "net/session.h"
#include "platform/socket.h"
#include "service/node.h"

namespace klov {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "net_bench: %s\n", text.c_str());
  std::exit(1);
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// "VmRSS" (MiB) or "Threads" of /proc/self/status.
double status_field(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  return 0;
}
double resident_mib() { return status_field("VmRSS") / 1024.0; }
double thread_count() { return status_field("Threads"); }

// What the node's readers have handled, and the processor time of the last reader
// that handled something, read on that reader's own thread.
std::atomic<std::uint64_t> g_handled{0};
std::atomic<double> g_reader_cpu{0};

Outcome counting_handler(Node&, const PeerHandle& peer, std::string_view command, ByteView) {
  if (command == "version" || command == "verack") {
    std::lock_guard lock(peer->mutex);
    (command == "version" ? peer->state.version_received : peer->state.handshake_done) = true;
  }
  g_handled.fetch_add(1);
  g_reader_cpu = thread_cpu_seconds();
  return Outcome::ok();
}

// One regtest node for the whole program, with the counting handler.
struct BenchNode {
  std::filesystem::path dir;
  NodeHandle node;

  BenchNode() {
    dir = std::filesystem::temp_directory_path() / ("klov-net-bench-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    auto config = Config::from_args({"-regtest", "-nolisten", "-datadir=" + dir.string()});
    if (!config) die(config.error());
    auto started = Node::start(std::move(*config));
    if (!started) die(started.error());
    node = *started;
    node->net.handler = counting_handler;
  }
  ~BenchNode() {
    node->shutdown();
    for (int i = 0; i < 500 && node.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    node.reset();
    std::filesystem::remove_all(dir);
  }
};

BenchNode& bench_node() {
  static BenchNode n;
  return n;
}

// A ready peer of the node over loopback, and the socket of its far end.
struct Session {
  PeerHandle peer;
  Socket far;
};

Session open_session(Node& node) {
  auto listener = listen_tcp4("127.0.0.1", 0, 4);
  if (!listener) die(listener.error());
  auto far = connect_tcp4("127.0.0.1", *local_port(*listener), 2000);
  if (!far) die(far.error());
  std::optional<Socket> near;
  while (!near) {
    wait_readable(*listener, 1000);
    auto accepted = accept_connection(*listener);
    if (!accepted) die(accepted.error());
    near = std::move(*accepted);
  }
  set_no_delay(*far);
  const std::uint64_t id = node.net.next_peer_id.load();
  add_peer(node, std::move(*near), *SocketAddress::parse("127.0.0.1:40000"), true);
  Session s;
  {
    std::lock_guard lock(node.net.peers_mutex);
    s.peer = node.net.peers.at(id);
  }
  s.far = std::move(*far);
  const std::uint64_t before = g_handled;
  const Frame version = frame_message(node.params.message_start, "version", Bytes(71, 0));
  const Frame verack = frame_message(node.params.message_start, "verack", {});
  for (const Frame& f : {version, verack})
    if (!send_whole(s.far, *f)) die("connection lost");
  while (g_handled < before + 2) std::this_thread::sleep_for(1ms);
  return s;
}

// Reads and drops what the node sends until `bytes` have come.
void drain(const Socket& socket, std::uint64_t bytes) {
  static thread_local std::vector<std::uint8_t> buf(1 << 20);
  while (bytes > 0) {
    const IoResult r = receive_wait(socket, std::span(buf).first(std::min<std::uint64_t>(buf.size(), bytes)));
    if (r.status != IoStatus::Done) die("connection lost");
    bytes -= r.bytes;
  }
}

Frame test_frame(const Node& node, std::int64_t payload) {
  if (payload == 34) {
    Hash32 id;
    id.bytes.fill(0x5a);
    return frame_message(node.params.message_start, "inv", encode_inv(INV_TX, std::span(&id, 1)));
  }
  Bytes body(static_cast<std::size_t>(payload));
  randombytes_buf(body.data(), body.size());
  return frame_message(node.params.message_start, "block", body);
}

std::int64_t frames_per_iteration(std::int64_t payload) { return payload >= 1'000'000 ? 64 : 200'000; }

void report_stream(benchmark::State& state, double seconds, double frames, double bytes,
                   double sender_cpu, double receiver_cpu) {
  const double mb = bytes / 1e6;
  state.counters["frames/s"] = frames / seconds;
  state.counters["MB/s"] = mb / seconds;
  state.counters["send_cpu_ms_per_MB"] = sender_cpu * 1000 / mb;
  state.counters["recv_cpu_ms_per_MB"] = receiver_cpu * 1000 / mb;
  state.counters["recv_cpu_us_per_frame"] = receiver_cpu * 1e6 / frames;
  state.counters["send_cpu_us_per_frame"] = sender_cpu * 1e6 / frames;
}

// Frames into the node: this thread writes them raw, the node's reader takes them apart.
void BM_SessionIn(benchmark::State& state) {
  Node& node = *bench_node().node;
  Session s = open_session(node);
  const Frame frame = test_frame(node, state.range(0));
  const std::int64_t n = frames_per_iteration(state.range(0));
  // Frames sent back to back in one buffer, so that small ones are not one call each.
  Bytes batch;
  const std::size_t per_batch = std::max<std::size_t>(1, (256 * 1024) / frame->size());
  for (std::size_t i = 0; i < per_batch; ++i) batch.insert(batch.end(), frame->begin(), frame->end());
  double sender = 0, receiver = 0, seconds = 0;
  for (auto _ : state) {
    const std::uint64_t target = g_handled + static_cast<std::uint64_t>(n);
    const double reader_before = g_reader_cpu, cpu_before = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::int64_t sent = 0;
    while (sent < n) {
      const std::size_t k = std::min<std::size_t>(per_batch, static_cast<std::size_t>(n - sent));
      if (!send_whole(s.far, ByteView(batch).first(k * frame->size()))) die("connection lost");
      sent += static_cast<std::int64_t>(k);
    }
    while (g_handled < target) std::this_thread::yield();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sender += thread_cpu_seconds() - cpu_before;
    receiver += g_reader_cpu - reader_before;
  }
  const double frames = double(n) * double(state.iterations());
  report_stream(state, seconds, frames, frames * double(frame->size()), sender, receiver);
  shutdown_socket(*s.peer);
}
BENCHMARK(BM_SessionIn)->ArgName("payload")->Arg(1'000'000)->Arg(34)->Unit(benchmark::kMillisecond)->UseRealTime();

// Frames out of the node: a producer thread queues them as a handler answering
// "getdata" does (wait_send_queue, then queue_frame; with small frames it also keeps
// under 1,000 waiting), the node's writer sends them, this
// thread reads and drops them. The sending side is the writer alone: the process's
// processor time less that of the two bench threads (the node's idle threads add a
// fraction of a percent); the producer's own time is a counter of its own.
void BM_SessionOut(benchmark::State& state) {
  Node& node = *bench_node().node;
  Session s = open_session(node);
  const Frame frame = test_frame(node, state.range(0));
  const std::int64_t n = frames_per_iteration(state.range(0));
  double producer_cpu = 0, receiver = 0, process = 0, seconds = 0;
  for (auto _ : state) {
    const double process_before = process_cpu_seconds(), cpu_before = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::thread producer([&] {
      const double begin = thread_cpu_seconds();
      for (std::int64_t i = 0; i < n; ++i) {
        if (!wait_send_queue(node, *s.peer).is_ok()) die("peer cut off");
        // Small frames reach the 5,000-frame cut-off long before the byte backlog: keep
        // clear of it, so that this measures the writer rather than the cut-off.
        while (s.peer->outbox->size() >= 1'000) std::this_thread::yield();
        queue_frame(*s.peer, frame);
      }
      producer_cpu += thread_cpu_seconds() - begin;
    });
    drain(s.far, static_cast<std::uint64_t>(n) * frame->size());
    producer.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    receiver += thread_cpu_seconds() - cpu_before;
    process += process_cpu_seconds() - process_before;
  }
  const double frames = double(n) * double(state.iterations());
  const double writer = std::max(0.0, process - producer_cpu - receiver);
  report_stream(state, seconds, frames, frames * double(frame->size()), writer, receiver);
  state.counters["producer_cpu_ms_per_MB"] = producer_cpu * 1000 / (frames * double(frame->size()) / 1e6);
  if (!s.peer->alive) state.SkipWithError("peer cut off");
  shutdown_socket(*s.peer);
}
BENCHMARK(BM_SessionOut)->ArgName("payload")->Arg(1'000'000)->Arg(34)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the checksum of one 1 MB payload, on this thread.
void BM_Sha256d1MB(benchmark::State& state) {
  Bytes body(1'000'000);
  randombytes_buf(body.data(), body.size());
  for (auto _ : state) benchmark::DoNotOptimize(sha256d(body));
  state.counters["MB/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sha256d1MB)->Unit(benchmark::kMicrosecond);

// 100 ready sessions that say nothing, then gone again.
void BM_IdleSessions(benchmark::State& state) {
  Node& node = *bench_node().node;
  for (auto _ : state) {
    // Earlier benchmarks' peers have left; wait for their writers too.
    while (!snapshot_peers(node.net).empty()) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1200ms);
    malloc_trim(0);
    const double rss0 = resident_mib(), threads0 = thread_count();
    std::vector<Session> sessions;
    for (int i = 0; i < 100; ++i) sessions.push_back(open_session(node));
    std::this_thread::sleep_for(500ms);
    const double rss1 = resident_mib(), threads1 = thread_count();
    const auto left_from = std::chrono::steady_clock::now();
    for (Session& s : sessions) shutdown_both(s.far);
    while (!snapshot_peers(node.net).empty()) std::this_thread::sleep_for(1ms);
    const double left_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - left_from).count();
    sessions.clear();
    while (thread_count() > threads0) std::this_thread::sleep_for(10ms);
    malloc_trim(0);
    state.counters["rss_before_MiB"] = rss0;
    state.counters["rss_100_MiB"] = rss1;
    state.counters["rss_after_MiB"] = resident_mib();
    state.counters["KiB_per_session"] = (rss1 - rss0) * 1024 / 100;
    state.counters["threads_before"] = threads0;
    state.counters["threads_100"] = threads1;
    state.counters["threads_after"] = thread_count();
    state.counters["all_left_ms"] = left_ms;
  }
}
BENCHMARK(BM_IdleSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Keyed tables ------------------------------------------------------------------------

constexpr std::size_t kKeys = 100'000;

// Random ids, or ids alike in all but their last four bytes: one bucket for any table
// that hashed a prefix of the id, as an unkeyed hash of the first 8 bytes would.
std::vector<Hash32> block_ids(bool colliding) {
  std::mt19937_64 rng(colliding ? 1 : 2);
  std::vector<Hash32> ids(kKeys);
  for (std::size_t i = 0; i < kKeys; ++i) {
    for (auto& b : ids[i].bytes) b = static_cast<std::uint8_t>(rng());
    if (colliding) {
      ids[i].bytes = ids[0].bytes;
      store_le32(ids[i].bytes.data() + 28, static_cast<std::uint32_t>(i));
    }
  }
  return ids;
}

// Random outpoints, or one txid with output indexes 0, 1, 2, ...
std::vector<OutPoint> outpoints(bool colliding) {
  std::vector<OutPoint> out(kKeys);
  const std::vector<Hash32> ids = block_ids(false);
  for (std::size_t i = 0; i < kKeys; ++i) {
    out[i].txid = colliding ? ids[0] : ids[i];
    out[i].vout = colliding ? static_cast<std::uint32_t>(i) : static_cast<std::uint32_t>(i % 3);
  }
  return out;
}

// Seconds to insert every key, find every key, then erase every key.
template <class Map, class Key>
double fill_find_erase(const std::vector<Key>& keys, const typename Map::mapped_type& value) {
  const auto start = std::chrono::steady_clock::now();
  Map map;
  for (const Key& k : keys) map.emplace(k, value);
  std::size_t found = 0;
  for (const Key& k : keys) found += map.count(k);
  for (const Key& k : keys) map.erase(k);
  benchmark::DoNotOptimize(found);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Random and colliding rounds taken in turn, so that both meet the same machine; the
// median of each, and their ratio.
template <class Round>
void random_against_colliding(benchmark::State& state, Round round) {
  std::vector<double> random, colliding;
  for (auto _ : state) {
    random.push_back(round(false));
    colliding.push_back(round(true));
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["random_ns_per_key"] = median(random) * 1e9 / double(kKeys);
  state.counters["colliding_ns_per_key"] = median(colliding) * 1e9 / double(kKeys);
  state.counters["ratio"] = median(colliding) / median(random);
}

void BM_InFlightIds(benchmark::State& state) {
  const std::vector<Hash32> keys[2] = {block_ids(false), block_ids(true)};
  random_against_colliding(state, [&](bool c) { return fill_find_erase<InFlightMap>(keys[c], InFlight{1, {}}); });
}
BENCHMARK(BM_InFlightIds)->Iterations(21)->Unit(benchmark::kMillisecond);

void BM_PoolOutpoints(benchmark::State& state) {
  const std::vector<OutPoint> keys[2] = {outpoints(false), outpoints(true)};
  random_against_colliding(state, [&](bool c) {
    return fill_find_erase<std::unordered_map<OutPoint, Hash32>>(keys[c], Hash32{});
  });
}
BENCHMARK(BM_PoolOutpoints)->Iterations(21)->Unit(benchmark::kMillisecond);

// The same ids as a peer would send them: "inv" messages of 1,000, decoded, each txid
// entered in the request table.
void BM_InvIntoRequests(benchmark::State& state) {
  std::vector<Bytes> messages[2];
  for (int c = 0; c < 2; ++c) {
    const std::vector<Hash32> ids = block_ids(c != 0);
    for (std::size_t at = 0; at < ids.size(); at += MAX_INV)
      messages[c].push_back(encode_inv(INV_TX, std::span(ids).subspan(at, MAX_INV)));
  }
  const auto now = std::chrono::steady_clock::now();
  random_against_colliding(state, [&](bool c) {
    const auto start = std::chrono::steady_clock::now();
    std::unordered_map<Hash32, std::chrono::steady_clock::time_point> requests;
    for (const Bytes& m : messages[c]) {
      const auto items = decode_inv(m);
      for (const InvItem& item : *items) requests.emplace(item.hash, now);
    }
    benchmark::DoNotOptimize(requests.size());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
}
BENCHMARK(BM_InvIntoRequests)->Iterations(21)->Unit(benchmark::kMillisecond);

// --- Summary -----------------------------------------------------------------------------

using bench::Collector;

void print_summary(const Collector& c) {
  std::printf("\nSummary\n");
  const double ref_ms = c.has("BM_Sha256d1MB") ? 1000.0 / c.get("BM_Sha256d1MB", "MB/s") : 0;
  if (ref_ms > 0) std::printf("  reference: sha256d of 1 MB on one thread %.3f ms\n", ref_ms);
  for (const char* dir : {"In", "Out"}) {
    for (const char* payload : {"1000000", "34"}) {
      const std::string name = std::string("BM_Session") + dir + "/payload:" + payload;
      if (!c.has(name)) continue;
      std::printf(
          "  %-3s %-4s %9.0f frames/s %7.1f MB/s; processor per MB (per frame): sending side "
          "%.3f ms (%.2f us), receiving side %.3f ms (%.2f us)",
          dir, std::string(payload) == "34" ? "inv" : "1 MB", c.get(name, "frames/s"),
          c.get(name, "MB/s"), c.get(name, "send_cpu_ms_per_MB"), c.get(name, "send_cpu_us_per_frame"),
          c.get(name, "recv_cpu_ms_per_MB"), c.get(name, "recv_cpu_us_per_frame"));
      if (std::string(dir) == "In" && ref_ms > 0)
        std::printf(" (reader %.2fx the reference)", c.get(name, "recv_cpu_ms_per_MB") / ref_ms);
      std::printf("\n");
    }
  }
  if (const std::string n = "BM_IdleSessions"; c.has(n)) {
    std::printf(
        "  100 idle sessions: RSS %.1f -> %.1f MiB (%.0f KiB each) -> %.1f MiB after; threads "
        "%.0f -> %.0f -> %.0f; all gone %.0f ms after their far ends closed\n",
        c.get(n, "rss_before_MiB"), c.get(n, "rss_100_MiB"), c.get(n, "KiB_per_session"),
        c.get(n, "rss_after_MiB"), c.get(n, "threads_before"), c.get(n, "threads_100"),
        c.get(n, "threads_after"), c.get(n, "all_left_ms"));
  }
  for (const char* table : {"BM_InFlightIds", "BM_PoolOutpoints", "BM_InvIntoRequests"}) {
    const std::string name = table;
    if (!c.has(name)) continue;
    std::printf("  %-17s 100,000 keys: random %6.1f ns per key, colliding %6.1f ns: ratio %.2f\n",
                table + 3, c.get(name, "random_ns_per_key"), c.get(name, "colliding_ns_per_key"),
                c.get(name, "ratio"));
  }
}

}  // namespace
}  // namespace klov

int main(int argc, char** argv) {
  return klov::bench::run_with_summary(argc, argv, klov::print_summary);
}
