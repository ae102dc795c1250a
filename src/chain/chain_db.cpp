// Opening chain.db, its readers, and the durable flush at shut-down.
#include <algorithm>
#include <atomic>

#include "chain/chain.h"
#include "platform/parallel.h"

namespace klov {
namespace {

// Opens the chain database, turns its rows into the in-memory header index, and reads blocks and
// coins back out. Opening runs in two stages: one durable write transaction settles tables,
// genesis and format byte, then one scan fills the index, whose entries are sorted, hashed against
// their keys and linked before the stored tip becomes the active chain. Activation runs last
// because it starts from that chain. The readers keep three outcomes apart: a value, none for an
// absent row, and a database error for a store failure or a row that does not decode.
constexpr std::string_view kFormatRefusal =
    "This block chain was made by a test version of Klov from before 0.4.0 and cannot be "
    "used. Delete chain.db from the data folder and open Klov again. Keep wallet.dat.";

ByteView meta_key(std::string_view name) { return as_bytes(name); }

// The bytes under `id` in table "blocks", unchecked.
ChainResult<std::optional<Bytes>> read_stored_bytes(const Store& db, const Hash32& id) {
  auto rx = db.begin_read();
  if (!rx) return std::unexpected(store_error(rx.error()));
  auto got = rx->get("blocks", id.view());
  if (!got) return std::unexpected(store_error(got.error()));
  return std::move(*got);
}

}  // namespace

ChainError store_error(const StoreError& e) { return ChainError::database(e.message); }

// The field order is the one Chain::open reads back, so both must change together. The 93 bytes
// are 88 of header, 4 of height and 1 of flags.
Bytes encode_header_record(const BlockHeader& header, std::uint32_t height, std::uint8_t flags) {
  Bytes out;
  out.reserve(kHeaderRecordSize);
  write_raw(out, header.encode());
  write_u32(out, height);
  write_u8(out, flags);
  return out;
}

std::array<std::uint8_t, 36> coin_key(const OutPoint& outpoint) {
  std::array<std::uint8_t, 36> key;
  std::memcpy(key.data(), outpoint.txid.data(), 32);
  // The top byte goes first: output 258 gives 00 00 01 02 in bytes 32 to 35.
  for (int i = 0; i < 4; ++i) key[32 + i] = static_cast<std::uint8_t>(outpoint.vout >> (24 - 8 * i));
  return key;
}

Chain::Chain(const Params& p, Store store)
    : params(p), last_block_instant(std::chrono::steady_clock::now()), db(std::move(store)) {}

std::expected<Chain, std::string> Chain::open(const Params& params,
                                              const std::filesystem::path& path) {
  auto store = Store::open(path, DB_CACHE_BYTES);
  if (!store) {
    if (store.error().kind == StoreError::Kind::AlreadyOpen)
      return std::unexpected("Another copy of Klov is already using this data folder.");
    return std::unexpected("Cannot open " + path.string() + ": " + store.error().message);
  }
  Chain chain(params, std::move(*store));
  auto fail = [](const ChainError& e) { return std::unexpected(e.display()); };
  auto fail_store = [](const StoreError& e) { return std::unexpected(store_error(e).display()); };

  // Steps that create or reset the file commit together, durably.
  {
    auto tx = chain.db.begin_write(Durability::Full);
    if (!tx) return fail_store(tx.error());
    for (std::string_view table : {"headers", "undo", "coins", "blocks", "meta"})
      if (auto t = tx->open_table(table); !t) return fail_store(t.error());

    auto count = tx->count("headers");
    if (!count) return fail_store(count.error());
    const Hash32& genesis = params.genesis_hash;
    // With a single header the file holds nothing beyond a genesis block, so it can be switched to
    // this network. A longer chain of another network is left untouched here and refused once the
    // index is read.
    if (*count == 1) {
      auto g = tx->get("headers", genesis.view());
      if (!g) return fail_store(g.error());
      if (!*g) {
        // A file whose only header is another network's genesis is made anew for this one.
        for (std::string_view table : {"headers", "blocks", "meta"})
          if (auto c = tx->clear(table); !c) return fail_store(c.error());
        *count = 0;
      }
    }
    if (*count == 0) {
      const BlockHeader& h = params.genesis.header;
      // All three puts run while the list is built, before the first result is tested. Without the
      // tip row the later stage would refuse the file it has just created.
      for (auto put : {tx->put("headers", genesis.view(), encode_header_record(h, 0, FLAG_DATA)),
                       tx->put("blocks", genesis.view(), encode_block(params.genesis)),
                       tx->put("meta", meta_key("tip"), genesis.view())})
        if (!put) return fail_store(put.error());
      *count = 1;
    }
    auto format = tx->get("meta", meta_key("format"));
    if (!format) return fail_store(format.error());
    // A missing format row counts as not current, which is also the case for a file just created
    // or cleared above.
    const bool current = *format && format->value().size() == 1 && (*format)->at(0) == CHAIN_DB_FORMAT;
    if (!current) {
      // Only a file with headers beyond genesis is refused. A format byte of 3 beside 500 headers
      // stops the opening; beside genesis alone it is overwritten with 4.
      if (*count > 1) return fail(ChainError::rejected(std::string(kFormatRefusal)));
      const std::uint8_t byte = CHAIN_DB_FORMAT;
      if (auto put = tx->put("meta", meta_key("format"), ByteView(&byte, 1)); !put)
        return fail_store(put.error());
    }
    if (auto done = tx->commit(); !done) return fail_store(done.error());
  }

  // Rebuild the index from every stored header, parents before children. The entries go
  // straight into the index and are linked afterwards in (height, id) order: a list of
  // records beside the index would double the memory of a long header chain.
  struct Slot {
    std::uint32_t height;  // as stored; linking recomputes it
    // Elements of an unordered_map keep their address when it rehashes, so this pointer stays good
    // while more entries are added. Erasing from the index before linking ends would break it.
    Node* node;
  };
  std::vector<Slot> slots;
  std::optional<Bytes> tip_bytes;
  {
    auto rx = chain.db.begin_scan();
    if (!rx) return fail_store(rx.error());
    // Sized once: growing the index rehashes every entry each time it doubles.
    auto stored = rx->count("headers");
    if (!stored) return fail_store(stored.error());
    chain.index.reserve(*stored);
    slots.reserve(*stored);
    std::optional<ChainError> bad;
    auto walked = rx->for_each("headers", [&](ByteView key, ByteView value) {
      Reader r(value);
      auto header = read_header(r);
      // Each step hands on the error of the one before, so the single test of `flags` covers all
      // three reads.
      auto height = header ? r.read_u32() : Decoded<std::uint32_t>(std::unexpected(header.error()));
      auto flags = height ? r.read_u8() : Decoded<std::uint8_t>(std::unexpected(height.error()));
      if (!flags) {
        // The callback can only answer whether to go on, so the reason for stopping is kept
        // outside it and tested after the walk, apart from the store's own failure.
        bad = ChainError::database(flags.error());
        return false;
      }
      // Must come before the copy below, which takes 32 bytes whatever the key's length.
      if (key.size() != 32) {
        bad = ChainError::database("a stored header has a key of " + std::to_string(key.size()) +
                                   " bytes");
        return false;
      }
      Hash32 id;
      std::memcpy(id.data(), key.data(), 32);
      IndexEntry e;
      e.header = *header;
      e.height = *height;
      e.flags = *flags;
      // Marks the entry as present but not yet linked, so that a child met before its parent is
      // not built on a parent without work or height.
      e.sequence = kUnlinked;
      slots.push_back({*height, &*chain.index.emplace(id, e).first});
      return true;
    });
    if (!walked) return fail_store(walked.error());
    if (bad) return fail(*bad);
    auto tip = rx->get("meta", meta_key("tip"));
    if (!tip) return fail_store(tip.error());
    tip_bytes = std::move(*tip);
  }
  // Arrival order is not part of the stored record, so the tie on height is broken by id: the
  // linking order, and the sequence numbers it hands out, are the same at every open of the same
  // data.
  std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
    return a.height != b.height ? a.height < b.height : a.node->first < b.node->first;
  });
  if (slots.empty() || slots.front().node->first != params.genesis_hash)
    return fail(ChainError::database("this data folder belongs to a different network"));

  // A record whose header is not the one its key names would be served and built on as if
  // it were; hashing them all is cheap beside the walk when spread over the pool.
  std::atomic<std::size_t> first_damaged = slots.size();
  // The workers only read the entries; the one thing they write in common is the atomic. Its
  // starting value, slots.size(), means no damage was found.
  parallel_for(slots.size(), [&](std::size_t i) {
    if (slots[i].node->second.header.hash() == slots[i].node->first) return;
    std::size_t seen = first_damaged.load();
    // Keeps the lowest damaged position. A failed exchange reloads `seen`, and the loop ends once
    // `i` is stored or a lower position is there. If 7 and 3 are both damaged, 3 remains whichever
    // thread is first, so the message names the same header each time.
    while (i < seen && !first_damaged.compare_exchange_weak(seen, i)) {
    }
  });
  if (first_damaged < slots.size())
    return fail(ChainError::database("header " + hash_to_hex(slots[first_damaged].node->first) +
                                     " is damaged"));

  // Linked in height order while the entries lie in the walk's key order: each is a miss
  // in the cache, so the next ones are fetched ahead, and the parent, most often the entry
  // linked just before, is not looked up again.
  constexpr std::size_t kAhead = 8;
  chain.best_headers.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (i + kAhead < slots.size()) __builtin_prefetch(&slots[i + kAhead].node->second.header);
    auto& [id, e] = *slots[i].node;
    if (chain.link_entry(id, e, i ? slots[i - 1].node : nullptr)) continue;
    // Tells the two failures apart: the parent may be in the index but sorted later, as when a
    // child is stored at height 5 and its parent at 6, or it may have no row at all.
    const IndexEntry* parent = chain.entry(e.header.previous);
    return fail(ChainError::database("header " + hash_to_hex(id) +
                                     (parent ? " is stored before its parent" : " has no stored parent")));
  }
  slots = {};

  Hash32 tip;
  // The size is tested before the 32-byte copy. An absent row, one of the wrong length and a tip
  // without a header all end in the same message.
  if (!tip_bytes || tip_bytes->size() != 32) return fail(ChainError::database("chain tip is missing"));
  std::memcpy(tip.data(), tip_bytes->data(), 32);
  if (!chain.entry(tip)) return fail(ChainError::database("chain tip is missing"));

  // tip_id() takes the last element of `active`, so the list has to be filled before anything asks
  // for the tip.
  chain.set_list_tip(chain.active, tip);
  chain.select_best_header();
  // Whether the tip moved does not matter here; only an error stops the opening.
  if (auto activated = chain.activate_best_chain(); !activated) return fail(activated.error());
  chain.update_upgrade_warning();
  return chain;
}

