// The application record behind the window, owned by the window shell and touched only
// on the main thread, and the frame that GuiApp::update draws: the status copy, the
// worker results, the top panel (menu bar), the bottom panel (status bar), the central
// panel (main page) and last the one modal dialog. Other threads reach the window only
// through the SharedStatus, the worker-result channel and the WindowSignal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <imgui.h>

#include "gui/dialog.h"
#include "gui/png_image.h"
#include "gui/secret_text.h"
#include "gui/status_view.h"
#include "gui/window_signal.h"
#include "gui/workers.h"
#include "service/node.h"

namespace klov {

// The tab of the history list.
enum class HistoryFilter : std::uint8_t { All = 0, Sent = 1, Received = 2, Mined = 3 };

// What the window shell hands to GuiApp::create.
struct CreationContext {
  std::shared_ptr<WindowSignal> window;
  // Loads RGBA pixels into the renderer as a texture with linear filtering, mipmaps and
  // clamped edges.
  std::function<ImTextureID(const RgbaImage&)> load_texture;
};

// Heights the three panels took in the last frame (the toolkit lays out from the last
// frame's sizes; a change asks for another frame).
struct PanelHeights {
  float top = 0.0f;
  float bottom = 0.0f;
};

class GuiApp {
 public:
  // Fonts and style, settings.json (its mining values go into the node's miner), the coin
  // texture, the first status view, the status refresher thread and the worker-result
  // channel. Requires: a toolkit context is current, no Node lock held.
  static std::unique_ptr<GuiApp> create(const CreationContext& ctx, NodeHandle node);

  // One frame, in this order: status copy, worker results, top panel, bottom panel,
  // central panel, the dialog step. Between NewFrame and Render of the toolkit.
  void update();
  // Before the toolkit's NewFrame: notes whether a drop-down was open as the frame's
  // input arrived (the toolkit closes it on Escape during NewFrame), and takes an Escape
  // press meant for the open dialog out of the input.
  void before_new_frame();

  // Opaque black.
  static ImVec4 clear_color() { return {0.0f, 0.0f, 0.0f, 1.0f}; }

  // The only way to change the open dialog: wipes the four secret texts over their whole
  // storage (which stays), empties the error line, wipes the toolkit's text-editing
  // state, drops the previous dialog and stores the new one.
  void open_dialog(Dialog next);

  // settings.json from generate, threads and phrase_seen; failures ignored. The caller
  // sets the fields (and the node's miner state) first.
  void save_settings();

  // One worker result, as the frame handles it: busy cleared, then the next dialog or
  // the error line.
  void handle_result(WorkerResult result);

  // Puts the text on the system clipboard and sets last_copied to it and now, for the
  // "Copy"/"Copied" feedback of every copy button of that text. Inside a frame.
  void copy_to_clipboard(std::string_view text);

  StatusView view;  // this frame's copy of the shared view
  std::optional<std::size_t> threads;
  bool generate = false;
  bool phrase_seen = false;
  ImTextureID coin_texture = nullptr;
  ResultSender result_tx;
  ResultReceiver result_rx;
  std::string pay_to;
  std::string amount;
  std::string note;
  SecretText passphrase;
  SecretText new_passphrase;
  SecretText new_passphrase_again;
  SecretText restore_words;
  std::string contact_name;
  std::string contact_address;
  std::string error;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> last_copied;
  Dialog dialog;
  NodeHandle node;
  std::shared_ptr<SharedStatus> status;
  bool busy = false;
  HistoryFilter filter = HistoryFilter::All;
  // Repaint and close requests of the window (the workers get a handle too).
  std::shared_ptr<WindowSignal> window;
  PanelHeights panels;

 private:
  GuiApp(ResultChannelEnds channel) : result_tx(std::move(channel.sender)),
                                      result_rx(std::move(channel.receiver)) {}
  void draw_panels();
  void dialog_step();

  int popups_before_frame_ = 0;
  // This frame's Escape press, taken out of the toolkit's input for the open dialog.
  bool escape_pressed_ = false;
  // The key has stayed down since a press was taken: it is kept from the toolkit too.
  bool escape_held_ = false;
};

}  // namespace klov
