// Everything that differs between the three networks, fixed for the life of the program.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "types/amount.h"
#include "types/block.h"
#include "types/u256.h"

namespace klov {

// A header at this height with another id is refused. The id is kept as its 64-digit
// text, read when a header is checked.
struct Checkpoint {
  std::uint32_t height = 0;
  std::string id;
};

struct Deployment {
  std::string name;
  std::uint64_t start = 0;    // unix seconds
  std::uint64_t timeout = 0;  // unix seconds
  std::uint8_t bit = 0;       // the version bit that signals it
};

// The coinbase data of every genesis block.
inline constexpr std::string_view GENESIS_MESSAGE =
    "klov 14/Dec/2026 drand 6728543 "
    "c5c33c79e2b81a696152682056474bb778846f09a1d2d5af8de7bcd3e89e9841";

struct Params {
  std::string name;  // "main", "test" or "regtest"
  std::string hrp;   // address prefix
  Block genesis;
  Hash32 genesis_hash;  // also the chain id of signature messages
  std::uint32_t genesis_bits = 0;
  std::array<std::uint8_t, 4> message_start{};
  std::uint16_t p2p_port = 0;
  std::uint16_t rpc_port = 0;
  std::vector<std::string> dns_seeds;
  std::vector<Checkpoint> checkpoints;
  std::vector<Deployment> deployments;
  U256 pow_limit;
  std::uint64_t target_spacing = 0;
  std::uint64_t asert_half_life = 0;
  bool no_retarget = false;
  std::uint32_t argon2_kib = 0;
  std::uint32_t halving_interval = 0;
  std::uint32_t deployment_window = 0;
  std::uint32_t deployment_threshold = 0;

  static Params main();
  static Params test();
  static Params regtest();

  // New coins that the coinbase of a block at this height may claim.
  Amount block_subsidy(std::uint32_t height) const;

  // The bits that the child of a parent with this time and height must carry, from the
  // distance to the anchor (the header time of the block at height 1 on that branch).
  // Defined with the difficulty rule in src/pow.
  std::uint32_t asert_bits(std::uint64_t parent_time, std::uint64_t anchor_time,
                           std::uint32_t parent_height) const;
};

// The one-transaction genesis block of a network.
Block genesis_block(std::uint64_t time, std::uint32_t bits);

// Unix seconds from the system's wall clock; 0 when the clock stands before 1970.
std::uint64_t unix_now();

}  // namespace klov
