// The doors through which the network, the miner, the RPC and the window change the
// chain, the pool and the wallet.
#include <algorithm>
#include <mutex>

#include "net/network.h"
#include "platform/parallel.h"
#include "service/node.h"

namespace klov {

ChainResult<void> Node::submit_headers(std::span<const BlockHeader> run) {
  std::vector<std::pair<Hash32, BlockHeader>> fresh;
  {
    std::lock_guard lock(chain_mutex);
    auto checked = chain.check_headers(run);
    if (!checked) return std::unexpected(checked.error());
    fresh = std::move(*checked);
  }
  // The first new header alone, then batches of 32; the proof of work runs without a lock.
  std::size_t at = 0;
  while (at < fresh.size()) {
    const std::size_t size = at == 0 ? 1 : std::min<std::size_t>(32, fresh.size() - at);
    std::vector<BlockHeader> batch;
    std::vector<Hash32> ids;
    batch.reserve(size);
    ids.reserve(size);
    for (std::size_t i = at; i < at + size; ++i) {
      ids.push_back(fresh[i].first);
      batch.push_back(fresh[i].second);
    }
    if (auto ok = check_and_store(batch, ids); !ok) return ok;
    at += size;
  }
  return {};
}

// Checks the batch's proof of work, sharing the checks with other callers that hold some
// of the same headers, and stores the batch once every header passed.
ChainResult<void> Node::check_and_store(std::span<const BlockHeader> batch,
                                        std::span<const Hash32> ids) {
  PowChecks::Claim claim = pow_checks.claim(ids);
  // Another caller may have stored some of them since they were found new. Looked at
  // after claiming: one that stored them let go of its claim only after storing.
  std::vector<char> passed(claim.mine.size(), 0);
  std::vector<std::size_t> to_check;
  {
    std::lock_guard lock(chain_mutex);
    for (std::size_t k = 0; k < claim.mine.size(); ++k) {
      if (chain.entry(ids[claim.mine[k]])) passed[k] = 1;
      else to_check.push_back(k);
    }
  }
  // Every claimed header is worked out, not only up to a failure: others may be waiting
  // for any of them.
  parallel_for(to_check.size(), [&](std::size_t i) {
    const std::size_t k = to_check[i];
    passed[k] = check_pow(params, pow_pool, batch[claim.mine[k]]) ? 1 : 0;
  });
  pow_checks.count_checks(to_check.size());
  PowChecks::publish(claim, passed);
  bool ok = std::ranges::all_of(passed, [](char p) { return p != 0; });
  for (const std::shared_future<bool>& verdict : claim.theirs) ok = verdict.get() && ok;
  ChainResult<void> stored = std::unexpected(ChainError::invalid("insufficient proof of work"));
  if (ok) {
    std::lock_guard lock(chain_mutex);
    stored = chain.accept_headers(batch);
  }
  pow_checks.release(claim);
  if (stored) storage_worked();
  return stored;
}

ChainResult<void> Node::submit_block(const Block& block, bool requested) {
  if (auto ok = submit_headers(std::span(&block.header, 1)); !ok) return ok;
  ChainResult<bool> accepted = false;
  bool tip_changed = false;
  {
    std::lock_guard lock(chain_mutex);
    if (!requested && !chain.has_tip_work(block.header.hash()))
      return std::unexpected(ChainError::rejected("unrequested block on a weaker branch"));
    // Compare the tips rather than trust the result: activation may commit switches and
    // still fail on a later one.
    const Hash32 tip_before = chain.tip_id();
    accepted = chain.accept_block(block);
    tip_changed = chain.tip_id() != tip_before;
  }
  if (tip_changed) {
    miner.generation.fetch_add(1);
    miner.new_block = true;
    announce_tip(*this);
  }
  if (!accepted) return std::unexpected(accepted.error());
  storage_worked();
  return {};
}

ChainResult<Hash32> Node::submit_tx(Transaction tx) {
  // A transaction refused for its coins, however many it names, holds the chain lock only
  // for the checks that need the pool and the tip; its coins are read and judged after.
  if (coin_reader) {
    std::optional<PoolPrecheck> pre;
    {
      std::lock_guard lock(chain_mutex);
      auto checked = chain.precheck_for_pool(tx);
      if (!checked) return std::unexpected(checked.error());
      pre = std::move(*checked);
    }
    if (auto refused = coin_reader->refusal(tx, *pre)) return std::unexpected(std::move(*refused));
  }
  Hash32 txid;
  {
    std::lock_guard lock(chain_mutex);
    auto accepted = chain.accept_to_mempool(tx);
    if (!accepted) return std::unexpected(accepted.error());
    txid = *accepted;
  }
  {
    std::lock_guard lock(wallet_mutex);
    // A failed save leaves the record dirty for the next save; the payment still counts.
    if (wallet.apply_tx(tx, false, 0, unix_now())) (void)wallet.save();
  }
  relay_tx(*this, txid, false);
  return txid;
}

std::expected<PreparedPayment, std::string> Node::prepare_payment(
    std::string_view address, Amount amount, std::string_view note,
    std::optional<std::string_view> passphrase) {
  // Under the chain lock, then the wallet lock: the wallet caught up with the chain, then
  // `build` with the tip height. Empty when `build` says the seed must be opened first.
  const auto with_wallet = [&](auto build)
      -> std::expected<std::optional<PreparedPayment>, std::string> {
    std::unique_lock chain_lock(chain_mutex);
    if (!chain.is_synced())
      return std::unexpected("Still downloading the block chain. Try again when it has finished.");
    std::lock_guard wallet_lock(wallet_mutex);
    auto caught_up = wallet.sync_with_chain(chain, 500);
    if (!caught_up) return std::unexpected(caught_up.error().display());
    if (!*caught_up)
      return std::unexpected("Still reading the block chain for your Klov. Try again in a moment.");
    const std::uint32_t tip_height = chain.tip_height();
    chain_lock.unlock();
    return build(tip_height);
  };

  auto first = with_wallet([&](std::uint32_t tip_height)
                               -> std::expected<std::optional<PreparedPayment>, std::string> {
    // A seed that needs no stretch (Plain, or no passphrase given) is used at once.
    if (!wallet.seed_is_encrypted() || !passphrase)
      return wallet.prepare_payment(tip_height, address, amount, note, passphrase);
    if (auto ok = wallet.check_payment(tip_height, address, amount); !ok)
      return std::unexpected(ok.error());
    return std::nullopt;
  });
  if (!first) return std::unexpected(first.error());
  if (*first) return std::move(**first);

  std::lock_guard seed_lock(seed_mutex);
  auto opened = open_seed(passphrase);
  if (!opened) return std::unexpected(opened.error());
  auto second = with_wallet([&](std::uint32_t tip_height)
                                -> std::expected<std::optional<PreparedPayment>, std::string> {
    return wallet.prepare_payment(tip_height, address, amount, note, *opened);
  });
  if (!second) return std::unexpected(second.error());
  return std::move(**second);
}

std::expected<Hash32, std::string> Node::send_payment(const PreparedPayment& payment) {
  Hash32 txid;
  {
    std::lock_guard chain_lock(chain_mutex);
    auto accepted = chain.accept_to_mempool(payment.transaction);
    if (!accepted) return std::unexpected("Payment not sent: " + accepted.error().display());
    txid = *accepted;
    std::lock_guard wallet_lock(wallet_mutex);
    if (auto recorded = wallet.record_sent_tx(payment.transaction, payment.fee, payment.note);
        !recorded)
      report_storage_problem(recorded.error());
    else
      storage_worked();
  }
  relay_tx(*this, txid, false);
  return txid;
}

Balance Node::balance() {
  std::uint32_t tip_height;
  {
    std::lock_guard lock(chain_mutex);
    tip_height = chain.tip_height();
  }
  std::lock_guard lock(wallet_mutex);
  return wallet.balance(tip_height);
}

}  // namespace klov
