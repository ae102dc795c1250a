// Following the chain: the trail, reorganisations, recording transactions and offering
// unconfirmed ones to the pool again. Against a real regtest chain on a temporary folder.
#include <gtest/gtest.h>

#include "chain_wallet.h"
#include "crypto/address.h"

namespace klov {
namespace {

using namespace wtest;
using test::open_output;

// Joins a chain that a test can extend or fork with a wallet that follows it. Nothing reaches the
// wallet by itself: a test calls synced() or apply_tx() and then looks at the records, trail and
// balance.
class WalletSync : public ::testing::Test {
 protected:
  Chain& chain() { return c_.chain(); }
  // Finds the record by the hex txid, the key of txs. The pointer refers into the wallet, so it
  // ends with the record; fetch it again after a sync.
  const WalletTx* record(const Transaction& tx) const {
    auto it = w_.content.txs.find(hash_to_hex(tx.txid()));
    return it == w_.content.txs.end() ? nullptr : &it->second;
  }
  // True when the wallet has reached the tip, false when blocks remain, be it because of limit or
  // of a block that cannot be read. An error fails the test and also gives false.
  bool synced(std::uint64_t limit = 100'000) {
    auto done = w_.sync_with_chain(chain(), limit);
    EXPECT_TRUE(done) << done.error().display();
    return done && *done;
  }
  // A block on `parent` holding txs, its fees going to the coinbase, added to the chain.
  Hash32 add_on(const Hash32& parent, std::vector<Transaction> txs = {}, Amount fees = 0,
                std::optional<TxOut> payout = std::nullopt, std::uint64_t spacing = 600) {
    return c_.add(c_.make_block(parent, std::move(txs), fees, std::move(payout), spacing));
  }

