// The recovery phrase, restoring from one, and backups of the wallet file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <functional>

#include "wallet/bip39.h"
#include "wallet_test_util.h"

namespace klov {
namespace {

using namespace wtest;

// Checks that a seed and its 24-word phrase convert both ways, that a restore swaps the wallet's
// contents after putting a copy of the old ones aside, and that a backup never lands on the wallet
// or the chain database. The restore and backup tests start from busy_wallet, which saves before
// it returns, so file and memory agree until a test changes one of them. The refusal tests run a
// table of inputs, compare the exact error text, and then compare the wallet file with what was
// read before the call. The cost here goes into seal_cost before a passphrase is set.
constexpr KdfCost kQuick{64, 1};

std::string phrase_of(ByteView seed) { return std::string(bip39::encode(seed).view()); }

// The 24-word phrase of 32 bytes other than the test seed.
Bytes other_seed() { return Bytes(32, 0x42); }

std::string upper(std::string s) {
  // toupper takes the value of an unsigned char, so the cast keeps a UTF-8 byte such as 0xC2 from
  // arriving as a negative number. In the default C locale such bytes come back unchanged, so the
  // multibyte blanks survive.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(RecoveryPhrase, TypedBackInAnySpacingAndCase) {
  Bytes seed = test_seed();
  std::string phrase = phrase_of(seed);
  std::string spaced;
  std::size_t word = 0;
  // The last three gaps are UTF-8 for the no-break space, the ideographic space and an em space
  // between two plain ones, so a parser that splits at ASCII blanks alone fails here.
  const char* gaps[] = {"  ", "\n", "\t ", "\r\n", "\xc2\xa0", "\xe3\x80\x80", " \xe2\x80\x83 "};
  for (std::size_t i = 0; i < phrase.size(); ++i) {
    // The 23 blanks run through the seven gaps three times and then use the first two again. The 7
    // below has to equal the number of gaps, or the index leaves the array.
    if (phrase[i] == ' ')
      spaced += gaps[word++ % 7];
    else
      spaced += phrase[i];
  }
  for (const std::string& typed :
       {phrase, upper(phrase), "\n  " + spaced + " \n", upper(spaced) + "\t"}) {
    auto got = parse_recovery_phrase(typed);
    ASSERT_TRUE(got) << typed << ": " << got.error();
    EXPECT_EQ(to_hex(got->view()), kSeedHex);
  }
}

TEST(RecoveryPhrase, Refusals) {
  std::string phrase = phrase_of(test_seed());
  std::string swapped = phrase;
  std::size_t first_blank = swapped.find(' ');
  std::string first = swapped.substr(0, first_blank);
  // Another listed word in first place keeps the count at 24 and all words known, which leaves the
  // checksum as the one thing to refuse. The choice between two words makes sure that the phrase
  // really changes.
  swapped.replace(0, first_blank, first == "zoo" ? "abandon" : "zoo");
  // 16 and 24 bytes are valid BIP-39 lengths giving 12 and 18 words, so these phrases decode, and
  // it is the wallet's own demand for 24 words that turns them away.
  std::string twelve = phrase_of(Bytes(16, 0x11));
  std::string eighteen = phrase_of(Bytes(24, 0x11));
  const std::string invalid = "That recovery phrase is not valid (";
  struct Case {
    std::string typed, error;
  };
  // A phrase that is valid BIP-39 but of another length gets the Klov message; one that fails
  // BIP-39 itself gets the reason in brackets. Words are counted from 1, so a bad last word is
  // word 24. Empty and all-blank input both count as 0 words.
  const Case cases[] = {
      {twelve, "A Klov recovery phrase has 24 words."},
      {eighteen, "A Klov recovery phrase has 24 words."},
      {swapped, invalid + "its checksum does not match)."},
      {"klov " + phrase.substr(first_blank + 1),
       invalid + "word 1 is not in the BIP-39 English word list)."},
      {phrase.substr(0, phrase.rfind(' ')) + " \xc3\xa9t\xc3\xa9",
       invalid + "word 24 is not in the BIP-39 English word list)."},
      {phrase + " abandon", invalid + "it has 25 words, not 12, 15, 18, 21 or 24)."},
      {"", invalid + "it has 0 words, not 12, 15, 18, 21 or 24)."},
      {" \n\t ", invalid + "it has 0 words, not 12, 15, 18, 21 or 24)."},
      // A stray byte is part of its word, not a break between words.
      {phrase.substr(0, first_blank) + "\xff" + phrase.substr(first_blank),
       invalid + "word 1 is not in the BIP-39 English word list)."},
  };
  for (const auto& c : cases) {
    auto got = parse_recovery_phrase(c.typed);
    ASSERT_FALSE(got) << c.typed;
    EXPECT_EQ(got.error(), c.error) << c.typed;
  }
}

// A plain seed is shown without a passphrase. Once one is set, leaving it out and getting it wrong
// give different errors, and the right one shows the same phrase as before, so sealing does not
// alter the seed.
TEST(RecoveryPhrase, ShownFromTheSeed) {
  Scratch dir;
  Wallet w(dir.wallet(), plain_data_full_window(), regtest());
  w.seal_cost = kQuick;
  auto shown = w.recovery_phrase(std::nullopt);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->view(), phrase_of(test_seed()));
  std::size_t blanks = 0;
  for (char c : shown->view()) blanks += c == ' ';
  // 24 words joined by single blanks contain 23 of them.
  EXPECT_EQ(blanks, 23u);

