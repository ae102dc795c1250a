// The running miner against bare pow_hash, and regression-test mining.
//
// A main-network Node on a temp folder (-solo, no listener, its only peer a closed
// loopback port, so it never reaches out) mines real templates at 16,384 KiB with its own
// controller and workers. Bare pow_hash runs on threads of this program, each with its
// own context, at the workers' lowest priority, a new nonce and a relaxed counter
// increment per hash, as a worker does.
//
// The miner's count is MinerState::hashes: the controller empties it every 2 s, so the
// value just before each drop is one interval's count, and the drops bound the window.
// Each thread's processor time comes from /proc/self/task/*/schedstat.
//
// - miner/threads:N/rounds:R: the miner on N workers and bare pow_hash on N threads in
//   turn, 4 s each, the order alternating, R rounds: the figures on 1 and all threads.
// - side_by_side/miner:M/bare:B/windows:W/pinned:P: M workers and B bare threads at once,
//   W windows of one interval: both meet the same host, the fair comparison on a shared
//   machine. Pinned, the one worker and the one bare thread change processors each window.
// - generate_blocks/1000: generate_blocks of 1,000 blocks on a fresh regtest Node.
// - chain_lock_while_mining/by_worker:W: the wait for the chain lock, taken every
//   millisecond as "getblockcount" does, while a regtest Node mines on one processor
//   beside a thread that never sleeps, as on a machine whose every processor is busy.
//   W=0: the miner as it is, its controller submitting the found blocks; W=1, the
//   reference: a thread at the lowest priority hashes the controller's jobs and submits
//   what it finds itself, as a worker does that cannot return to the ordinary priority.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "node/config.h"
#include "platform/parallel.h"
#include "platform/thread.h"
#include "pow/pow.h"
#include "service/node.h"
#include "wait_counters.h"

namespace klov {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kMainKib = 16384;
constexpr int kSequentialIntervals = 2;  // controller samples per sequential window

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Processor seconds of every thread of the process.
std::map<long, double> thread_times() {
  std::map<long, double> times;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(entry.path() / "schedstat");
    double ns = 0;
    if (in >> ns) times[std::atol(entry.path().filename().c_str())] = ns * 1e-9;
  }
  return times;
}

// Anonymous memory on transparent huge pages, MiB: whether the contexts got them (a hash
// is about 8% faster on them, and a fragmented host may have none to give).
double huge_page_mib() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  double kib = 0;
  while (in >> key) {
    if (key == "AnonHugePages:") {
      in >> kib;
      break;
    }
  }
  return kib / 1024;
}

class TempFolder {
 public:
  TempFolder() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("klov-bench-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

NodeHandle start_node(std::vector<std::string> args, const TempFolder& dir) {
  args.push_back("-datadir=" + dir.path().string());
  auto config = Config::from_args(args);
  if (!config) {
    std::fprintf(stderr, "config: %s\n", config.error().c_str());
    std::abort();
  }
  auto node = Node::start(std::move(*config));
  if (!node) {
    std::fprintf(stderr, "start: %s\n", node.error().c_str());
    std::abort();
  }
  return *node;
}

NodeHandle start_main_node(const TempFolder& dir) {
  return start_node({"-solo", "-nolisten", "-connect=127.0.0.1:1", "-threads=1"}, dir);
}

// The node's detached threads each hold a handle; they let go within a sleep or a hash.
void stop_node(NodeHandle& node) {
  node->shutdown();
  for (int i = 0; i < 500 && node.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  node.reset();
}

std::uint32_t tip_height(Node& node) {
  std::lock_guard lock(node.chain_mutex);
  return node.chain.tip_height();
}

BlockHeader bench_header(std::uint64_t nonce) {
  BlockHeader h;
  h.version = 0x20000000;
  for (std::size_t i = 0; i < 32; ++i) h.previous.bytes[i] = static_cast<std::uint8_t>(i * 7);
  h.time = 1797288000;
  h.bits = 0x1e3fffff;
  h.nonce = nonce;
  return h;
}

// Bare pow_hash threads, hashing from construction (each makes its context first) until
// destruction.
class BareThreads {
 public:
  explicit BareThreads(unsigned n) : counts_(n), tids_(n) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this, i] { run(i); });
    while (ready_.load() < n) std::this_thread::sleep_for(1ms);
  }
  ~BareThreads() {
    halt_ = true;
    for (auto& t : threads_) t.join();
  }
  BareThreads(const BareThreads&) = delete;
  BareThreads& operator=(const BareThreads&) = delete;

