// The one shared record of the running program and the operations through which the
// network, the miner, the RPC and the window change the chain, the pool and the wallet.
//
// Lock order, written once here for the whole program: the chain lock is always the
// outermost; where two or more are held they are taken as chain, then wallet, then the
// storage-problem text. Chain, then the network's transaction requests, then its rejected
// transactions, then a peer's own lock; a peer's own lock, then the ban table; chain,
// then the network's in-flight table, then a peer's own lock; chain, then the peer map
// and, after it is released, each peer's own lock, the miner's status text or its
// hash-rate mutex.
// The peer map is never held while a peer's own lock, the in-flight table or the ban
// table is taken. No path takes the chain lock while holding another lock, but for the
// network's serve_mutex, which a peer's reader holds around nothing but its chain-lock
// read of one "getdata" entry, and the seed lock.
// The seed lock comes before all of them: a worker or an RPC thread holds it through a
// passphrase's stretch and takes the chain and wallet locks inside it, briefly; the
// window's thread never takes it.
// The coin reader's own lock is taken with no other lock held, but by shut-down, which
// holds it inside the chain lock while it flushes chain.db.
// The pool of proof-of-work contexts is always the innermost lock, held only to take or
// give back a context; the miner's queue of found blocks is held alone, only to queue or
// take a block.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chain/chain.h"
#include "chain/coin_reader.h"
#include "miner/miner_state.h"
#include "net/net_state.h"
#include "node/config.h"
#include "params/params.h"
#include "pow/pow.h"
#include "service/pow_checks.h"
#include "service/storage_reports.h"
#include "wallet/wallet.h"

namespace klov {

class Node;
using NodeHandle = std::shared_ptr<Node>;

// Made only through Node::start (a shared handle), so that the threads an operation
// starts can take their own handle with shared_from_this.
class Node : public std::enable_shared_from_this<Node> {
 public:
  // Builds the node from the options and starts its threads: the data-parallel pool, the
  // data folder, chain.db, wallet.dat, the network, the miner and the wallet-sync thread.
  // The error is the text a user sees ("Cannot create ...", or those of Chain::open and
  // Wallet::load); no thread of the node runs after a failure.
  static std::expected<NodeHandle, std::string> start(Config config);

  // Sets the stop flag and, once only, stops the peers, saves peers.json, saves the wallet
  // and makes chain.db durable. Safe to call more than once and from any thread.
  void shutdown();

  // --- Operations; each takes the locks it needs itself ---------------------------
  // Requires: no Node lock held.
  ChainResult<void> submit_headers(std::span<const BlockHeader> run);
  // `requested`: the node asked a peer for it, or the local miner made it.
  // Requires: no Node lock held.
  ChainResult<void> submit_block(const Block& block, bool requested);
  // Judges the transaction's coins first without the chain lock (coin_reader), so that
  // one refused for them holds the lock only for its precheck; the refusal is the one the
  // pool would give. Requires: no Node lock held.
  ChainResult<Hash32> submit_tx(Transaction tx);
  // Wallet::prepare_payment's texts, after the chain's: "Still downloading the block
  // chain. Try again when it has finished." and "Still reading the block chain for your
  // Klov. Try again in a moment.". An encrypted seed's passphrase is stretched under the
  // seed lock alone, after the checks that need no seed passed; the payment is then
  // built again with the opened seed. Requires: no Node lock held.
  std::expected<PreparedPayment, std::string> prepare_payment(
      std::string_view address, Amount amount, std::string_view note,
      std::optional<std::string_view> passphrase);
  // Requires: no Node lock held.
  std::expected<Hash32, std::string> send_payment(const PreparedPayment& payment);
  // Requires: no Node lock held.
  Balance balance();
  // --- The seed. No wallet lock is held while a passphrase is stretched: the seed lock
  // is held for the whole call, the wallet lock only to copy the seed record and, after
  // the stretch, to check that the wallet still holds it (else kSeedChangedText) and to
  // apply. Texts and results are the Wallet operations' of the same names.
  // Requires: no Node lock held.
  std::expected<void, std::string> set_passphrase(std::optional<std::string_view> old_passphrase,
                                                  std::string_view new_passphrase);
  // Requires: no Node lock held.
  std::expected<SecretString, std::string> recovery_phrase(
      std::optional<std::string_view> passphrase);
  // The new wallet's keys are derived before the wallet lock is taken. Requires: no Node
  // lock held.
  std::expected<std::filesystem::path, std::string> restore(std::string_view phrase);

