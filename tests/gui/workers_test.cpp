// The workers against a real wallet: each posts one result, which the frame handles.
#include "gui/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "gui_test_util.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using test::Headless;
using test::TempDir;

class WorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(h.node->wallet_mutex);
    h.node->wallet.seal_cost = {8, 1};  // quick key stretching for the tests
  }
  void wait_result() { h.wait_result(); }
  std::string notice_title() const {
    if (!h.app->dialog.is<Dialog::Notice>()) return "";
    return std::get<Dialog::Notice>(h.app->dialog.value).title;
  }

  TempDir dir;
  Headless h{dir.path()};
};

TEST_F(WorkersTest, PassphraseWordsAndRestore) {
  GuiApp& app = *h.app;
  app.error = "old error";
  start_set_passphrase_task(app, SecretText(), SecretText("short"));
  EXPECT_TRUE(app.busy);
  EXPECT_EQ(app.error, "");  // starting empties the error line
  wait_result();
  EXPECT_EQ(app.error, "Use a passphrase of at least 8 characters.");

  start_set_passphrase_task(app, SecretText(), SecretText("a good long one"));
  wait_result();
  EXPECT_EQ(notice_title(), "Passphrase set");
  {
    std::lock_guard lock(h.node->wallet_mutex);
    EXPECT_TRUE(h.node->wallet.seed_is_encrypted());
  }

  // An empty field is no passphrase, which a locked wallet refuses.
  start_show_phrase_task(app, SecretText());
  wait_result();
  EXPECT_EQ(app.error, "The wallet is locked. Enter your passphrase.");
  start_show_phrase_task(app, SecretText("a bad one"));
  wait_result();
  EXPECT_EQ(app.error, "Wrong passphrase.");
  start_show_phrase_task(app, SecretText("a good long one"));
  wait_result();
  ASSERT_TRUE(app.dialog.is<Dialog::RecoveryWords>());
  const std::string words(std::get<Dialog::RecoveryWords>(app.dialog.value).words.view());
  EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 23);

  start_restore_task(app, SecretText("not a recovery phrase"));
  wait_result();
  EXPECT_TRUE(app.error.starts_with("That recovery phrase is not valid")) << app.error;
  start_restore_task(app, SecretText(words));
  wait_result();
  EXPECT_EQ(notice_title(), "Wallet restored");
  const std::string text = std::get<Dialog::Notice>(app.dialog.value).text;
  EXPECT_TRUE(text.find((dir.path() / "wallet-replaced-").string()) != std::string::npos) << text;
  std::lock_guard lock(h.node->wallet_mutex);
  EXPECT_FALSE(h.node->wallet.seed_is_encrypted());  // the restored wallet has none
}

TEST_F(WorkersTest, PaymentErrorsComeBackAsText) {
  GuiApp& app = *h.app;
  start_review_payment_task(app, "not an address", 100'000, "", SecretText());
  wait_result();
  EXPECT_FALSE(app.error.empty());
  EXPECT_TRUE(app.dialog.is_none());
}

TEST_F(WorkersTest, AResultAfterTheWindowClosedIsLost) {
  start_set_passphrase_task(*h.app, SecretText(), SecretText("a good long one"));
  h.app.reset();  // the window closes while the worker runs
  // The worker finishes and its result goes nowhere; the wallet got its passphrase.
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    {
      std::lock_guard lock(h.node->wallet_mutex);
      if (h.node->wallet.seed_is_encrypted()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace
}  // namespace klov
