// The node's one chain state: the running network's parameters, the header index, the
// active chain, the best header chain and the open chain database.
//
// Every operation runs with the chain lock held (the Node's mutex around the Chain);
// reads included, but for the stored-block filter. The index is rebuilt from table "headers" at every open.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chain/store.h"
#include "chain/stored_block_filter.h"
#include "crypto/keys.h"
#include "deploy/deployment.h"
#include "mempool/mempool.h"
#include "params/params.h"
#include "types/block.h"
#include "types/chain_error.h"
#include "types/coin.h"
#include "types/u256.h"

namespace klov {

class EarlyChecks;

inline constexpr std::uint8_t FLAG_DATA = 1;
inline constexpr std::uint8_t FLAG_INVALID = 2;
inline constexpr std::uint8_t FLAG_TIMELY = 4;

// A block's data is timely when stored before its header time plus this many seconds.
inline constexpr std::uint64_t TIMELY_WINDOW = 7200;
inline constexpr std::uint64_t DB_CACHE_BYTES = 268'435'456;
inline constexpr std::uint8_t CHAIN_DB_FORMAT = 4;
inline constexpr std::size_t kHeaderRecordSize = 93;

struct IndexEntry {
  U256 work;  // of the block and all its ancestors, saturating
  BlockHeader header;
  std::uint64_t anchor_time = 0;  // header time of the height-1 block of this branch
  std::uint64_t sequence = 0;     // arrival order
  std::uint32_t height = 0;
  std::uint8_t flags = 0;
  bool chain_complete = false;  // this block and every ancestor have stored data
};

// The 93-byte value of table "headers": header, height, flags.
Bytes encode_header_record(const BlockHeader& header, std::uint32_t height, std::uint8_t flags);

// The 36-byte key of table "coins": txid, then the output index big-endian, so the coins
// of one transaction lie together in output order.
std::array<std::uint8_t, 36> coin_key(const OutPoint& outpoint);

// A store failure as the chain reports it.
ChainError store_error(const StoreError& e);

// The order of candidate tips and best headers: more work first; of equal work, the
// entry made first.
bool candidate_before(const IndexEntry& a, const IndexEntry& b);

// Median of up to 11 times: element count / 2 of the sorted copy (the upper middle).
std::uint64_t median_of_times(std::vector<std::uint64_t> times);

// The ids of one transaction. A block's are hashed once and shared by its Merkle root, its
// coin keys and the memory pool.
struct TxIds {
  Hash32 txid, wtxid;
};

// The ids of every transaction, in order, hashed on the data-parallel pool.
std::vector<TxIds> transaction_ids(std::span<const Transaction> transactions);
// The Merkle root of transactions with these ids.
Hash32 merkle_root_of(std::span<const TxIds> ids);

// A block read back from table "blocks" under `id`, with the ids of its transactions.
// ChainError::Database unless the bytes decode ("decode error: ..."), the header is the one
// `id` names and the transactions are the ones it commits to ("block <id> is damaged"):
// a damaged row never passes for a block.
struct StoredBlock {
  Block block;
  std::vector<TxIds> ids;
};
ChainResult<StoredBlock> decode_stored_block(const Hash32& id, ByteView bytes);

// The coin of an outpoint in table "coins", read in an open transaction; none when absent.
ChainResult<std::optional<Coin>> read_coin_in(Txn& txn, const OutPoint& outpoint);

// What Chain::accept_to_mempool finds before it reads a coin of the store, at one tip and
// one state of the pool: its steps up to the coin reads have passed.
struct PoolPrecheck {
  Hash32 txid;
  Hash32 tip;  // whose coin set the reads must see
  std::uint32_t next_height = 0;
  std::uint64_t size = 0;  // of the full encoding
  std::uint64_t time = 0;  // the entry time, read from the wall clock
  // Each input in order up to the first one whose outpoint a pool transaction already
  // spends (every input when none is): the pool output it spends, as a coin of the next
  // height, or none when its coin is to be read from the store.
  std::vector<std::optional<Coin>> pool_coins;
  bool conflict = false;  // the input after those is spent by a pool transaction
};

// Reads the coin of an outpoint from the store; none when absent.
using CoinRead = std::function<ChainResult<std::optional<Coin>>(const OutPoint&)>;

// accept_to_mempool's steps from the coin reads to the fee floor, on the precheck's view
// and coins from `read`: each input's coin and its output version, the conflict, coinbase
// maturity, the input values and the fee. Gives the fee with `spent` holding the coins in
// input order, or the first refusal; no read follows a refusal. Needs no lock of its own.
ChainResult<Amount> check_pool_inputs(const Transaction& tx, const PoolPrecheck& pre,
                                      const CoinRead& read, std::vector<Coin>& spent);

class Chain {
 public:
  // Opens or creates chain.db at `path` for this network. The error is the text a user
  // sees: "Another copy of Klov is already using this data folder.", "Cannot open ...",
  // or a ChainError's display text.
  static std::expected<Chain, std::string> open(const Params& params,
                                                const std::filesystem::path& path);

