// Coins, balance and history, from hand-made records (no chain needed: the wallet never
// asks one). The programs are dummies, so nothing here derives a key.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chain_wallet.h"
#include "crypto/address.h"

namespace klov {
namespace {

using namespace wtest;

// Applies hand-built transactions to a wallet and checks what balance(), coins() and history()
// report at a chosen tip. The tip is an argument of those queries, so one set of records can be
// looked at from several depths without being applied again. The usual path is record(), which
// applies a transaction and stores its fee, then row_of(), which looks its row up by txid. Labels,
// contacts and the dead flag are written straight into the wallet's content, which the queries
// then read. Payments name their funding by txid, so the funding transaction is built and recorded
// first.
TxOut own(std::uint32_t index, Amount value) {
  return TxOut{value, 0, *from_hex(dummy_program(index))};
}

class WalletHistory : public ::testing::Test {
 protected:
  // The throw stops a test whose wallet did not load before its body can run on half-built state.
  WalletHistory() : w_(dir_.wallet(), encrypted_data(), regtest()) {
    if (!w_.finish_load()) throw std::runtime_error("finish_load failed");
  }
  // Records tx at `height` (none: unconfirmed) and `time`, with a fee when it is ours.
  const Transaction& record(const Transaction& tx, std::optional<std::uint32_t> height,
                            std::uint64_t time = 1000, std::optional<Amount> fee = std::nullopt) {
    // An unconfirmed transaction is passed as height 0 with the confirmed flag false, so the flag
    // and not the height carries the meaning.
    EXPECT_TRUE(w_.apply_tx(tx, height.has_value(), height.value_or(0), time));
    // The fee is not an argument of apply_tx, so it is written into the stored record afterwards.
    // at() throws if the wallet did not keep the transaction.
    WalletTx& r = w_.content.txs.at(hash_to_hex(tx.txid()));
    r.fee = fee;
    // This hands back the caller's own argument, often a temporary, so callers copy the result
    // into a Transaction. Binding it to a reference would leave that reference dangling.
    return tx;
  }
  HistoryRow row_of(const Transaction& tx, std::uint32_t tip) const {
    for (const HistoryRow& row : w_.history(tip))
      if (row.txid == hash_to_hex(tx.txid())) return row;
    // The default row that follows lets the caller's remaining checks run and report, instead of
    // ending the whole test program.
    ADD_FAILURE() << "no row";
    return {};
  }

