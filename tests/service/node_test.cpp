#include "service/node.h"

#include <gtest/gtest.h>

#include "pow/difficulty.h"
#include "stop_node.h"
#include "test_util.h"

namespace klov {

unsigned miner_thread_count(std::optional<unsigned> option, std::size_t processors);

namespace {

using namespace std::chrono_literals;
using test::TempDir;

Config regtest_config(const std::filesystem::path& dir) {
  auto c = Config::from_args({"-regtest", "-nolisten", "-datadir=" + dir.string()});
  return std::move(*c);
}

// A header on the tip whose regtest proof of work fails (or passes).
BlockHeader header_on_tip(Node& node, bool valid_work, std::uint64_t start_nonce) {
  Block b;
  {
    std::lock_guard lock(node.chain_mutex);
    b = node.chain.block_template(node.wallet.key_hash_of_index(0));
  }
  PowContext ctx = PowContext::create(node.params);
  const U256 target = *target_from_bits(b.header.bits);
  for (b.header.nonce = start_nonce;; ++b.header.nonce) {
    const bool ok = U256::from_le_bytes(pow_hash(ctx, b.header).view()) <= target;
    if (ok == valid_work) return b.header;
  }
}

TEST(Node, MinerThreadCount) {
  const struct {
    std::optional<unsigned> option;
    std::size_t processors;
    unsigned want;
  } cases[] = {{{}, 8, 4}, {{}, 1, 1}, {0u, 8, 1}, {64u, 8, 8}, {3u, 8, 3}, {{}, 0, 1}, {5u, 0, 1}};
  for (const auto& c : cases) EXPECT_EQ(miner_thread_count(c.option, c.processors), c.want);
}

TEST(Node, StartCreatesTheFolderAndRefusesASecondCopy) {
  TempDir dir;
  const auto folder = dir.path() / "a" / "b";
  auto node = Node::start(regtest_config(folder));
  ASSERT_TRUE(node) << node.error();
  EXPECT_TRUE(std::filesystem::exists(folder / "regtest" / "wallet.dat"));
  EXPECT_EQ((*node)->miner.status(), "Off");
  EXPECT_EQ((*node)->miner.generation, 1u);

  auto second = Node::start(regtest_config(folder));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Another copy of Klov is already using this data folder.");
  test::stop_node(*node);
}

TEST(Node, BadWalletEndsTheStartAndClosesTheChain) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "regtest");
  std::ofstream(dir.path() / "regtest" / "wallet.dat") << "not json";
  auto node = Node::start(regtest_config(dir.path()));
  ASSERT_FALSE(node);
  EXPECT_FALSE(node.error().empty());
  // chain.db was closed again: it opens.
  auto chain = Chain::open(Params::regtest(), dir.path() / "regtest" / "chain.db");
  EXPECT_TRUE(chain) << chain.error();
}

TEST(Node, UnusableFolder) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto node = Node::start(regtest_config(dir.path() / "file"));
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().rfind("Cannot create " + (dir.path() / "file" / "regtest").string() + ": ", 0),
            0u);
}

class RunningNode : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Node::start(regtest_config(dir.path()));
    ASSERT_TRUE(started) << started.error();
    node = *started;
  }
  void TearDown() override {
    if (node) test::stop_node(node);
  }
  TempDir dir;
  NodeHandle node;
};

TEST_F(RunningNode, GenerateBlocks) {
  EXPECT_EQ(generate_blocks(*node, 0)->size(), 0u);
  auto ids = generate_blocks(*node, 3);
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 3u);
  std::lock_guard lock(node->chain_mutex);
  EXPECT_EQ(node->chain.tip_id(), ids->back());
  EXPECT_EQ(node->chain.tip_height(), 3u);
  EXPECT_EQ(node->miner.generation, 4u);  // raised once for every new tip
}

// A run of headers on the tip, each with good regtest work but the one at `bad`.
std::vector<BlockHeader> header_run(Node& node, std::size_t count, std::optional<std::size_t> bad) {
  std::vector<BlockHeader> run{header_on_tip(node, bad != 0u, 0)};
  PowContext ctx = PowContext::create(node.params);
  const U256 target = *target_from_bits(run[0].bits);
  std::uint64_t nonce = 0;
  while (run.size() < count) {
    BlockHeader h = run.back();
    h.previous = run.back().hash();
    h.time += 1;  // the template stands at the present; stay clear of the future limit
    const bool want_valid = run.size() != bad;
    for (h.nonce = ++nonce;; h.nonce = ++nonce)
      if ((U256::from_le_bytes(pow_hash(ctx, h).view()) <= target) == want_valid) break;
    run.push_back(h);
  }
  return run;
}

TEST_F(RunningNode, HeaderBatchesStopAtBadWork) {
  // 65 headers on the tip: batches of 1, 32 and 32; the 40th has bad work.
  const std::vector<BlockHeader> run = header_run(*node, 65, 39);
  EXPECT_EQ(node->submit_headers(run).error(), ChainError::invalid("insufficient proof of work"));
  std::lock_guard lock(node->chain_mutex);
  EXPECT_TRUE(node->chain.entry(run[32].hash()));
  EXPECT_FALSE(node->chain.entry(run[33].hash()));
  EXPECT_EQ(node->chain.best_headers.size(), 34u);
}

