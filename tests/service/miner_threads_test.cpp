// The way a found block goes from a worker, hashing at the lowest priority, to the
// controller, which submits it at the ordinary priority. The node here runs none of its
// own threads: the test starts one worker and plays the controller itself.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <thread>

#include "eventually.h"
#include "platform/parallel.h"
#include "pow/difficulty.h"
#include "service/node.h"
#include "test_util.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TempDir;

NodeHandle bare_node(const std::filesystem::path& dir) {
  init_parallel_pool();
  const Params params = Params::regtest();
  auto chain = Chain::open(params, dir / "chain.db");
  auto wallet = Wallet::load(dir / "wallet.dat", params);
  if (!chain || !wallet) throw std::runtime_error("cannot open the node's files");
  return std::make_shared<Node>(params, dir, std::vector<std::string>{}, false, std::move(*chain),
                                std::move(*wallet));
}

// A job on the tip, as the controller builds one.
Block publish_job(Node& node) {
  Block block;
  {
    std::lock_guard lock(node.chain_mutex);
    block = node.chain.block_template(node.wallet.key_hash_of_index(0));
  }
  const std::uint64_t generation = node.miner.generation.fetch_add(1) + 1;
  const U256 target = *target_from_bits(block.header.bits);
  node.miner.publish(std::make_shared<const MiningJob>(MiningJob{block, generation, target}));
  return block;
}

std::uint32_t tip_height(Node& node) {
  std::lock_guard lock(node.chain_mutex);
  return node.chain.tip_height();
}

int policy_of(pthread_t thread) {
  int policy = -1;
  sched_param param{};
  pthread_getschedparam(thread, &policy, &param);
  return policy;
}

TEST(MinerThreads, AWorkerLeavesItsBlockToTheController) {
  TempDir dir;
  NodeHandle node = bare_node(dir.path());
  MinerState& m = node->miner;
  m.threads = 1;
  m.generate = true;
  const Block first_job = publish_job(*node);
  std::thread worker([node] { mining_worker(node, 0); });

  auto found = m.found.take(Clock::now() + test::kLowPriorityLimit);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->header.previous, first_job.header.previous);
  // The worker hashes at the lowest priority and leaves the chain alone; it hashes no
  // further while its block waits.
  EXPECT_EQ(policy_of(worker.native_handle()), SCHED_IDLE);
  EXPECT_EQ(tip_height(*node), 0u);
  EXPECT_FALSE(m.found.take(Clock::now() + 100ms));

  // The controller's part, at the ordinary priority.
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
  testing::internal::CaptureStdout();
  submit_found_block(*node, *found);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "found block " + hash_to_hex(found->header.hash()) + "\n");
  m.found.mark_submitted();
  EXPECT_EQ(tip_height(*node), 1u);

  // The worker goes on: the next job's block follows the first.
  publish_job(*node);
  auto second = m.found.take(Clock::now() + test::kLowPriorityLimit);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header.previous, found->header.hash());
  m.found.mark_submitted();

  node->stop = true;
  worker.join();
}

TEST(MinerThreads, ARefusedBlockAsksForANewJob) {
  TempDir dir;
  NodeHandle node = bare_node(dir.path());
  MinerState& m = node->miner;
  Block block = publish_job(*node);
  block.header.merkle_root.bytes[0] ^= 1;
  PowContext ctx = PowContext::create(node->params);
  const U256 target = *target_from_bits(block.header.bits);
  while (U256::from_le_bytes(pow_hash(ctx, block.header).view()) > target) ++block.header.nonce;

  const std::uint64_t generation = m.generation;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  submit_found_block(*node, block);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mined block rejected: invalid: merkle root mismatch\n");
  EXPECT_EQ(m.generation, generation + 1);
  EXPECT_TRUE(m.new_block);
  EXPECT_EQ(tip_height(*node), 0u);
}

// The same hand-over as a user without privilege, for whom the lowest priority is a way
// without return: this program runs that test again under setpriv as nobody.
TEST(MinerThreads, TheHandOverWorksWithoutPrivilege) {
  if (geteuid() != 0) GTEST_SKIP() << "running unprivileged already: the first test covers it";
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv on this machine";
  const std::string command =
      "TMPDIR=/tmp /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- '" +
      self.string() + "' --gtest_filter=MinerThreads.AWorkerLeavesItsBlockToTheController 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 4096> piece;
  for (std::size_t n; (n = std::fread(piece.data(), 1, piece.size(), pipe)) > 0;)
    out.append(piece.data(), n);
  const int status = pclose(pipe);
  if (out.rfind("setpriv:", 0) == 0) GTEST_SKIP() << "cannot run as nobody here: " << out;
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

}  // namespace
}  // namespace klov
