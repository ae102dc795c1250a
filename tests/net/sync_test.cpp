// Whole nodes on fresh regtest folders, joined by loopback connections, speaking the
// real protocol to each other.
#include <gtest/gtest.h>

#include <random>

#include "net/network.h"
#include "sync_fixture.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using test::eventually_within;
using test::height_of;
using test::join;
using test::pool_size;
using test::TestNode;
using test::tip_of;

std::uint32_t height_seen(const PeerHandle& peer) {
  std::lock_guard lock(peer->mutex);
  return peer->state.height;
}

bool in_pool(Node& node, const Hash32& txid) {
  std::lock_guard lock(node.chain_mutex);
  return node.chain.mempool.get(txid) != nullptr;
}

bool rejected(Node& node, const Hash32& txid) {
  std::lock_guard lock(node.net.rejected_txs_mutex);
  return node.net.rejected_txs.contains(txid);
}

std::size_t rejected_count(Node& node) {
  std::lock_guard lock(node.net.rejected_txs_mutex);
  return node.net.rejected_txs.size();
}

bool no_peers(Node& node) { return snapshot_peers(node.net).empty(); }

// "block" messages that reached the node of the test that installs counting_blocks.
std::atomic<std::size_t> g_blocks_received{0};

Outcome counting_blocks(Node& node, const PeerHandle& peer, std::string_view command,
                        ByteView payload) {
  if (command == "block") ++g_blocks_received;
  return handle_message(node, peer, command, payload);
}

