// Whole-value decoders: any input either fails cleanly or decodes to a value that encodes
// back to exactly the input. A chain.db block row is read as the chain reads it: under the
// id of its own header it is taken exactly when the header commits to its transactions,
// with their ids; under any other id it is refused as damaged; every refusal is a
// database fault.
#include <cstdlib>

#include "chain/chain.h"
#include "crypto/merkle.h"
#include "ser/hex.h"
#include "types/block.h"
#include "types/coin.h"
#include "types/transaction.h"
#include "fuzz_check.h"

using namespace klov;
using fuzz::check;

namespace {

void check_stored_block(ByteView in, const Decoded<Block>& block) {
  auto refused_as = [](const ChainResult<StoredBlock>& r, const std::string& text) {
    return !r && r.error().kind() == ChainError::Kind::Database && r.error().text() == text;
  };
  Hash32 other;
  other.bytes.fill(0xEE);
  if (!block) {
    check(refused_as(decode_stored_block(other, in), display(block.error())));
    return;
  }
  const Hash32 id = block->header.hash();
  if (id != other) check(refused_as(decode_stored_block(other, in), "block " + hash_to_hex(other) + " is damaged"));
  auto stored = decode_stored_block(id, in);
  if (merkle_root(block->transactions) != block->header.merkle_root) {
    check(refused_as(stored, "block " + hash_to_hex(id) + " is damaged"));
    return;
  }
  check(stored.has_value() && stored->block == *block && stored->ids.size() == block->transactions.size());
  for (std::size_t i = 0; i < stored->ids.size(); ++i)
    check(stored->ids[i].txid == block->transactions[i].txid() &&
          stored->ids[i].wtxid == block->transactions[i].wtxid());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  if (auto tx = decode_transaction(in)) check(tx->encode_full() == Bytes(in.begin(), in.end()));
  const auto block = decode_block(in);
  if (block) check(encode_block(*block) == Bytes(in.begin(), in.end()));
  check_stored_block(in, block);
  if (auto coin = decode_coin(in)) {
    // The flag byte is normalised to 0 or 1, so compare through a second decode.
    check(decode_coin(encode_coin(*coin)) == coin);
  }
  return 0;
}
