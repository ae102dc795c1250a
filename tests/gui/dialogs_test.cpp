// The dialogs without a display: what each shows, its enable rules and what its buttons
// do, and the dialog window keeping every dialog and its buttons inside the window.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "gui/chain_figures.h"
#include "gui/dialogs.h"
#include "gui/history_texts.h"
#include "gui/workers.h"
#include "gui_test_util.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using test::Headless;
using test::TempDir;

// Base of the dialog tests. Each test gets its own headless app over its own folder, drives it
// with clicks and keys, and then checks two things: the widgets reported in h.tree and the state
// behind them (app fields, node, settings file). Tests that show a hand-made view stop the
// refresher first, since it could put a view of the real node in its place.
class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wallet fields are read and written under this mutex throughout the fixture. The cheaper cost
    // has to be in place before a test does anything that seals the wallet.
    std::lock_guard lock(h.node->wallet_mutex);
    h.node->wallet.seal_cost = {8, 1};  // quick key stretching for the tests
  }
  // Takes the dialog by value and moves it on, so a dialog is used up by opening it. Settling
  // afterwards makes h.tree describe the new dialog when the caller looks at it.
  void open(Dialog d) {
    h.app->open_dialog(std::move(d));
    h.settle();
  }
  // A view built from the node now, as the refresher would.
  void refresh() {
    // A new key for each call, so nothing from an earlier build is carried into this one. Tests
    // call refresh after changing the wallet because the dialogs list contacts from the view, not
    // from the wallet itself.
    HistoryKey key;
    h.show(build_status_view(*h.node, key, h.app->status->clone()));
  }
  // Searches the whole frame, pages included. Where a page could carry the same label, in_dialog
  // is the stricter check.
  bool has(Role role, std::string_view label) const { return h.find(role, label).has_value(); }
  // The first such widget of the open dialog.
  std::optional<WidgetReport> in_dialog(Role role, std::string_view label) const {
    // Relies on the report order: the dialog's own entry comes first and its contents follow. With
    // no dialog open the flag stays false and the result is empty, even if a page has a matching
    // widget.
    bool inside = false;
    for (const WidgetReport& w : h.tree) {
      if (w.role == Role::Dialog) inside = true;
      if (inside && w.role == role && w.label == label) return w;
    }
    return std::nullopt;
  }
  // The labels of the open dialog: what the frame reports after the dialog itself (the
  // pages' labels come before it).
  std::vector<std::string> labels() const {
    // Kept in report order with duplicates, so comparing the result with a list checks order,
    // number and text at once.
    std::vector<std::string> out;
    bool inside = false;
    for (const WidgetReport& w : h.tree) {
      if (w.role == Role::Dialog) inside = true;
      if (inside && w.role == Role::Label) out.push_back(w.label);
    }
    return out;
  }
  void wait_result() { h.wait_result(); }
  // The click comes first because typed text goes to the field that has the keyboard focus.
  void type_into(Role role, std::string_view field, std::string_view text) {
    h.click(role, field);
    h.type(text);
  }
  // Locks the wallet mutex itself, so tests fetch their addresses before they take that lock.
  std::string own_address(std::uint32_t index) {
    std::lock_guard lock(h.node->wallet_mutex);
    return h.node->wallet.address_of_index(index);
  }

  // Declared before h on purpose: members are built in this order and destroyed in reverse, so the
  // folder exists before the app starts in it and goes away only after the app has ended.
  TempDir dir;
  Headless h{dir.path()};
};

// Enough peers and contacts to overflow a dialog at both window sizes tested. Ports run from 20000
// to 20039, and the scroll check looks for the last of them by name.
StatusView tall_view() {
  StatusView v;
  for (int i = 0; i < 40; ++i)
    v.peers.push_back({"127.0.0.1:" + std::to_string(20000 + i), i % 2 == 0, "/klov:0.5.9/",
                       static_cast<std::uint32_t>(i), std::nullopt, 0});
  // The count is a field of its own and does not follow the list, so it is set by hand.
  v.peer_count = v.peers.size();
  for (int i = 0; i < 30; ++i)
    v.contacts.emplace_back("rklov1qexample" + std::to_string(100 + i) + "xxxxxxxxxxxxxxxxxxxxxxxx",
                            "Contact " + std::to_string(i));
  return v;
}

// Fills only what the kinds have in common. Amounts start at their defaults, and callers set
// debit, fee or credit as the kind needs. The fixed time gives all rows the same date text.
HistoryRow history_row(std::string kind, std::uint32_t confirmations) {
  HistoryRow r;
  r.txid = std::string(64, 'a');
  r.time = 1'740'000'000;
  r.confirmations = confirmations;
  r.kind = std::move(kind);
  return r;
}

