// The checks of blocks and transactions that need no chain context, or only the coins a
// transaction spends. Block connection and the memory pool call the same functions, so a
// transaction meets the same rules and texts on both roads. Every refusal is
// ChainError::Invalid unless stated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "types/amount.h"
#include "types/block.h"
#include "types/chain_error.h"
#include "types/coin.h"

namespace klov {

inline constexpr std::size_t MAX_BLOCK_SIZE = 4'000'000;
inline constexpr std::size_t MAX_COINBASE_DATA = 100;
inline constexpr std::uint32_t COINBASE_MATURITY = 100;
inline constexpr std::uint32_t LOCKTIME_THRESHOLD = 500'000'000;

// Size, coinbase shape and height commitment, then check_transaction on every
// transaction. `height` is the block's height from its index entry.
ChainResult<void> check_block_structure(const Block& block, std::uint32_t height);

// Shape, output values and forms, and duplicate or null inputs.
ChainResult<void> check_transaction(const Transaction& tx);

// Maturity and value ranges of the spent coins; gives the fee (inputs minus outputs).
// `spend_height` is the height of the block that would confirm the transaction.
ChainResult<Amount> check_input_values(std::span<const TxOut> outputs,
                                       std::span<const Coin> spent, std::uint32_t spend_height);

// Every input's signature against the coin it spends, on the data-parallel pool.
ChainResult<void> verify_signatures(const Hash32& chain_id, const Transaction& tx,
                                    std::span<const Coin> spent);

// The first spent coin that is a coinbase output still locked at `spend_height`.
std::optional<Coin> find_immature_coinbase(std::span<const Coin> spent,
                                           std::uint32_t spend_height);

// Whether a transaction may be confirmed in a block at `height` whose parent has the
// median time past `mtp`: a lock time not yet reached binds only inputs that are not final.
bool is_final(const Transaction& tx, std::uint32_t height, std::uint64_t mtp);

}  // namespace klov
