#include "chain/stored_block_filter.h"

#include <gtest/gtest.h>

#include "chain_fixture.h"

namespace klov {
namespace {

Hash32 numbered(std::uint32_t n) {
  Hash32 h;
  store_le32(h.bytes.data(), n);
  h.bytes[31] = 0x5B;
  return h;
}

// Every id added passes; made-up ids almost never do (with the keyed positions about one
// in a million here, so fifty of a hundred thousand would be a broken filter).
TEST(StoredBlockFilter, HoldsWhatWasAddedAndLetsFewOthersPass) {
  StoredBlockFilter filter;
  for (std::uint32_t i = 0; i < 10'000; ++i) filter.add(numbered(i));
  for (std::uint32_t i = 0; i < 10'000; ++i) ASSERT_TRUE(filter.may_hold(numbered(i))) << i;
  int passed = 0;
  for (std::uint32_t i = 10'000; i < 110'000; ++i) passed += filter.may_hold(numbered(i));
  EXPECT_LT(passed, 50);
}

// Stored blocks enter the filter when stored and when the chain is opened again; a header
// without its block does not.
TEST(StoredBlockFilter, FollowsTheBlocksTheChainStores) {
  test::ChainFixture f;
  const Hash32 stored = f.mine(3);
  const Block header_only = f.make_block(stored);
  ASSERT_TRUE(f.chain().accept_headers(std::span(&header_only.header, 1)));
  for (int round = 0; round < 2; ++round) {
    const Chain& chain = f.chain();
    for (const Hash32& id : chain.active) EXPECT_TRUE(chain.stored_blocks->may_hold(id)) << round;
    EXPECT_FALSE(chain.stored_blocks->may_hold(header_only.header.hash())) << round;
    f.reopen();
  }
}

}  // namespace
}  // namespace klov
