// The main window of the test build on a regtest wallet: the history under each tab, the
// status bar following the node, the menus, the receive address on the clipboard and New,
// and screenshots of the page at the opening and the least size.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "chain/signed_fixture.h"
#include "crypto/address.h"
#include "gui/history_texts.h"
#include "ser/hex.h"
#include "types/amount.h"
#include "window_program.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Rect;
using test::Rgb;
using test::Shot;

constexpr std::string_view kNote =
    "for the stone at the end of the road, paid in advance for the whole of next winter";

struct Widget {
  std::string role, label;
  Rect rect;
};

std::vector<Widget> widgets(const json& tree) {
  std::vector<Widget> out;
  for (const auto& w : tree["widgets"])
    out.push_back({w["role"], w["label"], Rect{w["rect"][0], w["rect"][1], w["rect"][2], w["rect"][3]}});
  return out;
}

std::vector<std::string> labels(const json& tree, std::string_view role) {
  std::vector<std::string> out;
  for (const Widget& w : widgets(tree))
    if (w.role == role) out.push_back(w.label);
  return out;
}

std::optional<Widget> first_with(const json& tree, std::string_view role, std::string_view part) {
  for (const Widget& w : widgets(tree))
    if (w.role == role && w.label.find(part) != std::string::npos) return w;
  return std::nullopt;
}

// What the desktop's clipboard holds, as another program reads it.
std::string clipboard() {
  std::string out;
  FILE* p = popen("timeout 10 xclip -o -selection clipboard 2>/dev/null", "r");
  if (!p) return out;
  char piece[256];
  for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, p)) > 0;) out.append(piece, n);
  pclose(p);
  return out;
}

class MainWindowTest : public test::WindowProgram {
 protected:
  json tree() { return window->tree(); }
  std::vector<std::string> rows() { return labels(tree(), "list row"); }
  // Whether a label holding that text shows within the limit.
  bool shows(std::string_view role, std::string_view part, std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return first_with(tree(), role, part).has_value(); }, limit);
  }
  std::size_t wallet_rows() { return rpc("listtransactions", {100000})["result"].size(); }

  // 103 mined blocks, a payment with a note to the test's key, one to a new address of
  // the wallet's own ("savings") and one back from the test's key to that address.
  void make_history() {
    const Params params = Params::regtest();
    ASSERT_EQ(rpc("generate", {101})["result"].size(), 101u);
    ASSERT_TRUE(eventually([&] { return wallet_rows() == 101; }));
    savings = rpc("getnewaddress", {"savings"})["result"];
    const std::string theirs_address = encode_address(params.hrp, theirs.hash());
    sent = rpc("sendtoaddress", {theirs_address, "10", std::string(kNote)})["result"];
    to_self = rpc("sendtoaddress", {savings, "5"})["result"];
    // While pooled the transaction itself is told.
    const json outputs = rpc("gettransaction", {sent})["result"]["tx"]["outputs"];
    ASSERT_EQ(rpc("generate", {1})["result"].size(), 1u);

    std::optional<std::uint32_t> vout;
    for (std::uint32_t i = 0; i < outputs.size(); ++i)
      if (outputs[i]["address"] == theirs_address) vout = i;
    ASSERT_TRUE(vout);
    const test::OwnedCoin coin{{*parse_hash_hex(sent), *vout}, theirs.pay(10 * COIN)};
    auto savings_hash = parse_address(params.hrp, savings);
    ASSERT_TRUE(savings_hash);
    const Transaction back = theirs.spend(
        params, std::span(&coin, 1), {test::pay_to(*savings_hash, 3 * COIN), theirs.pay(699 * COIN / 100)});
    received = rpc("sendrawtransaction", {to_hex(back.encode_full())})["result"];
    ASSERT_EQ(received, hash_to_hex(back.txid()));
    ASSERT_EQ(rpc("generate", {1})["result"].size(), 1u);
    ASSERT_TRUE(eventually([&] { return wallet_rows() == 106; }));
    ASSERT_TRUE(shows("label", "106 transactions"));
  }
  json wallet_row(const std::string& txid) {
    const json all = rpc("listtransactions", {100000});
    for (const json& r : all["result"])
      if (r["txid"] == txid) return r;
    return {};
  }

  const test::TestWallet theirs;
  std::string savings, sent, to_self, received;
};