TEST_F(DialogsTest, EveryDialogStaysInsideTheWindowWithItsButtonsInView) {
  // Keeps the refresher from replacing the hand-made view while the dialogs are being measured.
  h.stop_refresher();
  h.show(tall_view());
  HistoryRow long_note = history_row("sent", 3);
  // Far longer than either window can show, so the details dialog has to keep its button in view
  // beside oversized content.
  long_note.note = std::string(3000, 'n');
  long_note.debit = 2'000'000;
  long_note.counterparty = "someone";
  // Holds a function rather than a dialog, because opening one uses it up and each case is opened
  // once per window size.
  struct Case {
    std::function<Dialog()> make;
    std::string name, button;
  };
  const Case cases[] = {
      {[] { return Dialog::Send{}; }, "Send", "Cancel"},
      {[] {
         return Dialog::Review{std::make_unique<PreparedPayment>(
             PreparedPayment{{}, "rklov1qexample", "", 1000, 5000})};
       },
       "Review", "Back"},
      {[] { return Dialog::Sent{std::string(64, 'f')}; }, "Sent", "Done"},
      {[] { return Dialog::AddressBook{}; }, "AddressBook", "Close"},
      {[] { return Dialog::Options{}; }, "Options", "Done"},
      {[] { return Dialog::Connections{}; }, "Connections", "Done"},
      {[] { return Dialog::About{}; }, "About", "Done"},
      {[&] { return Dialog::TransactionDetails{std::make_unique<HistoryRow>(long_note)}; },
       "TransactionDetails", "Done"},
      {[] { return Dialog::RecoveryWarning{}; }, "RecoveryWarning", "Cancel"},
      {[] {
         std::string words;
         for (int i = 0; i < 24; ++i) words += (i ? " " : "") + std::string("abandon");
         return Dialog::RecoveryWords{SecretString(std::string_view(words))};
       },
       "RecoveryWords", "I have written them down"},
      {[] { return Dialog::Passphrase{}; }, "Passphrase", "Cancel"},
      {[] { return Dialog::Restore{}; }, "Restore", "Cancel"},
      {[] { return Dialog::Notice{"Title", std::string(2000, 'x')}; }, "Notice", "OK"},
  };
  for (ImVec2 size : {ImVec2(900, 620), ImVec2(720, 440)}) {
    ImGui::GetIO().DisplaySize = size;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " at " + std::to_string(int(size.x)));
      open(c.make());
      auto d = h.find(Role::Dialog, c.name);
      ASSERT_TRUE(d);
      EXPECT_GE(d->min.y, 0.0f);
      EXPECT_LE(d->max.y, size.y);
      // Centred vertically to within one unit: in the window 440 high the middle must lie between
      // 219 and 221.
      EXPECT_NEAR((d->min.y + d->max.y) / 2, size.y / 2, 1.0f);
      auto b = h.find(Role::Button, c.button);
      ASSERT_TRUE(b);
      EXPECT_GE(b->min.y, d->min.y);
      EXPECT_LE(b->max.y, d->max.y - 24.0f);  // inside the margin
      // The button is the dialog's: a click on it does what it says.
      if (c.name == "Options") {
        h.click(Role::Button, c.button);
        EXPECT_TRUE(h.app->dialog.is_none());
      }
    }
    // The tall ones scroll: their last rows lie below the visible part.
    open(Dialog::Connections{});
    // Rows scrolled out of sight are still reported, with the position they would have. That is
    // why the last peer can be found and its top compared with the dialog's bottom edge.
    auto last_peer = h.find(Role::Label, "127.0.0.1:20039");
    ASSERT_TRUE(last_peer);
    EXPECT_GT(last_peer->min.y, h.find(Role::Dialog, "Connections")->max.y);
  }
  h.app->open_dialog(Dialog{});
}

TEST_F(DialogsTest, ConnectionsShowEachPeerOnTwoLines) {
  h.stop_refresher();
  open(Dialog::Connections{});
  EXPECT_EQ(labels(), (std::vector<std::string>{
                          "Looking for other Klov users. If this takes long, check your internet "
                          "connection and firewall."}));
  StatusView v;
  // The two peers cover both directions and both ends of the optional parts. Slashes are stripped
  // from the agent, so "///" leaves an empty text between two separators, and a peer without a
  // ping time gets no "ms" part at all.
  v.peers = {{"10.0.0.1:29483", true, "/klov:0.5.9/", 120, 42, 0},
             {"10.0.0.2:29483", false, "///", 7, std::nullopt, 0}};
  h.show(std::move(v));
  const std::vector<std::string> expected = {
      "10.0.0.1:29483", "incoming  \xc2\xb7  klov:0.5.9  \xc2\xb7  block 120  \xc2\xb7  42 ms",
      "10.0.0.2:29483", "outgoing  \xc2\xb7    \xc2\xb7  block 7"};
  EXPECT_EQ(labels(), expected);
  // The detail line sits under its address, pulled 6 points up.
  const auto addr = h.find(Role::Label, expected[0]), detail = h.find(Role::Label, expected[1]);
  // The usual gap of 8 less the 6 pulled up leaves 2, give or take half a unit.
  EXPECT_NEAR(detail->min.y - addr->max.y, 8.0f - 6.0f, 0.5f);
}

