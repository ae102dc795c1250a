// Wallet::load and Wallet::save: first start, migrations, refusals, durability.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "odd_files.h"
#include "wallet/file_io.h"
#include "wallet_test_util.h"

namespace klov {
namespace {

using namespace wtest;
using namespace std::string_literals;

// Runs load and save against real files and compares what is then on disk, byte for byte where the
// text is known. Most tests build a Data, turn it into JSON with json_of, put that at the wallet's
// path and load it. A refused load has to leave the path as it was, while an accepted one writes
// the wallet back in format 3. Saves pass through wallet.tmp beside the wallet, so a folder, pipe
// or link placed there makes them fail on demand. The tests of delayed saving hand in times
// counted from last_save instead of sleeping, and the last test kills a child process in the
// middle of its saves.
TEST(WalletLoad, FirstStartWritesAFreshWallet) {
  Scratch dir;
  auto w = Wallet::load(dir.wallet(), regtest());
  ASSERT_TRUE(w) << w.error();
  EXPECT_FALSE(w->dirty);
  EXPECT_EQ(mode_of(dir.wallet()), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "wallet.tmp"));

  std::string text = read_file(dir.wallet());
  auto d = read_wallet_json(text);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->format, 3u);
  EXPECT_EQ(d->network, "regtest");
  ASSERT_TRUE(std::holds_alternative<PlainSeed>(d->seed));
  std::string_view seed = std::get<PlainSeed>(d->seed).hex.view();
  EXPECT_EQ(seed.size(), 64u);
  EXPECT_EQ(seed.find_first_not_of("0123456789abcdef"), std::string_view::npos);
  EXPECT_EQ(d->next, 2u);
  EXPECT_EQ(d->receive, 1u);
  EXPECT_EQ(d->labels, (std::map<std::uint32_t, std::string>{{0, "Mining"}, {1, "Your address"}}));
  // Two used indexes plus a look-ahead of 1000 give 1002 programs, so 1001 is the last index that
  // the lookup below can find.
  ASSERT_EQ(d->programs.size(), 1002u);
  for (const auto& p : d->programs) {
    // 28 bytes written as hex are 56 digits.
    ASSERT_EQ(p.size(), 56u);
    ASSERT_EQ(p.back(), '0');  // the low four bits of every KeyHash are clear
  }
  EXPECT_EQ(w->program_index.size(), 1002u);
  EXPECT_EQ(w->program_index.at(w->key_hash_of_index(1001)), 1001u);
  auto s = w->unlock_seed(std::nullopt);
  ASSERT_TRUE(s);
  // The program is derived again from the seed that was saved, so this ties the stored list to the
  // stored seed.
  EXPECT_EQ(d->programs[5], to_hex(derive_key_hash(SeedView(s->data(), 32), 5).view()));

  // Loading again, with nothing changed in between, writes the same bytes.
  auto again = Wallet::load(dir.wallet(), regtest());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_file(dir.wallet()), text);

  // A second first start elsewhere has another seed.
  Scratch other;
  auto w2 = Wallet::load(other.wallet(), regtest());
  ASSERT_TRUE(w2);
  EXPECT_NE(read_file(other.wallet()).substr(0, 120), text.substr(0, 120));
}

