// The history list without a display: the tabs and what each shows, the columns, the
// lines' labels, only the visible lines laid out, a click opening the details, and the
// empty texts.
#include <gtest/gtest.h>

#include "gui/history_texts.h"
#include "gui_test_util.h"
#include "types/amount.h"

namespace klov {
namespace {

using test::Headless;
using test::TempDir;

// The counterparty stays empty, which shows in the label of a sent row. The short txids only tell
// the rows of a test apart; 8 confirmations and one fixed time keep the status and date the same
// for each of them.
HistoryRow row_of(std::string kind, Amount debit, Amount credit, std::string txid) {
  HistoryRow r;
  r.kind = std::move(kind);
  r.debit = debit;
  r.credit = credit;
  r.confirmations = 8;
  r.txid = std::move(txid);
  r.time = 1'740'834'300;
  return r;
}

class HistoryListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the view is copied and shown: a refresher still running could store a view
    // of its own over the test's.
    h.stop_refresher();
    view = h.app->view.clone();
    view.block_interval = 600.0;
    view.wallet_synced = true;
    // The tests name rows by their place in this list, 0 to 3, so its order matters. The list is
    // const once shared; a test that needs other rows puts a whole new list into the view and
    // shows it again.
    view.history = std::make_shared<const HistoryList>(HistoryList{
        row_of("mined", 0, 25 * COIN, "m1"), row_of("received", 0, 3 * COIN, "r1"),
        row_of("sent", 2 * COIN + 5000, 0, "s1"), row_of("to self", 7000, 0, "t1")});
    h.app->phrase_seen = true;  // no notice above the list
    h.show(view.clone());
  }
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const WidgetReport& w : h.all(Role::ListRow)) out.push_back(w.label);
    return out;
  }
  // The index counts in the full history, not in the tab's filtered rows. The expected label
  // follows the current `view`, so a test that swaps the history must show it before comparing.
  std::string label_of(std::size_t i) {
    return history_row_label((*view.history)[i], view.block_interval);
  }

  TempDir dir;
  Headless h{dir.path()};
  StatusView view;
};

TEST_F(HistoryListTest, EachTabShowsItsRows) {
  const std::vector<WidgetReport> tabs = h.all(Role::Tab);
  ASSERT_EQ(tabs.size(), 4u);
  EXPECT_EQ(tabs[0].label, "All transactions");
  EXPECT_EQ(tabs[1].label, "Sent");
  EXPECT_EQ(tabs[2].label, "Received");
  EXPECT_EQ(tabs[3].label, "Mined");
  EXPECT_EQ(tabs[0].checked, true);
  EXPECT_FLOAT_EQ(tabs[0].min.x, 20.0f);
  EXPECT_FLOAT_EQ(tabs[0].max.y - tabs[0].min.y, 30.0f);
  EXPECT_FLOAT_EQ(tabs[1].min.x - tabs[0].max.x, 8 + 12);
  EXPECT_EQ(shown(), (std::vector<std::string>{label_of(0), label_of(1), label_of(2), label_of(3)}));

  // A payment to oneself counts as sent, hence row 3 beside row 2. "All transactions" comes last
  // so that the filter is back at All for the check after the loop.
  const struct {
    const char* tab;
    std::vector<std::size_t> rows;
  } cases[] = {{"Sent", {2, 3}}, {"Received", {1}}, {"Mined", {0}}, {"All transactions", {0, 1, 2, 3}}};
  for (const auto& c : cases) {
    h.click(Role::Tab, c.tab);
    EXPECT_EQ(h.find(Role::Tab, c.tab)->checked, true) << c.tab;
    std::vector<std::string> want;
    for (std::size_t i : c.rows) want.push_back(label_of(i));
    EXPECT_EQ(shown(), want) << c.tab;
  }
  EXPECT_EQ(h.app->filter, HistoryFilter::All);
}

