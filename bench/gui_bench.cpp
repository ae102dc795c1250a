// The window's costs: the status refresher's rebuild of one StatusView over a wallet of
// 10,000 transactions (against computing that wallet's history and balance alone), the
// copy of the view that every frame makes, one frame laid out only and one drawn with
// OpenGL and shown, an idle window's processor use over 10 s, how long the window's
// thread waits for the wallet lock while a passphrase is stretched, and the font atlas:
// its size and build time with Latin alone, after names in other scripts were shown, and
// with whole scripts baked at every size for reference. The frame and idle figures need
// a display (xvfb-run).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <imgui_freetype.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "chain/chain.h"
#include "gui/fonts.h"
#include "gui/gui_app.h"
#include "gui/status_view.h"
#include "gui/window_shell.h"
#include "rpc/dispatch.h"
#include "service/node.h"
#include "wait_counters.h"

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

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The window over a node of its own; empty when there is no display.
struct BenchWindow {
  explicit BenchWindow(benchmark::State& state) : node(bench_node(folder.path(), 0)) {
    ShellOptions o;
    o.title = "Klov [regtest]";
    auto opened = WindowShell::open(o);
    if (!opened) {
      state.SkipWithError("no display");
      return;
    }
    shell = std::move(*opened);
    ctx = shell->creation_context();
    app = GuiApp::create(ctx, node);
  }
  ~BenchWindow() {
    node->stop = true;
    app.reset();
  }
  Folder folder;
  NodeHandle node;
  std::unique_ptr<WindowShell> shell;
  CreationContext ctx;
  std::unique_ptr<GuiApp> app;
};

// One frame: the toolkit's layout (GuiApp::update), then, when it is to be drawn, OpenGL
// through the renderer and the swap to the window. range(0): a Notice dialog is open;
// range(1): the frame is drawn (else it looks like the one shown and is only laid out);
// range(2): the swap waits for the display's refresh, as the program's does.
void BM_Frame(benchmark::State& state) {
  BenchWindow w(state);
  if (!w.app) return;
  if (state.range(0))
    w.app->open_dialog(Dialog::Notice{"Passphrase set", std::string(kPassphraseSetText)});
  if (!state.range(2)) SDL_GL_SetSwapInterval(0);
  for (int i = 0; i < 5; ++i) w.shell->draw_frame(*w.app);
  const double cpu0 = cpu_seconds();
  for (auto _ : state) {
    if (state.range(1)) w.shell->redraw_next();
    w.shell->draw_frame(*w.app);
  }
  // The renderer's own threads (llvmpipe's under Xvfb) included.
  state.counters["process_cpu_us"] =
      benchmark::Counter((cpu_seconds() - cpu0) * 1e6 / static_cast<double>(state.iterations()));
}

// The window left alone for 10 s: its event loop, the refresher's rebuild every 400 ms and
// the frame each rebuild asks for. The node's own threads are not running.
void BM_IdleWindow(benchmark::State& state) {
  BenchWindow w(state);
  if (!w.app) return;
  for (auto _ : state) {
    const double cpu0 = cpu_seconds();
    const std::uint64_t repaints0 = w.ctx.window->repaints();
    const auto t0 = std::chrono::steady_clock::now();
    std::thread timer([window = w.ctx.window] {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      window->request_close();
    });
    w.shell->run(*w.app);
    timer.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_%_of_a_core"] = 100.0 * (cpu_seconds() - cpu0) / wall;
    state.counters["repaints_per_s"] = double(w.ctx.window->repaints() - repaints0) / wall;
  }
}

// The window's thread taking the wallet lock, as New and the address book do, about
// every millisecond while another thread runs a slow wallet operation with the real
// Argon2id costs. range(0): 0 a passphrase change (the window's worker), 1 the RPC
// "encryptwallet" changing it, 2 the RPC "dumpphrase", 3 the RPC "restorewallet".
// range(1) = 1 is the reference: the same operation run on the Wallet with the wallet
// lock held throughout, as it was before the stretch moved out of the lock.
void BM_WalletLockWaitDuringStretch(benchmark::State& state) {
  const int op = static_cast<int>(state.range(0));
  const bool held = state.range(1) != 0;
  Folder folder;
  NodeHandle node = bench_node(folder.path(), 0);
  const std::string first = "correct horse battery", second = "staple horse battery";
  std::string phrase;
  {
    std::lock_guard lock(node->wallet_mutex);
    phrase = std::string(node->wallet.recovery_phrase(std::nullopt)->view());
    if (!node->wallet.set_passphrase(std::nullopt, first)) std::abort();
  }
  std::vector<double> waits;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread slow([&] {
      const std::string_view pass = first, next = second, words = phrase;
      bool ok = false;
      if (held) {
        std::lock_guard lock(node->wallet_mutex);
        Wallet& w = node->wallet;
        ok = op <= 1   ? w.set_passphrase(pass, next).has_value()
             : op == 2 ? w.recovery_phrase(pass).has_value()
                       : w.restore(words, node->params).has_value();
      } else if (op == 0) {
        ok = node->set_passphrase(pass, next).has_value();
      } else {
        const std::string_view change[] = {next, pass};
        const std::string_view dump[] = {pass};
        const std::string_view restore[] = {words};
        const RpcParams params = op == 1 ? RpcParams(change) : op == 2 ? RpcParams(dump) : RpcParams(restore);
        ok = dispatch_rpc(*node, op == 1 ? "encryptwallet" : op == 2 ? "dumpphrase" : "restorewallet",
                          params).has_value();
      }
      if (!ok) std::abort();
      done = true;
    });
    while (!done) {
      const auto t0 = std::chrono::steady_clock::now();
      { std::lock_guard lock(node->wallet_mutex); }
      waits.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    slow.join();
  }
  state.counters["waits"] = static_cast<double>(waits.size());
  set_wait_counters(state, std::move(waits));
}

