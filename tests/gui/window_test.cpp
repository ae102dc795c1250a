// The test build of the program (klov_test_window) on fresh regtest folders under the
// test display: the node driven over the RPC, the window through its test socket, the
// window system and, for real input, xdotool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <random>

#include "chain/chain.h"
#include "gui/settings.h"
#include "memory_scan.h"
#include "window_program.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::PrivateDisplay;
using test::Rect;
using test::Rgb;
using test::Shot;
using test::X11Window;

std::int64_t mtime_ns(const std::filesystem::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return -1;
  return std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

class WindowTest : public test::WindowProgram {
 protected:
  void post_notice() {
    window->ok("post passphrase_set");
    ASSERT_EQ(window->dialog(), "Notice");
  }
  // A random text of about 100 characters that no other text of the program holds.
  static std::string random_secret(std::string_view start) {
    std::random_device rd;
    std::string secret(start);
    while (secret.size() < 100) secret += std::to_string(rd() % 1000000) + " ";
    return secret;
  }
  // Whether any part of the secret is in the program's memory: a buffer that grew left
  // its first part behind, an edit may have moved the rest.
  bool holds_part(std::string_view secret, bool wide) {
    const std::vector<std::string> parts = {std::string(secret.substr(0, 24)),
                                            std::string(secret.substr(40, 24)),
                                            std::string(secret.substr(secret.size() - 24))};
    for (const test::Held& held : test::memory_holding(program->pid(), parts))
      if (wide ? held.utf16 : held.utf8) return true;
    return false;
  }
};

TEST_F(WindowTest, OpensWithItsTitleIconAndSizeAndClosesOnStop) {
  ASSERT_TRUE(x11.connected());
  start();
  auto w = x_window();
  ASSERT_TRUE(w);
  EXPECT_EQ(x11.title(*w), "Klov [regtest]");
  EXPECT_EQ(x11.icon_size(*w), (std::pair<long, long>{256, 256}));
  EXPECT_EQ(x11.inner_size(*w), (std::pair<int, int>{900, 620}));
  const json tree = window->tree();
  EXPECT_EQ(tree["width"], 900);
  EXPECT_EQ(tree["height"], 620);
  // No imgui.ini or other state of the toolkit is written anywhere.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "imgui.ini"));

  window.reset();
  EXPECT_EQ(rpc("stop")["result"], "Klov is stopping");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(x_window(0ms));
  while (x11.find(program->pid()) && std::chrono::steady_clock::now() - asked < 5s)
    std::this_thread::sleep_for(10ms);
  // One sleep of the status refresher and one rebuild of its view.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(program->wait_exit(30s), 0) << program->err();
  stopped = true;
}

TEST_F(WindowTest, ClosingTheWindowShutsTheNodeDownAndSavesTheWallet) {
  start();
  auto w = x_window();
  ASSERT_TRUE(w);
  const std::int64_t saved = mtime_ns(folder() / "wallet.dat");
  std::this_thread::sleep_for(20ms);
  window.reset();
  x11.request_close(*w);
  EXPECT_EQ(program->wait_exit(30s), 0) << program->err();
  stopped = true;
  EXPECT_GT(mtime_ns(folder() / "wallet.dat"), saved);
  EXPECT_FALSE(std::filesystem::exists(folder() / "wallet.tmp"));
  // The node has let go of chain.db: another node opens it.
  auto reopened = Chain::open(Params::regtest(), folder() / "chain.db");
  EXPECT_TRUE(reopened) << reopened.error();
}

TEST_F(WindowTest, TheNoticeClosesByEachRuleAndNotWhileBusy) {
  start();
  post_notice();
  window->click("button", "OK");
  EXPECT_EQ(window->dialog(), "None");

  post_notice();
  window->key("Escape");
  EXPECT_EQ(window->dialog(), "None");

  post_notice();
  window->click(10, 300);  // the backdrop
  EXPECT_EQ(window->dialog(), "None");

  post_notice();
  window->ok("busy 1");
  window->key("Escape");
  window->click(10, 300);
  EXPECT_EQ(window->dialog(), "Notice");
  window->ok("busy 0");
  window->key("Escape");
  EXPECT_EQ(window->dialog(), "None");
}

TEST_F(WindowTest, TheNoticeClosesByRealInput) {
  PrivateDisplay display(dir.path());
  ASSERT_FALSE(display.name().empty());
  X11Window x(display.name());
  start({}, display.name());
  std::optional<Window> w;
  for (int i = 0; i < 1500 && !(w = x.find(program->pid())); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(w);
  const std::string xdotool = "DISPLAY=" + display.name() + " xdotool ";
  const std::string id = std::to_string(*w);
  auto settled = [&] {
    // The window system's events reach the program on their own time.
    for (int i = 0; i < 100 && window->dialog() != "None"; ++i) std::this_thread::sleep_for(20ms);
  };
  post_notice();
  ASSERT_EQ(std::system((xdotool + "mousemove --window " + id + " 10 300 click 1").c_str()), 0);
  settled();
  EXPECT_EQ(window->dialog(), "None");

  post_notice();
  ASSERT_EQ(std::system((xdotool + "windowfocus --sync " + id + " key Escape").c_str()), 0);
  settled();
  EXPECT_EQ(window->dialog(), "None");
  stop();  // before the display goes
}

TEST_F(WindowTest, ScreenshotsShowTheTheme) {
  start();
  at_both_sizes([&](int width, int height) {
    ASSERT_EQ(window->tree()["height"], height);

    // Black, and the bottom panel's separator line across the whole width, margins too.
    Shot plain = screenshot("plain-" + std::to_string(width) + ".png");
    ASSERT_EQ(plain.image.width, width);
    ASSERT_EQ(plain.image.height, height);
    int line = -1;
    for (int y = height - 1; y >= 0 && line < 0; --y) {
      bool across = true;
      for (int x : {0, width / 3, width - 1}) across = across && plain.at(x, y) == Rgb{58, 58, 58};
      if (across) line = y;
    }
    EXPECT_GE(line, height - 60);
    EXPECT_EQ(plain.at(5, 5), (Rgb{0, 0, 0}));

    post_notice();
    const json tree = window->tree();
    std::map<std::string, Rect> at;
    for (const auto& wd : tree["widgets"])
      at[wd["role"].get<std::string>() + ":" + wd["label"].get<std::string>()] =
          Rect{wd["rect"][0], wd["rect"][1], wd["rect"][2], wd["rect"][3]};
    const Rect dialog = at.at("dialog:Notice");
    const Rect title = at.at("heading:Passphrase set");
    const Rect ok = at.at("button:OK");
    Rect text;
    for (const auto& [k, r] : at)
      if (k.starts_with("label:You will need")) text = r;
    EXPECT_NEAR(dialog.x + dialog.w / 2, width / 2.0, 1.0);
    EXPECT_NEAR(dialog.y + dialog.h / 2, height / 2.0, 1.0);

    Shot shot = screenshot("notice-" + std::to_string(width) + ".png");
    // The backdrop over black is black; the separator line is dimmed behind it.
    EXPECT_EQ(shot.at(5, 5), (Rgb{0, 0, 0}));
    const Rgb dimmed = shot.at(width / 2, line);
    EXPECT_LT(dimmed.r, 58 * 70 / 255 + 2);
    // The dialog's white outline at its left edge, black inside.
    EXPECT_EQ(shot.at(static_cast<int>(dialog.x), dialog.cy()), (Rgb{255, 255, 255}));
    EXPECT_EQ(shot.at(static_cast<int>(dialog.x) + 10, dialog.cy()), (Rgb{0, 0, 0}));
    // The heading in white, "black" at 24: its letters stand about 17 pixels tall.
    EXPECT_GE(shot.rows_with(title, {255, 255, 255}), 15);
    EXPECT_LE(title.h, 24.0f);
    // The explanation in grey at 14.5, two lines of it: never brighter than the grey.
    const auto [rows, brightest] = shot.ink(text);
    EXPECT_GE(rows, 16);
    EXPECT_NEAR(brightest, 150, 8);
    EXPECT_GE(shot.rows_with(text, {150, 150, 150}, 8), 2);
    // The action button: a white fill with black letters.
    EXPECT_EQ(shot.at(static_cast<int>(ok.x) + 3, ok.cy()), (Rgb{255, 255, 255}));
    EXPECT_GE(shot.rows_with({ok.x + 10, ok.y + 5, ok.w - 20, ok.h - 10}, {0, 0, 0}, 30), 7);
    window->key("Escape");
  });
}

TEST_F(WindowTest, NamesOutsideLatinDrawWithTheirOwnLetters) {
  start();
  window->ok("open AddressBook");
  // "?" and the replacement mark as names of their own: what a missing letter would look
  // like beside the names that must not look so.
  const std::string cyrillic = "ЖЖЖЖ", question = "????", cjk = "王小明", marks = "\uFFFD\uFFFD\uFFFD";
  for (const std::string& name : {cyrillic, question, cjk, marks}) {
    const std::string address = rpc("getnewaddress", {""})["result"];
    window->click("text field", "Name");
    window->type(name);
    window->click("text field", "Contact address");
    window->type(address);
    window->click("button", "Save");
    // The new row moves the form down: the next clicks wait for it.
    ASSERT_TRUE(eventually([&] { return window->find("label", name).has_value(); })) << name;
    window->sync();
  }
  const auto a = window->find("label", cyrillic), q = window->find("label", question);
  const auto c = window->find("label", cjk), m = window->find("label", marks);
  ASSERT_TRUE(a && q && c && m);
  const Shot shot = screenshot("names.png");
  for (const auto& r : {a, c}) {
    // Letters as tall as Latin capitals of the contact name's 15 points, which take 8 rows.
    const auto [rows, brightest] = shot.ink(*r);
    EXPECT_GE(rows, 7);
    EXPECT_GE(brightest, 200);
  }
  EXPECT_TRUE(shot.region(*a) != shot.region({q->x, q->y, a->w, a->h}));
  EXPECT_TRUE(shot.region(*c) != shot.region({m->x, m->y, c->w, c->h}));
}

TEST_F(WindowTest, SettingsAreReadAtStartAndWrittenExactly) {
  std::filesystem::create_directories(folder());
  {
    std::ofstream(folder() / "settings.json") << R"({"threads": 2, "generate": true, "phrase_seen": false, "extra": [1]})";
  }
  start();
  json info = rpc("getmininginfo")["result"];
  EXPECT_EQ(info["threads"], 2);
  for (int i = 0; i < 100 && rpc("getmininginfo")["result"]["status"] == "Off"; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(rpc("getmininginfo")["result"]["status"], "Off");  // mining switched on

  const struct {
    std::string command;
    std::string bytes;
  } changes[] = {
      {"settings 0 2 0", "{\n  \"generate\": false,\n  \"threads\": 2,\n  \"phrase_seen\": false\n}"},
      {"settings 0 6 1", "{\n  \"generate\": false,\n  \"threads\": 6,\n  \"phrase_seen\": true\n}"},
      {"settings 1 null 1", "{\n  \"generate\": true,\n  \"threads\": null,\n  \"phrase_seen\": true\n}"},
  };
  for (const auto& c : changes) {
    window->ok(c.command);
    EXPECT_EQ(test::read_text_file((folder() / "settings.json").string()), c.bytes);
    EXPECT_FALSE(std::filesystem::exists(folder() / "settings.tmp"));
  }
}

TEST_F(WindowTest, ADamagedSettingsFileGivesTheDefaultsSilently) {
  std::filesystem::create_directories(folder());
  const std::string damaged = R"({"generate": true, "threads": 2.5, "phrase_seen": false})";
  {
    std::ofstream(folder() / "settings.json") << damaged;
  }
  start();
  json info = rpc("getmininginfo")["result"];
  EXPECT_NE(info["threads"], 2);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rpc("getmininginfo")["result"]["status"], "Off");
  EXPECT_EQ(test::read_text_file((folder() / "settings.json").string()), damaged);
  EXPECT_EQ(program->err().find("settings"), std::string::npos) << program->err();
}

// 24 words of the longest kind in the Restore field: the text wraps inside the field's
// margin of 10 (and the scroll bar's room), line under line, at either size of the window.
TEST_F(WindowTest, TheRestoreFieldWrapsTwentyFourLongWordsInsideItsMargins) {
  start();
  const std::string longest[] = {"mushroom", "tomorrow", "multiply", "mosquito", "marriage", "midnight"};
  std::string words;
  for (int i = 0; i < 24; ++i) words += (i ? " " : "") + longest[i % 6];
  window->ok("open Restore");
  window->click("text field", "Recovery words");
  window->type(words);
  constexpr float kMargin = 10.0f, kScrollBar = 14.0f;
  at_both_sizes([&](int width, int) {
    window->click("heading", "Restore a wallet");  // the field lets go of the keyboard
    const auto field = window->find("text field", "Recovery words");
    const auto dialog = window->find("dialog", "Restore");
    ASSERT_TRUE(field && dialog);
    EXPECT_GE(field->x, dialog->x);
    EXPECT_LE(field->x + field->w, dialog->x + dialog->w);
    const Shot shot = screenshot("restore-" + std::to_string(width) + ".png");
    // Text inside the outline, apart from the scroll bar.
    const float top = field->y + 2, height = field->h - 4;
    const Rect text{field->x + 2, top, field->w - kScrollBar - 4, height};
    auto lines = [&](const Rect& r) {
      int count = 0;
      bool in_line = false;
      for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.h); ++y) {
        const bool ink = shot.ink({r.x, static_cast<float>(y), r.w, 1}).second > 100;
        count += ink && !in_line;
        in_line = ink;
      }
      return count;
    };
    EXPECT_GE(lines(text), 3);
    // Nothing in the margins, left and right.
    const float right = field->x + field->w - kScrollBar;
    EXPECT_LE(shot.ink({field->x + 2, top, kMargin - 3, height}).second, 100);
    EXPECT_LE(shot.ink({right - kMargin + 1, top, kMargin - 3, height}).second, 100);
  });
}