// Peers often send the same headers at once: each header's work is worked out once, and
// a bad one fails every caller that holds it.
TEST_F(RunningNode, HeadersFromSeveralCallersAreCheckedOnce) {
  for (const std::optional<std::size_t> bad : {std::optional<std::size_t>{}, std::optional<std::size_t>{39}}) {
    SCOPED_TRACE(bad ? "one bad header" : "all good");
    const std::vector<BlockHeader> run = header_run(*node, 65, bad);
    const std::uint64_t before = node->pow_checks.checked();
    std::vector<ChainResult<void>> results(4);
    {
      std::vector<std::jthread> callers;
      for (auto& r : results) callers.emplace_back([&] { r = node->submit_headers(run); });
    }
    for (const auto& r : results) {
      if (bad) {
        EXPECT_EQ(r.error(), ChainError::invalid("insufficient proof of work"));
      } else {
        EXPECT_TRUE(r) << r.error().display();
      }
    }
    // Each caller skips what another stored before its batch began, and waits for what
    // another is checking; a bad batch is never stored, so its good headers may be
    // checked again by a caller that comes to them later.
    const std::uint64_t checked = node->pow_checks.checked() - before;
    if (!bad) {
      EXPECT_EQ(checked, 65u);
    }
    std::lock_guard lock(node->chain_mutex);
    EXPECT_TRUE(node->chain.entry(run[32].hash()));
    EXPECT_EQ(node->chain.entry(run[64].hash()) != nullptr, !bad);
  }
}

TEST_F(RunningNode, UnrequestedWeakerBlock) {
  ASSERT_TRUE(generate_blocks(*node, 2));
  // A sibling of the tip carries less work than the tip only if it sits lower.
  Block side;
  {
    std::lock_guard lock(node->chain_mutex);
    side.header = node->chain.entry(node->chain.active[1])->header;
  }
  EXPECT_FALSE(node->submit_block(side, false));  // an old block: already known
  std::uint64_t gen_before = node->miner.generation;
  BlockHeader weak;
  {
    std::lock_guard lock(node->chain_mutex);
    const IndexEntry* first = node->chain.entry(node->chain.active[1]);
    weak = first->header;
    weak.time += 1;
  }
  PowContext ctx = PowContext::create(node->params);
  const U256 target = *target_from_bits(weak.bits);
  while (U256::from_le_bytes(pow_hash(ctx, weak).view()) > target) ++weak.nonce;
  Block block;
  block.header = weak;
  EXPECT_EQ(node->submit_block(block, false).error(),
            ChainError::rejected("unrequested block on a weaker branch"));
  std::lock_guard lock(node->chain_mutex);
  EXPECT_TRUE(node->chain.entry(weak.hash()));  // the header stays
  EXPECT_EQ(node->miner.generation, gen_before);
}

// A full disk fails every write; stderr gets the start of it, not a line per write.
TEST_F(RunningNode, StorageProblem) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 1000; ++i) {
    node->miner.generate = true;
    node->report_storage_problem(i == 999 ? "disk gone" : "disk full");
    EXPECT_FALSE(node->miner.generate);
  }
  EXPECT_EQ(node->storage_problem_text(),
            "Storage problem: disk gone. Check that the disk is not full, then restart.");
  ASSERT_TRUE(generate_blocks(*node, 2));  // stored blocks: storage works again
  node->report_storage_problem("disk full");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "storage failure: disk full\nstorage works again\nstorage failure: disk full\n");
  // The user's text stays until the restart.
  EXPECT_EQ(node->storage_problem_text(),
            "Storage problem: disk full. Check that the disk is not full, then restart.");
}

TEST_F(RunningNode, ShutdownSavesOnce) {
  testing::internal::CaptureStderr();
  node->shutdown();
  node->shutdown();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(node->stop);
  EXPECT_TRUE(node->shutdown_done);
}

TEST_F(RunningNode, MinerMinesWithSolo) {
  node->miner.solo = true;
  node->miner.threads = 1;
  node->miner.generate = true;
  EXPECT_TRUE(test::eventually_within(test::kLowPriorityLimit, [&] {
    std::lock_guard lock(node->chain_mutex);
    return node->chain.tip_height() >= 2;
  }));
  EXPECT_EQ(node->miner.status(), "Mining");
  node->miner.generate = false;
  // The controller's next pass switches it off and withdraws the job.
  EXPECT_TRUE(test::eventually([&] { return node->miner.status() == "Off" && !node->miner.current_job(); }));
  test::stop_node(node, test::kLowPriorityLimit);
}

TEST(MinerStatus, Table) {
  EXPECT_EQ(miner_status(false, 5, true, false, true), "Off");
  EXPECT_EQ(miner_status(true, 0, false, false, true), "Waiting for a connection");
  EXPECT_EQ(miner_status(true, 2, false, true, true), "Checking for new blocks");
  EXPECT_EQ(miner_status(true, 0, true, false, false), "Waiting for the block chain");
  EXPECT_EQ(miner_status(true, 0, true, false, true), "Mining");
  EXPECT_EQ(miner_status(true, 1, false, false, true), "Mining");
}

TEST(MinerStatus, RateSmoothing) {
  MinerState m;
  m.sample_rate(true, 100, 2.0);
  EXPECT_DOUBLE_EQ(m.hash_rate(), 50.0);
  m.sample_rate(true, 200, 2.0);
  EXPECT_DOUBLE_EQ(m.hash_rate(), 0.7 * 50 + 0.3 * 100);
  m.sample_rate(false, 200, 2.0);
  EXPECT_DOUBLE_EQ(m.hash_rate(), 0.0);
}

}  // namespace
}  // namespace klov
