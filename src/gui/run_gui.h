// The window of the program.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "service/node.h"

namespace klov {

class GuiApp;
struct CreationContext;

// Runs on the main thread until the window is closed (by the user, by Exit, or by the
// status refresher once the node's stop flag is set), then shuts the node down. Fails,
// without a window and without a shut-down, with the picture decoder's text when the icon
// cannot be decoded; after the loop and the shut-down with "Cannot open a window: " and
// the window shell's text.
std::expected<void, std::string> run_gui(NodeHandle node);

// "Klov" on the main network, "Klov [<name>]" elsewhere.
std::string window_title(const Params& params);

// The window shell's creation callback: the application over the node.
std::unique_ptr<GuiApp> create_app(const CreationContext& ctx, NodeHandle node);

}  // namespace klov
