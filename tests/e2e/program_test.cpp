// The real klov binary on fresh data folders, under the test display.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "chain/chain.h"
#include "process.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using test::Program;
using test::TempDir;

// Each test runs the binary as a child process in a temporary folder and judges it from outside,
// by its exit code, its output and the files it leaves. Where a test needs the node up, it waits
// for wallet.dat or for printed "found block" lines. SIGTERM then asks for an orderly end with
// exit code 0, and SIGKILL cuts the run short. The last two tests also open chain.db themselves,
// after the program that wrote it has exited.
const std::string kBinary = KLOV_BINARY;

// A prefix counts only at the start of the text or right after a newline: in "x ab\nab", "ab"
// counts once, for the hit at 5, since the one at 2 follows a space.
std::size_t count_lines_starting(const std::string& text, const std::string& prefix) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(prefix, at)) != std::string::npos; ++at)
    if (at == 0 || text[at - 1] == '\n') ++n;
  return n;
}

class ProgramTest : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return dir.path() / "data"; }
  std::string datadir_arg() const { return "-datadir=" + data().string(); }
  // Every call names the same data folder, so a second Program in a test meets the first one or
  // picks up what it left.
  std::vector<std::string> regtest(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"-regtest", datadir_arg(), "-nolisten"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Takes the network's own folder, such as data() / "regtest", not the one given to -datadir.
  bool started(const std::filesystem::path& folder) const {
    return std::filesystem::exists(folder / "wallet.dat");
  }
  TempDir dir;
};

