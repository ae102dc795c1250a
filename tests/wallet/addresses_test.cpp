// Keys of the seed, the look-ahead window, receive addresses, labels and contacts.
#include <gtest/gtest.h>

#include "crypto/address.h"
#include "wallet_test_util.h"

namespace klov {
namespace {

using namespace wtest;

// The length is fixed at 32, so the seed passed in must hold at least that many bytes.
SeedView seed_view(const Bytes& seed) { return SeedView(seed.data(), 32); }

TEST(DeriveKeyHash, IsTheHashOfTheDerivedPublicKey) {
  Bytes seed = test_seed();
  KeyHash h0 = derive_key_hash(seed_view(seed), 0);
  EXPECT_EQ(h0, derive_key_hash(seed_view(seed), 0));
  EXPECT_EQ(h0, key_hash(derive_keypair(seed_view(seed), 0).public_key));
  EXPECT_NE(h0, derive_key_hash(seed_view(seed), 1));
  // The low four bits of the hash's last byte, number 27 of 0 to 27, are expected to be clear.
  EXPECT_EQ(h0.bytes[27] & 0x0F, 0);
  Bytes other = seed;
  // Flipping a single bit of the seed must lead to another key.
  other[31] ^= 1;
  EXPECT_NE(h0, derive_key_hash(seed_view(other), 0));
}

// How many indexes an extension derives for a window of given length and next.
TEST(ExtendPrograms, WindowBounds) {
  struct Case {
    std::size_t programs;
    std::uint32_t next;
    std::size_t after;  // length afterwards
  };
  // A window of at least next + 900 programs is left alone; a shorter one grows to next + 1,000.
  // With next at 103, a length of 1,002 is below 1,003 and grows to 1,103, while with next at 102
  // it is just enough.
  const Case cases[] = {
      {0, 2, 1002},     // a fresh wallet: indexes 0 to 1,001
      {902, 2, 902},    // still reaches next + 899: nothing to do
      {901, 2, 1002},   // one short: indexes 901 to 1,001
      {1002, 103, 1103},
      {1002, 102, 1002},
      {10, 500, 1500},  // far behind next (a payment to a later index)
  };
  Bytes seed = test_seed();
  for (const auto& c : cases) {
    Scratch dir;
    Data d = Data::fresh("regtest", seed);
    // Dummy entries take the place of derived ones, so an extension that rewrote existing entries
    // would show up below.
    for (std::size_t i = 0; i < c.programs; ++i) d.programs.push_back(dummy_program(i));
    d.next = c.next;
    Wallet w(dir.wallet(), std::move(d), regtest());
    ASSERT_TRUE(w.finish_load());
    // Cleared after loading, so that the flag seen later comes from the extension alone.
    w.dirty = false;
    ASSERT_TRUE(w.extend_programs());
    ASSERT_EQ(w.content.programs.size(), c.after) << c.programs << " " << c.next;
    EXPECT_EQ(w.program_index.size(), c.after);
    bool derived = c.after > c.programs;
    EXPECT_EQ(w.dirty, derived);
    // One extension counts as one change, however many programs it adds.
    EXPECT_EQ(w.change_counter, derived ? 1u : 0u);
    if (c.programs > 0) {
      EXPECT_EQ(w.content.programs[c.programs - 1], dummy_program(c.programs - 1));
    }
    // Derived entries sit at their own index, in order.
    for (std::size_t i = c.programs; i < c.after; i += 97) {
      KeyHash h = derive_key_hash(seed_view(seed), static_cast<std::uint32_t>(i));
      EXPECT_EQ(w.content.programs[i], to_hex(h.view()));
      EXPECT_EQ(w.program_index.at(h), i);
    }
    // Steps of 97 can miss the end of the window: from 0 they stop at 970 of 1,001. The last entry
    // is therefore checked by itself.
    if (derived) {
      KeyHash last = derive_key_hash(seed_view(seed), static_cast<std::uint32_t>(c.after - 1));
      EXPECT_EQ(w.key_hash_of_index(static_cast<std::uint32_t>(c.after - 1)), last);
    }
  }
}

// Without a seed an encrypted wallet cannot derive keys, and a short window is then no error. A
// seed passed by the caller fills it to 2 + 1,000 programs, from index 901 on.
TEST(ExtendPrograms, GivenSeedIsUsedEvenWhenEncrypted) {
  Scratch dir;
  Data d = encrypted_data(901);
  Wallet w(dir.wallet(), std::move(d), regtest());
  ASSERT_TRUE(w.finish_load());
  ASSERT_TRUE(w.extend_programs());  // no seed: nothing, and no fault
  EXPECT_EQ(w.content.programs.size(), 901u);
  Bytes seed = test_seed();
  ASSERT_TRUE(w.extend_programs(seed_view(seed)));
  EXPECT_EQ(w.content.programs.size(), 1002u);
  EXPECT_EQ(w.content.programs[901], to_hex(derive_key_hash(seed_view(seed), 901).view()));
}

// The address handed out is the one at the old value of next, here 2. The index moves on and
// becomes the current receive index, and the label is stored even when it is empty.
TEST(ReceiveAddress, HandsOutNextAndSaves) {
  Scratch dir;
  Wallet w(dir.wallet(), plain_data_full_window(), regtest());
  ASSERT_TRUE(w.finish_load());
  auto addr = w.new_receive_address("");
  ASSERT_TRUE(addr) << addr.error();
  EXPECT_EQ(w.content.next, 3u);
  EXPECT_EQ(w.content.receive, 2u);
  EXPECT_EQ(w.content.labels.at(2), "");
  EXPECT_EQ(*addr, encode_address("rklov", w.key_hash_of_index(2)));
  EXPECT_EQ(parse_address("rklov", *addr), w.key_hash_of_index(2));
  // The call saves by itself: the flag is down and the file already holds the new index.
  EXPECT_FALSE(w.dirty);
  EXPECT_EQ(read_wallet_json(read_file(dir.wallet()))->receive, 2u);

  auto second = w.new_receive_address("savings \"jar\"");
  ASSERT_TRUE(second);
  // The newest address comes first and the mining address, index 0, last. Here the order is 3, 2,
  // 1, 0.
  auto list = w.own_addresses();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (std::pair<std::string, std::string>{*second, "savings \"jar\""}));
  EXPECT_EQ(list[1].second, "");
  EXPECT_EQ(list[2].second, "Your address");
  EXPECT_EQ(list[3].second, "Mining");
  EXPECT_EQ(list[3].first, w.address_of_index(0));
  // An earlier address stays known.
  EXPECT_EQ(w.program_index.at(w.key_hash_of_index(2)), 2u);
}

// No wallet is written beforehand, and load still yields one. Its window holds far more keys, but
// only the two labelled indexes are listed.
TEST(ReceiveAddress, FreshWalletListsIndexOneFirst) {
  Scratch dir;
  auto w = Wallet::load(dir.wallet(), regtest());
  ASSERT_TRUE(w);
  auto list = w->own_addresses();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (std::pair<std::string, std::string>{w->address_of_index(1), "Your address"}));
  EXPECT_EQ(list[1], (std::pair<std::string, std::string>{w->address_of_index(0), "Mining"}));
  EXPECT_TRUE(list[0].first.starts_with("rklov1q"));
}

