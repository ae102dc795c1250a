/*
 * Drives the chain's memory pool with signed spends of mined coinbases and checks what is
 * accepted, what is refused and with which error, and what is evicted or expires. Most
 * transactions go through accept_to_mempool, and the tests then look at the pool's entries, its
 * total size and the set of seen wtxids. Two tests also run the split path, where
 * precheck_for_pool judges first and a CoinReader on its own database connection judges against
 * the coins. Filler entries are put straight into the pool where a test needs huge sizes or an
 * entry time of 0. The fake clock is a global that the expiry tests move by hand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include "chain/checks.h"
#include "chain/coin_reader.h"
#include "mempool/signed_chain.h"

namespace klov {
namespace {

using test::g_fake_now;
using test::SignedChain;
using test::Spendable;
using Kind = ChainError::Kind;

// Tip at height 108, so the next block is 109: coinbases of heights 1 to 9 are spendable
// and the one of height 10 unlocks at block 110.
class PoolAccept : public ::testing::Test {
 protected:
  void SetUp() override { f.mine_to_key(108); }

  Chain& chain() { return f.chain(); }
  Spendable coin(std::uint32_t height) { return f.coinbase_coin(height); }
  // Time locks are compared with the median time past of the tip, so the lock cases are built from
  // this value and not from the clock.
  std::uint64_t mtp() { return chain().median_time_past(chain().tip_id()); }

  // GoogleTest builds a new fixture object for each test, so a coin spent in one test is unspent
  // again in the next.
  SignedChain f;
};

TEST_F(PoolAccept, AcceptsAndRecordsTheEntry) {
  const Transaction tx = f.spend_paying({coin(1)}, 3);
  auto accepted = chain().accept_to_mempool(tx);
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(*accepted, tx.txid());

  const MempoolEntry* e = chain().mempool.get(tx.txid());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->tx, tx);
  EXPECT_EQ(e->size, tx.encode_full().size());
  // The second argument of spend_paying is a fee per byte, so a rate of 3 must be recorded as
  // three times the encoded size.
  EXPECT_EQ(e->fee, 3 * e->size);
  EXPECT_EQ(e->time, g_fake_now);
  EXPECT_EQ(chain().mempool.spenders.at(coin(1).at), tx.txid());
  EXPECT_TRUE(chain().seen_wtxids.contains(tx.wtxid()));

  // Known by txid: nothing else is judged, not even a broken signature.
  Transaction broken = tx;
  // The txid does not cover the witnesses, so this copy still has the txid of the pooled
  // transaction although its signature is now wrong.
  broken.witnesses[0].signature[10] ^= 1;
  for (const Transaction& again : {tx, broken}) {
    auto refused = chain().accept_to_mempool(again);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::AlreadyKnown);
  }
  EXPECT_EQ(chain().mempool.size(), 1u);
}

TEST_F(PoolAccept, RefusalsInOrderChangeNothing) {
  // P spends coin 1 into a plain output and an output of version 1.
  Transaction p = f.spend_signed({coin(1)}, {f.pay(1'000'000'000), TxOut{1'000'000, 1, {7}}});
  ASSERT_TRUE(chain().accept_to_mempool(p));
  const Spendable pool_v1 = SignedChain::output_of(p, 1);
  OutPoint nowhere{Hash32{}, 3};
  nowhere.txid.bytes[5] = 9;

  // A signature covers the transaction's fields, so a changed version needs new signatures if the
  // version is to be the only fault.
  const auto resign = [&](Transaction tx, std::vector<Spendable> from) {
    return f.sign(std::move(tx), from);
  };
  const Amount c2 = coin(2).out.value;

  // The transaction is made by a function, so it is built only when the loop reaches its case. The
  // lambdas capture locals by reference, which works because the loop runs in the same scope.
  struct Case {
    const char* name;
    std::function<Transaction()> make;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"coinbase",
       [&] {
         Transaction cb = f.spend_signed({coin(2)}, {f.pay(50'000)});
         cb.inputs[0].prevout = OutPoint::null();
         return cb;
       },
       Kind::Invalid, "loose coinbase transaction"},
      {"no outputs", [&] { return f.spend_signed({coin(2)}, {}); }, Kind::Invalid,
       "malformed transaction"},
      {"duplicate input", [&] { return f.spend_paying({coin(2), coin(2)}); }, Kind::Invalid,
       "null or duplicate input"},
      {"version 2",
       [&] {
         Transaction tx = f.spend_paying({coin(2)});
         tx.version = 2;
         return resign(tx, {coin(2)});
       },
       Kind::Rejected, "non-standard transaction version"},
      {"dust", [&] { return f.spend_signed({coin(2)}, {f.pay(c2 - 100'000), f.pay(9'999)}); },
       Kind::Rejected, "output below the dust limit"},
      {"height lock", [&] { return f.spend_signed({coin(2)}, {f.pay(c2 - 100'000)}, 109, 0); },
       Kind::Rejected, "transaction is not final yet"},
      {"time lock",
       [&] {
         // The lock equals the median time past and must be below it to be final. The sequence is
         // one short of 0xFFFFFFFF, which keeps the lock in force.
         return f.spend_signed({coin(2)}, {f.pay(c2 - 100'000)}, std::uint32_t(mtp()), 0xFFFFFFFE);
       },
       Kind::Rejected, "transaction is not final yet"},
      {"pool double spend", [&] { return f.spend_paying({coin(2), coin(1)}); }, Kind::Rejected,
       "this Klov is already being spent by another payment"},
      {"missing", [&] { return f.spend_paying({coin(2), Spendable{nowhere, f.pay(5'000'000)}}); },
       Kind::MissingInputs, ""},
      {"unknown output type", [&] { return f.spend_paying({coin(2), pool_v1}); }, Kind::Rejected,
       "spends an output type this version does not know"},
      {"immature", [&] { return f.spend_paying({coin(2), coin(10)}); }, Kind::Rejected,
       "mined Klov unlocks at block 110"},
      {"overspend", [&] { return f.spend_signed({coin(2)}, {f.pay(c2 + 1)}); }, Kind::Invalid,
       "spends more than its inputs"},
      {"fee one below size", [&] { return f.spend_paying({coin(2)}, 1, 1, -1); }, Kind::Rejected,
       "fee too low"},
      {"bad signature",
       [&] {
         Transaction tx = f.spend_paying({coin(2)});
         // The public key still hashes to the coin's program, so only the signature check can
         // refuse this one.
         tx.witnesses[0].signature[100] ^= 0x40;
         return tx;
       },
       Kind::Invalid, "bad signature"},
      {"other key",
       [&] {
         Transaction tx = f.spend_paying({coin(2)});
         tx.witnesses[0].pubkey[0] ^= 1;
         return tx;
       },
       Kind::Invalid, "public key does not match the coin"},
      // The first failure wins.
      {"version 2 and missing",
       [&] {
         // Not signed again, unlike the plain version 2 case: the version is refused before coins
         // or signatures are looked at.
         Transaction tx = f.spend_paying({Spendable{nowhere, f.pay(5'000'000)}});
         tx.version = 2;
         return tx;
       },
       Kind::Rejected, "non-standard transaction version"},
      {"not final and double spend",
       [&] { return f.spend_signed({coin(1)}, {f.pay(100'000)}, 200, 0); }, Kind::Rejected,
       "transaction is not final yet"},
      {"immature and fee too low", [&] { return f.spend_paying({coin(10)}, 1, 1, -1); },
       Kind::Rejected, "mined Klov unlocks at block 110"},
      {"fee too low and bad signature",
       [&] {
         // The last argument shifts the fee by -1, to one below the transaction's size. The broken
         // signature must stay unreported because the fee is judged first.
         Transaction tx = f.spend_paying({coin(2)}, 1, 1, -1);
         tx.witnesses[0].signature[100] ^= 0x40;
         return tx;
       },
       Kind::Rejected, "fee too low"},
  };

  // The same verdicts from the precheck and coins read on a connection of their own, but
  // for the signatures, which only the chain judges.
  auto reader = CoinReader::open(f.db_path());
  ASSERT_TRUE(reader);
  // These strings must match the case names above. A signature case missing from this set would be
  // expected to fail in the split path too, where no signature is checked.
  const std::set<std::string> judged_by_the_chain = {"bad signature", "other key"};
  // A copy taken after P was accepted, so it already holds P's wtxid and a refusal must leave the
  // set equal to it.
  const auto seen_before = chain().seen_wtxids;
  for (const Case& c : cases) {
    const Transaction tx = c.make();
    auto refused = chain().accept_to_mempool(tx);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind(), c.kind) << c.name;
    EXPECT_EQ(refused.error().text(), c.text) << c.name;
    EXPECT_EQ(chain().mempool.size(), 1u) << c.name;
    EXPECT_EQ(chain().seen_wtxids, seen_before) << c.name;

    // Stays empty when both the precheck and the reader let the transaction through. The reader
    // needs the precheck's result, so it is asked only when that succeeded.
    std::optional<ChainError> split;
    if (auto pre = chain().precheck_for_pool(tx); !pre) split = pre.error();
    else split = reader->refusal(tx, *pre);
    if (judged_by_the_chain.contains(c.name)) EXPECT_FALSE(split) << c.name;
    else EXPECT_EQ(split, refused.error()) << c.name;
  }
}

// The reader judges only against the coin set of the precheck's tip: once a block has
// moved the tip it leaves the verdict to the chain.
TEST_F(PoolAccept, TheReaderJudgesOnlyAtThePrechecksTip) {
  auto reader = CoinReader::open(f.db_path());
  ASSERT_TRUE(reader);
  const Transaction tx = f.spend_paying({coin(10)});
  auto pre = chain().precheck_for_pool(tx);
  ASSERT_TRUE(pre);
  // The precheck passes an immature spend, since maturity depends on the coin's height and is
  // found by the reader. The next block is 109 here, one too early for the coin of height 10.
  EXPECT_EQ(reader->refusal(tx, *pre), ChainError::rejected("mined Klov unlocks at block 110"));
  f.mine_to_key(1);
  // The same old precheck result now gives no refusal because its tip is no longer the current
  // one, not because the coin was found mature.
  EXPECT_EQ(reader->refusal(tx, *pre), std::nullopt);
  auto now = chain().precheck_for_pool(tx);
  ASSERT_TRUE(now);
  // With a new precheck the reader does judge, and finds the coin spendable in block 110.
  EXPECT_EQ(reader->refusal(tx, *now), std::nullopt);
  EXPECT_TRUE(chain().accept_to_mempool(tx));
}

TEST_F(PoolAccept, BoundariesThatPass) {
  Transaction p = f.spend_paying({coin(1)}, 2, 2);
  ASSERT_TRUE(chain().accept_to_mempool(p));
  // Also used as the value of coins 3 to 6, so the cases rely on those coinbases paying the same
  // amount.
  const Amount v = coin(2).out.value;

  struct Case {
    const char* name;
    std::function<Transaction()> make;
  };
  const std::vector<Case> cases = {
      {"height lock one below the next height",
       [&] { return f.spend_signed({coin(2)}, {f.pay(v - 100'000)}, 108, 0); }},
      {"height lock reached but every input final",
       [&] { return f.spend_signed({coin(3)}, {f.pay(v - 100'000)}, 109, 0xFFFFFFFF); }},
      {"time lock one below the median time past",
       [&] { return f.spend_signed({coin(4)}, {f.pay(v - 100'000)}, std::uint32_t(mtp() - 1), 0); }},
      {"time lock reached but every input final",
       [&] { return f.spend_signed({coin(5)}, {f.pay(v - 100'000)}, std::uint32_t(mtp())); }},
      {"fee equal to the size, an output of exactly the dust limit",
       [&] {
         Transaction tx = f.spend_signed({coin(6)}, {f.pay(0), f.pay(10'000)});
         // The first output was a placeholder of 0 so that the size could be measured. Inputs of v
         // less outputs of v - size leave a fee of exactly the size, and the new value then needs
         // a new signature.
         tx.outputs[0].value = v - 10'000 - tx.full_size();
         return f.sign(tx, {coin(6)});
       }},
      // A pool output is a coin of the next height and no coinbase.
      {"spending a pool output", [&] { return f.spend_paying({SignedChain::output_of(p, 1)}); }},
  };
  for (const Case& c : cases) {
    const Transaction tx = c.make();
    auto accepted = chain().accept_to_mempool(tx);
    EXPECT_TRUE(accepted) << c.name << ": " << accepted.error().display();
  }
  // Accepted transactions stay in the pool, so the cases must spend different coins: 2 to 6 and
  // one output of P make six entries, and P itself is the one added.
  EXPECT_EQ(chain().mempool.size(), cases.size() + 1);

  // The coinbase of height 10 unlocks at the block of height 110.
  f.mine_to_key(1);
  auto matured = chain().accept_to_mempool(f.spend_paying({coin(10)}));
  EXPECT_TRUE(matured) << matured.error().display();
}

// A signed spend of exactly `size` bytes: plain outputs, then a version-1 output whose
// program takes up the last few bytes.
Transaction spend_of_size(SignedChain& f, const Spendable& from, std::size_t size) {
  // The size must be at least that of this two-output start, signature included, because the
  // subtraction below is unsigned and would wrap.
  Transaction tx = f.spend_signed({from}, {f.pay(0), TxOut{20'000, 1, {}}});
  const std::size_t plain = f.pay(0).program.size() + 10;  // value, version, length, program
  // Whole plain outputs that fit in the remaining bytes. With a 28-byte program each takes 38
  // bytes, so a 1,000,000-byte transaction gets roughly 26,000 of them.
  std::size_t n = (size - tx.full_size()) / plain;
  tx.outputs.insert(tx.outputs.begin() + 1, n, f.pay(20'000));
  // The longer output count may overshoot by a byte or two.
  for (; tx.full_size() > size; --n) tx.outputs.erase(tx.outputs.begin() + 1);
  // The gap left is smaller than about one plain output, so the program's length still fits the
  // single byte already counted and the size grows by exactly the gap.
  tx.outputs.back().program.resize(size - tx.full_size());
  // The n plain outputs and the version-1 output hold 20,000 each, and 2 per byte is left as fee.
  // This is right only because the loop above lowers n with each output it erases.
  tx.outputs[0].value = from.out.value - 20'000 * (n + 1) - 2 * size;
  tx = f.sign(tx, {from});
  EXPECT_EQ(tx.full_size(), size);
  return tx;
}

TEST_F(PoolAccept, SizeLimitOfRelay) {
  auto largest = chain().accept_to_mempool(spend_of_size(f, coin(1), 1'000'000));
  EXPECT_TRUE(largest) << largest.error().display();
  auto too_large = chain().accept_to_mempool(spend_of_size(f, coin(2), 1'000'001));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), ChainError::rejected("transaction too large to relay"));
}

TEST_F(PoolAccept, AncestorLimit) {
  // A line of 26 pool transactions: the last has 25 in-pool ancestors.
  Spendable at = coin(1);
  // Transaction i has i ancestors in the pool, so i = 25 is the last one allowed and the spend
  // after the loop would have 26.
  for (int i = 0; i < 26; ++i) {
    const Transaction tx = f.spend_paying({at});
    auto accepted = chain().accept_to_mempool(tx);
    ASSERT_TRUE(accepted) << i << ": " << accepted.error().display();
    at = SignedChain::output_of(tx, 0);
  }
  auto refused = chain().accept_to_mempool(f.spend_paying({at}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ChainError::rejected("too many unconfirmed ancestors"));
  EXPECT_EQ(chain().mempool.size(), 26u);
}

// Inputs that share their txid, or the first 8 bytes of it, meet the duplicate check like
// any others: refused for a duplicate, otherwise judged by the later rules.
TEST_F(PoolAccept, InputsThatShareTxidBytes) {
  const Transaction split = f.spend_paying({coin(1)}, 2, 40);
  ASSERT_TRUE(chain().accept_to_mempool(split));
  std::vector<Spendable> outputs;
  for (std::uint32_t i = 0; i < split.outputs.size(); ++i)
    outputs.push_back(SignedChain::output_of(split, i));

  std::vector<Spendable> twice = outputs;
  // The copy lands at position 40, far from its twin at 17, so a check of neighbouring inputs
  // alone would miss it.
  twice.push_back(outputs[17]);
  auto refused = chain().accept_to_mempool(f.spend_paying(twice));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ChainError::invalid("null or duplicate input"));
  const Transaction all = f.spend_paying(outputs);
  auto accepted = chain().accept_to_mempool(all);
  EXPECT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(chain().mempool.size(), 2u);

  // Prevouts of no real transaction, sharing their first 8 txid bytes; 95,000 of them are
  // a 4 MB transaction.
  const auto unsigned_spend = [&](std::uint32_t n, bool duplicate) {
    Transaction tx;
    tx.version = 1;
    for (std::uint32_t i = 0; i < n; ++i) {
      OutPoint p;
      p.txid.bytes.fill(0xAB);
      // Writes i, low byte first, right after the shared 8 bytes: i = 258 gives 2, 1, 0, 0. The
      // prevouts differ only from the ninth byte on.
      for (int k = 0; k < 4; ++k) p.txid.bytes[8 + k] = std::uint8_t(i >> (8 * k));
      tx.inputs.push_back({p, 0xFFFFFFFF});
    }
    if (duplicate) tx.inputs.push_back(tx.inputs[n / 2]);
    // Empty witnesses are enough, since these transactions are refused before any signature is
    // judged.
    tx.witnesses.resize(tx.inputs.size());
    tx.outputs.push_back(f.pay(1'000'000));
    return tx;
  };
  struct Case {
    std::uint32_t inputs;
    bool duplicate;
    ChainError error;
  };
  // The pairs show the order of the rules: a duplicate is reported before the size limit, and the
  // size limit before missing coins.
  const Case cases[] = {
      {2'000, false, ChainError::missing_inputs()},
      {2'000, true, ChainError::invalid("null or duplicate input")},
      {95'000, false, ChainError::rejected("transaction too large to relay")},
      {95'000, true, ChainError::invalid("null or duplicate input")},
  };
  for (const Case& c : cases) {
    auto judged = chain().accept_to_mempool(unsigned_spend(c.inputs, c.duplicate));
    ASSERT_FALSE(judged) << c.inputs;
    EXPECT_EQ(judged.error(), c.error) << c.inputs << " " << c.duplicate;
  }
  EXPECT_EQ(chain().mempool.size(), 2u);
}

TEST_F(PoolAccept, SeenSetIsEmptiedWholePastItsLimit) {
  struct Case {
    std::size_t before, after;
  };
  std::uint32_t height = 1;
  // The set is emptied only when it already holds more than the limit. At exactly the limit the
  // new wtxid is added to make limit + 1; one above it, the set is cleared first and ends with 1.
  for (Case c : {Case{SEEN_SET_LIMIT, SEEN_SET_LIMIT + 1}, Case{SEEN_SET_LIMIT + 1, 1}}) {
    chain().seen_wtxids.clear();
    for (std::uint32_t i = 0; i < c.before; ++i) {
      Hash32 h;
      std::memcpy(h.bytes.data(), &i, sizeof i);
      h.bytes[31] = 0xEE;
      chain().seen_wtxids.insert(h);
    }
    // The first round's transaction stays in the pool, so the second round must spend another
    // coinbase.
    const Transaction tx = f.spend_paying({coin(height++)});
    ASSERT_TRUE(chain().accept_to_mempool(tx));
    EXPECT_EQ(chain().seen_wtxids.size(), c.after);
    EXPECT_TRUE(chain().seen_wtxids.contains(tx.wtxid()));
  }
}

// A stand-in entry of a declared size and fee; the pool's size logic trusts both.
Hash32 put_filler(Mempool& pool, std::uint8_t tag, std::uint64_t size, std::uint64_t fee) {
  Transaction tx;
  tx.version = 1;
  Hash32 from;
  from.bytes[0] = tag;
  from.bytes[1] = 0xF1;
  tx.inputs.push_back({OutPoint{from, 0}, 0xFFFFFFFF});
  tx.witnesses.push_back({});
  tx.outputs.push_back({fee, 0, Bytes(28, 0)});
  // The id must be taken before the transaction is moved into the entry. The tag gives each filler
  // its own prevout, and so its own txid.
  const Hash32 id = tx.txid();
  pool.add(id, MempoolEntry{std::move(tx), fee, size, 0});
  return id;
}

TEST_F(PoolAccept, FullPoolEvictsTheCheapest) {
  // Rates 50,000 and 1,500; the newcomer pays about 1,000 per 1,000 bytes.
  const Hash32 dear = put_filler(chain().mempool, 1, 89'000'000, 4'450'000'000);
  const Hash32 cheap = put_filler(chain().mempool, 2, 10'995'000, 16'492'500);
  const Transaction newcomer = f.spend_paying({coin(1)}, 1);
  auto refused = chain().accept_to_mempool(newcomer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ChainError::rejected("memory pool is full"));
  // The trim went on to the target: the cheaper filler went too, and stays gone.
  EXPECT_FALSE(chain().mempool.get(newcomer.txid()));
  EXPECT_FALSE(chain().mempool.get(cheap));
  EXPECT_TRUE(chain().mempool.get(dear));
  EXPECT_EQ(chain().mempool.total_size, 89'000'000u);
  // The wtxid is kept although the pool refused the transaction, unlike the refusals in
  // RefusalsInOrderChangeNothing.
  EXPECT_TRUE(chain().seen_wtxids.contains(newcomer.wtxid()));

  // Paying more than the cheapest: that one is evicted and the newcomer stays.
  const Hash32 cheapest = put_filler(chain().mempool, 3, 10'995'000, 10'995'000);
  const Transaction better = f.spend_paying({coin(2)}, 3);
  auto accepted = chain().accept_to_mempool(better);
  EXPECT_TRUE(accepted) << accepted.error().display();
  EXPECT_FALSE(chain().mempool.get(cheapest));
  EXPECT_TRUE(chain().mempool.get(dear));
}

TEST_F(PoolAccept, ExpiryRemovesOldEntriesWithDescendants) {
  const std::uint64_t t = g_fake_now;
  const Transaction a = f.spend_paying({coin(1)});
  ASSERT_TRUE(chain().accept_to_mempool(a));
  g_fake_now = t + 50;
  const Transaction c = f.spend_paying({coin(2)});
  ASSERT_TRUE(chain().accept_to_mempool(c));
  g_fake_now = t + 100;
  const Transaction b = f.spend_paying({SignedChain::output_of(a, 0)});
  ASSERT_TRUE(chain().accept_to_mempool(b));

  // A is now exactly POOL_EXPIRY old, which is not yet too old: an entry must be older than that
  // to go.
  g_fake_now = t + POOL_EXPIRY;
  chain().expire_mempool();
  EXPECT_EQ(chain().mempool.size(), 3u);

  // A goes, and its child B with it although B is younger; C stays.
  g_fake_now = t + POOL_EXPIRY + 1;
  chain().expire_mempool();
  EXPECT_FALSE(chain().mempool.get(a.txid()));
  EXPECT_FALSE(chain().mempool.get(b.txid()));
  EXPECT_TRUE(chain().mempool.get(c.txid()));
  // The declared sizes of A and B must have been taken off the total as well, leaving just C.
  EXPECT_EQ(chain().mempool.total_size, c.full_size());
}

TEST_F(PoolAccept, NothingExpiresWhileTheClockIsWithinFourteenDaysOf1970) {
  // The filler's time is 0. For a clock below POOL_EXPIRY, an unsigned now - POOL_EXPIRY would
  // wrap to a huge cutoff and expire everything, so the entry must survive until the clock reads
  // POOL_EXPIRY + 1.
  const Hash32 id = put_filler(chain().mempool, 1, 1000, 1000);
  for (std::uint64_t now : {std::uint64_t(0), POOL_EXPIRY - 1, POOL_EXPIRY}) {
    g_fake_now = now;
    chain().expire_mempool();
    EXPECT_TRUE(chain().mempool.get(id)) << now;
  }
  g_fake_now = POOL_EXPIRY + 1;
  chain().expire_mempool();
  EXPECT_FALSE(chain().mempool.get(id));
}

}  // namespace
}  // namespace klov
