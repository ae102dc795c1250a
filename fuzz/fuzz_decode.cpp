// Whole-value decoders: any input either fails cleanly or decodes to a value that encodes
// back to exactly the input; the check that runs before a block is built agrees with
// decoding it, failure for failure. A chain.db block row is read as the chain reads it:
// under the id of its own header it is taken exactly when the header commits to its
// transactions, with their ids; under any other id it is refused as damaged; every
// refusal is a database fault. An input that starts with kChainRowsMark is also a list of
// chain.db rows (see chain_rows.h): Chain::open over a file holding just them either
// refuses with a one-line text or gives a chain whose active list runs from the genesis
// block parent to child and whose tip block reads back as itself or as a database fault.
#include <cstdlib>
#include <filesystem>

#include "chain/chain.h"
#include "chain/store.h"
#include "crypto/merkle.h"
#include "params/params.h"
#include "ser/hex.h"
#include "types/block.h"
#include "types/coin.h"
#include "types/transaction.h"
#include "chain_rows.h"
#include "fuzz_check.h"
#include "fuzz_folder.h"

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
  if (id != other)
    check(
        refused_as(decode_stored_block(other, in), "block " + hash_to_hex(other) + " is damaged"));
  auto stored = decode_stored_block(id, in);
  if (merkle_root(block->transactions) != block->header.merkle_root) {
    check(refused_as(stored, "block " + hash_to_hex(id) + " is damaged"));
    return;
  }
  check(stored.has_value() && stored->block == *block &&
        stored->ids.size() == block->transactions.size());
  for (std::size_t i = 0; i < stored->ids.size(); ++i)
    check(stored->ids[i].txid == block->transactions[i].txid() &&
          stored->ids[i].wtxid == block->transactions[i].wtxid());
}

void check_chain_open(ByteView rows) {
  static const Params params = Params::regtest();
  const std::filesystem::path folder = fuzz::run_folder() / "chain";
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder);
  const std::filesystem::path path = folder / "chain.db";
  {
    auto store = Store::open(path, 1 << 20);
    check(store.has_value());
    auto tx = store->begin_write(Durability::Lowered);
    check(tx.has_value());
    for (std::string_view table : fuzz::kChainTables) check(tx->open_table(table).has_value());
    while (rows.size() >= 4) {
      const std::string_view table = fuzz::kChainTables[rows[0] % fuzz::kChainTables.size()];
      const std::size_t key_size = std::min<std::size_t>(rows[1], rows.size() - 2);
      const ByteView key = rows.subspan(2, key_size);
      rows = rows.subspan(2 + key_size);
      if (rows.size() < 2) break;
      const std::size_t value_size =
          std::min<std::size_t>(rows[0] | std::size_t(rows[1]) << 8, rows.size() - 2);
      check(tx->put(table, key, rows.subspan(2, value_size)).has_value());
      rows = rows.subspan(2 + value_size);
    }
    check(tx->commit().has_value());
  }
  auto chain = Chain::open(params, path);
  if (!chain) {
    check(!chain.error().empty() && chain.error().find('\n') == std::string::npos);
    return;
  }
  check(!chain->active.empty() && chain->active.front() == params.genesis_hash);
  for (std::size_t h = 1; h < chain->active.size(); ++h) {
    const IndexEntry* e = chain->entry(chain->active[h]);
    check(e != nullptr && e->height == h && e->header.previous == chain->active[h - 1]);
  }
  auto tip = chain->read_block(chain->tip_id());
  check(tip ? (!*tip || (*tip)->header.hash() == chain->tip_id())
            : tip.error().kind() == ChainError::Kind::Database);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  if (auto tx = decode_transaction(in)) check(tx->encode_full() == Bytes(in.begin(), in.end()));
  const auto checked = check_block_encoding(in);
  const auto block = decode_block(in);
  if (block) {
    check(encode_block(*block) == Bytes(in.begin(), in.end()));
    check(checked && *checked == block->header);
  } else {
    check(!checked && checked.error() == block.error());
  }
  check_stored_block(in, block);
  if (auto coin = decode_coin(in)) {
    // The flag byte is normalised to 0 or 1, so compare through a second decode.
    check(decode_coin(encode_coin(*coin)) == coin);
  }
  if (size > 0 && data[0] == fuzz::kChainRowsMark) check_chain_open(in.subspan(1));
  return 0;
}