TEST_F(MainWindowTest, EachTabShowsItsRows) {
  start();
  make_history();
  ASSERT_TRUE(shows("label", "103 blocks"));
  const json payment = wallet_row(sent), own = wallet_row(to_self), back = wallet_row(received);
  ASSERT_TRUE(payment.is_object() && own.is_object() && back.is_object());
  const std::string short_address = short_counterparty(payment["counterparty"].get<std::string>());

  window->click("tab", "Sent");
  // Both 2 blocks deep, in the history's own order; compared as a set here.
  std::vector<std::string> sent_rows = rows();
  ASSERT_EQ(sent_rows.size(), 2u);
  std::sort(sent_rows.begin(), sent_rows.end());
  const std::string own_label = "2/6 confirmed, " + date_text(own["time"]) + ", Payment to yourself, -" +
                                format_amount(own["debit"]) + " KLOV";
  const std::string payment_label = "2/6 confirmed, " + date_text(payment["time"]) + ", To " + short_address +
                                    "  \u00B7  " + std::string(kNote) + ", -" +
                                    format_amount(payment["debit"]) + " KLOV";
  std::vector<std::string> want = {own_label, payment_label};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sent_rows, want);

  window->click("tab", "Received");
  EXPECT_EQ(rows(), (std::vector<std::string>{"1/6 confirmed, " + date_text(back["time"]) +
                                              ", Received in savings, +3.00 KLOV"}));

  window->click("tab", "Mined");
  const std::vector<std::string> mined = rows();
  ASSERT_GE(mined.size(), 2u);
  // The subsidy and, in the blocks with the payments, their fees.
  for (const std::string& r : mined) EXPECT_NE(r.find(", Mined, +25."), std::string::npos) << r;
  EXPECT_EQ(mined[0].rfind("Unlocks in 17h, ", 0), 0u) << mined[0];  // 1 block deep

  window->click("tab", "All transactions");
  const std::vector<std::string> all = rows();
  for (const char* part : {"Received in savings", "Payment to yourself", ", To ", "Mined"})
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const std::string& r) { return r.find(part) != std::string::npos; }))
        << part;

  // A click on a line opens its details.
  window->click("list row", all[0]);
  EXPECT_EQ(window->dialog(), "TransactionDetails");

  // The picture at the top of the README, when asked for.
  if (const char* readme = std::getenv("KLOV_README_SCREENSHOT")) {
    window->key("Escape");
    window->ok("settings 0 null 1");  // the recovery phrase written down: no notice
    window->ok("move 1 1");           // nothing under the pointer
    window->sync();
    window->screenshot(readme);
  }
}