  Chain(Chain&&) = default;
  Chain& operator=(Chain&&) = default;

  // One empty fully durable commit: every earlier commit is on disk afterwards.
  ChainResult<void> flush();

  // --- Stored data ---------------------------------------------------------------
  // Both block readers check what they read as decode_stored_block does: a damaged row is
  // a ChainError::Database, never another block.
  ChainResult<std::optional<Bytes>> read_block_bytes(const Hash32& id) const;
  ChainResult<std::optional<Block>> read_block(const Hash32& id) const;
  // The stored row unchecked, for a caller that checks it with decode_stored_block once
  // it has let go of the chain lock.
  ChainResult<std::optional<Bytes>> read_block_row(const Hash32& id) const;
  ChainResult<std::optional<Coin>> read_coin(const OutPoint& outpoint) const;
  // Count and total value of the coin set.
  ChainResult<std::pair<std::uint64_t, std::uint64_t>> coin_set_summary() const;

  // --- Header index --------------------------------------------------------------
  // Requires: the parent of a non-genesis header is indexed.
  void index_header(const Hash32& id, const BlockHeader& header, std::uint8_t flags);
  // Makes `list` (active or best_headers) end at `id`, rewriting only above the point
  // where the old and new branches agree.
  void set_list_tip(std::vector<Hash32>& list, const Hash32& id) const;
  // Called when a block's data is stored: it becomes a candidate once its ancestors all
  // have data, or waits under its parent until then.
  void add_candidates(const Hash32& id);

  const IndexEntry* entry(const Hash32& id) const;
  bool is_invalid(const Hash32& id) const;
  const IndexEntry& tip_entry() const;
  const Hash32& tip_id() const { return active.back(); }
  std::uint32_t tip_height() const { return static_cast<std::uint32_t>(active.size() - 1); }
  bool is_in_active_chain(const Hash32& id) const;
  bool has_tip_work(const Hash32& id) const;
  // Whether the active chain is in step with the best header.
  bool is_synced() const;
  // Header times of the block and up to 10 ancestors, oldest first.
  std::vector<std::uint64_t> ancestor_times(const Hash32& id) const;
  std::uint64_t median_time_past(const Hash32& id) const;
  // The bits a block on the tip must carry.
  std::uint32_t next_bits() const;
  std::vector<Hash32> locator() const;
  std::vector<BlockHeader> headers_after_locator(std::span<const Hash32> locator,
                                                 std::size_t limit) const;
  std::optional<double> recent_block_interval(std::uint64_t now) const;
  double network_hash_rate(std::uint32_t blocks) const;
  std::vector<std::pair<Hash32, const IndexEntry*>> entries_above_tip() const;

  // --- Header acceptance ---------------------------------------------------------
  // The (id, header) pairs of the run not yet indexed, in run order. Changes nothing.
  ChainResult<std::vector<std::pair<Hash32, BlockHeader>>> check_headers(
      std::span<const BlockHeader> run) const;
  // Checks the run again and stores its new headers in one lowered-durability commit.
  // Requires: the proof of work of the new headers has been checked.
  ChainResult<void> accept_headers(std::span<const BlockHeader> run);
  // Marks the block and its indexed descendants invalid; the block's record is stored
  // durably.
  ChainResult<void> mark_invalid(const Hash32& id);
  // Up to 16 blocks of a better branch to ask for at once, oldest first.
  std::vector<Hash32> missing_blocks(const Hash32& id) const;

  // --- Blocks and the best chain -------------------------------------------------
  // Stores a block whose header is indexed and lets activation decide whether the tip
  // moves; gives whether it did.
  ChainResult<bool> accept_block(const Block& block);
  // Moves the active chain to the best candidate in switches; gives whether any switch
  // was committed.
  ChainResult<bool> activate_best_chain();

