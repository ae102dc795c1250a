// A disk that fills while blocks are stored, at chosen moments of the store's writing, and
// is freed again: after a clean stop and after a kill -9 alike the file passes SQLite's
// integrity check, the chain opens, holds a prefix of the blocks stored (every block whose
// storing the writer saw succeed) and its coin set is the one of its tip.
//
// The writer is this program started again (StoreFullDisk.DISABLED_Writer), so that it is
// a fresh process to kill; the small disk is a tmpfs of the test's own. The moment the
// disk fills is chosen inside SQLite's own writes, by a hook in its unix layer's table of
// system calls: right before the write that reaches the chosen point, a ballast file takes
// every free byte, and that write fails with the kernel's ENOSPC.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "chain/chain.h"
#include "chain/store.h"
#include "chain_fixture.h"
#include "small_disk.h"

namespace klov {
namespace {

constexpr std::uint64_t kDiskBytes = 96ull << 20;
constexpr const char* kWriterEnv = "KLOV_FULL_DISK_WRITER";

// Where the disk fills: right before the write that reaches a point of the store's
// writing, or wherever the store's own growth takes the last of the room left.
enum class FillPoint { BlockRow, BlockCommit, SwitchCommit, LogCopy, Growth };
constexpr const char* kPointNames[] = {"block row", "block commit", "switch commit", "log copy",
                                       "the store's growth"};
enum class Stop { Clean, Kill };
// The room the growth case leaves: a few hundred small commits' worth of log.
constexpr std::uint64_t kGrowthRoom = 1 << 20;
// How often a block is tried again on the full disk before the room comes back.
constexpr int kTriesWhileFull = 3;

// --- The blocks --------------------------------------------------------------------

// A run of blocks whose coinbases split the subsidy into coins of 64-byte programs.
struct Shape {
  int blocks;
  int outputs;  // per block
  int arm_at;   // blocks stored before the disk may fill
};
// A block's row of 1.1 MB takes more than one of the file layer's gathered writes, and
// its switch writes as much again.
constexpr Shape kLargeBlocks{8, 15'000, 3};
// Small commits by the hundred, as a node catching up on a young chain makes them.
constexpr Shape kSmallBlocks{400, 30, 40};

// The blocks, built on a roomy chain that also gives the coin set after each of them.
struct Reference {
  std::vector<Block> blocks;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> coins;  // after height 0, 1, ...
};

Block coins_block(test::ChainFixture& f, int outputs) {
  Block b = f.make_block(f.chain().tip_id());
  Transaction& cb = b.transactions[0];
  const Amount each = cb.outputs[0].value / static_cast<Amount>(outputs);
  cb.outputs.clear();
  for (int i = 0; i < outputs; ++i)
    cb.outputs.push_back(TxOut{each, 1, Bytes(64, static_cast<std::uint8_t>(i))});
  b.header.merkle_root = merkle_root(b.transactions);
  return b;
}

Reference reference(const Shape& shape) {
  Reference out;
  test::ChainFixture f;
  out.coins.push_back(*f.chain().coin_set_summary());
  for (int i = 0; i < shape.blocks; ++i) {
    out.blocks.push_back(coins_block(f, shape.outputs));
    f.add(out.blocks.back());
    out.coins.push_back(*f.chain().coin_set_summary());
  }
  return out;
}

void write_blocks(const std::filesystem::path& file, const std::vector<Block>& blocks) {
  std::ofstream out(file, std::ios::binary);
  for (const Block& b : blocks) {
    const Bytes bytes = encode_block(b);
    const std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
    out.write(reinterpret_cast<const char*>(&n), sizeof n);
    out.write(reinterpret_cast<const char*>(bytes.data()), n);
  }
}

std::vector<Block> read_blocks(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<Block> blocks;
  std::uint32_t n = 0;
  while (in.read(reinterpret_cast<char*>(&n), sizeof n)) {
    Bytes bytes(n);
    in.read(reinterpret_cast<char*>(bytes.data()), n);
    blocks.push_back(*decode_block(bytes));
  }
  return blocks;
}

// --- Filling the disk inside SQLite's writes -----------------------------------------

using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
constexpr off_t kLogHeader = 32, kFrameHeader = 24, kPage = 4096;

// Where the writer is and what it waits for. The hook runs on the writer's thread and on
// the store's copying thread.
struct FillState {
  std::mutex mutex;
  Pwrite real = nullptr;
  std::filesystem::path folder;
  ino_t log = 0, db = 0;
  FillPoint point = FillPoint::BlockRow;
  bool armed = false;  // guarded by mutex, as every field below
  bool fired = false;
  int commits = 0;          // commit frames written since the block's storing began
  std::uint64_t logged = 0;  // bytes written to the log since then
};
FillState g_fill;

// How many frame headers that end a commit the write completes. A header is counted by
// the write that holds its fifth to eighth bytes (the commit's page count); a part of
// them written just before is read back from the file.
int commits_in(int fd, const unsigned char* buf, std::size_t n, off_t off) {
  int found = 0;
  const off_t frame = kFrameHeader + kPage;
  const off_t first = off <= kLogHeader + 8 ? 0 : (off - kLogHeader - 8 + frame - 1) / frame;
  for (off_t h = kLogHeader + first * frame; h + 8 <= off + static_cast<off_t>(n); h += frame) {
    if (h + 8 <= off) continue;
    unsigned char count[4];
    for (int i = 0; i < 4; ++i) {
      const off_t at = h + 4 + i;
      if (at >= off) count[i] = buf[at - off];
      else if (::pread(fd, &count[i], 1, at) != 1) count[i] = 0;
    }
    if ((count[0] | count[1] | count[2] | count[3]) != 0) ++found;
  }
  return found;
}

ssize_t filling_pwrite(int fd, const void* data, size_t n, off_t off) {
  {
    std::lock_guard lock(g_fill.mutex);
    struct stat st {};
    if (g_fill.armed && !g_fill.fired && ::fstat(fd, &st) == 0) {
      const bool grows = off + static_cast<off_t>(n) > st.st_size;
      const bool is_log = st.st_ino == g_fill.log;
      const int commits = is_log ? commits_in(fd, static_cast<const unsigned char*>(data), n, off) : 0;
      bool now = false;
      switch (g_fill.point) {
        case FillPoint::BlockRow:
          now = is_log && g_fill.commits == 0 && commits == 0 && g_fill.logged >= 64 * 1024;
          break;
        case FillPoint::BlockCommit:
          now = is_log && g_fill.commits == 0 && commits > 0;
          break;
        case FillPoint::SwitchCommit:
          now = is_log && g_fill.commits == 1 && commits > 0;
          break;
        case FillPoint::LogCopy:
          now = st.st_ino == g_fill.db;
          break;
        case FillPoint::Growth:  // filled by the writer itself
          break;
      }
      if (now && grows) {
        test::SmallDisk::fill(g_fill.folder);
        g_fill.fired = true;
      }
      if (is_log) {
        g_fill.commits += commits;
        g_fill.logged += n;
      }
    }
  }
  return g_fill.real(fd, data, n, off);
}

void hook_writes() {
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  ASSERT_NE(unix_vfs, nullptr);
  g_fill.real = reinterpret_cast<Pwrite>(unix_vfs->xGetSystemCall(unix_vfs, "pwrite64"));
  ASSERT_NE(g_fill.real, nullptr);
  ASSERT_EQ(unix_vfs->xSetSystemCall(unix_vfs, "pwrite64",
                                     reinterpret_cast<sqlite3_syscall_ptr>(filling_pwrite)),
            SQLITE_OK);
}

ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// --- The writer process ------------------------------------------------------------

// Stores the blocks, the disk filling at the chosen point once `arm_at` blocks are in. After
// each block it reports the height of its tip on `report` as one line. Once the disk has
// filled and a block has failed, it is killed, or it tries the block again a few times,
// frees the disk, stores the rest and stops cleanly. Lines starting with "fault" say what
// went wrong.
void run_writer(const std::filesystem::path& blocks_file, const std::filesystem::path& db,
                FillPoint point, std::size_t arm_at, Stop stop, std::FILE* report) {
  const std::vector<Block> blocks = read_blocks(blocks_file);
  auto opened = Chain::open(Params::regtest(), db);
  if (!opened) {
    std::fprintf(report, "fault cannot open: %s\n", opened.error().c_str());
    return;
  }
  std::optional<Chain> chain(std::move(*opened));
  chain->wall_clock = test::fake_clock;
  test::g_fake_now = Params::regtest().genesis.header.time + 100'000'000;
  hook_writes();
  {
    std::lock_guard lock(g_fill.mutex);
    g_fill.folder = db.parent_path();
    g_fill.db = inode_of(db);
    g_fill.log = inode_of(db.string() + "-wal");
    g_fill.point = point;
  }
  const auto arm = [](bool on) {
    std::lock_guard lock(g_fill.mutex);
    g_fill.armed = on;
    g_fill.commits = 0;
    g_fill.logged = 0;
  };
  // The disk fills inside accept_block (its block's row and commit, then the switch's),
  // or in the copy of the log into the main file that a fully durable flush makes.
  const auto step = [&](std::size_t i, bool armed) -> ChainResult<bool> {
    arm(false);
    if (point == FillPoint::Growth && armed) {
      std::lock_guard lock(g_fill.mutex);
      if (!g_fill.fired) test::SmallDisk::fill(g_fill.folder, kGrowthRoom);
      g_fill.fired = true;
    }
    if (point == FillPoint::LogCopy && armed) {
      arm(true);
      auto flushed = chain->flush();
      if (!flushed) return std::unexpected(flushed.error());
      arm(false);
    }
    if (auto headers = chain->accept_headers(std::span(&blocks[i].header, 1)); !headers)
      return std::unexpected(headers.error());
    arm(armed && point != FillPoint::LogCopy);
    return chain->accept_block(blocks[i]);
  };
  const auto report_tip = [&] {
    std::fprintf(report, "%zu\n", chain->active.size() - 1);
    std::fflush(report);
  };
  bool handled = false;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto stored = step(i, !handled && i >= arm_at);
    bool fired;
    {
      std::lock_guard lock(g_fill.mutex);
      fired = g_fill.fired;
    }
    // The store's growth takes its time to meet the full disk.
    if (fired && !handled && (point != FillPoint::Growth || !stored)) {
      handled = true;
      if (stored) std::fprintf(report, "fault block %zu stored on a full disk\n", i + 1);
      report_tip();
      if (stop == Stop::Kill) ::raise(SIGKILL);
      for (int t = 0; t < kTriesWhileFull; ++t) (void)step(i, false);
      test::SmallDisk::free_room(g_fill.folder);
      // As a peer would send it again; a row already stored is known, and its switch
      // comes with the next block.
      stored = step(i, false);
      if (!stored && stored.error().kind() == ChainError::Kind::AlreadyKnown) stored = true;
    }
    if (!stored) std::fprintf(report, "fault block %zu: %s\n", i + 1, stored.error().display().c_str());
    report_tip();
  }
  if (!handled) std::fprintf(report, "fault the disk never filled\n");
  if (auto flushed = chain->flush(); !flushed)
    std::fprintf(report, "fault flush: %s\n", flushed.error().display().c_str());
  chain.reset();
}

TEST(StoreFullDisk, DISABLED_Writer) {
  const char* job = std::getenv(kWriterEnv);
  if (!job) GTEST_SKIP() << "runs only as the writer of StoreFullDisk";
  std::istringstream in(job);
  std::string blocks, db;
  int point = 0, stop = 0, fd = -1;
  std::size_t arm_at = 0;
  std::getline(in, blocks, '\n');
  std::getline(in, db, '\n');
  in >> point >> arm_at >> stop >> fd;
  std::FILE* report = ::fdopen(fd, "w");
  ASSERT_NE(report, nullptr);
  run_writer(blocks, db, static_cast<FillPoint>(point), arm_at, static_cast<Stop>(stop), report);
  std::fclose(report);
}

// --- The test ------------------------------------------------------------------------

struct WriterRun {
  std::vector<std::string> faults;
  std::optional<std::size_t> last_height;  // the tip the writer last reported
  bool killed = false;
};

WriterRun run_writer_process(const std::filesystem::path& blocks, const std::filesystem::path& db,
                             FillPoint point, std::size_t arm_at, Stop stop) {
  WriterRun run;
  int fds[2];
  if (::pipe(fds) != 0) {
    run.faults.push_back("pipe failed");
    return run;
  }
  const std::string job = blocks.string() + "\n" + db.string() + "\n" +
                          std::to_string(static_cast<int>(point)) + " " + std::to_string(arm_at) + " " +
                          std::to_string(static_cast<int>(stop)) + " " + std::to_string(fds[1]);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // gtest's own lines of the writer would only mix with the test's.
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, STDOUT_FILENO);
    ::setenv(kWriterEnv, job.c_str(), 1);
    const char* argv[] = {"writer", "--gtest_also_run_disabled_tests",
                          "--gtest_filter=StoreFullDisk.DISABLED_Writer", nullptr};
    ::execv("/proc/self/exe", const_cast<char**>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::FILE* lines = ::fdopen(fds[0], "r");
  char line[512];
  while (lines && std::fgets(line, sizeof line, lines)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.starts_with("fault")) run.faults.push_back(text);
    else run.last_height = std::stoul(text);
  }
  if (lines) std::fclose(lines);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!run.killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    run.faults.push_back("writer ended with status " + std::to_string(status));
  return run;
}

// What the file holds after the writer's run: whole, opening, a prefix of the blocks with
// every one the writer saw stored, and the coin set of its tip.
void check_chain_db(const std::filesystem::path& db, const Reference& ref, const WriterRun& run,
                    Stop stop) {
  ASSERT_TRUE(run.last_height);
  {
    auto store = Store::open(db, 1 << 20);
    ASSERT_TRUE(store) << store.error().message;
    auto whole = store->check_integrity();
    EXPECT_TRUE(whole) << whole.error().message;
  }
  auto chain = Chain::open(Params::regtest(), db);
  ASSERT_TRUE(chain) << chain.error();
  const std::size_t height = chain->active.size() - 1;
  // Nothing the writer saw stored is lost, a kill -9 included: it was all with the
  // system. Opening may connect one block more, whose row was stored before its switch
  // failed.
  EXPECT_GE(height, *run.last_height);
  EXPECT_LE(height, *run.last_height + 1);
  ASSERT_LE(height, ref.blocks.size());
  for (std::size_t h = 1; h <= height; ++h)
    ASSERT_EQ(chain->active[h], ref.blocks[h - 1].header.hash()) << "height " << h;
  auto coins = chain->coin_set_summary();
  ASSERT_TRUE(coins);
  EXPECT_EQ(*coins, ref.coins[height]);
  if (stop == Stop::Clean) {
    EXPECT_EQ(height, ref.blocks.size()) << "the writer did not go on once it had room";
  }
}

TEST(StoreFullDisk, FilledAndFreedAtEachPointLeavesAWholeChain) {
  auto disk = test::SmallDisk::make(kDiskBytes);
  if (!disk) GTEST_SKIP() << "no small filesystem can be made here: " << disk.error();
  struct Case {
    FillPoint point;
    const Shape* shape;
  };
  const Case cases[] = {
      {FillPoint::BlockRow, &kLargeBlocks},     {FillPoint::BlockCommit, &kLargeBlocks},
      {FillPoint::SwitchCommit, &kLargeBlocks}, {FillPoint::LogCopy, &kLargeBlocks},
      {FillPoint::Growth, &kSmallBlocks},
  };
  test::TempDir roomy;
  for (const Shape* shape : {&kLargeBlocks, &kSmallBlocks}) {
    const Reference ref = reference(*shape);
    const auto blocks_file = roomy.path() / "blocks.bin";
    write_blocks(blocks_file, ref.blocks);
    for (const Case& c : cases) {
      if (c.shape != shape) continue;
      for (Stop stop : {Stop::Clean, Stop::Kill}) {
        SCOPED_TRACE(std::string(kPointNames[static_cast<int>(c.point)]) +
                     (stop == Stop::Kill ? ", killed" : ", clean stop"));
        const auto folder = (*disk)->path() / "node";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        const auto db = folder / "chain.db";
        ASSERT_TRUE(Chain::open(Params::regtest(), db));  // the file, before the writer starts

        const WriterRun run =
            run_writer_process(blocks_file, db, c.point, static_cast<std::size_t>(shape->arm_at), stop);
        for (const std::string& f : run.faults) ADD_FAILURE() << f;
        EXPECT_EQ(run.killed, stop == Stop::Kill);
        test::SmallDisk::free_room(folder);
        check_chain_db(db, ref, run, stop);
      }
    }
  }
}

}  // namespace
}  // namespace klov
