#include "net/maintenance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "connection_fixture.h"
#include "net/block_download.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::hold_pings;
using test::sa;
using Clock = Maintenance::Clock;

// The header traffic a tick or a new block starts on its own (the minute's "getheaders",
// tip announcements) is not what these tests look at.
bool header_traffic(const Message& m) { return m.command == "getheaders" || m.command == "headers"; }

// The next frame other than header traffic.
std::expected<Message, FrameFault> next_frame(const test::Remote& remote) {
  for (;;) {
    auto m = remote.read();
    if (!m || !header_traffic(*m)) return m;
  }
}

// Nothing but header traffic arrives on the connection for a while.
bool silent(const test::Remote& remote) {
  while (wait_readable(remote.socket, 300)) {
    auto m = remote.read();
    if (!m || !header_traffic(*m)) return false;
  }
  return true;
}

// The next frame is this command.
void expect_next(const test::Remote& remote, const std::string& command, std::size_t payload_size = 0) {
  auto m = next_frame(remote);
  ASSERT_TRUE(m) << "waiting for " << command;
  EXPECT_EQ(m->command, command);
  EXPECT_EQ(m->payload.size(), payload_size) << command;
}

std::pair<std::uint64_t, std::optional<Clock::time_point>> ping_state(const Peer& peer) {
  std::lock_guard lock(peer.mutex);
  return {peer.state.ping_nonce, peer.state.ping_at};
}

using Tick = test::QuietNode;

TEST_F(Tick, FirstPingAtTwoSecondsThenAMinuteAfterEachAnswer) {
  auto [peer, remote] = ready_peer("203.0.113.1:9483");
  Maintenance m(*node, Clock::now());
  const auto t0 = peer->connected_at;
  m.tick(t0 + 1999ms);
  EXPECT_EQ(ping_state(*peer), std::pair(std::uint64_t{0}, std::optional<Clock::time_point>{}));
  m.tick(t0 + 2s);
  const auto [nonce, at] = ping_state(*peer);
  ASSERT_NE(nonce, 0u);
  EXPECT_EQ(at, t0 + 2s);
  auto ping = next_frame(remote);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->command, "ping");
  EXPECT_EQ(ping->payload, encode_nonce(nonce));

  // The answer came at t1: the next ping is due only once more than 60 s have passed.
  const auto t1 = t0 + 3s;
  {
    std::lock_guard lock(peer->mutex);
    peer->state.ping_nonce = 0;
    peer->state.ping_at = t1;
    peer->state.ping_ms = 1000;
  }
  m.tick(t1 + 60s);
  EXPECT_EQ(ping_state(*peer).first, 0u);
  m.tick(t1 + 60s + 1ms);
  EXPECT_NE(ping_state(*peer).first, 0u);
  expect_next(remote, "ping", 8);
}

TEST_F(Tick, APingUnansweredForMoreThan180sEndsTheConnection) {
  auto [peer, remote] = ready_peer("203.0.113.2:9483");
  Maintenance m(*node, Clock::now());
  const auto sent = peer->connected_at + 5s;
  m.tick(sent);
  const std::uint64_t nonce = ping_state(*peer).first;
  ASSERT_NE(nonce, 0u);
  expect_next(remote, "ping", 8);
  m.tick(sent + 100s);
  m.tick(sent + 180s);
  EXPECT_TRUE(peer->alive);
  EXPECT_EQ(ping_state(*peer), std::pair(nonce, std::optional(sent)));  // no second ping meanwhile
  m.tick(sent + 180s + 1ms);
  EXPECT_FALSE(peer->alive);
  EXPECT_TRUE(remote.closed_by_node());
  EXPECT_TRUE(eventually([&] { return !listed(peer->id); }));
}

TEST_F(Tick, AHandshakeNotDoneWithin20sEndsTheConnection) {
  auto [slow, slow_remote] = connect("203.0.113.3:9483");
  // A version alone is not a handshake.
  auto [half, half_remote] = connect("203.0.113.4:9483");
  VersionMessage v;
  v.genesis = node->params.genesis_hash;
  ASSERT_TRUE(half_remote.send_frame("version", encode_version(v)));
  ASSERT_TRUE(eventually([&] { return test::StandIn::get().count("version") == 1; }));
  auto [done, done_remote] = ready_peer("203.0.113.5:9483");
  hold_pings(*done);
  Maintenance m(*node, Clock::now());
  m.tick(slow->connected_at + 20s);
  EXPECT_TRUE(slow->alive);
  EXPECT_TRUE(half->alive);
  m.tick(done->connected_at + 21s);
  EXPECT_FALSE(slow->alive);
  EXPECT_FALSE(half->alive);
  EXPECT_TRUE(done->alive);
  EXPECT_TRUE(slow_remote.closed_by_node());
}

