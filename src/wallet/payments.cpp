// Building and signing a payment: coin selection, fee and change, one signature per
// input, and a check of every signature before anything leaves the wallet.
#include <algorithm>

#include "crypto/address.h"
#include "crypto/keys.h"
#include "crypto/sighash.h"
#include "ser/text.h"
#include "wallet/internal.h"
#include "wallet/wallet.h"

namespace klov {
namespace {

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::string sign_error_text(mldsa87::SignError e) {
  switch (e) {
    case mldsa87::SignError::ContextTooLong:
      return "Signing failed: the signature context is too long.";
  }
  return "Signing failed.";
}

// What a payment spends, chosen before the seed is needed.
struct PaymentPlan {
  KeyHash recipient;
  std::vector<WalletCoin> coins;  // largest first
  Amount total = 0;
};

std::expected<PaymentPlan, std::string> plan_payment(const Wallet& wallet, std::uint32_t tip_height,
                                                     std::string_view address, Amount amount) {
  auto recipient = parse_address(wallet.hrp, address);
  if (!recipient) return std::unexpected(recipient.error());
  if (amount < kSmallestPayment)
    return std::unexpected("The smallest payment is " + format_amount(kSmallestPayment) + " KLOV.");

  // Largest first, so that a payment takes as few inputs (and as little fee) as it can.
  std::vector<WalletCoin> candidates = wallet.coins(tip_height);
  std::erase_if(candidates, [](const WalletCoin& c) { return c.state != CoinState::Available; });
  std::sort(candidates.begin(), candidates.end(), [](const WalletCoin& a, const WalletCoin& b) {
    if (a.output.value != b.output.value) return a.output.value > b.output.value;
    if (a.outpoint.txid != b.outpoint.txid) return a.outpoint.txid < b.outpoint.txid;
    return a.outpoint.vout < b.outpoint.vout;
  });

  std::size_t n = 0;
  Amount total = 0;
  // Written as two comparisons so that no sum can wrap.
  while (!(total >= amount && total - amount >= payment_fee(n))) {
    if (n == candidates.size())
      return std::unexpected("Not enough Klov available. You have " + format_amount(total) +
                             " KLOV and this needs " + format_amount(amount) + " plus a " +
                             format_amount(payment_fee(n)) + " fee.");
    total += candidates[n].output.value;
    ++n;
    if (n * kPaymentInputSize >= kPaymentInputBytesLimit) return fail(kTooManyCoinsText);
  }
  candidates.resize(n);
  return PaymentPlan{*recipient, std::move(candidates), total};
}

// Builds and signs the planned payment with the seed. A change index handed out and keys
// derived stay in the wallet even when a later step fails.
std::expected<PreparedPayment, std::string> sign_payment(Wallet& wallet, const PaymentPlan& plan,
                                                         SeedView seed_view,
                                                         std::string_view address, Amount amount,
                                                         std::string_view note) {
  const std::vector<WalletCoin>& candidates = plan.coins;
  const std::size_t n = candidates.size();
  const Amount total = plan.total;
  const KeyHash* recipient = &plan.recipient;
  // A payment is when an encrypted wallet sees its seed: refill the look-ahead then.
  if (auto filled = wallet.extend_programs(seed_view); !filled) return std::unexpected(filled.error());

  Transaction tx;
  tx.version = 1;
  tx.lock_time = 0;
  tx.outputs.push_back(TxOut{amount, 0, Bytes(recipient->bytes.begin(), recipient->bytes.end())});
  const Amount rest = total - amount - payment_fee(n);
  Amount fee;
  if (rest >= kSmallestChange) {
    auto index = wallet.next_unused_index();
    if (!index) return std::unexpected(index.error());
    const KeyHash change = wallet.key_hash_of_index(*index);
    // A random side, so that the change cannot be told from the payment by its place.
    std::uint8_t side = 0;
    random_bytes(std::span(&side, 1));
    tx.outputs.insert(tx.outputs.begin() + (side & 1),
                      TxOut{rest, 0, Bytes(change.bytes.begin(), change.bytes.end())});
    fee = payment_fee(n);
  } else {
    fee = total - amount;
  }

  std::vector<TxOut> spent;
  spent.reserve(n);
  for (const WalletCoin& coin : candidates) {
    tx.inputs.push_back(TxIn{coin.outpoint, 0xFFFFFFFF});
    tx.witnesses.emplace_back();
    spent.push_back(coin.output);
  }
  const Hash32 base = sighash_base(tx, wallet.genesis_hash, spent);

  for (std::uint32_t i = 0; i < n; ++i) {
    const WalletCoin& coin = candidates[i];
    // The signing key wipes itself when the pair goes, on every way out of this loop.
    const mldsa87::KeyPair pair = derive_keypair(seed_view, coin.index);
    const Hash32 message = input_message(base, i);
    auto signature = mldsa87::sign(pair.signing_key, message.view(), as_bytes(kTxSignatureContext));
    if (!signature) return std::unexpected(sign_error_text(signature.error()));
    // A wrong program index or a fault in signing must not leave as a payment that the
    // network refuses, or as coins nobody can spend.
    const KeyHash signer = key_hash(pair.public_key);
    const bool key_matches =
        coin.output.program.size() == kKeyHashSize &&
        std::equal(signer.bytes.begin(), signer.bytes.end(), coin.output.program.begin());
    if (!key_matches ||
        !verify_signature(pair.public_key, message.view(), *signature, kTxSignatureContext))
      return fail(kSelfCheckFailedText);
    tx.witnesses[i] = Witness{Bytes(pair.public_key.begin(), pair.public_key.end()),
                              Bytes(signature->begin(), signature->end())};
  }

  std::string recipient_text(trim_unicode_space(address));
  // A valid address is ASCII between its trimmed ends.
  for (char& c : recipient_text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return PreparedPayment{std::move(tx), std::move(recipient_text),
                         std::string(trim_unicode_space(note)), fee, amount};
}

}  // namespace

std::expected<void, std::string> Wallet::check_payment(std::uint32_t tip_height,
                                                       std::string_view address,
                                                       Amount amount) const {
  auto plan = plan_payment(*this, tip_height, address, amount);
  if (!plan) return std::unexpected(plan.error());
  return {};
}

std::expected<PreparedPayment, std::string> Wallet::prepare_payment(
    std::uint32_t tip_height, std::string_view address, Amount amount, std::string_view note,
    std::optional<std::string_view> passphrase) {
  auto plan = plan_payment(*this, tip_height, address, amount);
  if (!plan) return std::unexpected(plan.error());
  // Only now the passphrase: a payment that cannot be made says so without it.
  auto seed = unlock_seed(passphrase);
  if (!seed) return std::unexpected(seed.error());
  return sign_payment(*this, *plan, SeedView(seed->data(), kSeedSize), address, amount, note);
}

std::expected<PreparedPayment, std::string> Wallet::prepare_payment(
    std::uint32_t tip_height, std::string_view address, Amount amount, std::string_view note,
    const OpenedSeed& opened) {
  if (!seed_is(opened.record)) return fail(kSeedChangedText);
  auto plan = plan_payment(*this, tip_height, address, amount);
  if (!plan) return std::unexpected(plan.error());
  return sign_payment(*this, *plan, opened.view(), address, amount, note);
}

}  // namespace klov