TEST_F(ProgramTest, StartsAndStopsCleanly) {
  Program p(kBinary, regtest(), dir.path());
  ASSERT_TRUE(p.wait_for([&] { return started(data() / "regtest"); }, 30s)) << p.err();
  // The wallet file alone does not show that start-up is over, so the program runs a little longer
  // before the signal.
  std::this_thread::sleep_for(300ms);
  p.signal(SIGTERM);
  // A death by the signal itself would come back as -SIGTERM, so 0 means the program handled it
  // and returned.
  EXPECT_EQ(p.wait_exit(30s), 0) << p.err();
  EXPECT_TRUE(std::filesystem::exists(data() / "regtest" / "chain.db"));
  struct stat st;
  ASSERT_EQ(stat((data() / "regtest" / "wallet.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder the program made holds the seed in the clear: its owner's alone.
  ASSERT_EQ(stat((data() / "regtest").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ProgramTest, WithoutADisplay) {
  Program p(kBinary, regtest(), dir.path(), {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(p.wait_exit(30s), 1);
  // (The window system's own libraries may print lines of their own before it.)
  EXPECT_EQ(count_lines_starting(p.err(), "Cannot open a window: "), 1u) << p.err();
  // The node had started; the window's failure still shuts it down and saves the wallet.
  EXPECT_TRUE(started(data() / "regtest"));
}

TEST_F(ProgramTest, SecondCopyIsRefused) {
  Program first(kBinary, regtest(), dir.path());
  // The second copy starts only once the first has its wallet file; started together, either could
  // be the one refused.
  ASSERT_TRUE(first.wait_for([&] { return started(data() / "regtest"); }, 30s)) << first.err();
  Program second(kBinary, regtest(), dir.path());
  EXPECT_EQ(second.wait_exit(30s), 1);
  EXPECT_EQ(second.err(), "Another copy of Klov is already using this data folder.\n");
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(30s), 0);
}

TEST_F(ProgramTest, OptionErrorsAndWords) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // 70000 is over the 65535 a port can hold and gets the same text as a non-number. In the last
  // case the unknown option is reported, not the stray word.
  const Case cases[] = {
      {{"-bogus"}, "Unknown option -bogus\n"},
      {{"-port=70000"}, "-port needs a number\n"},
      {{"--threads=x"}, "-threads needs a number\n"},
      {{"-regtest", "wallet"}, "Klov takes no commands. Use klovd for the command line.\n"},
      {{"-bad", "word"}, "Unknown option -bad\n"},
  };
  for (const Case& c : cases) {
    // With APPDATA set here, a default data folder would appear as "Klov" in the test's folder,
    // where the check after the loop looks.
    Program p(kBinary, c.args, dir.path(), {"APPDATA=" + dir.path().string()});
    EXPECT_EQ(p.wait_exit(30s), 1);
    EXPECT_EQ(p.err(), c.err);
  }
  // Refused before the node starts: no data folder was made.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Klov"));
}

TEST_F(ProgramTest, DataFolderRules) {
  {
    Program p(kBinary, {"-regtest", "-nolisten"}, dir.path(), {"APPDATA=" + dir.path().string()});
    ASSERT_TRUE(p.wait_for([&] { return started(dir.path() / "Klov" / "regtest"); }, 30s)) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(30s), 0);
  }
  {
    // With APPDATA unset, the data folder falls back to klov-data in the working directory.
    Program p(kBinary, {"-regtest", "-nolisten"}, dir.path(), {"APPDATA"});
    ASSERT_TRUE(p.wait_for([&] { return started(dir.path() / "klov-data" / "regtest"); }, 30s))
        << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(30s), 0);
  }
}

// Every block the miner reported stays stored, and the tip with it, across a kill.
TEST_F(ProgramTest, KilledAfterMiningKeepsEveryBlock) {
  std::vector<Hash32> found;
  {
    Program p(kBinary, regtest({"-gen", "-solo", "-threads=2"}), dir.path());
    ASSERT_TRUE(p.wait_for([&] { return count_lines_starting(p.out(), "found block ") >= 5; }, 90s))
        << p.err();
    p.signal(SIGKILL);
    ASSERT_EQ(p.wait_exit(test::kLowPriorityLimit), -SIGKILL);
    const std::string out = p.out();
    // "found block " is 12 characters long and the block's 64 hex digits follow it.
    for (std::size_t at = 0; (at = out.find("found block ", at)) != std::string::npos; at += 12) {
      auto id = parse_hash_hex(out.substr(at + 12, 64));
      ASSERT_TRUE(id);
      found.push_back(*id);
    }
  }
  ASSERT_GE(found.size(), 5u);
  // Kept outside the block below, whose end closes the chain before the program opens the same
  // file again.
  std::uint32_t tip_height = 0;
  {
    auto chain = Chain::open(Params::regtest(), data() / "regtest" / "chain.db");
    ASSERT_TRUE(chain) << chain.error();
    for (const Hash32& id : found) {
      const IndexEntry* e = chain->entry(id);
      ASSERT_TRUE(e) << hash_to_hex(id);
      EXPECT_TRUE(e->flags & FLAG_DATA);
      EXPECT_LE(e->height, chain->tip_height());
    }
    tip_height = chain->tip_height();
  }

  Program again(kBinary, regtest(), dir.path());
  // wallet.dat is already there from the first run, so started() would hold at once; a fixed pause
  // stands in for it.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(again.wait_exit(0ms), std::nullopt) << again.err();  // opened and running
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(30s), 0) << again.err();
  auto reopened = Chain::open(Params::regtest(), data() / "regtest" / "chain.db");
  ASSERT_TRUE(reopened) << reopened.error();
  // This run had no -gen, so the tip must be just where the kill left it.
  EXPECT_EQ(reopened->tip_height(), tip_height);
}

// A chain.db damaged where the header index is rebuilt is a start-up error with the
// database's text, as any other unusable record, not a fault that kills the program.
TEST_F(ProgramTest, DamagedChainDbIsAStartUpError) {
  std::vector<std::string> found;
  {
    Program p(kBinary, regtest({"-gen", "-solo", "-threads=1"}), dir.path());
    ASSERT_TRUE(p.wait_for([&] { return count_lines_starting(p.out(), "found block ") >= 2; }, 90s))
        << p.err();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait_exit(test::kLowPriorityLimit), 0) << p.err();
    const std::string out = p.out();
    for (std::size_t at = 0; (at = out.find("found block ", at)) != std::string::npos; at += 12)
      found.push_back(out.substr(at + 12, 64));
  }
  ASSERT_GE(found.size(), 2u);
  {
    auto store = Store::open(data() / "regtest" / "chain.db", 1 << 20);
    ASSERT_TRUE(store) << store.error().message;
    auto tx = store->begin_write(Durability::Full);
    ASSERT_TRUE(tx);
    // The second block's header stays while its parent's goes, so the error expected below names
    // found[1], not found[0].
    ASSERT_TRUE(tx->remove("headers", parse_hash_hex(found[0]).value().view()));
    ASSERT_TRUE(tx->commit());
  }
  Program again(kBinary, regtest(), dir.path());
  // A crash would give a negative signal number here; 1 shows that the program reported the error
  // and exited by itself.
  EXPECT_EQ(again.wait_exit(30s), 1);
  EXPECT_NE(again.err().find("database error: header " + found[1] + " has no stored parent\n"),
            std::string::npos)
      << again.err();
}

}  // namespace
}  // namespace klov
