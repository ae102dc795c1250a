// The operations that need the seed, arranged so that no holder of the wallet lock
// stretches a passphrase: the window's thread, which takes that lock for a new address
// or a contact, would freeze for the stretch.
#include <mutex>

#include "service/node.h"
#include "wallet/bip39.h"

namespace klov {

std::expected<OpenedSeed, std::string> Node::open_seed(std::optional<std::string_view> passphrase) {
  StoredSeed record;
  {
    std::lock_guard lock(wallet_mutex);
    record = copy_seed(wallet.content.seed);
  }
  return klov::open_seed(std::move(record), passphrase);
}

std::expected<void, std::string> Node::set_passphrase(std::optional<std::string_view> old_passphrase,
                                                      std::string_view new_passphrase) {
  if (auto ok = check_new_passphrase(new_passphrase); !ok) return ok;
  std::lock_guard seed_lock(seed_mutex);
  KdfCost cost;
  {
    std::lock_guard lock(wallet_mutex);
    cost = wallet.seal_cost;
  }
  auto opened = open_seed(old_passphrase);
  if (!opened) return std::unexpected(opened.error());
  auto sealed = seal_seed(opened->view(), new_passphrase, cost);
  if (!sealed) return std::unexpected(sealed.error());
  std::lock_guard lock(wallet_mutex);
  return wallet.apply_seal(*opened, std::move(*sealed));
}

std::expected<SecretString, std::string> Node::recovery_phrase(
    std::optional<std::string_view> passphrase) {
  std::lock_guard seed_lock(seed_mutex);
  auto opened = open_seed(passphrase);
  if (!opened) return std::unexpected(opened.error());
  {
    // The words of a seed the wallet no longer holds would mislead.
    std::lock_guard lock(wallet_mutex);
    if (!wallet.seed_is(opened->record)) return std::unexpected(std::string(kSeedChangedText));
  }
  return bip39::encode(opened->seed.view());
}

std::expected<std::filesystem::path, std::string> Node::restore(std::string_view phrase) {
  std::lock_guard seed_lock(seed_mutex);
  std::filesystem::path path;
  {
    std::lock_guard lock(wallet_mutex);
    path = wallet.path;
  }
  auto fresh = Wallet::of_phrase(phrase, params, std::move(path));
  if (!fresh) return std::unexpected(fresh.error());
  std::lock_guard lock(wallet_mutex);
  return wallet.replace_by(std::move(*fresh));
}

}  // namespace klov
