// The seed's encryption: the key derivation, unlocking and setting a passphrase.
#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "wallet_test_util.h"

namespace klov {
namespace {

using namespace wtest;

// Small costs for everything but the one test of the real ones.
constexpr KdfCost kQuick{64, 1};

// A saved Plain wallet with a full look-ahead window; nothing here derives keys.
Wallet plain_wallet(const Scratch& dir) {
  Wallet w(dir.wallet(), plain_data_full_window(), regtest());
  // seal_cost is what set_passphrase seals with; without this line the real costs would apply, 256
  // MiB for each derivation.
  w.seal_cost = kQuick;
  EXPECT_TRUE(w.save());
  return w;
}

Wallet encrypted_wallet(const Scratch& dir, std::string_view passphrase) {
  Wallet w = plain_wallet(dir);
  auto set = w.set_passphrase(std::nullopt, passphrase);
  EXPECT_TRUE(set) << set.error();
  return w;
}

// Refers into the wallet's content, so callers that go on to replace the seed copy the record
// first. std::get throws when the seed is plain.
const EncryptedSeed& record_of(const Wallet& w) { return std::get<EncryptedSeed>(w.content.seed); }

// What any outside tool does with the passphrase: Argon2id, then XChaCha20-Poly1305.
std::optional<Bytes> open_with_outside_tools(const EncryptedSeed& e, std::string_view passphrase) {
  // data holds the ciphertext with the 16-byte Poly1305 tag at its end, so it must be at least 16
  // bytes long; a sealed 32-byte seed takes 48.
  Bytes salt = test::hex(e.salt), nonce = test::hex(e.nonce), data = test::hex(e.data);
  std::uint8_t key[32];
  // The library takes passes before memory, the reverse of derive_seed_key. The 1 is the number of
  // lanes, which changes the key, so a seal made with another number would not open here.
  if (argon2id_hash_raw(e.passes, e.mem_kib, 1, passphrase.data(), passphrase.size(), salt.data(),
                        salt.size(), key, sizeof key) != ARGON2_OK)
    return std::nullopt;
  Bytes plain(data.size() - 16);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, data.data(),
                                                 data.size(), nullptr, 0, nonce.data(), key) != 0)
    return std::nullopt;
  return plain;
}

TEST(SeedKey, MatchesArgon2idOfTheReferenceLibrary) {
  struct Case {
    std::string_view pass;
    std::size_t salt_len;
    std::uint32_t mem_kib, passes;
  };
  // The first case sits on the lower limits, 8 bytes of salt, 8 KiB and one pass, and has an empty
  // passphrase; the last has non-ASCII bytes, which must go into the hash as they are.
  const Case cases[] = {{"", 8, 8, 1}, {"correct horse", 16, 64, 3}, {"\xc3\xa9t\xc3\xa9", 16, 256, 2}};
  for (const auto& c : cases) {
    Bytes salt(c.salt_len, 0x5A);
    auto key = derive_seed_key(as_bytes(c.pass), salt, c.mem_kib, c.passes);
    ASSERT_TRUE(key) << key.error();
    std::uint8_t ref[32];
    ASSERT_EQ(argon2id_hash_raw(c.passes, c.mem_kib, 1, c.pass.data(), c.pass.size(), salt.data(),
                                salt.size(), ref, 32),
              ARGON2_OK);
    EXPECT_EQ(to_hex(key->view()), to_hex(ByteView(ref, 32)));
  }
}

