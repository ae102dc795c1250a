// Starting the network with the node, and waking its listener at shut-down.
#include <cstdio>

#include "net/listener.h"
#include "net/maintenance.h"
#include "net/message_handler.h"
#include "net/network.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "service/node.h"

namespace klov {
namespace {

constexpr int LISTEN_BACKLOG = 128;
constexpr int WAKE_TIMEOUT_MS = 500;

}  // namespace

void start_network(Node& node, const std::optional<ListenAddress>& listen) {
  // Set before the listener and maintenance threads start, since either can bring in a peer, and a
  // message that finds no handler ends the connection.
  node.net.handler = handle_message;
  load_peers(node);
  if (listen) {
    const auto ip = IpAddress::parse(listen->host);
    const SocketAddress at{ip.value_or(IpAddress{}), listen->port};
    // A host that does not parse is turned into the same error type as a failed bind, so one
    // branch reports both.
    auto listener = ip ? listen_tcp(at, LISTEN_BACKLOG)
                       : std::expected<Socket, std::string>(std::unexpected("not an IP address"));
    if (!listener) {
      // When the host did not parse, the address in at is only a default, so the message shows the
      // configured text instead.
      const std::string text =
          ip ? at.to_string() : listen->host + ":" + std::to_string(listen->port);
      std::fprintf(stderr, "Cannot listen on %s: %s. Incoming connections are disabled.\n",
                   text.c_str(), listener.error().c_str());
    } else {
      const auto port = local_port(*listener);
      // With a configured port of 0 the system picks one, so the bound port is asked of the
      // socket; the configured port is the fallback. wake_listener connects to the value stored
      // here.
      node.net.listen_port = port ? *port : listen->port;
      auto socket = std::make_shared<Socket>(std::move(*listener));
      spawn_detached([node = node.shared_from_this(), socket] { accept_inbound(node, std::move(*socket)); });
    }
  }
  spawn_detached([node = node.shared_from_this()] { net_maintenance(node); });
}

void wake_listener(NetState& net) {
  // Read once, so that the test and the connect use the same value.
  const std::uint16_t port = net.listen_port;
  if (port == 0) return;
  // Only to make the blocked accept return; the connection closes at once.
  (void)connect_tcp(SocketAddress{IpAddress::v4({127, 0, 0, 1}), port}, WAKE_TIMEOUT_MS);
}

}  // namespace klov
