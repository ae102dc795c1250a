// The wallet in memory (Wallet) and its one file, wallet.dat: loading and migrating the
// file, saving it whole, the seed and its passphrase, the keys and addresses derived from
// the seed, labels and contacts, following the chain and the memory pool, coins, balance
// and history, payments, the recovery phrase, restore and backup.
//
// Every operation runs under the node's wallet lock, held by the caller (after the chain
// lock where both are held). Failures meant for the user are one sentence of text.
// Secrets (the seed, keys, passphrases, recovery words and the file's bytes) live only
// in SecretBytes / SecretString buffers and are wiped before their memory is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/keys.h"
#include "crypto/secret.h"
#include "params/params.h"
#include "platform/lasting_failure.h"
#include "ser/bytes.h"
#include "types/amount.h"
#include "types/chain_error.h"
#include "types/transaction.h"
#include "wallet/data.h"
#include "wallet/history.h"
#include "wallet/payments.h"

namespace klov {

class Chain;

inline constexpr std::size_t kSeedSize = 32;
using SeedView = std::span<const std::uint8_t, kSeedSize>;

// The programs reach index next + kLookAheadEnd when extended ...
inline constexpr std::uint32_t kLookAheadEnd = 999;
// ... and are extended once they reach less than index next + kLookAheadRefill.
inline constexpr std::uint32_t kLookAheadRefill = 899;

// The trail keeps the last blocks read, for noticing a reorganisation; a deeper one
// empties it and the wallet reads the chain again from the start.
inline constexpr std::size_t kTrailLength = 300;

// The Argon2id costs with which a new passphrase seals the seed.
struct KdfCost {
  std::uint32_t mem_kib = 262'144;  // 256 MiB
  std::uint32_t passes = 3;
};

// User texts of this module that callers may want to tell apart.
inline constexpr std::string_view kWalletDamagedText = "wallet file is damaged";
inline constexpr std::string_view kSeedDamagedText = "wallet seed is damaged";
inline constexpr std::string_view kLockedText = "The wallet is locked. Enter your passphrase.";
inline constexpr std::string_view kWrongPassphraseText = "Wrong passphrase.";

// The KeyHash of wallet key `index`: the public key of derive_keypair, hashed. The
// private key is wiped before this returns.
KeyHash derive_key_hash(SeedView seed, std::uint32_t index);

// The 32-byte sealing key of a passphrase: Argon2id v0x13, one lane, mem_kib KiB, passes
// passes, no secret and no associated data; the block memory is wiped afterwards.
// Refusals, in this order: "memory cost is too small" (mem_kib < 8), "time cost is too
// small" (passes 0), "memory cost is too large" (above 4 GiB), "time cost is too large"
// (above 100 passes), "salt is too short" (under 8 bytes), "out of memory".
std::expected<SecretBytes, std::string> derive_seed_key(ByteView passphrase, ByteView salt,
                                                        std::uint32_t mem_kib,
                                                        std::uint32_t passes);

// A copy of exactly 32 bytes, or "wallet seed is damaged".
std::expected<SecretBytes, std::string> seed_from_bytes(ByteView bytes);

// ---- The seed without the wallet lock ----
//
// Stretching a passphrase takes about a second and 256 MiB, far too long to hold the
// wallet lock that the window waits for. The caller copies the stored record under the
// lock (copy_seed), opens or seals it with no lock held, then takes the lock again and
// uses the result only while the wallet still holds that record (Wallet::seed_is).

// Told when the wallet's seed record changed between a stretch and its use.
inline constexpr std::string_view kSeedChangedText =
    "The wallet changed while the passphrase was checked. Try again.";

// A copy of a stored seed record (a Plain text into a new wiping buffer).
StoredSeed copy_seed(const StoredSeed& record);

// A seed opened from a copy of the wallet's record.
struct OpenedSeed {
  StoredSeed record;  // what it was opened from
  SecretBytes seed;   // 32 bytes
  SeedView view() const { return SeedView(seed.data(), kSeedSize); }
};

// Opens a record with Wallet::unlock_seed's steps and texts. Needs no lock.
std::expected<OpenedSeed, std::string> open_seed(StoredSeed record,
                                                 std::optional<std::string_view> passphrase);

// "Use a passphrase of at least 8 characters." for fewer than 8 code points.
std::expected<void, std::string> check_new_passphrase(std::string_view passphrase);

// The seed sealed under a passphrase with fresh salt and nonce and the given costs.
// Texts: derive_seed_key's, "encryption failed". Needs no lock.
std::expected<EncryptedSeed, std::string> seal_seed(SeedView seed, std::string_view passphrase,
                                                    KdfCost cost);

// The seed of a typed recovery phrase: split at Unicode white space, rejoined with single
// blanks and lower-cased, then read as a BIP-39 English mnemonic. Refusals: "That
// recovery phrase is not valid (" + the reason + ")." and, for a valid phrase of fewer
// than 24 words, "A Klov recovery phrase has 24 words.".
std::expected<SecretBytes, std::string> parse_recovery_phrase(std::string_view text);

class Wallet {
 public:
  // Loads wallet.dat at `path`, or makes a new wallet there when nothing stands at the
  // path; migrates formats 1 and 2, derives the look-ahead keys of a Plain seed and
  // saves (every load rewrites the file). Texts: "Cannot read wallet: " + the system's
  // text; the path + " is damaged (" + the fault + "). It has not been changed. Restore
  // it from a backup." (the fault "not a regular file" for a device, pipe or socket at
  // the path, links followed, and "larger than 1073741824 bytes" past kWalletMaxBytes;
  // neither is read); "This wallet was made by a newer version of Klov."; "This wallet
  // belongs to a different network."; those of
  // finish_load and extend_programs; and "wallet file is damaged" when the receive
  // index, a label's index or the miner's index 0 lies outside the programs. The file is
  // untouched by every failed load.
  static std::expected<Wallet, std::string> load(std::filesystem::path path,
                                                 const Params& params);