  ASSERT_TRUE(w.set_passphrase(std::nullopt, "phrase passphrase"));
  auto locked = w.recovery_phrase(std::nullopt);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "The wallet is locked. Enter your passphrase.");
  auto wrong = w.recovery_phrase("not the passphrase");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Wrong passphrase.");
  auto right = w.recovery_phrase("phrase passphrase");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->view(), phrase_of(test_seed()));
}

// A wallet with something of everything that a restore forgets.
Wallet busy_wallet(const Scratch& dir) {
  Data d = plain_data_full_window();
  // Index 9 is the last one below next, and both the receive address and a label sit on it. After
  // a restore next is 2 and receive 1, so neither may survive.
  d.next = 10;
  d.receive = 9;
  d.labels[9] = "shop";
  d.contacts["rklov1someone"] = "Someone";
  d.trail.push_back({5, std::string(64, 'a')});
  Transaction tx = sample_tx(4);
  WalletTx r = record_of(tx);
  r.note = "rent";
  d.txs[hash_to_hex(tx.txid())] = r;
  Wallet w(dir.wallet(), std::move(d), regtest());
  w.seal_cost = kQuick;
  // A failed ASSERT returns without a value, which does not compile in a function returning a
  // Wallet. EXPECT records the failure and the calling test runs on.
  EXPECT_TRUE(w.finish_load());
  EXPECT_TRUE(w.save());
  return w;
}