  test::SignedChain c_;
  Scratch dir_;
  // w_ takes its path from dir_, and members are built in the order declared, so dir_ must stay
  // above it.
  Wallet w_ = chain_wallet(dir_.wallet());
};

TEST_F(WalletSync, ReadsInBatchesAndKeepsThreeHundredTrailEntries) {
  c_.mine(99);  // heights 0 to 99: 100 blocks to read
  std::vector<bool> results;
  // 100 blocks in batches of 25: the fourth batch reaches the tip, and the call that does so
  // already returns true.
  for (int i = 0; i < 4; ++i) results.push_back(synced(25));
  EXPECT_EQ(results, (std::vector<bool>{false, false, false, true}));
  ASSERT_EQ(w_.content.trail.size(), 100u);
  EXPECT_EQ(w_.content.trail.front().height, 0u);
  EXPECT_EQ(w_.content.trail.front().block, hash_to_hex(chain().active[0]));

  // Nothing new: true at once, nothing changed.
  const std::uint64_t counter = w_.change_counter;
  EXPECT_TRUE(synced(25));
  EXPECT_EQ(w_.change_counter, counter);

  c_.mine(201);  // 301 blocks in all
  EXPECT_TRUE(synced());
  // Heights 0 to 300 were read and only the newest 300 are kept, so height 0 is gone; one more
  // block pushes out height 1.
  ASSERT_EQ(w_.content.trail.size(), 300u);
  EXPECT_EQ(w_.content.trail.front().height, 1u);
  c_.mine(1);
  EXPECT_TRUE(synced());
  ASSERT_EQ(w_.content.trail.size(), 300u);
  EXPECT_EQ(w_.content.trail.front().height, 2u);
  EXPECT_EQ(w_.content.trail.back().height, 301u);
  EXPECT_EQ(w_.content.trail.back().block, hash_to_hex(chain().tip_id()));
}

TEST_F(WalletSync, TwoBlockReorganisation) {
  // Block 101 can then spend the coinbase of height 1, 100 blocks below it.
  c_.mine(100);
  const Hash32 fork = chain().tip_id();
  // Spends an open coinbase of this chain into the wallet's index 3, 15 coins of fee.
  const Transaction payment = test::spend({c_.coinbase_of(1)}, {pay_index(w_, 3, 10 * COIN)});
  const Hash32 a1 = add_on(fork, {payment}, 15 * COIN, pay_index(w_, 0, 0));
  add_on(a1);
  ASSERT_TRUE(synced());
  auto blocks_of_a = chain().read_block(a1);
  const Transaction mined = (*blocks_of_a)->transactions[0];
  ASSERT_NE(record(mined), nullptr);
  EXPECT_EQ(record(payment)->height, std::optional<std::uint32_t>(101));
  // The coinbase of a1 went to index 0 and collected the 15 coins of fee, so it is 25 + 15 coins,
  // not yet spendable at height 102.
  EXPECT_EQ(w_.balance(102).immature, 40 * COIN);

  // A heavier branch from the fork holds the payment one block later.
  const Hash32 b1 = add_on(fork, {}, 0, std::nullopt, 601);
  const Hash32 b2 = add_on(b1, {payment}, 15 * COIN);
  const Hash32 b3 = add_on(b2);
  ASSERT_EQ(chain().tip_id(), b3);

  // With no block to read, only the undoing happens.
  const std::uint64_t counter = w_.change_counter;
  // The limit of 0 splits the sync in two, so the state between undoing and reading can be seen.
  // False means that the new branch is still unread.
  EXPECT_FALSE(synced(0));
  EXPECT_GT(w_.change_counter, counter);
  ASSERT_EQ(w_.content.trail.back().height, 100u);
  EXPECT_EQ(w_.content.trail.back().block, hash_to_hex(fork));
  ASSERT_NE(record(payment), nullptr);
  // The payment can be mined again, so its record stays without a height. A coinbase belongs to
  // its block alone, so that record and its decoded copy are removed.
  EXPECT_EQ(record(payment)->height, std::nullopt);
  EXPECT_EQ(record(mined), nullptr);
  EXPECT_FALSE(w_.decoded_txs.contains(mined.txid()));
  // Unconfirmed, the 10 coins count in the second figure; once b2 is read they are in the first,
  // available.
  EXPECT_EQ(w_.balance(103), (Balance{0, 10 * COIN, 0}));

  EXPECT_TRUE(synced());
  EXPECT_EQ(record(payment)->height, std::optional<std::uint32_t>(102));
  EXPECT_EQ(w_.content.trail.back().height, 103u);
  EXPECT_EQ(w_.content.trail.back().block, hash_to_hex(b3));
  EXPECT_EQ(w_.balance(103), (Balance{10 * COIN, 0, 0}));
}

TEST_F(WalletSync, ReorganisationDeeperThanTheTrail) {
  c_.mine(100);
  const Hash32 fork = chain().tip_id();
  const Transaction payment = test::spend({c_.coinbase_of(1)}, {pay_index(w_, 3, 10 * COIN)});
  const Hash32 a1 = add_on(fork, {payment}, 15 * COIN, pay_index(w_, 0, 0));
  // The inner block pays the wallet and the outer one does not, which gives two coinbase records
  // with the one of a1.
  add_on(add_on(a1, {}, 0, pay_index(w_, 0, 0)));
  ASSERT_TRUE(synced());
  ASSERT_EQ(w_.content.txs.size(), 3u);  // the payment and two coinbases

  // The trail keeps only the two newest blocks; the new branch replaces three.
  w_.content.trail.erase(w_.content.trail.begin(), w_.content.trail.end() - 2);
  Hash32 at = fork;
  for (int i = 0; i < 4; ++i) at = add_on(at, {}, 0, std::nullopt, 601);
  ASSERT_EQ(chain().tip_id(), at);

  // The block a1 at height 101 is no longer in the trail, so it cannot be undone by its own entry.
  // With no entry left on the active chain, what was recorded in it has to be undone as well: its
  // coinbase goes and the payment loses its height.
  EXPECT_FALSE(synced(0));
  EXPECT_TRUE(w_.content.trail.empty());
  ASSERT_EQ(w_.content.txs.size(), 1u);
  EXPECT_EQ(record(payment)->height, std::nullopt);
  EXPECT_EQ(w_.decoded_txs.size(), 1u);

  // Reading starts again at the genesis block.
  EXPECT_FALSE(synced(1));
  ASSERT_EQ(w_.content.trail.size(), 1u);
  EXPECT_EQ(w_.content.trail[0].height, 0u);
  EXPECT_TRUE(synced());
  // The new tip is 104, so heights 0 to 104 give 105 entries. The branch has no block with the
  // payment, and it stays unconfirmed.
  EXPECT_EQ(w_.content.trail.size(), 105u);
  EXPECT_EQ(record(payment)->height, std::nullopt);
}

TEST_F(WalletSync, TrailEntriesThatNoLongerMatchAreUndone) {
  c_.mine(5);
  ASSERT_TRUE(synced());
  struct Case {
    const char* name;
    TrailEntry last;
  };
  // The third and fourth hold known, active blocks, so a lookup by hash alone would accept them;
  // the height has to agree too. A height of 5000 lies past the end of active and must not be used
  // as an index unchecked.
  const Case cases[] = {
      {"hash text that does not parse", {5, "not a hash"}},
      {"unknown block", {5, std::string(64, 'a')}},
      {"active block at another height", {5, hash_to_hex(chain().active[3])}},
      {"height past the tip", {5000, hash_to_hex(chain().active[5])}},
  };
  for (const Case& c : cases) {
    w_.content.trail.back() = c.last;
    EXPECT_FALSE(synced(0)) << c.name;
    EXPECT_EQ(w_.content.trail.back().height, 4u) << c.name;
    // Reads block 5 again, which repairs the last entry for the next case.
    EXPECT_TRUE(synced()) << c.name;
    EXPECT_EQ(w_.content.trail.back().block, hash_to_hex(chain().active[5])) << c.name;
  }
}

TEST_F(WalletSync, DatabaseFailureAndMissingBlockStopTheReading) {
  c_.mine(10);
  {
    // A transaction left open makes every read of the store fail.
    auto held = chain().db.begin_read();
    ASSERT_TRUE(held);
    auto done = w_.sync_with_chain(chain(), 100);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ChainError::Kind::Database);
    EXPECT_TRUE(w_.content.trail.empty());
  }
  EXPECT_FALSE(synced(5));
  EXPECT_EQ(w_.content.trail.back().height, 4u);

