// Payments: coin selection, fee and change, signing with its self-check, the refusals in
// their order, and a round trip through a real regtest chain's pool and a block.
#include <gtest/gtest.h>

#include <functional>

#include <cctype>
#include <set>

#include "chain_wallet.h"
#include "crypto/address.h"
#include "crypto/sighash.h"

namespace klov {
namespace {

using namespace wtest;

// The height the payments are prepared at. fund() confirms its coins at height 10, well below it.
constexpr std::uint32_t kTip = 500;
// The recipient of the payments: a key hash that is none of the wallet's, so an output paying it
// is never taken for change.
const KeyHash kOutside = [] {
  KeyHash k;
  k.bytes.fill(0x50);
  return k;
}();

std::string outside_address() { return encode_address(regtest().hrp, kOutside); }

// Holds a wallet without any chain: tests hand it transactions through apply_tx and ask it for
// payments. Tests that need a clean start for each case assign a new wallet to w_.
class WalletPayments : public ::testing::Test {
 protected:
  // One confirmed transaction paying `values` to index `index`; gives it.
  Transaction fund(std::vector<Amount> values, std::uint32_t index = 0, std::uint8_t tag = 1) {
    // `tag` sets both the outpoint spent and the lock time, so two fundings with equal values
    // still get different txids. Each call on the same wallet needs its own tag to count as a
    // separate transaction.
    std::vector<TxOut> outs;
    for (Amount v : values) outs.push_back(pay_index(w_, index, v));
    Transaction tx = make_tx({foreign_outpoint(tag)}, std::move(outs), tag);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that gives one back.
    EXPECT_TRUE(w_.apply_tx(tx, true, 10, 1000));
    return tx;
  }
  std::expected<PreparedPayment, std::string> pay(Amount amount,
                                                  std::optional<std::string_view> pass = {}) {
    // The payment is only prepared, not recorded as sent, so its coins stay available and a test
    // may prepare several payments from the same funds.
    return w_.prepare_payment(kTip, outside_address(), amount, "", pass);
  }
  // Every input signed over the spent coins as the chain checks it.
  void expect_valid_signatures(const Transaction& tx) {
    // The spent outputs are gathered in input order before anything is verified: the base hash
    // takes all of them, and spent[i] must belong to input i.
    std::vector<TxOut> spent;
    for (const TxIn& in : tx.inputs) {
      auto out = w_.is_mine(in.prevout);
      ASSERT_TRUE(out);
      spent.push_back(*out);
    }
    const Hash32 base = sighash_base(tx, regtest().genesis_hash, spent);
    for (std::uint32_t i = 0; i < tx.inputs.size(); ++i)
      EXPECT_TRUE(verify_input(i, tx.witnesses[i], spent[i], base)) << i;
  }

