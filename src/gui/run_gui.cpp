/*
 * Decodes the icon, runs the window shell until it returns, and shuts the node down before
 * reporting how the shell fared.
 */
#include "gui/run_gui.h"

#include <span>

#include "gui/gui_app.h"
#include "gui/png_image.h"
#include "gui/window_shell.h"

namespace klov {
namespace assets {
extern const std::span<const std::uint8_t> coin_png;
}

std::string window_title(const Params& params) {
  return params.name == "main" ? "Klov" : "Klov [" + params.name + "]";
}

std::unique_ptr<GuiApp> create_app(const CreationContext& ctx, NodeHandle node) {
  return GuiApp::create(ctx, std::move(node));
}

std::expected<void, std::string> run_gui(NodeHandle node) {
  auto icon = decode_png(assets::coin_png);
  if (!icon) return std::unexpected(icon.error());
  ShellOptions options;
  options.title = window_title(node->params);
  // Points into the local icon, which outlives the shell's run.
  options.icon = &*icon;
  // The callback holds its own copy of the handle and passes on another, so node is still valid
  // here for the shut-down.
  auto shown = run_window_shell(
      options, [node](const CreationContext& ctx) mutable { return create_app(ctx, node); });
  node->shutdown();
  if (!shown) return std::unexpected("Cannot open a window: " + shown.error());
  return {};
}

}  // namespace klov
