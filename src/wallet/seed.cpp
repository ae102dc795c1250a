// The seed and its passphrase: Argon2id stretching and XChaCha20-Poly1305 sealing.
#include <sodium.h>

#include "crypto/argon2id.h"
#include "ser/hex.h"
#include "wallet/internal.h"
#include "wallet/wallet.h"

namespace klov {
namespace {

// Turns a passphrase into a key with derive_seed_key and uses that key to seal the 32-byte seed or
// to open a stored record. Both directions meet in the record: seal_seed puts the salt, nonce,
// sealed bytes and the two costs into it, and unlock_record reads them back to derive the same
// key. A passphrase change runs check_new_passphrase, open_seed on a copy, seal_seed and then
// apply_seal, the one step that writes content.seed. Failures travel as text in std::expected, and
// the text of a lower step is passed up unchanged.
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Stored records depend on these sizes: a sealed seed is 32 + 16 = 48 bytes, or 96 hex digits.
// Other sizes stop the build instead of changing the format.
static_assert(kNonceSize == 24 && kKeySize == 32 && kTagSize == 16);

// Past these a record would take the machine's memory or hours to open; this program
// writes 256 MiB and 3 passes.
constexpr std::uint32_t kMaxMemKib = 4u * 1024 * 1024;
constexpr std::uint32_t kMaxPasses = 100;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Code points of a UTF-8 text; a byte that starts no well-formed sequence counts as one.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) {
    char32_t cp;
    std::size_t len = utf8_sequence(text, pos, cp);
    // A length of 0 marks a malformed byte; stepping over it by 1 keeps the loop from standing
    // still.
    pos += len == 0 ? 1 : len;
  }
  return n;
}

}  // namespace

std::expected<SecretBytes, std::string> derive_seed_key(ByteView passphrase, ByteView salt,
                                                        std::uint32_t mem_kib,
                                                        std::uint32_t passes) {
  // The costs can come from a wallet file, so both ends of each range are checked before
  // Argon2id::create gets them.
  if (mem_kib < 8) return fail("memory cost is too small");
  if (passes == 0) return fail("time cost is too small");
  if (mem_kib > kMaxMemKib) return fail("memory cost is too large");
  if (passes > kMaxPasses) return fail("time cost is too large");
  if (salt.size() < 8) return fail("salt is too short");
  auto argon = Argon2id::create({mem_kib, 1, passes});
  if (!argon) return fail(argon.error() == Argon2Error::NoMemory ? "out of memory"
                                                                 : "key derivation failed");
  SecretBytes key(kKeySize);
  // hash_secret wipes the block memory and its intermediate digests before it returns.
  auto done = argon->hash_secret({passphrase, salt}, key.span());
  if (!done) {
    key.clear();
    switch (done.error()) {
      case Argon2Error::BadSalt: return fail("salt is too short");
      case Argon2Error::TooLong: return fail("passphrase is too long");
      default: return fail("key derivation failed");
    }
  }
  return key;
}

std::expected<SecretBytes, std::string> seed_from_bytes(ByteView bytes) {
  // OpenedSeed::view takes 32 bytes from the buffer without looking at its size, so it relies on
  // this check.
  if (bytes.size() != kSeedSize) return fail(kSeedDamagedText);
  return SecretBytes(bytes);
}

bool Wallet::seed_is_encrypted() const { return std::holds_alternative<EncryptedSeed>(content.seed); }

namespace {

std::expected<SecretBytes, std::string> unlock_record(const StoredSeed& record,
                                                      std::optional<std::string_view> passphrase) {
  if (const auto* plain = std::get_if<PlainSeed>(&record)) {
    auto bytes = secret_from_hex(plain->hex.view());
    if (!bytes) return fail(kSeedDamagedText);
    return seed_from_bytes(bytes->view());
  }
  const auto& e = std::get<EncryptedSeed>(record);
  // Tested before any hex is decoded, so a missing passphrase is reported as a locked wallet even
  // if the record is malformed.
  if (!passphrase) return fail(kLockedText);
  auto salt = from_hex(e.salt);
  if (!salt) return fail(kSeedDamagedText);
  auto nonce = from_hex(e.nonce);
  if (!nonce) return fail(kSeedDamagedText);
  auto sealed = from_hex(e.data);
  if (!sealed) return fail(kSeedDamagedText);
  // The decrypt call takes the nonce as a bare pointer and would read past the end of a shorter
  // one. The salt travels with its length, which derive_seed_key checks.
  if (nonce->size() != kNonceSize) return fail(kSeedDamagedText);

  auto key = derive_seed_key(as_bytes(*passphrase), *salt, e.mem_kib, e.passes);
  if (!key) return std::unexpected(key.error());
  // Without this the unsigned subtraction below would wrap: 10 bytes minus a 16-byte tag gives a
  // huge size.
  if (sealed->size() < kTagSize) return fail(kWrongPassphraseText);
  SecretBytes plain(sealed->size() - kTagSize);
  unsigned long long plain_len = 0;
  int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plain.data(), &plain_len, nullptr, sealed->data(), sealed->size(), nullptr, 0,
      nonce->data(), key->data());
  // The tag fails alike for a wrong key and for altered bytes, so both get the same text.
  if (opened != 0) return fail(kWrongPassphraseText);
  return seed_from_bytes(plain.view());
}

}  // namespace

