#include "chain/store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace klov {
namespace {

using test::hex;

constexpr std::uint64_t kCache = 1 << 20;

// path is built from dir, so dir has to stay declared above it: members are initialized in
// declaration order. gtest constructs a new fixture for each test, so no test finds another's
// rows.
struct StoreTest : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path path = dir.path() / "chain.db";

  // Throws where the tests would assert, because a gtest ASSERT returns void and cannot stand in a
  // function that returns a Store. gtest reports the exception as a failure of the running test.
  Store open() {
    auto s = Store::open(path, kCache);
    if (!s) throw std::runtime_error("open failed: " + s.error().message);
    return std::move(*s);
  }
};

// A failed ASSERT leaves only this helper, not the calling test, which runs on with the failure
// recorded. Leaving before the commit drops tx and with it the rows already put.
void put_all(Store& s, std::string_view table, const std::vector<std::pair<Bytes, Bytes>>& rows,
             Durability d = Durability::Full) {
  auto tx = s.begin_write(d);
  ASSERT_TRUE(tx) << tx.error().message;
  for (const auto& [k, v] : rows) ASSERT_TRUE(tx->put(table, k, v));
  ASSERT_TRUE(tx->commit());
}

// Copies each key and value into owned Bytes while the visitor runs, so the rows outlive the
// transaction that ends on return. A failure is recorded and whatever was gathered so far is
// returned, possibly nothing.
std::vector<std::pair<Bytes, Bytes>> read_all(Store& s, std::string_view table) {
  std::vector<std::pair<Bytes, Bytes>> rows;
  auto rx = s.begin_read();
  EXPECT_TRUE(rx) << rx.error().message;
  if (!rx) return rows;
  auto walked = rx->for_each(table, [&](ByteView k, ByteView v) {
    rows.emplace_back(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
    return true;
  });
  EXPECT_TRUE(walked) << walked.error().message;
  return rows;
}

// Folds three outcomes into nullopt: no transaction, a failed get such as on a missing table, and
// an absent key. Comparing with an expected value catches all three, but nullopt alone does not
// prove that the key is absent. An empty stored value comes back as empty Bytes.
std::optional<Bytes> read_one(Store& s, std::string_view table, ByteView key) {
  auto rx = s.begin_read();
  if (!rx) return std::nullopt;
  auto got = rx->get(table, key);
  return got ? *got : std::nullopt;
}

// The log next to the main file; empty once everything has moved into the main file.
std::uintmax_t wal_size(std::filesystem::path db) {
  // += appends to the name without a separator, so chain.db becomes chain.db-wal, SQLite's name
  // for its write-ahead log. db is a copy, so the caller's path is unchanged. A missing log counts
  // as 0, like an emptied one.
  db += "-wal";
  return std::filesystem::exists(db) ? std::filesystem::file_size(db) : 0;
}

TEST_F(StoreTest, CreatesFileAndKeepsCommitsAcrossReopen) {
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    Store s = open();
    EXPECT_TRUE(std::filesystem::exists(path));
    put_all(s, "meta", {{hex("aa"), hex("0102")}});
  }
  // The first store has to be closed by now, hence the block above: opening a file that is still
  // held fails with AlreadyOpen.
  Store s = open();
  EXPECT_EQ(read_one(s, "meta", hex("aa")), hex("0102"));
  EXPECT_TRUE(s.check_integrity());
}