  {
    auto tx = chain().db.begin_write(Durability::Full);
    ASSERT_TRUE(tx);
    // Removes the stored block while the chain in memory still lists it at height 7. The sync
    // stops below it with false and no error, and the trail ends at 6, the last block that could
    // be read.
    ASSERT_TRUE(tx->remove("blocks", chain().active[7].view()));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_FALSE(synced());
  EXPECT_EQ(w_.content.trail.back().height, 6u);
}

// How a record changes when its transaction arrives again (height 50, time 2000).
TEST_F(WalletSync, ApplyTxRecordTransitions) {
  const Transaction tx = make_tx({foreign_outpoint(1)}, {pay_index(w_, 3, COIN)});
  const std::string raw = to_hex(tx.encode_full());
  const auto none = std::optional<std::uint32_t>();
  const auto at = [](std::uint32_t h) { return std::optional<std::uint32_t>(h); };
  const std::optional<std::uint64_t> fee = 7;
  // "00" stands for an earlier raw text, so that a replacement shows.
  struct Case {
    const char* name;
    std::optional<WalletTx> before;
    bool confirmed;
    WalletTx after;
  };
  // A block sets the height and the raw text, whatever was there; among existing records the pool
  // alters only a dead one, which it makes live again. Time, fee and note of an existing record
  // are kept in every case, and only a new record takes the time passed in.
  const Case cases[] = {
      {"new, from the pool", std::nullopt, false, {raw, none, 2000, {}, false, ""}},
      {"new, in a block", std::nullopt, true, {raw, at(50), 2000, {}, false, ""}},
      {"live, from the pool again",
       WalletTx{"00", none, 1000, fee, false, "n"},
       false,
       {"00", none, 1000, fee, false, "n"}},
      {"confirmed, from the pool",
       WalletTx{"00", at(40), 1000, fee, false, "n"},
       false,
       {"00", at(40), 1000, fee, false, "n"}},
      {"unconfirmed, in a block",
       WalletTx{"00", none, 1000, fee, false, "n"},
       true,
       {raw, at(50), 1000, fee, false, "n"}},
      {"confirmed, in another block",
       WalletTx{"00", at(40), 1000, fee, false, "n"},
       true,
       {raw, at(50), 1000, fee, false, "n"}},
      {"dead, from the pool",
       WalletTx{"00", none, 1000, fee, true, "n"},
       false,
       {raw, none, 1000, fee, false, "n"}},
      {"dead, in a block",
       WalletTx{"00", none, 1000, fee, true, "n"},
       true,
       {raw, at(50), 1000, fee, false, "n"}},
  };
  for (const Case& c : cases) {
    w_.content.txs.clear();
    w_.decoded_txs.clear();
    if (c.before) {
      // Both maps hold the same transactions, so a record put in by hand needs its decoded copy
      // too.
      w_.content.txs.emplace(hash_to_hex(tx.txid()), *c.before);
      w_.decoded_txs.emplace(tx.txid(), tx);
    }
    w_.dirty = false;
    const std::uint64_t counter = w_.change_counter;
    // Height 50 is passed even for the unconfirmed cases, where it must not end up in the record.
    // The call returns true and counts as one change even if the record stays as it was.
    EXPECT_TRUE(w_.apply_tx(tx, c.confirmed, 50, 2000)) << c.name;
    ASSERT_NE(record(tx), nullptr) << c.name;
    EXPECT_EQ(*record(tx), c.after) << c.name;
    EXPECT_EQ(w_.decoded_txs.at(tx.txid()), tx) << c.name;
    EXPECT_TRUE(w_.dirty) << c.name;
    EXPECT_EQ(w_.change_counter, counter + 1) << c.name;
  }
}

TEST_F(WalletSync, ApplyTxRecognisesOwnOutputsAndInputsOnly) {
  const Transaction funding =
      make_tx({foreign_outpoint(1)}, {pay_index(w_, 3, COIN), pay_outside(COIN)});
  ASSERT_TRUE(w_.apply_tx(funding, true, 5, 100));
  w_.dirty = false;
  const std::uint64_t counter = w_.change_counter;

  const KeyHash own = w_.key_hash_of_index(3);
  Bytes short_program(own.bytes.begin(), own.bytes.end() - 1);
  struct Case {
    const char* name;
    Transaction tx;
    bool concerns;
  };
  // The cases that concern the wallet come last: dirty and the counter are not reset in the loop,
  // so after the first of them the checks for no change would fail. An output is the wallet's only
  // with version 0 and the whole 28-byte program; an input only if it spends such an output, not
  // just any output of a recorded transaction.
  const Case cases[] = {
      {"pays elsewhere, spends nothing of ours",
       make_tx({foreign_outpoint(2)}, {pay_outside(COIN)}), false},
      {"spends the funding's foreign output", make_tx({{funding.txid(), 1}}, {pay_outside(COIN)}),
       false},
      {"our program under version 1",
       make_tx({foreign_outpoint(3)}, {TxOut{COIN, 1, Bytes(own.bytes.begin(), own.bytes.end())}}),
       false},
      {"27 bytes of our program", make_tx({foreign_outpoint(4)}, {TxOut{COIN, 0, short_program}}),
       false},
      {"spends our output", make_tx({{funding.txid(), 0}}, {pay_outside(COIN)}), true},
      {"pays us", make_tx({foreign_outpoint(5)}, {pay_outside(COIN), pay_index(w_, 4, COIN)}),
       true},
  };
  for (const Case& c : cases) {
    const std::size_t records = w_.content.txs.size();
    EXPECT_EQ(w_.apply_tx(c.tx, false, 0, 200), c.concerns) << c.name;
    EXPECT_EQ(w_.content.txs.size(), records + (c.concerns ? 1 : 0)) << c.name;
    EXPECT_EQ(w_.decoded_txs.size(), w_.content.txs.size()) << c.name;
    if (!c.concerns) {
      EXPECT_FALSE(w_.dirty) << c.name;
      EXPECT_EQ(w_.change_counter, counter) << c.name;
    }
  }
  // Index 4 was beyond next (2): next moved past it.
  EXPECT_EQ(w_.content.next, 5u);
}

TEST_F(WalletSync, PaymentBeyondTheWindowAndPastNext) {
  const Bytes seed = chain_seed();
  // next is 2 and the window reaches 1000 further, to index 1001, so 1500 is not recognised
  // although the seed could derive it.
  const KeyHash k1500 = derive_key_hash(SeedView(seed.data(), 32), 1500);
  const TxOut to1500{COIN, 0, Bytes(k1500.bytes.begin(), k1500.bytes.end())};
  ASSERT_EQ(w_.content.next, 2u);
  ASSERT_EQ(w_.content.programs.size(), 1002u);
  EXPECT_FALSE(w_.apply_tx(make_tx({foreign_outpoint(1)}, {to1500}), true, 1, 1));
  EXPECT_EQ(w_.content.next, 2u);

  // Index 900 is inside the window. next becomes 901 and the window grows to 901 + 1000 programs,
  // which now takes in 1500.
  ASSERT_TRUE(w_.apply_tx(make_tx({foreign_outpoint(2)}, {pay_index(w_, 900, COIN)}), true, 1, 1));
  EXPECT_EQ(w_.content.next, 901u);
  ASSERT_EQ(w_.content.programs.size(), 1901u);
  EXPECT_EQ(w_.content.programs[1500], to_hex(k1500.view()));
  // Now the first payment is the wallet's.
  EXPECT_TRUE(w_.apply_tx(make_tx({foreign_outpoint(1)}, {to1500}), true, 1, 1));
}

TEST(WalletApplyTx, EncryptedWalletMovesNextWithoutDeriving) {
  Scratch dir;
  Wallet w(dir.wallet(), encrypted_data(), regtest());
  ASSERT_TRUE(w.finish_load());
  TxOut to900{COIN, 0, *from_hex(dummy_program(900))};
  // Without the passphrase no new programs can be derived: next moves to 901 as for a plain
  // wallet, but the window stays at 1002 instead of growing to 1901.
  EXPECT_TRUE(w.apply_tx(make_tx({foreign_outpoint(1)}, {to900}), false, 0, 1));
  EXPECT_EQ(w.content.next, 901u);
  EXPECT_EQ(w.content.programs.size(), 1002u);
}

TEST_F(WalletSync, SameTransactionFromThePoolThenInABlock) {
  c_.mine(100);
  ASSERT_TRUE(synced());
  const Transaction payment = test::spend({c_.coinbase_of(1)}, {pay_index(w_, 3, 10 * COIN)});
  ASSERT_TRUE(w_.apply_tx(payment, false, 0, 12345));
  add_on(chain().tip_id(), {payment}, 15 * COIN);
  ASSERT_TRUE(synced());
  EXPECT_EQ(record(payment)->time, 12345u);
  EXPECT_EQ(record(payment)->height, std::optional<std::uint32_t>(101));
}

// An old or hand-edited file may write a txid key in upper case. The load keeps the
// record under the lower-case key, so reading its block again finds it.
TEST_F(WalletSync, UpperCaseTxidKeyIsTheSameRecord) {
  c_.mine(100);
  const Transaction payment = test::spend({c_.coinbase_of(1)}, {pay_index(w_, 3, 10 * COIN)});
  add_on(chain().tip_id(), {payment}, 15 * COIN);
  ASSERT_TRUE(synced());
  const std::uint32_t tip = chain().tip_height();
  const Balance balance = w_.balance(tip);
  ASSERT_EQ(balance.available, 10 * COIN);
  const std::size_t records = w_.content.txs.size();

  const std::string key = hash_to_hex(payment.txid());
  std::string upper = key;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Taking the node out allows its key to be changed and the record put back under it without a
  // copy.
  auto node = w_.content.txs.extract(key);
  node.key() = upper;
  w_.content.txs.insert(std::move(node));
  // The trail ends below the payment's block, so the next sync reads it again.
  while (w_.content.trail.back().height >= 101) w_.content.trail.pop_back();
  write_file(dir_.wallet(), text_of(write_wallet_json(w_.content)));

  auto loaded = Wallet::load(dir_.wallet(), regtest());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->content.txs.contains(key));
  EXPECT_FALSE(loaded->content.txs.contains(upper));
  // The old spelling is gone from the file too, so the load has already written it back corrected.
  EXPECT_EQ(read_file(dir_.wallet()).find(upper), std::string::npos);