TEST(WalletLoad, RefusalsLeaveTheFileAsItWas) {
  Transaction tx = sample_tx(1);
  std::string txid = hash_to_hex(tx.txid());
  // Starts from a wallet that loads and applies the case's edit to it, so the refusal can be
  // traced to that edit.
  auto changed = [](auto edit) {
    Data d = encrypted_data();
    edit(d);
    return json_of(d);
  };
  std::string upper_txid = txid;
  for (char& c : upper_txid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string newer = "This wallet was made by a newer version of Klov.";
  const std::string damaged = "wallet file is damaged";
  struct Case {
    std::string name, text, error;
  };
  // The limits are met closely. 54 digits are 27 bytes, one short of a program, and format 1 wants
  // 32 bytes, so 28 are refused there. Receive 1002 is one past the last index, 1001. In the last
  // case next is 4294966297; adding the look-ahead of 1000 gives 4294967297, which would wrap to 1
  // in 32 bits.
  const Case cases[] = {
      {"format 0", changed([](Data& d) { d.format = 0; }), newer},
      {"format 4", changed([](Data& d) { d.format = 4; }), newer},
      {"other network", changed([](Data& d) { d.network = "main"; }),
       "This wallet belongs to a different network."},
      {"network in another case", changed([](Data& d) { d.network = "Regtest"; }),
       "This wallet belongs to a different network."},
      {"format 2 encrypted", changed([](Data& d) { d.format = 2; }),
       "This wallet was made by a test version of Klov (0.2.0) and has a passphrase. Open it in "
       "0.2.0, write down the recovery phrase, and restore from that here. The wallet file has "
       "not been changed."},
      {"program not hex", changed([](Data& d) { d.programs[7][3] = 'g'; }), damaged},
      {"program odd", changed([](Data& d) { d.programs[7].pop_back(); }), damaged},
      {"program 27 bytes", changed([](Data& d) { d.programs[7].resize(54); }), damaged},
      {"format 1 program of 28 bytes", changed([](Data& d) { d.format = 1; }), damaged},
      {"raw with a byte left over",
       changed([&](Data& d) {
         // One more byte after a complete transaction: decoding has to use up the whole of raw,
         // not just find a transaction at its start.
         WalletTx r = record_of(tx);
         r.raw += "00";
         d.txs[txid] = r;
       }),
       damaged},
      {"raw not hex", changed([&](Data& d) { d.txs[txid] = WalletTx{"0x", {}, 1, {}, false, ""}; }),
       damaged},
      {"txid key of 63 digits", changed([&](Data& d) { d.txs[txid.substr(1)] = record_of(tx); }),
       damaged},
      {"one txid under two keys",
       changed([&](Data& d) {
         // The keys differ as text but name the same hash once the hex is read, so the duplicate
         // shows only after decoding.
         d.txs[txid] = record_of(tx);
         d.txs[upper_txid] = record_of(tx);
       }),
       damaged},
      {"receive past the programs", changed([](Data& d) { d.receive = 1002; }), damaged},
      {"label past the programs", changed([](Data& d) { d.labels[5000] = "far"; }), damaged},
      {"no program for the miner", changed([](Data& d) {
         d.programs.clear();
         // A label without a program is a fault of its own, tested just above, so the labels go as
         // well.
         d.labels.clear();
         d.receive = 0;
       }),
       damaged},
      {"next without room for the look-ahead",
       changed([](Data& d) { d.next = 0xFFFFFFFFu - 998; }), damaged},
  };
  for (const auto& c : cases) {
    Scratch dir;
    write_file(dir.wallet(), c.text);
    auto w = Wallet::load(dir.wallet(), regtest());
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error(), c.error) << c.name;
    // Comparing the whole text also shows that a refused older format is not partly migrated on
    // disk.
    EXPECT_EQ(read_file(dir.wallet()), c.text) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "wallet.tmp")) << c.name;
  }
}

TEST(WalletLoad, DamagedJsonNamesThePath) {
  struct Case {
    std::string text, fault;
  };
  const Case cases[] = {
      {"", "unexpected end of the file at line 1 column 1"},
      {"  \n ", "unexpected end of the file at line 2 column 2"},
      {"{\"format\":3}", "missing key \"network\" in the wallet at line 1 column 12"},
      {json_of(encrypted_data(2)) + "x", "trailing characters after the wallet"},
  };
  for (const auto& c : cases) {
    Scratch dir;
    write_file(dir.wallet(), c.text);
    auto w = Wallet::load(dir.wallet(), regtest());
    ASSERT_FALSE(w);
    // Only the start and the end of the message are compared, so the last case can leave out its
    // position, which depends on the length of the generated JSON.
    EXPECT_TRUE(w.error().starts_with(dir.wallet().string() + " is damaged (" + c.fault))
        << w.error();
    EXPECT_TRUE(w.error().ends_with("). It has not been changed. Restore it from a backup."))
        << w.error();
    EXPECT_EQ(read_file(dir.wallet()), c.text);
  }
}

