// Starting the node and shutting it down.
#include <cstdio>

#include "net/network.h"
#include "platform/folder.h"
#include "platform/parallel.h"
#include "platform/thread.h"
#include "service/node.h"

namespace klov {

// Takes a chain and a wallet that are already open, so start can report their failures before a
// Node exists. The path uses data_dir because dir has been moved from.
Node::Node(Params p, std::filesystem::path dir, std::vector<std::string> peers, bool connect_only,
           Chain c, Wallet w)
    : params(std::move(p)),
      data_dir(std::move(dir)),
      net(std::move(peers), connect_only),
      chain(std::move(c)),
      coin_reader(CoinReader::open(data_dir / "chain.db")),
      wallet(std::move(w)) {}

// The miner count: the option when given, else half the processors; at least 1, at most
// the processor count.
unsigned miner_thread_count(std::optional<unsigned> option, std::size_t processors) {
  const std::size_t p = processors == 0 ? 1 : processors;
  // With 8 processors, no option gives 4 and an option of 12 gives 8; a single processor gives 1 /
  // 2 = 0, raised to 1.
  std::size_t n = option ? *option : p / 2;
  if (n == 0) n = 1;
  return static_cast<unsigned>(std::min(n, p));
}

std::expected<NodeHandle, std::string> Node::start(Config config) {
  init_parallel_pool();

  if (auto made = create_private_folder(config.data_dir); !made)
    return std::unexpected("Cannot create " + config.data_dir.string() + ": " + made.error());

  auto chain = Chain::open(config.params, config.data_dir / "chain.db");
  if (!chain) return std::unexpected(chain.error());
  auto wallet = Wallet::load(config.data_dir / "wallet.dat", config.params);
  if (!wallet) return std::unexpected(wallet.error());

  const unsigned threads = miner_thread_count(config.threads, logical_processors());
  auto node = std::make_shared<Node>(config.params, config.data_dir, std::move(config.peers),
                                     config.connect_only, std::move(*chain), std::move(*wallet));
  node->miner.threads = threads;
  node->miner.generate = config.gen;
  node->miner.solo = config.solo;

  start_network(*node, config.listen);
  start_miner(node);
  // The captured pointer keeps the Node alive until the loop returns, even if the caller drops its
  // handle.
  spawn_detached([node] { wallet_sync_loop(node); });
  return node;
}

void Node::shutdown() {
  stop = true;
  // The exchange lets one caller through even when two arrive together; later calls return at
  // once, without waiting for the saves.
  if (shutdown_done.exchange(true)) return;
  wake_listener(net);
  disconnect_all(net);
  save_peers(*this);

  // Chain lock before wallet lock, as in send_payment: the opposite order could deadlock. Held to
  // the end, so no block is accepted between the wallet save and the flush.
  std::lock_guard chain_lock(chain_mutex);
  {
    std::lock_guard wallet_lock(wallet_mutex);
    if (auto saved = wallet.save(); !saved) std::fprintf(stderr, "%s\n", saved.error().c_str());
  }
  // Kept to the end of the function, so the pause covers the flush.
  const auto no_reads = coin_reader ? coin_reader->pause() : std::unique_lock<std::mutex>();
  if (auto flushed = chain.flush(); !flushed)
    std::fprintf(stderr, "%s\n", flushed.error().display().c_str());
}

void Node::report_storage_problem(const std::string& text) {
  miner.generate = false;
  std::lock_guard lock(storage_mutex_);
  // Printed under the lock, so that a failure and the end of one keep their order.
  if (auto line = storage_reports_.failed(text, StorageReports::Clock::now()))
    std::fprintf(stderr, "%s\n", line->c_str());
  storage_failing_ = true;
  // storage_worked leaves this text and the stopped miner as they are; a later success only ends
  // the failure.
  storage_problem_ = "Storage problem: " + text + ". Check that the disk is not full, then restart.";
}

void Node::storage_worked() {
  // Called after successful stores, so the usual case costs one atomic load and no lock.
  if (!storage_failing_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(storage_mutex_);
  if (auto line = storage_reports_.worked()) std::fprintf(stderr, "%s\n", line->c_str());
  storage_failing_ = false;
}

std::optional<std::string> Node::storage_problem_text() const {
  std::lock_guard lock(storage_mutex_);
  return storage_problem_;
}

}  // namespace klov
