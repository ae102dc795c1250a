// "setgenerate", "addnode", "generate" and "stop".
#include <limits>
#include <string>

#include "net/network.h"
#include "platform/parallel.h"
#include "rpc/commands.h"
#include "rpc/dispatch_table.h"
#include "service/node.h"

namespace klov {

namespace {
using nlohmann::json;
}  // namespace

RpcOutcome rpc_setgenerate(Node& node, RpcParams params) {
  // The thread count is stored before the flag is looked at, and stays stored when the
  // flag is missing. Only atomics are written: no lock.
  if (params.size() >= 2 && !params[1].empty()) {
    auto threads = parse_unsigned_param(params[1], std::numeric_limits<std::uint64_t>::max());
    if (!threads) return rpc_error(kRpcThreadsNotNumber);
    node.miner.threads = static_cast<unsigned>(clamp_thread_count(*threads, logical_processors()));
  }
  auto flag = required_param(params, 0, kParamFlag);
  if (!flag) return std::unexpected(std::move(flag.error()));
  const bool on = flag_param(*flag);
  node.miner.generate = on;
  return json(on);
}

RpcOutcome rpc_addnode(Node& node, RpcParams params) {
  auto host = required_param(params, 0, kParamHost);
  if (!host) return std::unexpected(std::move(host.error()));
  // Not checked or resolved here: the network's maintenance tries added nodes later.
  add_node(node.net, std::string(*host));
  return json(std::string(kRpcOk));
}

RpcOutcome rpc_generate(Node& node, RpcParams params) {
  // Refused on the other networks whatever the parameters.
  if (node.params.name != "regtest") return rpc_error(kRpcGenerateNotRegtest);
  auto text = required_param(params, 0, kParamCount);
  if (!text) return std::unexpected(std::move(text.error()));
  auto count = parse_unsigned_param(*text, std::numeric_limits<std::uint64_t>::max());
  if (!count) return rpc_error(kRpcCountNotNumber);
  auto ids = generate_blocks(node, *count);
  if (!ids) return std::unexpected(std::move(ids.error()));
  json list = json::array();
  for (const Hash32& id : *ids) list.push_back(hash_to_hex(id));
  return list;
}

RpcOutcome rpc_stop(Node& node, RpcParams) {
  // The RPC thread answers this request, then ends at its next look at the flag.
  node.stop = true;
  return json(std::string(kRpcStopping));
}

}  // namespace klov