TEST(WalletLoad, DamagedPlainSeedWhenTheWindowNeedsIt) {
  // Three ways not to be a 32-byte seed: 63 digits are an odd number, 62 make 31 bytes, and 64
  // times x has the right length but is not hex.
  for (std::string seed : {std::string(63, 'a'), std::string(62, 'a'), std::string(64, 'x')}) {
    Scratch dir;
    Data d = Data::fresh("regtest", test_seed());
    d.seed = PlainSeed{SecretString(std::string_view(seed))};
    std::string text = json_of(d);
    write_file(dir.wallet(), text);
    auto w = Wallet::load(dir.wallet(), regtest());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "wallet seed is damaged");
    EXPECT_EQ(read_file(dir.wallet()), text);
  }
}

TEST(WalletLoad, UnreadablePathsAreNotReplaced) {
  Scratch dir;
  // A folder where the file should be.
  fs::create_directory(dir.wallet());
  auto w = Wallet::load(dir.wallet(), regtest());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Cannot read wallet: Is a directory");
  EXPECT_TRUE(fs::is_directory(dir.wallet()));

  // A link to nowhere: something is there, so no fresh wallet takes its place.
  Scratch dir2;
  fs::create_symlink(dir2.path() / "gone.dat", dir2.wallet());
  // Opening the link gives the same "No such file" as a real first start, so that error alone
  // cannot decide whether to create a wallet; the load has to notice the link itself.
  w = Wallet::load(dir2.wallet(), regtest());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Cannot read wallet: No such file or directory");
  EXPECT_TRUE(fs::is_symlink(dir2.wallet()));
  // A fresh wallet written through the link would have turned up here.
  EXPECT_FALSE(fs::exists(dir2.path() / "gone.dat"));

  // A file where a folder of the path should be.
  write_file(dir2.path() / "plain", "x");
  // "Not a directory" is not taken for a missing wallet either.
  w = Wallet::load(dir2.path() / "plain" / "wallet.dat", regtest());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Cannot read wallet: Not a directory");
}

// A device, pipe or socket may never end and a huge file would take the memory: refused
// before a byte is read, and left there.
TEST(WalletLoad, SomethingOtherThanAFileIsDamaged) {
  std::vector<test::OddFile> cases = test::odd_files(kWalletMaxBytes);
  // Two links in a row: the check has to judge what the path finally leads to, not the first link
  // or its target.
  cases.push_back({"link to a link to /dev/zero",
                   [](const fs::path& p) {
                     fs::create_symlink("/dev/zero", p.parent_path() / "zero");
                     fs::create_symlink(p.parent_path() / "zero", p);
                     return true;
                   },
                   FileReadError::Kind::NotRegular});
  for (const test::OddFile& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    ASSERT_TRUE(c.make(dir.wallet()));
    const auto status = fs::status(dir.wallet());
    // The size is noted for regular files alone, since what file_size does with a pipe or device
    // is up to the implementation.
    const auto size = fs::is_regular_file(status) ? fs::file_size(dir.wallet()) : 0;
    auto w = Wallet::load(dir.wallet(), regtest());
    ASSERT_FALSE(w);
    // The number is the limit kWalletMaxBytes spelled out, so changing that constant means
    // changing this text. A System refusal is the folder case, which has a message without the
    // path.
    const std::string fault = c.refusal == FileReadError::Kind::NotRegular
                                  ? "not a regular file"
                                  : "larger than 1073741824 bytes";
    EXPECT_EQ(w.error(), c.refusal == FileReadError::Kind::System
                             ? "Cannot read wallet: Is a directory"
                             : dir.wallet().string() + " is damaged (" + fault +
                                   "). It has not been changed. Restore it from a backup.");
    // Type and size stand in for the content, because reading a device such as /dev/zero back
    // would never end.
    EXPECT_EQ(fs::status(dir.wallet()).type(), status.type());
    if (fs::is_regular_file(status)) {
      EXPECT_EQ(fs::file_size(dir.wallet()), size);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "wallet.tmp"));
  }
}

