#include "net/net_state.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace klov {
namespace {

std::uint64_t random_nonce() {
  // The nonce tells our own connections apart; without a random source nothing would.
  if (sodium_init() < 0) std::abort();
  std::uint64_t nonce;
  randombytes_buf(&nonce, sizeof nonce);
  return nonce;
}

}  // namespace

NetState::NetState(std::vector<std::string> peer_texts, bool only)
    : added_nodes(std::move(peer_texts)), local_nonce(random_nonce()), connect_only(only) {}

void add_node(NetState& net, const std::string& text) {
  std::lock_guard lock(net.added_mutex);
  if (std::find(net.added_nodes.begin(), net.added_nodes.end(), text) == net.added_nodes.end())
    net.added_nodes.push_back(text);
}

}  // namespace klov