TEST_F(DialogsTest, AboutShowsTheVersionAndTheNetworksFigures) {
  // The mined total summed by periods equals the subsidies summed block by block.
  for (std::uint32_t interval : {1u, 3u, 150u}) {
    // Short intervals put many halvings within 400 blocks. With 150 the subsidy drops after blocks
    // 150 and 300; with 1 it drops after every block, which takes the sum far past the point where
    // only tiny rewards are left.
    Params p = Params::regtest();
    p.halving_interval = interval;
    Amount sum = 0;
    for (std::uint32_t tip = 0; tip <= 400; ++tip) {
      // Block 0 adds nothing to the total, which matches the "0.00" expected below at height 0.
      if (tip > 0) sum += p.block_subsidy(tip);
      ASSERT_EQ(mined_so_far(tip, interval), sum) << interval << " " << tip;
    }
  }
  h.stop_refresher();
  const std::uint32_t interval = h.node->params.halving_interval;
  struct Case {
    std::uint32_t tip;
    std::string mined, reward;
  };
  // The heights sit on both sides of the first halving. The block at height interval still pays
  // 25, so the mined total there is interval times 25, while the reward shown is already 12.50:
  // that row speaks of the block after the tip.
  const Case cases[] = {
      {0, "0.00 of 10,000,000", "25.00 KLOV"},
      {interval - 1, format_amount(Amount(interval - 1) * 2'500'000'000) + " of 10,000,000",
       "25.00 KLOV"},
      {interval, format_amount(Amount(interval) * 2'500'000'000) + " of 10,000,000", "12.50 KLOV"},
  };
  for (const Case& c : cases) {
    StatusView v;
    v.tip_height = c.tip;
    // Picked to show the rounding: 1.23456 becomes 1.2346 with four decimals, and 1500 hashes a
    // second become 1.50 kH/s.
    v.difficulty = 1.23456;
    v.network_hash_rate = 1500;
    h.show(std::move(v));
    open(Dialog::About{});
    const std::vector<std::string> expected = {
        "klov", "version 0.5.9",  "Mined so far", c.mined, "Block reward", c.reward,
        "Difficulty", "1.2346", "Network speed", "1.50 kH/s", "Signatures",
        "ML-DSA-87 (FIPS 204)", "Proof of work", "Argon2id, 16 MiB"};
    EXPECT_EQ(labels(), expected);
    EXPECT_TRUE(has(Role::Image, "coin"));
    EXPECT_FALSE(h.find(Role::Heading, "About Klov"));
  }
  // A click outside closes it.
  h.click(ImVec2(10, 300));
  EXPECT_TRUE(h.app->dialog.is_none());
}

TEST_F(DialogsTest, TransactionDetailsShowTheRowsOfTheirKind) {
  const std::string wait =
      "Wait for 6 confirmations before you hand anything over. Until then this payment could "
      "still be replaced.";
  const std::string spent =
      "The Klov in this payment was spent by another payment, so this one can no longer go "
      "through.";
  HistoryRow sent = history_row("sent", 1);
  // Amounts are in base units, 100,000,000 to one KLOV. The debit includes the fee, so the row
  // "Paid" shows 150,000,000 - 50,000,000 = 1.00 KLOV and the fee stands apart as 0.50.
  sent.debit = 150'000'000;
  sent.fee = 50'000'000;
  sent.counterparty = "Alice";
  sent.note = "rent";
  // Five confirmations is the last count that still brings the advice to wait; the copy with six
  // below must show "Confirmed" and no advice.
  HistoryRow received = history_row("received", 5);
  received.credit = 250'000'000;
  received.counterparty = "Your address";
  HistoryRow confirmed = received;
  confirmed.confirmations = 6;
  HistoryRow dead = received;
  // Being dead outranks the confirmation count: with 0 confirmations the row would otherwise read
  // as processing with the advice to wait, but it must say "Failed" and give the other text.
  dead.dead = true;
  dead.confirmations = 0;
  HistoryRow mined = history_row("mined", 2);
  mined.credit = 2'500'000'000;
  mined.mature = false;
  HistoryRow self = history_row("to self", 0);
  // 10,000 - 20,000 would be negative, and the dialog must show 0.00 instead. The fee of 20,000
  // base units appears as 0.0002 KLOV. With no counterparty and no note set, those rows are left
  // out.
  self.debit = 10'000;
  self.fee = 20'000;  // more fee than debit: not from the wallet, but no stop either
  // Taken from the same function the dialog's text is compared with, so the expected rows hold
  // whatever form the date has on this machine.
  const std::string date = date_text(sent.time);
  struct Case {
    HistoryRow row;
    std::string title;
    std::vector<std::string> rows;  // name, value, ...
    std::string text;
  };
  const Case cases[] = {
      {sent, "Payment sent",
       {"Status", "1/6 confirmed (1 confirmations)", "Date", date, "Paid", "1.00 KLOV", "Fee",
        "0.50 KLOV", "To", "Alice", "Note", "rent", "Transaction", sent.txid},
       ""},
      {received, "Payment received",
       {"Status", "5/6 confirmed (5 confirmations)", "Date", date, "Amount", "2.50 KLOV",
        "Address", "Your address", "Transaction", sent.txid},
       wait},
      {confirmed, "Payment received",
       {"Status", "Confirmed (6 confirmations)", "Date", date, "Amount", "2.50 KLOV", "Address",
        "Your address", "Transaction", sent.txid},
       ""},
      {dead, "Payment received",
       {"Status", "Failed (0 confirmations)", "Date", date, "Amount", "2.50 KLOV", "Address",
        "Your address", "Transaction", sent.txid},
       spent},
      {mined, "Mined Klov",
       {"Status", "Unlocks in 16h (2 confirmations)", "Date", date, "Amount", "25.00 KLOV",
        "Transaction", sent.txid},
       ""},
      {self, "Payment to yourself",
       {"Status", "Processing (0 confirmations)", "Date", date, "Paid", "0.00 KLOV", "Fee",
        "0.0002 KLOV", "Transaction", sent.txid},
       ""},
  };
  h.stop_refresher();
  StatusView v;
  // The estimate for the locked mined row needs a block time: at 600 seconds a block, 96 blocks
  // make the 16 hours it shows.
  v.block_interval = 600.0;
  h.show(std::move(v));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + " " + c.row.kind);
    // The dialog owns its row, so it gets a copy and the case keeps its own for the comparison.
    open(Dialog::TransactionDetails{std::make_unique<HistoryRow>(c.row)});
    EXPECT_TRUE(has(Role::Heading, c.title));
    std::vector<std::string> expected = c.rows;
    if (!c.text.empty()) expected.push_back(c.text);
    EXPECT_EQ(labels(), expected);
    // Names in a column of their own, the values beside them.
    const auto status = in_dialog(Role::Label, "Status"), value = in_dialog(Role::Label, c.rows[1]);
    EXPECT_FLOAT_EQ(value->min.x - status->min.x, 100.0f);
  }
}

TEST_F(DialogsTest, OptionsWriteTheMinerAndTheSettings) {
  open(Dialog::Options{});
  MinerState& miner = h.node->miner;
  // hardware_concurrency may return 0 when the count is unknown; the lower bound of 1 keeps the
  // expected limit usable then.
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  // Reads the file anew at each call, so every check sees what is on disk at that moment. A change
  // has to reach three places: the miner, the app's own copy and this file.
  auto settings = [&] { return test::read_text_file((dir.path() / "settings.json").string()); };

  h.click(Role::CheckBox, "Mine Klov");
  EXPECT_TRUE(miner.generate);
  EXPECT_TRUE(h.app->generate);
  EXPECT_NE(settings().find("\"generate\": true"), std::string::npos);
  EXPECT_EQ(h.find(Role::CheckBox, "Mine Klov")->checked, true);
  // A change made elsewhere shows at once.
  miner.generate = false;
  // Only the miner's flag was changed, so a cleared box shows that the dialog follows the miner
  // and not what was last clicked.
  h.settle();
  EXPECT_EQ(h.find(Role::CheckBox, "Mine Klov")->checked, false);

  // Dragged to the far right the field stops at the processor count.
  const auto field = h.find(Role::NumberField, "Processor threads");
  ASSERT_TRUE(field);
  ImGuiIO& io = ImGui::GetIO();
  // ImGui reads the mouse once per frame. The pointer must rest on the field for a frame before
  // the press, and each later step needs a frame of its own, or the whole movement would not count
  // as a drag. Twenty steps of 200 go far beyond the limit.
  io.MousePos = ImVec2(field->min.x + 5, (field->min.y + field->max.y) / 2);
  h.frame();
  io.MouseDown[0] = true;
  h.frame();
  for (int i = 0; i < 20; ++i) {
    io.MousePos.x += 200;
    h.frame();
  }
  io.MouseDown[0] = false;
  h.settle();
  EXPECT_EQ(miner.threads.load(), processors);
  EXPECT_EQ(h.app->threads, processors);
  EXPECT_NE(settings().find("\"threads\": " + std::to_string(processors)), std::string::npos);

  // A click types into it; 0 becomes 1.
  h.click(Role::NumberField, "Processor threads");
  h.type("0");
  // Enter ends the edit; the value is then raised to the lower bound and written to the miner, the
  // app and the file alike.
  h.key(Headless::kEnter);
  EXPECT_EQ(miner.threads.load(), 1u);
  EXPECT_EQ(h.app->threads, 1u);
  EXPECT_NE(settings().find("\"threads\": 1"), std::string::npos);
  EXPECT_EQ(h.find(Role::NumberField, "Processor threads")->value, "1");
}

TEST_F(DialogsTest, TheSendFormChecksTheAmountAndStartsOneWorker) {
  open(Dialog::Send{});
  // An address of the wallet itself is well formed, so the errors below can come only from the
  // amount.
  const std::string to = own_address(5);
  type_into(Role::TextField, "Pay to", to);
  h.app->passphrase = SecretText("kept on a bad amount");
  // One case for each way an amount can fail: empty, nine decimals where eight fit, too large, and
  // not a number.
  const struct {
    std::string amount, error;
  } bad[] = {
      {"", "Enter an amount such as 1.5"},
      {"2.000000001", "Amounts can have at most 8 decimal places"},
      {"99999999999", "Amount is too large"},
      {"1.2.3", "Enter an amount such as 1.5"},
  };
  for (const auto& c : bad) {
    // Set directly in the app, which replaces the previous case's text without having to clear the
    // field.
    h.app->amount = c.amount;
    h.click(Role::Button, "Review payment");
    EXPECT_EQ(h.app->error, c.error);
    EXPECT_FALSE(h.app->busy);
    EXPECT_EQ(h.app->passphrase.view(), "kept on a bad amount");
    EXPECT_TRUE(has(Role::Label, c.error));
  }
  // Commas are dropped: the worker gets 100,050,000,000 base units.
  h.app->amount = "1,000.5";
  h.app->note = " a note ";
  h.click(Role::Button, "Review payment");
  EXPECT_TRUE(h.app->passphrase.empty());  // moved into the worker
  // The worker runs beside the test and may already have finished by now, so the waiting button is
  // checked only while the app is still busy.
  if (h.app->busy) {
    EXPECT_TRUE(has(Role::Button, "Signing\xe2\x80\xa6"));
    EXPECT_FALSE(h.find(Role::Button, "Signing\xe2\x80\xa6")->enabled);
  }
  wait_result();
  // The new wallet has no funds, so the payment is bound to fail. The amount in the message shows
  // that "1,000.5" reached the worker as 1,000.50.
  EXPECT_NE(h.app->error.find("needs 1,000.50 plus"), std::string::npos) << h.app->error;
  EXPECT_TRUE(h.app->dialog.is<Dialog::Send>());
  // The texts stay for another try.
  EXPECT_EQ(h.app->pay_to, to);
  EXPECT_EQ(h.app->note, " a note ");
  EXPECT_TRUE(has(Role::Button, "Review payment"));
}

TEST_F(DialogsTest, TheAddressBookMenuFillsInAContactsAddress) {
  open(Dialog::Send{});
  h.click(Role::Button, "Address book");
  EXPECT_TRUE(has(Role::Menu, "Address book"));
  EXPECT_TRUE(has(Role::Label, "No saved addresses"));
  h.key(Headless::kEscape);  // closes the drop-down, not the dialog
  EXPECT_FALSE(has(Role::Menu, "Address book"));
  EXPECT_TRUE(h.app->dialog.is<Dialog::Send>());

  const std::string a = own_address(7), b = own_address(8);
  {
    // The inner block lets go of the wallet before refresh reads the same node to build its view.
    std::lock_guard lock(h.node->wallet_mutex);
    // Two addresses under one name are both accepted: a contact is told apart by its address, not
    // by its name.
    ASSERT_TRUE(h.node->wallet.add_contact(a, "Bob"));
    ASSERT_TRUE(h.node->wallet.add_contact(b, "Bob"));
  }
  refresh();
  h.app->pay_to = "typed before";
  h.app->amount = "3";
  h.app->note = "kept";
  const auto& contacts = h.app->view.contacts;
  ASSERT_EQ(contacts.size(), 2u);
  // The second entry is picked first and then the first one, so each pick has to replace an
  // address already in the field, and the expected value comes from the view's own order rather
  // than the order of adding.
  for (std::size_t i : {1u, 0u}) {
    h.click(Role::Button, "Address book");
    // Two entries of the same name, one under the other.
    std::vector<WidgetReport> entries;
    for (const WidgetReport& w : h.tree)
      if (w.role == Role::Button && w.label == "Bob") entries.push_back(w);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_GT(entries[1].min.y, entries[0].min.y);
    // Clicked by position, since a search by label could not tell the two entries apart.
    h.click(ImVec2((entries[i].min.x + entries[i].max.x) / 2, (entries[i].min.y + entries[i].max.y) / 2));
    EXPECT_EQ(h.app->pay_to, contacts[i].first);
    EXPECT_FALSE(has(Role::Menu, "Address book"));
  }
  EXPECT_EQ(h.app->amount, "3");
  EXPECT_EQ(h.app->note, "kept");
  EXPECT_EQ(h.find(Role::TextField, "Pay to")->value, contacts[0].first);
}

TEST_F(DialogsTest, TheAddressBookSavesReplacesPaysAndRemoves) {
  open(Dialog::AddressBook{});
  EXPECT_TRUE(has(Role::Label, "Save the addresses of people you pay often."));
  EXPECT_EQ(h.find(Role::Button, "Your own addresses")->checked, false);
  // Looks the button up again at each call, because a report taken earlier would not show the new
  // state.
  auto save_enabled = [&] { return h.find(Role::Button, "Save")->enabled; };
  EXPECT_FALSE(save_enabled());
  // Blanks alone do not count as input: both texts are trimmed before the button's rule looks at
  // them.
  h.app->contact_name = "  ";
  h.app->contact_address = " \t";
  h.settle();
  EXPECT_FALSE(save_enabled());

  const std::string addr = own_address(9);
  h.app->contact_name = "  Carol ";
  // One character short, so it passes the rule for the button but not the address check. Save is
  // enabled by any text that is not blank; validity is decided only on the click.
  h.app->contact_address = addr.substr(0, addr.size() - 1);  // a typo
  h.settle();
  ASSERT_TRUE(save_enabled());
  h.click(Role::Button, "Save");
  EXPECT_EQ(h.app->error, "That is not a valid Klov address. Check it for typing errors.");
  EXPECT_TRUE(has(Role::Label, h.app->error));
  EXPECT_EQ(h.app->contact_name, "  Carol ");
  // The blanks around the name and the address are dropped on saving, as the label "Carol" and the
  // stored address below confirm.
  h.app->contact_address = " " + addr + " ";
  h.click(Role::Button, "Save");
  EXPECT_EQ(h.app->error, "");
  EXPECT_EQ(h.app->contact_name, "");
  EXPECT_EQ(h.app->contact_address, "");
  refresh();
  EXPECT_TRUE(has(Role::Label, "Carol"));
  EXPECT_TRUE(has(Role::Label, short_address(addr)));

  // The same address again replaces the name.
  h.app->contact_name = "Carol B.";
  h.app->contact_address = addr;
  h.click(Role::Button, "Save");
  refresh();
  // Exactly one pair is left: saving an address that is already known renames its entry and adds
  // no second one.
  EXPECT_EQ(h.app->view.contacts,
            (std::vector<std::pair<std::string, std::string>>{{addr, "Carol B."}}));
  EXPECT_FALSE(has(Role::Label, "Carol"));

  // Close keeps what the two fields hold.
  h.app->contact_name = "half typed";
  h.click(Role::Button, "Close");
  EXPECT_TRUE(h.app->dialog.is_none());
  open(Dialog::AddressBook{});
  EXPECT_EQ(h.find(Role::TextField, "Name")->value, "half typed");

  // Pay opens the Send form with the full address and the amount typed before.
  h.app->amount = "2.5";
  h.click(Role::Button, "Pay");
  EXPECT_TRUE(h.app->dialog.is<Dialog::Send>());
  EXPECT_EQ(h.app->pay_to, addr);
  EXPECT_EQ(h.app->amount, "2.5");

  // Remove takes it out of the wallet and raises the change counter.
  open(Dialog::AddressBook{});
  std::uint64_t counter;
  {
    std::lock_guard lock(h.node->wallet_mutex);
    // Read under the lock and released before the click, since the removal works on the same
    // wallet. The counter must then have risen by exactly one.
    counter = h.node->wallet.change_counter;
  }
  h.click(Role::Button, "Remove");
  {
    std::lock_guard lock(h.node->wallet_mutex);
    EXPECT_TRUE(h.node->wallet.contacts_list().empty());
    EXPECT_EQ(h.node->wallet.change_counter, counter + 1);
  }
  refresh();
  EXPECT_TRUE(has(Role::Label, "Save the addresses of people you pay often."));

  // The own addresses, each with its copy button.
  h.click(Role::Button, "Your own addresses");
  h.settle();  // the section grows the scroll area, then the dialog
  // A copy, not a reference: the view can be replaced by a later frame while the loop and the
  // clipboard check still need these addresses.
  const auto own = h.app->view.own_addresses;
  ASSERT_FALSE(own.empty());
  for (const auto& [address, name] : own) {
    EXPECT_TRUE(has(Role::Label, short_address(address)));
    EXPECT_TRUE(has(Role::Label, name));
  }
  // With the contact removed, the first copy button belongs to the first own address, and the full
  // address is copied although the row shows only the short form.
  h.click(Role::Button, "Copy");
  EXPECT_STREQ(ImGui::GetClipboardText(), own[0].first.c_str());
  EXPECT_TRUE(has(Role::Button, "Copied"));
}

// The wallet sets no bound on a name: names far wider than any row.
TEST_F(DialogsTest, LongNamesEndBeforeTheButtonsBesideThem) {
  h.stop_refresher();
  // Two kinds of long text: 300 wide one-byte letters, and 200 Cyrillic letters of two bytes each,
  // for which the number of bytes and the number of characters differ.
  const std::string wide(300, 'W'), cyrillic = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "Ж";
    return s;
  }();
  // Starts from the current view so that only the two lists change.
  StatusView v = h.app->view.clone();
  v.contacts = {{own_address(7), wide}, {own_address(8), cyrillic}};
  v.own_addresses = {{own_address(9), wide}};
  h.show(std::move(v));
  open(Dialog::AddressBook{});
  h.click(Role::Button, "Your own addresses");
  h.settle();  // the section grows the scroll area, then the dialog
  const WidgetReport dialog = *h.find(Role::Dialog, "AddressBook");
  const std::vector<WidgetReport> pays = h.all(Role::Button);
  for (const std::string* name : {&wide, &cyrillic}) {
    // The report carries the full name even when the drawn text is cut, so the row can be found by
    // the whole name while its box shows where the text ends.
    const auto row = in_dialog(Role::Label, *name);
    ASSERT_TRUE(row) << *name;
    // The "Pay" of the same row: the first below the name's top.
    std::optional<WidgetReport> pay;
    for (const WidgetReport& w : pays)
      if (w.label == "Pay" && w.max.y > row->min.y && !pay) pay = w;
    ASSERT_TRUE(pay);
    EXPECT_LE(row->max.x, pay->min.x - 8) << *name;
    // Together with the check above this leaves a band of 40: with "Pay" starting at 500, the name
    // must end after 452 and no later than 492.
    EXPECT_GT(row->max.x, pay->min.x - 8 - 40) << *name;  // and uses the room it has
  }
  // The own address's label ends inside the dialog.
  std::vector<WidgetReport> labels;
  for (const WidgetReport& w : h.all(Role::Label))
    if (w.label == wide) labels.push_back(w);
  // The name was given to one contact and one own address. Contacts are listed first, so the
  // second label is the own address.
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_LE(labels[1].max.x, dialog.max.x - 24);

  // The Send form's drop-down stays within the form.
  open(Dialog::Send{});
  h.click(Role::Button, "Address book");
  const WidgetReport send = *h.find(Role::Dialog, "Send");
  for (const std::string* name : {&wide, &cyrillic}) {
    const auto entry = h.find(Role::Button, *name);
    ASSERT_TRUE(entry) << *name;
    EXPECT_LE(entry->max.x, send.max.x - 24) << *name;
    // The lower bound keeps an entry from passing merely by being squeezed to almost nothing.
    EXPECT_GT(entry->max.x - entry->min.x, 300) << *name;
  }
}

