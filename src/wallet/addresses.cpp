// Keys of the seed, the look-ahead window, receive addresses, labels and contacts.
#include <algorithm>
#include <cstdlib>

#include "crypto/address.h"
#include "platform/parallel.h"
#include "ser/hex.h"
#include "ser/text.h"
#include "wallet/wallet.h"

namespace klov {

KeyHash derive_key_hash(SeedView seed, std::uint32_t index) {
  // The signing key inside the pair wipes itself when the pair goes.
  mldsa87::KeyPair pair = derive_keypair(seed, index);
  return key_hash(pair.public_key);
}

std::expected<void, std::string> Wallet::extend_programs(std::optional<SeedView> seed) {
  std::uint64_t len = content.programs.size();
  std::uint64_t next = content.next;
  if (len + 100 >= next + 1000) return {};

  std::optional<SecretBytes> unlocked;
  if (!seed) {
    // Without the passphrase the window cannot grow; it is refilled at the next unlock.
    if (seed_is_encrypted()) return {};
    auto plain = unlock_seed(std::nullopt);
    if (!plain) return std::unexpected(plain.error());
    unlocked = std::move(*plain);
    seed = SeedView(unlocked->data(), kSeedSize);
  }

  // finish_load refuses a next this close to the top; the clamp keeps the end a u32
  // even so.
  std::uint64_t end = std::min<std::uint64_t>(next + kLookAheadEnd, 0xFFFFFFFFu);
  std::size_t count = static_cast<std::size_t>(end + 1 - len);
  std::vector<KeyHash> derived(count);
  const SeedView s = *seed;
  parallel_for(count, [&](std::size_t i) {
    derived[i] = derive_key_hash(s, static_cast<std::uint32_t>(len + i));
  });

  content.programs.reserve(content.programs.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    program_index.insert_or_assign(derived[i], static_cast<std::uint32_t>(len + i));
    content.programs.push_back(to_hex(derived[i].view()));
  }
  dirty = true;
  ++change_counter;
  return {};
}

KeyHash Wallet::key_hash_of_index(std::uint32_t index) const {
  // Loading guarantees the indexes the program asks for; anything else is a bug that
  // must not turn into a payment to a key nobody holds.
  if (index >= content.programs.size()) std::abort();
  auto bytes = from_hex(content.programs[index]);
  if (!bytes || bytes->size() != kKeyHashSize) std::abort();
  KeyHash h;
  std::copy(bytes->begin(), bytes->end(), h.bytes.begin());
  return h;
}

std::string Wallet::address_of_index(std::uint32_t index) const {
  return encode_address(hrp, key_hash_of_index(index));
}

std::expected<std::uint32_t, std::string> Wallet::next_unused_index() {
  if (content.next >= content.programs.size())
    return std::unexpected(std::string(
        "No unused addresses are left. Send a payment or re-enter your passphrase to make more."));
  std::uint32_t index = content.next++;
  dirty = true;
  if (auto filled = extend_programs(); !filled) return std::unexpected(filled.error());
  ++change_counter;
  return index;
}

std::expected<std::string, std::string> Wallet::new_receive_address(std::string_view label) {
  auto index = next_unused_index();
  if (!index) return std::unexpected(index.error());
  content.receive = *index;
  content.labels.insert_or_assign(*index, std::string(label));
  if (auto saved = save(); !saved) return std::unexpected(saved.error());
  return address_of_index(*index);
}

std::vector<std::pair<std::string, std::string>> Wallet::own_addresses() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(content.labels.size());
  for (auto it = content.labels.rbegin(); it != content.labels.rend(); ++it)
    out.emplace_back(address_of_index(it->first), it->second);
  return out;
}

std::expected<void, std::string> Wallet::add_contact(std::string_view address,
                                                     std::string_view name) {
  if (auto parsed = parse_address(hrp, address); !parsed)
    return std::unexpected(parsed.error());
  // A valid address is ASCII between its trimmed ends.
  std::string key(trim_unicode_space(address));
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  content.contacts.insert_or_assign(std::move(key), std::string(trim_unicode_space(name)));
  dirty = true;
  ++change_counter;
  return save();
}

std::expected<void, std::string> Wallet::remove_contact(std::string_view address) {
  if (auto it = content.contacts.find(std::string(address)); it != content.contacts.end()) {
    content.contacts.erase(it);
    ++change_counter;
  }
  return save();
}

std::vector<std::pair<std::string, std::string>> Wallet::contacts_list() const {
  return {content.contacts.begin(), content.contacts.end()};
}

}  // namespace klov
