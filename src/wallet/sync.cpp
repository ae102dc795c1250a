// Following the active chain and the memory pool: the trail of blocks read, recording
// the transactions that concern the wallet, and offering unconfirmed ones again.
#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "chain/chain.h"
#include "ser/hex.h"
#include "wallet/wallet.h"

namespace klov {
namespace {

// A trail entry still names the active block at its own height. The height is checked
// too: an entry whose block sits at another height (a hand-edited file) would make the
// reading go on from the wrong place.
bool on_active_chain(const Chain& chain, const TrailEntry& entry) {
  auto id = parse_hash_hex(entry.block);
  return id && chain.is_in_active_chain(*id) && entry.height < chain.active.size() &&
         chain.active[entry.height] == *id;
}

}  // namespace

std::optional<std::uint32_t> Wallet::index_of_output(const TxOut& output) const {
  if (output.version != 0 || output.program.size() != kKeyHashSize) return std::nullopt;
  KeyHash h;
  std::copy(output.program.begin(), output.program.end(), h.bytes.begin());
  auto it = program_index.find(h);
  if (it == program_index.end()) return std::nullopt;
  return it->second;
}

const TxOut* Wallet::own_output(const OutPoint& outpoint) const {
  auto it = decoded_txs.find(outpoint.txid);
  if (it == decoded_txs.end() || outpoint.vout >= it->second.outputs.size()) return nullptr;
  const TxOut& out = it->second.outputs[outpoint.vout];
  return index_of_output(out) ? &out : nullptr;
}

std::optional<TxOut> Wallet::is_mine(const OutPoint& outpoint) const {
  if (const TxOut* out = own_output(outpoint)) return *out;
  return std::nullopt;
}

bool Wallet::apply_tx(const Transaction& tx, bool confirmed, std::uint32_t height,
                      std::uint64_t time) {
  std::optional<std::uint32_t> highest;
  for (const TxOut& out : tx.outputs)
    if (auto index = index_of_output(out)) highest = std::max(highest.value_or(0), *index);

  if (!highest) {
    const bool spends_ours = std::any_of(tx.inputs.begin(), tx.inputs.end(), [&](const TxIn& in) {
      return own_output(in.prevout) != nullptr;
    });
    if (!spends_ours) return false;
  } else if (*highest >= content.next) {
    // Another copy of this wallet handed out addresses past ours: keep the look-ahead
    // ahead of them.
    content.next = *highest + 1;
    if (auto filled = extend_programs(); !filled)
      std::fprintf(stderr, "%s\n", filled.error().c_str());
  }

  const Hash32 txid = tx.txid();
  std::string key = hash_to_hex(txid);
  std::string raw = to_hex(tx.encode_full());
  const std::optional<std::uint32_t> block_height =
      confirmed ? std::optional<std::uint32_t>(height) : std::nullopt;
  auto it = content.txs.find(key);
  if (it == content.txs.end()) {
    content.txs.emplace(std::move(key),
                        WalletTx{std::move(raw), block_height, time, std::nullopt, false, ""});
  } else if (confirmed || it->second.dead) {
    // Confirmed, or seen again after the pool refused it: live again. Time, fee and note
    // stay those of the first recording.
    WalletTx& record = it->second;
    record.raw = std::move(raw);
    record.height = block_height;
    record.dead = false;
  }
  decoded_txs.insert_or_assign(txid, tx);
  dirty = true;
  ++change_counter;
  return true;
}

ChainResult<bool> Wallet::sync_with_chain(Chain& chain, std::uint64_t limit) {
  std::vector<TrailEntry>& trail = content.trail;
  bool undone = false;
  while (!trail.empty() && !on_active_chain(chain, trail.back())) {
    trail.pop_back();
    undone = true;
  }

  if (undone) {
    // Everything confirmed above the last block still on the chain loses its height;
    // coinbases of those blocks can never confirm elsewhere and go.
    const std::optional<std::uint32_t> kept =
        trail.empty() ? std::nullopt : std::optional<std::uint32_t>(trail.back().height);
    for (auto it = content.txs.begin(); it != content.txs.end();) {
      WalletTx& record = it->second;
      if (record.height && (!kept || *record.height > *kept)) {
        record.height.reset();
        auto txid = parse_hash_hex(it->first);
        auto decoded = txid ? decoded_txs.find(*txid) : decoded_txs.end();
        if (decoded != decoded_txs.end() && decoded->second.is_coinbase()) {
          decoded_txs.erase(decoded);
          it = content.txs.erase(it);
          continue;
        }
      }
      ++it;
    }
    dirty = true;
    ++change_counter;
  }

  std::uint64_t h = trail.empty() ? 0 : std::uint64_t(trail.back().height) + 1;
  const std::uint64_t tip = chain.tip_height();
  for (std::uint64_t read = 0; read < limit && h <= tip; ++read) {
    const Hash32 id = chain.active[h];
    auto block = chain.read_block(id);
    if (!block) return std::unexpected(block.error());
    if (!*block) break;
    const std::uint32_t height = static_cast<std::uint32_t>(h);
    for (const Transaction& tx : (*block)->transactions)
      apply_tx(tx, true, height, (*block)->header.time);
    trail.push_back({height, hash_to_hex(id)});
    if (trail.size() > kTrailLength) trail.erase(trail.begin());
    dirty = true;
    ++change_counter;
    ++h;
  }
  return h > tip;
}

std::expected<void, std::string> Wallet::record_sent_tx(const Transaction& tx, Amount fee,
                                                        std::string_view note) {
  apply_tx(tx, false, 0, unix_now());
  // A payment of ours always spends our coins, so the record is there.
  if (auto it = content.txs.find(hash_to_hex(tx.txid())); it != content.txs.end()) {
    it->second.fee = fee;
    it->second.note = std::string(note);
  }
  dirty = true;
  ++change_counter;
  return save();
}

std::vector<Hash32> Wallet::recheck_unconfirmed(Chain& chain) {
  struct Offer {
    std::uint64_t time;
    Hash32 txid;
    WalletTx* record;
    const Transaction* tx;
  };
  std::vector<Offer> offers;
  for (auto& [key, record] : content.txs) {
    if (record.height) continue;
    auto txid = parse_hash_hex(key);
    if (!txid) continue;
    auto decoded = decoded_txs.find(*txid);
    if (decoded == decoded_txs.end()) continue;
    offers.push_back({record.time, *txid, &record, &decoded->second});
  }
  std::sort(offers.begin(), offers.end(), [](const Offer& a, const Offer& b) {
    return a.time != b.time ? a.time < b.time : a.txid < b.txid;
  });

  // Parents go before their children: a child offered first would be refused for its
  // missing inputs and marked dead. Transactions of one abandoned block share its time,
  // so the txid order alone often puts a child first. Otherwise the order is kept.
  std::unordered_map<Hash32, std::size_t> position;
  position.reserve(offers.size());
  for (std::size_t i = 0; i < offers.size(); ++i) position.emplace(offers[i].txid, i);
  std::vector<std::uint8_t> placed(offers.size(), 0);
  std::vector<std::size_t> order;
  order.reserve(offers.size());
  std::vector<std::pair<std::size_t, std::size_t>> stack;  // (offer, next input to look at)
  for (std::size_t start = 0; start < offers.size(); ++start) {
    if (placed[start]) continue;
    placed[start] = 1;
    stack.push_back({start, 0});
    while (!stack.empty()) {
      auto& [at, input] = stack.back();
      const std::vector<TxIn>& inputs = offers[at].tx->inputs;
      if (input < inputs.size()) {
        auto parent = position.find(inputs[input++].prevout.txid);
        if (parent != position.end() && !placed[parent->second]) {
          placed[parent->second] = 1;
          stack.push_back({parent->second, 0});
        }
        continue;
      }
      order.push_back(at);
      stack.pop_back();
    }
  }

  std::vector<Hash32> relay;
  for (std::size_t i : order) {
    Offer& offer = offers[i];
    auto accepted = chain.accept_to_mempool(*offer.tx);
    bool dead;
    if (accepted || accepted.error().kind() == ChainError::Kind::AlreadyKnown) {
      relay.push_back(offer.txid);
      dead = false;
    } else if (accepted.error().kind() == ChainError::Kind::Database) {
      continue;
    } else {
      dead = true;
    }
    if (offer.record->dead != dead) {
      offer.record->dead = dead;
      dirty = true;
      ++change_counter;
    }
  }
  return relay;
}

}  // namespace klov
