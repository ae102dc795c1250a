#include "net/message_handler.h"

#include <gtest/gtest.h>

#include "net/block_download.h"
#include "sync_fixture.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::read_until;
using test::until_pong;
using test::version_with;
using Handshake = test::QuietProtocol;
using Commands = test::QuietProtocol;

// Makes an id that is easy to recognise in a failure and distinct for each b; the tests use such
// ids for blocks and transactions the node does not have.
Hash32 filled(std::uint8_t b) {
  Hash32 h;
  h.bytes.fill(b);
  return h;
}

// Works on its own copy of b, so the caller's payload stays as it was. The filler is not zero,
// which keeps it from passing for padding.
Bytes with_tail(Bytes b, std::size_t extra) {
  b.resize(b.size() + extra, 0xAA);
  return b;
}

// Dereferences the decoded list without a check, so it is only for payloads that must decode, such
// as the node's own notfound.
std::vector<InvItem> inv_of(const Message& m) { return *decode_inv(m.payload); }

// Runs the exchange once per direction. The node answers a version with an empty verack but holds
// back its own requests until the remote's verack arrives.
TEST_F(Handshake, EachSideAnswersInTurn) {
  for (const bool inbound : {true, false}) {
    SCOPED_TRACE(inbound ? "inbound" : "outbound");
    auto [peer, remote] = connect(inbound ? "203.0.113.1:1" : "203.0.113.2:2", inbound);
    ASSERT_TRUE(remote.send_frame("version", encode_version(version_with(0))));
    auto verack = remote.read();
    ASSERT_TRUE(verack);
    EXPECT_EQ(verack->command, "verack");
    EXPECT_TRUE(verack->payload.empty());
    // No race here: the remote has not sent its verack yet, so nothing can have made the peer
    // ready.
    EXPECT_FALSE(peer->is_ready());

    ASSERT_TRUE(remote.send_frame("verack", {}));
    const test::Frames after = until_pong(remote);
    // Only a connection the node opened is asked for addresses. That is also why an addr list from
    // an inbound peer is ignored in the Commands tests.
    const std::vector<std::string> want =
        inbound ? std::vector<std::string>{"getheaders", "mempool"}
                : std::vector<std::string>{"getheaders", "mempool", "getaddr"};
    EXPECT_EQ(after.commands(), want);
    // A fresh chain's locator is its genesis hash alone, with no first hash in front.
    EXPECT_EQ(*decode_getheaders(after.messages[0].payload), std::vector<Hash32>{node->params.genesis_hash});
    EXPECT_TRUE(peer->is_ready());
  }
}