// The trail grows by one block at a time and never past 300; a longer one in a file
// keeps its newest 300 entries.
TEST(WalletLoad, LongTrailIsCutToThreeHundred) {
  // 300 entries are exactly the limit and stay whole, 301 lose the oldest one and 1000 lose the
  // first 700.
  for (const std::size_t length : {300u, 301u, 1000u}) {
    Scratch dir;
    Data d = encrypted_data();
    for (std::uint32_t h = 0; h < length; ++h) {
      Hash32 id;
      // The height goes into the first four bytes, so no two entries share an id and a cut at the
      // wrong end cannot pass.
      std::memcpy(id.bytes.data(), &h, sizeof h);
      d.trail.push_back({h, hash_to_hex(id)});
    }
    // The shortest trail has 300 entries, so stepping back 300 from the end stays inside the
    // vector.
    const std::vector<TrailEntry> newest(d.trail.end() - 300, d.trail.end());
    write_file(dir.wallet(), json_of(d));
    auto w = Wallet::load(dir.wallet(), regtest());
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->content.trail, newest) << length;
    auto saved = read_wallet_json(read_file(dir.wallet()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->trail, newest) << length;
  }
}

TEST(WalletLoad, FormatOneProgramsAreCut) {
  Scratch dir;
  // The seed is sealed and load gets no passphrase, so the new programs can come only from the old
  // text, not from deriving them again.
  Data d = encrypted_data(0);
  d.format = 1;
  d.programs = {std::string(64, 'f'), "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
                std::string(56, '0') + "12345678"};
  write_file(dir.wallet(), json_of(d));
  auto w = Wallet::load(dir.wallet(), regtest());
  ASSERT_TRUE(w) << w.error();
  auto back = read_wallet_json(read_file(dir.wallet()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->format, 3u);
  // Each program is cut from 64 digits to 56, put in lower case, and its last digit set to 0. The
  // second one ends in ...01234567 after the cut and becomes ...01234560.
  EXPECT_EQ(back->programs, (std::vector<std::string>{
                                std::string(55, 'f') + "0",
                                "0123456789abcdef0123456789abcdef0123456789abcdef01234560",
                                std::string(56, '0')}));
  // Three programs stay three: without the seed the load cannot fill up the window.
  EXPECT_EQ(w->program_index.size(), 3u);
}

TEST(WalletLoad, FormatTwoPlainDerivesItsProgramsAgain) {
  Scratch dir;
  Data d = plain_data_full_window();
  // A plain format 2 wallet can be migrated because its seed is at hand. The same format with a
  // passphrase is refused in the test of refusals above.
  d.format = 2;
  d.next = 7;
  d.receive = 6;
  d.labels[6] = "six";
  d.contacts["rklov1x"] = "someone";
  write_file(dir.wallet(), json_of(d));
  auto w = Wallet::load(dir.wallet(), regtest());
  ASSERT_TRUE(w) << w.error();
  const auto& c = w->content;
  EXPECT_EQ(c.format, 3u);
  // The window follows next, not the list found in the file: 7 plus 1000 makes 1007 programs, the
  // last at index 1006.
  ASSERT_EQ(c.programs.size(), 7u + 1000u);
  Bytes seed = test_seed();
  EXPECT_EQ(c.programs[0], to_hex(derive_key_hash(SeedView(seed.data(), 32), 0).view()));
  EXPECT_EQ(c.programs[1006], to_hex(derive_key_hash(SeedView(seed.data(), 32), 1006).view()));
  EXPECT_EQ(c.next, 7u);
  EXPECT_EQ(c.receive, 6u);
  EXPECT_EQ(c.labels.at(6), "six");
  EXPECT_EQ(c.contacts.at("rklov1x"), "someone");
}

TEST(WalletLoad, UnknownKeysAreGoneAfterTheLoad) {
  Scratch dir;
  Transaction tx = sample_tx(2);
  Data d = encrypted_data(3);
  d.txs[hash_to_hex(tx.txid())] = record_of(tx);
  std::string clean = json_of(d);
  std::string text = clean;
  // The ASSERT inside returns from the lambda only. The test would run on with the text unchanged,
  // and that failure would still be reported.
  auto insert_after = [&](std::string_view anchor, std::string_view extra) {
    auto at = text.find(anchor);
    ASSERT_NE(at, std::string::npos);
    text.insert(at + anchor.size(), extra);
  };
  // The extra keys go in at three depths: the wallet itself, the sealed seed and a transaction
  // record. Reading skips them, and the write during the load brings the file back to the clean
  // text.
  insert_after("{\"format\":3,", "\"future\":{\"x\":[1,2]},");
  insert_after("\"Encrypted\":{", "\"kdf\":\"argon2id\",");
  insert_after("\"dead\":false,", "\"seen_by\":[],");
  write_file(dir.wallet(), text);
  auto w = Wallet::load(dir.wallet(), regtest());
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(read_file(dir.wallet()), clean);
}

TEST(WalletLoad, ShortTransactionRecordsAndDecodedTransactions) {
  Scratch dir;
  Transaction tx = sample_tx(3);
  std::string txid = hash_to_hex(tx.txid());
  Data d = encrypted_data(3);
  std::string text = json_of(d);
  // The 8 is the length of the empty "txs":{} that is replaced. The record gives just time and
  // raw, so the other fields have to take their defaults.
  text.replace(text.find("\"txs\":{}"), 8,
               "\"txs\":{\"" + txid + "\":{\"time\":9,\"raw\":\"" + to_hex(tx.encode_full()) +
                   "\"}}");
  write_file(dir.wallet(), text);
  auto w = Wallet::load(dir.wallet(), regtest());
  ASSERT_TRUE(w) << w.error();
  const WalletTx& r = w->content.txs.at(txid);
  EXPECT_EQ(r.height, std::nullopt);
  EXPECT_EQ(r.fee, std::nullopt);
  EXPECT_FALSE(r.dead);
  EXPECT_EQ(r.note, "");
  EXPECT_EQ(r.time, 9u);
  ASSERT_EQ(w->decoded_txs.size(), 1u);
  // The load decodes raw into this map under the binary txid; the content keeps the hex text under
  // the hex txid.
  EXPECT_EQ(w->decoded_txs.at(tx.txid()), tx);
}

// Awkward texts everywhere; the file comes back exactly as the program wrote it.
TEST(WalletLoad, AwkwardWalletRoundTripsByteForByte) {
  Scratch dir;
  Data d = encrypted_data(40);
  // The s suffix on the second text keeps what follows its nul byte. Without it the string would
  // end there and the control characters would go untested.
  const std::string texts[] = {
      "quote \" backslash \\ slash /",
      "nul \0 bell \a tab \t lf \n cr \r esc \x1b unit \x1f"s,
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe6\x97\xa5\xe6\x9c\xac \xd7\xa9",
      "\xef\xbb\xbf bom, \xe2\x80\xae bidi, \xc2\xa0 nbsp",
      "",
  };
  std::uint32_t i = 2;
  for (const auto& t : texts) {
    d.labels[i] = t;
    // The text is part of the key, so the five contacts stay apart and the awkward characters are
    // tested as JSON keys as well as values.
    d.contacts["rklov1" + t] = t + "!";
    Transaction tx = sample_tx(i);
    WalletTx r = record_of(tx);
    r.note = t;
    r.fee = i * 1000;
    r.height = i;
    d.txs[hash_to_hex(tx.txid())] = r;
    // Trail ids are carried as plain text: i runs from 2 to 6, and the last gives 64 times g,
    // which is not hex and still has to come back unchanged.
    d.trail.push_back({i, std::string(64, static_cast<char>('a' + i))});
    ++i;
  }
  d.next = 30;
  d.receive = 6;
  std::string text = json_of(d);
  write_file(dir.wallet(), text);
  auto w = Wallet::load(dir.wallet(), regtest());
  ASSERT_TRUE(w) << w.error();
  // The seed is sealed and the file is already in format 3, so the load has nothing to add and its
  // own write must reproduce the text.
  EXPECT_EQ(read_file(dir.wallet()), text);
  ASSERT_TRUE(w->save());
  EXPECT_EQ(read_file(dir.wallet()), text);
  auto again = Wallet::load(dir.wallet(), regtest());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->content.labels, d.labels);
  EXPECT_EQ(again->content.contacts, d.contacts);
  EXPECT_EQ(again->content.txs, d.txs);
}