TEST_F(StoreTest, KeysSortByUnsignedBytesShorterFirst) {
  Store s = open();
  // 7f before 80 catches a comparison of signed bytes, and 00, 0000, 01 shows that a key comes
  // right after its own prefix and before the next larger byte.
  const char* sorted[] = {"", "00", "0000", "01", "0100", "7f", "80", "ff"};
  std::vector<std::pair<Bytes, Bytes>> rows;
  // Each key is stored as its own value too, so the walk below can tell whether a value came back
  // under the wrong key.
  for (const char* k : sorted) rows.push_back({hex(k), hex(k)});
  // After the reversal and the rotation by three the rows go in as 0100, 01, 0000, 00, the empty
  // key, ff, 80, 7f. That is neither ascending nor descending, so a walk in insertion order,
  // forwards or backwards, fails the test.
  std::reverse(rows.begin(), rows.end());
  std::rotate(rows.begin(), rows.begin() + 3, rows.end());
  put_all(s, "headers", rows);

  std::vector<std::string> seen;
  for (const auto& [k, v] : read_all(s, "headers")) {
    EXPECT_EQ(k, v);
    seen.push_back(to_hex(k));
  }
  EXPECT_EQ(seen, std::vector<std::string>(std::begin(sorted), std::end(sorted)));
}

TEST_F(StoreTest, WriteOperations) {
  Store s = open();
  auto tx = s.begin_write(Durability::Full);
  ASSERT_TRUE(tx);
  const Bytes a = hex("0a"), b = hex("0b"), c = hex("0c"), missing = hex("ee");
  ASSERT_TRUE(tx->put("coins", a, hex("01")));
  ASSERT_TRUE(tx->put("coins", a, hex("0202")));  // replaces
  ASSERT_TRUE(tx->put("coins", b, Bytes{}));      // empty, yet present
  ASSERT_TRUE(tx->put("coins", c, hex("03")));
  // Reads inside the transaction see its own uncommitted writes. get has three outcomes: an error,
  // nullopt for an absent key, and the value, which may be empty, so b and missing must answer
  // differently.
  EXPECT_EQ(tx->get("coins", a).value(), hex("0202"));
  EXPECT_EQ(tx->get("coins", b).value(), Bytes{});
  EXPECT_EQ(tx->get("coins", missing).value(), std::nullopt);
  // Four puts but three keys, because the second put on a replaced the first.
  EXPECT_EQ(tx->count("coins").value(), 3u);

  // take hands back the value and deletes the row in one step, so the second take finds nothing
  // and still succeeds.
  EXPECT_EQ(tx->take("coins", c).value(), hex("03"));
  EXPECT_EQ(tx->take("coins", c).value(), std::nullopt);
  EXPECT_TRUE(tx->remove("coins", b));
  // Removing an absent key counts as success, so a caller need not look first. Of the three rows,
  // c was taken and b removed, which leaves a.
  EXPECT_TRUE(tx->remove("coins", missing));
  EXPECT_EQ(tx->count("coins").value(), 1u);
  // A row in a second table of the same transaction, to show later that clearing coins does not
  // touch undo.
  ASSERT_TRUE(tx->put("undo", a, hex("09")));
  ASSERT_TRUE(tx->commit());

  auto tx2 = s.begin_write(Durability::Full);
  ASSERT_TRUE(tx2);
  EXPECT_TRUE(tx2->clear("coins"));
  EXPECT_EQ(tx2->count("coins").value(), 0u);
  ASSERT_TRUE(tx2->commit());

  auto rx = s.begin_read();
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->count("coins").value(), 0u);  // cleared, still there
  EXPECT_EQ(rx->get("undo", a).value(), hex("09"));
}

