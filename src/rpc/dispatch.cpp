/*
 * Turns a method name into a function call: the name's index in the command table picks the entry
 * of a function array. Only position ties a name to its function, so both lists must keep the same
 * order.
 */
#include "rpc/dispatch.h"

#include <array>

#include "rpc/commands.h"
#include "rpc/dispatch_table.h"

namespace klov {

namespace {

RpcOutcome rpc_help(Node&, RpcParams) { return std::string(rpc_help_text()); }

using Command = RpcOutcome (*)(Node&, RpcParams);

// Indexed by RpcCommand, in the table's order.
constexpr std::array<Command, kRpcCommandCount> kCommands = {
    rpc_help,
    rpc_getinfo,
    rpc_getblockcount,
    rpc_getblockhash,
    rpc_getblock,
    rpc_gettransaction,
    rpc_gettxoutsetinfo,
    rpc_getmininginfo,
    rpc_getpeerinfo,
    rpc_getdeploymentinfo,
    rpc_getbalance,
    rpc_getnewaddress,
    rpc_listaddresses,
    rpc_validateaddress,
    rpc_listtransactions,
    rpc_sendtoaddress,
    rpc_sendrawtransaction,
    rpc_setgenerate,
    rpc_encryptwallet,
    rpc_dumpphrase,
    rpc_restorewallet,
    rpc_backupwallet,
    rpc_addnode,
    rpc_generate,
    rpc_stop,
};

}  // namespace

RpcOutcome dispatch_rpc(Node& node, std::string_view method, RpcParams params) {
  auto command = find_rpc_command(method);
  if (!command) return std::unexpected(unknown_command_text(method));
  // The lookup returns only indices below kRpcCommandCount, so this access needs no range check.
  // An initializer list with too few entries would still compile and leave null pointers at the
  // array's end.
  return kCommands[static_cast<std::size_t>(*command)](node, params);
}

}  // namespace klov