// In each case the last command is the one out of turn. Closing is the whole penalty: no points
// and no ban, unlike a payload that fails to decode.
TEST_F(Handshake, AnythingOutOfTurnEndsTheConnectionQuietly) {
  const struct {
    const char* name;
    std::vector<std::string> sent;
  } cases[] = {
      {"verack before version", {"verack"}},
      {"ping before version", {"ping"}},
      {"ping between version and verack", {"version", "ping"}},
      {"getdata between version and verack", {"version", "getdata"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [peer, remote] = connect("203.0.113." + std::to_string(10 + n++) + ":1");
    for (const std::string& command : c.sent) {
      // The version and ping payloads are well formed, so only their order can be at fault. The
      // getdata goes out empty, without even an item count, and still costs nothing: order is
      // judged before the payload is.
      const Bytes payload = command == "version" ? encode_version(version_with(0))
                            : command == "ping"  ? encode_nonce(1)
                                                 : Bytes{};
      ASSERT_TRUE(remote.send_frame(command, payload));
    }
    EXPECT_TRUE(remote.closed_by_node());
    EXPECT_EQ(ban_score(peer), 0u);
  }
  std::lock_guard lock(node->net.bans_mutex);
  EXPECT_TRUE(node->net.bans.empty());
}

TEST_F(Handshake, AnotherNetworksGenesisLeavesTheAddressAlone) {
  const SocketAddress addr = *SocketAddress::parse("203.0.113.20:29483");
  {
    std::lock_guard lock(node->net.addresses_mutex);
    add_address(node->net.addresses, addr, 5);
  }
  auto [peer, remote] = connect(addr.to_string(), false);
  VersionMessage v = version_with(3);
  v.genesis = Params::main().genesis_hash;
  ASSERT_TRUE(remote.send_frame("version", encode_version(v)));
  EXPECT_TRUE(remote.closed_by_node());
  ASSERT_TRUE(eventually([&] { return !listed(peer->id); }));
  // Kept, with one failed attempt: the connection ended short of a handshake.
  std::lock_guard lock(node->net.addresses_mutex);
  EXPECT_EQ(node->net.addresses.at(addr), (AddrInfo{5, 0, 0, 1}));
}

// A version carrying the node's own nonce means it has dialled itself. The address then has to
// leave both the address table and the list of added nodes, or it would remain there to be dialled
// again.
TEST_F(Handshake, OurOwnNonceForgetsTheAddressEverywhere) {
  const SocketAddress addr = *SocketAddress::parse("203.0.113.21:29483");
  {
    std::lock_guard lock(node->net.addresses_mutex);
    add_address(node->net.addresses, addr, 5);
  }
  add_node(node->net, "203.0.113.21:29483");
  add_node(node->net, "203.0.113.21");  // no port: not the same socket address
  // A host name with the same port stays too: entries go by the peer's socket address, not by
  // port.
  add_node(node->net, "example.org:29483");
  auto [peer, remote] = connect(addr.to_string(), false);
  ASSERT_TRUE(remote.send_frame("version", encode_version(version_with(0, node->net.local_nonce))));
  EXPECT_TRUE(remote.closed_by_node());
  {
    std::lock_guard lock(node->net.addresses_mutex);
    EXPECT_FALSE(node->net.addresses.contains(addr));
  }
  std::lock_guard lock(node->net.added_mutex);
  EXPECT_EQ(node->net.added_nodes, (std::vector<std::string>{"203.0.113.21", "example.org:29483"}));
}

TEST_F(Handshake, TwoNodesThatAreOneGiveUp) {
  // Both ends of one connection belong to the same node: each end sees our own nonce.
  auto [near, far] = test::loopback_pair();
  // One end is registered as outbound and the other as inbound, so the version exchange runs by
  // itself with no remote driven by the test. The addresses are just the labels given to the two
  // peers.
  add_peer(*node, std::move(near), *SocketAddress::parse("127.0.0.1:29483"), false);
  add_peer(*node, std::move(far.socket), *SocketAddress::parse("127.0.0.1:40000"), true);
  // Each end is taken down in its own time, so the test polls until both are gone. The connection
  // count is checked as well, since a peer could leave the list without giving back its slot.
  EXPECT_TRUE(eventually([&] { return snapshot_peers(node->net).empty(); }));
  EXPECT_EQ(connection_count(node->net), 0u);
}

// A second version, sent before the verack, costs 20 points but neither ends the connection nor
// changes what the first one set.
TEST_F(Handshake, TheFirstVersionStaysInForce) {
  auto [peer, remote] = connect("203.0.113.22:1", true);
  VersionMessage v = version_with(42);
  // a, b, a tab, c and a three-byte UTF-8 character.
  v.user_agent = Bytes{'a', 'b', '\t', 'c', 0xE2, 0x82, 0xAC};
  v.listen_port = 29483;
  ASSERT_TRUE(remote.send_frame("version", encode_version(v)));
  ASSERT_TRUE(read_until(remote, "verack"));
  VersionMessage again = version_with(99);
  ASSERT_TRUE(remote.send_frame("version", encode_version(again)));
  ASSERT_TRUE(remote.send_frame("verack", {}));
  until_pong(remote);
  // The first version was in order and free, so all 20 points come from the second.
  EXPECT_EQ(ban_score(peer), 20u);
  std::lock_guard lock(peer->mutex);
  EXPECT_EQ(peer->state.height, 42u);
  // The tab and the three bytes of the UTF-8 character are dropped, leaving 3 of the 7 bytes sent.
  // This keeps control characters out of any text the agent is shown in.
  EXPECT_EQ(peer->state.agent, "abc");
  // The address combines the connection's IP with the announced listening port; the source port,
  // 1, is not used.
  EXPECT_EQ(peer->state.announced, SocketAddress::parse("203.0.113.22:29483"));
}

TEST_F(Handshake, TheAddressTableLearnsOfThePeer) {
  // An inbound peer's announced port (any address counts on regtest), and an outbound
  // peer's own address as a success once its handshake is done.
  auto [in, r1] = connect("10.1.1.1:5000", true);
  VersionMessage v = version_with(0);
  v.listen_port = 29483;
  ASSERT_TRUE(r1.send_frame("version", encode_version(v)));
  ASSERT_TRUE(read_until(r1, "verack"));
  auto [out, r2] = connect("10.2.2.2:29483", false);
  ASSERT_TRUE(r2.send_frame("version", encode_version(version_with(0))));
  ASSERT_TRUE(read_until(r2, "verack"));
  ASSERT_TRUE(r2.send_frame("verack", {}));
  ASSERT_TRUE(read_until(r2, "getaddr"));
  // An inbound peer that does not listen adds nothing.
  auto [quiet, r3] = connect("10.3.3.3:5000", true);
  ASSERT_TRUE(r3.send_frame("version", encode_version(version_with(0))));
  ASSERT_TRUE(read_until(r3, "verack"));

  std::lock_guard lock(node->net.addresses_mutex);
  const auto& table = node->net.addresses;
  EXPECT_EQ(table.size(), 2u);
  ASSERT_TRUE(table.contains(*SocketAddress::parse("10.1.1.1:29483")));
  EXPECT_EQ(table.at(*SocketAddress::parse("10.1.1.1:29483")).ok, 0u);
  const AddrInfo& dialled = table.at(*SocketAddress::parse("10.2.2.2:29483"));
  EXPECT_GT(dialled.ok, 0u);
  EXPECT_EQ(dialled.ok, dialled.seen);
  EXPECT_EQ(dialled.fails, 0u);
}

TEST_F(Commands, PingAndPong) {
  auto [peer, remote] = ready();
  // A longer ping is answered with its first 8 bytes.
  ASSERT_TRUE(remote.send_frame("ping", test::hex("0102030405060708090a0b0c")));
  auto pong = read_until(remote, "pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, test::hex("0102030405060708"));

  // Backdating the ping by 30 ms gives the round trip a known lower bound without a sleep.
  const auto sent = std::chrono::steady_clock::now() - 30ms;
  // Writes the outstanding ping straight into the peer's state, so the test chooses the nonce
  // instead of waiting for the node to send a ping of its own.
  const auto set_ping = [&](std::uint64_t nonce) {
    std::lock_guard lock(peer->mutex);
    peer->state.ping_nonce = nonce;
    peer->state.ping_at = sent;
  };
  const auto ping_ms = [&] {
    std::lock_guard lock(peer->mutex);
    return peer->state.ping_ms;
  };
  // A pong of nonce 0, or of another nonce, is ignored.
  set_ping(0);
  // Zero stands for no ping outstanding. Without a special case, a pong of 0 would equal the
  // stored 0 and be timed as an answer.
  ASSERT_TRUE(remote.send_frame("pong", encode_nonce(0)));
  set_ping(77);
  ASSERT_TRUE(remote.send_frame("pong", encode_nonce(78)));
  until_pong(remote);
  EXPECT_EQ(ping_ms(), std::nullopt);
  // The matching one sets the round trip and clears the nonce.
  ASSERT_TRUE(remote.send_frame("pong", encode_nonce(77)));
  until_pong(remote);
  ASSERT_TRUE(ping_ms());
  EXPECT_GE(*ping_ms(), 30u);
  std::lock_guard lock(peer->mutex);
  EXPECT_EQ(peer->state.ping_nonce, 0u);
  // The matching pong also moves ping_at forward from the backdated time.
  EXPECT_GT(peer->state.ping_at, sent);
}

// The named vector type lets callers pass a braced list of entries directly.
Bytes addr_payload(std::vector<AddrEntry> entries) { return encode_addr(entries); }

TEST_F(Commands, OnlyTheAddrWeAskedForIsRead) {
  const std::uint64_t now = unix_now();
  // One entry for each rule: a past time is kept, a future time is cut back, and port 0 is dropped
  // because nothing can be dialled there.
  const Bytes one = addr_payload({{now - 100, *SocketAddress::parse("10.0.0.1:29483")},
                                  {now + 5000, *SocketAddress::parse("[2001:db8::5]:7")},
                                  {now, *SocketAddress::parse("10.0.0.9:0")}});
  // An inbound peer was never asked: even a malformed list costs nothing.
  auto [in, r1] = ready("203.0.113.30:1", true);
  // The payload claims five entries and holds none. It would be a decode error if it were read, so
  // a score of 0 shows that it never is.
  ASSERT_TRUE(r1.send_frame("addr", test::hex("05")));
  ASSERT_TRUE(r1.send_frame("addr", one));
  until_pong(r1);
  EXPECT_EQ(ban_score(in), 0u);
  {
    std::lock_guard lock(node->net.addresses_mutex);
    EXPECT_TRUE(node->net.addresses.empty());
  }
  // The outbound peer was asked once: its first list counts, the next does not.
  auto [out, r2] = ready("203.0.113.31:29483", false);
  // The handshake sent this peer one getaddr, and the first list uses it up.
  ASSERT_TRUE(r2.send_frame("addr", one));
  ASSERT_TRUE(r2.send_frame("addr", addr_payload({{now, *SocketAddress::parse("10.0.0.2:29483")}})));
  until_pong(r2);
  std::lock_guard lock(node->net.addresses_mutex);
  const auto& table = node->net.addresses;
  EXPECT_EQ(table.size(), 3u);  // the peer itself and the two with a port
  EXPECT_EQ(table.at(*SocketAddress::parse("10.0.0.1:29483")).seen, now - 100);
  // A time in the future is taken as now.
  EXPECT_LE(table.at(*SocketAddress::parse("[2001:db8::5]:7")).seen, unix_now());
  EXPECT_FALSE(table.contains(*SocketAddress::parse("10.0.0.2:29483")));
}

// An inbound peer gets one answer per connection, even if the list is empty; an outbound peer gets
// none.
TEST_F(Commands, GetaddrIsAnsweredOncePerInboundConnection) {
  auto [in, r1] = ready("203.0.113.40:1", true);
  ASSERT_TRUE(r1.send_frame("getaddr", {}));
  ASSERT_TRUE(r1.send_frame("getaddr", {}));
  const test::Frames answers = until_pong(r1);
  ASSERT_EQ(answers.count("addr"), 1u);
  EXPECT_EQ(*decode_addr(answers.of("addr")[0]->payload), std::vector<AddrEntry>{});

  // Only addresses we completed a handshake with in the last 14 days are given out.
  const std::uint64_t now = unix_now();
  {
    std::lock_guard lock(node->net.addresses_mutex);
    node->net.addresses[*SocketAddress::parse("10.0.0.1:1")] = AddrInfo{now, now, now - 60, 0};
    // 14 days are 14 * 86,400 = 1,209,600 seconds, so this success is at least that old once the
    // request is handled. Its other times are fresh, which shows that only the last success
    // decides.
    node->net.addresses[*SocketAddress::parse("10.0.0.2:2")] = AddrInfo{now, now, now - 1'209'600, 0};
    node->net.addresses[*SocketAddress::parse("10.0.0.3:3")] = AddrInfo{now, 0, 0, 0};
  }
  // A new connection is needed, because the first has already used its one answer.
  auto [in2, r2] = ready("203.0.113.41:1", true);
  ASSERT_TRUE(r2.send_frame("getaddr", {}));
  const test::Frames second = until_pong(r2);
  ASSERT_EQ(second.count("addr"), 1u);
  // The time passed on is that of the last success, now - 60, not the more recent seen time.
  EXPECT_EQ(*decode_addr(second.of("addr")[0]->payload),
            (std::vector<AddrEntry>{{now - 60, *SocketAddress::parse("10.0.0.1:1")}}));

  auto [out, r3] = ready("203.0.113.42:29483", false);
  ASSERT_TRUE(r3.send_frame("getaddr", {}));
  EXPECT_EQ(until_pong(r3).count("addr"), 0u);
}

TEST_F(Commands, GetdataAnswersWhatIsStoredAndListsMissingBlocks) {
  auto [peer, remote] = ready();
  // Spends an output that does not exist, which does not matter here: it goes directly into the
  // mempool below without being validated.
  Transaction tx;
  tx.version = 1;
  tx.inputs.push_back({OutPoint{filled(9), 0}, 0xFFFFFFFF});
  tx.witnesses.emplace_back();
  tx.outputs.push_back(TxOut{50'000, 1, {}});
  const Hash32 pooled = tx.txid();
  {
    std::lock_guard lock(node->chain_mutex);
    node->chain.mempool.add(pooled, MempoolEntry{tx, 1, tx.full_size(), 0});
  }
  Bytes payload;
  // Written by hand because encode_inv gives every item the same kind, while this list mixes
  // blocks, transactions and the unknown kind 7. The count must match the six items that follow.
  write_compact_size(payload, 6);
  for (const InvItem& item : std::vector<InvItem>{{INV_BLOCK, filled(1)},
                                                  {INV_TX, filled(2)},
                                                  {INV_BLOCK, node->params.genesis_hash},
                                                  {7, filled(3)},
                                                  {INV_TX, pooled},
                                                  {INV_BLOCK, filled(4)}}) {
    write_u8(payload, item.kind);
    write_hash(payload, item.hash);
  }
  ASSERT_TRUE(remote.send_frame("getdata", payload));
  const test::Frames answers = until_pong(remote);
  // Stored items are sent in the order asked, and the missing blocks are gathered into one
  // notfound at the end. The missing transaction and the item of kind 7 get no answer at all.
  EXPECT_EQ(answers.commands(), (std::vector<std::string>{"block", "tx", "notfound"}));
  Bytes genesis;
  {
    std::lock_guard lock(node->chain_mutex);
    genesis = **node->chain.read_block_bytes(node->params.genesis_hash);
  }
  EXPECT_EQ(answers.messages[0].payload, genesis);
  EXPECT_EQ(answers.messages[1].payload, tx.encode_full());
  EXPECT_EQ(inv_of(answers.messages[2]),
            (std::vector<InvItem>{{INV_BLOCK, filled(1)}, {INV_BLOCK, filled(4)}}));
}

// The stored row is checked after the chain lock is released: a damaged one still never
// leaves as a block.
TEST_F(Commands, GetdataAnswersADamagedStoredBlockAsNotFound) {
  auto [peer, remote] = ready();
  Bytes genesis;
  {
    // The scope ends before the request is sent, since the node needs this same mutex to look the
    // blocks up.
    std::lock_guard lock(node->chain_mutex);
    genesis = **node->chain.read_block_bytes(node->params.genesis_hash);
    auto tx = node->chain.db.begin_write(Durability::Full);
    ASSERT_TRUE(tx);
    // Bytes that do not decode, and a whole block stored under an id that is not its own.
    ASSERT_TRUE(tx->put("blocks", filled(5).view(), Bytes{1, 2, 3}));
    // These bytes decode perfectly well, so only comparing the block's own hash with the requested
    // id can reveal the mismatch.
    ASSERT_TRUE(tx->put("blocks", filled(6).view(), genesis));
    ASSERT_TRUE(tx->commit());
  }
  // The intact block sits between the two damaged ones, to show that a bad row does not stop the
  // rest of the request.
  const std::vector ids{filled(5), node->params.genesis_hash, filled(6)};
  ASSERT_TRUE(remote.send_frame("getdata", encode_inv(INV_BLOCK, ids)));
  const test::Frames answers = until_pong(remote);
  EXPECT_EQ(answers.commands(), (std::vector<std::string>{"block", "notfound"}));
  EXPECT_EQ(answers.messages[0].payload, genesis);
  EXPECT_EQ(inv_of(answers.messages[1]), (std::vector<InvItem>{{INV_BLOCK, filled(5)}, {INV_BLOCK, filled(6)}}));
}

// Ids we do not have wait neither for the serving turn that readers of stored blocks take
// nor for the chain lock: while both are held elsewhere, a request of unknown ids is still
// answered, with one "notfound" in request order. A header known without its block counts
// as unknown.
TEST_F(Commands, GetdataForUnknownBlocksWaitsForNeitherTheServingTurnNorTheChainLock) {
  ASSERT_TRUE(generate_blocks(*node, 1));
  Hash32 tip;
  {
    std::lock_guard lock(node->chain_mutex);
    tip = node->chain.tip_id();
  }
  BlockHeader header_only;
  header_only.previous = tip;
  header_only.bits = node->params.genesis.header.bits;
  header_only.time = node->params.genesis.header.time + 60;
  {
    std::lock_guard lock(node->chain_mutex);
    node->chain.index_header(header_only.hash(), header_only, 0);
  }
  auto [peer, remote] = ready();
  const std::vector ids{filled(7), header_only.hash(), filled(8)};
  {
    std::lock_guard turn(node->net.serve_mutex);
    std::lock_guard chain_lock(node->chain_mutex);
    ASSERT_TRUE(remote.send_frame("getdata", encode_inv(INV_BLOCK, ids)));
    const test::Frames answers = until_pong(remote);
    ASSERT_EQ(answers.commands(), (std::vector<std::string>{"notfound"}));
    EXPECT_EQ(test::hashes_of(inv_of(answers.messages[0])), ids);
  }
  // Once both are free the stored tip is served as before.
  ASSERT_TRUE(remote.send_frame("getdata", encode_inv(INV_BLOCK, std::vector{filled(7), tip})));
  const test::Frames answers = until_pong(remote);
  EXPECT_EQ(answers.commands(), (std::vector<std::string>{"block", "notfound"}));
}

// A notfound counts only for requests assigned to its sender; otherwise one peer could cancel
// downloads that another is serving.
TEST_F(Commands, NotfoundFreesOnlyTheSendersRequests) {
  auto [peer, remote] = ready("203.0.113.50:1", true, 500);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(node->net.in_flight_mutex);
    node->net.in_flight[filled(1)] = InFlight{peer->id, now};
    // An id other than this peer's makes the second request belong to somebody else.
    node->net.in_flight[filled(2)] = InFlight{peer->id + 100, now};
  }
  // Another peer's request: nothing changes, not even the height.
  ASSERT_TRUE(remote.send_frame("notfound", encode_inv(INV_BLOCK, std::vector{filled(2), filled(3)})));
  until_pong(remote);
  EXPECT_EQ(height(peer), 500u);
  // Its own request, named under any kind: gone, and the peer claims no blocks now.
  ASSERT_TRUE(remote.send_frame("notfound", encode_inv(INV_TX, std::vector{filled(1)})));
  until_pong(remote);
  EXPECT_EQ(height(peer), 0u);
  std::lock_guard lock(node->net.in_flight_mutex);
  EXPECT_FALSE(node->net.in_flight.contains(filled(1)));
  EXPECT_EQ(node->net.in_flight.at(filled(2)).peer_id, peer->id + 100);
}

TEST_F(Commands, AnInvalidBlockCostsTheSenderAndSchedulesNothing) {
  // Headers of a longer branch, known to the node without their blocks, that a second
  // peer could serve: a scheduling pass would ask it for them at once.
  const std::vector<Block> branch = test::mine_branch(test::tip_entry_of(*node), 3);
  ASSERT_TRUE(node->submit_headers(test::headers_of(branch)));
  auto [server, r_server] = ready("203.0.113.60:1", true, 10);
  // Reads off what the server has been sent so far, so that the later count covers only what
  // follows the bad block.
  until_pong(r_server);

  auto [sender, remote] = ready("203.0.113.61:1", true);
  // The header is left alone and is already known to the node, so the body is the only thing wrong
  // with this block.
  Block bad = branch[0];
  bad.transactions[0].outputs[0].value += 1;  // the merkle root no longer matches
  testing::internal::CaptureStderr();
  ASSERT_TRUE(remote.send_frame("block", encode_block(bad)));
  EXPECT_TRUE(remote.closed_by_node());
  const std::string err = testing::internal::GetCapturedStderr();
  // Looks only for the start of the line; the exact reason is not what this test is about.
  EXPECT_NE(err.find("disconnecting 203.0.113.61:1: "), std::string::npos) << err;
  // Shows that the failed block did not set off a scheduling pass, and the empty in-flight table
  // confirms it from the node's side.
  EXPECT_EQ(until_pong(r_server).count("getdata"), 0u);
  EXPECT_EQ(test::in_flight_size(*node), 0u);
}

TEST_F(Commands, ABlockOnAnUnknownParentAsksForHeaders) {
  auto [peer, remote] = ready();
  const std::vector<Block> branch = test::mine_branch(test::tip_entry_of(*node), 2);
  // Unrequested, whole or with nothing past its encoding looked at.
  Block broken = branch[1];
  broken.transactions.clear();
  for (const Block& block : {branch[1], broken}) {
    ASSERT_TRUE(remote.send_frame("block", encode_block(block)));
    const test::Frames answers = until_pong(remote);
    ASSERT_EQ(answers.count("getheaders"), 1u);
    EXPECT_EQ(*decode_getheaders(answers.of("getheaders")[0]->payload),
              std::vector<Hash32>{node->params.genesis_hash});
  }
  // Requested of this peer.
  const Hash32 id = branch[1].header.hash();
  {
    std::lock_guard lock(node->net.in_flight_mutex);
    mark_in_flight(std::span(&id, 1), *peer, node->net.in_flight);
  }
  ASSERT_TRUE(remote.send_frame("block", encode_block(branch[1])));
  const test::Frames answers = until_pong(remote);
  ASSERT_EQ(answers.count("getheaders"), 1u);
  EXPECT_EQ(*decode_getheaders(answers.of("getheaders")[0]->payload),
            std::vector<Hash32>{node->params.genesis_hash});
  EXPECT_EQ(ban_score(peer), 0u);
  // Refused for now: its request is free again at once.
  EXPECT_EQ(test::in_flight_size(*node), 0u);
}

TEST_F(Commands, AnUnrequestedBlockIsTakenAsUnrequested) {
  auto [peer, remote] = ready();
  const std::vector<Block> branch = test::mine_branch(test::tip_entry_of(*node), 1);
  ASSERT_TRUE(remote.send_frame("block", encode_block(branch[0])));
  until_pong(remote);
  // A block that extends our tip leads a branch with more work: taken all the same.
  EXPECT_EQ(test::tip_of(*node), branch[0].header.hash());
}

TEST_F(Commands, GetheadersAnswersFromOurActiveChain) {
  // One block more than a single reply may carry, so the limit shows. With genesis, active holds
  // 2,002 hashes and the index is the height.
  ASSERT_TRUE(generate_blocks(*node, 2'001));
  std::vector<Hash32> active;
  {
    std::lock_guard lock(node->chain_mutex);
    active = node->chain.active;
  }
  auto [peer, remote] = ready();
  const auto headers_for = [&](const Bytes& payload) -> std::vector<BlockHeader> {
    // EXPECT is used because gtest's ASSERT macros return without a value, which a lambda
    // returning a vector does not allow.
    EXPECT_TRUE(remote.send_frame("getheaders", payload));
    const test::Frames answers = until_pong(remote);
    if (answers.count("headers") == 0) return {};
    return *decode_headers(answers.of("headers")[0]->payload);
  };
  // No hash of ours: from height 1, at most 2,000.
  const auto first = headers_for(encode_getheaders(std::vector{filled(5)}));
  ASSERT_EQ(first.size(), 2'000u);
  EXPECT_EQ(first.front().hash(), active[1]);
  // Heights 1 to 2,000 fill the reply, leaving the tip at 2,001 for a further request.
  EXPECT_EQ(first.back().hash(), active[2'000]);
  // The first hash found on the active chain counts; bytes after the locator are ignored.
  const auto rest = headers_for(with_tail(encode_getheaders(std::vector{filled(5), active[1'995]}), 5));
  // The unknown hash is skipped and 1,995 is the match, so the reply runs from 1,996 to 2,001,
  // which is six headers.
  ASSERT_EQ(rest.size(), 6u);
  EXPECT_EQ(rest.front().hash(), active[1'996]);
  // At our tip there is nothing to send.
  EXPECT_TRUE(headers_for(encode_getheaders(std::vector{active.back()})).empty());
  EXPECT_EQ(ban_score(peer), 0u);
}

TEST_F(Commands, UnknownCommandsAreIgnored) {
  auto [peer, remote] = ready();
  ASSERT_TRUE(remote.send_frame("sendcmpct", Bytes(9, 1)));
  EXPECT_EQ(until_pong(remote).commands(), std::vector<std::string>{});
  EXPECT_EQ(ban_score(peer), 0u);
}

// Each run of a "verack" would ask for addresses again: one peer could fill the table.
TEST_F(Handshake, ARepeatedVerackIsIgnored) {
  auto [peer, remote] = ready("203.0.113.50:29483", false);
  const SocketAddress first = *SocketAddress::parse("10.0.0.1:29483");
  const SocketAddress second = *SocketAddress::parse("10.0.0.2:29483");
  ASSERT_TRUE(remote.send_frame("addr", addr_payload({{unix_now(), first}})));
  ASSERT_TRUE(remote.send_frame("verack", {}));
  EXPECT_EQ(until_pong(remote).commands(), std::vector<std::string>{});
  ASSERT_TRUE(remote.send_frame("addr", addr_payload({{unix_now(), second}})));
  until_pong(remote);
  EXPECT_EQ(ban_score(peer), 0u);
  std::lock_guard lock(node->net.addresses_mutex);
  EXPECT_TRUE(node->net.addresses.contains(first));
  EXPECT_FALSE(node->net.addresses.contains(second));
}

// Every payload that does not decode, and every list above its limit, costs 100 with the
// exact text; each ends its connection.
TEST_F(Commands, RefusedPayloads) {
  const auto counted = [](std::uint64_t count, std::size_t bytes) {
    Bytes out;
    write_compact_size(out, count);
    out.resize(out.size() + bytes, 0);
    return out;
  };
  Bytes version_58 = encode_version(version_with(0));
  version_58.resize(58);
  VersionMessage long_agent = version_with(0);
  long_agent.user_agent = Bytes(129, 'x');
  const struct {
    const char* command;
    Bytes payload;
    const char* text;
  } cases[] = {
      {"version", version_58, "decode error: unexpected end of data"},
      {"version", encode_version(long_agent), "decode error: byte string too long"},
      {"ping", Bytes(7, 0), "decode error: unexpected end of data"},
      {"pong", Bytes(7, 0), "decode error: unexpected end of data"},
      {"inv", counted(1'001, 1'001 * 33), "too many items"},
      {"inv", counted(1'001, 1'000 * 33), "decode error: count exceeds data"},
      {"inv", test::hex("fd0500"), "decode error: non-canonical size"},
      {"inv", with_tail(counted(1, 33), 1), "decode error: trailing data"},
      {"getdata", counted(1'001, 1'001 * 33), "too many items"},
      {"notfound", counted(1'001, 1'001 * 33), "too many items"},
      {"notfound", counted(2, 33), "decode error: count exceeds data"},
      {"tx", test::hex("01"), "decode error: unexpected end of data"},
      {"block", Bytes(87, 0), "decode error: unexpected end of data"},
      // Checked whole before its unknown parent is looked at.
      {"block", with_tail(encode_block(Block{}), 1), "decode error: trailing data"},
      {"headers", counted(2'001, 2'001 * 88), "too many headers"},
      {"headers", counted(3, 2 * 88), "decode error: count exceeds data"},
      {"headers", with_tail(counted(0, 0), 1), "decode error: trailing data"},
      {"getheaders", counted(201, 201 * 32), "locator too long"},
      {"getheaders", counted(2, 63), "decode error: count exceeds data"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + ": " + c.text);
    const std::string address = "198.51.100." + std::to_string(++n) + ":1";
    auto [peer, remote] = ready(address);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(remote.send_frame(c.command, c.payload));
    EXPECT_TRUE(remote.closed_by_node());
    EXPECT_TRUE(eventually([&] { return !listed(peer->id); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "disconnecting " + address + ": " + c.text + "\n");
    std::lock_guard lock(node->net.bans_mutex);
    EXPECT_TRUE(node->net.bans.contains(peer->addr.ip));
  }
}

// This transaction decodes but has no outputs, so the refusal comes from validation. The logged
// text is therefore the chain's own, without the "decode error: " prefix.
TEST_F(Commands, AnInvalidTransactionCostsTheChainsText) {
  auto [peer, remote] = ready("198.51.100.200:1");
  Transaction tx;
  tx.version = 1;
  tx.inputs.push_back({OutPoint{filled(9), 0}, 0xFFFFFFFF});
  tx.witnesses.emplace_back();  // and no output
  testing::internal::CaptureStderr();
  ASSERT_TRUE(remote.send_frame("tx", tx.encode_full()));
  EXPECT_TRUE(remote.closed_by_node());
  // As with the refused payloads, the peer must be off the list before the captured output is
  // complete.
  EXPECT_TRUE(eventually([&] { return !listed(peer->id); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "disconnecting 198.51.100.200:1: malformed transaction\n");
}

}  // namespace
}  // namespace klov