// Names a user may keep: 40 contacts in Cyrillic, Greek and Chinese, as the address book,
// the Send drop-down and the history draw them.
std::vector<std::string> names_in_other_scripts() {
  const char* first[] = {"Дмитрий", "Алёна", "Сергей", "Ольга", "Νίκος", "Ελένη", "Γιώργος",
                         "Σοφία", "王小明", "李华", "张伟", "刘洋", "陈静", "杨帆"};
  const char* last[] = {"Иванов", "Петрова", "Παπαδόπουλος", "Κωνσταντίνου", "北京", "上海"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < 40; ++i)
    out.push_back(std::string(first[i % std::size(first)]) + " " + last[i % std::size(last)]);
  return out;
}

struct AtlasFigures {
  int width = 0, height = 0, glyphs = 0;
};
AtlasFigures atlas_figures() {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  unsigned char* pixels = nullptr;
  AtlasFigures f;
  atlas.GetTexDataAsAlpha8(&pixels, &f.width, &f.height);
  for (ImFont* font : atlas.Fonts) f.glyphs += font->Glyphs.Size;
  return f;
}
void report(benchmark::State& state, const AtlasFigures& f) {
  state.counters["tex_w"] = f.width;
  state.counters["tex_h"] = f.height;
  state.counters["glyphs"] = f.glyphs;
  // The renderer uploads RGBA; the toolkit keeps that and an alpha copy in memory.
  state.counters["rgba_KiB"] = double(f.width) * f.height * 4 / 1024.0;
  state.counters["cpu_copies_KiB"] = double(f.width) * f.height * 5 / 1024.0;
}

// range(0): 0 the atlas as installed (Latin); 1 after the names were shown in the fonts
// that draw them, and rebuilt; the time is that of one build.
void BM_FontAtlas(benchmark::State& state) {
  ImGui::CreateContext();
  const std::vector<std::string> names = names_in_other_scripts();
  const FontSpec shown_in[] = {{FontFamily::Bold, 15.0f},           // the address book
                               text_style(TextStyle::Button),       // the drop-down
                               {FontFamily::Proportional, 14.0f}};  // the history
  for (auto _ : state) {
    install_fonts();
    if (state.range(0)) {
      for (const FontSpec& spec : shown_in)
        for (const std::string& name : names) note_shown_text(font(spec), name);
      rebuild_fonts_for_shown_text();
    }
  }
  report(state, atlas_figures());
  ImGui::DestroyContext();
}

std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reference: what baking whole scripts would cost, Greek and Cyrillic from the regular
// fallback face and the toolkit's 2,500 common Chinese characters, at every size the
// window draws.
void BM_FontAtlasWholeScripts(benchmark::State& state) {
  ImGui::CreateContext();
  install_fonts();
  std::vector<float> sizes;
  for (ImFont* f : ImGui::GetIO().Fonts->Fonts) sizes.push_back(f->FontSize);
  const std::vector<std::string> files = fallback_font_files();
  if (files.size() < 3) {
    state.SkipWithError("fallback faces missing");
    ImGui::DestroyContext();
    return;
  }
  std::vector<std::uint8_t> regular = file_bytes(files[0]), cjk = file_bytes(files[2]);
  static const ImWchar kScripts[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x052F, 0};
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  for (auto _ : state) {
    atlas.Clear();
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    for (float size : sizes) {
      ImFontConfig config;
      config.FontDataOwnedByAtlas = false;
      atlas.AddFontFromMemoryTTF(regular.data(), static_cast<int>(regular.size()), size, &config,
                                 kScripts);
      config.MergeMode = true;
      atlas.AddFontFromMemoryTTF(cjk.data(), static_cast<int>(cjk.size()), size, &config,
                                 atlas.GetGlyphRangesChineseSimplifiedCommon());
    }
    atlas.Build();
  }
  report(state, atlas_figures());
  ImGui::DestroyContext();
}

BENCHMARK(BM_StatusViewRebuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusViewUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalletHistoryAndBalance)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusViewCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Frame)
    ->ArgNames({"dialog", "drawn", "vsync"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_IdleWindow)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_WalletLockWaitDuringStretch)
    ->ArgNames({"op", "held"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_FontAtlas)->ArgName("names_shown")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FontAtlasWholeScripts)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace klov

BENCHMARK_MAIN();