// Expired requests ask the peers for their pools at most once a minute; an "inv" while
// catching up still asks at the next tick.
TEST_F(Tick, ExpiredTransactionRequestsAskForPoolsAtMostOncePerMinute) {
  auto [a, remote_a] = ready_peer("203.0.113.6:9483");
  auto [b, remote_b] = ready_peer("203.0.113.7:9483");
  auto [c, remote_c] = connect("203.0.113.8:9483");  // not ready: not asked
  for (const PeerHandle& p : {a, b}) hold_pings(*p);
  const auto base = Clock::now();
  Maintenance m(*node, base);
  auto requests = [&] {
    std::lock_guard lock(node->net.tx_requests_mutex);
    return node->net.tx_requests.size();
  };
  auto request = [&](std::uint8_t id, Clock::time_point at) {
    std::lock_guard lock(node->net.tx_requests_mutex);
    node->net.tx_requests.ask(Hash32{{id}}, 0, at);
  };

  request(1, base);
  request(2, base + 1s);
  m.tick(base + 4900ms);
  EXPECT_EQ(requests(), 2u);
  EXPECT_TRUE(silent(remote_a));
  m.tick(base + 5s);  // 5 s old counts as expired
  EXPECT_EQ(requests(), 1u);
  expect_next(remote_a, "mempool");
  expect_next(remote_b, "mempool");
  EXPECT_TRUE(silent(remote_c));

  // Another expiry 1 s later: no second round within the minute.
  m.tick(base + 6s);
  EXPECT_EQ(requests(), 0u);
  m.tick(base + 65s);
  EXPECT_TRUE(silent(remote_a));
  m.tick(base + 65s + 1ms);
  expect_next(remote_a, "mempool");
  expect_next(remote_b, "mempool");

  // An "inv" while catching up is answered at the next tick, whatever the minute says.
  node->net.want_mempool = true;
  m.tick(base + 66s);
  EXPECT_FALSE(node->net.want_mempool);
  expect_next(remote_a, "mempool");
  expect_next(remote_b, "mempool");
  // Nothing asked since: nothing more.
  m.tick(base + 200s);
  EXPECT_TRUE(silent(remote_a));
}

TEST_F(Tick, NoPoolRoundWhileTheChainCatchesUp) {
  // Another node's four blocks: the first arrives whole, the other three as headers only.
  NodeHandle other = test::make_quiet_node(dir.path() / "other", Params::regtest());
  auto ids = generate_blocks(*other, 4);
  ASSERT_TRUE(ids);
  std::vector<Block> blocks;
  for (const Hash32& id : *ids) {
    std::lock_guard lock(other->chain_mutex);
    blocks.push_back(*decode_block(**other->chain.read_block_bytes(id)));
  }
  test::stop_node(other);
  ASSERT_TRUE(node->submit_block(blocks[0], true));
  const std::vector<BlockHeader> headers = {blocks[1].header, blocks[2].header, blocks[3].header};
  ASSERT_TRUE(node->submit_headers(headers));
  {
    std::lock_guard lock(node->chain_mutex);
    ASSERT_FALSE(node->chain.is_synced());
  }

  auto [peer, remote] = ready_peer("203.0.113.9:9483");
  hold_pings(*peer);
  const auto base = Clock::now();
  Maintenance m(*node, base);
  {
    std::lock_guard lock(node->net.tx_requests_mutex);
    node->net.tx_requests.ask(Hash32{{1}}, 0, base);
  }
  node->net.want_mempool = true;
  m.tick(base + 10s);
  EXPECT_TRUE(node->net.want_mempool);
  EXPECT_TRUE(silent(remote));
  // Caught up: one round answers both.
  ASSERT_TRUE(node->submit_block(blocks[1], true));
  ASSERT_TRUE(node->submit_block(blocks[2], true));
  m.tick(base + 11s);
  EXPECT_FALSE(node->net.want_mempool);
  expect_next(remote, "mempool");
  m.tick(base + 12s);
  EXPECT_TRUE(silent(remote));
}

