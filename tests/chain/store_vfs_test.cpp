// The store's file layer keeps every write it answered as done until the system has it,
// and a failure of the system reaches SQLite from the call that needed the room. The disk
// fills by a hook in the unix layer's table of system calls.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "chain/store.h"
#include "chain/store_vfs.h"
#include "test_util.h"

namespace klov {
namespace {

using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
Pwrite g_real = nullptr;
bool g_full = false;  // every write fails with ENOSPC while set

ssize_t full_disk_pwrite(int fd, const void* data, size_t n, off_t off) {
  if (g_full) {
    errno = ENOSPC;
    return -1;
  }
  return g_real(fd, data, n, off);
}

// The disk fills at will: every write of SQLite's unix layer fails while g_full is set.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    unix_ = sqlite3_vfs_find("unix");
    ASSERT_NE(unix_, nullptr);
    g_real = reinterpret_cast<Pwrite>(unix_->xGetSystemCall(unix_, "pwrite64"));
    ASSERT_EQ(unix_->xSetSystemCall(unix_, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(full_disk_pwrite)),
              SQLITE_OK);
  }
  void TearDown() override {
    g_full = false;
    unix_->xSetSystemCall(unix_, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(g_real));
  }

  test::TempDir dir_;
  sqlite3_vfs* unix_ = nullptr;
};

// A log file opened through the layer.
class LogFile : public FullDisk {
 protected:
  void SetUp() override {
    FullDisk::SetUp();
    vfs_ = sqlite3_vfs_find(detail::gathering_vfs());
    ASSERT_NE(vfs_, nullptr);
    std::ofstream(dir_.path() / "chain.db").flush();  // a log takes its mode from its database
    path_ = (dir_.path() / "chain.db-wal").string();
    file_.resize(static_cast<std::size_t>(vfs_->szOsFile));
    int out = 0;
    ASSERT_EQ(vfs_->xOpen(vfs_, path_.c_str(), file(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_WAL, &out),
              SQLITE_OK);
  }
  void TearDown() override {
    if (file()->pMethods) file()->pMethods->xClose(file());
    FullDisk::TearDown();
  }
  sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(file_.data()); }
  int write(const Bytes& b, sqlite3_int64 at) {
    return file()->pMethods->xWrite(file(), b.data(), static_cast<int>(b.size()), at);
  }
  Bytes on_disk() {
    std::ifstream in(path_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  sqlite3_vfs* vfs_ = nullptr;
  std::string path_;
  std::vector<unsigned char> file_;
};

TEST_F(LogFile, HeldWritesOutliveAFullDiskAndReachItOnceThereIsRoom) {
  const Bytes first(4096, 0x11), elsewhere(4096, 0x22);
  ASSERT_EQ(write(first, 0), SQLITE_OK);  // held
  g_full = true;
  // A write elsewhere must hand the held bytes on first: the disk's error is this call's.
  EXPECT_EQ(write(elsewhere, 1 << 16), SQLITE_FULL);
  sqlite3_int64 size = 0;
  EXPECT_EQ(file()->pMethods->xFileSize(file(), &size), SQLITE_OK);
  EXPECT_EQ(size, 4096) << "the held bytes count, the failed write does not";
  EXPECT_EQ(file()->pMethods->xSync(file(), SQLITE_SYNC_NORMAL), SQLITE_FULL);
  Bytes back(4096);
  EXPECT_EQ(file()->pMethods->xRead(file(), back.data(), 4096, 0), SQLITE_FULL);
  g_full = false;
  EXPECT_EQ(file()->pMethods->xSync(file(), SQLITE_SYNC_NORMAL), SQLITE_OK);
  EXPECT_EQ(on_disk(), first);
}

TEST_F(LogFile, ACommitFrameReachesTheSystemWithinItsWriteOrNotAtAll) {
  Bytes header(24, 0);
  header[7] = 1;  // a frame that ends a commit: the database's size in pages
  const Bytes page(4096, 0x33);
  ASSERT_EQ(write(header, 32), SQLITE_OK);
  g_full = true;
  EXPECT_EQ(write(page, 32 + 24), SQLITE_FULL);
  g_full = false;
  EXPECT_EQ(file()->pMethods->xSync(file(), SQLITE_SYNC_NORMAL), SQLITE_OK);
  // The header was answered as written and is; the failed page never lands later.
  const Bytes disk = on_disk();
  ASSERT_EQ(disk.size(), 32u + 24u);
  EXPECT_EQ(Bytes(disk.begin() + 32, disk.end()), header);
  ASSERT_EQ(write(header, 32), SQLITE_OK);
  ASSERT_EQ(write(page, 32 + 24), SQLITE_OK);
  EXPECT_EQ(on_disk().size(), 32u + 24u + 4096u) << "a commit's last frame is not held";
}

// A commit that fails on the full disk leaves its frames held; they belong to a transaction
// SQLite rolls back, so neither a later commit that writes nothing nor the store's next
// writes once there is room may stumble over them.
TEST_F(FullDisk, AFailedCommitLeavesNothingThatStopsTheStore) {
  auto store = Store::open(dir_.path() / "chain.db", 8 << 20);
  ASSERT_TRUE(store) << store.error().message;
  auto put_rows = [&](Durability d, int rows, std::uint8_t fill) {
    auto tx = store->begin_write(d);
    if (!tx) return StoreResult<void>(std::unexpected(tx.error()));
    for (int i = 0; i < rows; ++i) {
      const Bytes key{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      if (auto ok = tx->put("rows", key, Bytes(2000, fill)); !ok) return ok;
    }
    return tx->commit();
  };
  ASSERT_TRUE(put_rows(Durability::Full, 1, 0x01));
  g_full = true;
  // A hundred rows: frames the layer holds, then the commit's last one, which fails.
  EXPECT_FALSE(put_rows(Durability::Lowered, 100, 0x02));
  auto empty = put_rows(Durability::Lowered, 0, 0);
  EXPECT_TRUE(empty) << empty.error().message;
  g_full = false;
  auto again = put_rows(Durability::Full, 100, 0x03);
  ASSERT_TRUE(again) << again.error().message;
  auto rx = store->begin_read();
  ASSERT_TRUE(rx);
  auto got = rx->get("rows", Bytes{0, 99});
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, Bytes(2000, 0x03));
}

}  // namespace
}  // namespace klov
