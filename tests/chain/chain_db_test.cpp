#include <gtest/gtest.h>

#include "chain_fixture.h"

namespace klov {
namespace {

using test::ChainFixture;
using test::TempDir;

// Runs one write transaction on a closed chain.db.
template <class F>
void edit(const std::filesystem::path& path, F&& change) {
  auto store = Store::open(path, 1 << 20);
  ASSERT_TRUE(store) << store.error().message;
  auto tx = store->begin_write(Durability::Full);
  ASSERT_TRUE(tx);
  change(*tx);
  ASSERT_TRUE(tx->commit());
}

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
  EXPECT_EQ(open_error(Params::regtest(), path).rfind("Cannot open " + path.string() + ": ", 0), 0u);
}

TEST(ChainDb, FormatRule) {
  const std::string refusal =
      "This block chain was made by a test version of Klov from before 0.4.0 and cannot be "
      "used. Delete chain.db from the data folder and open Klov again. Keep wallet.dat.";
  for (const Bytes& format : {Bytes{}, Bytes{3}, Bytes{4, 0}}) {
    ChainFixture f;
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
  f.mine(1);
  f.close();
  EXPECT_EQ(open_error(Params::test(), f.db_path()),
            "database error: this data folder belongs to a different network");

  // A file holding only another network's genesis is made anew for this one.
  ChainFixture g;
  g.close();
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
  auto key = coin_key({txid, 1});
  EXPECT_EQ(key[0], 0xAB);
  EXPECT_EQ(to_hex(ByteView(key).subspan(32)), "00000001");
  EXPECT_EQ(to_hex(ByteView(coin_key({txid, 0x01020304})).subspan(32)), "01020304");
}

TEST(ChainDb, EqualHeightsIndexInIdOrder) {
  ChainFixture f;
  Block a = f.make_block(f.chain().tip_id(), {}, 0, std::nullopt, 600);
  Block b = f.make_block(f.chain().tip_id(), {}, 0, std::nullopt, 601);
  ASSERT_TRUE(f.chain().accept_headers(std::span(&a.header, 1)));
  ASSERT_TRUE(f.chain().accept_headers(std::span(&b.header, 1)));
  f.reopen();
  const Hash32 first = std::min(a.header.hash(), b.header.hash());
  const Hash32 second = std::max(a.header.hash(), b.header.hash());
  EXPECT_LT(f.chain().entry(first)->sequence, f.chain().entry(second)->sequence);
  // Equal work: the one indexed first is the best header after a restart.
  EXPECT_EQ(f.chain().best_headers.back(), first);
}

}  // namespace
}  // namespace klov
