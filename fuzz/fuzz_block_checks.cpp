// The context-free checks on whatever random bytes decode to: the first four bytes are a
// block height (little-endian), the rest is read both as a block and as a transaction.
// The checks must refuse cleanly, with a consensus refusal, or accept; what a block
// check accepts must have the shape it promises.
#include <cstdlib>

#include "chain/checks.h"
#include "types/block.h"
#include "types/transaction.h"

using namespace klov;

namespace {

// Every refusal of these checks is a broken consensus rule.
bool checked(const ChainResult<void>& r) {
  if (!r && r.error().kind() != ChainError::Kind::Invalid) std::abort();
  return r.has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t height = std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 |
                               std::uint32_t(data[2]) << 16 | std::uint32_t(data[3]) << 24;
  const ByteView body(data + 4, size - 4);

  if (auto block = decode_block(body)) {
    const bool accepted = checked(check_block_structure(*block, height));
    bool every_tx = true;
    for (const Transaction& tx : block->transactions)
      every_tx = checked(check_transaction(tx)) && every_tx;
    if (accepted) {
      // A decoded block encodes to exactly `body`, so its size is the body's.
      const auto& txs = block->transactions;
      if (!every_tx || body.size() > MAX_BLOCK_SIZE || !txs[0].is_coinbase() ||
          txs[0].lock_time != height)
        std::abort();
      for (std::size_t i = 1; i < txs.size(); ++i)
        if (txs[i].is_coinbase()) std::abort();
    }
  }
  if (auto tx = decode_transaction(body)) checked(check_transaction(*tx));
  return 0;
}
