// The pickaxe's swing: where the blade strikes, when the sparks fly, the period.
#include <gtest/gtest.h>

#include <cmath>

#include "gui/mining_icon.h"

namespace klov {
namespace {

TEST(MiningIcon, TheBladeStrikesTheStoneAtTheStartOfEachSwing) {
  for (double t : {0.0, 0.9, 9.0}) {
    const PickaxePose pose = pickaxe_pose(t);
    EXPECT_NEAR(pose.phase, 0.0, 1e-9) << t;
    // The blade's first point touches the stone's top edge near (21, 11.5).
    EXPECT_NEAR(pose.blade[0].x, 21.0f, 0.5f) << t;
    EXPECT_NEAR(pose.blade[0].y, 11.5f, 0.5f) << t;
    EXPECT_TRUE(pose.sparks);
    EXPECT_NEAR(pose.spark_radius, 1.2f, 1e-5f);
  }
}

TEST(MiningIcon, ThePickRisesThenFallsAndSparksFlyOnlyAfterTheBlow) {
  const PickaxePose top = pickaxe_pose(0.65 * 0.9);
  // Fully lifted at 65 % of the swing: the angle is -0.62 - 1.33.
  EXPECT_NEAR(top.head.x, 9.4f + 12.5f * std::cos(-1.95f), 1e-3f);
  EXPECT_NEAR(top.head.y, 13.6f + 12.5f * std::sin(-1.95f), 1e-3f);
  EXPECT_FALSE(top.sparks);
  // The handle's angle: more negative is higher.
  auto angle = [](double p) {
    const PickaxePose pose = pickaxe_pose(p * 0.9);
    return std::atan2(pose.head.y - pose.pivot.y, pose.head.x - pose.pivot.x);
  };
  float previous = angle(0.0);
  for (double p = 0.05; p < 0.65; p += 0.05) {
    EXPECT_LT(angle(p), previous) << p;  // rising
    previous = angle(p);
  }
  for (double p = 0.7; p < 1.0; p += 0.05) {
    EXPECT_GT(angle(p), previous) << p;  // falling
    previous = angle(p);
  }
  EXPECT_TRUE(pickaxe_pose(0.17 * 0.9).sparks);
  EXPECT_FALSE(pickaxe_pose(0.18 * 0.9 + 1e-6).sparks);
  // The sparks fly out and shrink.
  const PickaxePose early = pickaxe_pose(0.02), late = pickaxe_pose(0.15);
  EXPECT_LT(late.spark_centres[1].y, early.spark_centres[1].y);
  EXPECT_LT(late.spark_radius, early.spark_radius);
}

}  // namespace
}  // namespace klov