  auto done = loaded->sync_with_chain(chain(), 100'000);
  ASSERT_TRUE(done && *done);
  // A record under both spellings would count the payment twice in the balance and the coins.
  EXPECT_EQ(loaded->content.txs.size(), records);
  EXPECT_EQ(loaded->content.txs.at(key).height, std::optional<std::uint32_t>(101));
  EXPECT_EQ(loaded->balance(tip), balance);
  EXPECT_EQ(loaded->coins(tip).size(), w_.coins(tip).size());
}

TEST_F(WalletSync, IsMine) {
  const KeyHash four = w_.key_hash_of_index(4);
  const Transaction tx = make_tx(
      {foreign_outpoint(1)},
      {pay_outside(COIN), pay_index(w_, 3, 2 * COIN),
       TxOut{COIN, 1, Bytes(four.bytes.begin(), four.bytes.end())}});
  ASSERT_TRUE(w_.apply_tx(tx, true, 1, 1));
  const Hash32 id = tx.txid();
  struct Case {
    OutPoint at;
    std::optional<Amount> value;
  };
  const Case cases[] = {
      {{id, 0}, std::nullopt},  // somebody else's
      {{id, 1}, 2 * COIN},      // ours
      {{id, 2}, std::nullopt},  // our program, another version
      {{id, 3}, std::nullopt},  // past the outputs
      {{id, 0xFFFFFFFF}, std::nullopt},
      {foreign_outpoint(9, 1), std::nullopt},  // a transaction we never saw
  };
  for (const Case& c : cases) {
    auto out = w_.is_mine(c.at);
    ASSERT_EQ(out.has_value(), c.value.has_value()) << c.at.vout;
    if (out) {
      EXPECT_EQ(*out, tx.outputs[c.at.vout]);
    }
  }
}

TEST_F(WalletSync, RecordSentTxKeepsFeeAndNoteAndSaves) {
  const Transaction funding = make_tx({foreign_outpoint(1)}, {pay_index(w_, 3, 8 * COIN)});
  ASSERT_TRUE(w_.apply_tx(funding, true, 1, 1));
  const Transaction payment =
      make_tx({{funding.txid(), 0}}, {pay_outside(5 * COIN), pay_index(w_, 4, 2 * COIN)});
  // The record takes its time from the clock, so the test brackets it between two readings.
  const std::uint64_t before = unix_now();
  ASSERT_TRUE(w_.record_sent_tx(payment, COIN, "rent"));
  const WalletTx* r = record(payment);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->fee, std::optional<std::uint64_t>(COIN));
  EXPECT_EQ(r->note, "rent");
  EXPECT_EQ(r->height, std::nullopt);
  EXPECT_GE(r->time, before);
  EXPECT_LE(r->time, unix_now());
  EXPECT_FALSE(w_.dirty);