TEST_F(StoreTest, WalkStopsWhenVisitorSaysSo) {
  Store s = open();
  put_all(s, "blocks", {{hex("01"), {}}, {hex("02"), {}}, {hex("03"), {}}});
  auto rx = s.begin_read();
  ASSERT_TRUE(rx);
  int calls = 0;
  // The visitor returns true on its first call (1 < 2) and false on its second (2 < 2), so the
  // third row is not visited. Stopping early is a success for for_each, not an error.
  EXPECT_TRUE(rx->for_each("blocks", [&](ByteView, ByteView) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
  // A stopped walk leaves the table usable.
  EXPECT_EQ(rx->count("blocks").value(), 3u);
}

TEST_F(StoreTest, ReadOfMissingTableFailsAndWriteCreatesIt) {
  Store s = open();
  {
    auto rx = s.begin_read();
    ASSERT_TRUE(rx);
    auto opened = rx->open_table("undo");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, StoreError::Kind::Failed);
    EXPECT_NE(opened.error().message.find("undo"), std::string::npos);
    // A missing table is an error for each kind of read, so it cannot be mistaken for an empty
    // table or, in get, for an absent key.
    EXPECT_FALSE(rx->get("undo", hex("00")));
    EXPECT_FALSE(rx->count("undo"));
    EXPECT_FALSE(rx->for_each("undo", [](ByteView, ByteView) { return true; }));
  }
  {
    // Created and rolled back: the table is gone again, and can be made once more.
    auto tx = s.begin_write(Durability::Full);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->open_table("undo"));
    ASSERT_TRUE(tx->put("undo", hex("01"), hex("01")));
  }
  // The read transaction is a temporary that ends with this statement; held in a variable, it
  // would block the write below.
  EXPECT_FALSE(s.begin_read()->open_table("undo"));
  {
    auto tx = s.begin_write(Durability::Full);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->open_table("undo"));
    ASSERT_TRUE(tx->commit());
  }
  auto rx = s.begin_read();
  ASSERT_TRUE(rx);
  EXPECT_TRUE(rx->open_table("undo"));
  // Committing the bare creation is enough: the table now opens for reading and holds no rows.
  EXPECT_EQ(rx->count("undo").value(), 0u);
}

TEST_F(StoreTest, RefusesTableNamesOutsideTheAlphabet) {
  Store s = open();
  auto tx = s.begin_write(Durability::Full);
  ASSERT_TRUE(tx);
  // The names accepted below use lowercase letters and an underscore, up to 64 characters. This
  // list breaks that by emptiness, a capital, a hyphen, a quote, a digit and a length of 65.
  // sqlite_schema fits the alphabet and is refused all the same; it names SQLite's own schema
  // table.
  for (const std::string& name : std::vector<std::string>{"", "Headers", "a-b", "x\";drop", "t1",
                                                          "sqlite_schema", std::string(65, 'a')}) {
    auto opened = tx->open_table(name);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().kind, StoreError::Kind::Failed) << name;
  }
  // Same transaction as the refusals above: a refused name leaves it usable.
  EXPECT_TRUE(tx->open_table(std::string(64, 'a')));
  EXPECT_TRUE(tx->open_table("chain_meta"));
}

// Our own other connections (the log's copier, the coin reader) take the log's write lock
// for a moment when they find its header being rewritten; a write begun then waits.
TEST_F(StoreTest, AWriteWaitsForAMomentaryHoldOfTheLog) {
  Store s = open();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto tx = s.begin_write(Durability::Full);
  release.join();
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(tx->put("meta", hex("01"), hex("aa")));
  EXPECT_TRUE(tx->commit());
  sqlite3_close(other);
}

TEST_F(StoreTest, DroppedWriteTransactionLeavesNothing) {
  Store s = open();
  put_all(s, "meta", {{hex("01"), hex("aa")}});
  {
    // An overwrite, a new row and a clear, then the block ends without a commit. All three have to
    // be undone: 01 holds aa again and 02 does not exist.
    auto tx = s.begin_write(Durability::Lowered);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->put("meta", hex("01"), hex("bb")));
    ASSERT_TRUE(tx->put("meta", hex("02"), hex("cc")));
    ASSERT_TRUE(tx->clear("meta"));
  }
  EXPECT_EQ(read_all(s, "meta"), (std::vector<std::pair<Bytes, Bytes>>{{hex("01"), hex("aa")}}));
}

