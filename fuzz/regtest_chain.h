// The regtest chain every fuzz_peer_messages node starts from, shared with the seed
// generator: blocks on the genesis block ten minutes apart, each a lone coinbase paying
// key 0 of test::TestWallet, with real proof of work. The first kNodeChainLength of them
// are the node's chain, long enough for its first coinbase to be spent; any prefix is the
// same blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "chain/checks.h"
#include "chain/signed_fixture.h"
#include "pow/difficulty.h"
#include "pow/pow.h"

namespace klov::fuzz {

inline constexpr std::uint32_t kNodeChainLength = COINBASE_MATURITY + 1;

// The first nonce from 0 whose work meets (or, with valid false, misses) the bits.
inline void solve(BlockHeader& header, bool valid = true) {
  static PowContext ctx = PowContext::create(Params::regtest());
  const U256 target = *target_from_bits(header.bits);
  for (header.nonce = 0;; ++header.nonce)
    if ((U256::from_le_bytes(pow_hash(ctx, header).view()) <= target) == valid) return;
}

inline std::vector<Block> regtest_blocks(std::uint32_t count) {
  const Params params = Params::regtest();
  const test::TestWallet wallet;
  IndexEntry parent;
  parent.header = params.genesis.header;
  parent.anchor_time = params.genesis.header.time;
  std::vector<Block> out;
  out.reserve(count);
  for (std::uint32_t height = 1; height <= count; ++height) {
    Block b = test::block_on(
        params, parent,
        {test::coinbase_paying(wallet.hash(), params.block_subsidy(height), height)});
    solve(b.header);
    parent = test::entry_after(parent, b);
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace klov::fuzz
