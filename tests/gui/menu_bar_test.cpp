// The menus without a display: their items in order, the labels that follow the mining
// flag and the passphrase, what each item does, and how a drop-down closes.
#include <gtest/gtest.h>

#include "gui/settings.h"
#include "gui_test_util.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using test::Headless;
using test::TempDir;

// Each test gets a fresh data folder and a fresh window on it, so a setting saved by one test
// cannot reach the next.
class MenuBarTest : public ::testing::Test {
 protected:
  // Reads the labels from the last frame's report. With no drop-down open the report has no menu
  // items, so an empty result is how the tests tell that a menu has closed.
  std::vector<std::string> items() {
    std::vector<std::string> out;
    for (const WidgetReport& w : h.all(Role::MenuItem)) out.push_back(w.label);
    return out;
  }
  // Goes through a click on the menu's title, as a user would. The tests close an open drop-down,
  // with Escape or by picking an item, before they call this again.
  std::vector<std::string> open(std::string_view menu) {
    h.click(Role::Menu, menu);
    return items();
  }
  std::string settings_file() {
    return test::read_text_file((dir.path() / "settings.json").string());
  }

  // Must stand before h: members are built in this order, and h needs dir.path(). They are
  // destroyed in reverse, so the window is gone before its folder.
  TempDir dir;
  Headless h{dir.path()};
};

TEST_F(MenuBarTest, ThreeMenusWithTheirItems) {
  const std::vector<WidgetReport> menus = h.all(Role::Menu);
  ASSERT_EQ(menus.size(), 3u);
  EXPECT_EQ(menus[0].label, "File");
  EXPECT_EQ(menus[1].label, "Settings");
  EXPECT_EQ(menus[2].label, "Help");
  // One menu's right edge lies left of the next one's left edge: this checks the order on screen
  // and also that no two titles overlap.
  EXPECT_LT(menus[0].max.x, menus[1].min.x);
  EXPECT_LT(menus[1].max.x, menus[2].min.x);
  EXPECT_TRUE(items().empty());  // all closed

  // Comparing whole lists fixes the count, the order and the spelling, so a new or moved item has
  // to be entered here too.
  EXPECT_EQ(open("File"), (std::vector<std::string>{"Show recovery phrase\u2026",
                                                    "Restore from recovery phrase\u2026",
                                                    "Open data folder", "Exit"}));
  h.key(Headless::kEscape);  // closes the drop-down, nothing else
  EXPECT_TRUE(items().empty());
  EXPECT_TRUE(h.app->dialog.is_none());
  EXPECT_FALSE(h.window->close_requested());
  EXPECT_EQ(open("Settings"), (std::vector<std::string>{"Start mining", "Set a passphrase\u2026",
                                                        "Options\u2026"}));
  h.key(Headless::kEscape);
  EXPECT_EQ(open("Help"), (std::vector<std::string>{"Connections", "About Klov"}));
}

TEST_F(MenuBarTest, EachItemOpensItsDialogAndClosesItsMenu) {
  const struct {
    const char* menu;
    const char* item;
    std::string_view dialog;
  } cases[] = {
      {"File", "Show recovery phrase\u2026", "RecoveryWarning"},
      {"File", "Restore from recovery phrase\u2026", "Restore"},
      {"Settings", "Set a passphrase\u2026", "Passphrase"},
      {"Settings", "Options\u2026", "Options"},
      {"Help", "Connections", "Connections"},
      {"Help", "About Klov", "About"},
  };
  for (const auto& c : cases) {
    open(c.menu);
    h.click(Role::MenuItem, c.item);
    EXPECT_EQ(dialog_name(h.app->dialog), c.dialog) << c.item;
    EXPECT_TRUE(items().empty()) << c.item;
    // Puts the empty dialog back and lets the window settle, so that the next row's click on a
    // menu starts from a window with nothing open.
    h.app->open_dialog(Dialog{});
    h.settle();
  }
  // The data folder cannot be shown here (no opener on the test machine, or one that
  // starts on its own): nothing shows in the window either way.
  open("File");
  h.click(Role::MenuItem, "Open data folder");
  EXPECT_TRUE(h.app->dialog.is_none());
  EXPECT_TRUE(items().empty());
  EXPECT_FALSE(h.window->close_requested());
}

TEST_F(MenuBarTest, TheMiningItemSwitchesAndSaves) {
  // The click below looks for "Start mining", a label shown only while the flag is off, so a wrong
  // start ends the test here.
  ASSERT_FALSE(h.node->miner.generate);
  open("Settings");
  h.click(Role::MenuItem, "Start mining");
  EXPECT_TRUE(h.node->miner.generate);
  EXPECT_TRUE(h.app->generate);
  // The click alone has written the file. No thread count was chosen, so threads is null and not a
  // number.
  EXPECT_EQ(settings_file(), "{\n  \"generate\": true,\n  \"threads\": null,\n  \"phrase_seen\": false\n}");
  EXPECT_EQ(open("Settings").front(), "Stop mining");
  h.click(Role::MenuItem, "Stop mining");
  EXPECT_FALSE(h.node->miner.generate);
  EXPECT_EQ(settings_file(), "{\n  \"generate\": false,\n  \"threads\": null,\n  \"phrase_seen\": false\n}");

  // Switched by another path (the RPC, the Options dialog): the next frame's label shows it.
  h.node->miner.generate = true;
  EXPECT_EQ(open("Settings").front(), "Stop mining");
  h.node->miner.generate = false;
  // The drop-down is still open from the check above, so one more frame is enough to change the
  // label; no new click is needed.
  h.frame();
  EXPECT_EQ(items().front(), "Start mining");
}

TEST_F(MenuBarTest, ThePassphraseItemFollowsTheWallet) {
  EXPECT_EQ(open("Settings")[1], "Set a passphrase\u2026");
  h.key(Headless::kEscape);
  {
    // The refresher thread runs in this fixture and reads the same wallet. The inner scope
    // releases the lock before the wait below, which could not succeed while the refresher was
    // kept out.
    std::lock_guard lock(h.node->wallet_mutex);
    h.node->wallet.seal_cost = {8, 1};
    ASSERT_TRUE(h.node->wallet.set_passphrase(std::nullopt, "correct horse"));
  }
  // Within the refresher's next view.
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Running out of time does not fail here: the loop just ends, and the label check after it fails
  // because the item still offers to set a passphrase.
  while (!h.app->view.wallet_encrypted && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    h.frame();
  }
  EXPECT_EQ(open("Settings")[1], "Change passphrase\u2026");
  h.click(Role::MenuItem, "Change passphrase\u2026");
  EXPECT_TRUE(h.app->dialog.is<Dialog::Passphrase>());
}

TEST_F(MenuBarTest, ExitClosesTheWindowAsItsCloseButtonDoes) {
  open("File");
  h.click(Role::MenuItem, "Exit");
  // Exit only raises the request to close. The window object lives on, which is why its state can
  // still be read here.
  EXPECT_TRUE(h.window->close_requested());
  EXPECT_TRUE(h.app->dialog.is_none());
}

}  // namespace
}  // namespace klov