TEST(ShortAddress, KeepsEighteenAndTenCharacters) {
  const std::string addr = "rklov1qabcdefghijklmnopqrstuvwxyz0123456789";
  // The first 18 characters, an ellipsis and the last 10; texts too short to gain from it come
  // back unchanged. The literal is split after the ellipsis because the digits that follow would
  // otherwise be read as part of the hex escape.
  EXPECT_EQ(short_address(addr), "rklov1qabcdefghijk\xe2\x80\xa6" "0123456789");
  EXPECT_EQ(short_address("short"), "short");
  EXPECT_EQ(short_address(""), "");
}

TEST_F(DialogsTest, PassphraseFormsCompareTheNewTextsAndMoveThemOn) {
  open(Dialog::Passphrase{});
  EXPECT_TRUE(has(Role::Heading, "Set a passphrase"));
  EXPECT_FALSE(has(Role::PasswordField, "Current passphrase"));
  // The button stays disabled while the new texts are empty, which is also why it is disabled
  // again after a mismatch has cleared both.
  EXPECT_FALSE(h.find(Role::Button, "Set passphrase")->enabled);
  type_into(Role::PasswordField, "New passphrase", "one text");
  type_into(Role::PasswordField, "New passphrase again", "another");
  h.click(Role::Button, "Set passphrase");
  EXPECT_EQ(h.app->error, "The two new passphrases are different.");
  EXPECT_TRUE(h.app->new_passphrase.empty());
  EXPECT_TRUE(h.app->new_passphrase_again.empty());
  EXPECT_FALSE(h.app->busy);
  EXPECT_FALSE(h.find(Role::Button, "Set passphrase")->enabled);

  // One space in both is a passphrase; the wallet's rule refuses it.
  type_into(Role::PasswordField, "New passphrase", " ");
  type_into(Role::PasswordField, "New passphrase again", " ");
  h.click(Role::Button, "Set passphrase");
  EXPECT_TRUE(h.app->new_passphrase.empty());
  EXPECT_TRUE(h.app->new_passphrase_again.empty());
  // The worker may be done already, so the button's waiting state is checked only if it is still
  // running.
  if (h.app->busy) {
    EXPECT_FALSE(h.find(Role::Button, "Encrypting\xe2\x80\xa6")->enabled);
  }
  wait_result();
  EXPECT_EQ(h.app->error, "Use a passphrase of at least 8 characters.");
  EXPECT_TRUE(h.app->dialog.is<Dialog::Passphrase>());
}

