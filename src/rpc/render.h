// How the RPC shows amounts, transactions, blocks and peers. Every object comes out with
// its keys in byte order (nlohmann::json keeps them in a std::map); amounts are strings,
// never JSON numbers. None of these can fail.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "net/net_state.h"
#include "params/params.h"
#include "types/amount.h"
#include "types/block.h"
#include "types/transaction.h"

namespace klov {

// format_amount without the commas: "0.00", "0.00000001", "1234567.89".
std::string amount_json(Amount amount);

// Compact bits as exactly eight lower-case hex digits ("1d00ffff", "0207ffff").
std::string bits_hex(std::uint32_t bits);

// A double as the RPC sends it: null when it is not finite.
nlohmann::json finite_or_null(double value);

// {"coinbase", "inputs": [{"txid", "vout"}], "outputs": [{"address", "value"}], "txid"}.
// Output addresses are encoded with the network's prefix, the output's version and its
// program, whatever they hold. Versions, lock time, sequences and witnesses are left out.
nlohmann::json tx_json(const Params& params, const Transaction& tx);

// The reply of "getblock": "active", "bits", "hash", "height", "merkleroot", "nonce",
// "previous", "size" (bytes of the block's encoding), "time", "tx" (tx_json of each, in
// block order) and "version".
nlohmann::json block_json(const Block& block, std::uint32_t height, bool active,
                          const Params& params);

// One element of "getpeerinfo": "addr", "agent", "connected_secs", "height", "inbound"
// and "ping_ms" (null until a ping was measured).
nlohmann::json peer_json(const PeerInfo& peer);

// The coins made by all blocks above the genesis block up to tip_height: the sum of
// block_subsidy over the heights 1 to tip_height ("issued" and "limit" of the RPC).
Amount issued_amount(const Params& params, std::uint32_t tip_height);

}  // namespace klov
