#include "chain/coin_reader.h"

namespace klov {
namespace {

// Enough for the pages of the coins that transactions at hand spend; the chain's own
// connection keeps the large cache.
constexpr std::uint64_t kReaderCacheBytes = 16 * 1024 * 1024;

}  // namespace

std::unique_ptr<CoinReader> CoinReader::open(const std::filesystem::path& path) {
  auto store = Store::open_reader(path, kReaderCacheBytes);
  if (!store) return nullptr;
  return std::make_unique<CoinReader>(std::move(*store));
}

std::optional<ChainError> CoinReader::refusal(const Transaction& tx, const PoolPrecheck& pre) {
  std::lock_guard lock(mutex_);
  auto rx = store_.begin_read();
  if (!rx) return std::nullopt;
  // The coin set belongs to the tip that the same read transaction finds.
  auto tip = rx->get("meta", as_bytes("tip"));
  if (!tip || !*tip || **tip != Bytes(pre.tip.bytes.begin(), pre.tip.bytes.end()))
    return std::nullopt;
  std::vector<Coin> spent;
  auto fee =
      check_pool_inputs(tx, pre, [&](const OutPoint& o) { return read_coin_in(*rx, o); }, spent);
  if (fee || fee.error().kind() == ChainError::Kind::Database) return std::nullopt;
  return fee.error();
}

}  // namespace klov
