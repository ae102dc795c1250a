/*
 * Converts amounts between integer units and the decimal text that users read and type. Both
 * directions use integer arithmetic only, so nothing is rounded, and both rely on COIN being 10^8,
 * which matches eight decimal places. Parsing drops the commas that formatting puts in, so
 * formatted text up to MAX_MONEY reads back as the same amount.
 */
#include "types/amount.h"

#include "ser/text.h"

namespace klov {

std::string format_amount(Amount amount) {
  std::string whole = std::to_string(amount / COIN);
  std::string grouped;
  grouped.reserve(whole.size() + whole.size() / 3);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: 1234567 becomes 1,234,567.
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(whole[i]);
  }

  std::string fraction(8, '0');
  Amount units = amount % COIN;
  // Filled from the right, so leading zeros stay: 5 units give 00000005. The trim below keeps two
  // digits, so 150000000 prints as 1.50.
  for (std::size_t i = 8; i-- > 0; units /= 10) fraction[i] = static_cast<char>('0' + units % 10);
  while (fraction.size() > 2 && fraction.back() == '0') fraction.pop_back();

  return grouped + "." + fraction;
}

std::expected<Amount, std::string> parse_amount(std::string_view text) {
  static const std::string kEnter = "Enter an amount such as 1.5";
  static const std::string kDecimals = "Amounts can have at most 8 decimal places";
  static const std::string kTooLarge = "Amount is too large";

  // Commas are dropped wherever they stand, so 1,5 reads as 15.
  std::string plain;
  for (char c : trim_unicode_space(text))
    if (c != ',') plain.push_back(c);

  std::string_view whole = plain, fraction;
  if (auto point = plain.find('.'); point != std::string::npos) {
    whole = std::string_view(plain).substr(0, point);
    fraction = std::string_view(plain).substr(point + 1);
  }
  // Either side may be empty, as in ".5" or "5.", but not both.
  if (whole.empty() && fraction.empty()) return std::unexpected(kEnter);
  auto all_digits = [](std::string_view s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (!all_digits(whole) || !all_digits(fraction)) return std::unexpected(kEnter);
  if (fraction.size() > 8) return std::unexpected(kDecimals);

  std::uint64_t coins = 0;
  for (char c : whole) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as coins * 10 + digit could wrap around.
    if (coins > (UINT64_MAX - digit) / 10) return std::unexpected(kTooLarge);
    coins = coins * 10 + digit;
  }
  std::uint64_t units = 0;
  // Missing places count as zeros: "5" becomes 50000000 and "05" becomes 5000000.
  for (std::size_t i = 0; i < 8; ++i)
    units = units * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);

  if (coins > UINT64_MAX / COIN) return std::unexpected(kTooLarge);
  std::uint64_t total = coins * COIN;
  if (total > UINT64_MAX - units) return std::unexpected(kTooLarge);
  total += units;
  if (total > MAX_MONEY) return std::unexpected(kTooLarge);
  return total;
}

}  // namespace klov
