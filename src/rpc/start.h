// Starting the RPC server of the running node (the program's -server option).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "service/node.h"

namespace klov {

class RpcServer;

// Binds 127.0.0.1 at the node's RPC port (the network's, or -rpcport as the Config set
// it), writes a new data_dir/.cookie and starts the one RPC thread, detached and never
// joined. Texts: "Cannot open RPC port 127.0.0.1:<port>: " + the system's text when the
// port cannot be bound (no cookie is written), or the system's text alone when the cookie
// cannot be written (the port is released again). No thread is started on a failure.
// Called once, after Node::start. Requires: no Node lock held.
std::expected<void, std::string> start_rpc_server(const NodeHandle& node);

// The RPC thread's body: serves requests one at a time through dispatch_rpc until the
// node's stop flag is set, then closes the port. No buffer of a request (its body, its
// parameters, the reply with any recovery words) outlives the sending of its reply: each
// is wiped when released.
void serve_rpc(NodeHandle node, std::shared_ptr<RpcServer> server);

}  // namespace klov
