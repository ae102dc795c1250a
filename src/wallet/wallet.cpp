// Loading, migrating and saving wallet.dat.
#include "wallet/wallet.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "ser/hex.h"
#include "wallet/file_io.h"
#include "wallet/internal.h"

namespace klov {
namespace {

constexpr std::string_view kTestVersionText =
    "This wallet was made by a test version of Klov (0.2.0) and has a passphrase. Open it in "
    "0.2.0, write down the recovery phrase, and restore from that here. The wallet file has "
    "not been changed.";

std::string_view text_of(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Hex in either case; none for an odd length or a non-hex digit. By table, since raw
// transactions are most of a file and none of this hex is secret.
std::optional<Bytes> decode_hex(std::string_view text) {
  static constexpr auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::int8_t>(c);
    for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<std::int8_t>(10 + c);
    return t;
  }();
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  int bad = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = table[static_cast<unsigned char>(text[2 * i])];
    int lo = table[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= hi | lo;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (bad < 0) return std::nullopt;
  return out;
}

// Indexes the rest of the program reads without checking: the miner's index 0, the
// receive address and every labelled index must have a program.
bool indexes_inside_programs(const Data& d) {
  std::size_t len = d.programs.size();
  if (len == 0 || d.receive >= len) return false;
  for (const auto& entry : d.labels)
    if (entry.first >= len) return false;
  return true;
}

}  // namespace

Wallet::Wallet(std::filesystem::path wallet_path, Data data, const Params& params)
    : path(std::move(wallet_path)),
      content(std::move(data)),
      last_save(std::chrono::steady_clock::now()),
      hrp(params.hrp),
      genesis_hash(params.genesis_hash) {}

std::expected<Wallet, std::string> Wallet::load(std::filesystem::path path,
                                                const Params& params) {
  auto exists = path_exists(path);
  if (!exists) return std::unexpected("Cannot read wallet: " + exists.error());

  Data data;
  if (!*exists) {
    SecretBytes seed(kSeedSize);
    random_bytes(seed.span());
    data = Data::fresh(params.name, seed.view());
  } else {
    const auto damaged = [&](const std::string& fault) {
      return std::unexpected(path.string() + " is damaged (" + fault +
                             "). It has not been changed. Restore it from a backup.");
    };
    // The bytes hold the seed: the buffer wipes itself on every way out.
    auto bytes = read_secret_file(path);
    if (!bytes && bytes.error().kind != FileReadError::Kind::System)
      return damaged(bytes.error().text);
    if (!bytes) return std::unexpected("Cannot read wallet: " + bytes.error().text);
    auto parsed = read_wallet_json(text_of(*bytes));
    if (!parsed) return damaged(parsed.error());
    data = std::move(*parsed);
    if (data.format < 1 || data.format > kWalletFormat)
      return std::unexpected(std::string("This wallet was made by a newer version of Klov."));
    if (data.network != params.name)
      return std::unexpected(std::string("This wallet belongs to a different network."));
  }

  Wallet wallet(std::move(path), std::move(data), params);
  if (auto done = wallet.finish_load(); !done) return std::unexpected(done.error());
  if (auto done = wallet.extend_programs(); !done) return std::unexpected(done.error());
  if (!indexes_inside_programs(wallet.content)) return std::unexpected(std::string(kWalletDamagedText));
  if (auto done = wallet.save(); !done) return std::unexpected(done.error());
  return wallet;
}

std::expected<void, std::string> Wallet::finish_load() {
  program_index.clear();
  Data& d = content;
  if (d.format == 2) {
    if (std::holds_alternative<EncryptedSeed>(d.seed))
      return std::unexpected(std::string(kTestVersionText));
    d.programs.clear();  // derived again from the seed by extend_programs
  }
  auto damaged = [] { return std::unexpected(std::string(kWalletDamagedText)); };
  if (d.format == 1) {
    for (auto& program : d.programs) {
      auto bytes = from_hex(program);
      if (!bytes || bytes->size() != 32) return damaged();
      bytes->resize(kKeyHashSize);
      bytes->back() &= 0xF0;
      program = to_hex(*bytes);
    }
  }
  d.format = kWalletFormat;
  // The look-ahead ends at next + 999, which must not wrap.
  if (d.next > 0xFFFFFFFFu - kLookAheadEnd) return damaged();

  program_index.reserve(d.programs.size() + kLookAheadEnd + 1);
  for (std::size_t i = 0; i < d.programs.size(); ++i) {
    auto bytes = from_hex(d.programs[i]);
    if (!bytes || bytes->size() != kKeyHashSize || i > 0xFFFFFFFFu) return damaged();
    KeyHash h;
    std::copy(bytes->begin(), bytes->end(), h.bytes.begin());
    program_index.insert_or_assign(h, static_cast<std::uint32_t>(i));
  }

  decoded_txs.clear();
  decoded_txs.reserve(d.txs.size());
  bool lower_case = true;
  for (const auto& [key, record] : d.txs) {
    auto raw = decode_hex(record.raw);
    if (!raw) return damaged();
    auto tx = decode_transaction(*raw);
    auto txid = parse_hash_hex(key);
    if (!tx || !txid) return damaged();
    // Two keys in other letter cases would name one transaction twice.
    if (!decoded_txs.emplace(*txid, std::move(*tx)).second) return damaged();
    lower_case = lower_case && key == hash_to_hex(*txid);
  }
  // Records are found by the lower-case text of their txid: an old or hand-edited key
  // kept as written would get a second record when its transaction is read again.
  if (!lower_case) {
    std::map<std::string, WalletTx> keyed;
    for (auto& [key, record] : d.txs)
      keyed.emplace(hash_to_hex(*parse_hash_hex(key)), std::move(record));
    d.txs = std::move(keyed);
  }
  if (d.trail.size() > kTrailLength)
    d.trail.erase(d.trail.begin(), d.trail.end() - std::ptrdiff_t(kTrailLength));
  return {};
}

std::expected<void, std::string> Wallet::save() {
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  SecretBytes json = write_wallet_json(content);
  auto done = replace_file_durably(tmp, path, json.view());
  if (!done) return std::unexpected("Cannot save wallet: " + done.error());
  dirty = false;
  last_save = std::chrono::steady_clock::now();
  (void)save_failure.worked();
  return {};
}

void Wallet::save_if_dirty(std::chrono::steady_clock::time_point now) {
  if (!dirty) return;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - last_save).count() < 5) return;
  // The next pass tries again; a full disk would otherwise print a line per pass.
  if (auto done = save(); !done && save_failure.failed(now))
    std::fprintf(stderr, "%s\n", done.error().c_str());
}

}  // namespace klov