  auto loaded = Wallet::load(dir_.wallet(), regtest());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->content.txs.at(hash_to_hex(payment.txid())), *r);

  // A save that fails is returned; the record stays in memory.
  w_.path = dir_.path() / "gone" / "wallet.dat";
  const Transaction second =
      make_tx({{payment.txid(), 1}}, {pay_outside(COIN / 2), pay_index(w_, 5, COIN)});
  auto failed = w_.record_sent_tx(second, COIN / 2, "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Cannot save wallet: ")) << failed.error();
  EXPECT_EQ(record(second)->fee, std::optional<std::uint64_t>(COIN / 2));
  // Still dirty: the record is only in memory, and a later save has to write it.
  EXPECT_TRUE(w_.dirty);
}

class WalletRecheck : public WalletSync {
 protected:
  void SetUp() override {
    c_.mine_to_key(4);  // coinbases 1 to 4 pay the wallet's index 0
    c_.mine(100);
    ASSERT_TRUE(synced());
  }
  // In the pool and in the wallet, as when a payment has been accepted. The time given decides the
  // place in the order of relaying.
  Transaction pooled(const Transaction& tx, std::uint64_t time) {
    auto accepted = chain().accept_to_mempool(tx);
    EXPECT_TRUE(accepted) << accepted.error().display();
    EXPECT_TRUE(w_.apply_tx(tx, false, 0, time));
    return tx;
  }
  Transaction recorded_only(const Transaction& tx, std::uint64_t time) {
    EXPECT_TRUE(w_.apply_tx(tx, false, 0, time));
    return tx;
  }
};