  double hashes() const {
    double sum = 0;
    for (const Counter& c : counts_) sum += double(c.n.load(std::memory_order_relaxed));
    return sum;
  }
  bool owns(long tid) const { return std::find(tids_.begin(), tids_.end(), tid) != tids_.end(); }
  long tid(unsigned i) const { return tids_[i]; }

 private:
  struct alignas(64) Counter {
    std::atomic<std::uint64_t> n{0};
  };

  void run(unsigned i) {
    PowContext ctx = PowContext::create(kMainKib);
    BlockHeader h = bench_header(std::uint64_t(i + 1) << 40);
    if (auto low = set_lowest_priority(); !low)
      std::fprintf(stderr, "miner_bench: lowest priority refused: %s\n", low.error().c_str());
    tids_[i] = gettid();
    ready_.fetch_add(1);
    while (!halt_.load(std::memory_order_relaxed)) {
      Hash32 out = pow_hash(ctx, h);
      benchmark::DoNotOptimize(out);
      ++h.nonce;
      counts_[i].n.fetch_add(1, std::memory_order_relaxed);
    }
  }

  std::vector<Counter> counts_;
  std::vector<long> tids_;  // written before ready_ counts the thread
  std::atomic<unsigned> ready_{0};
  std::atomic<bool> halt_{false};
  std::vector<std::thread> threads_;
};

struct Side {
  unsigned threads = 0;
  double hashes = 0, seconds = 0, cpu = 0;
  double huge_mib = 0;  // of the whole process while it ran
  double per_thread() const { return seconds > 0 && threads ? hashes / seconds / threads : 0; }
  double per_cpu() const { return cpu > 0 ? hashes / cpu : 0; }
};

struct Window {
  std::string label;
  Side miner, bare;
  double others_cpu = 0;  // the node's threads other than the hashing workers
  double node_rate = 0;   // MinerState::hash_rate at the end, the smoothed figure shown
  std::uint32_t blocks = 0;
  double wall_ratio() const { return miner.per_thread() / bare.per_thread(); }
  double cpu_ratio() const { return miner.per_cpu() / bare.per_cpu(); }
  double others_share() const { return miner.cpu > 0 ? others_cpu / miner.cpu : 0; }
};
std::vector<Window> g_windows;

// Follows MinerState::hashes until the controller's next sample has emptied it; returns
// the last value seen before (the interval's count, less at most 1 ms of hashing).
std::uint64_t wait_for_sample(const MinerState& m, Clock::time_point& when) {
  std::uint64_t last = m.hashes.load();
  for (;;) {
    std::this_thread::sleep_for(1ms);
    const std::uint64_t now = m.hashes.load();
    if (now < last) {
      when = Clock::now();
      return last;
    }
    last = now;
  }
}

// Switches mining on with n workers and waits until they hash.
void mine(Node& node, unsigned n) {
  MinerState& m = node.miner;
  m.threads = n;
  m.generate = true;
  // A worker off mining sleeps 200 ms and the controller builds the job within 50 ms.
  std::this_thread::sleep_for(500ms);
  while (m.hashes.load() == 0) std::this_thread::sleep_for(1ms);
}

void stop_mining(Node& node) {
  node.miner.generate = false;
  for (std::uint64_t before = node.miner.hashes.load();;) {
    std::this_thread::sleep_for(100ms);
    const std::uint64_t after = node.miner.hashes.load();
    if (after == before) break;
    before = after;
  }
}