TEST(Restore, ReplacesTheWalletAndKeepsACopy) {
  Scratch dir;
  Wallet w = busy_wallet(dir);
  w.content.labels[9] = "changed since the last save";
  std::uint64_t counter = w.change_counter;
  std::string typed = upper(phrase_of(other_seed()));

  auto backup = w.restore(typed, regtest());
  ASSERT_TRUE(backup) << backup.error();
  // The copy holds the wallet as it was, unsaved change included.
  EXPECT_EQ(backup->parent_path(), dir.path());
  std::string name = backup->filename().string();
  EXPECT_TRUE(name.starts_with("wallet-replaced-") && name.ends_with(".dat")) << name;
  // The prefix has 16 characters and ".dat" has 4, so a name of 30 characters leaves substr(16,
  // 10), the ten digits of the time.
  std::uint64_t stamp = std::stoull(name.substr(16, name.size() - 20));
  // The subtraction is unsigned: a stamp in the future wraps round to a huge number and fails too,
  // so one comparison bounds both sides.
  EXPECT_LE(unix_now() - stamp, 60u);
  auto old = read_wallet_json(read_file(*backup));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->labels.at(9), "changed since the last save");
  EXPECT_EQ(old->contacts.size(), 1u);
  EXPECT_EQ(mode_of(*backup), 0600u);

  const Data& c = w.content;
  EXPECT_EQ(c.format, 3u);
  EXPECT_EQ(c.network, "regtest");
  ASSERT_TRUE(std::holds_alternative<PlainSeed>(c.seed));
  EXPECT_EQ(std::get<PlainSeed>(c.seed).hex.view(), to_hex(other_seed()));
  EXPECT_EQ(c.next, 2u);
  EXPECT_EQ(c.receive, 1u);
  EXPECT_EQ(c.labels, (std::map<std::uint32_t, std::string>{{0, "Mining"}, {1, "Your address"}}));
  EXPECT_TRUE(c.contacts.empty());
  EXPECT_TRUE(c.trail.empty());
  EXPECT_TRUE(c.txs.empty());
  EXPECT_TRUE(w.decoded_txs.empty());
  // next is 2 and the look-ahead is 1000, which makes 1002 programs. The hash of index 0 below
  // shows that they come from the new seed and were not carried over.
  ASSERT_EQ(c.programs.size(), 1002u);
  Bytes seed = other_seed();
  EXPECT_EQ(w.key_hash_of_index(0), derive_key_hash(SeedView(seed.data(), 32), 0));
  EXPECT_EQ(w.program_index.size(), 1002u);
  auto list = w.own_addresses();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].second, "Your address");
  EXPECT_EQ(list[1].second, "Mining");
  EXPECT_GT(w.change_counter, counter);
  // restore does its own saving: nothing is left dirty, and the file already equals the JSON of
  // the new content.
  EXPECT_FALSE(w.dirty);
  EXPECT_EQ(read_file(dir.wallet()), json_of(w.content));
}

// The sealed seed goes into the copy as it is, so the old passphrase is not asked for but is still
// needed to open that copy. The restored wallet starts out with a plain seed.
TEST(Restore, EncryptedWalletNeedsNoPassphrase) {
  Scratch dir;
  Wallet w = busy_wallet(dir);
  ASSERT_TRUE(w.set_passphrase(std::nullopt, "forgotten passphrase"));
  auto backup = w.restore(phrase_of(other_seed()), regtest());
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_FALSE(w.seed_is_encrypted());
  auto s = w.unlock_seed(std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(to_hex(s->view()), to_hex(other_seed()));
  auto old = read_wallet_json(read_file(*backup));
  ASSERT_TRUE(old);
  EXPECT_TRUE(std::holds_alternative<EncryptedSeed>(old->seed));
}

TEST(Restore, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(const Scratch&)> arrange;
    std::string phrase;
    std::string error;
  };
  const std::string good = phrase_of(other_seed());
  const Case cases[] = {
      {"bad phrase", [](const Scratch&) {}, "abandon abandon", 
       "That recovery phrase is not valid (it has 2 words, not 12, 15, 18, 21 or 24)."},
      {"short phrase", [](const Scratch&) {}, phrase_of(Bytes(16, 1)),
       "A Klov recovery phrase has 24 words."},
      {"save fails",
       [](const Scratch& dir) { fs::create_directory(dir.path() / "wallet.tmp"); }, good,
       "Cannot save wallet: Is a directory"},
      // Earlier copies under every name the next seconds could give: none is overwritten.
      {"copy name taken",
       [](const Scratch& dir) {
         // unix_now is read again on each pass, so even a slow loop ends with names reaching ten
         // seconds ahead.
         for (std::uint64_t t = unix_now(); t < unix_now() + 10; ++t)
           write_file(dir.path() / ("wallet-replaced-" + std::to_string(t) + ".dat"), "earlier");
       },
       good, "Could not back up the current wallet: File exists"},
  };
  for (const auto& c : cases) {
    Scratch dir;
    Wallet w = busy_wallet(dir);
    // This has to follow busy_wallet, whose own save would fail on a folder at wallet.tmp.
    c.arrange(dir);
    std::string file = read_file(dir.wallet());
    std::string memory = json_of(w.content);
    std::uint64_t counter = w.change_counter;
    auto backup = w.restore(c.phrase, regtest());
    ASSERT_FALSE(backup) << c.name;
    EXPECT_EQ(backup.error(), c.error) << c.name;
    EXPECT_EQ(json_of(w.content), memory) << c.name;
    EXPECT_EQ(w.change_counter, counter) << c.name;
    EXPECT_EQ(read_file(dir.wallet()), file) << c.name;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      std::string name = entry.path().filename().string();
      // When the save fails, a copy left over from the attempt would hold wallet JSON instead of
      // "earlier", so this also demands that a failed restore takes its own copy away again.
      if (name.starts_with("wallet-replaced-")) {
        EXPECT_EQ(read_file(entry.path()), "earlier");
      }
    }
  }
}

