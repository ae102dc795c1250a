// Coins, balance and history, computed from the records alone.
#include "wallet/history.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "crypto/address.h"
#include "wallet/internal.h"
#include "wallet/wallet.h"

namespace klov {
namespace {

// A record with its txid and decoded transaction.
struct Entry {
  Hash32 txid;
  // Both pointers borrow from the wallet's own containers, so an entry is good only until the
  // records change; the functions here build the list anew on each call.
  const WalletTx* record;
  const Transaction* tx;
};

// Every record that has its transaction (all of them, by the wallet's invariant), in
// the records' order; dead ones only when asked for.
std::vector<Entry> entries_of(const Wallet& w, bool with_dead) {
  std::vector<Entry> out;
  out.reserve(w.content.txs.size());
  for (const auto& [key, record] : w.content.txs) {
    if (record.dead && !with_dead) continue;
    auto txid = parse_txid_key(key);
    if (!txid) continue;
    auto decoded = w.decoded_txs.find(*txid);
    if (decoded == w.decoded_txs.end()) continue;
    out.push_back({*txid, &record, &decoded->second});
  }
  return out;
}

// The outpoints that live records spend, confirmed or not: an open-addressing table of
// at least twice their number, built once per call. A dead record spends nothing: its
// coins are free again. Slots come from the keyed std::hash<OutPoint>: the file and
// every payer choose these prevouts.
class SpentSet {
 public:
  explicit SpentSet(const std::vector<Entry>& live) {
    std::size_t count = 0;
    for (const Entry& e : live) count += e.tx->inputs.size();
    // A power of two, so that masking a hash gives a slot. The table ends up at most half full: 8
    // inputs keep 16 slots, 9 need 18 and get 32.
    std::size_t size = 16;
    while (size < 2 * count) size *= 2;
    mask_ = size - 1;
    slots_.resize(size);
    used_.resize(size);
    for (const Entry& e : live)
      for (const TxIn& in : e.tx->inputs) insert(in.prevout);
  }
  bool contains(const OutPoint& p) const {
    // Linear probing, wrapping at the end through the mask. At least half of the slots stay
    // unused, so a search for an absent outpoint meets an unused one and stops.
    for (std::size_t i = slot(p);; i = (i + 1) & mask_) {
      if (!used_[i]) return false;
      if (slots_[i] == p) return true;
    }
  }