TEST(AddedNodeText, EveryForm) {
  const struct {
    const char* text;
    const char* dialled;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5:29483"},
      {"10.0.0.5:7", "10.0.0.5:7"},
      {"::1", "[::1]:29483"},
      {"2001:db8::2", "[2001:db8::2]:29483"},
      {"[2001:db8::2]:8", "[2001:db8::2]:8"},
      {"seed.example", "seed.example:29483"},
      {"seed.example:9", "seed.example:9"},
      {"[::1]", "[::1]"},  // not an address and has a ":": looked up as it is
  };
  for (const auto& c : cases) EXPECT_EQ(added_node_text(c.text, 29483), c.dialled) << c.text;

  EXPECT_EQ(split_host_port("seed.example:9"), std::pair(std::string("seed.example"), std::uint16_t{9}));
  EXPECT_EQ(split_host_port("[fe80::1]:9"), std::pair(std::string("fe80::1"), std::uint16_t{9}));
  EXPECT_FALSE(split_host_port("seed.example:http"));
  EXPECT_FALSE(split_host_port("seed.example:65536"));
  EXPECT_FALSE(split_host_port("seed.example"));
}

// The addresses of the node's outbound peers.
std::set<std::string> outbound_addresses(const NetState& net) {
  std::set<std::string> out;
  for (const PeerHandle& p : snapshot_peers(net))
    if (!p->inbound) out.insert(p->addr.to_string());
  return out;
}

TEST_F(Tick, AddedNodesAreDialledOnceConnectedNoMore) {
  test::FarListener far("[::]:0");  // both families, every local address
  Params params = Params::regtest();
  params.p2p_port = far.port;
  const std::string port = std::to_string(far.port);
  build(params, false, {"127.0.0.1", "::1", "127.0.0.2:" + port});
  const auto base = Clock::now();
  Maintenance m(*node, base);
  m.tick(base);
  EXPECT_EQ(m.added_node_clock(), base);
  std::vector<test::Remote> held;
  for (int i = 0; i < 3; ++i) {
    auto r = far.accept();
    ASSERT_TRUE(r);
    held.push_back(std::move(*r));
  }
  ASSERT_TRUE(no_attempt_left());
  EXPECT_EQ(outbound_addresses(node->net),
            (std::set<std::string>{"127.0.0.1:" + port, "[::1]:" + port, "127.0.0.2:" + port}));

  m.tick(base + 5s);
  EXPECT_EQ(m.added_node_clock(), base);  // 5 s is not more than 5 s
  m.tick(base + 5001ms);
  EXPECT_EQ(m.added_node_clock(), base + 5001ms);
  EXPECT_TRUE(!wait_readable(far.socket, 300));
  EXPECT_EQ(snapshot_peers(node->net).size(), 3u);

  // One gone: it is dialled again at the next pass.
  shutdown_both(held[0].socket);
  ASSERT_TRUE(eventually([&] { return snapshot_peers(node->net).size() == 2; }));
  m.tick(base + 11s);
  EXPECT_TRUE(far.accept());
}

TEST_F(Tick, AddedHostNamesAreLookedUpOffTheTick) {
  test::FarListener far;
  Params params = Params::regtest();
  params.p2p_port = far.port;
  build(params, false, {"no-such-host.invalid", "localhost"});
  Maintenance m(*node, Clock::now());
  m.tick(Clock::now());
  auto r = far.accept();
  ASSERT_TRUE(r);
  ASSERT_TRUE(no_attempt_left());
  ASSERT_TRUE(eventually([&] { return outbound_addresses(node->net).size() == 1; }));
  EXPECT_EQ(*outbound_addresses(node->net).begin(), far.at().to_string());
  EXPECT_TRUE(!wait_readable(far.socket, 300));
}

// A name may list an address this node cannot reach before one it can: each is tried in
// turn, and the name has one attempt under way the whole time.
TEST_F(Tick, AnAddedHostNameIsDialledAtEachOfItsAddressesInTurn) {
  test::FarListener far;
  const SocketAddress unreachable = sa("[::1]:1");  // nothing listens on port 1
  build(Params::regtest(), true, {"seed.example:7"});
  const std::vector<SocketAddress> listed{unreachable, far.at()};
  auto calls = std::make_shared<std::atomic<int>>(0);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  const Resolver stand_in = [=](const std::string& host, std::uint16_t port)
      -> std::expected<std::vector<SocketAddress>, std::string> {
    ++*calls;
    opened.wait();
    if (host != "seed.example" || port != 7) return std::unexpected("not this name");
    return listed;
  };
  auto lookups = std::make_shared<HostLookups>(stand_in);
  dial_added_nodes(*node, {}, lookups);
  ASSERT_TRUE(eventually([&] { return *calls == 1; }));
  dial_added_nodes(*node, {}, lookups);  // the first is still under way: no second one
  gate.set_value();
  const auto remote = far.accept();  // held open, so the peer stays
  ASSERT_TRUE(remote);
  ASSERT_TRUE(no_attempt_left());
  EXPECT_EQ(outbound_addresses(node->net), std::set<std::string>{far.at().to_string()});
  EXPECT_EQ(*calls, 1);
  EXPECT_TRUE(!wait_readable(far.socket, 300));
}

