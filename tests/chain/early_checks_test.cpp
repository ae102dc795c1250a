#include "chain/early_checks.h"

#include <gtest/gtest.h>

#include "funded_chain.h"

namespace klov {
namespace {

using test::FundedChain;

// The coin stored under `at`, as its bytes; empty when absent.
Bytes stored(Chain& chain, const OutPoint& at) {
  auto rx = chain.db.begin_read();
  auto got = rx->get("coins", coin_key(at));
  return got && *got ? **got : Bytes{};
}

TEST(EarlyChecks, LooksUpTheCoinsAndGivesEachTransactionsVerdict) {
  FundedChain s;
  Chain& chain = s.f.chain();
  Transaction good = s.spend(s.coins[0]);
  Transaction bad = s.spend(s.coins[1]);
  bad.outputs[0].value -= 1;  // its signature no longer matches
  const test::OwnedCoin stranger{{Hash32{}, 7}, s.coins[2].out};
  Transaction missing = s.spend(stranger);
  // Spends an output of `good`, made earlier in the same block.
  Transaction inside = s.spend(test::coin_of(good, 0));
  Transaction seen = s.spend(s.coins[3]);
  Block block = s.f.make_block(chain.tip_id(), {good, bad, missing, inside, seen});
  const std::vector<TxIds> ids = transaction_ids(block.transactions);
  const std::uint32_t height = chain.tip_height() + 1;
  std::unordered_set<Hash32> pool_checked{ids[5].wtxid};

  auto early = EarlyChecks::start(chain.db, chain.params.genesis_hash, block, ids, height, pool_checked);
  ASSERT_TRUE(early);
  const Bytes coin0 = stored(chain, s.coins[0].at);
  ASSERT_FALSE(coin0.empty());
  EXPECT_TRUE(early->looked_up_as(1, 0, coin0));
  EXPECT_TRUE(early->looked_up_as(2, 0, stored(chain, s.coins[1].at)));
  // Another encoding of the same coin is another coin: the flag byte reads the same.
  Bytes other = coin0;
  other[4] = 2;
  ASSERT_EQ(decode_coin(other)->coinbase, decode_coin(coin0)->coinbase);
  EXPECT_FALSE(early->looked_up_as(1, 0, other));
  EXPECT_FALSE(early->looked_up_as(1, 1, coin0));  // no such input
  // Not in the coin set: never checked, whatever the switch later takes.
  EXPECT_FALSE(early->looked_up_as(3, 0, stored(chain, s.coins[2].at)));
  const TxOut& made = good.outputs[0];
  EXPECT_TRUE(early->looked_up_as(4, 0, encode_coin(Coin{height, false, made.value, made.version, made.program})));
  EXPECT_FALSE(early->looked_up_as(5, 0, stored(chain, s.coins[3].at)));  // the pool checked it

  EXPECT_TRUE(early->verdict(1));
  EXPECT_EQ(early->verdict(2).error(), ChainError::invalid(std::string(kBadSignatureText)));
  EXPECT_TRUE(early->verdict(4));
}

TEST(EarlyChecks, NoneWhenNothingIsLeftToCheck) {
  FundedChain s;
  Chain& chain = s.f.chain();
  Block block = s.f.make_block(chain.tip_id(), {s.spend(s.coins[0])});
  const std::vector<TxIds> ids = transaction_ids(block.transactions);
  EXPECT_FALSE(EarlyChecks::start(chain.db, chain.params.genesis_hash, block, ids, 102, {ids[1].wtxid}));
  const Block only_coinbase = s.f.make_block(chain.tip_id());
  EXPECT_FALSE(EarlyChecks::start(chain.db, chain.params.genesis_hash, only_coinbase,
                                  transaction_ids(only_coinbase.transactions), 102, {}));
}

// A block whose checks began before it was stored is judged as one checked in the switch:
// coin rules before signatures, a missing coin refused whatever its signature, a bad
// signature refused, and nothing of a refused block left in the coin set.
TEST(EarlyChecks, BlocksOnTheTipAreJudgedAsBefore) {
  FundedChain s;
  Chain& chain = s.f.chain();
  Transaction good = s.spend(s.coins[0]);
  Transaction bad = s.spend(s.coins[1]);
  bad.outputs[0].value -= 1;
  const test::OwnedCoin stranger{{Hash32{}, 7}, s.coins[2].out};
  Transaction inside = s.spend(test::coin_of(good, 0));
  const Hash32 tip = chain.tip_id();
  struct Case {
    std::vector<Transaction> txs;
    Amount fees;
    std::string text;  // empty: connects
  };
  const std::vector<Case> cases = {
      {{good, bad}, 2002, "coinbase pays too much"},
      {{bad, s.spend(stranger)}, 2000, "spends a missing or already spent coin"},
      {{good, bad}, 2001, std::string(kBadSignatureText)},
      {{good, inside, bad}, 2001, std::string(kBadSignatureText)},
      {{good, inside}, 1000, ""},  // inside pays no fee
  };
  for (const Case& c : cases) {
    Block b = s.f.make_block(tip, c.txs, c.fees);
    ASSERT_TRUE(chain.accept_headers(std::span(&b.header, 1)));
    testing::internal::CaptureStderr();
    auto r = chain.accept_block(b);
    const std::string said = testing::internal::GetCapturedStderr();
    if (c.text.empty()) {
      EXPECT_TRUE(r && *r) << said;
      EXPECT_EQ(chain.tip_id(), b.header.hash());
      EXPECT_FALSE(*chain.read_coin(s.coins[0].at));
      EXPECT_TRUE(*chain.read_coin(OutPoint{inside.txid(), 0}));
      continue;
    }
    EXPECT_FALSE(r) << c.text;
    EXPECT_NE(said.find(" is invalid: " + c.text + "\n"), std::string::npos) << said;
    EXPECT_EQ(chain.tip_id(), tip);
    for (const test::OwnedCoin& coin : s.coins) EXPECT_TRUE(*chain.read_coin(coin.at)) << c.text;
  }
}

// Blocks off the tip are checked in the switch alone. A branch that takes over is judged
// on the coin set of the fork, which differs from the tip's: it may spend again what the
// old branch spent, and a bad signature in it keeps the old branch.
TEST(EarlyChecks, ABranchThatTakesOverIsJudgedOnItsOwnCoins) {
  FundedChain s;
  Chain& chain = s.f.chain();
  const Hash32 fork = chain.tip_id();
  s.f.add(s.f.make_block(fork, {s.spend(s.coins[0])}, 1000));
  const Hash32 old_tip = s.f.mine(1);
  Transaction again = s.wallet.spend(chain.params, std::span(&s.coins[0], 1),
                                     {s.wallet.pay(s.quarter - 5000, 1)});
  const Hash32 b1 = s.f.add(s.f.make_block(fork, {again}, 5000, std::nullopt, 599));
  const Hash32 b2 = s.f.add(s.f.make_block(b1, {}, 0, std::nullopt, 599));
  ASSERT_EQ(chain.tip_id(), old_tip);

  Transaction bad = s.spend(s.coins[1]);
  bad.outputs[0].value -= 1;
  struct Case {
    Transaction tx;
    Amount fees;
    bool connects;
  };
  for (const Case& c : {Case{bad, 1001, false}, Case{s.spend(s.coins[1]), 1000, true}}) {
    Block b3 = s.f.make_block(b2, {c.tx}, c.fees, std::nullopt, 599);
    ASSERT_TRUE(chain.accept_headers(std::span(&b3.header, 1)));
    testing::internal::CaptureStderr();
    auto r = chain.accept_block(b3);
    const std::string said = testing::internal::GetCapturedStderr();
    if (!c.connects) {
      EXPECT_FALSE(r);
      EXPECT_NE(said.find(" is invalid: " + std::string(kBadSignatureText)), std::string::npos) << said;
      EXPECT_EQ(chain.tip_id(), old_tip);
      EXPECT_FALSE(*chain.read_coin(OutPoint{again.txid(), 0}));
      continue;
    }
    EXPECT_TRUE(r && *r) << said;
    EXPECT_EQ(chain.tip_id(), b3.header.hash());
    EXPECT_TRUE(*chain.read_coin(OutPoint{again.txid(), 0}));
    EXPECT_FALSE(*chain.read_coin(s.coins[1].at));
  }
}

}  // namespace
}  // namespace klov
