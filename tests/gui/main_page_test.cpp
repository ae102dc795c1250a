// The main page without a display: its regions in their places, the notices in their
// order, the copy feedback, and New, whose address shows at once and stays.
#include <gtest/gtest.h>

#include "gui/copy_button.h"
#include "gui/png_image.h"
#include "gui/receive_row.h"
#include "gui_test_util.h"
#include "types/amount.h"

namespace klov {
namespace assets {
// A const at namespace scope is local to its file by default; extern makes this name refer to a
// definition shared with the rest of the program.
extern const std::span<const std::uint8_t> coin_png;
}
namespace {

using namespace std::chrono_literals;
using test::Headless;
using test::TempDir;

// In points at a window 900 wide: 900 - 20 = 880. At 720 wide the right edge moves to 700, so
// kRight does not hold there.
constexpr float kLeft = 20.0f, kRight = 880.0f;  // the central panel's margins

// A single row is enough to make a history non-empty, which is what brings up the recovery notice.
HistoryRow a_row() {
  HistoryRow r;
  r.kind = "received";
  r.credit = COIN;
  r.confirmations = 2;
  return r;
}

class MainPageTest : public ::testing::Test {
 protected:
  // Throws rather than returning an empty optional, so a missing widget fails the test with its
  // label named and callers can use the result directly.
  WidgetReport get(Role role, std::string_view label) {
    auto w = h.find(role, label);
    if (!w) throw std::runtime_error("no widget " + std::string(label));
    return *w;
  }
  // Recognizes notices by their opening words and keeps the order in which the page reports its
  // labels. A notice that begins otherwise goes unseen here until its first word is added.
  std::vector<std::string> notice_texts() {
    std::vector<std::string> out;
    for (const WidgetReport& w : h.all(Role::Label))
      if (w.label.starts_with("Storage") || w.label.starts_with("Miners") ||
          w.label.starts_with("Someone") || w.label.starts_with("Write down"))
        out.push_back(w.label);
    return out;
  }