TEST_F(WalletRecheck, RelaysLiveOnesAndMarksRefusedOnesDead) {
  // The times 300, 100, 200 and 400 are not in the order of creation; the result below is by time:
  // b, a, revived.
  const Transaction a = pooled(c_.spend_paying({c_.coinbase_coin(1)}), 300);
  const Transaction b = pooled(c_.spend_paying({c_.coinbase_coin(2)}), 100);
  // Spends what b spends: the pool refuses it.
  const Transaction rival = recorded_only(c_.spend_paying({c_.coinbase_coin(2)}, 3), 200);
  // Accepted now: it was dead, and is live again.
  const Transaction revived = recorded_only(c_.spend_paying({c_.coinbase_coin(3)}), 400);
  w_.content.txs.at(hash_to_hex(revived.txid())).dead = true;

  const std::uint64_t counter = w_.change_counter;
  EXPECT_EQ(w_.recheck_unconfirmed(chain()),
            (std::vector<Hash32>{b.txid(), a.txid(), revived.txid()}));
  EXPECT_TRUE(record(rival)->dead);
  EXPECT_FALSE(record(revived)->dead);
  EXPECT_FALSE(record(a)->dead);
  // Two records changed, rival to dead and revived to live; relaying a and b again changes
  // nothing.
  EXPECT_EQ(w_.change_counter, counter + 2);
  EXPECT_TRUE(chain().mempool.entries.contains(revived.txid()));

  // The dead rival has no coins of its own; what it tried to spend b still spends.
  EXPECT_EQ(w_.balance(chain().tip_height()),
            (Balance{c_.coinbase_coin(4).out.value,
                     a.outputs[0].value + b.outputs[0].value + revived.outputs[0].value, 0}));

  // Again: nothing changes, the same ones are relayed.
  EXPECT_EQ(w_.recheck_unconfirmed(chain()).size(), 3u);
  EXPECT_EQ(w_.change_counter, counter + 2);
}