TEST(SeedKey, Refusals) {
  struct Case {
    std::size_t salt_len;
    std::uint32_t mem_kib, passes;
    std::string error;
  };
  // Cases with two faults fix the order of the checks: memory before passes (4 KiB with 0 passes)
  // and passes before salt (0 passes with 7 bytes). The upper ones lie just past 4 GiB, at 4194305
  // KiB, and at 101 passes.
  const Case cases[] = {
      {16, 7, 1, "memory cost is too small"},
      {16, 4, 0, "memory cost is too small"},  // memory is tested first
      {16, 8, 0, "time cost is too small"},
      {7, 8, 0, "time cost is too small"},
      {7, 8, 1, "salt is too short"},
      {0, 8, 1, "salt is too short"},
      {16, 4u * 1024 * 1024 + 1, 1, "memory cost is too large"},
      {16, 8, 101, "time cost is too large"},
  };
  for (const auto& c : cases) {
    auto key = derive_seed_key(as_bytes("pass"), Bytes(c.salt_len), c.mem_kib, c.passes);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), c.error);
  }
}

TEST(SeedBytes, OnlyThirtyTwo) {
  EXPECT_TRUE(seed_from_bytes(Bytes(32)));
  for (std::size_t n : {0, 31, 33, 64}) {
    auto s = seed_from_bytes(Bytes(n));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "wallet seed is damaged");
  }
}

TEST(UnlockSeed, PlainSeed) {
  Scratch dir;
  Wallet w = plain_wallet(dir);
  for (auto pass : {std::optional<std::string_view>{}, std::optional<std::string_view>{"ignored"}}) {
    auto s = w.unlock_seed(pass);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(to_hex(s->view()), kSeedHex);
  }
  // Upper-case digits are read as well.
  std::string upper(kSeedHex);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  w.content.seed = PlainSeed{SecretString(std::string_view(upper))};
  EXPECT_TRUE(w.unlock_seed(std::nullopt));
  // In turn: an odd number of digits, 31 bytes, 33 bytes, the right length with a character that
  // is not hex, and nothing.
  for (std::string bad : {std::string(63, 'a'), std::string(62, 'a'), std::string(66, 'a'),
                          std::string(63, 'a') + "g", std::string()}) {
    w.content.seed = PlainSeed{SecretString(std::string_view(bad))};
    auto s = w.unlock_seed(std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "wallet seed is damaged") << bad;
  }
}

