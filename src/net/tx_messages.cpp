// Transactions from peers: announcements, the transactions themselves, and answering a
// peer that asks for our whole pool.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "mempool/ancestor_order.h"
#include "net/message_commands.h"
#include "net/payloads.h"
#include "net/relay.h"
#include "service/node.h"

namespace klov {

Outcome handle_inv(Node& node, const PeerHandle& peer, ByteView payload) {
  auto items = decode_inv(payload);
  if (!items) return items.error();
  std::vector<Hash32> wanted;
  {
    std::lock_guard chain_lock(node.chain_mutex);
    if (!node.chain.is_synced()) {
      // While catching up the pool is of no use yet; ask for whole pools once in step.
      node.net.want_mempool = true;
      return Outcome::ok();
    }
    std::lock_guard requests_lock(node.net.tx_requests_mutex);
    std::lock_guard rejected_lock(node.net.rejected_txs_mutex);
    auto& requests = node.net.tx_requests;
    const auto now = std::chrono::steady_clock::now();
    for (const InvItem& item : *items) {
      if (item.kind != INV_TX) continue;
      mark_known(*peer, item.hash);
      const TxRequest* asked = requests.find(item.hash);
      const bool due = !asked || now - asked->asked_at >= TX_REREQUEST_SECONDS;
      // Each peer has a share of the table: one that announces without end fills its own
      // share, and the others' announcements are still asked for.
      if (!due || requests.size() >= MAX_TX_REQUESTS ||
          requests.outstanding(peer->id) >= MAX_TX_REQUESTS_PER_PEER ||
          node.net.rejected_txs.contains(item.hash) || node.chain.mempool.get(item.hash))
        continue;
      requests.ask(item.hash, peer->id, now);
      wanted.push_back(item.hash);
    }
  }
  if (!wanted.empty()) send_message(*peer, node, "getdata", encode_inv(INV_TX, wanted));
  return Outcome::ok();
}

Outcome handle_tx(Node& node, const PeerHandle& peer, ByteView payload) {
  auto tx = decode_tx_message(payload);
  if (!tx) return tx.error();
  const Hash32 txid = tx->txid();
  const Hash32 wtxid = tx->wtxid();
  mark_known(*peer, txid);
  {
    std::lock_guard lock(node.net.tx_requests_mutex);
    node.net.tx_requests.erase(txid);
  }
  // The very bytes refused since the last tip are refused again unjudged. Only the wtxid
  // names them: a copy with other witnesses may pay enough for its size.
  {
    std::lock_guard lock(node.net.rejected_txs_mutex);
    if (node.net.rejected_txs.contains(wtxid)) return Outcome::ok();
  }
  auto accepted = node.submit_tx(std::move(*tx));
  if (accepted) return Outcome::ok();
  const ChainError& error = accepted.error();
  switch (error.kind()) {
    case ChainError::Kind::Invalid:
      return Penalty{error.text(), 100};
    case ChainError::Kind::Rejected:
    case ChainError::Kind::ParentUnknown: {
      // The txid keeps announcements of it from being asked for, the wtxid keeps these
      // bytes from being judged again.
      std::lock_guard lock(node.net.rejected_txs_mutex);
      for (const Hash32& id : {txid, wtxid})
        if (node.net.rejected_txs.size() < MAX_REJECTED_TXS) node.net.rejected_txs.insert(id);
      break;
    }
    case ChainError::Kind::Database:
      node.report_storage_problem(error.text());
      break;
    case ChainError::Kind::MissingInputs:
    case ChainError::Kind::AlreadyKnown:
      break;
  }
  return Outcome::ok();
}

Outcome handle_mempool(Node& node, const PeerHandle& peer, ByteView) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(peer->mutex);
    const auto& last = peer->state.last_mempool;
    if (last && now - *last < MEMPOOL_INTERVAL) return Outcome::ok();
    peer->state.last_mempool = now;
  }
  // Under the chain lock only the stamp is read, and the pool's links copied when the
  // kept answer is older than the pool; the ordering runs after the lock is released.
  NetState::PoolAnswer kept;
  {
    std::lock_guard lock(node.net.pool_answer_mutex);
    kept = node.net.pool_answer;
  }
  std::optional<PoolLinks> links;
  std::uint64_t stamp = 0;
  {
    std::lock_guard lock(node.chain_mutex);
    stamp = node.chain.mempool.stamp();
    if (!kept.txids || kept.stamp != stamp) links = pool_links(node.chain.mempool);
  }
  if (links) {
    kept = {stamp, std::make_shared<const std::vector<Hash32>>(
                       order_by_ancestors(*links, MAX_MEMPOOL_ANSWER))};
    std::lock_guard lock(node.net.pool_answer_mutex);
    if (node.net.pool_answer.stamp < stamp) node.net.pool_answer = kept;
  }
  send_inv_batches(*kept.txids, MAX_INV, *peer, node);
  return Outcome::ok();
}

}  // namespace klov
