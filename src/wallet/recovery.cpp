// The recovery phrase, restoring from one, and copies of the wallet file.
#include "ser/text.h"
#include "wallet/bip39.h"
#include "wallet/file_io.h"
#include "wallet/internal.h"
#include "wallet/wallet.h"

namespace klov {
namespace {

// The typed words joined by single blanks, in lower case. Letters are folded without
// a branch; only the places of white space (the words' lengths) choose a path.
SecretString normalise_phrase(std::string_view text) {
  SecretString out;
  out.reserve(text.size());
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_sequence(text, pos, cp);
    bool space = len != 0 && is_unicode_space(cp);
    if (len == 0) len = 1;  // a stray byte belongs to its word and fails the lookup there
    if (space) {
      in_word = false;
    } else {
      if (!in_word && !out.empty()) out.push_back(' ');
      in_word = true;
      for (std::size_t i = 0; i < len; ++i) {
        auto c = static_cast<std::uint32_t>(static_cast<unsigned char>(text[pos + i]));
        std::uint32_t upper = ((c - 'A') >> 31 ^ 1u) & (('Z' - c) >> 31 ^ 1u);
        out.push_back(static_cast<char>(c | upper << 5));
      }
    }
    pos += len;
  }
  return out;
}

// Whether two paths name one file: the same file when both exist, else the same place.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  auto ca = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ec);
  if (ec) return false;
  auto cb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), ec);
  return !ec && ca == cb;
}

}  // namespace

std::expected<SecretBytes, std::string> parse_recovery_phrase(std::string_view text) {
  SecretString words = normalise_phrase(text);
  auto entropy = bip39::decode(words.view());
  if (!entropy)
    return std::unexpected("That recovery phrase is not valid (" + entropy.error() + ").");
  if (entropy->size() != kSeedSize)
    return std::unexpected(std::string("A Klov recovery phrase has 24 words."));
  return std::move(*entropy);
}

std::expected<SecretString, std::string> Wallet::recovery_phrase(
    std::optional<std::string_view> passphrase) const {
  auto seed = unlock_seed(passphrase);
  if (!seed) return std::unexpected(seed.error());
  return bip39::encode(seed->view());
}

std::expected<Wallet, std::string> Wallet::of_phrase(std::string_view phrase,
                                                    const Params& params,
                                                    std::filesystem::path path) {
  auto seed = parse_recovery_phrase(phrase);
  if (!seed) return std::unexpected(seed.error());
  Wallet fresh(std::move(path), Data::fresh(params.name, seed->view()), params);
  if (auto done = fresh.finish_load(); !done) return std::unexpected(done.error());
  if (auto done = fresh.extend_programs(SeedView(seed->data(), kSeedSize)); !done)
    return std::unexpected(done.error());
  return fresh;
}

std::expected<std::filesystem::path, std::string> Wallet::replace_by(Wallet fresh) {
  if (auto saved = save(); !saved) return std::unexpected(saved.error());

  // The copy is on the disk before anything replaces the wallet, and never lands on an
  // earlier copy: a second restore in the same second is refused ("File exists").
  std::filesystem::path backup =
      path.parent_path() / ("wallet-replaced-" + std::to_string(unix_now()) + ".dat");
  auto bytes = read_secret_file(path);
  if (!bytes)
    return std::unexpected("Could not back up the current wallet: " + bytes.error().text);
  if (auto copied = create_file_durably(backup, bytes->view()); !copied)
    return std::unexpected("Could not back up the current wallet: " + copied.error());

  content = std::move(fresh.content);
  program_index = std::move(fresh.program_index);
  decoded_txs = std::move(fresh.decoded_txs);
  dirty = true;
  ++change_counter;
  if (auto done = save(); !done) return std::unexpected(done.error());
  return backup;
}

std::expected<std::filesystem::path, std::string> Wallet::restore(std::string_view phrase,
                                                                  const Params& params) {
  auto fresh = of_phrase(phrase, params, path);
  if (!fresh) return std::unexpected(fresh.error());
  return replace_by(std::move(*fresh));
}

std::expected<void, std::string> Wallet::backup_to(const std::filesystem::path& dest) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  // Writing over wallet.dat would truncate it before the copy lands; wallet.tmp is
  // overwritten by the next save.
  if (same_file(dest, path) || same_file(dest, tmp))
    return std::unexpected(std::string("Backup failed: the destination is the wallet file itself."));
  // The chain database beside the wallet, and its log, are in use by the running node.
  const std::filesystem::path folder = path.parent_path();
  for (const char* name : {"chain.db", "chain.db-wal", "chain.db-shm", "chain.db-journal"})
    if (same_file(dest, folder / name))
      return std::unexpected(std::string("Backup failed: the destination is the block chain database."));
  if (auto saved = save(); !saved) return std::unexpected(saved.error());
  auto bytes = read_secret_file(path);
  if (!bytes) return std::unexpected("Backup failed: " + bytes.error().text);
  if (auto copied = overwrite_file_durably(dest, bytes->view()); !copied)
    return std::unexpected("Backup failed: " + copied.error());
  return {};
}

}  // namespace klov
