// The connection's own commands (ping, pong) and the exchange of addresses.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "net/address_table.h"
#include "net/message_commands.h"
#include "net/payloads.h"
#include "service/node.h"

namespace klov {
namespace {

// Addresses we completed a handshake with at most this long ago are given out.
constexpr std::uint64_t ADDRESS_FRESHNESS = 1'209'600;  // 14 days

}  // namespace

Outcome handle_ping(Node& node, const PeerHandle& peer, ByteView payload) {
  // The decode doubles as the length check that first(8) below depends on.
  if (auto nonce = decode_nonce(payload); !nonce) return nonce.error();
  send_message(*peer, node, "pong", payload.first(8));
  return Outcome::ok();
}

Outcome handle_pong(Node&, const PeerHandle& peer, ByteView payload) {
  auto nonce = decode_nonce(payload);
  if (!nonce) return nonce.error();
  // The clock is read before the lock is taken, so waiting for the lock does not lengthen the
  // measured ping.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(peer->mutex);
  PeerState& state = peer->state;
  // Zero stands for no outstanding ping, so a pong carrying 0 must not match it. A match zeroes
  // the nonce, and a repeat of the same pong then changes nothing.
  if (state.ping_at && *nonce != 0 && *nonce == state.ping_nonce) {
    state.ping_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.ping_at).count());
    state.ping_nonce = 0;
    state.ping_at = now;
  }
  return Outcome::ok();
}

Outcome handle_addr(Node& node, const PeerHandle& peer, ByteView payload) {
  bool asked;
  {
    std::lock_guard lock(peer->mutex);
    // Cleared before decoding, so a malformed answer uses up the request as well.
    asked = std::exchange(peer->state.awaiting_addr, false);
  }
  // Only the answer to our own "getaddr" is read, and only once.
  if (!asked) return Outcome::ok();
  auto entries = decode_addr(payload);
  if (!entries) return entries.error();
  const std::uint64_t now = unix_now();
  const bool any_address = node.params.name == "regtest";
  std::lock_guard lock(node.net.addresses_mutex);
  for (const AddrEntry& e : *entries) {
    if (e.addr.port == 0) continue;
    // A claimed time ahead of our clock is cut to now, so an entry cannot enter the table with a
    // time in the future.
    if (any_address || is_routable(e.addr.ip))
      add_address(node.net.addresses, e.addr, std::min(e.time, now));
  }
  return Outcome::ok();
}

Outcome handle_getaddr(Node& node, const PeerHandle& peer, ByteView) {
  if (!peer->inbound) return Outcome::ok();
  {
    std::lock_guard lock(peer->mutex);
    // The old value is read and the flag set under one lock, so each connection gets a single
    // answer.
    if (std::exchange(peer->state.getaddr_answered, true)) return Outcome::ok();
  }
  const std::uint64_t now = unix_now();
  // The test avoids unsigned wrap-around when the clock reads less than 14 days. With now =
  // 1,700,000,000 the cutoff is 1,698,790,400, and an entry must be strictly newer; one whose ok
  // is 0 never passes.
  const std::uint64_t cutoff = now > ADDRESS_FRESHNESS ? now - ADDRESS_FRESHNESS : 0;
  std::vector<AddrEntry> out;
  {
    std::lock_guard lock(node.net.addresses_mutex);
    for (const auto& [addr, info] : node.net.addresses) {
      if (info.ok <= cutoff) continue;
      out.push_back({info.ok, addr});
      if (out.size() == MAX_ADDR) break;
    }
  }
  send_message(*peer, node, "addr", encode_addr(out));
  return Outcome::ok();
}

}  // namespace klov