TEST_F(StoreTest, OneTransactionAtATime) {
  Store s = open();
  auto expect_in_use = [](const StoreError& e) {
    EXPECT_EQ(e.kind, StoreError::Kind::InUse);
    EXPECT_EQ(e.message, "Transaction still in use");
  };
  {
    auto tx = s.begin_write(Durability::Full);
    ASSERT_TRUE(tx);
    // A write, a read and a sync each need the store to themselves, so each is refused while tx is
    // alive. The refusals do not disturb tx, which goes on to commit through moved.
    expect_in_use(s.begin_write(Durability::Full).error());
    expect_in_use(s.begin_read().error());
    expect_in_use(s.sync_all().error());
    // Moving keeps the one transaction: the moved-from object owns nothing.
    WriteTxn moved = std::move(*tx);
    // Goes through the moved-from object and must fail without reaching the transaction. The
    // begin_read two lines on shows that the move did not free the store either.
    EXPECT_FALSE(tx->put("meta", hex("01"), hex("01")));
    ASSERT_TRUE(moved.put("meta", hex("01"), hex("01")));
    expect_in_use(s.begin_read().error());
    ASSERT_TRUE(moved.commit());
    EXPECT_FALSE(moved.put("meta", hex("02"), hex("02")));  // commit ended it
    EXPECT_FALSE(moved.commit());
  }
  {
    auto rx = s.begin_read();
    ASSERT_TRUE(rx);
    // A reader excludes a writer just as a writer excludes a reader.
    expect_in_use(s.begin_write(Durability::Full).error());
  }
  EXPECT_TRUE(s.begin_write(Durability::Full));
}

