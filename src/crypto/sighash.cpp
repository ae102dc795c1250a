/*
 * Builds the message an input signs in two steps: a base hash shared by the transaction's inputs,
 * then a short hash adding the input's index.
 */
#include "crypto/sighash.h"

#include "crypto/sha2.h"

namespace klov {

Hash32 sighash_base(const Transaction& tx, const Hash32& chain_id,
                    std::span<const TxOut> spent_outputs) {
  Bytes spent;
  for (const TxOut& o : spent_outputs) write_txout(spent, o);
  const Hash32 txid = tx.txid();
  // Parts are joined without lengths; only the last varies in size, so the boundaries stay
  // unambiguous.
  return tagged_hash("klov/sighash-base", {chain_id.view(), txid.view(), spent});
}

Hash32 input_message(const Hash32& base, std::uint32_t index) {
  std::uint8_t le[4];
  store_le32(le, index);
  return tagged_hash("klov/sighash", {base.view(), ByteView(le, 4)});
}

}  // namespace klov
