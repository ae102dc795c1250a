// The mining controller, the workers and regression-test mining. The workers hash at the
// lowest priority and hand what they find to the controller, which submits it at the
// ordinary priority (submitting holds the chain lock).
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "net/network.h"
#include "platform/parallel.h"
#include "platform/thread.h"
#include "pow/difficulty.h"
#include "service/node.h"

namespace klov {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

U256 hash_value(const Hash32& h) { return U256::from_le_bytes(h.view()); }

std::shared_ptr<const MiningJob> build_job(Node& node) {
  KeyHash payout;
  {
    std::lock_guard lock(node.wallet_mutex);
    payout = node.wallet.key_hash_of_index(0);
  }
  const std::uint64_t generation = node.miner.generation.fetch_add(1) + 1;
  Block block;
  {
    std::lock_guard lock(node.chain_mutex);
    block = node.chain.block_template(payout);
  }
  const U256 target = *target_from_bits(block.header.bits);
  return std::make_shared<const MiningJob>(MiningJob{std::move(block), generation, target});
}

}  // namespace

void start_miner(const NodeHandle& node) {
  spawn_detached([node] { mining_controller(node); });
  const std::size_t workers = std::max<std::size_t>(1, logical_processors());
  for (std::size_t i = 0; i < workers; ++i)
    spawn_detached([node, i] { mining_worker(node, static_cast<unsigned>(i)); });
}

void mining_controller(NodeHandle node) {
  MinerState& m = node->miner;
  std::optional<Clock::time_point> first_peer_seen;
  Clock::time_point last_build{}, last_sample = Clock::now();
  while (!node->stop) {
    const bool generate = m.generate;
    const std::uint64_t peers = connection_count(node->net);
    if (generate) {
      if (peers == 0) first_peer_seen.reset();
      else if (!first_peer_seen) first_peer_seen = Clock::now();
    }
    const bool checking = first_peer_seen && Clock::now() - *first_peer_seen < 3s;
    bool synced = false;
    if (generate && (peers > 0 || m.solo) && !checking) {
      std::lock_guard lock(node->chain_mutex);
      synced = node->chain.is_synced();
    }
    const std::string_view status = miner_status(generate, peers, m.solo, checking, synced);
    m.set_status(status);
    const bool mining = status == kStatusMining;

    if (!mining) {
      m.publish(nullptr);
    } else {
      const bool wanted = m.new_block.exchange(false) || !m.current_job() ||
                          Clock::now() - last_build > 30s;
      if (wanted) {
        m.publish(build_job(*node));
        last_build = Clock::now();
      }
    }

    const auto now = Clock::now();
    if (now - last_sample >= 2s) {
      const std::uint64_t h = m.hashes.exchange(0);
      const double d = std::chrono::duration<double>(now - last_sample).count();
      m.sample_rate(mining, h, d);
      last_sample = now;
    }
    // The pause between passes, spent submitting what the workers find as they find it.
    const auto pass_end = Clock::now() + 50ms;
    while (auto block = m.found.take(pass_end)) {
      submit_found_block(*node, *block);
      m.found.mark_submitted();
    }
  }
}

void submit_found_block(Node& node, const Block& block) {
  auto submitted = node.submit_block(block, true);
  if (submitted) {
    std::printf("found block %s\n", hash_to_hex(block.header.hash()).c_str());
    std::fflush(stdout);
  } else if (submitted.error().kind() == ChainError::Kind::Database) {
    node.report_storage_problem(submitted.error().text());
  } else {
    std::fprintf(stderr, "mined block rejected: %s\n", submitted.error().display().c_str());
    node.miner.generation.fetch_add(1);
    node.miner.new_block = true;
  }
}

void mining_worker(NodeHandle node, unsigned index) {
  MinerState& m = node->miner;
  std::optional<PowContext> ctx;
  bool lowered = false;
  while (!node->stop) {
    auto job = m.current_job();
    const bool eligible = index < m.threads && m.generate;
    if (!eligible || !job || job->generation != m.generation) {
      // An idle worker gives its Argon2 memory back when it may not hash at all.
      if (!eligible) ctx.reset();
      std::this_thread::sleep_for(m.generate ? 10ms : 200ms);
      continue;
    }
    if (!ctx) ctx = PowContext::create(node->params);

    BlockHeader header = job->block.header;
    randombytes_buf(&header.nonce, sizeof header.nonce);
    // Once lowered, the worker stays low: it takes no lock that others wait for. Where the
    // system refuses, it hashes at the ordinary priority and asks again at the next job.
    if (!lowered) lowered = set_lowest_priority().has_value();
    bool found = false;
    while (m.generation == job->generation && m.generate && index < m.threads && !node->stop) {
      const Hash32 h = pow_hash(*ctx, header);
      m.hashes.fetch_add(1, std::memory_order_relaxed);
      if (hash_value(h) <= job->target) {
        found = true;
        break;
      }
      ++header.nonce;
    }
    if (!found) continue;

    Block block = job->block;
    block.header = header;
    job.reset();
    // The controller submits it; this worker goes on once it has, as if it had itself.
    const std::uint64_t ticket = m.found.hand_over(std::move(block));
    while (!node->stop && !m.found.wait_submitted(ticket, 50ms)) {
    }
  }
}

std::expected<std::vector<Hash32>, std::string> generate_blocks(Node& node, std::uint64_t n) {
  std::vector<Hash32> ids;
  if (n == 0) return ids;
  PowContext ctx = PowContext::create(node.params);
  for (std::uint64_t i = 0; i < n; ++i) {
    KeyHash payout;
    {
      std::lock_guard lock(node.wallet_mutex);
      payout = node.wallet.key_hash_of_index(0);
    }
    Block block;
    {
      std::lock_guard lock(node.chain_mutex);
      block = node.chain.block_template(payout);
    }
    const U256 target = *target_from_bits(block.header.bits);
    for (block.header.nonce = 0; hash_value(pow_hash(ctx, block.header)) > target;) {
      if (block.header.nonce == UINT64_MAX) {
        std::fputs("nonce space exhausted\n", stderr);
        std::abort();
      }
      ++block.header.nonce;
    }
    if (auto ok = node.submit_block(block, true); !ok) return std::unexpected(ok.error().display());
    ids.push_back(block.header.hash());
  }
  return ids;
}

}  // namespace klov
