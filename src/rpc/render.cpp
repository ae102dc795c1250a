/*
 * Builds the JSON objects and strings that describe chain data and peers, without keeping state
 * between calls. block_json calls tx_json for each transaction, and both rely on small helpers for
 * hex digits, sizes and amounts. issued_amount stands apart and sums the subsidy period by period
 * instead of block by block.
 */
#include "rpc/render.h"

#include <cmath>

#include "crypto/address.h"
#include "ser/reader.h"

namespace klov {

namespace {

constexpr Amount kInitialSubsidy = 2'500'000'000;

// Adds up the header, the length prefix that holds the transaction count, and the full size of
// each transaction; nothing is serialized for it.
std::size_t block_size(const Block& block) {
  std::size_t size = kHeaderSize + compact_size_len(block.transactions.size());
  for (const Transaction& tx : block.transactions) size += tx.full_size();
  return size;
}

}  // namespace

std::string amount_json(Amount amount) {
  std::string text = format_amount(amount);
  // Removes every comma, so "1,234,567.89" becomes "1234567.89".
  std::erase(text, ',');
  return text;
}

std::string bits_hex(std::uint32_t bits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  // Fills from the last digit backwards, four bits a step; all eight places are written, so small
  // values keep their leading zeros.
  for (int i = 7; i >= 0; --i, bits >>= 4) out[static_cast<std::size_t>(i)] = kHex[bits & 15];
  return out;
}

nlohmann::json finite_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

nlohmann::json tx_json(const Params& params, const Transaction& tx) {
  // Made an array explicitly: a default json value is null, and a transaction without inputs would
  // then show null instead of [].
  nlohmann::json inputs = nlohmann::json::array();
  for (const TxIn& in : tx.inputs)
    inputs.push_back({{"txid", hash_to_hex(in.prevout.txid)}, {"vout", in.prevout.vout}});
  nlohmann::json outputs = nlohmann::json::array();
  for (const TxOut& out : tx.outputs)
    outputs.push_back({{"address", encode_address(params.hrp, out.version, out.program)},
                       {"value", amount_json(out.value)}});
  nlohmann::json j = nlohmann::json::object();
  j["coinbase"] = tx.is_coinbase();
  j["inputs"] = std::move(inputs);
  j["outputs"] = std::move(outputs);
  j["txid"] = hash_to_hex(tx.txid());
  return j;
}

// height and active come from the caller; everything else is read or computed from the block.
nlohmann::json block_json(const Block& block, std::uint32_t height, bool active,
                          const Params& params) {
  nlohmann::json txs = nlohmann::json::array();
  for (const Transaction& tx : block.transactions) txs.push_back(tx_json(params, tx));
  const BlockHeader& h = block.header;
  nlohmann::json j = nlohmann::json::object();
  j["active"] = active;
  j["bits"] = bits_hex(h.bits);
  j["hash"] = hash_to_hex(h.hash());
  j["height"] = height;
  j["merkleroot"] = hash_to_hex(h.merkle_root);
  j["nonce"] = h.nonce;
  j["previous"] = hash_to_hex(h.previous);
  j["size"] = block_size(block);
  j["time"] = h.time;
  j["tx"] = std::move(txs);
  j["version"] = h.version;
  return j;
}

nlohmann::json peer_json(const PeerInfo& peer) {
  nlohmann::json j = nlohmann::json::object();
  j["addr"] = peer.addr;
  j["agent"] = peer.agent;
  j["connected_secs"] = peer.connected_secs;
  j["height"] = peer.height;
  j["inbound"] = peer.inbound;
  // Both arms are wrapped as json because the conditional needs one common type.
  j["ping_ms"] = peer.ping_ms ? nlohmann::json(*peer.ping_ms) : nlohmann::json(nullptr);
  return j;
}

// With an interval of 100 and a tip of 250 the periods are 100, 100 and 50 blocks at 2500000000,
// 1250000000 and 625000000, which makes 406250000000. Height 0 gives 0.
Amount issued_amount(const Params& params, std::uint32_t tip_height) {
  std::uint64_t n = tip_height;
  Amount s = kInitialSubsidy, total = 0;
  // A zero interval would never halve; read it as no halving at all.
  std::uint64_t interval = params.halving_interval == 0 ? n : params.halving_interval;
  while (n > 0) {
    std::uint64_t k = interval < n ? interval : n;
    total += k * s;
    n -= k;
    // The next halving would give zero, so later blocks add nothing; this also limits the loop to
    // 32 rounds.
    if (s <= 1) break;
    s >>= 1;
  }
  return total;
}

}  // namespace klov
