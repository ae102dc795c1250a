// What the user sees of the wallet's money: its unspent coins with their states, the
// three balance totals and the rows of its history. All of it is computed on demand from
// the wallet's own records and the tip height the caller read under the chain lock; the
// coin set and the memory pool are never asked.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "types/amount.h"
#include "types/transaction.h"

namespace klov {

// A coinbase output may be spent in a block this many blocks above its own.
inline constexpr std::uint32_t kWalletMaturity = 100;

enum class CoinState : std::uint8_t {
  Available = 0,  // confirmed (mature), or the change of the wallet's own payment
  Pending = 1,    // unconfirmed, from somebody else
  Immature = 2,   // a confirmed coinbase while tip + 1 < its height + 100
};

// An unspent output of the wallet.
struct WalletCoin {
  TxOut output;
  OutPoint outpoint;
  std::uint32_t index = 0;  // derivation index of its program
  CoinState state = CoinState::Available;
  friend bool operator==(const WalletCoin&, const WalletCoin&) = default;
};

// Base-unit totals of the coins, by state.
struct Balance {
  Amount available = 0;
  Amount pending = 0;
  Amount immature = 0;
  friend bool operator==(const Balance&, const Balance&) = default;
};

// One transaction of the wallet as the history shows it.
struct HistoryRow {
  std::string txid;                 // 64 hex digits
  std::uint64_t time = 0;           // unix seconds of the first recording
  std::uint32_t confirmations = 0;  // 0 while unconfirmed, else tip + 1 - block height
  std::string kind;                 // "received", "to self", "sent" or "mined"
  std::string counterparty;         // sent: contact name or address; received: label
  std::string note;
  Amount debit = 0;    // what left the wallet, fee included
  Amount credit = 0;   // what came in (received and mined only)
  Amount fee = 0;      // of a payment the wallet made; else 0
  bool mature = true;  // false only for a coinbase under 100 confirmations
  bool dead = false;   // the pool refused it at its last offer
  friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};

// The history's order: confirmations ascending (unconfirmed first), then time
// descending, then txid text ascending byte by byte.
bool history_before(const HistoryRow& a, const HistoryRow& b);

// The row as the RPC sends it: the eleven fields under their names, amounts as JSON
// integers in base units, flags as booleans; keys in byte order ("confirmations",
// "counterparty", "credit", "dead", "debit", "fee", "kind", "mature", "note", "time",
// "txid"). Never fails.
nlohmann::json history_row_json(const HistoryRow& row);

}  // namespace klov