TEST_F(StoreTest, LoweringDurabilityOnlyBeforeAnyWrite) {
  Store s = open();
  {
    auto tx = s.begin_write(Durability::Full);
    ASSERT_TRUE(tx);
    // Nothing has been written in this transaction yet, so its level may still go down.
    ASSERT_TRUE(tx->set_durability(Durability::Lowered));
    EXPECT_EQ(tx->durability(), Durability::Lowered);
    ASSERT_TRUE(tx->put("meta", hex("01"), hex("01")));
    ASSERT_TRUE(tx->set_durability(Durability::Full));  // raising is always fine
    ASSERT_TRUE(tx->commit());
    // The commit ran at the lowered level, so it made up with a sync into the main file.
    EXPECT_EQ(wal_size(path), 0u);
  }
  // Creating a table is already a write.
  for (bool create_only : {false, true}) {
    // The first pass writes a row and the second only opens coins, which does not exist yet at
    // that point, so opening it creates it. Either one bars lowering.
    auto tx = s.begin_write(Durability::Full);
    ASSERT_TRUE(tx);
    if (create_only)
      ASSERT_TRUE(tx->open_table("coins"));
    else
      ASSERT_TRUE(tx->put("meta", hex("02"), hex("02")));
    auto lowered = tx->set_durability(Durability::Lowered);
    ASSERT_FALSE(lowered);
    EXPECT_EQ(lowered.error().kind, StoreError::Kind::Durability);
    EXPECT_EQ(lowered.error().message,
              "Persistent savepoint modified. Cannot reduce transaction durability");
    // The refusal changes nothing: the level stays Full and the transaction can still commit its
    // row.
    EXPECT_EQ(tx->durability(), Durability::Full);
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(read_one(s, "meta", hex("02")), hex("02"));
}

TEST_F(StoreTest, LoweredCommitsAreReadAtOnceAndKeptByAFullOne) {
  {
    Store s = open();
    put_all(s, "headers", {{hex("01"), hex("01")}}, Durability::Lowered);
    EXPECT_EQ(read_one(s, "headers", hex("01")), hex("01"));
    put_all(s, "headers", {{hex("02"), hex("02")}}, Durability::Lowered);
    // The only full commit of the three. It has to carry the two lowered ones before it, so that
    // all three rows are there after the reopen.
    put_all(s, "headers", {{hex("03"), hex("03")}}, Durability::Full);
  }
  Store s = open();
  EXPECT_EQ(read_all(s, "headers").size(), 3u);
}

// After a flush the main file alone holds every commit: a copy without the log opens with
// all of them.
TEST_F(StoreTest, FlushLeavesTheMainFileComplete) {
  enum class Flush { EmptyFullCommit, SyncAll };
  for (Flush how : {Flush::EmptyFullCommit, Flush::SyncAll}) {
    SCOPED_TRACE(how == Flush::SyncAll ? "sync_all" : "empty full commit");
    // A directory for each pass, so the second way of flushing starts from a new file and not from
    // one the first has already flushed.
    test::TempDir d;
    const auto db = d.path() / "chain.db";
    auto s = Store::open(db, kCache);
    ASSERT_TRUE(s);
    // Fifty separate lowered commits of one row each, keys 00 to 31 in hex, give the flush
    // something to move.
    for (int i = 0; i < 50; ++i)
      put_all(*s, "coins", {{Bytes{static_cast<std::uint8_t>(i)}, Bytes(300, 7)}},
              Durability::Lowered);
    if (how == Flush::SyncAll) {
      ASSERT_TRUE(s->sync_all());
    } else {
      // Nothing is written here, yet a full commit still has to move the earlier lowered commits
      // into the main file.
      auto tx = s->begin_write(Durability::Full);
      ASSERT_TRUE(tx);
      ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(wal_size(db), 0u);

    // Copied while s is still open, because SQLite may itself move the log into the main file when
    // the last connection closes and so hide a flush that did nothing. A row left in the log would
    // be missing from the copy, and the count would fall short of 50.
    const auto copy = d.path() / "copy.db";
    std::filesystem::copy_file(db, copy);
    auto c = Store::open(copy, kCache);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->begin_read()->count("coins").value(), 50u);
    EXPECT_TRUE(c->check_integrity());
  }
}

// Values of megabytes, as blocks are, through lowered and full commits, the log's copy
// into the main file and a reopen: every byte comes back, from the log and from the file.
TEST_F(StoreTest, LargeValuesSurviveCheckpointsAndReopen) {
  // Lengths differ by 4099 bytes from one k to the next, so they do not line up with pages. i * 31
  // repeats every 256 bytes as a byte; the i >> 12 term shifts the pattern at each 4096-byte step,
  // so neighbouring pieces that were swapped or repeated show up.
  const auto value = [](std::uint8_t k) {
    Bytes v(4'000'000 + k * 4099);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 31 + k * 7 + (i >> 12));
    return v;
  };
  constexpr std::uint8_t kValues = 18;  // 72 MB: more than the log holds before it is copied
  {
    Store s = open();
    // Full commits fall at k = 3, 7, 11 and 15. Values 16 and 17 are therefore lowered, with no
    // full commit after them before the store closes.
    for (std::uint8_t k = 0; k < kValues; ++k)
      put_all(s, "blocks", {{Bytes{k}, value(k)}, {Bytes{k, 1}, Bytes(36, k)}},
              k % 4 == 3 ? Durability::Full : Durability::Lowered);
    for (std::uint8_t k = 0; k < kValues; ++k) ASSERT_EQ(read_one(s, "blocks", Bytes{k}), value(k)) << int(k);
  }
  Store s = open();
  EXPECT_TRUE(s.check_integrity());
  const auto rows = read_all(s, "blocks");
  ASSERT_EQ(rows.size(), 2u * kValues);
  // Key {k} sorts before {k, 1}, and that before {k + 1}, so the large value of k is at row 2k: k
  // = 5 is at row 10, its 36-byte companion at row 11.
  for (std::uint8_t k = 0; k < kValues; ++k) EXPECT_EQ(rows[2 * k].second, value(k)) << int(k);
}