TEST(WalletSave, FailureKeepsDirtyAndTheOldFile) {
  Scratch dir;
  write_file(dir.wallet(), json_of(encrypted_data()));
  auto w = Wallet::load(dir.wallet(), regtest());
  ASSERT_TRUE(w);
  std::string before = read_file(dir.wallet());
  // wallet.tmp cannot be created when a folder stands in its place (this holds for root
  // too, unlike permissions).
  fs::create_directory(dir.path() / "wallet.tmp");
  w->content.labels[3] = "changed";
  w->dirty = true;
  // last_save marks the last save that worked, and save_if_dirty counts from it, so a failed
  // attempt must not move it.
  auto last = w->last_save;
  auto saved = w->save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Cannot save wallet: Is a directory");
  EXPECT_TRUE(w->dirty);
  EXPECT_EQ(w->last_save, last);
  EXPECT_EQ(read_file(dir.wallet()), before);

  fs::remove(dir.path() / "wallet.tmp");
  // Nor does a pipe there hold the save.
  ASSERT_EQ(::mkfifo((dir.path() / "wallet.tmp").c_str(), 0600), 0);
  // The pipe has no reader. An ordinary open for writing would wait for one, while an open that
  // does not wait fails with this error.
  saved = w->save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Cannot save wallet: No such device or address");
  EXPECT_EQ(read_file(dir.wallet()), before);
  fs::remove(dir.path() / "wallet.tmp");
  // With the obstacle gone the same object saves: the change stayed in memory through both
  // failures.
  ASSERT_TRUE(w->save());
  EXPECT_FALSE(w->dirty);
  EXPECT_NE(read_file(dir.wallet()).find("\"changed\""), std::string::npos);
}

