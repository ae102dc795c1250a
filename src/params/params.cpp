/*
 * Builds the parameter sets of the three networks, and computes block rewards and the wall-clock
 * time. Each set starts from base, which fills in the shared values and derives the genesis block
 * and its hash; the network's function then adds or overrides its own. The genesis hash is
 * computed once, in base, so a later change to the genesis block would leave it stale.
 */
#include "params/params.h"

#include <chrono>

#include "crypto/merkle.h"

namespace klov {
namespace {

Params base(std::string name, std::string hrp, std::uint64_t genesis_time, std::uint32_t bits) {
  Params p;
  p.name = std::move(name);
  p.hrp = std::move(hrp);
  p.genesis = genesis_block(genesis_time, bits);
  p.genesis_hash = p.genesis.header.hash();
  p.genesis_bits = bits;
  p.target_spacing = 600;
  p.asert_half_life = 86400;
  p.argon2_kib = 16384;
  p.halving_interval = 200000;
  p.deployment_window = 2016;
  // About 90% of the window: 0.9 * 2016 is 1814.4, rounded up. Regtest keeps the same share with
  // 18 of 20.
  p.deployment_threshold = 1815;
  p.pow_limit = (U256(1) << 249) - U256(1);
  return p;
}

}  // namespace

Block genesis_block(std::uint64_t time, std::uint32_t bits) {
  Transaction coinbase;
  coinbase.version = 1;
  coinbase.inputs.push_back(TxIn{OutPoint::null(), 0xFFFFFFFF});
  ByteView message = as_bytes(GENESIS_MESSAGE);
  coinbase.witnesses.push_back(Witness{{}, Bytes(message.begin(), message.end())});
  // A 32-byte program matches no key hash, so nothing can ever spend it.
  coinbase.outputs.push_back(TxOut{0, 0, Bytes(32, 0)});
  coinbase.lock_time = 0;

  Block block;
  block.transactions.push_back(std::move(coinbase));
  block.header.version = 0x20000000;
  // Computed once the coinbase is complete and in the block; any change to the coinbase changes
  // this root and with it the genesis hash.
  block.header.merkle_root = merkle_root(block.transactions);
  block.header.time = time;
  block.header.bits = bits;
  block.header.nonce = 0;
  return block;
}

Params Params::main() {
  Params p = base("main", "klov", 1797287400, 0x1e3fffff);
  p.message_start = {0xf9, 0x6b, 0x6c, 0x34};
  p.p2p_port = 9483;
  p.rpc_port = 9482;
  p.dns_seeds = {"seed1.klov.org", "seed2.klov.org"};
  return p;
}

Params Params::test() {
  Params p = base("test", "tklov", 1797287401, 0x2000ffff);
  p.message_start = {0xfa, 0x74, 0x6b, 0x34};
  p.p2p_port = 19483;
  p.rpc_port = 19482;
  p.dns_seeds = {"testseed.klov.org"};
  return p;
}

Params Params::regtest() {
  Params p = base("regtest", "rklov", 1797287402, 0x207fffff);
  p.message_start = {0xfb, 0x72, 0x6b, 0x6c};
  p.p2p_port = 29483;
  p.rpc_port = 29482;
  p.deployments = {Deployment{"testdummy", 0, UINT64_MAX, 1}};
  // Replaces the limit from base: 2^255 - 1 leaves only the top bit clear, where 2^249 - 1 leaves
  // seven.
  p.pow_limit = (U256(1) << 255) - U256(1);
  p.no_retarget = true;
  p.argon2_kib = 64;
  p.halving_interval = 150;
  p.deployment_window = 20;
  p.deployment_threshold = 18;
  return p;
}

Amount Params::block_subsidy(std::uint32_t height) const {
  if (height == 0) return 0;
  // Counted from height 1, as genesis pays nothing. With an interval of 200000, heights 1 to
  // 200000 give 0 halvings and 200001 gives 1, so the reward falls to 1,250,000,000.
  std::uint32_t halvings = (height - 1) / halving_interval;
  // Shifting a 64-bit value by 64 or more is undefined in C++. The reward is already 0 from 32
  // halvings on, since 2,500,000,000 is below 2^32.
  if (halvings >= 64) return 0;
  return Amount{2'500'000'000} >> halvings;
}

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace klov
