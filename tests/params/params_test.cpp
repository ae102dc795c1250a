/*
 * Pins the constants of the three networks, so that an accidental edit fails a comparison. Each
 * genesis block is then checked against the hash stored beside it and the merkle root of its own
 * transactions, before its id is compared with a fixed string. The remaining tests follow the
 * subsidy across its halving heights and put a lower bound on the clock.
 */
#include "params/params.h"

#include <gtest/gtest.h>

#include "crypto/merkle.h"
#include "test_util.h"

namespace klov {
namespace {

TEST(Params, Values) {
  Params m = Params::main(), t = Params::test(), r = Params::regtest();
  EXPECT_EQ(m.name, "main");
  EXPECT_EQ(t.hrp, "tklov");
  EXPECT_EQ(r.hrp, "rklov");
  EXPECT_EQ(m.genesis_bits, 0x1e3fffffu);
  EXPECT_EQ(t.genesis_bits, 0x2000ffffu);
  EXPECT_EQ(r.genesis_bits, 0x207fffffu);
  EXPECT_EQ(m.message_start, (std::array<std::uint8_t, 4>{0xf9, 0x6b, 0x6c, 0x34}));
  EXPECT_EQ(r.message_start, (std::array<std::uint8_t, 4>{0xfb, 0x72, 0x6b, 0x6c}));
  EXPECT_EQ(t.p2p_port, 19483);
  EXPECT_EQ(r.rpc_port, 29482);
  EXPECT_EQ(m.dns_seeds.size(), 2u);
  EXPECT_EQ(t.dns_seeds.size(), 1u);
  EXPECT_TRUE(r.dns_seeds.empty());
  // The limit lies well above the main genesis target: 0x1e3fffff stands for 0x3fffff << 216, just
  // under 2^238.
  EXPECT_EQ(m.pow_limit, (U256(1) << 249) - U256(1));
  EXPECT_EQ(r.pow_limit, (U256(1) << 255) - U256(1));
  EXPECT_TRUE(r.no_retarget);
  EXPECT_FALSE(t.no_retarget);
  EXPECT_EQ(m.argon2_kib, 16384u);
  EXPECT_EQ(r.argon2_kib, 64u);
  EXPECT_EQ(r.deployment_window, 20u);
  EXPECT_EQ(r.deployment_threshold, 18u);
  ASSERT_EQ(r.deployments.size(), 1u);
  EXPECT_EQ(r.deployments[0].name, "testdummy");
  EXPECT_EQ(r.deployments[0].timeout, UINT64_MAX);
  EXPECT_EQ(r.deployments[0].bit, 1);
  EXPECT_TRUE(m.deployments.empty());
}

constexpr const char* GENESIS_MAIN =
    "9bf235f9868c95eec7dc47266b7b2159c04908f6e9235b6b8e2131d07a811ac4";
constexpr const char* GENESIS_TEST =
    "b2434d9c737ef1b5f436e71b118f7c1c34c3f11a0e7a72ffa1290c842fbb8bec";
constexpr const char* GENESIS_REGTEST =
    "f137ebdea904011d9a984073b67e5a1d9bb617fa5df9fa53455825854501f596";

TEST(Params, GenesisBlocks) {
  Params nets[] = {Params::main(), Params::test(), Params::regtest()};
  // The coinbases, versions and nonces are equal across the networks, so these one-second steps,
  // along with the bits, keep the three genesis hashes apart.
  const std::uint64_t times[] = {1797287400, 1797287401, 1797287402};
  for (int i = 0; i < 3; ++i) {
    const Block& g = nets[i].genesis;
    EXPECT_EQ(g.header.time, times[i]);
    EXPECT_EQ(g.header.bits, nets[i].genesis_bits);
    EXPECT_EQ(g.header.version, 0x20000000u);
    EXPECT_TRUE(g.header.previous.is_zero());
    EXPECT_EQ(g.header.nonce, 0u);
    EXPECT_EQ(nets[i].genesis_hash, g.header.hash());
    EXPECT_EQ(g.header.merkle_root, merkle_root(g.transactions));
    // Identical coinbases, so identical roots.
    EXPECT_EQ(g.transactions, nets[0].genesis.transactions);
  }
  const Transaction& cb = nets[0].genesis.transactions.at(0);
  EXPECT_TRUE(cb.is_coinbase());
  ASSERT_EQ(cb.outputs.size(), 1u);
  EXPECT_EQ(cb.outputs[0].program, Bytes(32, 0));
  EXPECT_EQ(cb.witnesses.at(0).signature.size(), 95u);
  Bytes full = cb.encode_full();
  // version, 1 input of 40 bytes, 1 output of 8+1+1+32, lock_time, then 00 and 5f + 95 bytes.
  EXPECT_EQ(full.size(), 4u + 1 + 40 + 1 + 42 + 4 + 1 + 1 + 95);
  // Offset 93 holds the signature's length, after the 00 at offset 92; these 94 bytes and the 95
  // of signature make 189.
  EXPECT_EQ(full[4 + 1 + 40 + 1 + 42 + 4 + 1], 95);
  // Pinned ids: a change here forks every network.
  EXPECT_EQ(hash_to_hex(nets[0].genesis_hash), GENESIS_MAIN);
  EXPECT_EQ(hash_to_hex(nets[1].genesis_hash), GENESIS_TEST);
  EXPECT_EQ(hash_to_hex(nets[2].genesis_hash), GENESIS_REGTEST);
}

TEST(Params, BlockSubsidy) {
  Params m = Params::main(), r = Params::regtest();
  // Periods count from height 1: (height - 1) / 200,000 gives 0 halvings at 200,000, 1 at 200,001
  // and 2 at 400,001. Height 0 pays nothing.
  const std::pair<std::uint32_t, Amount> main_cases[] = {
      {0, 0}, {1, 2'500'000'000}, {200'000, 2'500'000'000}, {200'001, 1'250'000'000},
      {400'001, 625'000'000}, {UINT32_MAX, 0}};
  for (auto [h, v] : main_cases) EXPECT_EQ(m.block_subsidy(h), v) << h;
  EXPECT_EQ(r.block_subsidy(150), 2'500'000'000u);
  EXPECT_EQ(r.block_subsidy(151), 1'250'000'000u);
  // Height 9,601 is 64 halvings in. Shifting a 64-bit value by 64 is undefined in C++, so the zero
  // here needs a cut-off before the shift.
  EXPECT_EQ(r.block_subsidy(150u * 64 + 1), 0u);
  EXPECT_EQ(r.block_subsidy(150u * 63 + 1), 0u);  // 2.5e9 >> 63
  // The whole issuance stays below the money bound.
  Amount total = 0;
  // The first height of a period stands for its 200,000 blocks. 64 periods are enough, since 2.5e9
  // is below 2^32 and reaches zero after 32 halvings.
  for (std::uint32_t halvings = 0; halvings < 64; ++halvings)
    total += m.block_subsidy(halvings * 200'000 + 1) * 200'000;
  EXPECT_LT(total, MAX_MONEY);
}

TEST(Params, UnixNowIsCurrent) {
  EXPECT_GT(unix_now(), 1'700'000'000u);
}

}  // namespace
}  // namespace klov