  // Declared before w_ because members are built in declaration order and the wallet's constructor
  // takes its path from here.
  Scratch dir_;
  Wallet w_;
};

TEST_F(WalletHistory, EmptyWallet) {
  EXPECT_EQ(w_.balance(100), Balance{});
  EXPECT_TRUE(w_.history(100).empty());
  EXPECT_TRUE(w_.coins(100).empty());
}

TEST_F(WalletHistory, CoinbaseMaturity) {
  const Transaction mined = record(make_coinbase(10, own(0, 25 * COIN)), 10);
  struct Case {
    std::uint32_t tip;
    Balance balance;
    std::uint32_t confirmations;
    bool mature;
  };
  // Balance reads as available, pending, immature. Confirmations are tip - height + 1, so tip 108
  // gives 108 - 10 + 1 = 99 and tip 109 gives 100, where the coinbase moves from immature to
  // available.
  const Case cases[] = {
      {9, {0, 0, 25 * COIN}, 0, false},  // a tip below the block: no confirmations
      {10, {0, 0, 25 * COIN}, 1, false},   {108, {0, 0, 25 * COIN}, 99, false},
      {109, {25 * COIN, 0, 0}, 100, true}, {5000, {25 * COIN, 0, 0}, 4991, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(w_.balance(c.tip), c.balance) << c.tip;
    const HistoryRow row = row_of(mined, c.tip);
    EXPECT_EQ(row.confirmations, c.confirmations) << c.tip;
    EXPECT_EQ(row.mature, c.mature) << c.tip;
    EXPECT_EQ(row.kind, "mined");
    EXPECT_EQ(row.credit, 25 * COIN);
    EXPECT_EQ(row.debit, 0u);
    EXPECT_EQ(row.fee, 0u);
    EXPECT_EQ(row.counterparty, "");
  }
  // One block short of maturity the coin is still listed, and its state is what marks it as not
  // spendable.
  auto coins = w_.coins(108);
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0], (WalletCoin{mined.outputs[0], {mined.txid(), 0}, 0, CoinState::Immature}));
}

TEST_F(WalletHistory, PaymentWithChangeBeforeConfirmation) {
  const Amount f = 14'722;
  w_.content.labels[3] = "Savings";
  const Transaction funding = record(make_tx({foreign_outpoint(1)}, {own(3, 8 * COIN)}), 5);
  // The 8 coins split into 5 paid out, 3 - f back to index 4 and f as the fee.
  const Transaction payment =
      record(make_tx({{funding.txid(), 0}}, {pay_outside(5 * COIN), own(4, 3 * COIN - f)}),
             std::nullopt, 2000, f);

  auto coins = w_.coins(20);
  ASSERT_EQ(coins.size(), 1u);  // the 8-coin coin is gone
  EXPECT_EQ(coins[0],
            (WalletCoin{payment.outputs[1], {payment.txid(), 1}, 4, CoinState::Available}));
  // Change from our own payment counts as available without a confirmation, unlike incoming money
  // from others.
  EXPECT_EQ(w_.balance(20), (Balance{3 * COIN - f, 0, 0}));

  const HistoryRow sent = row_of(payment, 20);
  EXPECT_EQ(sent.kind, "sent");
  EXPECT_EQ(sent.confirmations, 0u);
  // The debit is the net loss, 8 - (3 - f) = 5 + f. It already contains the fee, and the change is
  // not shown as a credit.
  EXPECT_EQ(sent.debit, 5 * COIN + f);
  EXPECT_EQ(sent.fee, f);
  EXPECT_EQ(sent.credit, 0u);
  // Only the program is used here, so the zero value of this output does not matter.
  EXPECT_EQ(sent.counterparty, encode_address(w_.hrp, 0, pay_outside(0).program));
  EXPECT_TRUE(sent.mature);

  const HistoryRow received = row_of(funding, 20);
  EXPECT_EQ(received.kind, "received");
  EXPECT_EQ(received.credit, 8 * COIN);
  EXPECT_EQ(received.counterparty, "Savings");
  EXPECT_EQ(received.confirmations, 16u);
}

TEST_F(WalletHistory, IncomingUnconfirmedIsPending) {
  // Index 1 carries the fresh wallet's label "Your address"; index 5 has none.
  const Transaction in =
      record(make_tx({foreign_outpoint(1)}, {pay_outside(COIN), own(1, 2 * COIN), own(5, COIN)}),
             std::nullopt);
  const Transaction unlabelled =
      record(make_tx({foreign_outpoint(2)}, {own(5, COIN)}), std::nullopt);
  // The outputs that are ours add up to 2 + 1 from the first transaction and 1 from the second;
  // the coin paid outside is left out.
  EXPECT_EQ(w_.balance(50), (Balance{0, 4 * COIN, 0}));
  const HistoryRow row = row_of(in, 50);
  EXPECT_EQ(row.kind, "received");
  EXPECT_EQ(row.confirmations, 0u);
  EXPECT_EQ(row.counterparty, "Your address");
  EXPECT_EQ(row.credit, 3 * COIN);
  EXPECT_EQ(row_of(unlabelled, 50).counterparty, "");
  for (const WalletCoin& c : w_.coins(50)) EXPECT_EQ(c.state, CoinState::Pending);
}

TEST_F(WalletHistory, DeadPaymentFreesWhatItSpent) {
  const Transaction funding = record(make_tx({foreign_outpoint(1)}, {own(3, 8 * COIN)}), 5);
  const Transaction payment =
      record(make_tx({{funding.txid(), 0}}, {pay_outside(5 * COIN), own(4, 2 * COIN)}),
             std::nullopt, 2000, COIN);
  // Marking the payment dead undoes both of its effects on the coins: its input is free again and
  // its 2-coin change no longer counts.
  w_.content.txs.at(hash_to_hex(payment.txid())).dead = true;

  auto coins = w_.coins(20);
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0].outpoint, (OutPoint{funding.txid(), 0}));
  EXPECT_EQ(w_.balance(20), (Balance{8 * COIN, 0, 0}));
  const HistoryRow row = row_of(payment, 20);
  EXPECT_TRUE(row.dead);
  EXPECT_EQ(row.kind, "sent");
  // The dead payment keeps its row, so history still has two entries while the balance ignores it.
  EXPECT_EQ(w_.history(20).size(), 2u);
}

