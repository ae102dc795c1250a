// Keeps the wallet in step with the active chain, re-offers its unconfirmed payments now
// and then, and expires old pool entries.
#include <chrono>
#include <cstdio>
#include <thread>

#include "net/network.h"
#include "service/node.h"

namespace klov {

void wallet_sync_loop(NodeHandle node) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  // Empty until the first offer, which therefore goes out as soon as the wallet has caught up and
  // the chain is synced; later ones are more than 60 s apart.
  std::optional<Clock::time_point> last_offer;
  Clock::time_point last_expiry = Clock::now();

  while (!node->stop) {
    // Stays true when the sync fails, so an error is retried after 200 ms rather than 2 ms.
    bool caught_up = true;
    std::vector<Hash32> to_relay;
    {
      std::lock_guard chain_lock(node->chain_mutex);
      std::lock_guard wallet_lock(node->wallet_mutex);
      // The limit bounds the work done under both locks; false means more is left, and the next
      // pass follows after 2 ms.
      auto synced = node->wallet.sync_with_chain(node->chain, 25);
      if (!synced) std::fprintf(stderr, "%s\n", synced.error().display().c_str());
      else caught_up = *synced;
      node->wallet.save_if_dirty();
      const auto now = Clock::now();
      if (caught_up && node->chain.is_synced() && (!last_offer || now - *last_offer > 60s)) {
        last_offer = now;
        to_relay = node->wallet.recheck_unconfirmed(node->chain);
      }
    }
    // Relayed only after both locks are released.
    for (const Hash32& txid : to_relay) relay_tx(*node, txid, true);

    if (Clock::now() - last_expiry > 600s) {
      last_expiry = Clock::now();
      std::lock_guard chain_lock(node->chain_mutex);
      node->chain.expire_mempool();
    }
    std::this_thread::sleep_for(caught_up ? 200ms : 2ms);
  }
}

}  // namespace klov