TEST_F(Tick, AnAddedNodeThatConnectedToUsIsNotDialled) {
  test::FarListener far;
  build(Params::regtest(), false, {far.at().to_string()});
  auto [peer, remote] = connect("127.0.0.1:50001");  // inbound, announcing the added address
  {
    std::lock_guard lock(peer->mutex);
    peer->state.announced = far.at();
  }
  Maintenance m(*node, Clock::now());
  m.tick(Clock::now());
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(!wait_readable(far.socket, 300));
}

TEST_F(Tick, ConnectOnlyDialsTheAddedNodesAlone) {
  test::FarListener added, known;
  Params params = Params::regtest();
  params.dns_seeds = {"localhost"};
  build(params, true, {added.at().to_string()});
  {
    std::lock_guard lock(node->net.addresses_mutex);
    add_address(node->net.addresses, known.at(), 1);
  }
  Maintenance m(*node, Clock::now());
  m.tick(Clock::now());
  EXPECT_TRUE(added.accept());
  EXPECT_FALSE(m.seed_clock());
  EXPECT_TRUE(!wait_readable(known.socket, 300));
  std::lock_guard lock(node->net.addresses_mutex);
  EXPECT_EQ(node->net.addresses.size(), 1u);
}

TEST_F(Tick, SeedPassesAloneEveryMinuteWithPeersOnlyWhileFewAddressesAreKnown) {
  Params params = Params::regtest();
  params.dns_seeds = {"localhost"};
  params.p2p_port = 1;  // nothing listens: the dials the seeds bring fail at once
  build(params);
  const auto t = Clock::now();
  Maintenance m(*node, t);
  m.tick(t);
  EXPECT_EQ(m.seed_clock(), t);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(node->net.addresses_mutex);
    return node->net.addresses.contains(sa("127.0.0.1:1"));
  }));
  m.tick(t + 60s);
  EXPECT_EQ(m.seed_clock(), t);
  m.tick(t + 60001ms);
  EXPECT_EQ(m.seed_clock(), t + 60001ms);

  // With a peer and fewer than 8 addresses: every 600 s.
  auto [peer, remote] = ready_peer("203.0.113.10:9483");
  hold_pings(*peer);
  m.tick(t + 120002ms);
  EXPECT_EQ(m.seed_clock(), t + 60001ms);
  m.tick(t + 660002ms);
  EXPECT_EQ(m.seed_clock(), t + 660002ms);
  // With 8 it stops.
  {
    std::lock_guard lock(node->net.addresses_mutex);
    for (int i = 2; i < 10; ++i) add_address(node->net.addresses, sa("127.0.0.1:" + std::to_string(i)), 1);
  }
  m.tick(t + 2000s);
  EXPECT_EQ(m.seed_clock(), t + 660002ms);
  ASSERT_TRUE(no_attempt_left());
}

TEST_F(Tick, RegtestHasNoSeedPass) {
  Maintenance m(*node, Clock::now());
  m.tick(Clock::now());
  m.tick(Clock::now() + 1h);
  EXPECT_FALSE(m.seed_clock());
}

TEST_F(Tick, EightOutboundPeersOrAttemptsFillTheSlots) {
  test::FarListener far("0.0.0.0:0");
  {
    std::lock_guard lock(node->net.addresses_mutex);
    for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) add_address(node->net.addresses, far.at(ip), 1);
  }
  std::vector<std::pair<PeerHandle, test::Remote>> outbound;
  for (int i = 0; i < 8; ++i) {
    outbound.push_back(connect("127.0.1." + std::to_string(i + 1) + ":9483", false));
    hold_pings(*outbound.back().first);
  }
  Maintenance m(*node, Clock::now());
  m.tick(Clock::now());
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(!wait_readable(far.socket, 300));

  // Seven and one attempt under way: still full.
  shutdown_socket(*outbound.back().first);
  ASSERT_TRUE(eventually([&] { return snapshot_peers(node->net).size() == 7; }));
  node->net.pending_connects = 1;
  m.tick(Clock::now());
  EXPECT_TRUE(!wait_readable(far.socket, 300));
  // Seven: one new attempt per tick, even in an address group already used (regtest).
  node->net.pending_connects = 0;
  m.tick(Clock::now());
  EXPECT_TRUE(far.accept());
  EXPECT_TRUE(!wait_readable(far.socket, 300));
}