TEST(WalletSave, FilesArePrivate) {
  Scratch dir;
  write_file(dir.wallet(), json_of(encrypted_data()));
  ::chmod(dir.wallet().c_str(), 0644);
  // A leftover wallet.tmp that others may read is made private before the seed goes in.
  write_file(dir.path() / "wallet.tmp", "old");
  ::chmod((dir.path() / "wallet.tmp").c_str(), 0666);
  // The load writes the wallet itself, so both loose modes are already dealt with when it returns.
  auto w = Wallet::load(dir.wallet(), regtest());
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(mode_of(dir.wallet()), 0600u);

  // A planted link at wallet.tmp is not followed.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "wallet.tmp");
  auto saved = w->save();
  // The system reports a refused link as too many levels of links. The missing target below shows
  // that nothing was written through it.
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Cannot save wallet: Too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(WalletSave, DelayedSaveWaitsFiveWholeSeconds) {
  Scratch dir;
  write_file(dir.wallet(), json_of(encrypted_data()));
  auto w = Wallet::load(dir.wallet(), regtest());
  ASSERT_TRUE(w);
  using std::chrono::milliseconds;
  w->dirty = true;
  w->save_if_dirty(w->last_save + milliseconds(4900));
  EXPECT_TRUE(w->dirty);
  // Exactly five seconds is enough; the 4900 ms above are not, so the bound itself counts as due.
  w->save_if_dirty(w->last_save + milliseconds(5000));
  EXPECT_FALSE(w->dirty);
  // Not dirty: nothing to do however long ago the last save was.
  fs::create_directory(dir.path() / "wallet.tmp");
  w->save_if_dirty(w->last_save + milliseconds(60000));
  // A failed delayed save leaves dirty set for the next try.
  w->dirty = true;
  // A delayed save hands no error back, so stderr is where the failure can be seen.
  testing::internal::CaptureStderr();
  // last_save has moved since the first calls, because the save at 5000 ms worked, so the 6000 ms
  // count from that one.
  w->save_if_dirty(w->last_save + milliseconds(6000));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot save wallet: Is a directory\n");
  EXPECT_TRUE(w->dirty);
}

// A full disk fails the delayed save at every pass of the sync thread, five a second: the
// line comes when the failure starts and again once a minute, and a save that works ends
// the failure, so the next one is told at once.
TEST(WalletSave, LastingFailurePrintsOneLineAMinute) {
  Scratch dir;
  write_file(dir.wallet(), json_of(encrypted_data()));
  auto w = Wallet::load(dir.wallet(), regtest());
  ASSERT_TRUE(w);
  using std::chrono::milliseconds;
  const fs::path tmp = dir.path() / "wallet.tmp";
  const std::string line = "Cannot save wallet: Is a directory\n";
  // The failure starts at 6000, so the next line is due at 66000, a minute later, and 65999 is
  // still a millisecond short. The save at 66400 works and moves last_save, so the two passes
  // after it count from there, and the first of them prints at once.
  const struct {
    int at_ms;  // after the last successful save
    bool room;  // whether the save can succeed
    bool printed;
  } passes[] = {
      {6000, false, true},  {6200, false, false}, {65999, false, false},
      {66000, false, true}, {66200, false, false}, {66400, true, false},
      {6000, false, true},  {6200, false, false},
  };
  for (const auto& pass : passes) {
    SCOPED_TRACE(pass.at_ms);
    // Neither call minds finding its work already done, so failing passes can follow one another.
    // After the pass that saves, the folder has to be made anew.
    if (pass.room) fs::remove(tmp);
    else fs::create_directory(tmp);
    // Needed on each pass, since a successful save clears the flag and the next call would then do
    // nothing.
    w->dirty = true;
    testing::internal::CaptureStderr();
    w->save_if_dirty(w->last_save + milliseconds(pass.at_ms));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), pass.printed ? line : "");
    EXPECT_EQ(w->dirty, !pass.room);
  }
}