TEST_F(WalletHistory, KindsAndCounterparties) {
  // Four equal 8-coin outputs, one for each case below, so that no case spends another's coin.
  const Transaction funding =
      record(make_tx({foreign_outpoint(1)}, std::vector<TxOut>(4, own(3, 8 * COIN))), 5);
  const std::string contact_address = encode_address(w_.hrp, 0, pay_outside(0, 0x50).program);
  w_.content.contacts[contact_address] = "Alice";

  struct Case {
    const char* name;
    std::vector<TxOut> outputs;
    std::string kind;
    std::string counterparty;
    Amount debit;
    Amount fee;
  };
  // Each case spends 8 coins with a 1-coin fee. "To a contact" gets 1 back, so its debit is 8 - 1
  // = 7. "To self" gets 3 + 4 back and loses just the fee. "To an address" also pays Alice, but
  // second, so her name is not used.
  const Case cases[] = {
      {"to a contact",
       {own(4, COIN), pay_outside(6 * COIN, 0x50)},
       "sent",
       "Alice",
       7 * COIN,
       COIN},
      {"to an address",
       {pay_outside(6 * COIN, 0x51), pay_outside(COIN, 0x50)},
       "sent",
       encode_address(w_.hrp, 0, pay_outside(0, 0x51).program),
       8 * COIN,
       COIN},
      // The first output that is not ours names the counterparty, whatever its form.
      {"to another version",
       {TxOut{7 * COIN, 1, Bytes{1, 2}}},
       "sent",
       encode_address(w_.hrp, 1, Bytes{1, 2}),
       8 * COIN,
       COIN},
      {"to self", {own(4, 3 * COIN), own(5, 4 * COIN)}, "to self", "", COIN, COIN},
  };
  std::uint32_t vout = 0;
  for (const Case& c : cases) {
    const Transaction tx =
        record(make_tx({{funding.txid(), vout++}}, c.outputs), std::nullopt, 3000, COIN);
    const HistoryRow row = row_of(tx, 10);
    EXPECT_EQ(row.kind, c.kind) << c.name;
    EXPECT_EQ(row.counterparty, c.counterparty) << c.name;
    EXPECT_EQ(row.debit, c.debit) << c.name;
    EXPECT_EQ(row.fee, c.fee) << c.name;
    EXPECT_EQ(row.credit, 0u) << c.name;
  }
}

TEST_F(WalletHistory, SortOrder) {
  // Heights (none: unconfirmed) and times; tip 20.
  struct Entry {
    std::optional<std::uint32_t> height;
    std::uint64_t time;
  };
  // Repeated entries are deliberate: two unconfirmed at time 300 and three at height 20 and time
  // 700 can be ordered by txid alone.
  const Entry entries[] = {
      {20, 500},           {std::nullopt, 100}, {18, 900}, {20, 700},
      {std::nullopt, 300}, {20, 700},           {20, 700}, {std::nullopt, 300},
  };
  // The salt makes otherwise equal entries differ in txid. Without it they would share one record,
  // since records are keyed by txid, and the row count would fall short.
  std::uint32_t salt = 1;
  for (const Entry& e : entries) {
    record(make_tx({foreign_outpoint(static_cast<std::uint8_t>(salt))}, {own(3, COIN)}, salt),
           e.height, e.time);
    ++salt;
  }
  const auto rows = w_.history(20);
  ASSERT_EQ(rows.size(), std::size(entries));
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const HistoryRow& a = rows[i - 1];
    const HistoryRow& b = rows[i];
    // Fewest confirmations come first, then the latest time, then the smallest txid. The
    // comparison is strict, so a row listed twice fails as well.
    const bool in_order = a.confirmations < b.confirmations ||
                          (a.confirmations == b.confirmations &&
                           (a.time > b.time || (a.time == b.time && a.txid < b.txid)));
    EXPECT_TRUE(in_order) << i;
  }
  // Txids are left out of this fixed list because their order follows from hashes. Height 20 at
  // tip 20 shows as 1 confirmation and height 18 as 3.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> shape;
  for (const HistoryRow& r : rows) shape.emplace_back(r.confirmations, r.time);
  EXPECT_EQ(shape,
            (std::vector<std::pair<std::uint32_t, std::uint64_t>>{
                {0, 300}, {0, 300}, {0, 100}, {1, 700}, {1, 700}, {1, 700}, {1, 500}, {3, 900}}));
}

TEST_F(WalletHistory, RowJson) {
  HistoryRow row;
  row.txid = std::string(64, 'a');
  row.time = 1700000000;
  row.confirmations = 3;
  row.kind = "sent";
  row.counterparty = "Bob \"B\"";
  row.note = "n";
  row.debit = 5 * COIN;
  row.fee = 14722;
  // The whole string is compared, so key order counts: keys come out alphabetically. Fields not
  // set above show their defaults, with credit 0, dead false and mature true, and amounts are
  // whole units, 100,000,000 to the coin.
  EXPECT_EQ(history_row_json(row).dump(),
            "{\"confirmations\":3,\"counterparty\":\"Bob \\\"B\\\"\",\"credit\":0,\"dead\":false,"
            "\"debit\":500000000,\"fee\":14722,\"kind\":\"sent\",\"mature\":true,\"note\":\"n\","
            "\"time\":1700000000,\"txid\":\"" +
                std::string(64, 'a') + "\"}");
}

}  // namespace
}  // namespace klov
