// "getinfo", "getblockcount", "getblockhash", "getblock", "gettransaction",
// "gettxoutsetinfo", "getmininginfo", "getpeerinfo" and "getdeploymentinfo". None of them
// changes anything.
#include <limits>
#include <mutex>

#include "net/network.h"
#include "params/version.h"
#include "pow/difficulty.h"
#include "rpc/commands.h"
#include "rpc/dispatch.h"
#include "rpc/dispatch_table.h"
#include "rpc/render.h"
#include "service/node.h"

namespace klov {

namespace {

using nlohmann::json;

// The blocks a network-wide hash rate is averaged over.
constexpr std::uint32_t kHashRateBlocks = 120;

// Joins the two lowest limbs into one 128-bit number and rounds it to a double, which keeps 53
// significant bits. Limb 1 = 1 and limb 0 = 0 give 2^64. Higher limbs are ignored, so the result
// stands for the whole value only below 2^128.
double low_128_as_double(const U256& v) {
  const u128 low = (static_cast<u128>(v.limb(1)) << 64) | v.limb(0);
  return static_cast<double>(low);
}

// The first history row whose txid text is the caller's text byte for byte: an id sent
// in upper case never finds a wallet row.
const HistoryRow* find_history_row(const std::vector<HistoryRow>& rows, std::string_view txid) {
  // The returned pointer aims into the caller's vector, so rows must outlive its use and stay
  // unchanged; null means no match.
  for (const HistoryRow& row : rows)
    if (row.txid == txid) return &row;
  return nullptr;
}

}  // namespace

// Work of the next block divided by work of the genesis block: equal bits give 1.0, and a target
// half the genesis one gives about 2. block_work is 0 for refused bits, so the division can yield
// infinity or NaN, and the callers here pass the result through finite_or_null. It takes no lock
// itself; both callers hold chain_mutex.
double difficulty_ratio(const Chain& chain) {
  const double next = low_128_as_double(block_work(chain.next_bits()));
  const double genesis = low_128_as_double(block_work(chain.params.genesis_bits));
  return next / genesis;
}

RpcOutcome rpc_getinfo(Node& node, RpcParams) {
  // The balance comes first, under its own locks: it may lag the chain figures by a block.
  const Balance balance = node.balance();
  std::lock_guard lock(node.chain_mutex);
  const Chain& chain = node.chain;
  // nlohmann::json keeps object keys sorted, so the order of these assignments does not set the
  // order in the reply.
  json j = json::object();
  j["version"] = KLOV_VERSION;
  j["network"] = node.params.name;
  j["blocks"] = chain.tip_height();
  // Turns a count into a height: 1 entry gives 0, 101 entries give 100. The list must hold at
  // least one entry, or the unsigned subtraction would wrap.
  j["headers"] = static_cast<std::uint32_t>(chain.best_headers.size() - 1);
  j["bestblockhash"] = hash_to_hex(chain.tip_id());
  j["synced"] = chain.is_synced();
  j["connections"] = connection_count(node.net);
  j["difficulty"] = finite_or_null(difficulty_ratio(chain));
  j["issued"] = amount_json(issued_amount(node.params, chain.tip_height()));
  j["balance"] = amount_json(balance.available);
  j["pending"] = amount_json(balance.pending);
  j["immature"] = amount_json(balance.immature);
  j["mining"] = node.miner.status();
  j["contested"] = chain.contested_branch();
  j["upgrade_needed"] = chain.upgrade_needed;
  auto problem = node.storage_problem_text();
  j["error"] = problem ? json(std::move(*problem)) : json(nullptr);
  return j;
}

RpcOutcome rpc_getblockcount(Node& node, RpcParams) {
  std::lock_guard lock(node.chain_mutex);
  return json(node.chain.tip_height());
}

RpcOutcome rpc_getblockhash(Node& node, RpcParams params) {
  auto text = required_param(params, 0, kParamHeight);
  if (!text) return std::unexpected(std::move(text.error()));
  auto height = parse_unsigned_param(*text, std::numeric_limits<std::uint32_t>::max());
  if (!height) return rpc_error(kRpcHeightNotNumber);
  std::lock_guard lock(node.chain_mutex);
  // Heights are indexes into active, so with 5 entries 0 to 4 are answered and 5 is refused. The
  // size is read under the same lock as the lookup, so the list cannot shrink in between.
  if (*height >= node.chain.active.size()) return rpc_error(kRpcNoBlockAtHeight);
  return json(hash_to_hex(node.chain.active[*height]));
}

RpcOutcome rpc_getblock(Node& node, RpcParams params) {
  auto text = required_param(params, 0, kParamHash);
  if (!text) return std::unexpected(std::move(text.error()));
  auto id = parse_hash_hex(*text);
  if (!id) return rpc_error(kRpcNotBlockHash);
  // Held while the reply is built: the entry and the active flag belong to one moment.
  std::lock_guard lock(node.chain_mutex);
  // The result has two layers: an error when reading failed, and an empty value when there is no
  // such block. They get different replies, so the outer layer is tested before the inner one is
  // opened.
  auto block = node.chain.read_block(*id);
  if (!block) return std::unexpected(chain_error_text(block.error()));
  const IndexEntry* entry = node.chain.entry(*id);
  if (!*block || !entry) return rpc_error(kRpcBlockNotFound);
  return block_json(**block, entry->height, node.chain.is_in_active_chain(*id), node.params);
}

// Looks in the mempool first, then in the wallet's history; a transaction in neither gets
// kRpcTxNotFound, even if some block contains it. The pool is searched by the parsed id, the
// history by the text as sent.
RpcOutcome rpc_gettransaction(Node& node, RpcParams params) {
  auto text = required_param(params, 0, kParamTxid);
  if (!text) return std::unexpected(std::move(text.error()));
  auto txid = parse_hash_hex(*text);
  if (!txid) return rpc_error(kRpcNotTxid);
  std::uint32_t tip_height;
  {
    std::lock_guard lock(node.chain_mutex);
    // The entry belongs to the pool, so the reply is finished before the lock is released and the
    // pointer could go stale.
    if (const MempoolEntry* pooled = node.chain.mempool.get(*txid)) {
      json j = json::object();
      j["confirmations"] = 0u;
      j["fee"] = amount_json(pooled->fee);
      j["size"] = pooled->size;
      j["tx"] = tx_json(node.params, pooled->tx);
      return j;
    }
    // Copied out because the history needs it after the chain lock is gone; a block connected in
    // between leaves this height slightly behind.
    tip_height = node.chain.tip_height();
  }
  // The wallet's history is built without the chain lock: never both at once.
  std::lock_guard lock(node.wallet_mutex);
  const std::vector<HistoryRow> rows = node.wallet.history(tip_height);
  const HistoryRow* row = find_history_row(rows, *text);
  if (!row) return rpc_error(kRpcTxNotFound);
  return history_row_json(*row);
}

RpcOutcome rpc_gettxoutsetinfo(Node& node, RpcParams) {
  // Held for the whole scan, so the count, the total and the height agree.
  std::lock_guard lock(node.chain_mutex);
  auto summary = node.chain.coin_set_summary();
  if (!summary) return std::unexpected(chain_error_text(summary.error()));
  // Read once, so that "height" and the "limit" computed from it describe the same block.
  const std::uint32_t tip_height = node.chain.tip_height();
  json j = json::object();
  j["coins"] = summary->first;
  j["height"] = tip_height;
  j["limit"] = amount_json(issued_amount(node.params, tip_height));
  j["total"] = amount_json(summary->second);
  return j;
}

RpcOutcome rpc_getmininginfo(Node& node, RpcParams) {
  std::lock_guard lock(node.chain_mutex);
  const Chain& chain = node.chain;
  json j = json::object();
  j["status"] = node.miner.status();
  j["threads"] = node.miner.threads.load();
  j["hashrate"] = finite_or_null(node.miner.hash_rate());
  j["networkhashrate"] = finite_or_null(chain.network_hash_rate(kHashRateBlocks));
  j["difficulty"] = finite_or_null(difficulty_ratio(chain));
  // The reward of the block being worked on, not of the tip: at tip 100 this is the subsidy of
  // height 101.
  j["reward"] = amount_json(node.params.block_subsidy(chain.tip_height() + 1));
  j["pooledtx"] = chain.mempool.size();
  return j;
}

RpcOutcome rpc_getpeerinfo(Node& node, RpcParams) {
  // Started as an array so that having no peers gives [] and not null.
  json peers = json::array();
  for (const PeerInfo& peer : peer_infos(node.net)) peers.push_back(peer_json(peer));
  return peers;
}

RpcOutcome rpc_getdeploymentinfo(Node& node, RpcParams) {
  std::lock_guard lock(node.chain_mutex);
  // Started as an object so that having no rows gives {} and not null.
  json j = json::object();
  for (auto& [name, state] : node.chain.deployment_rows()) j[name] = std::move(state);
  return j;
}

}  // namespace klov