  // The record of a just-read file: maps empty, counter 0, dirty, last_save now.
  Wallet(std::filesystem::path path, Data content, const Params& params);

  Wallet(Wallet&&) noexcept = default;
  Wallet& operator=(Wallet&&) noexcept = default;

  // Writes the file whole through wallet.tmp (0600, flushed, renamed over wallet.dat).
  // On success clears dirty and sets last_save; on failure returns "Cannot save wallet: "
  // + the system's text, keeps both, and wallet.dat is as it was.
  std::expected<void, std::string> save();

  // Saves when dirty and at least 5 whole seconds have passed since last_save. A failure
  // goes to standard error as the bare text when it starts and again at most once a
  // minute while it lasts (LastingFailure); dirty stays set for the next call.
  void save_if_dirty(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // Migrates content to format 3 and rebuilds program_index and decoded_txs. Each txid
  // key is kept in lower case, the form every lookup uses, and the trail keeps only its
  // newest kTrailLength entries. Texts: the 0.2.0 text for an encrypted format-2 wallet
  // (nothing changed), "wallet file is damaged" for a program, raw transaction or txid
  // key that does not decode, two txid keys naming one txid, or a "next" too close to
  // 4,294,967,295 for the look-ahead.
  std::expected<void, std::string> finish_load();

  // ---- The seed ----

  bool seed_is_encrypted() const;
  // The 32-byte seed. Plain: the passphrase is ignored; "wallet seed is damaged" when
  // the text is not 32 bytes of hex. Encrypted: "The wallet is locked. Enter your
  // passphrase." without a passphrase (an empty one is a passphrase), "wallet seed is
  // damaged" for a malformed record, derive_seed_key's texts, "Wrong passphrase." when
  // the seal does not open.
  std::expected<SecretBytes, std::string> unlock_seed(
      std::optional<std::string_view> passphrase) const;
  // Seals the seed under a new passphrase of at least 8 code points, with fresh salt and
  // nonce and the costs of seal_cost, fills the look-ahead and saves. Texts: "Use a
  // passphrase of at least 8 characters.", unlock_seed's, derive_seed_key's, "encryption
  // failed", save's. When the save fails the previous seed record is put back, so the
  // passphrase in force is the one the file holds.
  std::expected<void, std::string> set_passphrase(std::optional<std::string_view> old_passphrase,
                                                  std::string_view new_passphrase);
  // Whether the stored seed is still `record` (a Plain text compared in constant time).
  bool seed_is(const StoredSeed& record) const;
  // set_passphrase's last steps for a seal made without the lock from `opened`:
  // kSeedChangedText, with nothing changed, when the stored seed is no longer
  // opened.record; else the seal replaces it, the look-ahead is filled and the file
  // saved, the previous record put back when either fails.
  std::expected<void, std::string> apply_seal(const OpenedSeed& opened, EncryptedSeed sealed);

  // ---- Keys, addresses, labels and contacts ----

  // Derives programs up to index next + 999 on the data-parallel pool when they reach
  // less than next + 899. Without a seed an Encrypted wallet is left as it is (success)
  // and a Plain one is unlocked (its texts are returned). Sets dirty and raises the
  // counter when it derived anything; never saves.
  std::expected<void, std::string> extend_programs(std::optional<SeedView> seed = std::nullopt);
  // The KeyHash of an index below the length of programs (the caller's promise; the
  // process stops on a broken promise rather than pay to a wrong key).
  KeyHash key_hash_of_index(std::uint32_t index) const;
  std::string address_of_index(std::uint32_t index) const;
  // Hands out next and refills the look-ahead. "No unused addresses are left. Send a
  // payment or re-enter your passphrase to make more." when next has reached the end of
  // the programs (only while the seed is encrypted).
  std::expected<std::uint32_t, std::string> next_unused_index();
  // A fresh index as the receive address, labelled (an empty label too), then saved.
  std::expected<std::string, std::string> new_receive_address(std::string_view label);
  // (address, label) of every label, highest index first.
  std::vector<std::pair<std::string, std::string>> own_addresses() const;
  // Stores the address (trimmed, lower case) with the trimmed name, replacing an earlier
  // name, and saves. An address that parse_address refuses gives its text; nothing
  // changes then.
  std::expected<void, std::string> add_contact(std::string_view address, std::string_view name);
  // Removes the contact stored under that address text (a missing one removes nothing),
  // raises the change counter when one went, so that the history names the address
  // again, and saves. The dirty mark is left as it was. The save's error text is
  // returned; the removal stays in memory either way.
  std::expected<void, std::string> remove_contact(std::string_view address);
  // (address, name) in address byte order.
  std::vector<std::pair<std::string, std::string>> contacts_list() const;

  // ---- Following the chain ----
  //
  // An output is the wallet's own when its version is 0, its program is 28 bytes and
  // program_index holds it; an input is when it spends an own output of a recorded
  // transaction. Records change only through these operations, and txs and decoded_txs
  // always change together.

  // Undoes the trail entries that left the active chain (their confirmations go, their
  // coinbases are removed), then reads at most `limit` blocks of the active chain after
  // the last entry, applying their transactions in block order. True when every block up
  // to the tip has been read. A database failure of a block read is returned; what was
  // applied before it stays, so the next call goes on from there. A block that is not
  // stored ends the reading (false). Requires the chain lock.
  ChainResult<bool> sync_with_chain(Chain& chain, std::uint64_t limit);
  // Records a transaction that pays the wallet or spends its outputs; false (nothing
  // changed) for any other. `height` counts only when confirmed. An own output beyond
  // next moves next past it and refills the look-ahead (a failure of that goes to
  // standard error; the transaction is recorded all the same). A new record takes
  // `time`; an existing one keeps its time, fee and note, and gains or loses its height
  // only when the transaction comes confirmed or the record was dead.
  bool apply_tx(const Transaction& tx, bool confirmed, std::uint32_t height, std::uint64_t time);
  // Records a payment this wallet made (unconfirmed, now), with its fee and note, then
  // saves. The save's error text is returned; the record stays in memory either way.
  std::expected<void, std::string> record_sent_tx(const Transaction& tx, Amount fee,
                                                  std::string_view note);
  // Offers every unconfirmed record, dead ones too, to the memory pool again: oldest
  // first (equal times by txid bytes), an unconfirmed parent always before its child.
  // Accepted or already pooled: live, and its txid is in the result (in offering order)
  // for relaying. A database failure: skipped, unchanged. Any other refusal: dead.
  // Requires the chain lock.
  std::vector<Hash32> recheck_unconfirmed(Chain& chain);
  // The wallet's own output that the outpoint names, or none.
  std::optional<TxOut> is_mine(const OutPoint& outpoint) const;
  // The same without a copy: valid until the records next change.
  const TxOut* own_output(const OutPoint& outpoint) const;
  // The derivation index of an own output, or none.
  std::optional<std::uint32_t> index_of_output(const TxOut& output) const;

  // ---- Coins, balance and history (tip_height: the active tip's, read by the caller) ----

  // The own outputs of live records that no live record spends, with their states. In
  // no particular order.
  std::vector<WalletCoin> coins(std::uint32_t tip_height) const;
  // The values of coins() summed by state.
  Balance balance(std::uint32_t tip_height) const;
  // One row per record, dead ones included, sorted by history_before.
  std::vector<HistoryRow> history(std::uint32_t tip_height) const;

  // ---- Payments ----

  // Builds and signs a payment of `amount` base units (at most MAX_MONEY, as
  // parse_amount gives) to an address text, spending available coins only, largest
  // first; records and saves nothing. Texts, in the order of the checks: parse_address's;
  // "The smallest payment is 0.0001 KLOV."; "Not enough Klov available. You have <total>
  // KLOV and this needs <amount> plus a <fee> fee."; kTooManyCoinsText; unlock_seed's
  // (only after the coins are found); extend_programs's; next_unused_index's (for the
  // change); the signing facility's; kSelfCheckFailedText. A change index handed out and
  // keys derived stay in the wallet (dirty) even when a later step fails.
  std::expected<PreparedPayment, std::string> prepare_payment(
      std::uint32_t tip_height, std::string_view address, Amount amount, std::string_view note,
      std::optional<std::string_view> passphrase);
  // The same with a seed opened without the lock: kSeedChangedText when the stored seed
  // is no longer opened.record, then the same checks and texts.
  std::expected<PreparedPayment, std::string> prepare_payment(
      std::uint32_t tip_height, std::string_view address, Amount amount, std::string_view note,
      const OpenedSeed& opened);
  // prepare_payment's checks that come before the seed is needed, with their texts;
  // changes nothing.
  std::expected<void, std::string> check_payment(std::uint32_t tip_height,
                                                 std::string_view address, Amount amount) const;

  // ---- Recovery phrase, restore and backup ----

  // The 24 words of the seed, separated by single blanks; unlock_seed's texts.
  std::expected<SecretString, std::string> recovery_phrase(
      std::optional<std::string_view> passphrase) const;
  // Replaces the wallet by a fresh one of the phrase's seed (Plain, no contacts, no
  // records, default labels) after saving and copying wallet.dat to
  // "wallet-replaced-<unix seconds>.dat" beside it (flushed to the disk, never over an
  // existing file). Returns the copy's path. Texts: parse_recovery_phrase's, save's,
  // "Could not back up the current wallet: " + the system's text (nothing has changed
  // up to here), then those of finish_load, extend_programs and save, with the wallet
  // already replaced in memory.
  std::expected<std::filesystem::path, std::string> restore(std::string_view phrase,
                                                            const Params& params);
  // restore in two steps, so that the new seed's keys are derived without the wallet
  // lock. of_phrase builds the wallet a restore puts in place, its first look-ahead
  // window derived (parse_recovery_phrase's, finish_load's and extend_programs' texts);
  // it touches no file and needs no lock.
  static std::expected<Wallet, std::string> of_phrase(std::string_view phrase,
                                                      const Params& params,
                                                      std::filesystem::path path);
  // Then replace_by saves, makes the backup and puts the records of `fresh` in place
  // (dirty, counter raised) and saves again: restore's texts from save's on.
  std::expected<std::filesystem::path, std::string> replace_by(Wallet fresh);
  // Saves, then copies wallet.dat to dest (replacing a file there, flushed). Texts:
  // save's, "Backup failed: " + the system's text, and "Backup failed: the destination
  // is the wallet file itself." for wallet.dat or wallet.tmp under any name.
  std::expected<void, std::string> backup_to(const std::filesystem::path& dest);

  // ---- The record ----

  std::filesystem::path path;  // wallet.dat
  Data content;
  std::chrono::steady_clock::time_point last_save;
  std::string hrp;
  std::unordered_map<KeyHash, std::uint32_t> program_index;
  std::unordered_map<Hash32, Transaction> decoded_txs;
  Hash32 genesis_hash;
  std::uint64_t change_counter = 0;
  bool dirty = true;
  LastingFailure save_failure;  // of the delayed save; a save that works ends it
  // What set_passphrase seals with; only tests lower it.
  KdfCost seal_cost;
};

}  // namespace klov
