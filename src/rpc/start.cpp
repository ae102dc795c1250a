/*
 * Opens the server on the caller's thread, so a failure comes back as a value, then lets a
 * detached thread pass its requests to the dispatcher.
 */
#include "rpc/start.h"

#include "platform/thread.h"
#include "rpc/dispatch.h"
#include "rpc/server.h"

namespace klov {

std::expected<void, std::string> start_rpc_server(const NodeHandle& node) {
  auto opened = RpcServer::open(node->params.rpc_port, node->data_dir);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto server = std::make_shared<RpcServer>(std::move(*opened));
  // The thread shares ownership of the server, which would otherwise be destroyed on return.
  spawn_detached([node, server] { serve_rpc(node, server); });
  return {};
}

void serve_rpc(NodeHandle node, std::shared_ptr<RpcServer> server) {
  Node& n = *node;
  server->serve(n.stop, [&n](const RpcRequest& request) {
    return dispatch_rpc(n, request.method(), request.params());
  });
}

}  // namespace klov
