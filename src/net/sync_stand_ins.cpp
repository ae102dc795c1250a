// Stand-ins until message handling, header synchronisation and block download land.
#include "net/block_download.h"
#include "net/header_sync.h"
#include "net/message_handler.h"

namespace klov {

Outcome handle_message(Node&, const PeerHandle&, std::string_view, ByteView) {
  return Outcome::disconnect();
}
void send_getheaders(Node&, const PeerHandle&, const std::optional<Hash32>&) {}
void schedule_block_downloads(Node&) {}
std::unordered_set<std::uint64_t> stalled_peer_ids(const InFlightMap&) { return {}; }

}  // namespace klov