// A young chain's commits rewrite the same few pages over and over: the log is copied into
// the main file and started afresh long before it holds tens of megabytes for a few of
// data, however fast the commits come.
TEST_F(StoreTest, ManySmallCommitsKeepTheLogWithinAFewTimesTheirData) {
  Store s = open();
  std::uint64_t data = 0;
  std::uintmax_t peak = 0;
  for (std::uint32_t c = 0; c < 1500; ++c) {
    std::vector<std::pair<Bytes, Bytes>> rows;
    for (std::uint32_t i = 0; i < 20; ++i) {
      Bytes key(36, static_cast<std::uint8_t>(c * 7 + i));
      for (std::size_t b = 0; b < 4; ++b) key[b] = static_cast<std::uint8_t>((c * 20 + i) * 2654435761u >> (8 * b));
      rows.emplace_back(std::move(key), Bytes(40, 0x5a));
    }
    put_all(s, "coins", rows, c % 101 == 100 ? Durability::Full : Durability::Lowered);
    data += rows.size() * 76;
    peak = std::max(peak, wal_size(path));
  }
  ASSERT_LT(data, 3u << 20);
  // The log's smallest bound is 2 MiB; past four times its bound the writer copies it
  // itself, whatever the copying thread manages.
  EXPECT_LE(peak, 9u << 20) << "the log grew to " << peak << " bytes for " << data << " of data";
  EXPECT_TRUE(s.check_integrity());
  EXPECT_EQ(s.begin_read()->count("coins").value(), 30'000u);
}

// A process that ends right after a lowered commit returns, without closing the store,
// loses nothing of it: what the file layer gathers for the log has reached the system.
TEST_F(StoreTest, LoweredCommitIsWithTheSystemWhenItReturns) {
  const Bytes big(3'000'000, 0x5c);
  // The child reports only through its exit status, since a gtest failure recorded there would be
  // lost with its memory: 3 means the open failed, 4 that a write or the commit did.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto s = Store::open(path, kCache);
    if (!s) _exit(3);
    auto tx = s->begin_write(Durability::Lowered);
    if (!tx || !tx->put("blocks", hex("aa"), big) || !tx->put("meta", hex("bb"), hex("cc")) ||
        !tx->commit())
      _exit(4);
    _exit(0);  // no destructors: the store is never closed
  }
  int status = 0;
  // Waiting first matters: until the child is gone it may hold the file, and the open below would
  // be refused. This covers the end of a process, not a loss of power.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Store s = open();
  EXPECT_EQ(read_one(s, "blocks", hex("aa")), big);
  EXPECT_EQ(read_one(s, "meta", hex("bb")), hex("cc"));
}

// A scan sees what any read sees, and the store goes on as before once it ends.
TEST_F(StoreTest, ScanSeesWhatAReadSees) {
  Store s = open();
  std::vector<std::pair<Bytes, Bytes>> rows;
  // The index is stored high byte first, so key order equals numeric order: 255 is 00ff and 256 is
  // 0100. That lets the scan be compared with rows without sorting.
  for (int i = 0; i < 3000; ++i)
    rows.emplace_back(Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, Bytes(200, 1));
  put_all(s, "headers", rows);
  {
    auto rx = s.begin_scan();
    ASSERT_TRUE(rx);
    EXPECT_EQ(rx->count("headers").value(), rows.size());
    std::vector<std::pair<Bytes, Bytes>> scanned;
    ASSERT_TRUE(rx->for_each("headers", [&](ByteView k, ByteView v) {
      scanned.emplace_back(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
      return true;
    }));
    EXPECT_EQ(scanned, rows);
    EXPECT_FALSE(rx->get("absent", hex("00")));
    // A scan holds the store like any other transaction.
    EXPECT_EQ(s.begin_read().error().kind, StoreError::Kind::InUse);
  }
  // The last key above is 2999, or 0bb7, so ffff is new and the total grows by exactly one.
  put_all(s, "headers", {{hex("ffff"), hex("01")}});
  EXPECT_EQ(read_all(s, "headers").size(), rows.size() + 1);
}

TEST_F(StoreTest, SecondOpenerInThisProcessIsRefused) {
  // Held in an optional so that reset() can close it in mid-test and let the path be opened again.
  std::optional<Store> first = open();
  auto second = Store::open(path, kCache);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, StoreError::Kind::AlreadyOpen);
  EXPECT_FALSE(second.error().message.empty());
  put_all(*first, "meta", {{hex("01"), hex("01")}});  // the holder is undisturbed
  first.reset();
  Store again = open();
  EXPECT_EQ(read_one(again, "meta", hex("01")), hex("01"));
}

