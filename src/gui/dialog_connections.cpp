// Connections: the ready peers of the frame's status view, two lines each, in a scroll
// area of at most 320 points.
#include <string>

#include "gui/dialogs.h"
#include "gui/gui_app.h"
#include "gui/scroll_area.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace klov {
namespace {

constexpr float kPeersHeight = 320.0f;
constexpr std::string_view kDot = "  \xc2\xb7  ";  // two spaces, a middle dot, two spaces

std::string_view without_slashes(std::string_view agent) {
  while (!agent.empty() && agent.front() == '/') agent.remove_prefix(1);
  while (!agent.empty() && agent.back() == '/') agent.remove_suffix(1);
  return agent;
}

void connections_list(const std::vector<PeerInfo>& peers) {
  if (peers.empty()) {
    grey_label(
        "Looking for other Klov users. If this takes long, check your internet connection and "
        "firewall.");
    return;
  }
  for (const PeerInfo& peer : peers) {
    label(peer.addr, text_style(TextStyle::Body), kWhite);
    space(-6.0f);
    std::string line = peer.inbound ? "incoming" : "outgoing";
    line += kDot;
    line += without_slashes(peer.agent);
    line += kDot;
    line += "block " + std::to_string(peer.height);
    if (peer.ping_ms) {
      line += kDot;
      line += std::to_string(*peer.ping_ms) + " ms";
    }
    grey_label(line);
  }
}

}  // namespace

void dialog_body(GuiApp& app, Dialog::Connections&, DialogRequests& requests) {
  heading("Connections");
  {
    ScrollArea peers("##peers", kPeersHeight);
    connections_list(app.view.peers);
  }
  end_dialog_contents();
  requests.close = action_button(true, "Done");
}

}  // namespace klov