TEST_F(DialogsTest, TheRecoveryWordsStandInColumnsAfterTheWarning) {
  open(Dialog::RecoveryWarning{});
  EXPECT_FALSE(has(Role::PasswordField, "Wallet passphrase"));  // no passphrase yet
  h.click(Role::Button, "Show the words");
  wait_result();
  ASSERT_TRUE(h.app->dialog.is<Dialog::RecoveryWords>());
  EXPECT_TRUE(has(Role::Heading, "Write these words down"));
  // Copied out now, because the words belong to the dialog and it is closed at the end of the
  // test.
  const std::string text(std::get<Dialog::RecoveryWords>(h.app->dialog.value).words.view());
  // Word n stands right after its number, right-aligned in two characters.
  auto at = [&](int n) {
    // Room for two characters and the closing zero: 9 becomes " 9" and 10 stays "10", which is how
    // the labels read.
    char number[4];
    std::snprintf(number, sizeof number, "%2d", n);
    // The bound is written as i + 1 so that the neighbour at i + 1 always exists and an empty tree
    // ends the loop at once.
    for (std::size_t i = 0; i + 1 < h.tree.size(); ++i)
      if (h.tree[i].label == number) return h.tree[i + 1];
    ADD_FAILURE() << "no number " << n;
    return WidgetReport{};
  };
  std::string in_order;
  // Reading the words by number and joining them with single blanks must give back the phrase, so
  // a swapped or missing word shows up here.
  for (int n = 1; n <= 24; ++n) in_order += (n > 1 ? " " : "") + at(n).label;
  EXPECT_EQ(in_order, text);
  // The first column holds 1 to 6 from the top, the fourth 19 to 24.
  EXPECT_FLOAT_EQ(at(7).min.y, at(1).min.y);
  // Six words to a column: word n stands in column (n - 1) / 6 and row (n - 1) % 6, counted from
  // 0. Word 7 is in column 1, row 0, beside word 1; word 24 is in column 3, row 5, level with word
  // 6.
  EXPECT_GT(at(7).min.x, at(6).max.x + 30);
  EXPECT_GT(at(6).min.y, at(5).min.y);
  EXPECT_FLOAT_EQ(at(24).min.y, at(6).min.y);
  EXPECT_GT(at(24).min.x, at(18).max.x);
  EXPECT_EQ(at(1).min.x, at(6).min.x);
  EXPECT_TRUE(has(Role::Label, " 9"));
  EXPECT_TRUE(has(Role::Label, "10"));

  h.click(Role::Button, "I have written them down");
  EXPECT_TRUE(h.app->dialog.is_none());
  // Only the confirming button is pressed here, and the fact that the words were seen must reach
  // both the app and the settings file, so that it outlasts the session.
  EXPECT_TRUE(h.app->phrase_seen);
  EXPECT_NE(test::read_text_file((dir.path() / "settings.json").string())
                .find("\"phrase_seen\": true"),
            std::string::npos);
}