  // Switches mining off and keeps the user's text. Prints "storage failure: " + text
  // when the failure starts and at most once a minute while it lasts (StorageReports).
  // May be called with the chain and wallet locks held.
  void report_storage_problem(const std::string& text);
  std::optional<std::string> storage_problem_text() const;

  Params params;
  std::filesystem::path data_dir;
  MinerState miner;
  NetState net;

  Chain chain;  // guarded by chain_mutex
  mutable std::mutex chain_mutex;
  // chain.db on a connection of its own, so that submit_tx reads a transaction's coins
  // without the chain lock; null when the file could not be opened twice. Thread-safe by
  // itself; taken with no other lock held.
  std::unique_ptr<CoinReader> coin_reader;
  Wallet wallet;  // guarded by wallet_mutex
  mutable std::mutex wallet_mutex;
  // Held through every use of the seed that stretches a passphrase or replaces the
  // seed, so that one 256 MiB stretch runs at a time and the seed record cannot change
  // between a stretch and its use.
  std::mutex seed_mutex;

  PowPool pow_pool;
  PowChecks pow_checks;
  std::atomic<bool> stop{false};
  std::atomic<bool> shutdown_done{false};

  // The network state is built in place from the command line's peers.
  Node(Params p, std::filesystem::path dir, std::vector<std::string> peers, bool connect_only,
       Chain c, Wallet w);

 private:
  // The wallet's seed record, copied under the wallet lock, opened without it.
  // Requires: seed_mutex held, no other Node lock.
  std::expected<OpenedSeed, std::string> open_seed(std::optional<std::string_view> passphrase);
  ChainResult<void> check_and_store(std::span<const BlockHeader> batch, std::span<const Hash32> ids);
  // A write that a failure would have reported went through: ends a reported failure
  // with one line. Cheap when nothing failed. May be called with any Node lock held.
  void storage_worked();

  std::optional<std::string> storage_problem_;  // guarded by storage_mutex_
  StorageReports storage_reports_;              // guarded by storage_mutex_
  std::atomic<bool> storage_failing_{false};    // storage_reports_.failing(), read lock-free
  mutable std::mutex storage_mutex_;
};

// The thread that keeps the wallet in step with the chain; the body of a detached thread.
void wallet_sync_loop(NodeHandle node);

// --- Miner threads ------------------------------------------------------------------
// One controller and one worker per logical processor, detached.
void start_miner(const NodeHandle& node);
// Also submits, through submit_found_block, the blocks the workers hand over in
// MinerState::found, during its 50 ms pause between passes.
void mining_controller(NodeHandle node);
// Hashes at the lowest priority and hands a found block over to the controller; it
// goes on once the block has been submitted.
void mining_worker(NodeHandle node, unsigned index);
// A found block through Node::submit_block: "found block <id>" on standard output when it
// is taken; a storage failure to report_storage_problem; any other refusal as "mined block
// rejected: <text>" on standard error, with the generation raised and a new job asked
// for. Requires: no Node lock held.
void submit_found_block(Node& node, const Block& block);
// Regression-test mining for the RPC: the ids of the n blocks made, or the refusal text
// of the first block that was refused.
std::expected<std::vector<Hash32>, std::string> generate_blocks(Node& node, std::uint64_t n);

}  // namespace klov
