// peers.json on a disk that fills: a save that finds no room, or room for part of the new
// file only, says nothing and leaves the old file whole; once there is room again the next
// save writes the new table.
#include <gtest/gtest.h>

#include "net/peers_file.h"
#include "net_fixture.h"
#include "platform/bounded_file.h"
#include "platform/durable_file.h"
#include "small_disk.h"

namespace klov {
namespace {

SocketAddress sa(const std::string& text) { return *SocketAddress::parse(text); }

void add_many(Node& node, int first, int count) {
  std::lock_guard lock(node.net.addresses_mutex);
  for (int i = first; i < first + count; ++i)
    add_address(node.net.addresses, sa("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":9483"),
                static_cast<std::uint64_t>(100 + i));
}

TEST(PeersFullDisk, ASaveWithoutRoomLeavesTheOldFileWhole) {
  auto disk = test::SmallDisk::make(8 << 20);
  if (!disk) GTEST_SKIP() << "no small filesystem can be made here: " << disk.error();
  auto config = Config::from_args({"-regtest", "-nolisten", "-datadir=" + (*disk)->path().string()});
  ASSERT_TRUE(config);
  auto started = Node::start(std::move(*config));
  ASSERT_TRUE(started) << started.error();
  std::shared_ptr<Node> node = std::move(*started);
  const auto folder = (*disk)->path() / "regtest";

  add_many(*node, 0, 200);
  save_peers(*node);
  const auto before = read_bounded_file<std::string>(folder / "peers.json", kPeersFileMaxBytes);
  ASSERT_TRUE(before);
  add_many(*node, 200, 800);

  for (std::uint64_t leave : {std::uint64_t{0}, before->size()}) {
    SCOPED_TRACE("room left: " + std::to_string(leave));
    test::SmallDisk::fill(folder, leave);
    testing::internal::CaptureStderr();
    save_peers(*node);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    test::SmallDisk::free_room(folder);
    EXPECT_EQ(read_bounded_file<std::string>(folder / "peers.json", kPeersFileMaxBytes), before);
  }
  save_peers(*node);
  auto after = read_bounded_file<std::string>(folder / "peers.json", kPeersFileMaxBytes);
  ASSERT_TRUE(after);
  auto parsed = parse_peers_json(*after);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 1000u);

  node->shutdown();
  EXPECT_TRUE(test::eventually([&] { return node.use_count() == 1; }));
  node.reset();
}

}  // namespace
}  // namespace klov
