/*
 * Pins the deployment state names and the reading of block version bits.
 */
#include "deploy/deployment.h"

#include <gtest/gtest.h>

namespace klov {
namespace {

TEST(Deployment, Texts) {
  EXPECT_EQ(deployment_state_text(DeploymentState::Defined), "Defined");
  EXPECT_EQ(deployment_state_text(DeploymentState::Started), "Started");
  EXPECT_EQ(deployment_state_text(DeploymentState::LockedIn), "LockedIn");
  EXPECT_EQ(deployment_state_text(DeploymentState::Active), "Active");
  EXPECT_EQ(deployment_state_text(DeploymentState::Failed), "Failed");
}

TEST(Deployment, VersionBits) {
  // A version signals only if its top three bits are 001 and the deployment's bit is set;
  // 0x60000002 has bit 1 but starts with 011.
  EXPECT_TRUE(is_signalling(0x20000002, 1));
  EXPECT_FALSE(is_signalling(0x20000000, 1));
  EXPECT_FALSE(is_signalling(0x60000002, 1));
  EXPECT_TRUE(is_signalling(0x3FFFFFFF, 1));
  const std::uint32_t unassigned = unassigned_version_bits(Params::regtest().deployments);
  // The 29 low bits without bit 1, which regtest's deployments use.
  EXPECT_EQ(unassigned, 0x1FFFFFFDu);
  EXPECT_EQ(unassigned_version_bits({}), 0x1FFFFFFFu);
  EXPECT_TRUE(version_needs_upgrade(0x20000004, unassigned));
  EXPECT_FALSE(version_needs_upgrade(0x20000002, unassigned));
  EXPECT_TRUE(version_needs_upgrade(1, unassigned));
}

}  // namespace
}  // namespace klov
