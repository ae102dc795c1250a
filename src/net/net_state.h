// The network part of the Node: peers, blocks in flight, transaction requests, rejected
// transactions, the address table, bans and the added nodes. Only the network's own
// operations (net/network.h) touch its fields.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace klov {

// A snapshot of one ready peer for the window and the RPC.
struct PeerInfo {
  std::string addr;
  bool inbound = false;
  std::string agent;
  std::uint32_t height = 0;
  std::optional<std::uint64_t> ping_ms;  // absent until measured
  std::uint64_t connected_secs = 0;
};

class NetState {
 public:
  // The peers of the command line (addnode and connect values in order) become the
  // added-node list. Cannot fail.
  NetState(std::vector<std::string> peers, bool connect_only);

  // The added-node list, guarded by added_mutex.
  std::vector<std::string> added_nodes;
  mutable std::mutex added_mutex;
  bool connect_only = false;
  std::array<std::uint8_t, 8> local_nonce{};
  std::uint64_t next_peer_id = 1;
  // The port the listener bound, 0 when not listening; wake_listener connects to it.
  std::atomic<std::uint16_t> listen_port{0};
};

}  // namespace klov
