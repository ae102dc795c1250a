// The two-stage message that every spending input signs.
#pragma once

#include <cstdint>
#include <span>

#include "types/transaction.h"

namespace klov {

// Once per transaction: the chain id (genesis block id of the running network), the
// txid and every spent output in input order. Covers no witness.
Hash32 sighash_base(const Transaction& tx, const Hash32& chain_id,
                    std::span<const TxOut> spent_outputs);

// Per input: the base and the input's index.
Hash32 input_message(const Hash32& base, std::uint32_t index);

}  // namespace klov
