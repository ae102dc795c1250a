// The window's costs: the status refresher's rebuild of one StatusView over a wallet of
// 10,000 transactions (against computing that wallet's history and balance alone), the
// copy of the view that every frame makes, one frame of the toolkit alone and one full
// frame drawn with OpenGL and shown (under the test display), and an idle window's
// processor use over 10 s. The frame and idle figures need a display (xvfb-run).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <thread>

#include "chain/chain.h"
#include "gui/gui_app.h"
#include "gui/status_view.h"
#include "gui/window_shell.h"
#include "gui/wiping_allocator.h"
#include "service/node.h"

namespace klov {
namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("klov-gui-bench-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A regtest node without its threads; `payments` transactions paying its wallet.
NodeHandle bench_node(const fs::path& dir, std::uint32_t payments) {
  const Params params = Params::regtest();
  auto chain = Chain::open(params, dir / "chain.db");
  auto wallet = Wallet::load(dir / "wallet.dat", params);
  if (!chain || !wallet) std::abort();
  auto node = std::make_shared<Node>(params, dir, std::vector<std::string>{}, false,
                                     std::move(*chain), std::move(*wallet));
  std::lock_guard lock(node->wallet_mutex);
  std::mt19937_64 rng(7);
  for (std::uint32_t i = 0; i < payments; ++i) {
    Transaction tx;
    tx.version = 1;
    Hash32 prev;
    for (auto& b : prev.bytes) b = static_cast<std::uint8_t>(rng());
    tx.inputs.push_back({{prev, 0}, 0xFFFFFFFF});
    tx.witnesses.push_back({Bytes(32, 1), Bytes(64, 2)});
    const KeyHash to = node->wallet.key_hash_of_index(1 + i % 900);
    tx.outputs.push_back({100'000 + i, 0, Bytes(to.bytes.begin(), to.bytes.end())});
    node->wallet.apply_tx(tx, false, 0, 1'700'000'000ull + i);
  }
  return node;
}

void BM_StatusViewRebuild(benchmark::State& state) {
  Folder folder;
  NodeHandle node = bench_node(folder.path(), 10'000);
  StatusView previous;
  for (auto _ : state) {
    HistoryKey key;  // a new tip or a changed wallet: history and balance again
    StatusView v = build_status_view(*node, key, previous);
    benchmark::DoNotOptimize(v.history.get());
  }
  HistoryKey fresh;
  state.counters["rows"] = static_cast<double>(build_status_view(*node, fresh, {}).history->size());
}

void BM_StatusViewUnchanged(benchmark::State& state) {
  Folder folder;
  NodeHandle node = bench_node(folder.path(), 10'000);
  HistoryKey key;
  StatusView previous = build_status_view(*node, key, {});
  for (auto _ : state) {
    StatusView v = build_status_view(*node, key, previous);
    benchmark::DoNotOptimize(v.history.get());
  }
}

// Reference: what the wallet itself takes for the history and the balance.
void BM_WalletHistoryAndBalance(benchmark::State& state) {
  Folder folder;
  NodeHandle node = bench_node(folder.path(), 10'000);
  for (auto _ : state) {
    std::lock_guard lock(node->wallet_mutex);
    auto rows = node->wallet.history(0);
    benchmark::DoNotOptimize(rows.data());
    benchmark::DoNotOptimize(node->wallet.balance(0));
  }
}

void BM_StatusViewCopy(benchmark::State& state) {
  Folder folder;
  NodeHandle node = bench_node(folder.path(), 10'000);
  HistoryKey key;
  const StatusView view = build_status_view(*node, key, {});
  SharedStatus shared(view.clone());
  for (auto _ : state) {
    StatusView copy = shared.clone();
    benchmark::DoNotOptimize(copy.history.get());
  }
}

// One frame of the toolkit without drawing it: what GuiApp::update and the layout cost.
void BM_FrameWithoutDrawing(benchmark::State& state) {
  Folder folder;
  NodeHandle node = bench_node(folder.path(), 0);
  install_wiping_allocator();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(900, 620);
  io.DeltaTime = 1.0f / 60.0f;
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = 100 + k;
  CreationContext ctx{std::make_shared<WindowSignal>(), nullptr};
  {
    auto app = GuiApp::create(ctx, node);
    if (state.range(0)) app->open_dialog(Dialog::Notice{"Passphrase set", std::string(kPassphraseSetText)});
    for (auto _ : state) {
      app->before_new_frame();
      ImGui::NewFrame();
      app->update();
      ImGui::Render();
      benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
    node->stop = true;
  }
  ImGui::DestroyContext();
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

ShellOptions bench_window() {
  ShellOptions o;
  o.title = "Klov [regtest]";
  return o;
}

// A whole frame: the toolkit, OpenGL through the renderer and the swap to the window.
void BM_FrameDrawn(benchmark::State& state) {
  Folder folder;
  NodeHandle node = bench_node(folder.path(), 0);
  auto shell = WindowShell::open(bench_window());
  if (!shell) {
    state.SkipWithError("no display");
    return;
  }
  auto app = GuiApp::create((*shell)->creation_context(), node);
  if (state.range(0)) app->open_dialog(Dialog::Notice{"Passphrase set", std::string(kPassphraseSetText)});
  // Without waiting for the display's refresh in the swap, the drawing alone.
  if (!state.range(1)) SDL_GL_SetSwapInterval(0);
  for (int i = 0; i < 5; ++i) (*shell)->draw_frame(*app);
  const double cpu0 = cpu_seconds();
  for (auto _ : state) {
    (*shell)->redraw_next();
    (*shell)->draw_frame(*app);
  }
  // The renderer's own threads (llvmpipe's under Xvfb) included.
  state.counters["process_cpu_us"] = benchmark::Counter(
      (cpu_seconds() - cpu0) * 1e6 / static_cast<double>(state.iterations()));
  node->stop = true;
  app.reset();
}

// The window left alone for 10 s: its event loop, the refresher's rebuild every 400 ms and
// the frame each rebuild asks for. The node's own threads are not running.
void BM_IdleWindow(benchmark::State& state) {
  Folder folder;
  NodeHandle node = bench_node(folder.path(), 0);
  auto shell = WindowShell::open(bench_window());
  if (!shell) {
    state.SkipWithError("no display");
    return;
  }
  auto ctx = (*shell)->creation_context();
  auto app = GuiApp::create(ctx, node);
  for (auto _ : state) {
    const double cpu0 = cpu_seconds();
    const std::uint64_t repaints0 = ctx.window->repaints();
    const auto t0 = std::chrono::steady_clock::now();
    std::thread timer([window = ctx.window] {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      window->request_close();
    });
    (*shell)->run(*app);
    timer.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_%_of_a_core"] = 100.0 * (cpu_seconds() - cpu0) / wall;
    state.counters["repaints_per_s"] = double(ctx.window->repaints() - repaints0) / wall;
  }
  node->stop = true;
  app.reset();
}

BENCHMARK(BM_StatusViewRebuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusViewUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalletHistoryAndBalance)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusViewCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameWithoutDrawing)->ArgName("dialog")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameDrawn)
    ->ArgNames({"dialog", "vsync"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_IdleWindow)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace klov

BENCHMARK_MAIN();