TEST_F(DialogsTest, RestoreNeedsWordsAndKeepsThemForCorrecting) {
  open(Dialog::Restore{});
  EXPECT_FALSE(h.find(Role::Button, "Restore")->enabled);
  // Line breaks and tabs count as blank too, so this text does not enable the button.
  h.app->restore_words = SecretText("  \n \t ");
  h.settle();
  EXPECT_FALSE(h.find(Role::Button, "Restore")->enabled);
  h.app->restore_words = SecretText("abandon abandon wrong");
  h.settle();
  h.click(Role::Button, "Restore");
  wait_result();
  EXPECT_TRUE(h.app->error.starts_with("That recovery phrase is not valid")) << h.app->error;
  EXPECT_EQ(h.app->restore_words.view(), "abandon abandon wrong");  // kept for correcting
  h.click(Role::Button, "Cancel");
  // Cancel wipes the words, while a failed attempt keeps them; the address book, by contrast,
  // keeps its fields when closed.
  EXPECT_TRUE(h.app->restore_words.empty());
}

TEST_F(DialogsTest, TheTxidOfTheSentDialogCanBeSelectedAndCopied) {
  const std::string txid = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  open(Dialog::Sent{txid});
  const auto text = h.find(Role::Label, txid);
  ASSERT_TRUE(text);
  ImGuiIO& io = ImGui::GetIO();
  // Presses Ctrl+C and returns the clipboard. Ctrl is released again so that later clicks are
  // plain ones, and a null clipboard is turned into an empty string, which std::string could not
  // be built from.
  auto copy = [&] {
    io.KeyCtrl = true;
    h.key(Headless::kKeyBase + ImGuiKey_C);
    io.KeyCtrl = false;
    return std::string(ImGui::GetClipboardText() ? ImGui::GetClipboardText() : "");
  };
  // A drag from the left edge over part of it.
  const float y = (text->min.y + text->max.y) / 2;
  io.MousePos = ImVec2(text->min.x + 1, y);
  h.frame();
  io.MouseDown[0] = true;
  h.frame();
  // A quarter of the width selects roughly a quarter of the 64 characters. The exact number
  // depends on the glyph widths, so the checks ask only for a beginning of the txid that is
  // neither empty nor complete.
  io.MousePos.x = text->min.x + (text->max.x - text->min.x) / 4;
  h.frame();
  io.MouseDown[0] = false;
  h.settle();
  const std::string part = copy();
  EXPECT_FALSE(part.empty());
  EXPECT_LT(part.size(), txid.size());
  EXPECT_TRUE(txid.starts_with(part)) << part;
  // A double click takes the whole of it.
  io.MousePos = ImVec2(text->min.x + 20, y);
  h.frame();
  // Each press and each release gets its own frame, as ImGui has to see the button change between
  // them; two clicks on one spot in quick succession then count as a double click.
  for (int i = 0; i < 2; ++i) {
    io.MouseDown[0] = true;
    h.frame();
    io.MouseDown[0] = false;
    h.frame();
  }
  h.settle();
  EXPECT_EQ(copy(), txid);
}

}  // namespace
}  // namespace klov
