// A regtest chain whose coinbase at height 1 pays four coins of a test wallet of two keys,
// mature from height 101, where the tip stands: for tests of signed spends in blocks.
#pragma once

#include <vector>

#include "chain_fixture.h"
#include "signed_fixture.h"

namespace klov::test {

struct FundedChain {
  ChainFixture f;
  TestWallet wallet{2};
  Amount quarter = f.params().block_subsidy(1) / 4;
  std::vector<OwnedCoin> coins;

  FundedChain() {
    Chain& chain = f.chain();
    Block first = block_on(chain.params, chain.tip_entry(),
                           {coinbase_paying(1, {wallet.pay(quarter, 0), wallet.pay(quarter, 1),
                                                wallet.pay(quarter, 0), wallet.pay(quarter, 1)})});
    f.add(first);
    f.mine(100);
    coins = coins_of(first.transactions[0]);
  }
  // A signed spend of `c` into one output, leaving a fee of 1,000.
  Transaction spend(const OwnedCoin& c) const {
    return wallet.spend(f.params(), std::span(&c, 1), {wallet.pay(quarter - 1000, 0)});
  }
};

}  // namespace klov::test