TEST_F(WalletRecheck, DatabaseRefusalLeavesTheRecord) {
  const Transaction pooled_one = pooled(c_.spend_paying({c_.coinbase_coin(1)}), 100);
  const Transaction dead_one = recorded_only(c_.spend_paying({c_.coinbase_coin(2)}), 200);
  const Transaction live_one = recorded_only(c_.spend_paying({c_.coinbase_coin(3)}), 300);
  w_.content.txs.at(hash_to_hex(dead_one.txid())).dead = true;
  const std::uint64_t counter = w_.change_counter;
  std::vector<Hash32> relayed;
  {
    auto held = chain().db.begin_read();  // every coin read fails
    ASSERT_TRUE(held);
    relayed = w_.recheck_unconfirmed(chain());
  }
  // The pooled one needs no read of the store.
  EXPECT_EQ(relayed, std::vector<Hash32>{pooled_one.txid()});
  // A failed read says nothing about the transaction, so dead stays dead and live stays live, and
  // neither is relayed; a later recheck can decide.
  EXPECT_TRUE(record(dead_one)->dead);
  EXPECT_FALSE(record(live_one)->dead);
  EXPECT_EQ(w_.change_counter, counter);
}

TEST_F(WalletRecheck, ParentGoesBeforeItsChild) {
  // A parent and child recorded in the same second, neither in the pool (as after a
  // restart): whatever their txids, both go in and neither dies.
  const Transaction parent = c_.spend_paying({c_.coinbase_coin(1)});
  Transaction child;
  // Changes the child by adjust until its txid sorts below the parent's. With equal times, an
  // order by time and then txid would offer the child first, and the pool would refuse it for its
  // missing input.
  for (std::int64_t adjust = 0;; ++adjust) {
    child = c_.spend_paying({test::SignedChain::output_of(parent, 0)}, 2, 1, adjust);
    if (child.txid() < parent.txid()) break;
  }
  recorded_only(parent, 500);
  recorded_only(child, 500);
  EXPECT_EQ(w_.recheck_unconfirmed(chain()), (std::vector<Hash32>{parent.txid(), child.txid()}));
  EXPECT_FALSE(record(parent)->dead);
  EXPECT_FALSE(record(child)->dead);
}

TEST_F(WalletRecheck, ConfirmedRecordsAreNotOffered) {
  const Transaction a = pooled(c_.spend_paying({c_.coinbase_coin(1)}), 100);
  // What the input holds beyond the output is the fee, which add_on passes to the block's
  // coinbase.
  const Amount fee = c_.coinbase_coin(1).out.value - a.outputs[0].value;
  add_on(chain().tip_id(), {a}, fee);
  ASSERT_TRUE(synced());
  EXPECT_TRUE(w_.recheck_unconfirmed(chain()).empty());
  EXPECT_FALSE(record(a)->dead);
}

}  // namespace
}  // namespace klov
