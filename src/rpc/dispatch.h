// The RPC's commands over the running node: dispatch_rpc finds the command, reads its
// parameters by the rules of rpc/dispatch_table.h, takes the node's locks it needs and
// does the work.
//
// What dispatch_rpc promises:
// - The outcome is the reply's "result" (a JSON value whose objects list their keys in
//   byte order and whose amounts are strings) or the text of its "error"; it never fails
//   any other way, and the dispatcher itself prints or logs nothing.
// - A method that is not one of the 25 names byte for byte gives "Unknown command '" +
//   method + "'. Try help.".
// - A failed command leaves the node as it found it, except for what the operation it
//   called had already completed (the keys and the change index of a payment that the
//   memory pool then refused).
// - Locks, in the order taken: the chain lock before the wallet lock, never both at once
//   except inside the Node's own operations; the wallet commands take the wallet lock
//   before reading any parameter and hold it for the whole command, but for
//   "encryptwallet", "dumpphrase" and "restorewallet", which go through the Node's seed
//   operations so that no passphrase is stretched under it; "help", "stop",
//   "validateaddress" and "setgenerate" take none.
// - Recovery words and passphrases only pass through views of the caller's buffers and
//   buffers wiped when released; the reply of "dumpphrase" is one JSON string that the
//   caller wipes (wipe_json_strings) once it has written it out.
//
// Requires: no Node lock held by the caller; one call at a time (the RPC thread).
#pragma once

#include <string_view>

#include "rpc/request.h"

namespace klov {

class Node;
class Chain;

RpcOutcome dispatch_rpc(Node& node, std::string_view method, RpcParams params);

// The work the block after the active tip must show, as a multiple of the genesis
// block's: the low 128 bits of both works, each as a double, divided ("difficulty" of
// "getinfo" and "getmininginfo"; the caller turns a quotient that is not finite into
// null). Requires the chain lock.
double difficulty_ratio(const Chain& chain);

}  // namespace klov
