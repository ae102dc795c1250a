#include <gtest/gtest.h>

#include "chain_fixture.h"

namespace klov {
namespace {

using test::ChainFixture;

// Mines blocks on the tip with the given header version.
void mine_versions(ChainFixture& f, int n, std::uint32_t version) {
  for (int i = 0; i < n; ++i) {
    Block b = f.make_block(f.chain().tip_id());
    b.header.version = version;
    f.add(b);
  }
}

DeploymentState dummy_state(ChainFixture& f) {
  return f.chain().deployment_state(f.params().deployments[0], f.chain().tip_id());
}

TEST(Deployments, RegtestWindows) {
  ChainFixture f;
  mine_versions(f, 18, 0x20000000);
  EXPECT_EQ(dummy_state(f), DeploymentState::Defined);  // tip 18, inside the first window
  mine_versions(f, 1, 0x20000000);
  EXPECT_EQ(dummy_state(f), DeploymentState::Started);  // tip 19 ends the first window
  mine_versions(f, 2, 0x20000000);
  mine_versions(f, 18, 0x20000002);                      // 18 of 20 signal
  EXPECT_EQ(dummy_state(f), DeploymentState::LockedIn);
  mine_versions(f, 20, 0x20000000);
  EXPECT_EQ(dummy_state(f), DeploymentState::Active);
  EXPECT_EQ(f.chain().deployment_rows(),
            (std::vector<std::pair<std::string, std::string>>{{"testdummy", "Active"}}));
  // The answers are cached and survive a fresh computation after reopening.
  f.reopen();
  EXPECT_EQ(dummy_state(f), DeploymentState::Active);
}

TEST(Deployments, SeventeenSignalsStayStarted) {
  ChainFixture f;
  mine_versions(f, 19, 0x20000000);
  mine_versions(f, 3, 0x20000000);
  mine_versions(f, 17, 0x20000002);
  EXPECT_EQ(dummy_state(f), DeploymentState::Started);
}

TEST(Deployments, TimeoutAgainstThreshold) {
  Params p = Params::regtest();
  p.deployments[0].timeout = 1;  // every window end is past it
  ChainFixture f(p);
  mine_versions(f, 19, 0x20000000);
  EXPECT_EQ(dummy_state(f), DeploymentState::Failed);

  // Timed out by the end of the signalling window: the threshold still locks it in.
  for (int signals : {18, 17}) {
    ChainFixture g;
    mine_versions(g, 19, 0x20000000);
    Deployment d = g.params().deployments[0];
    d.timeout = g.chain().median_time_past(g.chain().tip_id()) + 1;
    EXPECT_EQ(g.chain().deployment_state(d, g.chain().tip_id()), DeploymentState::Started);
    mine_versions(g, 20 - signals, 0x20000000);
    mine_versions(g, signals, 0x20000002);
    EXPECT_EQ(g.chain().deployment_state(d, g.chain().tip_id()),
              signals == 18 ? DeploymentState::LockedIn : DeploymentState::Failed);
  }
}

TEST(Deployments, NoDeploymentsOnMain) {
  EXPECT_TRUE(Params::main().deployments.empty());
  EXPECT_TRUE(Params::test().deployments.empty());
}

TEST(Deployments, UpgradeWarning) {
  ChainFixture f;
  mine_versions(f, 49, 0x20000000);
  mine_versions(f, 50, 0x20000004);  // bit 2 is unknown on regtest
  f.chain().update_upgrade_warning();
  EXPECT_FALSE(f.chain().upgrade_needed);
  mine_versions(f, 1, 1);            // version 1 counts everywhere: 51 of 100
  EXPECT_TRUE(f.chain().upgrade_needed);
  mine_versions(f, 60, 0x20000002);  // the known bit never counts
  EXPECT_FALSE(f.chain().upgrade_needed);
}

TEST(Deployments, UpgradeWindowShrinksBelowHundredBlocks) {
  ChainFixture f;
  EXPECT_FALSE(f.chain().upgrade_needed);
  mine_versions(f, 51, 0x20000004);
  EXPECT_TRUE(f.chain().upgrade_needed);
}

}  // namespace
}  // namespace klov
