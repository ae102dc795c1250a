// Nodes and connections for the listener, outbound and maintenance tests: a node that
// listens on a port of the system's choice, a node without threads of its own whose
// maintenance the test ticks by hand, connections made from a chosen loopback address,
// a listener standing in for a remote node, and the process's descriptor and thread
// counts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/free_port.h"
#include "net/maintenance.h"
#include "net_fixture.h"
#include "platform/parallel.h"

namespace klov::test {

inline SocketAddress sa(std::string_view text) { return *SocketAddress::parse(text); }

// A connection to 127.0.0.1 at the port, made from the given loopback address (every
// 127.x.y.z reaches this machine, so each can stand for another peer or address group).
inline std::optional<Remote> connect_from(const std::string& source, std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(s.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return std::nullopt;
  set_receive_timeout(s, 10'000);
  set_send_timeout(s, 10'000);
  return Remote{std::move(s)};
}

// Whether the node closed the connection without sending a byte.
inline bool refused_silently(const Remote& remote) {
  std::uint8_t byte;
  return receive_wait(remote.socket, std::span(&byte, 1)).status == IoStatus::Closed;
}

// A listening socket in place of a remote node: what the node under test dials.
struct FarListener {
  Socket socket;
  std::uint16_t port = 0;

  explicit FarListener(const std::string& address = "127.0.0.1:0")
      : socket(*listen_tcp(*SocketAddress::parse(address), 64)), port(*local_port(socket)) {}
  // The next connection within the time, with a 10 s read limit.
  std::optional<Remote> accept(int timeout_ms = 10'000) const {
    if (!wait_readable(socket, timeout_ms)) return std::nullopt;
    auto c = accept_connection(socket);
    if (!c || !*c) return std::nullopt;
    set_blocking(**c, true);
    set_receive_timeout(**c, 10'000);
    return Remote{std::move(**c)};
  }
  SocketAddress at(const std::string& ip = "127.0.0.1") const { return {*IpAddress::parse(ip), port}; }
};

// A loopback address where nothing listens. A port the system picked and released again
// may be picked for another test's listener before the dial that should be refused, so
// the port is one drawn for this process below the system's range.
inline SocketAddress refusing_address() { return {*IpAddress::parse("127.0.0.1"), free_port()}; }

// The entries of a /proc/self folder.
inline std::size_t count_entries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}
inline std::size_t open_descriptors() { return count_entries("/proc/self/fd"); }
inline std::size_t process_threads() { return count_entries("/proc/self/task"); }

// A started node that listens on a port the system picks.
class ListeningNode : public NetNode {
 protected:
  std::vector<std::string> options() const override { return {"-regtest", "-port=0"}; }
  std::uint16_t port() const { return node->net.listen_port; }
  // A connection to the listener from the address; its first frame is the node's
  // "version" when it was admitted.
  std::optional<Remote> dial(const std::string& source = "127.0.0.1") const {
    return connect_from(source, port());
  }
  std::size_t inbound_count() const { return inbound_peers(snapshot_peers(node->net)).size(); }
};

// A node made without Node::start: no listener, maintenance, miner or wallet-sync
// thread. Peers still get real sessions through add_peer.
inline NodeHandle make_quiet_node(const std::filesystem::path& folder, const Params& params,
                                  bool connect_only = false, std::vector<std::string> added = {}) {
  init_parallel_pool();
  std::filesystem::create_directories(folder);
  auto chain = Chain::open(params, folder / "chain.db");
  if (!chain) throw std::runtime_error(chain.error());
  auto wallet = Wallet::load(folder / "wallet.dat", params);
  if (!wallet) throw std::runtime_error(wallet.error());
  auto node = std::make_shared<Node>(params, folder, std::move(added), connect_only, std::move(*chain),
                                     std::move(*wallet));
  node->net.handler = stand_in_handler;
  return node;
}

// A quiet node under test: the test ticks a Maintenance of its own at instants of its
// choice.
class QuietNode : public NetNode {
 protected:
  void SetUp() override { build(Params::regtest()); }

  // Replaces the node with a fresh one on these parameters.
  void build(const Params& params, bool connect_only = false, std::vector<std::string> added = {}) {
    if (node) stop_node(node);
    StandIn::get().reset();
    node = make_quiet_node(dir.path() / std::to_string(++builds_), params, connect_only, std::move(added));
  }

  // A ready peer: connected from the address, handshake done.
  std::pair<PeerHandle, Remote> ready_peer(const std::string& address, bool inbound = true) {
    auto [peer, remote] = connect(address, inbound);
    remote.handshake();
    EXPECT_TRUE(eventually([&] { return peer->is_ready(); }));
    return {peer, std::move(remote)};
  }

  std::size_t pending() const { return node->net.pending_connects; }
  bool no_attempt_left() const { return eventually([&] { return pending() == 0; }); }

 private:
  int builds_ = 0;
};

}  // namespace klov::test