TEST_F(Tick, OutsideRegtestOneOutboundPeerPerAddressGroup) {
  // Regtest in all but the name, which alone decides the group test.
  Params params = Params::regtest();
  params.name = "test";
  build(params);
  test::FarListener far;
  {
    std::lock_guard lock(node->net.addresses_mutex);
    add_address(node->net.addresses, far.at(), 1);
  }
  auto [peer, remote] = connect("127.0.0.200:29483", false);
  hold_pings(*peer);
  Maintenance m(*node, Clock::now());
  m.tick(Clock::now());
  EXPECT_TRUE(!wait_readable(far.socket, 300));
  shutdown_socket(*peer);
  ASSERT_TRUE(eventually([&] { return snapshot_peers(node->net).empty(); }));
  m.tick(Clock::now());
  EXPECT_TRUE(far.accept());
}

TEST_F(Tick, OnceAMinuteSavesPeersAndExpiresBans) {
  const auto start = Clock::now();
  Maintenance m(*node, start);
  const std::uint64_t now = unix_now();
  {
    std::lock_guard lock(node->net.bans_mutex);
    node->net.bans[*IpAddress::parse("203.0.113.11")] = now - 1;
    node->net.bans[*IpAddress::parse("203.0.113.12")] = now + 1000;
  }
  const std::uint64_t tried = unix_now();  // not due for a dial in this test
  {
    std::lock_guard lock(node->net.addresses_mutex);
    add_address(node->net.addresses, sa("8.8.8.8:29483"), 7);
    node->net.addresses.at(sa("8.8.8.8:29483")).tried = tried;
  }
  const auto file = node->data_dir / "peers.json";
  m.tick(start + 60s);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(m.minute_clock(), start);
  m.tick(start + 60001ms);
  EXPECT_EQ(m.minute_clock(), start + 60001ms);
  EXPECT_EQ(test::read_text_file(file.string()),
            R"([["8.8.8.8:29483",{"seen":7,"tried":)" + std::to_string(tried) + R"(,"ok":0,"fails":0}]])");
  std::lock_guard lock(node->net.bans_mutex);
  EXPECT_EQ(node->net.bans.size(), 1u);
  EXPECT_TRUE(node->net.bans.contains(*IpAddress::parse("203.0.113.12")));
}

TEST_F(Tick, AtTheStopTheThreadSavesAndDisconnectsOnItsOwn) {
  auto [peer, remote] = ready_peer("203.0.113.13:9483");
  {
    std::lock_guard lock(node->net.addresses_mutex);
    add_address(node->net.addresses, sa("8.8.4.4:29483"), 9);
  }
  node->stop = true;
  std::thread loop([n = node] { net_maintenance(n); });
  loop.join();
  EXPECT_FALSE(peer->alive);
  EXPECT_TRUE(remote.closed_by_node());
  EXPECT_NE(test::read_text_file((node->data_dir / "peers.json").string()).find("8.8.4.4:29483"),
            std::string::npos);
}

// The stall rule itself belongs to the block download; the tick drops whom it names.
TEST_F(Tick, APeerSittingOnABlockRequestIsDropped) {
  auto [slow, slow_remote] = ready_peer("203.0.113.14:9483");
  auto [fine, fine_remote] = ready_peer("203.0.113.15:9483");
  for (const PeerHandle& p : {slow, fine}) hold_pings(*p);
  {
    std::lock_guard lock(node->net.in_flight_mutex);
    node->net.in_flight[Hash32{{1}}] = {slow->id, Clock::now() - STALL_SECONDS - 1s};
    node->net.in_flight[Hash32{{2}}] = {fine->id, Clock::now()};
  }
  Maintenance m(*node, Clock::now());
  m.tick(Clock::now());
  EXPECT_FALSE(slow->alive);
  EXPECT_TRUE(fine->alive);
}

}  // namespace
}  // namespace klov
