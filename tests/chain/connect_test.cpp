#include <gtest/gtest.h>

#include <map>
#include <random>

#include "chain_fixture.h"
#include "crypto/keys.h"
#include "funded_chain.h"

namespace klov {
namespace {

using test::ChainFixture;
using test::open_output;
using test::spend;

// Hex texts, so that comparisons stay plain string work.
using CoinTable = std::map<std::string, std::string>;

CoinTable coin_table(Chain& c) {
  CoinTable out;
  auto rx = c.db.begin_read();
  EXPECT_TRUE(rx);
  auto walked = rx->for_each("coins", [&](ByteView k, ByteView v) {
    out.emplace(to_hex(k), to_hex(v));
    return true;
  });
  EXPECT_TRUE(walked);
  return out;
}

// Replaces the active tip's branch above `fork` with a longer plain one, so that the
// blocks above the fork are disconnected.
void reorganise_over(ChainFixture& f, const Hash32& fork, int depth) {
  Hash32 parent = fork;
  for (int i = 0; i <= depth; ++i) {
    Block b = f.make_block(parent, {}, 0, std::nullopt, 599);
    parent = f.add(b);
  }
}

class Connect : public ::testing::Test {
 protected:
  const ChainError failed = ChainError::invalid("block failed validation");
  void SetUp() override { f.mine(100); }
  // Adds a block with these transactions on the tip; gives the outcome.
  ChainResult<bool> add(std::vector<Transaction> txs, Amount fees = 0) {
    Block b = f.make_block(f.chain().tip_id(), std::move(txs), fees);
    EXPECT_TRUE(f.chain().accept_headers(std::span(&b.header, 1)));
    last = b.header.hash();
    testing::internal::CaptureStderr();
    auto r = f.chain().accept_block(b);
    stderr_text = testing::internal::GetCapturedStderr();
    return r;
  }
  ChainFixture f;
  Hash32 last;
  std::string stderr_text;
};

TEST_F(Connect, SpendInsideTheBlockAndUndoRestoresTheCoinSet) {
  const CoinTable before = coin_table(f.chain());
  const Hash32 fork = f.chain().tip_id();
  const OutPoint coin = f.coinbase_of(1);
  Transaction a = spend({coin}, {open_output(1'000'000'000, 1), open_output(1'000'000'000, 2)});
  Transaction b = spend({{a.txid(), 0}}, {open_output(900'000'000, 3)});
  ASSERT_EQ(add({a, b}, 600'000'000), true);
  CoinTable after = coin_table(f.chain());
  EXPECT_EQ(after.size(), before.size() + 2);  // a coinbase, a spends one and makes two, b one for one
  reorganise_over(f, fork, 1);
  CoinTable undone = coin_table(f.chain());
  // The branch added two coinbases of its own; the rest is exactly as before the block.
  for (const auto& [k, v] : before) EXPECT_EQ(undone.at(k), v);
  EXPECT_EQ(undone.size(), before.size() + 2);
}

TEST_F(Connect, RuleFailures) {
  const OutPoint c1 = f.coinbase_of(1);
  const OutPoint c2 = f.coinbase_of(2);
  Transaction a = spend({c1}, {open_output(1000)});
  Transaction later = spend({c2}, {open_output(1000)});
  Transaction uses_later = spend({{later.txid(), 0}}, {open_output(500)});
  struct Case {
    std::vector<Transaction> txs;
    Amount fees;
    std::string text;
  };
  std::vector<Case> cases = {
      {{uses_later, later}, 0, "spends a missing or already spent coin"},
      {{a, spend({c1}, {open_output(7)})}, 0, "spends a missing or already spent coin"},
      {{spend({f.coinbase_of(1)}, {open_output(2'500'000'001)})}, 0, "spends more than its inputs"},
      {{spend({c1}, {open_output(2'499'999'000)})}, 1001, "coinbase pays too much"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(add(c.txs, c.fees).error(), failed) << c.text;
    EXPECT_TRUE(f.chain().is_invalid(last)) << c.text;
    EXPECT_NE(stderr_text.find(" is invalid: " + c.text + "\n"), std::string::npos) << stderr_text;
  }
  // Exactly the subsidy plus the fee connects.
  EXPECT_EQ(add({spend({c1}, {open_output(2'499'999'000)})}, 1000), true);
}

TEST_F(Connect, ImmatureCoinbase) {
  // The tip is at 100; the coinbase of height 1 unlocks at 101, that of 2 at 102.
  EXPECT_EQ(add({spend({f.coinbase_of(2)}, {open_output(1)})}).error(), failed);
  EXPECT_TRUE(f.chain().is_invalid(last));
  EXPECT_NE(stderr_text.find("spends an immature coinbase"), std::string::npos);
  EXPECT_EQ(add({spend({f.coinbase_of(1)}, {open_output(1)})}, 2'499'999'999), true);
}

TEST_F(Connect, LockTimeFinality) {
  const std::uint32_t next = f.chain().tip_height() + 1;
  Transaction locked = spend({f.coinbase_of(1)}, {open_output(1)});
  locked.lock_time = next;
  locked.inputs[0].sequence = 0;
  EXPECT_EQ(add({locked}).error(), failed);
  EXPECT_NE(stderr_text.find("transaction is not final"), std::string::npos);
  locked.inputs[0].sequence = 0xFFFFFFFF;
  EXPECT_EQ(add({locked}, 2'499'999'999), true);

  Transaction by_time = spend({f.coinbase_of(2)}, {open_output(1)});
  by_time.inputs[0].sequence = 0;
  by_time.lock_time = static_cast<std::uint32_t>(f.chain().median_time_past(f.chain().tip_id()));
  EXPECT_EQ(add({by_time}).error(), failed);
  by_time.lock_time -= 1;
  EXPECT_EQ(add({by_time}, 2'499'999'999), true);
}

TEST_F(Connect, CoinSetSummary) {
  auto summary = f.chain().coin_set_summary();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->first, 100u);
  EXPECT_EQ(summary->second, std::uint64_t{100} * 2'500'000'000);
  ASSERT_EQ(add({spend({f.coinbase_of(1)}, {open_output(1'000'000'000)})}, 1'500'000'000), true);
  summary = f.chain().coin_set_summary();
  EXPECT_EQ(summary->first, 101u);
  EXPECT_EQ(summary->second, std::uint64_t{101} * 2'500'000'000);
}

// Signatures are checked while the coin set is being changed: a bad one still leaves the
// coin set and the tip as they were, and a coin rule broken further on in the same block
// is still the reason given.
TEST(ConnectSigned, BadSignatureLeavesNothingAndCoinRulesComeFirst) {
  test::FundedChain s;
  Chain& chain = s.f.chain();
  const std::vector<test::OwnedCoin>& from = s.coins;
  std::vector<Transaction> txs;
  for (const test::OwnedCoin& c : from) txs.push_back(s.spend(c));
  txs[1].outputs[0].value -= 1;  // its signature no longer matches: fees are 4,001 in all
  const Hash32 tip = chain.tip_id();
  ChainFixture& f = s.f;

  struct Case {
    Amount fees;
    std::string text;
  };
  for (const Case& c : {Case{4002, "coinbase pays too much"}, Case{4001, std::string(kBadSignatureText)}}) {
    Block b = f.make_block(tip, txs, c.fees);
    ASSERT_TRUE(chain.accept_headers(std::span(&b.header, 1)));
    testing::internal::CaptureStderr();
    auto r = chain.accept_block(b);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r) << c.text;
    EXPECT_NE(said.find(" is invalid: " + c.text + "\n"), std::string::npos) << said;
    EXPECT_EQ(chain.tip_id(), tip);
    for (const test::OwnedCoin& coin : from) EXPECT_TRUE(*chain.read_coin(coin.at)) << c.text;
    EXPECT_FALSE(*chain.read_coin(OutPoint{txs[0].txid(), 0})) << c.text;
  }
}

TEST(ConnectRandom, DisconnectThenConnectIsByteForByte) {
  ChainFixture f;
  f.mine(120);  // the first 20 coinbases are mature
  std::mt19937_64 rng(42);
  std::vector<OutPoint> spendable;
  for (std::uint32_t h = 1; h <= 20; ++h) spendable.push_back(f.coinbase_of(h));
  std::map<OutPoint, Amount> values;
  for (const OutPoint& p : spendable) values[p] = 2'500'000'000;

  const Hash32 fork = f.chain().tip_id();
  const CoinTable at_fork = coin_table(f.chain());
  std::vector<Block> blocks;
  for (int round = 0; round < 6; ++round) {
    std::vector<Transaction> txs;
    for (int t = 0; t < 4 && !spendable.empty(); ++t) {
      const std::size_t pick = rng() % spendable.size();
      const OutPoint from = spendable[pick];
      spendable.erase(spendable.begin() + static_cast<std::ptrdiff_t>(pick));
      const Amount value = values[from];
      Transaction tx = spend({from}, {open_output(value / 2, 1), open_output(value - value / 2, 2)});
      for (std::uint32_t i = 0; i < 2; ++i) {
        spendable.push_back({tx.txid(), i});
        values[{tx.txid(), i}] = tx.outputs[i].value;
      }
      txs.push_back(std::move(tx));
    }
    Block b = f.make_block(f.chain().tip_id(), txs);
    f.add(b);
    blocks.push_back(b);
  }
  const CoinTable at_tip = coin_table(f.chain());
  const Hash32 tip = f.chain().tip_id();

  // A longer plain branch undoes all six; coins of the fork come back exactly.
  reorganise_over(f, fork, 6);
  CoinTable undone = coin_table(f.chain());
  for (const auto& [k, v] : at_fork) EXPECT_EQ(undone.at(k), v);
  // Extending the old branch past it connects the six again.
  Hash32 parent = tip;
  for (int i = 0; i < 2; ++i) parent = f.add(f.make_block(parent, {}, 0, std::nullopt, 601));
  CoinTable again = coin_table(f.chain());
  for (const auto& [k, v] : at_tip) EXPECT_EQ(again.at(k), v);
}

}  // namespace
}  // namespace klov