TEST(UnlockSeed, EncryptedRecordFaults) {
  Scratch dir;
  Wallet w = encrypted_wallet(dir, "right passphrase");
  const EncryptedSeed good = record_of(w);
  // Puts an edited copy of the good record into the wallet, tries the right passphrase and puts
  // the good record back, so the edits do not add up. Gives "ok" or the error text.
  auto with = [&](auto edit) {
    EncryptedSeed e = good;
    edit(e);
    w.content.seed = e;
    auto s = w.unlock_seed("right passphrase");
    w.content.seed = good;
    return s ? std::string("ok") : s.error();
  };
  const std::string damaged = "wallet seed is damaged";
  // Changes a digit to a different one that is still valid hex, so decoding succeeds and only the
  // cryptographic check can object.
  auto flip = [](std::string& hex, std::size_t at) { hex[at] = hex[at] == '0' ? '1' : '0'; };
  EXPECT_EQ(with([](EncryptedSeed&) {}), "ok");
  // 46 digits are 23 bytes and the next case has 25; XChaCha20 takes a nonce of exactly 24.
  EXPECT_EQ(with([](EncryptedSeed& e) { e.nonce.resize(46); }), damaged);
  EXPECT_EQ(with([](EncryptedSeed& e) { e.nonce += "00"; }), damaged);
  EXPECT_EQ(with([](EncryptedSeed& e) { e.nonce[0] = 'x'; }), damaged);
  EXPECT_EQ(with([](EncryptedSeed& e) { e.salt.pop_back(); }), damaged);
  EXPECT_EQ(with([](EncryptedSeed& e) { e.data += "0"; }), damaged);
  EXPECT_EQ(with([](EncryptedSeed& e) { e.mem_kib = 4; }), "memory cost is too small");
  EXPECT_EQ(with([](EncryptedSeed& e) { e.passes = 0; }), "time cost is too small");
  EXPECT_EQ(with([](EncryptedSeed& e) { e.salt.resize(14); }), "salt is too short");
  // From here on the record can be decoded, but the tag no longer fits the key, nonce or
  // ciphertext. The tag cannot tell damage from a wrong passphrase, so both give the same message.
  EXPECT_EQ(with([&](EncryptedSeed& e) { flip(e.data, 10); }), "Wrong passphrase.");
  EXPECT_EQ(with([&](EncryptedSeed& e) { flip(e.data, 95); }), "Wrong passphrase.");  // the tag
  EXPECT_EQ(with([&](EncryptedSeed& e) { flip(e.salt, 0); }), "Wrong passphrase.");
  EXPECT_EQ(with([&](EncryptedSeed& e) { flip(e.nonce, 47); }), "Wrong passphrase.");
  // The seal was made with one pass; deriving with two gives another key.
  EXPECT_EQ(with([](EncryptedSeed& e) { e.passes = 2; }), "Wrong passphrase.");
  // 30 digits are 15 bytes, less than the tag alone. Such data, and none at all, is reported as a
  // wrong passphrase and not as damage.
  EXPECT_EQ(with([](EncryptedSeed& e) { e.data.resize(30); }), "Wrong passphrase.");
  EXPECT_EQ(with([](EncryptedSeed& e) { e.data.clear(); }), "Wrong passphrase.");
  // Upper-case hex in the record unlocks too.
  EXPECT_EQ(with([](EncryptedSeed& e) {
              for (auto* s : {&e.salt, &e.nonce, &e.data})
                for (char& c : *s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }),
            "ok");
}

TEST(UnlockSeed, PassphraseRules) {
  Scratch dir;
  Wallet w = encrypted_wallet(dir, "right passphrase");
  auto s = w.unlock_seed(std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "The wallet is locked. Enter your passphrase.");
  // An empty passphrase is tried like any other.
  s = w.unlock_seed("");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Wrong passphrase.");
  // The bytes count exactly: no trimming and no case folding.
  for (std::string_view near : {"right passphrase ", " right passphrase", "Right passphrase"}) {
    s = w.unlock_seed(near);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Wrong passphrase.");
  }
  s = w.unlock_seed("right passphrase");
  ASSERT_TRUE(s);
  EXPECT_EQ(to_hex(s->view()), kSeedHex);
}

// A seal made elsewhere, with other costs and even another length, opens as written.
TEST(UnlockSeed, RecordsOfOtherCostsAndLengths) {
  Scratch dir;
  Wallet w = plain_wallet(dir);
  // Builds a sealed record without set_passphrase: 16 salt bytes, 24 nonce bytes and a tag after
  // the ciphertext. The costs go into the record, where unlocking has to read them.
  auto seal = [&](ByteView plain, std::uint32_t mem_kib, std::uint32_t passes) {
    Bytes salt(16, 7), nonce(24, 9);
    auto key = derive_seed_key(as_bytes("outside tool"), salt, mem_kib, passes);
    EXPECT_TRUE(key);
    Bytes sealed(plain.size() + 16);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), plain.size(),
                                               nullptr, 0, nullptr, nonce.data(), key->data());
    return EncryptedSeed{to_hex(salt), to_hex(nonce), to_hex(sealed), mem_kib, passes};
  };
  Bytes seed = test_seed();
  // 128 KiB and 2 passes differ from the wallet's own seal_cost, so it opens only if the costs are
  // taken from the record.
  w.content.seed = seal(seed, 128, 2);
  auto s = w.unlock_seed("outside tool");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(to_hex(s->view()), kSeedHex);
  // The passphrase is right and the tag matches, but 31 bytes come out. The length is tested after
  // decryption, which is why the message is about damage.
  w.content.seed = seal(ByteView(seed).first(31), 8, 1);
  s = w.unlock_seed("outside tool");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "wallet seed is damaged");
}

