/*
 * Normalises each configured node text, then either dials it as a socket address or resolves its
 * host name on a detached thread that dials the results. The pass and those threads share one
 * HostLookups, whose running set is keyed by the normalised text. A begin that returned true must
 * be matched by an end, or later passes keep skipping that text.
 */
#include "net/added_nodes.h"

#include <algorithm>

#include "net/outbound.h"
#include "net/peer_set.h"
#include "platform/thread.h"

namespace klov {

// With port 9000, "example.org" becomes "example.org:9000" and "::1" becomes "[::1]:9000"; the
// brackets keep the address's own colons apart from the port's.
std::string added_node_text(const std::string& text, std::uint16_t port) {
  if (SocketAddress::parse(text)) return text;
  const std::string suffix = ":" + std::to_string(port);
  if (text.find(':') == std::string::npos) return text + suffix;
  if (auto ip = IpAddress::parse(text); ip && !ip->is_v4()) return "[" + text + "]" + suffix;
  return text;
}

std::optional<std::pair<std::string, std::uint16_t>> split_host_port(const std::string& text) {
  // The last colon is the separator, so "[::1]:9000" splits into "::1" and 9000.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto port = parse_port(std::string_view(text).substr(colon + 1));
  if (!port) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::pair{std::move(host), *port};
}

bool known_peer_address(const std::vector<PeerHandle>& peers, const SocketAddress& address) {
  for (const PeerHandle& p : peers) {
    if (p->addr == address) return true;
    std::lock_guard lock(p->mutex);
    if (p->state.announced == address) return true;
  }
  return false;
}

bool HostLookups::begin(const std::string& text) {
  std::lock_guard lock(mutex_);
  // Test and insertion are one step under the lock, so two callers cannot both start an attempt at
  // the same text.
  return running_.insert(text).second;
}

void HostLookups::end(const std::string& text) {
  std::lock_guard lock(mutex_);
  running_.erase(text);
}

void dial_added_nodes(Node& node, const std::vector<PeerHandle>& peers,
                      const std::shared_ptr<HostLookups>& lookups) {
  std::vector<std::string> texts;
  {
    std::lock_guard lock(node.net.added_mutex);
    texts = node.net.added_nodes;
  }
  for (const std::string& text : texts) {
    const std::string target_text = added_node_text(text, node.params.p2p_port);
    if (auto target = SocketAddress::parse(target_text)) {
      if (!known_peer_address(peers, *target)) spawn_connect(node, *target);
      continue;
    }
    auto host = split_host_port(target_text);
    // begin is tested last: a text that does not split is never recorded, so this continue leaves
    // nothing for end to remove.
    if (!host || !lookups->begin(target_text)) continue;
    // The thread outlives this call, so it owns what it uses: shared pointers keep the node and
    // the lookups alive, and the strings are copies.
    spawn_detached([node = node.shared_from_this(), lookups, target_text, host = std::move(*host)] {
      const auto found = lookups->resolve(host.first, host.second);
      // A name may list addresses this node cannot reach (IPv6 first, say, where only
      // IPv4 works): each is tried in turn, on this thread, so the name still has one
      // attempt under way. The peers may have changed while the resolver took its time.
      if (found && !node->stop) {
        const std::vector<PeerHandle> now = snapshot_peers(node->net);
        const auto is_peer = [&](const SocketAddress& a) { return known_peer_address(now, a); };
        if (std::none_of(found->begin(), found->end(), is_peer)) connect_in_turn(*node, *found);
      }
      // Reached after a failed lookup or a stop too, and only once connect_in_turn has returned,
      // so the text stays claimed during the dialling.
      lookups->end(target_text);
    });
  }
}

}  // namespace klov
