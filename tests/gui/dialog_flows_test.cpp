// The dialogs end to end: the test build of the program on a fresh regtest folder, a
// second program as the other wallet, both driven over the RPC, the window through its
// widget tree. Payments, the address book, passphrases, the recovery words and restore,
// screenshots of every dialog, and what the program's memory holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>

#include "memory_scan.h"
#include "window_program.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Program;
using test::Rect;
using test::Rgb;
using test::Shot;

constexpr const char* kEllipsis = "\xe2\x80\xa6";

// The other wallet: the same program without a test socket, on a folder of its own, its
// window drawn off the screen (on the test display it would take the pointer away).
class OtherWallet {
 public:
  explicit OtherWallet(const std::filesystem::path& dir)
      : dir_(dir),
        port_(test::free_port()),
        program_(test::kTestWindow,
                 {"-regtest", "-server", "-nolisten", "-rpcport=" + std::to_string(port_),
                  "-datadir=" + (dir / "data").string()},
                 (std::filesystem::create_directories(dir), dir),
                 {"APPDATA", "DISPLAY", "SDL_VIDEODRIVER=offscreen"}) {}
  ~OtherWallet() {
    if (!cookie_.empty()) rpc("stop");
    program_.wait_exit(30s);
  }
  json rpc(std::string_view method, const json& params = json::array()) {
    if (cookie_.empty()) {
      const auto file = dir_ / "data" / "regtest" / ".cookie";
      EXPECT_TRUE(program_.wait_for(
          [&] {
            std::error_code ec;
            return std::filesystem::file_size(file, ec) == 64 && !ec;
          },
          60s));
      cookie_ = test::read_text_file(file.string());
    }
    const json body = {{"method", std::string(method)}, {"params", params}};
    const auto reply = test::http_exchange(
        port_, test::post("Authorization: Bearer " + cookie_ + "\r\n", body.dump()));
    EXPECT_EQ(reply.status, 200) << method;
    return json::parse(reply.body, nullptr, false)["result"];
  }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_;
  Program program_;
  std::string cookie_;
};

class DialogFlowTest : public test::WindowProgram {
 protected:
  json tree() { return window->tree(); }
  std::string dialog() { return tree()["dialog"]; }
  std::string error() { return tree()["error"]; }
  void open(const std::string& name) { window->ok("open " + name); }
  bool has(std::string_view role, std::string_view label) { return window->find(role, label).has_value(); }
  // The open dialog's labels (the pages' come before the dialog in the tree).
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    const json t = tree();
    bool inside = false;
    for (const auto& w : t["widgets"]) {
      if (w["role"] == "dialog") inside = true;
      if (inside && w["role"] == "label") out.push_back(w["label"]);
    }
    return out;
  }
  bool enabled(std::string_view role, std::string_view label) {
    const json t = tree();
    for (const auto& w : t["widgets"])
      if (w["label"] == label && w["role"] == role) return w["enabled"];
    ADD_FAILURE() << "no " << label;
    return false;
  }
  // The value of a text field.
  std::string field(std::string_view label) {
    const json t = tree();
    for (const auto& w : t["widgets"])
      if (w["label"] == label && w["role"] == "text field") return w["value"];
    ADD_FAILURE() << "no field " << label;
    return "";
  }
  // Replaces what the field holds.
  void type_into(std::string_view role, std::string_view label, std::string_view text) {
    window->click(role, label);
    window->key("Ctrl+A");
    if (text.empty()) window->key("Backspace");
    else window->type(text);
  }
  // Once the worker's result has been handled.
  void wait_idle() { ASSERT_TRUE(eventually([&] { return !tree()["busy"].get<bool>(); }, 120s)); }
  void click(std::string_view role, std::string_view label) { window->click(role, label); }
  // Blocks mined to the window's wallet, and the wallet caught up with them.
  void mine(int n) {
    const auto height = rpc("getblockcount")["result"].get<int>() + n;
    ASSERT_EQ(rpc("generate", {n})["result"].size(), static_cast<std::size_t>(n));
    ASSERT_EQ(rpc("getblockcount")["result"], height);
  }
  // The index of the txid in the window's history, once the view shows it.
  int history_index(const std::string& txid) {
    const json rows = rpc("listtransactions", {1000})["result"];
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i]["txid"] == txid) return static_cast<int>(i);
    ADD_FAILURE() << "no " << txid;
    return 0;
  }
  // The "To" value of the history row of that txid, from its details dialog.
  std::string paid_to(const std::string& txid) {
    const int i = history_index(txid);
    std::string to;
    EXPECT_TRUE(eventually([&] {
      if (window->command("open TransactionDetails " + std::to_string(i)) != "ok") return false;
      const std::vector<std::string> l = labels();
      const auto tx = std::find(l.begin(), l.end(), "Transaction");
      const auto name = std::find(l.begin(), l.end(), "To");
      if (tx == l.end() || tx + 1 == l.end() || *(tx + 1) != txid || name == l.end()) return false;
      to = *(name + 1);
      return true;
    }));
    open("None");
    return to;
  }
  // From an open Send form with its fields filled: Review, then Send now; the txid shown.
  std::string review_and_send() {
    click("button", "Review payment");
    wait_idle();
    EXPECT_EQ(dialog(), "Review") << error();
    click("button", "Send now");
    wait_idle();
    EXPECT_EQ(dialog(), "Sent") << error();
    const std::vector<std::string> l = labels();
    const auto at = std::find(l.begin(), l.end(), "Transaction");
    return at != l.end() && at + 1 != l.end() ? *(at + 1) : "";
  }
};

