// The commands behind dispatch_rpc, one function each, split by topic over
// commands_chain.cpp (chain, mining and peers), commands_wallet.cpp (wallet and payments)
// and commands_control.cpp (miner, peers, regression-test mining and stop). Each reads
// its own parameters and takes its own locks as rpc/dispatch.h states.
#pragma once

#include "rpc/request.h"

namespace klov {

class Node;

// Chain, mining and peers.
RpcOutcome rpc_getinfo(Node& node, RpcParams params);
RpcOutcome rpc_getblockcount(Node& node, RpcParams params);
RpcOutcome rpc_getblockhash(Node& node, RpcParams params);
RpcOutcome rpc_getblock(Node& node, RpcParams params);
RpcOutcome rpc_gettransaction(Node& node, RpcParams params);
RpcOutcome rpc_gettxoutsetinfo(Node& node, RpcParams params);
RpcOutcome rpc_getmininginfo(Node& node, RpcParams params);
RpcOutcome rpc_getpeerinfo(Node& node, RpcParams params);
RpcOutcome rpc_getdeploymentinfo(Node& node, RpcParams params);

// Wallet and payments.
RpcOutcome rpc_getbalance(Node& node, RpcParams params);
RpcOutcome rpc_getnewaddress(Node& node, RpcParams params);
RpcOutcome rpc_listaddresses(Node& node, RpcParams params);
RpcOutcome rpc_validateaddress(Node& node, RpcParams params);
RpcOutcome rpc_listtransactions(Node& node, RpcParams params);
RpcOutcome rpc_sendtoaddress(Node& node, RpcParams params);
RpcOutcome rpc_sendrawtransaction(Node& node, RpcParams params);
RpcOutcome rpc_encryptwallet(Node& node, RpcParams params);
RpcOutcome rpc_dumpphrase(Node& node, RpcParams params);
RpcOutcome rpc_restorewallet(Node& node, RpcParams params);
RpcOutcome rpc_backupwallet(Node& node, RpcParams params);

// Control.
RpcOutcome rpc_setgenerate(Node& node, RpcParams params);
RpcOutcome rpc_addnode(Node& node, RpcParams params);
RpcOutcome rpc_generate(Node& node, RpcParams params);
RpcOutcome rpc_stop(Node& node, RpcParams params);

// An error outcome of a fixed text.
inline RpcOutcome rpc_error(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace klov
