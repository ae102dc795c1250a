// A payment built and signed by the wallet and not yet sent, and the numbers that
// decide its coins, fee and change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "types/amount.h"
#include "types/transaction.h"

namespace klov {

struct PreparedPayment {
  Transaction transaction;  // signed, ready for the memory pool
  std::string address;      // the recipient as given, trimmed and in lower case
  std::string note;         // trimmed
  Amount fee = 0;           // inputs minus outputs
  Amount amount = 0;        // paid to the recipient
};

inline constexpr Amount kSmallestPayment = 10'000;
// A smaller rest is left to the fee: an output below the dust limit would not relay.
inline constexpr Amount kSmallestChange = 10'000;
inline constexpr Amount kFeePerByte = 2;
// Estimated sizes: a transaction without inputs, and each input (outpoint and sequence,
// then the public key and the signature with their compact lengths).
inline constexpr std::size_t kPaymentBaseSize = 96;
inline constexpr std::size_t kPaymentInputSize = 7'265;
// n inputs are too many once n x 7,265 reaches this: the payment would pass the relay
// size limit. 137 inputs still fit.
inline constexpr std::size_t kPaymentInputBytesLimit = 999'905;

// The fee of a payment spending n coins: 192 + 14,530 x max(n, 1) base units.
constexpr Amount payment_fee(std::size_t inputs) {
  return kFeePerByte * (kPaymentBaseSize + kPaymentInputSize * std::max<std::size_t>(inputs, 1));
}

inline constexpr std::string_view kTooManyCoinsText =
    "This payment is made of too many small amounts. Send it in smaller parts.";
inline constexpr std::string_view kSelfCheckFailedText =
    "Signing failed its self-check. Nothing was sent.";

}  // namespace klov