  using TxIds = klov::TxIds;
  struct SwitchResult {
    std::vector<Block> disconnected;      // tip first
    std::vector<const Block*> connected;  // lowest first; into `read`, or accept_block's block
    // The ids of every transaction of each connected block, computed once per block.
    std::vector<std::vector<TxIds>> connected_ids;
    std::vector<std::unique_ptr<Block>> read;  // the connected blocks read from the store
  };
  struct SwitchFailure {
    ChainError error;
    std::optional<Hash32> block;  // set for a rule broken by a block being connected
  };
  // One write transaction: disconnects `down` (tip first), connects `up` (lowest first).
  std::expected<SwitchResult, SwitchFailure> switch_branch(std::span<const Hash32> down,
                                                           std::span<const Hash32> up,
                                                           bool quick);
  void select_best_header();
  bool reorg_held_back(const Hash32& id) const;
  bool contested_branch() const;

  // --- Memory pool ---------------------------------------------------------------
  // The one way into the pool; gives the txid.
  ChainResult<Hash32> accept_to_mempool(Transaction tx);
  // Its steps before the coin reads: already known, loose coinbase, the transaction's own
  // form, policy, finality, and which inputs the pool spends or creates. Changes nothing.
  ChainResult<PoolPrecheck> precheck_for_pool(const Transaction& tx) const;
  // Removes entries older than 14 days with their descendants.
  void expire_mempool();
  // The block the miner works on: pool transactions by fee rate, a coinbase paying the
  // subsidy and fees to `payout`, a header with nonce 0. Changes nothing.
  Block block_template(const KeyHash& payout);

  // --- Deployments ---------------------------------------------------------------
  // The state that applies to the children of `id`.
  DeploymentState deployment_state(const Deployment& d, const Hash32& id);
  WindowSummary deployment_window_summary(const Hash32& id) const;
  // Every deployment of the network with the text of its state at the tip.
  std::vector<std::pair<std::string, std::string>> deployment_rows();
  void update_upgrade_warning();

  // --- State (guarded by the chain lock) -----------------------------------------
  Params params;
  std::vector<Hash32> active;        // block id by height; the tip last
  std::vector<Hash32> best_headers;  // the best header chain by height
  std::chrono::steady_clock::time_point last_block_instant;
  Store db;
  std::unordered_map<Hash32, IndexEntry> index;
  std::unordered_map<Hash32, std::vector<Hash32>> children;
  std::unordered_set<Hash32> candidates;
  Mempool mempool;
  std::unordered_set<Hash32> seen_wtxids;  // wtxids whose signatures the pool verified
  DeploymentCache deployment_cache;
  std::uint64_t next_sequence = 0;
  std::optional<Hash32> contested_tip;
  bool upgrade_needed = false;
  std::uint32_t quick_commits = 0;
  // The ids whose block data is stored, as a filter: the one member that is read without
  // the chain lock (the filter is thread-safe, and the pointer never changes).
  std::unique_ptr<StoredBlockFilter> stored_blocks = std::make_unique<StoredBlockFilter>();
  // The wall clock of time checks, pool entry times, expiry and templates; tests move it.
  std::uint64_t (*wall_clock)() = unix_now;

 private:
  Chain(const Params& p, Store store);
  const IndexEntry& must_entry(const Hash32& id) const;
  // Removes what a switch confirmed or conflicted with; after a disconnect, rebuilds the
  // pool from the undone blocks and the old pool.
  void update_mempool_after_switch(SwitchResult& result);
  // Gives an entry that is already in the index under `id`, holding its header and initial
  // flags, its sequence, height, work and anchor from its parent, and lets it compete as
  // best header and candidate. False, changing nothing, while the parent is not indexed.
  // `parent_hint`, when it holds the parent, spares looking it up.
  using Node = std::pair<const Hash32, IndexEntry>;
  bool link_entry(const Hash32& id, IndexEntry& e, const Node* parent_hint);
  // The sequence of an entry that Chain::open has placed in the index but not linked yet.
  // No linked entry has it: reaching the counter's end is a fatal fault.
  static constexpr std::uint64_t kUnlinked = UINT64_MAX;
  // The block that accept_block just stored, with the ids it hashed, so that connecting it
  // needs no read back from the store and no second hashing. Set only while accept_block
  // runs.
  const Block* fresh_block_ = nullptr;
  Hash32 fresh_block_id_;
  std::vector<TxIds> fresh_ids_;
  EarlyChecks* fresh_checks_ = nullptr;  // its signature checks begun before it was stored
  Bytes encoded_block_;  // accept_block's encoding buffer, kept to spare a 4 MB allocation
  // The highest block of id's branch on the active chain.
  const Hash32& fork_point(const Hash32& id) const;
};

}  // namespace klov