TEST_F(WindowTest, NoCopyOfATypedSecretIsLeftOnceItsDialogCloses) {
  start();
  // Long enough that the field's storage and the toolkit's buffers grow while it is typed.
  const std::string secret = random_secret("Pq-");
  auto found = [&](bool wide) { return holds_part(secret, wide); };
  window->ok("open Passphrase");
  window->click("password field", "New passphrase");
  window->type(secret);
  // The scan finds what it looks for while the field holds it.
  ASSERT_TRUE(found(false));
  ASSERT_TRUE(found(true));
  const json tree = window->tree();
  for (const auto& w : tree["widgets"]) {
    if (w["role"] == "password field") {
      EXPECT_TRUE(w["value"].is_null());
    }
  }
  window->click("password field", "New passphrase again");
  window->type(secret);
  // Another dialog replaces this one while the field is being edited: the field never
  // draws again to notice that it lost the keyboard, so only the change of dialog wipes.
  window->ok("post passphrase_set");
  ASSERT_EQ(window->dialog(), "Notice");
  window->key("Escape");
  ASSERT_EQ(window->dialog(), "None");
  window->sync();
  EXPECT_FALSE(found(false));
  EXPECT_FALSE(found(true));
}

// Pasted secrets go through copies of their own (the window system's reply, the text
// handed to the field): none is left once the dialog closed and something else was
// pasted after them.
TEST_F(WindowTest, NoCopyOfAPastedSecretIsLeftOnceItsDialogCloses) {
  PrivateDisplay display(dir.path());  // a clipboard that no other test uses
  ASSERT_FALSE(display.name().empty());
  X11Window x(display.name());
  start({}, display.name());
  // xclip offers the text until one paste has taken it, then ends.
  auto paste = [&](const std::string& text) {
    const auto file = dir.path() / "clipboard.txt";
    std::ofstream(file) << text;
    const Window before = x.clipboard_owner();
    test::Program xclip("/usr/bin/xclip", {"-selection", "clipboard", "-quiet", "-loops", "1", file.string()},
                        dir.path(), {"DISPLAY=" + display.name()});
    ASSERT_TRUE(xclip.wait_for([&] {
      const Window owner = x.clipboard_owner();
      return owner != None && owner != before;
    }, 10s));
    window->key("Ctrl+V");
    EXPECT_EQ(xclip.wait_exit(10s), 0);
    std::filesystem::remove(file);
  };
  const struct {
    std::string dialog, role, field, secret;
  } secrets[] = {
      {"Restore", "text field", "Recovery words", random_secret("Zq-phrase ")},
      {"Passphrase", "password field", "New passphrase", random_secret("Kx-passphrase-")},
  };
  for (const auto& s : secrets) {
    SCOPED_TRACE(s.field);
    window->ok("open " + s.dialog);
    window->click(s.role, s.field);
    paste(s.secret);
    // The scan finds what it looks for while the field holds it.
    ASSERT_TRUE(holds_part(s.secret, false));
    window->key("Escape");
    ASSERT_EQ(window->dialog(), "None");
  }
  // Then another text, and one the window copied itself (which only its toolkit can
  // give back).
  window->click("button", "Copy");
  window->ok("open Send");
  window->click("text field", "Pay to");
  window->key("Ctrl+V");
  window->click("text field", "Note");
  paste("Bicycle repair");
  const std::string address = rpc("listaddresses")["result"][0][0];
  for (const auto& w : window->tree()["widgets"]) {
    if (w["role"] != "text field") continue;
    if (w["label"] == "Pay to") {
      EXPECT_EQ(w["value"], address);
    }
    if (w["label"] == "Note") {
      EXPECT_EQ(w["value"], "Bicycle repair");
    }
  }
  window->key("Escape");
  window->sync();
  for (const auto& s : secrets) {
    EXPECT_FALSE(holds_part(s.secret, false)) << s.field;
    EXPECT_FALSE(holds_part(s.secret, true)) << s.field;
  }
  stop();  // before the display goes
}

}  // namespace
}  // namespace klov