  // Declared before w_, whose initialiser asks it for the file path; members are built in the
  // order of declaration.
  Scratch dir_;
  Wallet w_ = chain_wallet(dir_.wallet());
};

TEST(PaymentFee, ByInputCount) {
  // The fee is 192 plus 14,530 for each input, and no inputs count as one. That is twice the size
  // bound of 96 + 7,265 bytes an input: for one input, 2 * 7,361 = 14,722.
  const std::pair<std::size_t, Amount> cases[] = {
      {0, 14'722}, {1, 14'722}, {2, 29'252}, {137, 192 + 14'530 * 137}};
  for (auto [n, fee] : cases) EXPECT_EQ(payment_fee(n), fee) << n;
}

TEST_F(WalletPayments, SmallestPayment) {
  // Funded first, so that the refusal below can only be about the amount and not about missing
  // money.
  fund({COIN});
  auto refused = pay(9'999);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The smallest payment is 0.0001 KLOV.");
  auto paid = pay(10'000);
  ASSERT_TRUE(paid) << paid.error();
  EXPECT_EQ(paid->amount, 10'000u);
}

TEST_F(WalletPayments, ShapeOfTheTransaction) {
  const Transaction funding = fund({8 * COIN});
  auto p = pay(5 * COIN);
  ASSERT_TRUE(p) << p.error();
  const Transaction& tx = p->transaction;
  EXPECT_EQ(tx.version, 1u);
  EXPECT_EQ(tx.lock_time, 0u);
  ASSERT_EQ(tx.inputs.size(), 1u);
  EXPECT_EQ(tx.inputs[0], (TxIn{{funding.txid(), 0}, 0xFFFFFFFF}));
  ASSERT_EQ(tx.witnesses.size(), 1u);
  EXPECT_EQ(tx.witnesses[0].pubkey.size(), 2592u);
  EXPECT_EQ(tx.witnesses[0].signature.size(), 4627u);
  ASSERT_EQ(tx.outputs.size(), 2u);
  EXPECT_EQ(p->fee, payment_fee(1));
  // A transaction has no fee field: the fee is what the inputs hold beyond the outputs. Here the
  // change is 3 COIN less 14,722.
  Amount out = 0;
  for (const TxOut& o : tx.outputs) out += o.value;
  EXPECT_EQ(8 * COIN - out, p->fee);
  expect_valid_signatures(tx);
  // The estimate is an upper bound of the real size, so the pool's fee floor holds.
  EXPECT_LE(tx.full_size(), 96u + 7'265u);
}

TEST_F(WalletPayments, InputLimit) {
  // 138 coins of 100,000: 137 of them just pay amount + fee(137), one more is too many.
  fund(std::vector<Amount>(138, 100'000));
  // 13,700,000 - 1,990,802 = 11,709,198. One unit more needs the 138th coin, whose fee the wallet
  // could still pay (13,800,000 - 2,005,332 = 11,794,668), so the refusal is about the count and
  // not the balance.
  const Amount fits = 137 * 100'000 - payment_fee(137);
  auto too_many = pay(fits + 1);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), kTooManyCoinsText);
  auto p = pay(fits);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->transaction.inputs.size(), 137u);
  // Amount and fee use up the inputs exactly, which leaves nothing for a change output.
  EXPECT_EQ(p->transaction.outputs.size(), 1u);
  EXPECT_EQ(p->fee, payment_fee(137));
  // By the size bound, 137 inputs make at most 995,401 bytes, while 138 could reach 1,002,666 and
  // pass the million.
  EXPECT_LT(p->transaction.full_size(), 1'000'000u);
  expect_valid_signatures(p->transaction);
}

TEST_F(WalletPayments, LargestCoinsFirstThenTxidThenIndex) {
  // One transaction with 3- and 5-coin outputs, another with a 3-coin output.
  const Transaction x = fund({3 * COIN, 5 * COIN, 3 * COIN}, 0, 1);
  const Transaction y = fund({3 * COIN}, 0, 2);
  // 7 coins need two coins: the 5, then the 3 of the smaller txid bytes (index 0 of x
  // when that is x).
  const OutPoint first_three = x.txid() < y.txid() ? OutPoint{x.txid(), 0} : OutPoint{y.txid(), 0};
  auto p = pay(7 * COIN);
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->transaction.inputs.size(), 2u);
  // The 5 is output 1 of x and still comes first, so value goes before position.
  EXPECT_EQ(p->transaction.inputs[0].prevout, (OutPoint{x.txid(), 1}));
  EXPECT_EQ(p->transaction.inputs[1].prevout, first_three);
  // 10 coins need all of the 5 and two of the 3s: within x, index 0 before index 2.
  auto q = pay(10 * COIN);
  ASSERT_TRUE(q) << q.error();
  ASSERT_EQ(q->transaction.inputs.size(), 3u);
  std::vector<OutPoint> threes = {q->transaction.inputs[1].prevout,
                                  q->transaction.inputs[2].prevout};
  // If x has the smaller txid, both of its 3s go in and y is left out; otherwise y's 3 comes
  // first, followed by index 0 of x. The txids are compared at run time, so the test holds for
  // either order.
  const std::vector<OutPoint> expected = x.txid() < y.txid()
                                             ? std::vector<OutPoint>{{x.txid(), 0}, {x.txid(), 2}}
                                             : std::vector<OutPoint>{{y.txid(), 0}, {x.txid(), 0}};
  EXPECT_EQ(threes, expected);
}

TEST_F(WalletPayments, ChangeOnlyWhenWorthKeeping) {
  const Amount amount = COIN;
  // `rest` is what the coin holds beyond the amount and the fee for one input. Up to 9,999 it is
  // added to the fee, giving 14,722 + 9,999 = 24,721; from 10,000, the smallest payment, it
  // becomes change.
  struct Case {
    Amount rest;
    std::size_t outputs;
    Amount fee;
  };
  const Case cases[] = {
      {0, 1, payment_fee(1)},
      {9'999, 1, payment_fee(1) + 9'999},
      {10'000, 2, payment_fee(1)},
  };
  std::uint8_t tag = 1;
  for (const Case& c : cases) {
    Scratch dir;
    w_ = chain_wallet(dir.wallet());
    fund({amount + payment_fee(1) + c.rest}, 0, tag++);
    // Read before paying, since a change output takes this index and moves `next` on.
    const std::uint32_t next = w_.content.next;
    auto p = pay(amount);
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->transaction.outputs.size(), c.outputs) << c.rest;
    EXPECT_EQ(p->fee, c.fee) << c.rest;
    // Only a change output takes an index; no label, the receive index stays.
    EXPECT_EQ(w_.content.next, next + (c.outputs - 1)) << c.rest;
    EXPECT_EQ(w_.content.labels.size(), 2u);
    EXPECT_EQ(w_.content.receive, 1u);
    if (c.outputs == 2) {
      // The change may be either output, so both are searched for the one that pays index `next`.
      bool change_seen = false;
      for (const TxOut& o : p->transaction.outputs)
        if (w_.index_of_output(o) == std::optional<std::uint32_t>(next)) {
          EXPECT_EQ(o.value, c.rest);
          change_seen = true;
        }
      EXPECT_TRUE(change_seen);
    }
  }
}

TEST_F(WalletPayments, ChangeGoesOnEitherSide) {
  std::set<std::size_t> change_positions;
  for (std::uint8_t i = 0; i < 24; ++i) {
    Scratch dir;
    w_ = chain_wallet(dir.wallet());
    fund({2 * COIN}, 0, static_cast<std::uint8_t>(i + 1));
    auto p = pay(COIN);
    ASSERT_TRUE(p) << p.error();
    const auto& outs = p->transaction.outputs;
    ASSERT_EQ(outs.size(), 2u);
    // If output 0 is not the wallet's, output 1 is taken to be the change, and the next line makes
    // sure of it.
    const std::size_t change = w_.index_of_output(outs[0]) ? 0 : 1;
    ASSERT_TRUE(w_.index_of_output(outs[change]));
    EXPECT_EQ(outs[1 - change],
              (TxOut{COIN, 0, Bytes(kOutside.bytes.begin(), kOutside.bytes.end())}));
    change_positions.insert(change);
  }
  // Both places must turn up in 24 payments. If each side is equally likely, the chance of seeing
  // only one is 1 in 2^23, about one in eight million.
  EXPECT_EQ(change_positions, (std::set<std::size_t>{0, 1}));
}

TEST_F(WalletPayments, NotEnoughCountsAvailableCoinsOnly) {
  // Pending (unconfirmed from somebody else) and immature (a young coinbase) are never spent.
  ASSERT_TRUE(
      w_.apply_tx(make_tx({foreign_outpoint(1)}, {pay_index(w_, 0, 5 * COIN)}), false, 0, 1));
  ASSERT_TRUE(w_.apply_tx(make_coinbase(kTip - 5, pay_index(w_, 0, 25 * COIN)), true, kTip - 5, 1));
  // 30 COIN are on their way, yet the message says 0.00. With no coin to spend it names the fee
  // for one input.
  auto none = pay(COIN);
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error(),
      "Not enough Klov available. You have 0.00 KLOV and this needs 1.00 plus a 0.00014722 fee.");
  fund({COIN / 2, COIN / 4});
  // Both coins are gathered before the shortage is clear, so the message names the fee for two
  // inputs, 29,252.
  auto short_by = pay(COIN);
  ASSERT_FALSE(short_by);
  EXPECT_EQ(
      short_by.error(),
      "Not enough Klov available. You have 0.75 KLOV and this needs 1.00 plus a 0.00029252 fee.");
}

TEST_F(WalletPayments, LockedWalletIsAskedLast) {
  w_.seal_cost = {8, 1};
  ASSERT_TRUE(w_.set_passphrase(std::nullopt, "correct horse"));
  // No passphrase is given, but the answer is about the money: a user is not asked to unlock a
  // wallet that could not pay anyway.
  auto poor = pay(COIN);
  ASSERT_FALSE(poor);
  EXPECT_TRUE(poor.error().starts_with("Not enough Klov available.")) << poor.error();

  fund(std::vector<Amount>(138, 100'000), 0, 1);
  // All 138 coins hold 13,800,000, less than this amount with its fee, and still the reply is the
  // coin limit: with more than 137 coins it is met before the shortage.
  auto many = pay(137 * 100'000);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), kTooManyCoinsText);

  // The largest coin is picked first and pays alone, so the 138 small ones no longer matter and
  // the passphrase decides the result.
  fund({2 * COIN}, 0, 2);
  struct Case {
    std::optional<std::string_view> passphrase;
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {std::nullopt, kLockedText},
      {"wrong horse", kWrongPassphraseText},
      {"correct horse", std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = pay(COIN, c.passphrase);
    ASSERT_EQ(p.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(p.error(), *c.error);
    } else {
      expect_valid_signatures(p->transaction);
    }
  }
}

TEST_F(WalletPayments, EncryptedPaymentRefillsTheWindow) {
  w_.seal_cost = {8, 1};
  ASSERT_TRUE(w_.set_passphrase(std::nullopt, "correct horse"));
  fund({2 * COIN});
  // Addresses handed out while locked use up the window; the payment refills it.
  w_.content.next = 150;
  ASSERT_EQ(w_.content.programs.size(), 1002u);
  auto p = pay(COIN, "correct horse");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(w_.content.next, 151u);  // the change index
  // 1,150 is 150 + 1,000: the look-ahead is counted from `next` as it stood before the change
  // index was taken.
  EXPECT_EQ(w_.content.programs.size(), 1150u);
  EXPECT_TRUE(w_.dirty);
}

// A passphrase is stretched without the wallet lock. A change of the seed between the
// stretch and its use is caught: nothing is applied over it and the change stays.
TEST_F(WalletPayments, ASeedChangeBetweenTheStretchAndItsUseIsCaught) {
  // Each change is tried before each use, six pairs in all. An empty std::function tests as false,
  // which marks the control.
  const struct {
    const char* name;
    std::function<bool(Wallet&, std::string_view phrase)> change;
  } changes[] = {
      {"nothing", nullptr},  // the control: the opened seed is used
      {"a new passphrase",
       [](Wallet& w, std::string_view) { return w.set_passphrase("correct horse", "battery staple").has_value(); }},
      {"a restore", [](Wallet& w, std::string_view phrase) { return w.restore(phrase, regtest()).has_value(); }},
  };
  // Both uses are brought to one result type, so the loop can treat them alike. The new seal is
  // made apart from the wallet and only then applied, which leaves a gap for the seed to change
  // in.
  const struct {
    const char* name;
    std::function<std::expected<void, std::string>(Wallet&, const OpenedSeed&)> use;
  } uses[] = {
      {"new seal",
       [](Wallet& w, const OpenedSeed& opened) {
         auto sealed = seal_seed(opened.view(), "staple horse", w.seal_cost);
         return sealed ? w.apply_seal(opened, std::move(*sealed)) : std::unexpected(sealed.error());
       }},
      {"payment",
       [](Wallet& w, const OpenedSeed& opened) -> std::expected<void, std::string> {
         auto paid = w.prepare_payment(kTip, outside_address(), COIN, "", opened);
         if (!paid) return std::unexpected(paid.error());
         return {};
       }},
  };
  for (const auto& change : changes) {
    for (const auto& use : uses) {
      SCOPED_TRACE(std::string(change.name) + " before the " + use.name);
      Scratch dir;
      w_ = chain_wallet(dir.wallet());
      w_.seal_cost = {8, 1};
      ASSERT_TRUE(w_.set_passphrase(std::nullopt, "correct horse"));
      fund({2 * COIN});
      // Read while the old passphrase still opens the wallet. It is copied into a string because
      // the object behind the view is gone at the end of this statement.
      const std::string phrase(w_.recovery_phrase("correct horse")->view());

      // Opens a copy of the stored seed, so the wallet can change while `opened` is held.
      auto opened = open_seed(copy_seed(w_.content.seed), "correct horse");
      ASSERT_TRUE(opened) << opened.error();
      if (!change.change) {
        EXPECT_TRUE(use.use(w_, *opened));
        continue;
      }
      ASSERT_TRUE(change.change(w_, phrase));
      // Seed, file and index are noted after the change and before the use, so the comparisons
      // below show that the refused use altered none of them.
      const StoredSeed changed = copy_seed(w_.content.seed);
      const std::string file = read_file(dir.wallet());
      const std::uint32_t next = w_.content.next;

      auto used = use.use(w_, *opened);
      ASSERT_FALSE(used);
      EXPECT_EQ(used.error(), kSeedChangedText);
      EXPECT_TRUE(w_.seed_is(changed));
      // The payment would have had change and taken an index, so an unmoved `next` shows that it
      // was refused before that.
      EXPECT_EQ(w_.content.next, next);
      EXPECT_EQ(read_file(dir.wallet()), file);
    }
  }
}

TEST_F(WalletPayments, RecipientAndNoteAreTrimmed) {
  fund({2 * COIN});
  std::string upper = outside_address();
  // An address in capitals is accepted and given back in lower case. The cast to unsigned char is
  // needed because toupper is undefined for negative values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto p = w_.prepare_payment(kTip, " \t" + upper + "\n ", COIN, "  for the roof\t", std::nullopt);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->address, outside_address());
  EXPECT_EQ(p->note, "for the roof");

  struct Case {
    std::string address;
    std::string error;
  };
  // The last address is well formed but carries another network's prefix, so it gets a text of its
  // own instead of the one for a typing error.
  const Case refusals[] = {
      {"", std::string(kAddressTypoText)},
      {outside_address().substr(0, 20), std::string(kAddressTypoText)},
      {encode_address("klov", kOutside),
       std::string(kAddressOtherNetworkText) + regtest().hrp + "1)."},
  };
  for (const Case& c : refusals) {
    auto refused = w_.prepare_payment(kTip, c.address, COIN, "", std::nullopt);
    ASSERT_FALSE(refused) << c.address;
    EXPECT_EQ(refused.error(), c.error) << c.address;
  }
}

TEST_F(WalletPayments, SelfCheckCatchesAWrongProgram) {
  // Index 7's program replaced by one its key does not hash to, as a damaged file could.
  w_.content.programs[7] = dummy_program(7);
  ASSERT_TRUE(w_.finish_load());
  // The coin pays the replaced program, so the wallet counts it as its own and selects it. The
  // mismatch with the key only comes out in the self-check of the signed payment.
  fund({2 * COIN}, 7);
  auto p = pay(COIN);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), kSelfCheckFailedText);
}

TEST(PaymentRoundTrip, PoolBlockAndHistory) {
  test::SignedChain c;
  Scratch dir;
  Wallet w = chain_wallet(dir.wallet());
  c.mine_to_key(1);  // index 0 gets the coinbase at height 1
  // Brings the tip to 101, which gives the coinbase at height 1 enough confirmations to be spent.
  c.mine(100);
  ASSERT_TRUE(w.sync_with_chain(c.chain(), 1000).value());
  const std::uint32_t tip = c.chain().tip_height();
  const Amount mined = c.params().block_subsidy(1);
  ASSERT_EQ(w.balance(tip), (Balance{mined, 0, 0}));

  auto p = w.prepare_payment(tip, outside_address(), 10 * COIN, " lunch ", std::nullopt);
  ASSERT_TRUE(p) << p.error();
  auto accepted = c.chain().accept_to_mempool(p->transaction);
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(*accepted, p->transaction.txid());
  ASSERT_TRUE(w.record_sent_tx(p->transaction, p->fee, p->note));

  const Amount change = mined - 10 * COIN - p->fee;
  // The change counts as available before any block holds it, unlike an unconfirmed payment from
  // somebody else.
  EXPECT_EQ(w.balance(tip), (Balance{change, 0, 0}));
  auto rows = w.history(tip);
  ASSERT_EQ(rows.size(), 2u);
  // The time is copied from the wallet's own record, so this comparison does not test it. The
  // amount that left is the payment plus the fee.
  const HistoryRow expected_sent{hash_to_hex(*accepted),
                                 w.content.txs.at(hash_to_hex(*accepted)).time,
                                 0,
                                 "sent",
                                 outside_address(),
                                 "lunch",
                                 10 * COIN + p->fee,
                                 0,
                                 p->fee,
                                 true,
                                 false};
  EXPECT_EQ(rows[0], expected_sent);
  EXPECT_EQ(rows[1].kind, "mined");
  // The pool has it already: offered again, it is relayed and stays live.
  EXPECT_EQ(w.recheck_unconfirmed(c.chain()), std::vector<Hash32>{*accepted});

  c.add(c.make_block(c.chain().tip_id(), {p->transaction}, p->fee));
  ASSERT_TRUE(w.sync_with_chain(c.chain(), 1000).value());
  const std::uint32_t new_tip = c.chain().tip_height();
  rows = w.history(new_tip);
  ASSERT_EQ(rows.size(), 2u);
  // Being mined changes the confirmations and nothing else in the row.
  HistoryRow confirmed = expected_sent;
  confirmed.confirmations = 1;
  EXPECT_EQ(rows[0], confirmed);
  // The tip is now 102 and the coinbase sits at height 1: 102 - 1 + 1.
  EXPECT_EQ(rows[1].confirmations, 102u);
  EXPECT_TRUE(rows[1].mature);
  EXPECT_EQ(w.balance(new_tip), (Balance{change, 0, 0}));
  auto coins = w.coins(new_tip);
  // The mined coin is spent, so the change is the only coin left.
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0].output.value, change);
  // Once confirmed, the payment is no longer offered to the pool again.
  EXPECT_TRUE(w.recheck_unconfirmed(c.chain()).empty());
}

}  // namespace
}  // namespace klov