  // Declared before h, which is built on its path; members are destroyed in reverse, so h is gone
  // before the directory is.
  TempDir dir;
  Headless h{dir.path()};
};

TEST_F(MainPageTest, TheRegionsStandInTheirPlaces) {
  h.frame();
  const WidgetReport coin = get(Role::Image, "coin");
  EXPECT_FLOAT_EQ(coin.min.x, kLeft);
  EXPECT_FLOAT_EQ(coin.max.x - coin.min.x, 40.0f);
  EXPECT_FLOAT_EQ(coin.max.y - coin.min.y, 40.0f);
  const WidgetReport name = get(Role::Label, "klov");
  // 20 + 40 + 8 + 5 puts the name at 73.
  EXPECT_FLOAT_EQ(name.min.x, coin.max.x + 8 + 5);
  EXPECT_FLOAT_EQ(name.max.y - name.min.y, 36.0f);
  // Middles are compared because the heights differ: 36 inside 40 leaves the tops 2 points apart.
  EXPECT_FLOAT_EQ((name.min.y + name.max.y) / 2, (coin.min.y + coin.max.y) / 2);
  // The send buttons at the header's right end, the address book rightmost.
  const WidgetReport book = get(Role::Button, "Address book");
  const WidgetReport send = get(Role::Button, "Send Klov");
  EXPECT_FLOAT_EQ(book.max.x, kRight);
  EXPECT_FLOAT_EQ(send.max.x + 8, book.min.x);
  EXPECT_FLOAT_EQ((send.min.y + send.max.y) / 2, (coin.min.y + coin.max.y) / 2);

  // The balance 2 points under its label, in "black" at 38.
  const WidgetReport balance = get(Role::Label, "Balance");
  const WidgetReport amount = get(Role::Label, "0.00");
  EXPECT_FLOAT_EQ(balance.min.y, coin.max.y + 8 + 10);
  EXPECT_NEAR(amount.min.y - balance.max.y, 2.0f, 0.5f);  // the toolkit keeps whole points
  EXPECT_FLOAT_EQ(amount.max.y - amount.min.y, 38.0f);
  const WidgetReport ticker = get(Role::Label, "KLOV");
  EXPECT_FLOAT_EQ(ticker.min.x, amount.max.x + 8);
  EXPECT_FLOAT_EQ(ticker.max.y - ticker.min.y, 15.0f);

  // The receive row: the box, then Copy and New of 76 points, filling the width.
  const WidgetReport label = get(Role::Label, "Your Klov address");
  EXPECT_FLOAT_EQ(label.min.y, amount.max.y + 8 + 4);
  const WidgetReport box = get(Role::Button, h.app->view.receive_address);
  const WidgetReport copy = get(Role::Button, "Copy");
  const WidgetReport fresh = get(Role::Button, "New");
  EXPECT_FLOAT_EQ(box.min.x, kLeft);
  // 860 is the width between the margins, and 168 is two buttons of 76 with a gap of 8 before
  // each. So the box runs from 20 to 712, Copy from 720 to 796 and New from 804 to 880.
  EXPECT_FLOAT_EQ(box.max.x - box.min.x, 860 - 168);
  EXPECT_FLOAT_EQ(box.max.y - box.min.y, 34.0f);
  EXPECT_FLOAT_EQ(copy.min.x, box.max.x + 8);
  EXPECT_FLOAT_EQ(copy.max.x - copy.min.x, 76.0f);
  EXPECT_FLOAT_EQ(fresh.min.x, copy.max.x + 8);
  EXPECT_FLOAT_EQ(fresh.max.x, kRight);
  EXPECT_FLOAT_EQ((copy.min.y + copy.max.y) / 2, (box.min.y + box.max.y) / 2);

  // A new wallet without history (and no wallet-sync thread here): no recovery notice, the
  // empty text.
  EXPECT_TRUE(notice_texts().empty());
  EXPECT_TRUE(h.find(Role::Label, "Reading the block chain\u2026"));
}

TEST(CoinPicture, AWhiteDiscWithABlackRingAndAHeavyBlackK) {
  auto coin = decode_png(ByteView(assets::coin_png.data(), assets::coin_png.size()));
  ASSERT_TRUE(coin) << coin.error();
  ASSERT_EQ(coin->width, 256);
  ASSERT_EQ(coin->height, 256);
  auto at = [&](int x, int y) {
    // Four bytes a pixel, row after row: the point 128, 6 starts at byte (6 * 256 + 128) * 4 =
    // 6656.
    const std::uint8_t* p = &coin->pixels[(static_cast<std::size_t>(y) * 256 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  using Px = std::array<int, 4>;
  // Colours are matched exactly, so a point must stay off the blended pixels at an edge. For
  // clear, the colour bytes must be 0 as well as the alpha.
  const Px white{255, 255, 255, 255}, black{0, 0, 0, 255}, clear{0, 0, 0, 0};
  const struct {
    int x, y;
    Px want;
    const char* what;
  } points[] = {
      {2, 2, clear, "outside the disc"},          {128, 6, white, "the disc's edge, above"},
      {128, 20, black, "the ring, above"},        {20, 128, black, "the ring, at the left"},
      {236, 128, black, "the ring, at the right"}, {50, 128, white, "inside the ring"},
      {128, 40, white, "above the letter"},       {86, 128, black, "the K's stem"},
      {160, 84, black, "the K's arm"},            {170, 180, black, "the K's leg"},
      {180, 128, white, "between arm and leg"},
  };
  for (const auto& p : points) EXPECT_EQ(at(p.x, p.y), p.want) << p.what;
  // Heavy: the stem is more than a tenth of the picture wide.
  int stem = 0;
  // Counts the fully black pixels of row 150. Starting at column 40 leaves out the ring at the
  // left; a tenth of 256 is 25.6, hence the 30 below.
  for (int x = 40; x < 128; ++x) stem += at(x, 150) == black;
  EXPECT_GE(stem, 30);
}

TEST_F(MainPageTest, TheButtonsOpenTheirDialogs) {
  h.click(Role::Button, "Send Klov");
  EXPECT_TRUE(h.app->dialog.is<Dialog::Send>());
  // An empty Dialog takes the place of Send before the next click, so the second check starts from
  // a closed state.
  h.app->open_dialog(Dialog{});
  h.settle();
  h.click(Role::Button, "Address book");
  EXPECT_TRUE(h.app->dialog.is<Dialog::AddressBook>());
}

TEST_F(MainPageTest, TheNoticesStandInTheirOrder) {
  // Otherwise the refresher could store a view built from the node over the one made up here.
  h.stop_refresher();
  // v stays with the test: each show gets a clone, so the same view can be changed and shown
  // again.
  StatusView v = h.app->view.clone();
  v.history = std::make_shared<const HistoryList>(HistoryList{a_row()});
  h.show(v.clone());
  ASSERT_EQ(notice_texts(),
            (std::vector<std::string>{
                "Write down your recovery phrase. Without it, a broken disk means lost Klov."}));
  const WidgetReport button = get(Role::Button, "Show phrase");
  EXPECT_FLOAT_EQ(button.max.x, kRight - 12);

  v.storage_problem = "Storage problem: disk full. Check that the disk is not full, then restart.";
  v.upgrade_needed = true;
  v.contested = true;
  h.show(v.clone());
  EXPECT_EQ(notice_texts(),
            (std::vector<std::string>{
                "Storage problem: disk full. Check that the disk is not full, then restart.",
                "Miners are switching to new rules. Get the latest version at https://klov.org.",
                "Someone may be trying to reverse payments. Wait before accepting any, and check "
                "https://klov.org.",
                "Write down your recovery phrase. Without it, a broken disk means lost Klov."}));
  // One under the other.
  const std::vector<std::string> texts = notice_texts();
  // Starts at 1 to compare each notice with the one before it. The lookup goes by text, which
  // works because the four texts differ.
  for (std::size_t i = 1; i < texts.size(); ++i)
    EXPECT_GT(get(Role::Label, texts[i]).min.y, get(Role::Label, texts[i - 1]).max.y);

  h.click(Role::Button, "Show phrase");
  EXPECT_TRUE(h.app->dialog.is<Dialog::RecoveryWarning>());
  h.app->open_dialog(Dialog{});
  // With the phrase seen, the recovery notice goes and the other three of the four stay.
  h.app->phrase_seen = true;
  h.settle();
  EXPECT_EQ(notice_texts().size(), 3u);
}

TEST_F(MainPageTest, WhatArrivesAndUnlocksStandsAtTheRightEnd) {
  h.stop_refresher();
  StatusView v = h.app->view.clone();
  // Multiplied before dividing, to keep the cents in whole numbers: 123450 hundredths of a coin
  // are 1,234.50. The second amount shows as arriving, the third as unlocking.
  v.balance = {1'234'50 * COIN / 100, 50'000'000, 50 * COIN};
  HistoryRow block;
  block.kind = "mined";
  // One block short of 100; at the 600 seconds a block set below, that makes the 10 minutes in the
  // line.
  block.confirmations = 99;
  block.mature = false;
  block.credit = 50 * COIN;
  v.history = std::make_shared<const HistoryList>(HistoryList{block});
  v.block_interval = 600.0;
  h.show(v.clone());
  EXPECT_TRUE(h.find(Role::Label, "1,234.50"));
  const WidgetReport line = get(Role::Label, "0.50 arriving   50.00 unlocking in about 10 minutes");
  EXPECT_FLOAT_EQ(line.max.x, kRight);
  EXPECT_FLOAT_EQ(line.max.y - line.min.y, 14.5f);

  // At the least width, beside the greatest balance, it stops short of the ticker.
  v.balance = {21'000'000 * COIN - 1, 20'000'000 * COIN + 12'345'678, 999'999 * COIN + 12'345'678};
  ImGui::GetIO().DisplaySize = ImVec2(720, 440);
  h.show(v.clone());
  std::optional<WidgetReport> cut;
  // Searched by a part of the text, since the line may be shortened at this width.
  for (const WidgetReport& w : h.all(Role::Label))
    if (w.label.find("arriving") != std::string::npos) cut = w;
  ASSERT_TRUE(cut);
  EXPECT_FLOAT_EQ(cut->max.x, 700.0f);
  EXPECT_GE(cut->min.x, get(Role::Label, "KLOV").max.x + 8);
  ImGui::GetIO().DisplaySize = ImVec2(900, 620);

  // The history still holds the unripe block, so this shows that the line depends on the amounts
  // and not on the rows.
  v.balance = {0, 0, 0};
  h.show(v.clone());
  for (const WidgetReport& w : h.all(Role::Label))
    EXPECT_EQ(w.label.find("arriving"), std::string::npos) << w.label;
}

TEST_F(MainPageTest, TheCopyFeedbackFollowsTheLastCopiedText) {
  // A copy of the text, so the later comparisons do not depend on what the view holds by then.
  const std::string address = h.app->view.receive_address;
  h.click(Role::Button, address);  // the address box
  ASSERT_TRUE(h.app->last_copied);
  EXPECT_EQ(h.app->last_copied->first, address);
  EXPECT_TRUE(h.find(Role::Button, "Copied"));
  // Another text copied: this address's button reads "Copy" again at once.
  h.app->copy_to_clipboard("rklov1other");
  h.settle();
  EXPECT_TRUE(h.find(Role::Button, "Copy"));
  h.click(Role::Button, "Copy");
  EXPECT_TRUE(h.find(Role::Button, "Copied"));
  // The clipboard call may return null, from which a std::string must not be built.
  EXPECT_EQ(ImGui::GetClipboardText() ? std::string(ImGui::GetClipboardText()) : "", address);

  const auto now = std::chrono::steady_clock::now();
  const LastCopied last{{address, now}};
  // The time is passed in, so the limit is tested without waiting: 1499 ms still reads "Copied",
  // 1500 ms no longer does.
  EXPECT_EQ(copy_label(last, address, now + 1499ms), "Copied");
  EXPECT_EQ(copy_label(last, address, now + 1500ms), "Copy");
  EXPECT_EQ(copy_label(last, address + "x", now), "Copy");
  EXPECT_EQ(copy_label(std::nullopt, address, now), "Copy");
}

TEST_F(MainPageTest, NewShowsTheNewAddressAtOnceAndKeepsIt) {
  const std::string before = h.app->view.receive_address;
  // A refresh that read the wallet before the click and stores its view after it.
  HistoryKey key;
  // Built before the click, so it carries the old address; storing it after the click plays the
  // slow refresh without depending on thread timing.
  StatusView late = build_status_view(*h.node, key, StatusView{});
  ASSERT_EQ(late.receive_address, before);

  h.click(Role::Button, "New");
  const std::string made = h.app->view.receive_address;
  EXPECT_NE(made, before);
  {
    // The refresher is still running in this test and reads the same wallet. The block frees the
    // mutex before the page is driven further.
    std::lock_guard lock(h.node->wallet_mutex);
    EXPECT_EQ(made, h.node->wallet.address_of_index(h.node->wallet.content.receive));
    EXPECT_EQ(h.node->wallet.own_addresses().front(), (std::pair<std::string, std::string>{made, ""}));
  }
  EXPECT_TRUE(h.find(Role::Button, made));
  // The shared view has it too, whatever the refresher stores meanwhile.
  EXPECT_EQ(h.app->status->clone().receive_address, made);
  // From here the shared view is given the old address again, and the page must still show the new
  // one.
  h.app->status->store(std::move(late));
  h.settle();
  EXPECT_EQ(h.app->view.receive_address, made);
  // Copy in that moment copies the new address.
  h.click(Role::Button, "Copy");
  EXPECT_EQ(h.app->last_copied->first, made);
  // A refresh after the click keeps it, now from the wallet itself.
  std::this_thread::sleep_for(STATUS_REFRESH_INTERVAL * 2);
  h.settle();
  EXPECT_EQ(h.app->view.receive_address, made);
}

TEST_F(MainPageTest, NewWithoutAFreshAddressLeftOpensANotice) {
  std::string before;
  {
    std::lock_guard lock(h.node->wallet_mutex);
    // With next at the count of programs, no index is left for New to hand out.
    h.node->wallet.content.next = static_cast<std::uint32_t>(h.node->wallet.content.programs.size());
    // Taken from the wallet rather than the view, so the last check also ties the shown address to
    // the wallet's.
    before = h.node->wallet.address_of_index(h.node->wallet.content.receive);
  }
  h.click(Role::Button, "New");
  // Must stop the test on failure, as std::get below throws if the dialog holds another kind.
  ASSERT_TRUE(h.app->dialog.is<Dialog::Notice>());
  const auto& notice = std::get<Dialog::Notice>(h.app->dialog.value);
  EXPECT_EQ(notice.title, "No new address");
  EXPECT_EQ(notice.text,
            "No unused addresses are left. Send a payment or re-enter your passphrase to make more.");
  EXPECT_EQ(h.app->view.receive_address, before);
}

}  // namespace
}  // namespace klov