TEST(SetPassphrase, LengthCountsCharacters) {
  struct Case {
    std::string pass;
    bool accepted;
  };
  // Bytes are not counted: seven é are 14 bytes and still too short, eight are enough. The limit
  // of 8 is thus on code points, as the 4-byte emoji show.
  const Case cases[] = {
      {"1234567", false},
      {"12345678", true},
      {"        ", true},  // blanks are characters like any other
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},  // 8 x é, 16 bytes
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false},         // 7 x é, 14 bytes
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac",
       false},  // 7 x €, 21 bytes
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
       "\xf0\x9f\x98\x80\xf0\x9f\x98\x80",
       false},  // 7 emoji, 28 bytes
      {"", false},
  };
  for (const auto& c : cases) {
    Scratch dir;
    Wallet w = plain_wallet(dir);
    auto set = w.set_passphrase(std::nullopt, c.pass);
    EXPECT_EQ(set.has_value(), c.accepted) << c.pass;
    if (!c.accepted) {
      EXPECT_EQ(set.error(), "Use a passphrase of at least 8 characters.");
      EXPECT_FALSE(w.seed_is_encrypted());
    }
  }
  // The length is tested before anything else, even the lock.
  Scratch dir;
  Wallet w = encrypted_wallet(dir, "right passphrase");
  // The wallet is locked and no old passphrase is given, yet the answer is about the length of the
  // new one.
  auto set = w.set_passphrase(std::nullopt, "short");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "Use a passphrase of at least 8 characters.");
}

TEST(SetPassphrase, PlainBecomesEncrypted) {
  Scratch dir;
  Wallet w = plain_wallet(dir);
  ASSERT_TRUE(w.set_passphrase("any old text is ignored", "new passphrase"));
  EXPECT_FALSE(w.dirty);
  auto file = read_wallet_json(read_file(dir.wallet()));
  ASSERT_TRUE(file);
  ASSERT_TRUE(std::holds_alternative<EncryptedSeed>(file->seed));
  const auto& e = std::get<EncryptedSeed>(file->seed);
  // Hex digits are two to a byte: 16 bytes of salt, 24 of nonce, and 48 of data, the 32-byte seed
  // plus the 16-byte tag.
  EXPECT_EQ(e.salt.size(), 32u);
  EXPECT_EQ(e.nonce.size(), 48u);
  EXPECT_EQ(e.data.size(), 96u);
  EXPECT_EQ(read_file(dir.wallet()).find("Plain"), std::string::npos);
  EXPECT_EQ(read_file(dir.wallet()).find(kSeedHex), std::string::npos);
  auto opened = open_with_outside_tools(e, "new passphrase");
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_hex(*opened), kSeedHex);
}

TEST(SetPassphrase, ChangingNeedsTheOldOne) {
  Scratch dir;
  Wallet w = encrypted_wallet(dir, "first passphrase");
  std::string file = read_file(dir.wallet());
  auto set = w.set_passphrase(std::nullopt, "second passphrase");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "The wallet is locked. Enter your passphrase.");
  set = w.set_passphrase("wrong passphrase", "second passphrase");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "Wrong passphrase.");
  EXPECT_EQ(read_file(dir.wallet()), file);
  EXPECT_TRUE(w.unlock_seed("first passphrase"));

  ASSERT_TRUE(w.set_passphrase("first passphrase", "second passphrase"));
  EXPECT_FALSE(w.unlock_seed("first passphrase"));
  auto s = w.unlock_seed("second passphrase");
  ASSERT_TRUE(s);
  EXPECT_EQ(to_hex(s->view()), kSeedHex);
}

TEST(SetPassphrase, SamePassphraseAgainSealsAfresh) {
  Scratch dir;
  Wallet w = encrypted_wallet(dir, "same passphrase");
  // A copy, because the next call replaces the record. A new salt gives a new key even for the
  // same passphrase, so the data differs as well as the nonce.
  EncryptedSeed first = record_of(w);
  ASSERT_TRUE(w.set_passphrase("same passphrase", "same passphrase"));
  EncryptedSeed second = record_of(w);
  EXPECT_NE(first.salt, second.salt);
  EXPECT_NE(first.nonce, second.nonce);
  EXPECT_NE(first.data, second.data);
}