// The miner (hashing already) over `intervals` controller samples, from one drop to
// another, and the bare threads running meanwhile, if any, over the same span. The n
// busiest threads of the node are its workers.
Window measure(Node& node, unsigned n, const BareThreads* bare, unsigned bare_threads,
               int intervals) {
  MinerState& m = node.miner;
  Window w;
  Clock::time_point start, end;
  wait_for_sample(m, start);
  const double b0 = bare ? bare->hashes() : 0;
  const auto times0 = thread_times();
  const std::uint32_t height = tip_height(node);
  w.miner.huge_mib = w.bare.huge_mib = huge_page_mib();
  for (int i = 0; i < intervals; ++i) w.miner.hashes += double(wait_for_sample(m, end));
  const double b1 = bare ? bare->hashes() : 0;
  const auto times1 = thread_times();
  w.node_rate = m.hash_rate();
  w.blocks = tip_height(node) - height;

  const long self = gettid();
  std::vector<double> node_times;
  for (const auto& [tid, t] : times1) {
    auto before = times0.find(tid);
    const double used = t - (before == times0.end() ? 0.0 : before->second);
    if (tid == self) continue;
    if (bare && bare->owns(tid)) w.bare.cpu += used;
    else node_times.push_back(used);
  }
  std::sort(node_times.rbegin(), node_times.rend());
  for (std::size_t i = 0; i < node_times.size(); ++i)
    (i < n ? w.miner.cpu : w.others_cpu) += node_times[i];

  w.miner.threads = n;
  w.miner.seconds = std::chrono::duration<double>(end - start).count();
  w.bare.threads = bare_threads;
  w.bare.hashes = b1 - b0;
  w.bare.seconds = w.miner.seconds;
  return w;
}

// Bare pow_hash alone on n threads for about `seconds`.
Side bare_alone(unsigned n, double seconds) {
  BareThreads bare(n);
  std::this_thread::sleep_for(200ms);  // every thread past its first hash
  const auto t0 = Clock::now();
  const double b0 = bare.hashes();
  const auto times0 = thread_times();
  // Woken every millisecond, as while following the miner's count, so that both windows
  // share the same disturbance.
  double huge = -1;
  while (seconds_since(t0) < seconds) {
    std::this_thread::sleep_for(1ms);
    if (huge < 0 && seconds_since(t0) > seconds / 2) huge = huge_page_mib();
  }
  const double b1 = bare.hashes();
  const double elapsed = seconds_since(t0);
  const auto times1 = thread_times();
  Side s;
  s.threads = n;
  s.huge_mib = huge;
  s.seconds = elapsed;
  s.hashes = b1 - b0;
  for (const auto& [tid, t] : times1)
    if (bare.owns(tid)) s.cpu += t - times0.at(tid);
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void set_counters(benchmark::State& state, const std::vector<Window>& ws) {
  std::vector<double> bare, miner, wall, bare_cpu, miner_cpu, cpu, others, shown;
  for (const Window& w : ws) {
    bare.push_back(w.bare.per_thread());
    miner.push_back(w.miner.per_thread());
    wall.push_back(w.wall_ratio());
    bare_cpu.push_back(w.bare.per_cpu());
    miner_cpu.push_back(w.miner.per_cpu());
    cpu.push_back(w.cpu_ratio());
    others.push_back(w.others_share());
    shown.push_back(w.node_rate / w.miner.threads);
  }
  state.counters["bare_Hps_thread"] = median(bare);
  state.counters["miner_Hps_thread"] = median(miner);
  state.counters["miner_over_bare"] = median(wall);
  state.counters["bare_H_cpu_s"] = median(bare_cpu);
  state.counters["miner_H_cpu_s"] = median(miner_cpu);
  state.counters["miner_over_bare_cpu"] = median(cpu);
  state.counters["others_share"] = median(others);
  state.counters["hash_rate_thread"] = median(shown);
}

// Args: threads, rounds.
void BM_Miner(benchmark::State& state) {
  const auto n = static_cast<unsigned>(state.range(0));
  const auto rounds = static_cast<int>(state.range(1));
  TempFolder dir;
  NodeHandle node = start_main_node(dir);
  std::vector<Window> ws;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      // The order alternates, so that a drift of the host's load favours neither side.
      Side bare_first;
      if (r % 2 == 1) bare_first = bare_alone(n, 2.0 * kSequentialIntervals);
      mine(*node, n);
      Window w = measure(*node, n, nullptr, 0, kSequentialIntervals);
      stop_mining(*node);
      w.bare = r % 2 == 1 ? bare_first : bare_alone(n, w.miner.seconds);
      w.label = "miner, " + std::to_string(n) + (n == 1 ? " thread" : " threads");
      ws.push_back(w);
    }
    state.SetIterationTime(seconds_since(t0));
  }
  stop_node(node);
  set_counters(state, ws);
  g_windows.insert(g_windows.end(), ws.begin(), ws.end());
}

