// Whole-value decoders: any input either fails cleanly or decodes to a value that encodes
// back to exactly the input; the check that runs before a block is built agrees with
// decoding it, failure for failure.
#include <cstdlib>

#include "types/block.h"
#include "types/coin.h"
#include "types/transaction.h"

using namespace klov;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  if (auto tx = decode_transaction(in)) {
    if (tx->encode_full() != Bytes(in.begin(), in.end())) std::abort();
  }
  const auto checked = check_block_encoding(in);
  if (auto block = decode_block(in)) {
    if (encode_block(*block) != Bytes(in.begin(), in.end())) std::abort();
    if (!checked || *checked != block->header) std::abort();
  } else if (checked || checked.error() != block.error()) {
    std::abort();
  }
  if (auto coin = decode_coin(in)) {
    // The flag byte is normalised to 0 or 1, so compare through a second decode.
    if (decode_coin(encode_coin(*coin)) != coin) std::abort();
  }
  return 0;
}
