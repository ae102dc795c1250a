#include "net/message_handler.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "net/address_table.h"
#include "net/header_sync.h"
#include "net/message_commands.h"
#include "net/payloads.h"
#include "service/node.h"

namespace klov {
namespace {

using Procedure = Outcome (*)(Node&, const PeerHandle&, ByteView);

// The commands of a ready peer; "version" and "verack" are taken before the table.
constexpr std::array<std::pair<std::string_view, Procedure>, 12> kReadyCommands{{
    {"ping", handle_ping},
    {"pong", handle_pong},
    {"addr", handle_addr},
    {"getaddr", handle_getaddr},
    {"inv", handle_inv},
    {"getdata", handle_getdata},
    {"notfound", handle_notfound},
    {"tx", handle_tx},
    {"block", handle_block},
    {"headers", handle_headers},
    {"getheaders", handle_getheaders},
    {"mempool", handle_mempool},
}};

// A connection that reached ourselves: the address leaves the table and every added
// node naming it, so we never dial it again.
void forget_own_address(NetState& net, const SocketAddress& addr) {
  {
    // The inner scope frees addresses_mutex before added_mutex is taken, because addresses_mutex
    // is never held with another network lock.
    std::lock_guard lock(net.addresses_mutex);
    net.addresses.erase(addr);
  }
  std::lock_guard lock(net.added_mutex);
  // The list holds text, so entries are compared as parsed addresses: different spellings of the
  // same address all go, and text that does not parse stays.
  std::erase_if(net.added_nodes, [&](const std::string& text) {
    const auto parsed = SocketAddress::parse(text);
    return parsed && *parsed == addr;
  });
}

}  // namespace

Outcome handle_message(Node& node, const PeerHandle& peer, std::string_view command,
                       ByteView payload) {
  // Comes before any procedure can queue a reply; on any outcome but ok the payload is not looked
  // at.
  if (Outcome drained = wait_send_queue(node, *peer); !drained.is_ok()) return drained;
  if (command == "version") return handle_version(node, peer, payload);
  bool version_received, ready;
  {
    // Both flags are read under one lock, which is released before the dispatch because
    // handle_verack takes peer->mutex again.
    std::lock_guard lock(peer->mutex);
    version_received = peer->state.version_received;
    ready = peer->state.ready();
  }
  if (!version_received) return Outcome::disconnect();
  if (command == "verack") return handle_verack(node, peer, payload);
  if (!ready) return Outcome::disconnect();
  for (const auto& [name, procedure] : kReadyCommands)
    if (name == command) return procedure(node, peer, payload);
  // An unknown command from a ready peer is ignored without a penalty; before the handshake is
  // done it ends the connection.
  return Outcome::ok();
}

Outcome handle_version(Node& node, const PeerHandle& peer, ByteView payload) {
  auto version = decode_version(payload);
  if (!version) return version.error();
  if (version->genesis != node.params.genesis_hash) return Outcome::disconnect();
  if (version->nonce == node.net.local_nonce) {
    forget_own_address(node.net, peer->addr);
    return Outcome::disconnect();
  }
  {
    std::lock_guard lock(peer->mutex);
    PeerState& state = peer->state;
    if (state.version_received) return Penalty{"repeated version", 20};
    state.version_received = true;
    state.height = version->start_height;
    if (peer->inbound && version->listen_port != 0)
      state.announced = SocketAddress{peer->addr.ip, version->listen_port};
    else
      state.announced.reset();
    // Every byte of a multi-byte or malformed UTF-8 sequence lies outside printable
    // ASCII, so the raw bytes give what the replaced text would.
    state.agent = printable_ascii(std::string_view(
        reinterpret_cast<const char*>(version->user_agent.data()), version->user_agent.size()));
  }
  const std::uint64_t now = unix_now();
  {
    std::lock_guard lock(node.net.addresses_mutex);
    AddressTable& table = node.net.addresses;
    if (peer->inbound && version->listen_port != 0 &&
        (is_routable(peer->addr.ip) || node.params.name == "regtest"))
      add_address(table, SocketAddress{peer->addr.ip, version->listen_port}, now);
  }
  send_message(*peer, node, "verack", {});
  return Outcome::ok();
}

Outcome handle_verack(Node& node, const PeerHandle& peer, ByteView) {
  {
    std::lock_guard lock(peer->mutex);
    // Only the first one counts: each run asks for addresses again, so repeats would let
    // one peer fill the address table. A peer that follows the protocol never repeats it.
    if (std::exchange(peer->state.handshake_done, true)) return Outcome::ok();
  }
  if (!peer->inbound) {
    // A dialled address proves itself only with the whole handshake: one that stops after
    // its "version" counts as a failed attempt when the connection ends (PeerGuard).
    const std::uint64_t now = unix_now();
    std::lock_guard lock(node.net.addresses_mutex);
    AddressTable& table = node.net.addresses;
    add_address(table, peer->addr, now);
    if (auto it = table.find(peer->addr); it != table.end()) {
      it->second.ok = now;
      it->second.fails = 0;
    }
  }
  send_getheaders(node, peer, std::nullopt);
  send_message(*peer, node, "mempool", {});
  if (!peer->inbound) {
    {
      std::lock_guard lock(peer->mutex);
      peer->state.awaiting_addr = true;
    }
    send_message(*peer, node, "getaddr", {});
  }
  return Outcome::ok();
}

}  // namespace klov