// The window is filled while the seed is at hand.
TEST(SetPassphrase, FillsTheWindow) {
  Scratch dir;
  Wallet w = plain_wallet(dir);
  // Raises next by hand without deriving anything, so the window is short: 1002 programs where 500
  // + 1000 are due. The missing ones, 1002 to 1499, need the seed, which set_passphrase has in
  // hand.
  w.content.next = 500;
  ASSERT_TRUE(w.set_passphrase(std::nullopt, "a passphrase"));
  EXPECT_EQ(w.content.programs.size(), 1500u);
  Bytes seed = test_seed();
  EXPECT_EQ(w.content.programs[1499],
            to_hex(derive_key_hash(SeedView(seed.data(), 32), 1499).view()));
  EXPECT_EQ(read_wallet_json(read_file(dir.wallet()))->programs.size(), 1500u);
}

// A failed save leaves the passphrase that the file holds in force, not the new one.
TEST(SetPassphrase, FailedSaveKeepsThePreviousRecord) {
  Scratch dir;
  Wallet w = plain_wallet(dir);
  // A directory in the place of the temporary file makes the save fail.
  fs::create_directory(dir.path() / "wallet.tmp");
  auto set = w.set_passphrase(std::nullopt, "new passphrase");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "Cannot save wallet: Is a directory");
  EXPECT_FALSE(w.seed_is_encrypted());
  EXPECT_TRUE(w.unlock_seed(std::nullopt));

  fs::remove(dir.path() / "wallet.tmp");
  ASSERT_TRUE(w.set_passphrase(std::nullopt, "first passphrase"));
  EncryptedSeed before = record_of(w);
  fs::create_directory(dir.path() / "wallet.tmp");
  // This time the wallet is already encrypted: the old record must come back whole, salt and nonce
  // included, or the file and the memory would need different passphrases.
  set = w.set_passphrase("first passphrase", "second passphrase");
  ASSERT_FALSE(set);
  EXPECT_EQ(record_of(w), before);
  EXPECT_TRUE(w.unlock_seed("first passphrase"));
}

TEST(SetPassphrase, EncryptedWalletLoadsWithoutThePassphrase) {
  Scratch dir;
  { encrypted_wallet(dir, "some passphrase"); }
  // Addresses and the program index come from the programs stored in the file, so no seed is
  // needed; 1002 is next (2) plus the look-ahead of 1000.
  auto w = Wallet::load(dir.wallet(), regtest());
  ASSERT_TRUE(w) << w.error();
  EXPECT_TRUE(w->seed_is_encrypted());
  EXPECT_EQ(w->program_index.size(), 1002u);
  EXPECT_EQ(w->own_addresses().size(), 2u);
}

// The one test with the real costs (256 MiB, 3 passes), each unlock paying for them.
TEST(SetPassphrase, SlowRealCostsOpenWithOutsideTools) {
  Scratch dir;
  Wallet w(dir.wallet(), plain_data_full_window(), regtest());
  ASSERT_TRUE(w.set_passphrase(std::nullopt, "real passphrase"));
  const auto& e = record_of(w);
  EXPECT_EQ(e.mem_kib, 262144u);
  EXPECT_EQ(e.passes, 3u);
  std::string file = read_file(dir.wallet());
  EXPECT_NE(file.find("\"mem_kib\":262144,\"passes\":3}"), std::string::npos);
  auto opened = open_with_outside_tools(e, "real passphrase");
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_hex(*opened), kSeedHex);
  auto s = w.unlock_seed("real passphrase");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(to_hex(s->view()), kSeedHex);
}

}  // namespace
}  // namespace klov