 private:
  std::size_t slot(const OutPoint& p) const { return std::hash<OutPoint>()(p) & mask_; }
  void insert(const OutPoint& p) {
    std::size_t i = slot(p);
    while (used_[i] && !(slots_[i] == p)) i = (i + 1) & mask_;
    slots_[i] = p;
    used_[i] = 1;
  }
  std::vector<OutPoint> slots_;
  std::vector<std::uint8_t> used_;
  std::size_t mask_ = 0;
};

CoinState state_of(const Transaction& tx, const WalletTx& record, std::uint32_t tip_height) {
  if (record.height) {
    // With a coinbase at height 500 and the tip at 598, 599 < 600 keeps it immature; at tip 599
    // the next block is 600 and it may be spent. The sums are 64-bit so that large heights cannot
    // wrap.
    if (tx.is_coinbase() &&
        std::uint64_t(tip_height) + 1 < std::uint64_t(*record.height) + kWalletMaturity)
      return CoinState::Immature;
    return CoinState::Available;
  }
  // Unconfirmed: the change of our own payment can be spent at once; money from others
  // waits for a block.
  return record.fee ? CoinState::Available : CoinState::Pending;
}

// Calls f(outpoint, output, derivation index, state) for every coin, copying nothing.
template <class F>
void for_each_coin(const Wallet& w, std::uint32_t tip_height, F&& f) {
  // Dead records are left out on both sides: their outputs are no coins and their inputs spend
  // nothing. The spent set has to be complete before the walk, since a spender may come after the
  // transaction it spends.
  const std::vector<Entry> live = entries_of(w, false);
  const SpentSet spent(live);
  for (const Entry& e : live) {
    const CoinState state = state_of(*e.tx, *e.record, tip_height);
    for (std::uint32_t i = 0; i < e.tx->outputs.size(); ++i) {
      auto index = w.index_of_output(e.tx->outputs[i]);
      if (!index) continue;
      const OutPoint at{e.txid, i};
      if (spent.contains(at)) continue;
      f(at, e.tx->outputs[i], *index, state);
    }
  }
}

std::uint32_t confirmations_of(const WalletTx& record, std::uint32_t tip_height) {
  if (!record.height) return 0;
  // Tip 100 and height 100 give 1. A record above the tip, such as height 101 with tip 99, comes
  // out as -1 and is held at 0, which is why the arithmetic is signed.
  const std::int64_t c = std::int64_t(tip_height) + 1 - std::int64_t(*record.height);
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(c, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Needed because a transaction may have inputs that are not the wallet's: own inputs of 5 against
// outputs of 8 give a fee of 0, not a negative or wrapped amount.
Amount minus_or_zero(Amount a, Amount b) { return a > b ? a - b : 0; }

}  // namespace

bool history_before(const HistoryRow& a, const HistoryRow& b) {
  if (a.confirmations != b.confirmations) return a.confirmations < b.confirmations;
  if (a.time != b.time) return a.time > b.time;
  // Different txids never tie, so std::sort, which is not stable, still gives one order.
  return a.txid < b.txid;
}

std::vector<WalletCoin> Wallet::coins(std::uint32_t tip_height) const {
  std::vector<WalletCoin> out;
  for_each_coin(*this, tip_height,
                [&](const OutPoint& at, const TxOut& output, std::uint32_t index, CoinState state) {
                  out.push_back({output, at, index, state});
                });
  return out;
}

Balance Wallet::balance(std::uint32_t tip_height) const {
  Balance b;
  // The same walk as coins(), so the three totals add up to exactly the coins listed for that tip
  // height.
  for_each_coin(*this, tip_height,
                [&](const OutPoint&, const TxOut& output, std::uint32_t, CoinState state) {
                  switch (state) {
                    case CoinState::Available:
                      b.available += output.value;
                      break;
                    case CoinState::Pending:
                      b.pending += output.value;
                      break;
                    case CoinState::Immature:
                      b.immature += output.value;
                      break;
                  }
                });
  return b;
}

std::vector<HistoryRow> Wallet::history(std::uint32_t tip_height) const {
  std::vector<HistoryRow> rows;
  rows.reserve(content.txs.size());
  for (const Entry& e : entries_of(*this, true)) {
    const Transaction& tx = *e.tx;
    const WalletTx& record = *e.record;
    HistoryRow row;
    row.txid = hash_to_hex(e.txid);
    row.time = record.time;
    row.confirmations = confirmations_of(record, tip_height);
    row.note = record.note;
    row.dead = record.dead;

    Amount own_out = 0, all_out = 0;
    // Outputs are told apart by owner, not by place: prepare_payment puts its change on a random
    // side of the payment.
    const TxOut* first_other = nullptr;
    std::optional<std::uint32_t> first_own;
    for (const TxOut& out : tx.outputs) {
      all_out += out.value;
      if (auto index = index_of_output(out)) {
        own_out += out.value;
        if (!first_own) first_own = index;
      } else if (!first_other) {
        first_other = &out;
      }
    }

    const bool coinbase = tx.is_coinbase();
    Amount spent = 0;
    if (!coinbase)
      for (const TxIn& in : tx.inputs)
        if (const TxOut* out = own_output(in.prevout)) spent += out->value;

    if (coinbase) {
      row.kind = "mined";
      row.credit = own_out;
    } else if (spent > 0) {
      // Own inputs of 100,000 that pay 60,000 away and return 25,278 give a fee of 100,000 -
      // 85,278 = 14,722 and a debit of 100,000 - 25,278 = 74,722, the payment plus its fee.
      row.fee = minus_or_zero(spent, all_out);
      row.debit = minus_or_zero(spent, own_out);
      if (!first_other) {
        row.kind = "to self";
      } else {
        row.kind = "sent";
        // The address text is the key into the contacts, so a contact is found only if it is
        // stored in the very spelling that encode_address gives.
        row.counterparty = encode_address(hrp, first_other->version, first_other->program);
        if (auto contact = content.contacts.find(row.counterparty);
            contact != content.contacts.end())
          row.counterparty = contact->second;
      }
    } else {
      row.kind = "received";
      row.credit = own_out;
      if (first_own)
        if (auto label = content.labels.find(*first_own); label != content.labels.end())
          row.counterparty = label->second;
    }
    // Agrees with state_of for a confirmed coinbase: height 500 and tip 598 give 99 confirmations,
    // still immature, and tip 599 gives 100.
    row.mature = !(coinbase && row.confirmations < kWalletMaturity);
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), history_before);
  return rows;
}

nlohmann::json history_row_json(const HistoryRow& row) {
  // nlohmann::json keeps an object's keys in a std::map: they come out in byte order.
  return nlohmann::json{
      {"txid", row.txid},
      {"time", row.time},
      {"confirmations", row.confirmations},
      {"kind", row.kind},
      {"counterparty", row.counterparty},
      {"note", row.note},
      {"debit", row.debit},
      {"credit", row.credit},
      {"fee", row.fee},
      {"mature", row.mature},
      {"dead", row.dead},
  };
}

}  // namespace klov