TEST_F(MainWindowTest, TheStatusBarFollowsTheNode) {
  start({"-solo"});
  for (const char* text : {"Not mining", "0 connections", "0 blocks", "0 transactions"})
    EXPECT_TRUE(first_with(tree(), "label", text)) << text;
  ASSERT_EQ(rpc("generate", {2})["result"].size(), 2u);
  EXPECT_TRUE(shows("label", "2 blocks"));
  EXPECT_TRUE(shows("label", "2 transactions"));

  EXPECT_EQ(rpc("setgenerate", {"true"})["result"], true);
  ASSERT_TRUE(shows("label", "Mining for "));
  // Hashing: the rate above 0, the label white.
  ASSERT_TRUE(eventually([&] {
    auto l = first_with(tree(), "label", "Mining for ");
    return l && !l->label.ends_with(" 0 H/s");
  }));
  const auto icon = first_with(tree(), "image", "Mining");
  ASSERT_TRUE(icon);
  const auto label = first_with(tree(), "label", "Mining for ");
  ASSERT_TRUE(label);
  // The pickaxe moves: a later frame shows it otherwise. (Two frames a fixed time apart
  // can show it alike: the pick passes each height once rising and once falling.)
  const Shot first = screenshot("mining-1.png");
  int later = 1;
  EXPECT_TRUE(eventually([&] {
    const Shot next = screenshot("mining-" + std::to_string(++later) + ".png");
    return next.region(icon->rect) != first.region(icon->rect);
  }));
  EXPECT_GT(first.ink(icon->rect).first, 5);
  EXPECT_EQ(first.ink(label->rect).second, 255);
  // The blocks it finds show up in the counts.
  const auto height = rpc("getblockcount")["result"].get<int>();
  EXPECT_TRUE(eventually([&] {
    auto l = first_with(tree(), "label", " blocks");
    return l && std::stoi(l->label) >= height;
  }));

  EXPECT_EQ(rpc("setgenerate", {"false"})["result"], false);
  ASSERT_TRUE(shows("label", "Not mining"));
  EXPECT_FALSE(first_with(tree(), "image", "Mining"));
  // Grey once the rate has fallen to 0 (the miner samples it every 2 s), and still: the
  // status bar's left end is the same in two frames.
  const auto idle = first_with(tree(), "label", "Not mining");
  ASSERT_TRUE(idle);
  int shot_index = 0;
  EXPECT_TRUE(eventually([&] {
    return screenshot("idle-" + std::to_string(++shot_index) + ".png").ink(idle->rect).second <= 158;
  }));
  const Rect left{0, idle->rect.y - 10, 300, idle->rect.h + 20};
  const Shot still = screenshot("still-1.png");
  std::this_thread::sleep_for(150ms);
  const Shot again = screenshot("still-2.png");
  EXPECT_TRUE(still.region(left) == again.region(left));
  EXPECT_GT(again.ink(idle->rect).second, 100);
  EXPECT_TRUE(shows("label", std::to_string(rpc("getblockcount")["result"].get<int>()) + " blocks"));
}

TEST_F(MainWindowTest, TheStatusBarCountsAConnectedNode) {
  test::TempDir other_dir;
  const std::uint16_t p2p = test::free_port();
  test::Program other(test::kTestWindow,
                      {"-regtest", "-port=" + std::to_string(p2p),
                       "-datadir=" + (other_dir.path() / "data").string()},
                      other_dir.path(), {"APPDATA"});
  start({"-connect=127.0.0.1:" + std::to_string(p2p)});
  EXPECT_TRUE(shows("label", "1 connection", 60s));
  // Its blocks arrive: the count of blocks follows the other node's chain.
  EXPECT_EQ(rpc("setgenerate", {"true"})["result"], true);
  EXPECT_TRUE(shows("label", "Mining for ", 60s));
  stop();
  other.signal(SIGTERM);
  EXPECT_EQ(other.wait_exit(60s), 0);
}