TEST_F(HistoryListTest, TheColumnsAndTheLines) {
  // The display's 900 points less 20 on each side. Column positions count from that left edge:
  // Debit, for one, ends at 20 + 860 - 130 = 750.
  const float w = 860;
  const struct {
    const char* name;
    float x;
    bool right;
  } columns[] = {{"Status", 0, false},      {"Date", 130, false}, {"Description", 290, false},
                 {"Debit", w - 130, true}, {"Credit", w - 12, true}};
  for (const auto& c : columns) {
    const auto header = h.find(Role::Label, c.name);
    ASSERT_TRUE(header) << c.name;
    EXPECT_FLOAT_EQ(c.right ? header->max.x : header->min.x, 20 + c.x) << c.name;
    EXPECT_FLOAT_EQ(header->max.y - header->min.y, 12.5f);
  }
  const std::vector<WidgetReport> lines = h.all(Role::ListRow);
  ASSERT_EQ(lines.size(), 4u);
  const auto header = h.find(Role::Label, "Status");
  // The strip of 22, its item spacing, then the lines 32 apart with no spacing.
  EXPECT_FLOAT_EQ(lines[0].min.y, header->min.y - (22 - 12.5f) / 2 + 22 + 8);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_FLOAT_EQ(lines[i].min.x, 20.0f);
    EXPECT_FLOAT_EQ(lines[i].max.x - lines[i].min.x, w);
    EXPECT_FLOAT_EQ(lines[i].max.y - lines[i].min.y, 32.0f);
    if (i) {
      EXPECT_FLOAT_EQ(lines[i].min.y, lines[i - 1].max.y);
    }
  }
  // The debit of 2 * COIN + 5000 units reads as 2.00005, with no trailing zeros. Nothing stands
  // between "To " and the comma because the row has no counterparty.
  EXPECT_EQ(lines[2].label, "Confirmed, " + date_text(1'740'834'300) + ", To , -2.00005 KLOV");
  EXPECT_EQ(lines[3].label, "Confirmed, " + date_text(1'740'834'300) + ", Payment to yourself, -0.00007 KLOV");
}

TEST_F(HistoryListTest, AClickOpensTheDetailsOfThatLine) {
  // With this filter, row 1 of the history is the first line drawn, so the click also proves that
  // a line's place in the tab is not taken for its place in the history.
  h.click(Role::Tab, "Received");
  h.click(Role::ListRow, label_of(1));
  ASSERT_TRUE(h.app->dialog.is<Dialog::TransactionDetails>());
  EXPECT_EQ(*std::get<Dialog::TransactionDetails>(h.app->dialog.value).row, (*view.history)[1]);
}

TEST_F(HistoryListTest, OnlyTheVisibleLinesAreLaidOut) {
  HistoryList many;
  for (int i = 0; i < 10'000; ++i) many.push_back(row_of("received", 0, COIN + i, std::to_string(i)));
  view.history = std::make_shared<const HistoryList>(std::move(many));
  h.show(view.clone());
  const std::vector<WidgetReport> lines = h.all(Role::ListRow);
  ASSERT_FALSE(lines.empty());
  // Fifteen lines of 32 points would take 480 of the display's 620; all 10,000 would take 320,000.
  EXPECT_LT(lines.size(), 15u);
  EXPECT_EQ(lines[0].label, label_of(0));
  // Scrolled to the end, the last lines show.
  ImGui::SetScrollY(ImGui::FindWindowByName("##klov_central_panel")->DC.ChildWindows.back(), 1e9f);
  // The toolkit applies the new scroll position, cut to the furthest possible, in a later frame;
  // until then the tree still holds the old lines.
  h.settle();
  EXPECT_EQ(h.all(Role::ListRow).back().label, label_of(9'999));
}

// The lines lying whole inside the central panel's visible band.
int lines_in_view(const std::vector<WidgetReport>& lines) {
  // A line cut by the edge is still reported in the tree, so both its top and its bottom are
  // checked.
  const ImRect band = ImGui::FindWindowByName("##klov_central_panel")->InnerClipRect;
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const WidgetReport& l) {
    return l.min.y >= band.Min.y && l.max.y <= band.Max.y;
  }));
}

TEST_F(HistoryListTest, AtTheLeastSizeWithTheNoticeThreeLinesScrollIntoView) {
  HistoryList many;
  for (int i = 0; i < 40; ++i) many.push_back(row_of("received", 0, COIN + i, std::to_string(i)));
  view.history = std::make_shared<const HistoryList>(std::move(many));
  h.app->phrase_seen = false;  // the recovery notice above the list
  ImGuiIO& io = ImGui::GetIO();
  const struct {
    ImVec2 size;
    bool page_scrolls;
  } sizes[] = {{{900, 620}, false}, {{720, 440}, true}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.size.x);
    io.DisplaySize = s.size;
    h.show(view.clone());
    // Without the notice the list would have more room and the count below would prove less.
    ASSERT_TRUE(h.find(Role::Button, "Show phrase"));
    // Kept from before the scrolling, since each frame replaces the tree that `find` reads.
    const WidgetReport coin = *h.find(Role::Image, "coin");
    // The wheel over the page, below the address.
    io.MousePos = ImVec2(s.size.x / 2, s.size.y - 60);
    // The toolkit clears the wheel at the end of a frame, so it is set anew for each one. Negative
    // values scroll down.
    for (int i = 0; i < 10; ++i) {
      io.MouseWheel = -5.0f;
      h.frame();
    }
    h.settle();
    EXPECT_GE(lines_in_view(h.all(Role::ListRow)), 3);
    // At the least size the page itself moved up; at the opening size only the list did.
    EXPECT_EQ(h.find(Role::Image, "coin")->min.y < coin.min.y, s.page_scrolls);
    // Outside the display, so that nothing is hovered while the next size is laid out.
    io.MousePos = ImVec2(-1, -1);
  }
}

TEST_F(HistoryListTest, TheEmptyTexts) {
  // The tab stays chosen when the new view is shown. The history then holds one mined row, so it
  // is the tab that is empty, not the history.
  h.click(Role::Tab, "Received");
  view.history = std::make_shared<const HistoryList>(HistoryList{row_of("mined", 0, COIN, "m")});
  h.show(view.clone());
  EXPECT_TRUE(shown().empty());
  // Under the column header, not an empty table.
  const auto title = h.find(Role::Label, "Nothing here yet.");
  ASSERT_TRUE(title);
  EXPECT_GT(title->min.y, h.find(Role::Label, "Status")->max.y + 36);
  EXPECT_FLOAT_EQ((title->min.x + title->max.x) / 2, 450.0f);
  EXPECT_FLOAT_EQ(title->max.y - title->min.y, 16.0f);
  EXPECT_TRUE(h.find(Role::Label, "Share your address to get paid, or choose Settings > Start mining."));

  // Only this flag changes: the same empty tab must now say that the chain is being read, not that
  // there is nothing.
  view.wallet_synced = false;
  h.show(view.clone());
  EXPECT_TRUE(h.find(Role::Label, "Reading the block chain\u2026"));
  EXPECT_FALSE(h.find(Role::Label, "Share your address to get paid, or choose Settings > Start mining."));
}

}  // namespace
}  // namespace klov
