// Helpers of the window's tests: a node over a fresh regtest folder without its threads,
// and the window's frame run without a display (the toolkit needs none to lay out a
// frame; only drawing it would), with input given to the toolkit directly.
#pragma once

#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chain/chain.h"
#include "gui/fonts.h"
#include "gui/gui_app.h"
#include "gui/test_hook.h"
#include "gui/wiping_allocator.h"
#include "service/node.h"
#include "test_util.h"

namespace klov::test {

// A regtest node on the folder, as Node::start builds it but without starting any thread.
inline NodeHandle make_test_node(const std::filesystem::path& dir) {
  const Params params = Params::regtest();
  std::filesystem::create_directories(dir);
  auto chain = Chain::open(params, dir / "chain.db");
  if (!chain) throw std::runtime_error(chain.error());
  auto wallet = Wallet::load(dir / "wallet.dat", params);
  if (!wallet) throw std::runtime_error(wallet.error());
  return std::make_shared<Node>(params, dir, std::vector<std::string>{}, false, std::move(*chain),
                                std::move(*wallet));
}

// The frame of a GuiApp over a test node, 900 x 620 points, without a window.
class Headless {
 public:
  explicit Headless(const std::filesystem::path& dir, NodeHandle existing = nullptr)
      : node(existing ? existing : make_test_node(dir)) {
    install_wiping_allocator();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(900, 620);
    io.DeltaTime = 1.0f / 60.0f;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = kKeyBase + k;
    ctx.window = window;
    ctx.load_texture = [](const RgbaImage&) { return reinterpret_cast<ImTextureID>(1); };
    owners_before_app_ = node.use_count();
    app = GuiApp::create(ctx, node);
    settle();
  }
  ~Headless() {
    // The refresher ends at its next look at the flag; it is waited for, since a thread
    // still reading the node when the test program exits can crash its exit.
    node->stop = true;
    app.reset();
    ImGui::DestroyContext();
    for (int i = 0; i < 300 && node.use_count() > owners_before_app_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // One frame; its widget tree. When the frame asked for characters the atlas lacked,
  // the atlas takes them and the frame is laid out again, as the window shell does.
  const std::vector<WidgetReport>& frame() {
    app->before_new_frame();
    ImGui::NewFrame();
    begin_widget_tree();
    app->update();
    tree = end_widget_tree();
    ImGui::Render();
    if (rebuild_fonts_for_shown_text()) return frame();
    return tree;
  }
  // A frame of our own: `draw` runs inside a plain window over the whole display.
  template <class F>
  const std::vector<WidgetReport>& frame_with(F&& draw) {
    app->before_new_frame();
    ImGui::NewFrame();
    begin_widget_tree();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 620));
    ImGui::Begin("test window", nullptr, ImGuiWindowFlags_NoDecoration);
    draw();
    ImGui::End();
    tree = end_widget_tree();
    ImGui::Render();
    if (rebuild_fonts_for_shown_text()) return frame_with(std::forward<F>(draw));
    return tree;
  }
  // Enough frames for the toolkit to settle after a change.
  void settle() {
    for (int i = 0; i < 3; ++i) frame();
  }
  // While a dialog is open only its own widgets take input, so they are looked at first.
  std::optional<WidgetReport> find(Role role, std::string_view label) const {
    auto dialog = std::find_if(tree.begin(), tree.end(),
                               [](const WidgetReport& w) { return w.role == Role::Dialog; });
    for (auto it = dialog; it != tree.end(); ++it)
      if (it->role == role && it->label == label) return *it;
    for (const WidgetReport& w : tree)
      if (w.role == role && w.label == label) return w;
    return std::nullopt;
  }
  // Every widget of the role in the last frame, in the order drawn.
  std::vector<WidgetReport> all(Role role) const {
    std::vector<WidgetReport> out;
    for (const WidgetReport& w : tree)
      if (w.role == role) out.push_back(w);
    return out;
  }
  // Ends the status refresher: from then on only the test changes the shared view.
  void stop_refresher() {
    node->stop = true;
    // It asks the window to close right before it ends, after its last store.
    while (!window->close_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The frames from now on draw this view.
  void show(StatusView view) {
    app->status->store(std::move(view));
    settle();
  }
  // A press in one frame and the release in the next, then the frames to settle.
  void click(ImVec2 at) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    settle();
  }
  void click(Role role, std::string_view label) {
    auto w = find(role, label);
    if (!w) throw std::runtime_error("no widget " + std::string(label));
    click(ImVec2((w->min.x + w->max.x) / 2, (w->min.y + w->max.y) / 2));
  }
  void key(int index) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[index] = true;
    frame();
    io.KeysDown[index] = false;
    settle();
  }
  void type(std::string_view text) {
    ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
    settle();
  }
  // Frames until the running worker's result has been handled, then the frames to settle.
  void wait_result() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app->busy && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      frame();
    }
    ASSERT_FALSE(app->busy);
    settle();
  }

  static constexpr int kKeyBase = 100;
  static constexpr int kEscape = kKeyBase + ImGuiKey_Escape, kEnter = kKeyBase + ImGuiKey_Enter,
                       kTab = kKeyBase + ImGuiKey_Tab;

  NodeHandle node;
  std::shared_ptr<WindowSignal> window = std::make_shared<WindowSignal>();
  CreationContext ctx;
  std::unique_ptr<GuiApp> app;
  std::vector<WidgetReport> tree;

 private:
  long owners_before_app_ = 0;  // of node: the test's own, before the refresher's
};

}  // namespace klov::test
