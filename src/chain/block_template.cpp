// The block the miner works on: pool transactions by fee rate, parents before children,
// a coinbase paying subsidy and fees, a header ready for hashing. Runs under the chain
// lock at every new tip, so the candidate list is built and sorted once.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chain/chain.h"
#include "chain/checks.h"
#include "crypto/merkle.h"
#include "params/version.h"

namespace klov {
namespace {

// Room for the header, the transaction count and the coinbase within MAX_BLOCK_SIZE.
constexpr std::uint64_t TEMPLATE_TX_BYTES = 3'998'000;
constexpr std::uint32_t BASE_BLOCK_VERSION = 0x20000000;

// The pool's invariants make these impossible; mining on would only waste the work.
[[noreturn]] void template_fault(const char* what) {
  std::fprintf(stderr, "block template: %s\n", what);
  std::abort();
}

}  // namespace

Block Chain::block_template(const KeyHash& payout) {
  const Hash32 tip = tip_id();
  const std::uint32_t height = tip_height() + 1;
  const std::uint64_t mtp = median_time_past(tip);

  std::vector<FeeRateTxid> order = mempool.fee_rate_list();
  std::sort(order.begin(), order.end(), [](const FeeRateTxid& a, const FeeRateTxid& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });

  Block block;
  block.transactions.emplace_back();  // the coinbase, filled in below
  std::unordered_set<Hash32> taken;
  std::uint64_t running = 0;
  std::uint64_t fees = 0;
  // Another pass only while the last one took something: a child met before its parent
  // is skipped in one pass and taken in the next.
  for (bool progress = true; progress;) {
    progress = false;
    for (const auto& [rate, txid] : order) {
      if (taken.contains(txid)) continue;
      const MempoolEntry& e = mempool.entries.at(txid);
      if (running + e.size > TEMPLATE_TX_BYTES) continue;
      if (!is_final(e.tx, height, mtp)) continue;
      bool waits = false;
      for (const TxIn& in : e.tx.inputs) {
        const Hash32& parent = in.prevout.txid;
        if (mempool.entries.contains(parent) && !taken.contains(parent)) {
          waits = true;
          break;
        }
      }
      if (waits) continue;
      taken.insert(txid);
      running += e.size;
      if (__builtin_add_overflow(fees, e.fee, &fees)) template_fault("fee total overflows");
      block.transactions.push_back(e.tx);
      progress = true;
    }
  }

  Transaction& coinbase = block.transactions[0];
  coinbase.version = 1;
  coinbase.inputs.push_back(TxIn{OutPoint::null(), 0xFFFFFFFF});
  Amount reward = 0;
  if (__builtin_add_overflow(params.block_subsidy(height), fees, &reward))
    template_fault("coinbase value overflows");
  coinbase.outputs.push_back(TxOut{reward, 0, Bytes(payout.bytes.begin(), payout.bytes.end())});
  std::string data = "klov " + std::string(KLOV_VERSION);
  coinbase.witnesses.push_back(Witness{{}, Bytes(data.begin(), data.end())});
  coinbase.lock_time = height;

  std::uint32_t version = BASE_BLOCK_VERSION;
  for (const Deployment& d : params.deployments) {
    if (d.bit > 31) template_fault("deployment bit out of range");
    const DeploymentState s = deployment_state(d, tip);
    if (s == DeploymentState::Started || s == DeploymentState::LockedIn)
      version |= std::uint32_t(1) << d.bit;
  }

  block.header.version = version;
  block.header.previous = tip;
  block.header.merkle_root = merkle_root(block.transactions);
  block.header.time = std::max(wall_clock(), mtp + 1);
  block.header.bits = next_bits();
  block.header.nonce = 0;
  return block;
}

}  // namespace klov