StoredSeed copy_seed(const StoredSeed& record) {
  if (const auto* plain = std::get_if<PlainSeed>(&record)) return PlainSeed{plain->hex.clone()};
  return std::get<EncryptedSeed>(record);
}

std::expected<OpenedSeed, std::string> open_seed(StoredSeed record,
                                                 std::optional<std::string_view> passphrase) {
  auto seed = unlock_record(record, passphrase);
  if (!seed) return std::unexpected(seed.error());
  // The record is moved only now, since unlock_record has been reading it by reference.
  return OpenedSeed{std::move(record), std::move(*seed)};
}

std::expected<void, std::string> check_new_passphrase(std::string_view passphrase) {
  // Four two-byte letters fill 8 bytes but count as 4, and are refused.
  if (code_points(passphrase) < 8) return fail("Use a passphrase of at least 8 characters.");
  return {};
}

std::expected<EncryptedSeed, std::string> seal_seed(SeedView seed, std::string_view passphrase,
                                                    KdfCost cost) {
  Bytes salt(kSaltSize), nonce(kNonceSize);
  random_bytes(salt);
  random_bytes(nonce);
  auto key = derive_seed_key(as_bytes(passphrase), salt, cost.mem_kib, cost.passes);
  if (!key) return std::unexpected(key.error());
  Bytes sealed(kSeedSize + kTagSize);
  unsigned long long sealed_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, seed.data(),
                                                 seed.size(), nullptr, 0, nullptr, nonce.data(),
                                                 key->data()) != 0 ||
      sealed_len != sealed.size())
    return fail("encryption failed");
  // The costs are kept with the seal, so a record still opens after seal_cost changes.
  return EncryptedSeed{to_hex(salt), to_hex(nonce), to_hex(sealed), cost.mem_kib, cost.passes};
}

std::expected<SecretBytes, std::string> Wallet::unlock_seed(
    std::optional<std::string_view> passphrase) const {
  return unlock_record(content.seed, passphrase);
}

bool Wallet::seed_is(const StoredSeed& record) const {
  // The kinds must match first: std::get on the other alternative would throw.
  if (record.index() != content.seed.index()) return false;
  if (const auto* plain = std::get_if<PlainSeed>(&record)) {
    return std::get<PlainSeed>(content.seed).hex == plain->hex;  // in constant time
  }
  return std::get<EncryptedSeed>(record) == std::get<EncryptedSeed>(content.seed);
}

std::expected<void, std::string> Wallet::apply_seal(const OpenedSeed& opened,
                                                    EncryptedSeed sealed) {
  if (!seed_is(opened.record)) return fail(kSeedChangedText);
  StoredSeed previous = std::move(content.seed);
  content.seed = std::move(sealed);
  // content.seed is sealed by now, so the open seed is handed in; without it extend_programs would
  // derive nothing for an encrypted wallet.
  auto filled = extend_programs(opened.view());
  if (!filled) {
    // Programs already added may stay, because the old and new records seal the same seed.
    content.seed = std::move(previous);
    return std::unexpected(filled.error());
  }
  // A save that fails must not leave a passphrase in force that the file does not hold.
  if (auto saved = save(); !saved) {
    content.seed = std::move(previous);
    return std::unexpected(saved.error());
  }
  return {};
}

std::expected<void, std::string> Wallet::set_passphrase(
    std::optional<std::string_view> old_passphrase, std::string_view new_passphrase) {
  if (auto ok = check_new_passphrase(new_passphrase); !ok) return ok;
  // An encrypted wallet is stretched twice here, once to open and once to seal; a plain one only
  // to seal. Until apply_seal, a failure leaves the wallet unchanged.
  auto opened = open_seed(copy_seed(content.seed), old_passphrase);
  if (!opened) return std::unexpected(opened.error());
  auto sealed = seal_seed(opened->view(), new_passphrase, seal_cost);
  if (!sealed) return std::unexpected(sealed.error());
  return apply_seal(*opened, std::move(*sealed));
}

}  // namespace klov
