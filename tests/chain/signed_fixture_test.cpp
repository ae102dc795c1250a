// The signed-spend helpers must make what the chain really accepts, and nothing that
// only looks like it: a helper that signed the wrong message would let every signed test
// and benchmark pass on refusals.
#include "signed_fixture.h"

#include <gtest/gtest.h>

#include "chain/checks.h"
#include "chain_fixture.h"

namespace klov {
namespace {

using test::ChainFixture;
using test::OwnedCoin;
using test::TestWallet;

std::vector<Coin> as_coins(const std::vector<OwnedCoin>& from) {
  std::vector<Coin> out;
  for (const OwnedCoin& c : from)
    out.push_back(Coin{1, true, c.out.value, c.out.version, c.out.program});
  return out;
}

TEST(SignedFixture, SpendOfTwoKeysConnects) {
  ChainFixture f;
  const TestWallet wallet(2);
  Chain& chain = f.chain();
  // Height 1 pays both keys, in one coinbase; 100 more blocks let it mature.
  const Amount half = chain.params.block_subsidy(1) / 2;
  Block first =
      test::block_on(chain.params, chain.tip_entry(),
                     {test::coinbase_paying(1, {wallet.pay(half, 0), wallet.pay(half, 1)})});
  f.add(first);
  f.mine(100);

  const std::vector<OwnedCoin> from = test::coins_of(first.transactions[0]);
  const Transaction tx = wallet.spend(chain.params, from, {wallet.pay(2 * half - 50'000, 1)});
  const Hash32 id = f.add(f.make_block(chain.tip_id(), {tx}, 50'000));
  EXPECT_EQ(chain.tip_id(), id);
  EXPECT_FALSE(*chain.read_coin(from[0].at));
  EXPECT_TRUE(*chain.read_coin(OutPoint{tx.txid(), 0}));
}

TEST(SignedFixture, SignaturesBindNetworkKeyAndOutputs) {
  const Params regtest = Params::regtest();
  const TestWallet wallet(2);
  const TestWallet one_key;  // lacks key 1
  const std::vector<OwnedCoin> from = {{{Hash32{}, 3}, wallet.pay(900'000, 0)},
                                       {{Hash32{}, 4}, wallet.pay(700'000, 1)}};
  const std::vector<TxOut> to = {wallet.pay(1'500'000, 0)};
  const std::vector<Coin> spent = as_coins(from);

  const Transaction good = wallet.spend(regtest, from, to);
  ASSERT_TRUE(verify_signatures(regtest.genesis_hash, good, spent));
  EXPECT_EQ(good.full_size(), TestWallet::unsigned_spend(from, to).full_size());

  Transaction other_network = wallet.spend(Params::main(), from, to);
  Transaction changed_output = good;
  changed_output.outputs[0].value -= 1;
  Transaction key_not_held = one_key.spend(regtest, from, to);  // input 1: empty witness
  const struct {
    const char* name;
    const Transaction& tx;
    std::string_view text;
  } cases[] = {
      {"signed for another chain id", other_network, kBadSignatureText},
      {"output changed after signing", changed_output, kBadSignatureText},
      {"coin of a key the wallet lacks", key_not_held, kKeyMismatchText},
  };
  for (const auto& c : cases) {
    auto r = verify_signatures(regtest.genesis_hash, c.tx, spent);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), ChainError::invalid(std::string(c.text))) << c.name;
  }
}

}  // namespace
}  // namespace klov