TEST_F(DialogFlowTest, PaymentsAndTheAddressBook) {
  OtherWallet other(dir.path() / "other");
  start();
  mine(101);
  const std::string to = other.rpc("getnewaddress");
  ASSERT_TRUE(to.starts_with("rklov1")) << to;

  // The amount is checked in the window (every refusal is a case of the frame's tests):
  // nothing starts on a bad one.
  open("Send");
  type_into("text field", "Pay to", to);
  type_into("text field", "Amount in KLOV", "2.000000001");
  click("button", "Review payment");
  EXPECT_EQ(error(), "Amounts can have at most 8 decimal places");
  EXPECT_TRUE(has("label", error()));
  EXPECT_FALSE(tree()["busy"]);

  // Review, Back keeps the texts, Review again.
  type_into("text field", "Amount in KLOV", "30");
  type_into("text field", "Note", "for the bike");
  click("button", "Review payment");
  wait_idle();
  ASSERT_EQ(dialog(), "Review") << error();
  std::vector<std::string> l = labels();
  ASSERT_GE(l.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + 4),
            (std::vector<std::string>{"To", to, "Pay", "30.00 KLOV"}));
  EXPECT_EQ(l[4], "Fee");
  EXPECT_EQ(l[6], "Total");
  EXPECT_EQ(l[8], "Payments cannot be undone.");
  click("button", "Back");
  ASSERT_EQ(dialog(), "Send");
  EXPECT_EQ(field("Pay to"), to);
  EXPECT_EQ(field("Amount in KLOV"), "30");
  EXPECT_EQ(field("Note"), "for the bike");
  click("button", "Review payment");
  wait_idle();
  ASSERT_EQ(dialog(), "Review");

  // The same coins spent elsewhere first: the pool refuses the window's payment.
  ASSERT_TRUE(rpc("sendtoaddress", {to, "30"})["error"].is_null());
  click("button", "Send now");
  wait_idle();
  EXPECT_EQ(dialog(), "Review");
  EXPECT_TRUE(error().starts_with("Payment not sent: ")) << error();
  EXPECT_TRUE(has("label", error()));
  click("button", "Back");
  EXPECT_EQ(field("Amount in KLOV"), "30");

  // A payment that goes: the txid shown is the wallet's and the pool's.
  type_into("text field", "Amount in KLOV", "5");
  const std::string txid = review_and_send();
  ASSERT_EQ(txid.size(), 64u);
  const json sent = rpc("gettransaction", {txid})["result"];
  EXPECT_EQ(sent["confirmations"], 0);
  EXPECT_TRUE(sent.contains("size")) << sent;  // the pool's entry, not the wallet's record
  EXPECT_EQ(rpc("getmininginfo")["result"]["pooledtx"], 2);
  const json rows = rpc("listtransactions")["result"];
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const json& r) {
    return r["txid"] == txid && r["kind"] == "sent" && r["note"] == "for the bike";
  })) << rows;
  click("button", "Done");
  EXPECT_EQ(dialog(), "None");
  open("Send");
  EXPECT_EQ(field("Pay to"), "");
  EXPECT_EQ(field("Amount in KLOV"), "");
  EXPECT_EQ(field("Note"), "");
  click("button", "Cancel");

  // The address book: a refused address keeps the fields, a good one empties them.
  open("AddressBook");
  type_into("text field", "Name", "Bob");
  type_into("text field", "Contact address", to.substr(0, to.size() - 1));
  click("button", "Save");
  EXPECT_EQ(error(), "That is not a valid Klov address. Check it for typing errors.");
  EXPECT_EQ(field("Name"), "Bob");
  type_into("text field", "Contact address", to);
  click("button", "Save");
  EXPECT_EQ(error(), "");
  EXPECT_EQ(field("Name"), "");
  ASSERT_TRUE(eventually([&] { return has("label", "Bob"); }));
  const std::string short_to = to.substr(0, 18) + kEllipsis + to.substr(to.size() - 10);
  EXPECT_TRUE(has("label", short_to));
  // A second name for the address replaces the first.
  type_into("text field", "Name", "Robert");
  type_into("text field", "Contact address", to);
  click("button", "Save");
  ASSERT_TRUE(eventually([&] { return has("label", "Robert") && !has("label", "Bob"); }));

  // Pay from the contact: the Send form with its address and the amount typed there.
  click("button", "Close");
  open("Send");
  type_into("text field", "Amount in KLOV", "1.5");
  click("button", "Cancel");
  open("AddressBook");
  click("button", "Pay");
  ASSERT_EQ(dialog(), "Send");
  EXPECT_EQ(field("Pay to"), to);
  EXPECT_EQ(field("Amount in KLOV"), "1.5");
  click("button", "Review payment");
  wait_idle();
  ASSERT_EQ(dialog(), "Review");
  EXPECT_TRUE(has("label", "To Robert"));
  click("button", "Send now");
  wait_idle();
  ASSERT_EQ(dialog(), "Sent");
  std::vector<std::string> shown = labels();
  const std::string to_contact = *(std::find(shown.begin(), shown.end(), "Transaction") + 1);
  EXPECT_EQ(paid_to(to_contact), "Robert");

  // Removed, the history shows the address again at once.
  open("AddressBook");
  click("button", "Remove");
  ASSERT_TRUE(eventually([&] { return has("label", "Save the addresses of people you pay often."); }));
  EXPECT_EQ(paid_to(to_contact), to);
  // The drop-down of the Send form has none left either.
  open("Send");
  click("button", "Address book");
  EXPECT_TRUE(has("label", "No saved addresses"));
  window->key("Escape");
  EXPECT_EQ(dialog(), "Send");
}