TEST(Backup, CopiesTheSavedFile) {
  Scratch dir;
  Wallet w = busy_wallet(dir);
  w.content.labels[9] = "unsaved";
  w.dirty = true;
  fs::path dest = dir.path() / "copy.dat";
  ASSERT_TRUE(w.backup_to(dest));
  // backup_to saves a dirty wallet first and copies the file afterwards, which is how the unsaved
  // label gets into the copy.
  EXPECT_FALSE(w.dirty);
  EXPECT_EQ(read_file(dest), read_file(dir.wallet()));
  EXPECT_NE(read_file(dest).find("unsaved"), std::string::npos);
  EXPECT_EQ(mode_of(dest), 0600u);

  // An existing file is replaced.
  write_file(dest, std::string(100000, 'x'));
  // Any x left behind the end of the new text would make the two files differ.
  ASSERT_TRUE(w.backup_to(dest));
  EXPECT_EQ(read_file(dest), read_file(dir.wallet()));
}

TEST(Backup, Refusals) {
  Scratch dir;
  Wallet w = busy_wallet(dir);
  std::string file = read_file(dir.wallet());
  const std::string itself = "Backup failed: the destination is the wallet file itself.";
  const std::string chain_db = "Backup failed: the destination is the block chain database.";
  write_file(dir.path() / "chain.db", "live database");
  // A hard link shares no path with the wallet, so comparing names cannot find it; the file's
  // identity has to be compared. wallet.tmp and chain.db-wal are the opposite case and are refused
  // by name, whether they exist or not.
  fs::create_hard_link(dir.wallet(), dir.path() / "hard.dat");
  fs::create_symlink(dir.wallet(), dir.path() / "soft.dat");
  fs::create_directory(dir.path() / "sub");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  struct Case {
    fs::path dest;
    std::string error;
  };
  const Case cases[] = {
      {dir.wallet(), itself},
      {dir.path() / "wallet.tmp", itself},
      {dir.path() / "sub" / ".." / "wallet.dat", itself},
      {dir.path() / "sub" / ".." / "wallet.tmp", itself},
      {dir.path() / "chain.db", chain_db},
      {dir.path() / "sub" / ".." / "chain.db-wal", chain_db},
      {dir.path() / "hard.dat", itself},
      {dir.path() / "soft.dat", itself},
      {dir.path() / "missing" / "copy.dat", "Backup failed: No such file or directory"},
      {dir.path() / "sub", "Backup failed: Is a directory"},
      // A pipe with no reader would hold the copy, and the wallet lock, for ever.
      {dir.path() / "pipe", "Backup failed: No such device or address"},
  };
  for (const auto& c : cases) {
    // A failed copy leaves the wallet saved and clean, so the flag is set again for each case.
    w.dirty = true;
    auto done = w.backup_to(c.dest);
    ASSERT_FALSE(done) << c.dest;
    EXPECT_EQ(done.error(), c.error) << c.dest;
    // This holds even where the save ran, because the content has not changed since busy_wallet
    // wrote it.
    EXPECT_EQ(read_file(dir.wallet()), file) << c.dest;
    // A refused destination is refused before the save; a failed copy comes after it.
    EXPECT_EQ(w.dirty, c.error == itself || c.error == chain_db) << c.dest;
  }
  EXPECT_EQ(read_file(dir.path() / "chain.db"), "live database");
  // A relative name of the wallet is the wallet too.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto done = w.backup_to("wallet.dat");
  // The old directory comes back before the result is checked: a failed ASSERT returns at once and
  // would leave later tests running inside the scratch directory.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), itself);
}

}  // namespace
}  // namespace klov