TEST_F(MainWindowTest, TheMenusSwitchMiningAndExitCloses) {
  start();
  auto settings = [&] { return test::read_text_file((folder() / "settings.json").string()); };
  window->click("menu", "Settings");
  ASSERT_EQ(labels(tree(), "menu item").front(), "Start mining");
  window->click("menu item", "Start mining");
  EXPECT_TRUE(labels(tree(), "menu item").empty());  // the click closed the menu
  EXPECT_EQ(settings(), "{\n  \"generate\": true,\n  \"threads\": null,\n  \"phrase_seen\": false\n}");
  // No peer and no -solo: the miner waits, and the status bar says so.
  EXPECT_TRUE(shows("label", "Waiting for a connection"));
  EXPECT_EQ(rpc("getmininginfo")["result"]["status"], "Waiting for a connection");

  // Switched off over the RPC: the label flips with it.
  rpc("setgenerate", {"false"});
  window->click("menu", "Settings");
  EXPECT_EQ(labels(tree(), "menu item").front(), "Start mining");
  window->key("Escape");
  rpc("setgenerate", {"true"});
  window->click("menu", "Settings");
  EXPECT_EQ(labels(tree(), "menu item").front(), "Stop mining");
  window->click("menu item", "Stop mining");
  EXPECT_EQ(settings(), "{\n  \"generate\": false,\n  \"threads\": null,\n  \"phrase_seen\": false\n}");
  EXPECT_TRUE(shows("label", "Not mining"));
  EXPECT_EQ(rpc("getmininginfo")["result"]["status"], "Off");

  // No opener on a test machine, or one that shows the folder elsewhere: nothing here.
  window->click("menu", "File");
  window->click("menu item", "Open data folder");
  EXPECT_EQ(window->dialog(), "None");
  EXPECT_EQ(program->err(), "");

  // Exit closes the window; the program shuts the node down and ends as after a close.
  window->click("menu", "File");
  const auto exit = first_with(tree(), "menu item", "Exit");
  ASSERT_TRUE(exit);
  window->ok("click " + std::to_string(exit->rect.cx()) + " " + std::to_string(exit->rect.cy()));
  EXPECT_EQ(program->wait_exit(30s), 0) << program->err();
  stopped = true;
  EXPECT_FALSE(std::filesystem::exists(folder() / "wallet.tmp"));
  auto reopened = Chain::open(Params::regtest(), folder() / "chain.db");
  EXPECT_TRUE(reopened) << reopened.error();
}

TEST_F(MainWindowTest, TheCopiedAddressIsTheWalletsAndNewMakesAnotherAtOnce) {
  start();
  const std::string address = rpc("listaddresses")["result"][0][0];
  ASSERT_EQ(rpc("listaddresses")["result"][0][1], "Your address");
  window->click("button", address);  // the address box
  EXPECT_EQ(clipboard(), address);
  EXPECT_TRUE(first_with(tree(), "button", "Copied"));

  window->click("button", "New");
  const json after = tree();  // the frames right after the click
  const json listed = rpc("listaddresses")["result"];
  const std::string made = listed[0][0];
  EXPECT_NE(made, address);
  EXPECT_EQ(listed[0][1], "");
  EXPECT_TRUE(first_with(after, "button", made));
  EXPECT_FALSE(first_with(after, "button", address));
  EXPECT_TRUE(first_with(after, "button", "Copy"));  // Copied was for the old one
  window->click("button", "Copy");
  EXPECT_EQ(clipboard(), made);
  // It stays through the refreshes that follow.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(first_with(tree(), "button", made));
}

// Columns relative to the page: its left margin and width at this window width.
struct Page {
  int width;
  float left() const { return 20; }
  float w() const { return static_cast<float>(width - 40); }
  float description_end() const { return left() + w() - 240; }
  float debit_end() const { return left() + w() - 130; }
  float credit_end() const { return left() + w() - 12; }
};

