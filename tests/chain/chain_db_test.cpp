/*
 * Checks what the chain keeps in chain.db and how it answers when those records are damaged,
 * outdated or foreign. The usual course is to build a chain with the fixture, close it, change
 * rows with edit, then open the file again and compare the exact error text. The close is needed
 * because a second opener is refused. The last test flips random bits in copies of the file inside
 * a child process, where a refusal to open is as good as a sound answer but a wrong block is not.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "chain_fixture.h"

namespace klov {
namespace {

using test::ChainFixture;
using test::TempDir;

// Runs one write transaction on a closed chain.db.
template <class F>
void edit(const std::filesystem::path& path, F&& change) {
  // The store is a local, so the file is free again on return and the next Chain::open is not
  // refused.
  auto store = Store::open(path, 1 << 20);
  ASSERT_TRUE(store) << store.error().message;
  auto tx = store->begin_write(Durability::Full);
  ASSERT_TRUE(tx);
  change(*tx);
  ASSERT_TRUE(tx->commit());
}

// Gives "opened" on success, so that success and failure compare as plain strings. The chain it
// opened is closed again on return.
std::string open_error(const Params& p, const std::filesystem::path& path) {
  auto c = Chain::open(p, path);
  return c ? std::string("opened") : c.error();
}

TEST(ChainDb, FreshFileHoldsGenesis) {
  ChainFixture f;
  Chain& c = f.chain();
  EXPECT_EQ(c.active, std::vector<Hash32>{f.params().genesis_hash});
  f.close();
  auto store = Store::open(f.db_path(), 1 << 20);
  ASSERT_TRUE(store);
  auto rx = store->begin_read();
  ASSERT_TRUE(rx);
  const Hash32& g = f.params().genesis_hash;
  EXPECT_EQ(rx->get("headers", g.view()).value(),
            encode_header_record(f.params().genesis.header, 0, FLAG_DATA));
  EXPECT_EQ(rx->get("blocks", g.view()).value(), encode_block(f.params().genesis));
  EXPECT_EQ(rx->get("meta", as_bytes("tip")).value(), Bytes(g.bytes.begin(), g.bytes.end()));
  EXPECT_EQ(rx->get("meta", as_bytes("format")).value(), Bytes{4});
  // Genesis is in the block table, yet its coinbase output is no coin and it has no undo record.
  EXPECT_EQ(rx->count("coins").value(), 0u);
  EXPECT_EQ(rx->count("undo").value(), 0u);
  EXPECT_EQ(rx->count("headers").value(), 1u);
}

TEST(ChainDb, SecondOpenerIsRefused) {
  ChainFixture f;
  EXPECT_EQ(open_error(f.params(), f.db_path()),
            "Another copy of Klov is already using this data folder.");
}

TEST(ChainDb, UnopenablePath) {
  TempDir dir;
  auto path = dir.path() / "missing-folder" / "chain.db";
  // rfind with position 0 is a prefix test; the text after the colon is left open.
  EXPECT_EQ(open_error(Params::regtest(), path).rfind("Cannot open " + path.string() + ": ", 0), 0u);
}

TEST(ChainDb, FormatRule) {
  const std::string refusal =
      "This block chain was made by a test version of Klov from before 0.4.0 and cannot be "
      "used. Delete chain.db from the data folder and open Klov again. Keep wallet.dat.";
  // The cases are a missing row (the empty entry stands for that), another number, and the right
  // number with a byte too many: the row must be the single byte 4.
  for (const Bytes& format : {Bytes{}, Bytes{3}, Bytes{4, 0}}) {
    ChainFixture f;
    // A block beyond the genesis is what turns a wrong format into a refusal; the second half
    // shows the file without one.
    f.mine(1);
    f.close();
    edit(f.db_path(), [&](WriteTxn& tx) {
      if (format.empty()) ASSERT_TRUE(tx.remove("meta", as_bytes("format")));
      else ASSERT_TRUE(tx.put("meta", as_bytes("format"), format));
    });
    EXPECT_EQ(open_error(f.params(), f.db_path()), refusal);
  }
  // With the genesis alone the format is simply written.
  ChainFixture g;
  g.close();
  edit(g.db_path(), [](WriteTxn& tx) { ASSERT_TRUE(tx.put("meta", as_bytes("format"), Bytes{3})); });
  g.reopen();
  g.close();
  auto store = Store::open(g.db_path(), 1 << 20);
  EXPECT_EQ(store->begin_read()->get("meta", as_bytes("format")).value(), Bytes{4});
}

TEST(ChainDb, OtherNetwork) {
  ChainFixture f;
  // Without this block the file would be remade for the other network, as below, instead of
  // refused.
  f.mine(1);
  f.close();
  EXPECT_EQ(open_error(Params::test(), f.db_path()),
            "database error: this data folder belongs to a different network");

  // A file holding only another network's genesis is made anew for this one.
  ChainFixture g;
  g.close();
  // Opened directly, because reopen would use the fixture's regtest parameters.
  auto reopened = Chain::open(Params::test(), g.db_path());
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->tip_id(), Params::test().genesis_hash);
}

TEST(ChainDb, DamagedTipAndHeaders) {
  const Hash32 g = Params::regtest().genesis_hash;
  struct Case {
    std::function<void(WriteTxn&)> change;
    std::string error;
  };
  Hash32 stranger;
  stranger.bytes[5] = 1;
  std::vector<Case> cases = {
      {[](WriteTxn& tx) { ASSERT_TRUE(tx.put("meta", as_bytes("tip"), Bytes(31, 0))); },
       "database error: chain tip is missing"},
      {[](WriteTxn& tx) { ASSERT_TRUE(tx.put("meta", as_bytes("tip"), Bytes(33, 0))); },
       "database error: chain tip is missing"},
      {[&](WriteTxn& tx) { ASSERT_TRUE(tx.put("meta", as_bytes("tip"), stranger.view())); },
       "database error: chain tip is missing"},
      {[](WriteTxn& tx) { ASSERT_TRUE(tx.remove("meta", as_bytes("tip"))); },
       "database error: chain tip is missing"},
      {[&](WriteTxn& tx) {
         Bytes rec = encode_header_record(Params::regtest().genesis.header, 0, FLAG_DATA);
         rec.pop_back();
         ASSERT_TRUE(tx.put("headers", g.view(), rec));
       },
       "database error: decode error: unexpected end of data"},
      {[&](WriteTxn& tx) {
         Bytes rec = encode_header_record(Params::regtest().genesis.header, 0, FLAG_DATA);
         // An extra byte at the end of a header record is tolerated, unlike in a block or coin
         // row, where it is an error. A record one byte short is refused.
         rec.push_back(0xEE);
         ASSERT_TRUE(tx.put("headers", g.view(), rec));
       },
       "opened"},
  };
  for (const Case& c : cases) {
    ChainFixture f;
    f.close();
    edit(f.db_path(), c.change);
    EXPECT_EQ(open_error(f.params(), f.db_path()), c.error);
  }
}

TEST(ChainDb, ReopenKeepsTheChainAndReaders) {
  ChainFixture f;
  const Hash32 tip = f.mine(3);
  f.reopen();
  Chain& c = f.chain();
  EXPECT_EQ(c.tip_id(), tip);
  EXPECT_EQ(c.tip_height(), 3u);
  EXPECT_TRUE(c.is_in_active_chain(tip));
  Hash32 stranger;
  stranger.bytes[1] = 9;
  // A missing row is a successful read with an empty value, so callers must test both the result
  // and the optional inside it.
  EXPECT_FALSE(c.read_block(stranger).value().has_value());
  auto block = c.read_block(tip);
  ASSERT_TRUE(block && *block);
  EXPECT_EQ((*block)->header.hash(), tip);
  const OutPoint out{(*block)->transactions[0].txid(), 0};
  auto coin = c.read_coin(out);
  ASSERT_TRUE(coin && *coin);
  EXPECT_EQ((*coin)->height, 3u);
  EXPECT_TRUE((*coin)->coinbase);
  EXPECT_FALSE(c.read_coin({out.txid, 1}).value().has_value());
  EXPECT_TRUE(c.flush());
}

TEST(ChainDb, CoinKeyIsBigEndianIndex) {
  Hash32 txid;
  txid.bytes[0] = 0xAB;
  // The key is the 32 txid bytes, then the index in four bytes, highest first. Byte order thus
  // follows number order: index 2 sorts before 256, which lowest-first bytes would reverse.
  auto key = coin_key({txid, 1});
  EXPECT_EQ(key[0], 0xAB);
  EXPECT_EQ(to_hex(ByteView(key).subspan(32)), "00000001");
  EXPECT_EQ(to_hex(ByteView(coin_key({txid, 0x01020304})).subspan(32)), "01020304");
}

TEST(ChainDb, EqualHeightsIndexInIdOrder) {
  ChainFixture f;
  Block a = f.make_block(f.chain().tip_id(), {}, 0, std::nullopt, 600);
  Block b = f.make_block(f.chain().tip_id(), {}, 0, std::nullopt, 601);
  // Accepted as a, then b, whichever id is smaller. The restart rebuilds the sequence from the
  // stored headers, and id order then replaces order of arrival.
  ASSERT_TRUE(f.chain().accept_headers(std::span(&a.header, 1)));
  ASSERT_TRUE(f.chain().accept_headers(std::span(&b.header, 1)));
  f.reopen();
  const Hash32 first = std::min(a.header.hash(), b.header.hash());
  const Hash32 second = std::max(a.header.hash(), b.header.hash());
  EXPECT_LT(f.chain().entry(first)->sequence, f.chain().entry(second)->sequence);
  // Equal work: the one indexed first is the best header after a restart.
  EXPECT_EQ(f.chain().best_headers.back(), first);
}

// Damage of one record each, met where the node meets it: at the open, when a block is read
// or served, when a stored block is connected, when a block is disconnected, when a coin is
// read. Each must be a database error, never a fault that stops the program nor an answer
// built on the damaged bytes.
TEST(ChainDb, DamagedRecordsAreDatabaseErrors) {
  struct Chain3 {
    Block b1, b2, b3, b4, b5;  // b1..b3 active; b4 header only, b5 stored and parked under it
    Hash32 id(const Block& b) const { return b.header.hash(); }
  };
  // Heights 1 to 3 connect. b5 is stored while the body of b4 is missing, so accept_block gives
  // false and the tip stays at b3. The last check makes sure that b5 can be read back, as
  // connect_b5 relies on the stored bytes.
  const auto build = [](ChainFixture& f) {
    Chain3 c;
    c.b1 = f.make_block(f.chain().tip_id());
    f.add(c.b1);
    c.b2 = f.make_block(c.b1.header.hash());
    f.add(c.b2);
    c.b3 = f.make_block(c.b2.header.hash());
    f.add(c.b3);
    c.b4 = f.make_block(c.b3.header.hash());
    EXPECT_TRUE(f.chain().accept_headers(std::span(&c.b4.header, 1)));
    c.b5 = f.make_block(c.b4.header.hash());
    EXPECT_TRUE(f.chain().accept_headers(std::span(&c.b5.header, 1)));
    EXPECT_EQ(f.chain().accept_block(c.b5), ChainResult<bool>(false));
    EXPECT_EQ(f.chain().read_block_bytes(c.id(c.b5)).value(), std::optional<Bytes>(encode_block(c.b5)));
    return c;
  };
  const auto hex_of = [](const Block& b) { return hash_to_hex(b.header.hash()); };
  // Does not reopen the fixture: these damages are met by the open itself, and the fixture's
  // reopen would fail the test. The other helpers reopen first, so their damages must get past the
  // open unnoticed.
  const auto open_text = [](ChainFixture& f, const Chain3&) { return open_error(f.params(), f.db_path()); };
  // Opens the damaged file and reads b2 both ways; both must agree.
  const auto read_b2 = [](ChainFixture& f, const Chain3& c) -> std::string {
    f.reopen();
    auto block = f.chain().read_block(c.id(c.b2));
    auto bytes = f.chain().read_block_bytes(c.id(c.b2));
    if (block.has_value() != bytes.has_value()) return "read_block and read_block_bytes disagree";
    // The success texts differ from the expected error texts, so an answer built on damaged bytes
    // fails the comparison.
    if (block) return *block && (**block).header.hash() == c.id(c.b2) ? "read" : "wrong block";
    EXPECT_EQ(block.error(), bytes.error());
    return block.error().display();
  };
  // Stores b4, whose switch connects b4 as given and b5 as read back from the file.
  const auto connect_b5 = [](ChainFixture& f, const Chain3& c) -> std::string {
    f.reopen();
    auto accepted = f.chain().accept_block(c.b4);
    // b4 is sound, but it shares a switch with b5, and a failed switch must leave the tip where it
    // was.
    EXPECT_EQ(f.chain().tip_id(), c.id(c.b3)) << "a failed switch moved the tip";
    return accepted ? "connected" : accepted.error().display();
  };
  // A better branch from b2 makes the switch disconnect b3 with its undo record.
  const auto disconnect_b3 = [](ChainFixture& f, const Chain3& c) -> std::string {
    f.reopen();
    // c3 merely equals b3 in work, so adding it moves nothing. c4 makes this branch the heavier
    // one, and the switch must then undo b3 before it can connect c3.
    const Block c3 = f.make_block(c.id(c.b2), {}, 0, std::nullopt, 601);
    f.add(c3);
    const Block c4 = f.make_block(c3.header.hash());
    EXPECT_TRUE(f.chain().accept_headers(std::span(&c4.header, 1)));
    auto accepted = f.chain().accept_block(c4);
    EXPECT_EQ(f.chain().tip_id(), c.id(c.b3)) << "a failed switch moved the tip";
    return accepted ? "reorganised" : accepted.error().display();
  };
  const auto read_b3_coin = [](ChainFixture& f, const Chain3& c) -> std::string {
    f.reopen();
    auto coin = f.chain().read_coin({c.b3.transactions[0].txid(), 0});
    return coin ? "read" : coin.error().display();
  };
  const auto record = [](const Block& b, std::uint32_t height) {
    return encode_header_record(b.header, height, FLAG_DATA);
  };

  // damage changes one row of the closed file; meet leads the chain to that row and gives the
  // outcome as text. error takes the built chain because a message may name a block id, which is
  // known only after build.
  struct Case {
    const char* what;
    std::function<void(WriteTxn&, const Chain3&)> damage;
    std::function<std::string(ChainFixture&, const Chain3&)> meet;
    std::function<std::string(const Chain3&)> error;
  };
  const std::vector<Case> cases = {
      {"a header whose parent is not stored",
       [&](WriteTxn& tx, const Chain3& c) { ASSERT_TRUE(tx.remove("headers", c.id(c.b1).view())); },
       open_text,
       [&](const Chain3& c) { return "database error: header " + hex_of(c.b2) + " has no stored parent"; }},
      {"a header stored below its parent",
       [&](WriteTxn& tx, const Chain3& c) { ASSERT_TRUE(tx.put("headers", c.id(c.b3).view(), record(c.b3, 1))); },
       open_text,
       [&](const Chain3& c) { return "database error: header " + hex_of(c.b3) + " is stored before its parent"; }},
      {"a header that does not decode",
       [&](WriteTxn& tx, const Chain3& c) {
         Bytes r = record(c.b2, 2);
         r.resize(60);
         ASSERT_TRUE(tx.put("headers", c.id(c.b2).view(), r));
       },
       open_text, [](const Chain3&) { return std::string("database error: decode error: unexpected end of data"); }},
      {"a header whose bytes changed",
       [&](WriteTxn& tx, const Chain3& c) {
         Bytes r = record(c.b2, 2);
         // The row keeps its old key, so the hash of the changed header no longer equals the id it
         // is filed under.
         r[80] ^= 0x01;  // in the nonce
         ASSERT_TRUE(tx.put("headers", c.id(c.b2).view(), r));
       },
       open_text, [&](const Chain3& c) { return "database error: header " + hex_of(c.b2) + " is damaged"; }},
      {"a block whose transaction bytes changed",
       [&](WriteTxn& tx, const Chain3& c) {
         Bytes b = encode_block(c.b2);
         // The header and its hash are untouched, so comparing the id alone would not show this;
         // the transactions no longer match the merkle root.
         b[b.size() - 3] ^= 0x40;  // the coinbase's lock time
         ASSERT_TRUE(tx.put("blocks", c.id(c.b2).view(), b));
       },
       read_b2, [&](const Chain3& c) { return "database error: block " + hex_of(c.b2) + " is damaged"; }},
      {"another block under the key",
       [&](WriteTxn& tx, const Chain3& c) { ASSERT_TRUE(tx.put("blocks", c.id(c.b2).view(), encode_block(c.b3))); },
       read_b2, [&](const Chain3& c) { return "database error: block " + hex_of(c.b2) + " is damaged"; }},
      {"a block that does not decode",
       [&](WriteTxn& tx, const Chain3& c) {
         Bytes b = encode_block(c.b2);
         b.push_back(0);
         ASSERT_TRUE(tx.put("blocks", c.id(c.b2).view(), b));
       },
       read_b2, [](const Chain3&) { return std::string("database error: decode error: trailing data"); }},
      {"a stored block to connect whose bytes changed",
       [&](WriteTxn& tx, const Chain3& c) {
         Bytes b = encode_block(c.b5);
         // This lies past the header, so the id still matches. The outcome is a database error and
         // not an invalid block, since the block behind that id breaks no rule.
         b[kHeaderSize + 10] ^= 0x01;
         ASSERT_TRUE(tx.put("blocks", c.id(c.b5).view(), b));
       },
       connect_b5, [&](const Chain3& c) { return "database error: block " + hex_of(c.b5) + " is damaged"; }},
      {"an undo record one entry too long",
       [&](WriteTxn& tx, const Chain3& c) {
         // b3 has a coinbase alone and spends nothing, so there is no input for this well-formed
         // entry to restore.
         const auto key = coin_key({c.b1.transactions[0].txid(), 0});
         Bytes undo(key.begin(), key.end());
         const Coin coin{1, true, 5, 1, Bytes{1}};
         coin.encode_into(undo);
         ASSERT_TRUE(tx.put("undo", c.id(c.b3).view(), undo));
       },
       disconnect_b3, [](const Chain3&) { return std::string("database error: undo data is damaged"); }},
      {"an undo record cut short",
       [&](WriteTxn& tx, const Chain3& c) { ASSERT_TRUE(tx.put("undo", c.id(c.b3).view(), Bytes(20, 0))); },
       disconnect_b3,
       [](const Chain3&) { return std::string("database error: decode error: unexpected end of data"); }},
      {"a coin row one byte too long",
       [&](WriteTxn& tx, const Chain3& c) {
         const auto key = coin_key({c.b3.transactions[0].txid(), 0});
         Bytes coin = tx.get("coins", key).value().value();
         coin.push_back(0);
         ASSERT_TRUE(tx.put("coins", key, coin));
       },
       read_b3_coin, [](const Chain3&) { return std::string("database error: decode error: trailing data"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ChainFixture f;
    const Chain3 c = build(f);
    f.close();
    edit(f.db_path(), [&](WriteTxn& tx) { k.damage(tx, c); });
    EXPECT_EQ(k.meet(f, c), k.error(c));
  }
}

// Random single-bit flips anywhere in a closed file, each opened on its own copy: whatever
// the store and the chain make of a flip, nothing stops the program, and no block is given
// out under an id that is not its own. Run in a fresh process, so that a fault shows as a
// death of that process rather than of the whole test program.
TEST(ChainDbDeathTest, FlippedBitsNeverStopTheProgramNorPassForSound) {
  // In this style the child runs the test again from its start up to the EXPECT_EXIT, so it mines
  // its own chain and file.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ChainFixture f;
  f.mine(40);
  f.close();
  const std::string sound = test::read_text_file(f.db_path().string());
  const auto flip_all = [&] {
    std::mt19937 rng(20);
    const std::filesystem::path copy = f.db_path().parent_path() / "flipped.db";
    for (int n = 0; n < 40; ++n) {
      std::string bytes = sound;
      const std::size_t bit = rng() % (bytes.size() * 8);
      // The bit number splits into a byte and a place within it: bit 83 is bit 3 of byte 10,
      // flipped with 8.
      bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
      std::filesystem::remove(copy);
      // The temporary stream closes at the end of this statement, so the file is complete before
      // it is opened.
      std::ofstream(copy, std::ios::binary) << bytes;
      auto chain = Chain::open(f.params(), copy);
      if (!chain) continue;
      for (const auto& [id, e] : chain->index)
        if (e.header.hash() != id) {
          std::fprintf(stderr, "bit %zu: header indexed under another id\n", bit);
          std::exit(2);
        }
      for (const Hash32& id : chain->active) {
        auto block = chain->read_block(id);
        auto raw = chain->read_block_bytes(id);
        // An error or a missing block is accepted here. What counts as a lie is a block whose hash
        // is not the id asked for, or raw bytes that do not decode or decode to another id.
        const auto served = raw && *raw ? decode_block(**raw) : Decoded<Block>();
        const bool lie = (block && *block && (**block).header.hash() != id) ||
                         (raw && *raw && (!served || served->header.hash() != id));
        if (lie) {
          std::fprintf(stderr, "bit %zu: block served under another id\n", bit);
          std::exit(2);
        }
      }
    }
    std::exit(0);
  };
  // Exit code 0 is reached after all 40 flips have passed; a lie exits with 2, and a crash ends
  // the child without code 0.
  EXPECT_EXIT(flip_all(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace klov
