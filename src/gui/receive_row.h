// The receive row of the main page: the current receive address in a box that copies it
// when clicked, its Copy button, and New, which makes a fresh address at once.
#pragma once

namespace klov {

class GuiApp;

void receive_row(GuiApp& app);

// What New does: a new receive address under the wallet lock (a failure becomes the
// notice "No new address"), then the wallet's current receive address, shown from this
// frame on and written into the shared view too, so that no later copy brings the old
// one back. Takes the wallet lock twice, each time alone; no other Node lock is held.
void make_new_address(GuiApp& app);

}  // namespace klov
