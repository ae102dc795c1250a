/*
 * Checks how the node handles transaction announcements: what it asks a peer for, what it passes
 * on, what it remembers and how it answers a mempool request. A typical case gets a handle and a
 * remote end from ready(), sends inv, tx or mempool frames from the remote, and reads the replies
 * up to the next pong. That round trip makes it possible to assert that nothing was sent. Cases
 * also read or plant state in the request table, the refused set, the pool and the peer's known
 * set, each under its own mutex. Those locks sit in small scopes, so that the node's threads can
 * take them while a frame is being handled.
 */
#include "net/relay.h"

#include "mempool/ancestor_order.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "net/network.h"
#include "sync_fixture.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::until_pong;
using Relay = test::Protocol;

// Distinct n give distinct hashes, and a different fill keeps one test's families apart.
// numbered(1, 0x55) is 01 00 00 00 followed by bytes of 0x55.
Hash32 numbered(std::uint32_t n, std::uint8_t fill = 0) {
  Hash32 h;
  h.bytes.fill(fill);
  store_le32(h.bytes.data(), n);
  return h;
}

// A transaction the pool would take if its coin existed: one input, one output.
Transaction spending(const OutPoint& prevout, std::uint32_t version = 1) {
  Transaction tx;
  tx.version = version;
  tx.inputs.push_back({prevout, 0xFFFFFFFF});
  tx.witnesses.emplace_back();
  Bytes program(28, 0x20);
  tx.outputs.push_back(TxOut{50'000, 0, program});
  return tx;
}

// Joins the items of all matching frames in the order received, so comparing the result with a
// vector also checks order and duplicates. The checks are EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value.
std::vector<Hash32> txids_in(const test::Frames& frames, std::string_view command) {
  std::vector<Hash32> out;
  for (const Message* m : frames.of(command)) {
    const auto items = decode_inv(m->payload);
    EXPECT_TRUE(items);
    for (const InvItem& item : *items) {
      EXPECT_EQ(item.kind, INV_TX);
      out.push_back(item.hash);
    }
  }
  return out;
}

// Takes the peer's mutex itself, so call it without holding that lock.
std::size_t known_count(const PeerHandle& peer) {
  std::lock_guard lock(peer->mutex);
  return peer->state.known.size();
}

// Fabricated pool entries: the network only reads them.
void put_in_pool(Node& node, const Transaction& tx) {
  // Adding straight to the pool skips the checks of submit_tx, which is why the spent coin need
  // not exist.
  std::lock_guard lock(node.chain_mutex);
  node.chain.mempool.add(tx.txid(), MempoolEntry{tx, 1'000, tx.full_size(), 0});
}

// A payment the node's pool would take: mined coins of its own wallet, paid to itself.
PreparedPayment own_payment(Node& node) {
  // The payment is prepared but not submitted, so the pool is still without it when a test sends
  // it in a tx frame.
  EXPECT_TRUE(generate_blocks(node, 101));
  return test::prepared_payment(node, test::address_of(node, 1), 100'000'000);
}

TEST(KnownInventory, EmptiedOnlyAboveItsLimit) {
  auto channel = std::make_shared<FrameChannel>(8);
  Peer peer(1, *SocketAddress::parse("10.0.0.1:1"), true, Socket(), channel);
  // The bound is inclusive. The last call finds 20,000 hashes held, which is at the limit but not
  // above it, so it still adds without emptying.
  for (std::uint32_t i = 0; i <= KNOWN_INV_LIMIT; ++i) ASSERT_TRUE(mark_known(peer, numbered(i)));
  // 20,001 held: the set is emptied first, so even a hash it held is new again.
  EXPECT_TRUE(mark_known(peer, numbered(5)));
  // A size of 1 shows the order of steps: emptied first, then the new hash put in.
  EXPECT_EQ(peer.state.known.size(), 1u);
  // Hash 6 was also held before the emptying, so it counts as new. The set grows to 2 because one
  // entry is far below the limit.
  EXPECT_TRUE(mark_known(peer, numbered(6)));
  EXPECT_EQ(peer.state.known.size(), 2u);
}

TEST(PoolAnswerOrder, AncestorsFirstThenTxidBytes) {
  // 25,000 loose transactions, and a family whose child has the smaller txid.
  Mempool pool;
  for (std::uint32_t i = 0; i < 25'000; ++i) {
    const Transaction tx = spending(OutPoint{numbered(i, 0x77), 0});
    pool.add(tx.txid(), MempoolEntry{tx, 1, tx.full_size(), 0});
  }
  Transaction parent, child;
  // Tries parents until the child's txid sorts first, which takes about two attempts on average.
  // With such a pair, plain byte order would put the child before its parent, so the test can tell
  // the two orders apart.
  for (std::uint32_t n = 0;; ++n) {
    parent = spending(OutPoint{numbered(n, 0x99), 0});
    child = spending(OutPoint{parent.txid(), 0});
    if (child.txid() < parent.txid()) break;
  }
  pool.add(parent.txid(), MempoolEntry{parent, 1, parent.full_size(), 0});
  pool.add(child.txid(), MempoolEntry{child, 1, child.full_size(), 0});

  // The pool holds 25,002 entries, so the limit of 20,000 cuts the answer short.
  const std::vector<Hash32> order = order_by_ancestors(pool_links(pool), MAX_MEMPOOL_ANSWER);
  ASSERT_EQ(order.size(), 20'000u);
  std::vector<Hash32> loose;
  // The parent counts as loose, since nothing it spends is in the pool. That leaves 25,001 txids
  // to sort, of which the first 20,000 are expected.
  for (const auto& [txid, entry] : pool.entries)
    if (txid != child.txid()) loose.push_back(txid);
  std::sort(loose.begin(), loose.end());
  loose.resize(20'000);
  EXPECT_EQ(order, loose);  // every loose one before the child, in byte order

  // This limit is above the pool's size, so nothing is cut and the child's place becomes visible.
  const std::vector<Hash32> all = order_by_ancestors(pool_links(pool), 30'000);
  ASSERT_EQ(all.size(), 25'002u);
  EXPECT_EQ(all.back(), child.txid());
  // This also fails if the parent is missing: find would then return end(), which is not less than
  // end() - 1.
  EXPECT_LT(std::find(all.begin(), all.end(), parent.txid()), all.end() - 1);
}

TEST_F(Relay, InvWhileCatchingUpOnlyWantsPools) {
  // Six headers are accepted but one block is, which leaves the node five blocks behind its best
  // header.
  const std::vector<Block> ahead = test::mine_branch(test::tip_entry_of(*node), 6);
  ASSERT_TRUE(node->submit_headers(test::headers_of(ahead)));
  ASSERT_TRUE(node->submit_block(ahead[0], true));
  auto [peer, remote] = ready();
  // Taken after the handshake as a baseline, so the later check means that the announced hash was
  // not recorded.
  const std::size_t known = known_count(peer);
  ASSERT_TRUE(remote.send_frame("inv", encode_inv(INV_TX, std::vector{numbered(1)})));
  EXPECT_EQ(until_pong(remote).count("getdata"), 0u);
  EXPECT_TRUE(node->net.want_mempool);
  EXPECT_EQ(known_count(peer), known);
  std::lock_guard lock(node->net.tx_requests_mutex);
  EXPECT_TRUE(node->net.tx_requests.empty());
}

TEST_F(Relay, InvAsksOnlyForWhatIsNeitherPooledNorRefusedNorRecentlyAsked) {
  auto [peer, remote] = ready();
  const Transaction pooled = spending(OutPoint{numbered(1, 0x55), 0});
  put_in_pool(*node, pooled);
  {
    std::lock_guard lock(node->net.rejected_txs_mutex);
    node->net.rejected_txs.insert(numbered(2));
  }
  // Written by hand because encode_inv gives one kind to the whole list. The count must match the
  // six items that follow.
  Bytes payload;
  write_compact_size(payload, 6);
  for (const InvItem& item : std::vector<InvItem>{{INV_TX, numbered(10)},
                                                  {INV_BLOCK, numbered(11)},
                                                  {INV_TX, pooled.txid()},
                                                  {INV_TX, numbered(2)},
                                                  {INV_TX, numbered(12)},
                                                  {INV_TX, numbered(10)}}) {
    write_u8(payload, item.kind);
    write_hash(payload, item.hash);
  }
  ASSERT_TRUE(remote.send_frame("inv", payload));
  // Of the six items, 11 is a block, the pooled txid is already here and 2 was refused. Hash 10
  // appears twice but is asked for once, leaving 10 and 12 in the order announced.
  EXPECT_EQ(txids_in(until_pong(remote), "getdata"), (std::vector{numbered(10), numbered(12)}));
  {
    std::lock_guard lock(peer->mutex);
    // Not asking for a transaction does not stop the node from noting that the peer has it. The
    // block item leaves no trace in the set.
    EXPECT_TRUE(peer->state.known.contains(pooled.txid()));
    EXPECT_TRUE(peer->state.known.contains(numbered(2)));
    EXPECT_FALSE(peer->state.known.contains(numbered(11)));
  }
  // Asked a moment ago: not again. Once the request has expired (the maintenance loop
  // drops it after 5 s), a new announcement is asked for.
  ASSERT_TRUE(remote.send_frame("inv", encode_inv(INV_TX, std::vector{numbered(10)})));
  EXPECT_EQ(until_pong(remote).count("getdata"), 0u);
  {
    std::lock_guard lock(node->net.tx_requests_mutex);
    node->net.tx_requests.erase(numbered(10));
  }
  ASSERT_TRUE(remote.send_frame("inv", encode_inv(INV_TX, std::vector{numbered(10)})));
  EXPECT_EQ(txids_in(until_pong(remote), "getdata"), std::vector{numbered(10)});
  // A request 30 s old may be made again.
  {
    std::lock_guard lock(node->net.tx_requests_mutex);
    // Backdating the request saves the test from waiting 30 s.
    node->net.tx_requests.ask(numbered(10), 0, std::chrono::steady_clock::now() - 30s);
  }
  ASSERT_TRUE(remote.send_frame("inv", encode_inv(INV_TX, std::vector{numbered(10)})));
  EXPECT_EQ(txids_in(until_pong(remote), "getdata"), std::vector{numbered(10)});
}

TEST_F(Relay, AFullRequestTableAsksForNothingButStillLearns) {
  auto [peer, remote] = ready();
  {
    std::lock_guard lock(node->net.tx_requests_mutex);
    const auto now = std::chrono::steady_clock::now();
    // The entries are booked under id 0, while peer ids start at 1. The remote therefore has no
    // requests of its own outstanding, and it is the full table that stops the node from asking.
    for (std::uint32_t i = 0; i < MAX_TX_REQUESTS; ++i)
      node->net.tx_requests.ask(numbered(i, 0x33), 0, now);
  }
  ASSERT_TRUE(remote.send_frame("inv", encode_inv(INV_TX, std::vector{numbered(1), numbered(2)})));
  EXPECT_EQ(until_pong(remote).count("getdata"), 0u);
  std::lock_guard lock(peer->mutex);
  EXPECT_TRUE(peer->state.known.contains(numbered(1)));
  EXPECT_TRUE(peer->state.known.contains(numbered(2)));
}

// One peer announcing made-up txids without end takes only its own share of the
// request table; another peer's transaction is still asked for and relayed.
TEST_F(Relay, AFloodingPeerFillsOnlyItsShareOfTheRequests) {
  const PreparedPayment p = own_payment(*node);
  const Hash32 txid = p.transaction.txid();
  auto [flooder, r_flooder] = ready("203.0.113.1:1");
  auto [honest, r_honest] = ready("203.0.113.2:1");
  std::vector<Hash32> made_up;
  // The flooder announces in batches of MAX_INV, since a batch goes out once it is full. Without a
  // share per peer, this many hashes would be enough to fill the whole table.
  for (std::uint32_t i = 0; i < MAX_TX_REQUESTS; ++i) {
    made_up.push_back(numbered(i, 0x88));
    if (made_up.size() < MAX_INV) continue;
    ASSERT_TRUE(r_flooder.send_frame("inv", encode_inv(INV_TX, made_up)));
    made_up.clear();
  }
  EXPECT_FALSE(txids_in(until_pong(r_flooder), "getdata").empty());
  {
    std::lock_guard lock(node->net.tx_requests_mutex);
    EXPECT_LE(node->net.tx_requests.outstanding(flooder->id), MAX_TX_REQUESTS_PER_PEER);
  }

  ASSERT_TRUE(r_honest.send_frame("inv", encode_inv(INV_TX, std::vector{txid})));
  EXPECT_EQ(txids_in(until_pong(r_honest), "getdata"), std::vector{txid});
  ASSERT_TRUE(r_honest.send_frame("tx", p.transaction.encode_full()));
  // Waiting for this pong makes sure the transaction has been handled before the flooder's frames
  // are read for its announcement.
  until_pong(r_honest);
  EXPECT_EQ(txids_in(until_pong(r_flooder), "inv"), std::vector{txid});
  EXPECT_EQ(ban_score(flooder), 0u);
}

TEST_F(Relay, ARefusedTransactionIsNotAskedForUntilTheNextTip) {
  auto [peer, remote] = ready();
  const Transaction odd = spending(OutPoint{numbered(1, 0x66), 0}, 2);  // a non-standard version
  {
    std::lock_guard lock(node->net.tx_requests_mutex);
    // Planted so that the check below can show that a refusal also clears the pending request.
    node->net.tx_requests.ask(odd.txid(), 0, std::chrono::steady_clock::now());
  }
  ASSERT_TRUE(remote.send_frame("tx", odd.encode_full()));
  until_pong(remote);
  EXPECT_EQ(ban_score(peer), 0u);
  {
    std::lock_guard lock(node->net.rejected_txs_mutex);
    EXPECT_TRUE(node->net.rejected_txs.contains(odd.txid()));
  }
  {
    std::lock_guard lock(node->net.tx_requests_mutex);
    EXPECT_TRUE(node->net.tx_requests.empty());
  }
  ASSERT_TRUE(remote.send_frame("inv", encode_inv(INV_TX, std::vector{odd.txid()})));
  EXPECT_EQ(until_pong(remote).count("getdata"), 0u);

  // A new tip empties the refused set, so the same announcement leads to a request again.
  ASSERT_TRUE(generate_blocks(*node, 1));
  ASSERT_TRUE(remote.send_frame("inv", encode_inv(INV_TX, std::vector{odd.txid()})));
  EXPECT_EQ(txids_in(until_pong(remote), "getdata"), std::vector{odd.txid()});
}

// A refused transaction is not judged again before the next tip, even where it would now
// pass; the set names its bytes by wtxid, so the same txid with other witnesses is judged.
TEST_F(Relay, RefusedBytesAreNotJudgedAgainBeforeTheNextTip) {
  ASSERT_TRUE(generate_blocks(*node, 101));
  const std::string to = test::address_of(*node, 1);
  // Neither payment is submitted while the other is being prepared, so both pick the same coin.
  // The different amounts make them two conflicting transactions.
  const Transaction first = test::prepared_payment(*node, to, 100'000'000).transaction;
  const Transaction rival = test::prepared_payment(*node, to, 200'000'000).transaction;
  ASSERT_EQ(first.inputs[0].prevout, rival.inputs[0].prevout);
  ASSERT_TRUE(node->submit_tx(first));
  auto [peer, remote] = ready();

  ASSERT_TRUE(remote.send_frame("tx", rival.encode_full()));
  until_pong(remote);
  {
    std::lock_guard lock(node->net.rejected_txs_mutex);
    // The two names serve different checks: the txid stops a new request after an inv, the wtxid
    // stops the same bytes from being judged again.
    EXPECT_TRUE(node->net.rejected_txs.contains(rival.txid()));
    EXPECT_TRUE(node->net.rejected_txs.contains(rival.wtxid()));
  }
  // The payment it clashed with leaves the pool without a new tip: the rival would pass
  // now, but its bytes are not looked at again.
  {
    std::lock_guard lock(node->chain_mutex);
    node->chain.mempool.remove_with_descendants(first.txid());
  }
  ASSERT_TRUE(remote.send_frame("tx", rival.encode_full()));
  until_pong(remote);
  EXPECT_EQ(test::pool_size(*node), 0u);
  EXPECT_EQ(ban_score(peer), 0u);

  // Other witnesses, the same txid: judged in full, here to a broken signature.
  Transaction other = rival;
  // Flipping one bit changes the wtxid but not the txid, because witnesses are not part of the
  // txid.
  other.witnesses[0].signature[10] ^= 1;
  ASSERT_EQ(other.txid(), rival.txid());
  ASSERT_TRUE(remote.send_frame("tx", other.encode_full()));
  // Polls instead of waiting for a pong, because a score of 100 ends the connection.
  EXPECT_TRUE(eventually([&] { return ban_score(peer) >= 100; }));
}

TEST_F(Relay, ATransactionFromAPeerIsRelayedToTheOthers) {
  const PreparedPayment p = own_payment(*node);
  const Hash32 txid = p.transaction.txid();
  auto [sender, r_sender] = ready("203.0.113.1:1");
  auto [other, r_other] = ready("203.0.113.2:1");
  ASSERT_TRUE(r_sender.send_frame("tx", p.transaction.encode_full()));
  // The sender has shown that it has the transaction, so it gets no announcement. This round trip
  // also ensures the transaction was handled before the other peer's frames are read.
  EXPECT_EQ(txids_in(until_pong(r_sender), "inv"), std::vector<Hash32>{});
  EXPECT_EQ(txids_in(until_pong(r_other), "inv"), std::vector{txid});
  EXPECT_EQ(test::pool_size(*node), 1u);

  // Known already: only the peer's known set and the request table change.
  {
    std::lock_guard lock(node->net.tx_requests_mutex);
    // Planted to show that a transaction already in the pool still clears its pending request.
    node->net.tx_requests.ask(txid, 0, std::chrono::steady_clock::now());
  }
  ASSERT_TRUE(r_other.send_frame("tx", p.transaction.encode_full()));
  EXPECT_EQ(txids_in(until_pong(r_other), "inv"), std::vector<Hash32>{});
  {
    std::lock_guard lock(node->net.tx_requests_mutex);
    EXPECT_TRUE(node->net.tx_requests.empty());
  }
  {
    std::lock_guard lock(node->net.rejected_txs_mutex);
    EXPECT_TRUE(node->net.rejected_txs.empty());
  }
  EXPECT_EQ(ban_score(other), 0u);

  // A forced relay reaches every ready peer, the sender too.
  relay_tx(*node, txid, true);
  // Both peers have the txid in their known sets by now, so these announcements show that the
  // forced relay ignores those sets.
  EXPECT_EQ(txids_in(until_pong(r_sender), "inv"), std::vector{txid});
  EXPECT_EQ(txids_in(until_pong(r_other), "inv"), std::vector{txid});
}

TEST_F(Relay, MempoolIsAnsweredAtMostEvery200ms) {
  auto [peer, remote] = ready();
  std::vector<Hash32> txids;
  for (std::uint32_t i = 0; i < 2'500; ++i) {
    const Transaction tx = spending(OutPoint{numbered(i, 0x44), 0});
    put_in_pool(*node, tx);
    txids.push_back(tx.txid());
  }
  std::sort(txids.begin(), txids.end());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(remote.send_frame("mempool", {}));
  ASSERT_TRUE(remote.send_frame("mempool", {}));
  const test::Frames first = until_pong(remote);
  // If the whole round trip took under 200 ms, both requests were handled inside one interval and
  // the second must go unanswered. On a slow machine it may be answered too, so the exact batch
  // sizes are checked in the quick case alone.
  const bool quick = std::chrono::steady_clock::now() - started < 200ms;
  std::vector<std::size_t> sizes;
  for (const Message* m : first.of("inv")) sizes.push_back(decode_inv(m->payload)->size());
  if (quick) {
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1'000, 1'000, 500}));
  }
  std::vector<Hash32> answered = txids_in(first, "inv");
  ASSERT_GE(answered.size(), 2'500u);
  // Drops a possible second answer, leaving the first one to compare in txid order.
  answered.resize(2'500);
  EXPECT_EQ(answered, txids);
  // The pool's txids are not taken as known to the peer.
  EXPECT_EQ(known_count(peer), 0u);

  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(remote.send_frame("mempool", {}));
  EXPECT_EQ(txids_in(until_pong(remote), "inv"), txids);
}

// The answer is kept between requests only while the pool stays as it was: an added
// transaction, and a pool rebuilt afresh with as many changes, show in the next answer.
TEST_F(Relay, APoolAnswerFollowsEveryChangeOfThePool) {
  auto [peer, remote] = ready();
  const Transaction a = spending(OutPoint{numbered(1, 0x45), 0});
  const Transaction b = spending(OutPoint{numbered(2, 0x45), 0});
  const Transaction c = spending(OutPoint{numbered(3, 0x45), 0});
  auto sorted = [](std::vector<Hash32> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto answer = [&] {
    // A request sent sooner would go unanswered and make the pool look empty.
    std::this_thread::sleep_for(MEMPOOL_INTERVAL);
    EXPECT_TRUE(remote.send_frame("mempool", {}));
    return txids_in(until_pong(remote), "inv");
  };
  put_in_pool(*node, a);
  EXPECT_EQ(answer(), std::vector{a.txid()});
  // Nothing changed since the last request, so this answer may come from the kept copy and must be
  // the same.
  EXPECT_EQ(answer(), std::vector{a.txid()});
  put_in_pool(*node, b);
  EXPECT_EQ(answer(), sorted({a.txid(), b.txid()}));
  {
    std::lock_guard lock(node->chain_mutex);
    // The old pool had two additions, a and b, and the new one also gets two, a and c. A count of
    // changes alone would look the same for both, and b would wrongly stay in the answer.
    node->chain.mempool = Mempool();
  }
  put_in_pool(*node, a);
  put_in_pool(*node, c);
  EXPECT_EQ(answer(), sorted({a.txid(), c.txid()}));
}

TEST_F(Relay, InvBatchesOfOneThousand) {
  // This peer has an empty socket and no threads, so the frames stay in the channel for the test
  // to read. Three are expected, well within the capacity of 8.
  auto channel = std::make_shared<FrameChannel>(8);
  Peer peer(1, *SocketAddress::parse("10.0.0.1:1"), true, Socket(), channel);
  std::vector<Hash32> txids;
  for (std::uint32_t i = 0; i < 2'001; ++i) txids.push_back(numbered(i));
  send_inv_batches(txids, MAX_INV, peer, *node);
  std::vector<Hash32> seen;
  std::vector<std::size_t> sizes;
  // With a wait of 0 ms an empty channel yields nothing, which ends the loop.
  while (auto frame = channel->receive_for(0ms)) {
    const MessageHeader h = parse_header(std::span<const std::uint8_t, 24>((*frame)->data(), 24));
    EXPECT_EQ(command_name(h.command), "inv");
    // The first 24 bytes of a frame are its header; the inv payload follows.
    const auto items = *decode_inv(ByteView(**frame).subspan(24));
    sizes.push_back(items.size());
    for (const InvItem& item : items) seen.push_back(item.hash);
  }
  // 2,001 hashes split into 1,000, 1,000 and a last batch of 1, so the remainder is sent and no
  // empty frame follows.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1'000, 1'000, 1}));
  EXPECT_EQ(seen, txids);
}

}  // namespace
}  // namespace klov