TEST_F(DialogFlowTest, PassphraseRecoveryWordsAndRestore) {
  OtherWallet other(dir.path() / "other");
  start();
  const std::string phrase = other.rpc("dumpphrase");
  std::vector<std::string> words;
  for (std::size_t at = 0; at <= phrase.size();) {
    const std::size_t end = std::min(phrase.find(' ', at), phrase.size());
    words.push_back(phrase.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(words.size(), 24u);
  std::random_device rd;
  const std::string first = "Pq-first-" + std::to_string(rd()) + "-passphrase";
  const std::string second = "Zx-second-" + std::to_string(rd()) + "-passphrase";
  // What the window never had: the words as they stand alone in other texts of the
  // process (the libraries' own strings) cannot be told apart from a leak, so only the
  // others are looked for alone; every pair of neighbours is looked for anyway.
  std::vector<std::string> alone;
  {
    // The program builds its table of the word list, which holds every word, at its
    // first use: before the look.
    ASSERT_TRUE(rpc("dumpphrase")["error"].is_null());
    const std::vector<test::Held> there = test::memory_holding(program->pid(), words);
    for (std::size_t i = 0; i < words.size(); ++i)
      if (!there[i].any()) alone.push_back(words[i]);
  }

  // Restore from the other wallet's words; a mistyped last word is corrected in place.
  const json old_file = json::parse(test::read_text_file((folder() / "wallet.dat").string()));
  open("Restore");
  std::string typed = phrase.substr(0, phrase.rfind(' ')) + " zzzz";
  window->click("text field", "Recovery words");
  window->type(typed);
  click("button", "Restore");
  wait_idle();
  EXPECT_TRUE(error().starts_with("That recovery phrase is not valid")) << error();
  window->click("text field", "Recovery words");
  window->key("Ctrl+End");  // the words wrap: the end of the text, not of a line
  for (int i = 0; i < 4; ++i) window->key("Backspace");
  window->type(words.back());
  click("button", "Restore");
  wait_idle();
  ASSERT_EQ(dialog(), "Notice") << error();
  EXPECT_TRUE(has("heading", "Wallet restored"));
  const std::string prefix =
      "Klov is now looking through the block chain for your Klov. The wallet you had before was "
      "saved as ";
  std::string backup;
  for (const std::string& text : labels())
    if (text.starts_with(prefix)) backup = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  ASSERT_TRUE(backup.starts_with((folder() / "wallet-replaced-").string())) << backup;
  const json kept = json::parse(test::read_text_file(backup));
  EXPECT_EQ(kept["programs"][1], old_file["programs"][1]);
  EXPECT_EQ(rpc("listaddresses")["result"], other.rpc("listaddresses"));
  click("button", "OK");

  // Set a passphrase: two different texts first.
  open("Passphrase");
  EXPECT_TRUE(has("heading", "Set a passphrase"));
  type_into("password field", "New passphrase", first);
  type_into("password field", "New passphrase again", first + "x");
  click("button", "Set passphrase");
  EXPECT_EQ(error(), "The two new passphrases are different.");
  EXPECT_FALSE(enabled("button", "Set passphrase"));  // the new field is empty again
  type_into("password field", "New passphrase", first);
  type_into("password field", "New passphrase again", first);
  click("button", "Set passphrase");
  wait_idle();
  ASSERT_EQ(dialog(), "Notice") << error();
  EXPECT_TRUE(has("heading", "Passphrase set"));
  click("button", "OK");

  // Change it: a wrong current one is refused and every field is empty again.
  ASSERT_TRUE(eventually([&] {
    open("Passphrase");
    return has("heading", "Change passphrase");
  }));
  type_into("password field", "Current passphrase", "not it at all");
  type_into("password field", "New passphrase", second);
  type_into("password field", "New passphrase again", second);
  click("button", "Set passphrase");
  wait_idle();
  EXPECT_EQ(error(), "Wrong passphrase.");
  type_into("password field", "Current passphrase", first);
  type_into("password field", "New passphrase", second);
  type_into("password field", "New passphrase again", second);
  click("button", "Set passphrase");
  wait_idle();
  ASSERT_EQ(dialog(), "Notice") << error();
  click("button", "OK");

  // Pay with it. While it signs, neither Escape nor a click outside closes the form;
  // Cancel does, and the result that comes after opens the review all the same.
  mine(101);
  const std::string to = other.rpc("getnewaddress");
  open("Send");
  type_into("text field", "Pay to", to);
  type_into("text field", "Amount in KLOV", "2");
  type_into("password field", "Wallet passphrase", first);
  click("button", "Review payment");
  wait_idle();
  EXPECT_EQ(error(), "Wrong passphrase.");
  type_into("password field", "Wallet passphrase", second);
  click("button", "Review payment");
  // Unlocking the seed stretches the passphrase over 256 MiB: far longer than the clicks.
  ASSERT_TRUE(tree()["busy"]);
  EXPECT_TRUE(has("button", "Signing\xe2\x80\xa6"));
  window->key("Escape");
  window->click(10, 300);
  EXPECT_EQ(dialog(), "Send");
  click("button", "Cancel");
  const json cancelled = tree();
  EXPECT_EQ(cancelled["dialog"], "None");
  EXPECT_TRUE(cancelled["busy"]) << "the result came before Cancel";
  ASSERT_TRUE(eventually([&] { return dialog() == "Review"; }, 120s)) << error();
  click("button", "Send now");
  wait_idle();
  ASSERT_EQ(dialog(), "Sent") << error();
  const std::vector<std::string> sent = labels();
  const std::string txid = *(std::find(sent.begin(), sent.end(), "Transaction") + 1);
  click("button", "Done");

  // The words, after the warning and with the passphrase; only their own button closes.
  open("RecoveryWarning");
  EXPECT_TRUE(has("heading", "Recovery phrase"));
  type_into("password field", "Wallet passphrase", second);
  click("button", "Show the words");
  wait_idle();
  ASSERT_EQ(dialog(), "RecoveryWords") << error();
  {
    const std::vector<std::string> l = labels();
    // Row by row: word r+1, r+7, r+13, r+19, each after its number.
    std::vector<std::string> expected;
    for (int r = 0; r < 6; ++r)
      for (int c = 0; c < 4; ++c) {
        const int n = 6 * c + r + 1;
        expected.push_back((n < 10 ? " " : "") + std::to_string(n));
        expected.push_back(words[n - 1]);
      }
    ASSERT_GE(l.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(l.begin() + 1, l.begin() + 1 + expected.size()), expected);
  }
  window->key("Escape");
  window->click(10, 300);
  EXPECT_EQ(dialog(), "RecoveryWords");
  click("button", "I have written them down");
  EXPECT_EQ(dialog(), "None");
  EXPECT_NE(test::read_text_file((folder() / "settings.json").string()).find("\"phrase_seen\": true"),
            std::string::npos);

  // With every dialog closed, nothing of the secrets is left in the program's memory.
  window->sync();
  std::vector<std::string> needles = {first, second, phrase};
  for (std::size_t i = 0; i + 1 < words.size(); ++i) needles.push_back(words[i] + " " + words[i + 1]);
  needles.insert(needles.end(), alone.begin(), alone.end());
  // The scan finds what is there: the txid of the payment, which the history holds.
  needles.push_back(txid);
  const std::vector<test::Held> found = test::memory_holding(program->pid(), needles);
  EXPECT_TRUE(found.back().utf8);
  for (std::size_t i = 0; i + 1 < needles.size(); ++i) {
    EXPECT_FALSE(found[i].utf8) << "still in memory: " << needles[i];
    EXPECT_FALSE(found[i].utf16) << "still in memory in UTF-16: " << needles[i];
  }
}

TEST_F(DialogFlowTest, ScreenshotsOfEveryDialogAtBothSizesWithTheButtonsInside) {
  start();
  mine(101);
  // Enough contacts that the address book is taller than the smallest window.
  open("AddressBook");
  std::vector<std::string> contacts;
  for (int i = 0; i < 8; ++i) {
    contacts.push_back(rpc("getnewaddress")["result"]);
    const std::string name = "Friend " + std::to_string(i + 1);
    type_into("text field", "Name", name);
    type_into("text field", "Contact address", contacts.back());
    click("button", "Save");
    // The new row pushes the fields down when the next view arrives: the next clicks
    // wait for it, or one could land where a field was.
    ASSERT_TRUE(eventually([&] { return has("label", name); })) << error();
  }
  click("button", "Close");
  // The drop-down lists the book in address order and shows only what fits: the contact
  // whose fresh address sorts first is always in view.
  const auto first = std::ranges::min_element(contacts) - contacts.begin();
  const std::string first_friend = "Friend " + std::to_string(first + 1);

  struct Case {
    std::string dialog, button;
    bool action;  // a white action button, else a plain one
    std::function<void()> open;
  };
  const std::vector<Case> cases = {
      {"Send", "Review payment", true,
       [&] {
         open("Send");
         click("button", "Address book");
         click("button", first_friend);
         type_into("text field", "Amount in KLOV", "12.5");
         type_into("text field", "Note", "Bicycle repair");
       }},
      {"Review", "Send now", true,
       [&] {
         click("button", "Review payment");
         wait_idle();
       }},
      {"Sent", "Done", true,
       [&] {
         click("button", "Send now");
         wait_idle();
       }},
      {"AddressBook", "Close", false, [&] { open("AddressBook"); }},
      {"Options", "Done", true, [&] { open("Options"); }},
      {"Connections", "Done", true, [&] { open("Connections"); }},
      {"About", "Done", true, [&] { open("About"); }},
      {"TransactionDetails", "Done", true, [&] { window->ok("open TransactionDetails 0"); }},
      {"RecoveryWarning", "Show the words", true, [&] { open("RecoveryWarning"); }},
      {"RecoveryWords", "I have written them down", true,
       [&] {
         click("button", "Show the words");
         wait_idle();
       }},
      {"Passphrase", "Cancel", false, [&] { open("Passphrase"); }},
      {"Restore", "Cancel", false, [&] { open("Restore"); }},
      {"Notice", "OK", true, [&] { window->ok("post passphrase_set"); }},
  };
  at_both_sizes([&](int width, int height) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.dialog + " at " + std::to_string(width));
      c.open();
      ASSERT_EQ(dialog(), c.dialog) << error();
      const json t = tree();
      std::optional<Rect> box, button;
      for (const auto& item : t["widgets"]) {
        const Rect r{item["rect"][0], item["rect"][1], item["rect"][2], item["rect"][3]};
        if (item["role"] == "dialog") box = r;
        if (item["role"] == "button" && item["label"] == c.button) button = r;
      }
      ASSERT_TRUE(box && button);
      EXPECT_GE(box->y, 0.0f);
      EXPECT_LE(box->y + box->h, static_cast<float>(height));
      EXPECT_GE(button->y, box->y);
      EXPECT_LE(button->y + button->h, box->y + box->h - 24.0f);
      const std::string name = c.dialog + "-" + std::to_string(width) + ".png";
      const Shot shot = screenshot(name);
      // The dialog's white outline, and the button drawn where the tree says.
      EXPECT_EQ(shot.at(static_cast<int>(box->x), box->cy()), (Rgb{255, 255, 255}));
      if (c.action) EXPECT_EQ(shot.at(static_cast<int>(button->x) + 3, button->cy()), (Rgb{255, 255, 255}));
      else EXPECT_EQ(shot.at(static_cast<int>(button->x), button->cy()), (Rgb{110, 110, 110}));
      if (const char* docs = std::getenv("KLOV_DOCS_DIR"); docs && width == 900 && c.dialog == "Send")
        std::filesystem::copy_file(dir.path() / name, std::filesystem::path(docs) / "send-dialog.png",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    click("button", "OK");
  });
}

}  // namespace
}  // namespace klov