TEST_F(MainWindowTest, ScreenshotsShowTheRegionsTheColumnsAndTheClipping) {
  start();
  make_history();
  window->ok("settings 0 null 1");  // no notice: room for the lines at the least size too
  at_both_sizes([&](int width, int) {
    const Page page{width};
    window->click("tab", "Sent");
    const json t = tree();
    const Shot shot = screenshot("sent-" + std::to_string(width) + ".png");

    // The header, the balance and the address box.
    const auto coin = first_with(t, "image", "coin");
    ASSERT_TRUE(coin);
    EXPECT_GT(shot.ink(coin->rect).first, 30);
    const auto name = first_with(t, "label", "klov");
    ASSERT_TRUE(name);
    EXPECT_GE(shot.rows_with(name->rect, {255, 255, 255}), 15);
    const auto send = first_with(t, "button", "Send Klov");
    ASSERT_TRUE(send);
    EXPECT_EQ(shot.at(static_cast<int>(send->rect.x) + 3, send->rect.cy()), (Rgb{255, 255, 255}));
    const std::string address = rpc("listaddresses")["result"][0][0];
    const auto box = first_with(t, "button", address);
    ASSERT_TRUE(box);
    EXPECT_FLOAT_EQ(box->rect.w, page.w() - 168);
    EXPECT_EQ(shot.at(static_cast<int>(box->rect.x), box->rect.cy()), (Rgb{110, 110, 110}));
    EXPECT_GT(shot.ink({box->rect.x + 8, box->rect.y + 8, box->rect.w - 16, box->rect.h - 16}).first, 8);

    // The column header.
    const auto debit = first_with(t, "label", "Debit");
    const auto credit = first_with(t, "label", "Credit");
    ASSERT_TRUE(debit && credit);
    EXPECT_FLOAT_EQ(debit->rect.x + debit->rect.w, page.debit_end());
    EXPECT_FLOAT_EQ(credit->rect.x + credit->rect.w, page.credit_end());
    EXPECT_NEAR(shot.ink(debit->rect).second, 130, 28);  // grey, thin letters

    // The payment with its long note: the description is cut where the debit's room
    // begins, the debit ends at its column, nothing lies between them.
    const auto line = first_with(t, "list row", "To ");
    ASSERT_TRUE(line);
    const Rect band{0, line->rect.y + 4, static_cast<float>(width), line->rect.h - 8};
    int rightmost_description = -1, debit_from = -1, debit_to = -1;
    for (int x = static_cast<int>(page.left()); static_cast<float>(x) < page.credit_end(); ++x) {
      bool ink = false;
      for (int y = static_cast<int>(band.y); y < static_cast<int>(band.y + band.h); ++y)
        ink = ink || shot.at(x, y) != Rgb{0, 0, 0};
      if (!ink) continue;
      if (static_cast<float>(x) <= page.description_end()) rightmost_description = x;
      else if (debit_from < 0) debit_from = x;
      if (static_cast<float>(x) > page.description_end()) debit_to = x;
    }
    EXPECT_GE(rightmost_description, page.description_end() - 12);  // the text runs to the cut
    EXPECT_GT(debit_from, page.description_end() + 10);              // and stops there
    // It ends with "…": in the last points before the cut only the dots' rows hold ink.
    const Rect dots{static_cast<float>(rightmost_description - 5), band.y, 6, band.h};
    EXPECT_LE(shot.ink(dots).first, 3);
    EXPECT_GE(shot.ink(dots).first, 1);
    EXPECT_NEAR(debit_to, page.debit_end(), 3);
    EXPECT_EQ(shot.ink({page.debit_end() + 2, band.y, page.credit_end() - page.debit_end(), band.h}).first, 0);
    // Confirmed lines in white.
    EXPECT_GE(shot.ink({page.left(), band.y, 100, band.h}).second, 250);

    // A credit ends at its own column.
    window->click("tab", "Received");
    const auto in = first_with(tree(), "list row", "Received in savings");
    ASSERT_TRUE(in);
    const Shot credits = screenshot("received-" + std::to_string(width) + ".png");
    int credit_to = -1;
    for (int x = static_cast<int>(page.debit_end()); static_cast<float>(x) < page.credit_end() + 1; ++x)
      for (int y = static_cast<int>(in->rect.y + 4); y < static_cast<int>(in->rect.y + in->rect.h - 4); ++y)
        if (credits.at(x, y) != Rgb{0, 0, 0}) credit_to = x;
    EXPECT_NEAR(credit_to, page.credit_end(), 3);
  });
}

}  // namespace
}  // namespace klov
