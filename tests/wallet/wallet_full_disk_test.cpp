// wallet.dat on a disk that fills: a save that finds no room, or room for part of the new
// file only, fails with the system's text and leaves the old file whole; once there is
// room again the next save writes the new one.
#include <gtest/gtest.h>

#include "small_disk.h"
#include "wallet_test_util.h"

namespace klov {
namespace {

using namespace wtest;

TEST(WalletFullDisk, ASaveWithoutRoomLeavesTheOldFileWhole) {
  auto disk = test::SmallDisk::make(1 << 20);
  if (!disk) GTEST_SKIP() << "no small filesystem can be made here: " << disk.error();
  const fs::path folder = (*disk)->path();
  auto w = Wallet::load(folder / "wallet.dat", regtest());
  ASSERT_TRUE(w) << w.error();
  const std::string before = read_file(folder / "wallet.dat");

  // No room at all, and room for a part of the new file.
  for (std::uint64_t leave : {std::uint64_t{0}, before.size() / 2}) {
    SCOPED_TRACE("room left: " + std::to_string(leave));
    std::filesystem::remove(folder / "wallet.tmp");
    test::SmallDisk::fill(folder, leave);
    auto added = w->new_receive_address("full disk");
    test::SmallDisk::free_room(folder);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "Cannot save wallet: No space left on device");
    EXPECT_EQ(read_file(folder / "wallet.dat"), before);
    auto reread = Wallet::load(folder / "wallet.dat", regtest());
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(read_file(folder / "wallet.dat"), before);
  }
  ASSERT_TRUE(w->save());
  EXPECT_NE(read_file(folder / "wallet.dat"), before);
  EXPECT_TRUE(Wallet::load(folder / "wallet.dat", regtest()));
}

}  // namespace
}  // namespace klov