TEST(ReceiveAddress, TakingAnIndexRefillsThePlainWindow) {
  Scratch dir;
  Data d = Data::fresh("regtest", test_seed());
  Wallet w(dir.wallet(), std::move(d), regtest());
  ASSERT_TRUE(w.extend_programs());
  // With 1,002 programs, 102 is the highest next that needs no refill. Taking that index moves
  // next to 103, which asks for 1,003, so the window grows to 1,103.
  w.content.next = 102;
  std::uint64_t counter = w.change_counter;
  auto index = w.next_unused_index();
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, 102u);
  EXPECT_EQ(w.content.next, 103u);
  EXPECT_EQ(w.content.programs.size(), 1103u);
  // Taking an index does not save by itself; the flag stays up for a later save.
  EXPECT_TRUE(w.dirty);
  EXPECT_EQ(w.change_counter, counter + 2);  // the extension and the index
}

TEST(ReceiveAddress, EncryptedWindowRunsOut) {
  Scratch dir;
  Data d = encrypted_data(1002);
  // Indexes 1,000 and 1,001 are the last two in the window, so two addresses can be given and the
  // third needs a key that the locked seed cannot supply.
  d.next = 1000;
  Wallet w(dir.wallet(), std::move(d), regtest());
  ASSERT_TRUE(w.finish_load());
  ASSERT_TRUE(w.new_receive_address("a"));
  ASSERT_TRUE(w.new_receive_address("b"));
  EXPECT_EQ(w.content.next, 1002u);
  std::string file = read_file(dir.wallet());
  std::uint64_t counter = w.change_counter;
  auto refused = w.new_receive_address("c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "No unused addresses are left. Send a payment or re-enter your passphrase to make more.");
  // A refusal must leave no trace: index, counter and file all stay as they were.
  EXPECT_EQ(w.content.next, 1002u);
  EXPECT_EQ(w.change_counter, counter);
  EXPECT_EQ(read_file(dir.wallet()), file);
}

TEST(Contacts, StoredTrimmedAndLowerCase) {
  Scratch dir;
  Wallet w(dir.wallet(), encrypted_data(10), regtest());
  ASSERT_TRUE(w.finish_load());
  std::string addr = w.address_of_index(3);
  std::string upper = addr;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The white space around both texts includes U+3000 and U+00A0, which plain ASCII trimming would
  // leave in place. The address is stored in lower case, so both spellings name one contact.
  ASSERT_TRUE(w.add_contact(" \t" + upper + "\xe3\x80\x80\n", "  Alice \xc2\xa0"));
  EXPECT_EQ(w.contacts_list(),
            (std::vector<std::pair<std::string, std::string>>{{addr, "Alice"}}));
  EXPECT_FALSE(w.dirty);
  EXPECT_EQ(read_wallet_json(read_file(dir.wallet()))->contacts.at(addr), "Alice");

  std::uint64_t counter = w.change_counter;
  // Adding a known address replaces its name instead of making a second entry, and it still counts
  // as a change.
  ASSERT_TRUE(w.add_contact(addr, "Alice B."));
  ASSERT_TRUE(w.add_contact(w.address_of_index(1), ""));  // an empty name is a name
  auto list = w.contacts_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_LT(list[0].first, list[1].first);
  for (const auto& [a, n] : list) EXPECT_EQ(n, a == addr ? "Alice B." : "");
  EXPECT_EQ(w.change_counter, counter + 2);
}

TEST(Contacts, RemovingOneRaisesTheCounterAndSaves) {
  Scratch dir;
  Wallet w(dir.wallet(), encrypted_data(10), regtest());
  ASSERT_TRUE(w.finish_load());
  const std::string addr = w.address_of_index(3);
  ASSERT_TRUE(w.add_contact(addr, "Alice"));
  const std::uint64_t counter = w.change_counter;

  // The history is rebuilt when the counter moves, so a removed name must move it.
  ASSERT_TRUE(w.remove_contact(addr));
  EXPECT_TRUE(w.contacts_list().empty());
  EXPECT_EQ(w.change_counter, counter + 1);
  EXPECT_TRUE(read_wallet_json(read_file(dir.wallet()))->contacts.empty());

  // A second removal finds nothing, changes nothing and saves again.
  std::filesystem::remove(dir.wallet());
  ASSERT_TRUE(w.remove_contact(addr));
  EXPECT_EQ(w.change_counter, counter + 1);
  EXPECT_TRUE(std::filesystem::exists(dir.wallet()));

  // A failed save is returned; the contact is gone from memory all the same.
  ASSERT_TRUE(w.add_contact(addr, "Alice"));
  const std::filesystem::path path = w.path;
  // The folder "missing" does not exist, so the file cannot be created there and the save fails.
  w.path = dir.wallet().parent_path() / "missing" / "wallet.dat";
  auto failed = w.remove_contact(addr);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Cannot save wallet: ")) << failed.error();
  EXPECT_TRUE(w.contacts_list().empty());
  w.path = path;
}

TEST(Contacts, RefusedAddressesChangeNothing) {
  Scratch dir;
  Wallet w(dir.wallet(), encrypted_data(10), regtest());
  ASSERT_TRUE(w.finish_load());
  // The same key under another network's prefix is a well-formed address, so the refusal can name
  // the network rather than a typing error.
  std::string main_addr = encode_address("klov", w.key_hash_of_index(3));
  std::string typo = w.address_of_index(3);
  // Swaps in whichever of the two letters is not there, so the character always changes. Position
  // 10 lies behind the prefix "rklov1".
  typo[10] = typo[10] == 'q' ? 'p' : 'q';
  struct Case {
    std::string address, error;
  };
  const Case cases[] = {
      {main_addr,
       "This address belongs to a different network (expected one starting with rklov1)."},
      {typo, "That is not a valid Klov address. Check it for typing errors."},
      {"", "That is not a valid Klov address. Check it for typing errors."},
  };
  for (const auto& c : cases) {
    auto added = w.add_contact(c.address, "someone");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), c.error);
  }
  EXPECT_TRUE(w.contacts_list().empty());
  // Refused contacts must not move the counter, or the history would be rebuilt for nothing.
  EXPECT_EQ(w.change_counter, 0u);
}

}  // namespace
}  // namespace klov
