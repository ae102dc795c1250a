// A writer process killed at random moments, many times over: every reopen must find the
// file whole and holding a prefix of the writer's commits, with at least every commit the
// writer saw finish with full durability.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <string>

#include "chain/store.h"
#include "test_util.h"

namespace klov {
namespace {

constexpr std::uint64_t kCache = 1 << 20;
constexpr std::uint32_t kPad = 4;  // filler rows per commit, so a commit spans pages
constexpr std::uint32_t kFullEvery = 4;

// What the writer's commits look like.
struct Shape {
  int rounds;
  std::uint32_t flush_every;  // an empty full commit after every this many; 0: never
  std::uint32_t big_every;    // commits that also write a row of big_bytes,
  std::size_t big_bytes;      // more than the file layer hands on at once
  // The large rows go under this many keys, each commit's replacing an older one (the
  // file stays small while the log fills); 0: a key of their own each.
  std::uint32_t big_keys;
  int delay_min_us, delay_max_us;  // how long a writer runs before it is killed
};

// Small commits, the log copied into the main file by the writer's flushes.
constexpr Shape kSmall{40, 32, 8, 300'000, 0, 1'000, 120'000};
// Commits of a block's size that are never flushed: the log fills and is copied on the
// store's own thread while the writer goes on.
constexpr Shape kBlocks{6, 0, 1, 4'000'000, 3, 1'200'000, 2'800'000};

std::uint32_t big_key(const Shape& shape, std::uint32_t k) {
  return shape.big_keys == 0 ? k : k % shape.big_keys;
}

Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::uint32_t from_be32(ByteView b) {
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

Bytes pattern(std::uint32_t k, std::size_t n) {
  return Bytes(n, static_cast<std::uint8_t>(k * 31 + 7));
}

Bytes pad_key(std::uint32_t k, std::uint32_t j) {
  Bytes key = be32(k);
  key.push_back(static_cast<std::uint8_t>(j));
  return key;
}

// Commit k writes marker k, its filler rows, every eighth commit a large row, and "last" =
// k. Every fourth commit is full and is reported on the pipe once commit returns; now and
// then an empty full commit (the flush) moves the log into the main file.
[[noreturn]] void writer(const Shape& shape, const std::filesystem::path& path, int report) {
  auto s = Store::open(path, kCache);
  if (!s) _exit(3);
  std::uint32_t k = 0;
  {
    auto rx = s->begin_write(Durability::Full);  // a write, so the tables exist
    if (!rx) _exit(4);
    auto last = rx->get("meta", as_bytes("last"));
    if (!last) _exit(4);
    if (*last) k = from_be32(**last);
    if (!rx->commit()) _exit(4);
  }
  for (;;) {
    ++k;
    const bool full = k % kFullEvery == 0;
    auto tx = s->begin_write(full ? Durability::Full : Durability::Lowered);
    if (!tx) _exit(5);
    bool ok = tx->put("marks", be32(k), pattern(k, 48)).has_value();
    for (std::uint32_t j = 0; j < kPad; ++j)
      ok = ok && tx->put("pad", pad_key(k, j), pattern(k + j, 300)).has_value();
    if (k % shape.big_every == 0)
      ok = ok && tx->put("big", be32(big_key(shape, k)), pattern(k, shape.big_bytes)).has_value();
    ok = ok && tx->put("meta", as_bytes("last"), be32(k)).has_value();
    if (!ok || !tx->commit()) _exit(6);
    if (shape.flush_every != 0 && k % shape.flush_every == 0) {
      auto flush = s->begin_write(Durability::Full);
      if (!flush || !flush->commit()) _exit(7);
    }
    if (full && write(report, &k, sizeof k) != sizeof k) _exit(8);
  }
}

// The number of commits the file holds, after checking that they are exactly 1..n, each
// whole. A fault is reported through gtest and gives nothing.
std::optional<std::uint32_t> commits_held(const Shape& shape, const std::filesystem::path& path) {
  auto s = Store::open(path, kCache);
  EXPECT_TRUE(s) << s.error().message;
  if (!s) return std::nullopt;
  auto whole = s->check_integrity();
  EXPECT_TRUE(whole) << whole.error().message;
  auto rx = s->begin_read();
  EXPECT_TRUE(rx);
  if (!whole || !rx) return std::nullopt;

  std::uint32_t n = 0;
  bool good = true;
  auto marks = rx->for_each("marks", [&](ByteView k, ByteView v) {
    good =
        k.size() == 4 && from_be32(k) == n + 1 && Bytes(v.begin(), v.end()) == pattern(n + 1, 48);
    if (good) ++n;
    return good;
  });
  EXPECT_TRUE(marks);
  EXPECT_TRUE(good) << "gap or damaged marker after commit " << n;

  std::uint64_t pads = 0;
  auto filler = rx->for_each("pad", [&](ByteView k, ByteView v) {
    const std::uint32_t owner = from_be32(k);
    good = good && k.size() == 5 && owner <= n &&
           Bytes(v.begin(), v.end()) == pattern(owner + k[4], 300);
    ++pads;
    return good;
  });
  EXPECT_TRUE(filler);
  EXPECT_TRUE(good) << "filler row of a commit that is not held";
  EXPECT_EQ(pads, std::uint64_t{n} * kPad) << "commit held in part";

  // Under each key the row of the last held commit that wrote it.
  std::map<std::uint32_t, std::uint32_t> owners;
  for (std::uint32_t k = shape.big_every; k <= n; k += shape.big_every) owners[big_key(shape, k)] = k;
  std::uint64_t bigs = 0;
  auto big = rx->for_each("big", [&](ByteView k, ByteView v) {
    const auto owner = owners.find(from_be32(k));
    good = good && owner != owners.end() &&
           Bytes(v.begin(), v.end()) == pattern(owner->second, shape.big_bytes);
    ++bigs;
    return good;
  });
  EXPECT_TRUE(big);
  EXPECT_TRUE(good) << "large row damaged or of a commit that is not held";
  EXPECT_EQ(bigs, owners.size()) << "large row of a held commit missing";

  auto last = rx->get("meta", as_bytes("last"));
  EXPECT_TRUE(last);
  const std::uint32_t meta = last && *last && (*last)->size() == 4 ? from_be32(**last) : 0;
  EXPECT_EQ(meta, n);
  if (!marks || !filler || !big || !good || pads != std::uint64_t{n} * kPad ||
      bigs != owners.size() || meta != n)
    return std::nullopt;
  return n;
}

void kill_writers(const Shape& shape) {
  test::TempDir dir;
  const auto path = dir.path() / "chain.db";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(shape.delay_min_us, shape.delay_max_us);

  // The tables exist before the first writer starts, so a kill before its first commit
  // leaves an empty prefix rather than a file without them.
  {
    auto s = Store::open(path, kCache);
    ASSERT_TRUE(s) << s.error().message;
    auto tx = s->begin_write(Durability::Full);
    ASSERT_TRUE(tx);
    for (std::string_view table : {"marks", "pad", "big", "meta"}) ASSERT_TRUE(tx->open_table(table));
    ASSERT_TRUE(tx->commit());
  }

  std::uint32_t reported = 0, held = 0;
  for (int round = 0; round < shape.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Forked while this process has the file closed, so the child's locks are its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      writer(shape, path, fds[1]);
    }
    close(fds[1]);
    usleep(static_cast<useconds_t>(delay_us(rng)));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "writer stopped on its own, exit code "
        << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::uint32_t k;
    while (read(fds[0], &k, sizeof k) == sizeof k) reported = std::max(reported, k);
    close(fds[0]);

    auto n = commits_held(shape, path);
    ASSERT_TRUE(n);
    EXPECT_GE(*n, reported) << "a full commit was lost";
    // A killed process loses nothing it handed to the kernel, lowered commits included.
    EXPECT_GE(*n, held) << "commits seen in an earlier round are gone";
    held = *n;
  }
  std::cout << "commits held after " << shape.rounds << " kills: " << held << " (last full "
            << reported << ")\n";
}

TEST(StoreCrash, SlowKilledWriterLeavesAPrefixOfItsCommits) { kill_writers(kSmall); }

TEST(StoreCrash, SlowKilledWriterOfBlocksLeavesAPrefixWhileTheLogIsCopied) {
  kill_writers(kBlocks);
}

}  // namespace
}  // namespace klov