// Args: miner threads, bare threads, windows.
// The busiest thread of the node (not this one, not a bare one): the one hashing worker.
long busiest_node_thread(const BareThreads& bare) {
  const auto t0 = thread_times();
  std::this_thread::sleep_for(300ms);
  const auto t1 = thread_times();
  long best = 0;
  double most = -1;
  for (const auto& [tid, t] : t1) {
    if (tid == gettid() || bare.owns(tid) || !t0.contains(tid)) continue;
    if (t - t0.at(tid) > most) {
      most = t - t0.at(tid);
      best = tid;
    }
  }
  return best;
}

void pin(long tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(static_cast<pid_t>(tid), sizeof set, &set);
}

// Args: miner threads, bare threads, windows, pinned. Pinned (1 + 1 only): the worker and
// the bare thread on two fixed processors, changing places every window, so that neither
// keeps a processor that the host loads more.
void BM_SideBySide(benchmark::State& state) {
  const auto m = static_cast<unsigned>(state.range(0));
  const auto b = static_cast<unsigned>(state.range(1));
  const auto windows = static_cast<int>(state.range(2));
  const bool pinned = state.range(3) != 0 && m == 1 && b == 1;
  TempFolder dir;
  NodeHandle node = start_main_node(dir);
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  std::vector<Window> ws;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      BareThreads bare(b);
      mine(*node, m);
      const long worker = pinned ? busiest_node_thread(bare) : 0;
      for (int i = 0; i < windows; ++i) {
        if (pinned && cpus.size() >= 2) {
          const int a = cpus[cpus.size() - 1], c = cpus[cpus.size() - 2];
          pin(worker, i % 2 ? a : c);
          pin(bare.tid(0), i % 2 ? c : a);
        }
        ws.push_back(measure(*node, m, &bare, b, 1));
        ws.back().label = std::string(pinned ? "pinned, " : "side by side, ") +
                          std::to_string(m) + " + " + std::to_string(b);
      }
      if (pinned) sched_setaffinity(static_cast<pid_t>(worker), sizeof allowed, &allowed);
      stop_mining(*node);
    }
    state.SetIterationTime(seconds_since(t0));
  }
  stop_node(node);
  set_counters(state, ws);
  g_windows.insert(g_windows.end(), ws.begin(), ws.end());
}

struct GenerateRun {
  double seconds;
  std::uint32_t height;
};
std::vector<GenerateRun> g_generate;

void BM_GenerateBlocks(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  std::vector<double> rates;
  for (auto _ : state) {
    TempFolder dir;
    NodeHandle node = start_node({"-regtest", "-nolisten"}, dir);
    const auto t0 = Clock::now();
    auto ids = generate_blocks(*node, n);
    const double s = seconds_since(t0);
    state.SetIterationTime(s);
    if (!ids || ids->size() != n) {
      state.SkipWithError(ids ? "too few blocks" : ids.error().c_str());
      stop_node(node);
      break;
    }
    g_generate.push_back({s, tip_height(*node)});
    rates.push_back(double(n) / s);
    stop_node(node);
  }
  state.counters["blocks_per_s"] = median(rates);
}

// The reference's hashing thread: a worker that submits its own blocks, staying at the
// lowest priority as a thread without privilege must.
void self_submitting_worker(Node& node, const std::atomic<bool>& halt) {
  if (auto low = set_lowest_priority(); !low)
    std::fprintf(stderr, "miner_bench: lowest priority refused: %s\n", low.error().c_str());
  MinerState& m = node.miner;
  PowContext ctx = PowContext::create(node.params);
  std::uint64_t nonce = std::random_device{}();
  while (!halt) {
    auto job = m.current_job();
    if (!job || job->generation != m.generation) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    BlockHeader h = job->block.header;
    for (h.nonce = nonce += 1ull << 32; !halt && m.generation == job->generation; ++h.nonce) {
      if (U256::from_le_bytes(pow_hash(ctx, h).view()) > job->target) continue;
      Block block = job->block;
      block.header = h;
      if (!node.submit_block(block, true)) {
        m.generation.fetch_add(1);
        m.new_block = true;
      }
      break;
    }
  }
}

