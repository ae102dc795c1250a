// The window of the program.
#pragma once

#include <expected>
#include <string>

#include "service/node.h"

namespace klov {

// Runs on the main thread until the window is closed or the node's stop flag is set, then
// shuts the node down. Fails, without a window and without a shut-down, with the picture
// decoder's text when the icon cannot be decoded; after the loop with "Cannot open a
// window: " and the window shell's text.
std::expected<void, std::string> run_gui(NodeHandle node);

// "Klov" on the main network, "Klov [<name>]" elsewhere.
std::string window_title(const Params& params);

}  // namespace klov