TEST(TwoNodes, HandshakeThenHeadersPastOneBatchThenBlocks) {
  TestNode a, b;
  ASSERT_TRUE(generate_blocks(*a, 2'050));
  const test::Link link = join(*b, *a);
  ASSERT_TRUE(eventually_within(10s, [&] { return both_ready(link); }));
  EXPECT_EQ(connection_count(b->net), 1u);
  EXPECT_FALSE(link.at_from->inbound);
  EXPECT_TRUE(link.at_to->inbound);
  // More than one batch of 2,000 headers: only the request after a full batch gets the
  // rest, and the blocks follow.
  ASSERT_TRUE(eventually_within(60s, [&] { return tip_of(*b) == tip_of(*a); }));
  EXPECT_EQ(height_of(*b), 2'050u);
  EXPECT_EQ(height_seen(link.at_from), 2'050u);
  {
    std::lock_guard lock(b->chain_mutex);
    EXPECT_EQ(b->chain.best_headers.size(), 2'051u);
    EXPECT_TRUE(b->chain.is_synced());
  }
  EXPECT_TRUE(eventually_within(10s, [&] { return test::in_flight_size(*b) == 0; }));
  // Once in step, b announced its new tip, which raised a's idea of b.
  EXPECT_TRUE(eventually_within(10s, [&] { return height_seen(link.at_to) == 2'050u; }));
}

TEST(TwoNodes, ReorganisationToALongerBranchMinedElsewhere) {
  TestNode a, b;
  ASSERT_TRUE(generate_blocks(*a, 3));
  ASSERT_TRUE(generate_blocks(*b, 7));
  const Hash32 longer = tip_of(*b);
  join(*a, *b);
  ASSERT_TRUE(eventually_within(20s, [&] { return tip_of(*a) == longer; }));
  EXPECT_EQ(height_of(*a), 7u);
  EXPECT_EQ(tip_of(*b), longer);
  // New blocks on the shared branch travel as before.
  ASSERT_TRUE(generate_blocks(*a, 1));
  EXPECT_TRUE(eventually_within(20s, [&] { return tip_of(*b) == tip_of(*a) && height_of(*b) == 8; }));
}

TEST(TwoNodes, ATransactionTravelsAndIsMinedOutOfBothPools) {
  TestNode a, b;
  test::mined_together(*a, *b, 101);
  const PreparedPayment p = test::prepared_payment(*a, test::address_of(*b, 0), 300'000'000);
  auto sent = a->send_payment(p);
  ASSERT_TRUE(sent) << sent.error();
  // Announced, asked for, delivered and taken into b's pool.
  ASSERT_TRUE(eventually_within(20s, [&] { return in_pool(*b, *sent); }));
  {
    std::lock_guard lock(a->net.tx_requests_mutex);
    EXPECT_TRUE(a->net.tx_requests.empty());
  }
  {
    std::lock_guard lock(b->net.tx_requests_mutex);
    EXPECT_TRUE(b->net.tx_requests.empty());
  }
  ASSERT_TRUE(generate_blocks(*a, 1));
  EXPECT_TRUE(eventually_within(20s, [&] {
    return tip_of(*b) == tip_of(*a) && pool_size(*a) == 0 && pool_size(*b) == 0;
  }));
  std::lock_guard lock(b->chain_mutex);
  const Block mined = **b->chain.read_block(b->chain.tip_id());
  ASSERT_EQ(mined.transactions.size(), 2u);
  EXPECT_EQ(mined.transactions[1].txid(), *sent);
}

TEST(TwoNodes, ARefusedTransactionIsRememberedUntilTheNextTip) {
  TestNode a, b;
  {
    // At height 100 only the first coinbase can be spent.
    const test::Link first = test::mined_together(*a, *b, 100);
    shutdown_socket(*first.at_from);
    ASSERT_TRUE(eventually_within(10s, [&] { return no_peers(*a) && no_peers(*b); }));
  }
  // Two payments of one coin while apart: b holds the one, a the other.
  const std::string to = test::address_of(*b, 0);
  const PreparedPayment p1 = test::prepared_payment(*a, to, 100'000'000);
  const PreparedPayment p2 = test::prepared_payment(*a, to, 200'000'000);
  ASSERT_EQ(p1.transaction.inputs[0].prevout, p2.transaction.inputs[0].prevout);
  const Hash32 t1 = p1.transaction.txid(), t2 = p2.transaction.txid();
  ASSERT_TRUE(b->submit_tx(p1.transaction));
  ASSERT_TRUE(a->send_payment(p2));

  // Joined again, each asks for the other's pool and refuses what it gets.
  join(*a, *b);
  ASSERT_TRUE(eventually_within(20s, [&] { return rejected(*b, t2) && rejected(*a, t1); }));
  EXPECT_TRUE(in_pool(*a, t2));
  EXPECT_TRUE(in_pool(*b, t1));
  EXPECT_FALSE(in_pool(*a, t1));

  // b mines its payment: the new tip clears both sets, and a's pool loses the other.
  ASSERT_TRUE(generate_blocks(*b, 1));
  EXPECT_TRUE(eventually_within(20s, [&] {
    return tip_of(*a) == tip_of(*b) && rejected_count(*a) == 0 && rejected_count(*b) == 0 &&
           pool_size(*a) == 0 && pool_size(*b) == 0;
  }));
}

// Scheduling passes (one after every block, one every tick) run while other blocks are
// being stored; none of those is asked of a second source.
TEST(ThreeSources, EachBlockIsReceivedOnce) {
  TestNode s1, s2, s3, b;
  ASSERT_TRUE(generate_blocks(*s1, 600));
  const Hash32 target = tip_of(*s1);
  join(*s2, *s1);
  join(*s3, *s1);
  ASSERT_TRUE(eventually_within(60s, [&] { return tip_of(*s2) == target && tip_of(*s3) == target; }));

  g_blocks_received = 0;
  b->net.handler = counting_blocks;
  for (Node* s : {&*s1, &*s2, &*s3}) join(*b, *s);
  ASSERT_TRUE(eventually_within(60s, [&] { return tip_of(*b) == target; }));
  EXPECT_EQ(g_blocks_received, 600u);
  // The last request goes once the reader that stored its block lets go of it.
  EXPECT_TRUE(eventually_within(10s, [&] { return test::in_flight_size(*b) == 0; }));
}

// Peers leave at random moments, some while the scheduler is between its copy of the
// peer list and its in-flight lock. The download always completes, and no request is
// left behind for a peer that has gone.
TEST(ThreeSources, ADownloadSurvivesPeersLeavingAtRandom) {
  TestNode s1, s2, s3, b;
  ASSERT_TRUE(generate_blocks(*s1, 1'000));
  const Hash32 target = tip_of(*s1);
  join(*s2, *s1);
  join(*s3, *s1);
  ASSERT_TRUE(eventually_within(60s, [&] { return tip_of(*s2) == target && tip_of(*s3) == target; }));

  // Far more passes than the maintenance loop makes, so that departures meet them.
  test::SchedulerTicker ticker(*b, 200us);
  Node* sources[] = {&*s1, &*s2, &*s3};
  std::vector<test::Link> links;
  for (Node* s : sources) links.push_back(join(*b, *s));
  std::mt19937 rng(std::random_device{}());
  int departures = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (tip_of(*b) != target && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20'000));
    const std::size_t i = rng() % links.size();
    shutdown_socket(*links[i].at_from);
    ++departures;
    links[i] = join(*b, *sources[i]);
  }
  EXPECT_EQ(tip_of(*b), target) << "after " << departures << " departures";
  EXPECT_GT(departures, 0);
  EXPECT_TRUE(eventually_within(10s, [&] { return test::in_flight_size(*b) == 0; }));
}

}  // namespace
}  // namespace klov