void BM_ChainLockWhileMining(benchmark::State& state) {
  const bool by_worker = state.range(0) == 1;
  cpu_set_t before, one;
  sched_getaffinity(0, sizeof before, &before);
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  // The node's threads and the busy one are started from here and keep this processor.
  sched_setaffinity(0, sizeof one, &one);
  std::atomic<bool> halt{false};
  std::thread busy([&] {
    while (!halt.load(std::memory_order_relaxed)) {
    }
  });
  TempFolder dir;
  NodeHandle node = start_node({"-regtest", "-solo", "-nolisten", "-threads=1"}, dir);
  std::thread worker;
  if (by_worker) {
    node->miner.threads = 0;
    worker = std::thread([&] { self_submitting_worker(*node, halt); });
  }
  const std::uint32_t h0 = tip_height(*node);
  node->miner.generate = true;
  std::vector<double> waits;
  for (auto _ : state) {
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
      const auto t0 = Clock::now();
      {
        std::lock_guard lock(node->chain_mutex);
        benchmark::DoNotOptimize(node->chain.tip_height());
      }
      waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      std::this_thread::sleep_for(1ms);
    }
  }
  node->miner.generate = false;
  const std::uint32_t blocks = tip_height(*node) - h0;
  halt = true;
  if (worker.joinable()) worker.join();
  busy.join();
  stop_node(node);
  sched_setaffinity(0, sizeof before, &before);

  set_wait_counters(state, std::move(waits));
  state.counters["blocks"] = blocks;
}

void register_all(int rounds, int windows) {
  const auto all = static_cast<int>(logical_processors());
  std::vector<int> counts{1};
  if (all > 1) counts.push_back(all);
  for (int n : counts)
    benchmark::RegisterBenchmark("miner", BM_Miner)
        ->ArgNames({"threads", "rounds"})
        ->Args({n, rounds})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  std::vector<std::array<int, 3>> splits{{1, 1, 0}, {1, 1, 1}};
  if (all > 2) splits.push_back({all - all / 2, all / 2, 0});
  for (auto [m, b, pinned] : splits)
    benchmark::RegisterBenchmark("side_by_side", BM_SideBySide)
        ->ArgNames({"miner", "bare", "windows", "pinned"})
        ->Args({m, b, windows, pinned})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("generate_blocks", BM_GenerateBlocks)
      ->Arg(1000)
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("chain_lock_while_mining", BM_ChainLockWhileMining)
      ->ArgName("by_worker")
      ->DenseRange(0, 1)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kSecond);
}

void print_summary() {
  std::printf(
      "\nMiner at 16,384 KiB, one line per window\n"
      "  H/s: hashes per second per thread; H/cpu-s: per processor-second of the hashing\n"
      "  threads; others: the node's other threads' processor time against its workers';\n"
      "  shown: MinerState::hash_rate per thread; huge: MiB on huge pages, bare/miner\n"
      "  windows (16 per context); found: blocks the miner found in the window\n");
  std::printf("%-24s %8s %8s %6s %8s %8s %6s %7s %7s %9s %5s\n", "", "bare", "miner", "ratio",
              "bare", "miner", "ratio", "others", "shown", "huge", "found");
  std::printf("%-24s %8s %8s %6s %8s %8s %6s\n", "", "H/s", "H/s", "", "H/cpu-s", "H/cpu-s", "");
  for (const Window& w : g_windows)
    std::printf("%-24s %8.1f %8.1f %6.3f %8.1f %8.1f %6.3f %6.2f%% %7.1f %4.0f/%-4.0f %5u\n",
                w.label.c_str(), w.bare.per_thread(), w.miner.per_thread(), w.wall_ratio(),
                w.bare.per_cpu(), w.miner.per_cpu(), w.cpu_ratio(), 100 * w.others_share(),
                w.node_rate / w.miner.threads, w.bare.huge_mib, w.miner.huge_mib, w.blocks);
  std::printf("\ngenerate_blocks, regtest\n");
  for (const GenerateRun& g : g_generate)
    std::printf("  %.3f s to height %u: %.0f blocks/s, %.3f ms per block\n", g.seconds, g.height,
                g.height / g.seconds, 1000 * g.seconds / g.height);
}

}  // namespace
}  // namespace klov

// --rounds=R (default 6): rounds of the miner benchmarks; --windows=W (default 15):
// windows of the side-by-side ones.
int main(int argc, char** argv) {
  int rounds = 6, windows = 15;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--rounds=")) rounds = std::max(1, std::atoi(argv[i] + 9));
    else if (a.starts_with("--windows=")) windows = std::max(1, std::atoi(argv[i] + 10));
    else rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  klov::register_all(rounds, windows);
  benchmark::RunSpecifiedBenchmarks();
  klov::print_summary();
  benchmark::Shutdown();
  return 0;
}