// A child saves two different wallets in turn as fast as it can and is killed at a
// random moment; wallet.dat must always be one of the two, whole.
TEST(WalletSave, KilledWhileSavingLeavesTheOldOrTheNewFile) {
  Scratch dir;
  Data a = encrypted_data();
  // 300 records make the file longer, so each write takes more time and a kill is likelier to land
  // inside one.
  for (std::uint32_t i = 0; i < 300; ++i) {
    Transaction tx = sample_tx(i);
    a.txs[hash_to_hex(tx.txid())] = record_of(tx);
  }
  write_file(dir.wallet(), json_of(a));
  auto w = Wallet::load(dir.wallet(), regtest());
  ASSERT_TRUE(w) << w.error();
  // Read back after the load, because the load writes the file and its text is the one that
  // counts.
  std::string text_a = read_file(dir.wallet());
  w->content.labels[1] = "the other one";
  std::string text_b = json_of(w->content);
  ASSERT_NE(text_a, text_b);

  // A fixed seed gives the same delays on every run; where the child is at that moment still
  // varies.
  std::mt19937 rng(11);
  for (int round = 0; round < 25; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop by itself unless a save fails. _exit then ends it without
      // running destructors or the test framework's own shutdown on the parent's behalf.
      for (bool b = true;; b = !b) {
        // "Your address" has to be the label that text_a holds, or every second save would match
        // neither text.
        w->content.labels[1] = b ? "the other one" : "Your address";
        if (!w->save()) ::_exit(1);
      }
    }
    // The wait lies between 2 and just under 22 milliseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that stopped through _exit was not ended by a signal, so a failing save shows up
    // here instead of passing as a quiet round.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped saving on its own";
    // The child has been waited for, so nobody is writing any more and the file can be read at
    // rest.
    std::string now = read_file(dir.wallet());
    ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size();
    // The kill may leave a half-written wallet.tmp, and the load has to get past it with its own
    // save. What it writes is also the file that the next round starts from.
    ASSERT_TRUE(Wallet::load(dir.wallet(), regtest())) << "round " << round;
  }
}

}  // namespace
}  // namespace klov
