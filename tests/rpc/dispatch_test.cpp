// dispatch_rpc over a node in this process, for what the program cannot be made to show
// over HTTP: another network, side branches and bare headers, a storage problem, and the
// locks each command may not take. Every command's texts over the real program are in
// tests/e2e/rpc_test.cpp.
#include "rpc/dispatch.h"

#include <gtest/gtest.h>

#include <future>

#include "pow/difficulty.h"
#include "pow/pow.h"
#include "rpc/dispatch_table.h"
#include "service/node.h"
#include "stop_node.h"
#include "test_util.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::TempDir;

NodeHandle start_node(const std::filesystem::path& dir, const std::string& network) {
  std::vector<std::string> args = {"-nolisten", "-datadir=" + dir.string()};
  if (!network.empty()) args.push_back(network);
  auto config = Config::from_args(args);
  if (!config) throw std::runtime_error(config.error());
  auto node = Node::start(std::move(*config));
  if (!node) throw std::runtime_error(node.error());
  return *node;
}

class Dispatch : public ::testing::Test {
 protected:
  void TearDown() override {
    if (node) test::stop_node(node);
  }
  RpcOutcome call(std::string_view method, std::initializer_list<std::string_view> params = {}) {
    return dispatch_rpc(*node, method, RpcParams(params.begin(), params.size()));
  }
  json result(std::string_view method, std::initializer_list<std::string_view> params = {}) {
    auto r = call(method, params);
    EXPECT_TRUE(r) << method << ": " << r.error();
    return r ? *r : json();
  }
  std::string error(std::string_view method, std::initializer_list<std::string_view> params = {}) {
    auto r = call(method, params);
    EXPECT_FALSE(r) << method << ": " << (r ? r->dump() : "");
    return r ? "" : r.error();
  }

  TempDir dir;
  NodeHandle node;
};

TEST_F(Dispatch, TheMainNetwork) {
  node = start_node(dir.path(), "");
  // Refused before the parameters are looked at.
  EXPECT_EQ(error("generate"), kRpcGenerateNotRegtest);
  EXPECT_EQ(error("generate", {"1"}), kRpcGenerateNotRegtest);
  EXPECT_EQ(result("getdeploymentinfo"), json::object());
  const json info = result("getinfo");
  EXPECT_EQ(info["network"], "main");
  EXPECT_EQ(info["difficulty"], 1.0);
  EXPECT_EQ(info["issued"], "0.00");
  EXPECT_EQ(result("getmininginfo")["reward"], "25.00");
  {
    std::lock_guard lock(node->chain_mutex);
    EXPECT_EQ(difficulty_ratio(node->chain), 1.0);
  }
  EXPECT_EQ(
      result("validateaddress", {"rklov1qelzefa5l3kw2d7mm8vad2g3zcdf54wrclpr7yjlavm6dx5c0ww"}),
      json::parse(R"({"reason":"This address belongs to a different network (expected one )"
                  R"(starting with klov1).","valid":false})"));
}

// A block id whose header has the regtest proof of work, varied from `base` by its time.
BlockHeader mined_variant(Node& node, BlockHeader base, std::uint64_t later) {
  base.time += later;
  PowContext ctx = PowContext::create(node.params);
  const U256 target = *target_from_bits(base.bits);
  for (base.nonce = 0; U256::from_le_bytes(pow_hash(ctx, base).view()) > target;) ++base.nonce;
  return base;
}

TEST_F(Dispatch, SideBranchesAndBareHeaders) {
  node = start_node(dir.path(), "-regtest");
  ASSERT_TRUE(generate_blocks(*node, 2));
  Block first;
  {
    std::lock_guard lock(node->chain_mutex);
    first = **node->chain.read_block(node->chain.active[1]);
  }
  // A sibling of block 1, stored but on a side branch of equal work: the tip stays.
  Block side = first;
  side.header = mined_variant(*node, first.header, 1);
  ASSERT_TRUE(node->submit_block(side, true));
  const json shown = result("getblock", {hash_to_hex(side.header.hash())});
  EXPECT_EQ(shown["active"], false);
  EXPECT_EQ(shown["height"], 1);
  EXPECT_EQ(result("getblock", {hash_to_hex(first.header.hash())})["active"], true);

  // Known only by its header.
  const BlockHeader bare = mined_variant(*node, first.header, 2);
  ASSERT_TRUE(node->submit_headers(std::span(&bare, 1)));
  EXPECT_EQ(error("getblock", {hash_to_hex(bare.hash())}), kRpcBlockNotFound);
  EXPECT_EQ(result("getinfo")["headers"], 2);
}

TEST_F(Dispatch, AStorageProblemShowsInGetinfo) {
  node = start_node(dir.path(), "-regtest");
  EXPECT_TRUE(result("getinfo")["error"].is_null());
  testing::internal::CaptureStderr();
  node->report_storage_problem("disk full");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(result("getinfo")["error"],
            "Storage problem: disk full. Check that the disk is not full, then restart.");
}

// Each command may take only its own locks: with the others held elsewhere it still ends.
TEST_F(Dispatch, CommandsTakeOnlyTheirOwnLocks) {
  node = start_node(dir.path(), "-regtest");
  ASSERT_TRUE(generate_blocks(*node, 1));
  std::string tip;
  {
    std::lock_guard lock(node->chain_mutex);
    tip = hash_to_hex(node->chain.tip_id());
  }
  const std::string copy = (dir.path() / "copy.dat").string();
  const std::string address = result("getnewaddress").get<std::string>();
  // The node's own threads take the chain lock and then the wallet lock: one of them
  // waiting for a wallet lock held here would hold the chain lock and make a chain-only
  // command look as if it took the wallet lock. Let them end first: each holds a handle.
  node->stop.store(true);
  ASSERT_TRUE(test::eventually([&] { return node.use_count() == 1; }));
  enum Held { Chain, Wallet, Both };
  const struct {
    Held held;
    std::string_view method;
    std::vector<std::string_view> params;
  } cases[] = {
      {Both, "help", {}},
      {Both, "validateaddress", {address}},
      {Both, "setgenerate", {"false", "1"}},
      {Both, "getpeerinfo", {}},
      {Both, "addnode", {"10.0.0.1"}},
      {Wallet, "getblockcount", {}},
      {Wallet, "getblockhash", {"1"}},
      {Wallet, "getblock", {tip}},
      {Wallet, "gettxoutsetinfo", {}},
      {Wallet, "getmininginfo", {}},
      {Wallet, "getdeploymentinfo", {}},
      {Chain, "getnewaddress", {"x"}},
      {Chain, "listaddresses", {}},
      {Chain, "dumpphrase", {}},
      {Chain, "backupwallet", {copy}},
      {Both, "stop", {}},
  };
  for (const auto& c : cases) {
    std::unique_lock chain(node->chain_mutex, std::defer_lock);
    std::unique_lock wallet(node->wallet_mutex, std::defer_lock);
    if (c.held != Wallet) chain.lock();
    if (c.held != Chain) wallet.lock();
    auto done = std::async(std::launch::async, [&] {
      return dispatch_rpc(*node, c.method, RpcParams(c.params.data(), c.params.size()));
    });
    const bool ended = done.wait_for(10s) == std::future_status::ready;
    if (chain.owns_lock()) chain.unlock();
    if (wallet.owns_lock()) wallet.unlock();
    EXPECT_TRUE(ended) << c.method << " waited for a lock it may not take";
    auto outcome = done.get();
    EXPECT_TRUE(outcome) << c.method << ": " << outcome.error();
  }
}

}  // namespace
}  // namespace klov
