// A snapshot of one ready peer for the window and the RPC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace klov {

class Peer;

struct PeerInfo {
  std::string addr;  // "1.2.3.4:9483" or "[2001:db8::1]:9483"
  bool inbound = false;
  std::string agent;  // printable ASCII only
  std::uint32_t height = 0;
  std::optional<std::uint64_t> ping_ms;  // absent until a ping was answered
  std::uint64_t connected_secs = 0;      // whole seconds since the connection was made

  // Every field read under the peer's own lock. Requires: that lock not held.
  static PeerInfo from_peer(const Peer& peer);
};

}  // namespace klov