// A reader beside the owner: it sees each commit, lowered ones too, as soon as it is made,
// a read transaction of its own keeps what it saw, and it never writes.
TEST_F(StoreTest, AReaderSeesTheOwnersCommitsAndNeverWrites) {
  Store owner = open();
  put_all(owner, "coins", {{hex("01"), hex("aa")}});
  auto opened = Store::open_reader(path, kCache);
  ASSERT_TRUE(opened) << opened.error().message;
  Store& reader = *opened;
  EXPECT_EQ(read_one(reader, "coins", hex("01")), hex("aa"));
  {
    auto rx = reader.begin_read();
    ASSERT_TRUE(rx);
    ASSERT_TRUE(rx->get("coins", hex("01")));
    put_all(owner, "coins", {{hex("01"), hex("bb")}, {hex("02"), hex("cc")}}, Durability::Lowered);
    auto again = rx->get("coins", hex("02"));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  EXPECT_EQ(read_all(reader, "coins"), (std::vector<std::pair<Bytes, Bytes>>{{hex("01"), hex("bb")},
                                                                           {hex("02"), hex("cc")}}));
  auto write = reader.begin_write(Durability::Full);
  if (write) {
    EXPECT_FALSE(write->put("coins", hex("03"), hex("dd")) && write->commit());
  }
  EXPECT_EQ(read_all(owner, "coins").size(), 2u);
  EXPECT_FALSE(Store::open_reader(dir.path() / "absent.db", kCache));
}

TEST_F(StoreTest, OtherOpenFailuresAreNotAlreadyOpen) {
  const auto garbage = dir.path() / "garbage.db";
  std::ofstream(garbage) << std::string(4096, 'x');
  // A missing parent directory, a file that is no database, and a directory in place of a file.
  // All must give Failed, so that AlreadyOpen keeps its one meaning: somebody else holds the
  // store.
  const std::filesystem::path paths[] = {dir.path() / "no" / "such" / "chain.db", garbage,
                                         dir.path()};
  for (const auto& p : paths) {
    auto s = Store::open(p, kCache);
    ASSERT_FALSE(s) << p;
    EXPECT_EQ(s.error().kind, StoreError::Kind::Failed) << p;
    EXPECT_FALSE(s.error().message.empty()) << p;
  }
}

// The child is forked before this process opens the file: a child forked afterwards would
// inherit SQLite's in-process lock records and be refused without asking the kernel.
TEST_F(StoreTest, SecondOpenerInAnotherProcessIsRefused) {
  // go carries cues from parent to child and result carries one letter back for each cue.
  int go[2], result[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(result), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must drop its own copy of the write end, or its read would not see end of file
    // when the parent closes go, and the loop would not finish.
    close(go[1]);
    close(result[0]);
    char cue;
    // Two tries: while the parent holds the file, and after it let go.
    while (read(go[0], &cue, 1) == 1) {
      auto s = Store::open(path, kCache);
      // O for opened, A for AlreadyOpen, F for any other failure.
      const char answer = s ? 'O' : s.error().kind == StoreError::Kind::AlreadyOpen ? 'A' : 'F';
      if (write(result[1], &answer, 1) != 1) _exit(2);
    }
    _exit(0);
  }
  close(go[0]);
  // With the parent's copy closed, a child that dies makes the read in ask return 0 instead of
  // blocking for good.
  close(result[1]);
  // Blocks until the child has answered, so held is certainly alive during the first try and
  // closed before the second. If no answer comes, '?' stays and matches neither expected letter.
  auto ask = [&] {
    char answer = '?';
    EXPECT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(read(result[0], &answer, 1), 1);
    return answer;
  };
  {
    Store held = open();
    EXPECT_EQ(ask(), 'A');
  }
  EXPECT_EQ(ask(), 'O');
  // End of file ends the child's loop. It has to come before waitpid, or parent and child would
  // wait for each other.
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(result[0]);
}

}  // namespace
}  // namespace klov