ChainResult<void> Chain::flush() {
  auto tx = db.begin_write(Durability::Full);
  if (!tx) return std::unexpected(store_error(tx.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(store_error(done.error()));
  return {};
}

ChainResult<std::optional<Bytes>> Chain::read_block_bytes(const Hash32& id) const {
  auto bytes = read_stored_bytes(db, id);
  // A failure or an absent row goes back as it is; only a row that exists is decoded.
  if (!bytes || !*bytes) return bytes;
  // The decoded block is used for the check alone and then dropped, so each call costs a full
  // decode and the hashing of every transaction.
  if (auto checked = decode_stored_block(id, **bytes); !checked)
    return std::unexpected(checked.error());
  return bytes;
}

ChainResult<std::optional<Bytes>> Chain::read_block_row(const Hash32& id) const {
  return read_stored_bytes(db, id);
}

ChainResult<std::optional<Block>> Chain::read_block(const Hash32& id) const {
  auto bytes = read_stored_bytes(db, id);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<Block>();
  auto stored = decode_stored_block(id, **bytes);
  if (!stored) return std::unexpected(stored.error());
  // The transaction ids hashed during the check are discarded. A caller that needs them can pair
  // read_block_row with decode_stored_block.
  return std::optional<Block>(std::move(stored->block));
}

// Works in the caller's transaction, so several coins can be read through the same one. A row that
// does not decode is an error rather than none, which keeps a damaged coin from looking like an
// absent one.
ChainResult<std::optional<Coin>> read_coin_in(Txn& txn, const OutPoint& outpoint) {
  const auto key = coin_key(outpoint);
  auto got = txn.get("coins", key);
  if (!got) return std::unexpected(store_error(got.error()));
  if (!*got) return std::optional<Coin>();
  auto coin = decode_coin(**got);
  if (!coin) return std::unexpected(ChainError::database(coin.error()));
  return std::optional<Coin>(std::move(*coin));
}

ChainResult<std::optional<Coin>> Chain::read_coin(const OutPoint& outpoint) const {
  auto rx = db.begin_read();
  if (!rx) return std::unexpected(store_error(rx.error()));
  return read_coin_in(*rx, outpoint);
}

ChainResult<std::pair<std::uint64_t, std::uint64_t>> Chain::coin_set_summary() const {
  auto rx = db.begin_read();
  if (!rx) return std::unexpected(store_error(rx.error()));
  std::uint64_t count = 0, total = 0;
  std::optional<DecodeError> bad;
  // Walks the whole table and decodes every coin, so the cost grows with the coin set. The first
  // bad row ends the walk, and the partial sums are not returned.
  auto walked = rx->for_each("coins", [&](ByteView, ByteView value) {
    auto coin = decode_coin(value);
    if (!coin) {
      bad = coin.error();
      return false;
    }
    ++count;
    total += coin->value;
    return true;
  });
  if (!walked) return std::unexpected(store_error(walked.error()));
  if (bad) return std::unexpected(ChainError::database(*bad));
  return std::pair{count, total};
}

}  // namespace klov
