// The frame of GuiApp::update without a display: panels, the dialog's closing rules,
// open_dialog, worker results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "gui/dialogs.h"
#include "gui/run_gui.h"
#include "gui/workers.h"
#include "gui_test_util.h"

namespace klov {
namespace {

using test::Headless;
using test::TempDir;

// Runs whole frames of GuiApp through Headless and checks the toolkit's windows, the widget tree
// of the last frame and the app's own fields. The fixture opens a dialog, lets the frames settle
// and then gives keys and clicks one at a time; the tests of worker results send them down the
// channel or hand them to handle_result directly. Positions follow from the 900 x 620 display that
// Headless sets: a dialog 568 wide begins at x = (900 - 568) / 2 = 166, so the backdrop point at x
// = 10 lies outside it.
const ImVec2 kBackdrop{10.0f, 300.0f};

// A fresh dialog for each call, since open() moves it into the app.
Dialog notice() { return Dialog::Notice{"Title", "Some text."}; }

// Every byte of the secret's storage is zero.
bool all_zero(SecretText& s) {
  // Reads the capacity and not the length: an emptied secret has length 0, and bytes left in its
  // storage would go unseen. The check counts on reserve() not moving the storage when asked for
  // the capacity already there.
  const std::size_t n = s.capacity();
  const char* p = s.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

class FrameTest : public ::testing::Test {
 protected:
  // The dialog, and the frames it asks for to take its size (as the shell draws them).
  void open(Dialog d) {
    h.app->open_dialog(std::move(d));
    h.settle();
    for (int i = 0; i < 20 && h.window->take_repaint_deadline(); ++i) h.frame();
  }
  bool is_open() { return !h.app->dialog.is_none() && h.find(Role::Dialog, "Notice").has_value(); }

  // Declared before h so that it is built first and destroyed last: h opens its node on files in
  // this folder and lets go of them in its destructor.
  TempDir dir;
  Headless h{dir.path()};
};

TEST_F(FrameTest, ThePanelsFillTheWindowInOrder) {
  ImGuiWindow* top = ImGui::FindWindowByName("##klov_top_panel");
  ImGuiWindow* bottom = ImGui::FindWindowByName("##klov_bottom_panel");
  ImGuiWindow* central = ImGui::FindWindowByName("##klov_central_panel");
  // The lookup gives null for a window that was never begun, so this must come before the first
  // dereference.
  ASSERT_TRUE(top && bottom && central);
  EXPECT_EQ(top->Pos.y, 0.0f);
  // The menu bar (one row of the Body font and the button padding) and its margins.
  EXPECT_FLOAT_EQ(top->Size.y, std::ceil(4 + 14.5f + 2 * 7 + 4));
  // The status bar: 4 of space, a row of the interactive height, the item spacing and 2
  // of space, within its margins.
  EXPECT_FLOAT_EQ(bottom->Size.y, 4 + 4 + 30 + 8 + 2 + 4);
  // The height of 52 makes the bottom panel begin at 568.
  EXPECT_FLOAT_EQ(bottom->Pos.y + bottom->Size.y, 620.0f);
  // The central panel takes what is left, from 37 (the menu bar's 36.5 rounded up) down to 568,
  // with no gap and no overlap.
  EXPECT_FLOAT_EQ(central->Pos.y, top->Size.y);
  EXPECT_FLOAT_EQ(central->Pos.y + central->Size.y, bottom->Pos.y);
  for (ImGuiWindow* w : {top, bottom, central}) {
    EXPECT_EQ(w->Size.x, 900.0f);
    EXPECT_EQ(w->WindowBorderSize, 0.0f);
    EXPECT_EQ(w->WindowRounding, 0.0f);
  }
  EXPECT_EQ(top->WindowPadding.x, 12.0f);
  EXPECT_EQ(bottom->WindowPadding.x, 20.0f);
  EXPECT_EQ(central->WindowPadding.y, 4.0f);
}

TEST_F(FrameTest, TheDialogWindow) {
  open(notice());
  auto d = h.find(Role::Dialog, "Notice");
  ASSERT_TRUE(d);
  // 520 points of content and 24 of margin on each side, centred.
  EXPECT_FLOAT_EQ(d->max.x - d->min.x, 568.0f);
  EXPECT_FLOAT_EQ((d->min.x + d->max.x) / 2, 450.0f);
  // The toolkit places windows at whole points, so a dialog of odd height can sit half a point off
  // the centre of 620 / 2.
  EXPECT_NEAR((d->min.y + d->max.y) / 2, 310.0f, 1.0f);
  auto title = h.find(Role::Heading, "Title");
  ASSERT_TRUE(title);
  EXPECT_FLOAT_EQ(title->min.x - d->min.x, 24.0f);
  EXPECT_FLOAT_EQ(title->max.y - title->min.y, 24.0f);  // the Heading style
  EXPECT_TRUE(h.find(Role::Button, "OK"));
}

TEST_F(FrameTest, ANoticeClosesByEachRule) {
  open(notice());
  ASSERT_TRUE(is_open());
  h.click(Role::Button, "OK");
  EXPECT_TRUE(h.app->dialog.is_none());
  EXPECT_FALSE(h.find(Role::Dialog, "Notice"));

  open(notice());
  h.key(Headless::kEscape);
  EXPECT_TRUE(h.app->dialog.is_none());

  open(notice());
  h.click(kBackdrop);
  EXPECT_TRUE(h.app->dialog.is_none());

  // A click inside the dialog but on none of its buttons is no dismissal.
  open(notice());
  auto d = h.find(Role::Dialog, "Notice");
  // A point 30 in from the top right corner is inside the dialog's rectangle, so the rule for
  // clicks outside must not count it.
  h.click(ImVec2(d->max.x - 30, d->min.y + 30));
  EXPECT_TRUE(is_open());
}

TEST_F(FrameTest, WhileBusyOnlyTheDialogsOwnButtonsCloseIt) {
  open(notice());
  // Set by hand with no worker running, so no result arrives to clear the flag or to replace the
  // dialog under test.
  h.app->busy = true;
  h.key(Headless::kEscape);
  EXPECT_TRUE(is_open());
  h.click(kBackdrop);
  EXPECT_TRUE(is_open());
  h.click(Role::Button, "OK");
  EXPECT_TRUE(h.app->dialog.is_none());
  h.app->busy = false;
}

TEST_F(FrameTest, TheRecoveryWordsCloseOnlyByTheirButton) {
  open(Dialog::RecoveryWords{SecretString(std::string_view("abandon ability"))});
  ASSERT_TRUE(h.find(Role::Dialog, "RecoveryWords"));
  // Both inputs are given before the check; either one closes a notice when the app is not busy.
  h.key(Headless::kEscape);
  h.click(kBackdrop);
  EXPECT_TRUE(h.app->dialog.is<Dialog::RecoveryWords>());
  h.click(Role::Button, "I have written them down");
  EXPECT_TRUE(h.app->dialog.is_none());
}

TEST_F(FrameTest, EscapeFirstClosesADropDownInsideTheDialog) {
  open(notice());
  // A drop-down open inside the dialog, as a menu button there would leave it.
  h.frame_with([] {});
  // frame_with has begun this window, so the toolkit holds an object for it that can stand in the
  // popup entry below.
  ImGuiWindow* drop_down = ImGui::FindWindowByName("test window");
  ImGuiContext& g = *GImGui;
  // The dialog is the one popup open so far. The entry pushed below therefore lands above it, at
  // index 1, as the innermost popup.
  ASSERT_EQ(g.OpenPopupStack.Size, 1);
  ImGuiPopupData popup;
  popup.PopupId = 12345;
  popup.Window = drop_down;
  // The dialog's window is named as the one the drop-down was opened from, which makes it a child
  // of the dialog and not a popup of its own.
  popup.SourceWindow = g.OpenPopupStack[0].Window;
  popup.OpenFrameCount = g.FrameCount;
  g.OpenPopupStack.push_back(popup);

  // The same key is pressed twice. The first press takes the stack from 2 entries to 1 and must
  // not reach the dialog as well; the second finds no drop-down and closes the dialog.
  h.key(Headless::kEscape);
  EXPECT_EQ(g.OpenPopupStack.Size, 1);  // the toolkit closed the drop-down ...
  EXPECT_TRUE(is_open());               // ... and the dialog stayed
  h.key(Headless::kEscape);
  EXPECT_TRUE(h.app->dialog.is_none());
}

// Escape closes the dialog without undoing the edit in progress: the texts that outlive
// their dialog keep what was typed.
TEST_F(FrameTest, EscapeKeepsTheTextOfTheFieldBeingEdited) {
  const struct {
    Dialog (*dialog)();
    const char* field;
    std::string GuiApp::*text;
  } cases[] = {
      {[] { return Dialog{Dialog::Send{}}; }, "Pay to", &GuiApp::pay_to},
      {[] { return Dialog{Dialog::Send{}}; }, "Amount in KLOV", &GuiApp::amount},
      {[] { return Dialog{Dialog::Send{}}; }, "Note", &GuiApp::note},
      {[] { return Dialog{Dialog::AddressBook{}}; }, "Name", &GuiApp::contact_name},
      {[] { return Dialog{Dialog::AddressBook{}}; }, "Contact address", &GuiApp::contact_address},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    open(c.dialog());
    h.click(Role::TextField, c.field);
    h.type("Moving coins to myself");
    ASSERT_TRUE(h.find(Role::TextField, c.field)->focused);
    h.key(Headless::kEscape);
    EXPECT_TRUE(h.app->dialog.is_none());
    open(c.dialog());
    EXPECT_EQ((*h.app).*c.text, "Moving coins to myself");
    EXPECT_EQ(h.find(Role::TextField, c.field)->value, "Moving coins to myself");
  }
}

// When the dialog's contents change height with nothing else happening (a worker result,
// a button that empties the error line), the frames the window asks for leave it at its
// settled size: no empty band below the buttons, no buttons cut off.
TEST_F(FrameTest, TheDialogTakesItsNewHeightInTheFramesItAsksFor) {
  const std::string long_error(400, 'x');
  const struct {
    std::string before, after;
  } cases[] = {{long_error, ""}, {"", long_error}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.size());
    open(Dialog::Passphrase{});
    h.app->error = c.before;
    h.settle();
    h.settle();
    h.app->error = c.after;
    h.frame();  // the frame of the change, as one input event or result gives it
    for (int i = 0; i < 20 && h.window->take_repaint_deadline(); ++i) h.frame();
    const auto drawn = h.find(Role::Dialog, "Passphrase");
    h.settle();
    h.settle();
    const auto settled = h.find(Role::Dialog, "Passphrase");
    ASSERT_TRUE(drawn && settled);
    EXPECT_EQ(drawn->max.y - drawn->min.y, settled->max.y - settled->min.y);
  }
}

TEST_F(FrameTest, OpeningADialogWipesTheSecretsAndTheErrorOnly) {
  GuiApp& app = *h.app;
  for (SecretText* s : {&app.passphrase, &app.new_passphrase, &app.new_passphrase_again,
                        &app.restore_words})
    *s = SecretText("correct horse battery staple");
  app.pay_to = "rklov1qqq";
  app.amount = "1.5";
  app.note = "rent";
  app.contact_name = "Ann";
  app.error = "Wrong passphrase.";
  // All four secrets were assigned the same text, so the capacity of one serves for all.
  const std::size_t capacity = app.passphrase.capacity();
  // No frame runs after this call: the wiping is done by open_dialog itself, not by the next
  // drawing.
  app.open_dialog(Dialog::About{});
  for (SecretText* s : {&app.passphrase, &app.new_passphrase, &app.new_passphrase_again,
                        &app.restore_words}) {
    EXPECT_TRUE(s->empty());
    EXPECT_EQ(s->capacity(), capacity);  // the storage stays, zeroed
    EXPECT_TRUE(all_zero(*s));
  }
  EXPECT_EQ(app.error, "");
  EXPECT_EQ(app.pay_to, "rklov1qqq");
  EXPECT_EQ(app.amount, "1.5");
  EXPECT_EQ(app.note, "rent");
  EXPECT_EQ(app.contact_name, "Ann");
  EXPECT_TRUE(app.dialog.is<Dialog::About>());
}

// The toolkit's own copies of a typed secret: its editing state and undo records.
bool context_holds(std::u16string_view text) {
  // The raw bytes of the context take in the buffers stored inside it, the undo characters among
  // them. The text being edited lives in a separate heap buffer and is searched after that.
  ImGuiContext& g = *GImGui;
  const auto* bytes = reinterpret_cast<const char*>(&g);
  // The toolkit edits text as 16-bit characters, so the needle is compared as two bytes for each:
  // "hunter2" becomes 14 bytes.
  const std::string_view needle(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  if (std::string_view(bytes, sizeof g).find(needle) != std::string_view::npos) return true;
  const ImGuiInputTextState& s = g.InputTextState;
  // Data is null until a field has been edited. The search covers the capacity and not the size,
  // so what a shortened text leaves behind its end is found too.
  if (s.TextW.Data &&
      std::string_view(reinterpret_cast<const char*>(s.TextW.Data), s.TextW.Capacity * 2u)
              .find(needle) != std::string_view::npos)
    return true;
  return false;
}

TEST_F(FrameTest, ASecretFieldLeavesNothingBehindInTheToolkit) {
  open(Dialog::Passphrase{});
  h.click(Role::PasswordField, "New passphrase");
  h.type("hunter2hunter2");
  EXPECT_EQ(h.app->new_passphrase.view(), "hunter2hunter2");
  // Proves that the search finds a typed text at all; without this the later checks for absence
  // could pass by looking in the wrong place.
  EXPECT_TRUE(context_holds(u"hunter2hunter2"));
  auto field = h.find(Role::PasswordField, "New passphrase");
  ASSERT_TRUE(field);
  EXPECT_FALSE(field->value);  // a secret field reports no text
  EXPECT_TRUE(field->focused);

  // The keyboard goes to the next field: nothing of the first is left in the toolkit.
  h.click(Role::PasswordField, "New passphrase again");
  // Half of what was typed is enough of a needle to catch a partly overwritten leftover.
  EXPECT_FALSE(context_holds(u"hunter2"));
  h.type("swordfish1");
  EXPECT_EQ(h.app->new_passphrase_again.view(), "swordfish1");
  // Clearing the toolkit's copy must not touch the app's own, which the dialog still needs.
  EXPECT_EQ(h.app->new_passphrase.view(), "hunter2hunter2");

  // The dialog closes while the second field is being edited.
  h.key(Headless::kEscape);
  EXPECT_TRUE(h.app->dialog.is_none());
  EXPECT_FALSE(context_holds(u"swordfish1"));
  // Closing empties the secrets as opening does, down to the last byte of their storage.
  EXPECT_TRUE(h.app->new_passphrase.empty() && all_zero(h.app->new_passphrase));
  EXPECT_TRUE(h.app->new_passphrase_again.empty() && all_zero(h.app->new_passphrase_again));
}

TEST_F(FrameTest, WorkerResultsAreHandledInOrderOfArrival) {
  GuiApp& app = *h.app;
  app.busy = true;
  // Both results are queued before the frame, so a single update has to handle the two in turn.
  // The failure sets the error, then the success opens a notice and so empties it; in the reverse
  // order the error would remain.
  app.result_tx.send({WorkerResult::Prepared{std::unexpected("Payment failed.")}});
  app.result_tx.send({WorkerResult::PassphraseSet{}});
  h.frame();
  EXPECT_FALSE(app.busy);
  ASSERT_TRUE(app.dialog.is<Dialog::Notice>());
  EXPECT_EQ(std::get<Dialog::Notice>(app.dialog.value).title, "Passphrase set");
  EXPECT_EQ(app.error, "");  // the later result's dialog emptied the earlier error

  app.busy = true;
  app.result_tx.send({WorkerResult::PassphraseSet{}});
  // Now the failure comes last, so nothing clears its error, and the notice opened just before it
  // stays.
  app.result_tx.send({WorkerResult::Words{std::unexpected("Wrong passphrase.")}});
  h.frame();
  EXPECT_FALSE(app.busy);
  EXPECT_TRUE(app.dialog.is<Dialog::Notice>());
  EXPECT_EQ(app.error, "Wrong passphrase.");
}

TEST_F(FrameTest, WhatEachResultOpens) {
  GuiApp& app = *h.app;
  app.pay_to = "rklov1x";
  app.amount = "2";
  app.note = "n";
  Hash32 txid;
  txid.bytes[0] = 0xab;
  // Called directly with no frame between, so the checks see the state each result leaves. Each
  // success replaces the dialog of the one before.
  app.handle_result({WorkerResult::Sent{txid}});
  ASSERT_TRUE(app.dialog.is<Dialog::Sent>());
  EXPECT_EQ(std::get<Dialog::Sent>(app.dialog.value).txid, hash_to_hex(txid));
  // The payment form belongs to the payment that went out, so success empties it.
  EXPECT_TRUE(app.pay_to.empty() && app.amount.empty() && app.note.empty());

  app.handle_result({WorkerResult::Restored{std::filesystem::path("/data/wallet-replaced-7.dat")}});
  ASSERT_TRUE(app.dialog.is<Dialog::Notice>());
  const auto& n = std::get<Dialog::Notice>(app.dialog.value);
  EXPECT_EQ(n.title, "Wallet restored");
  EXPECT_EQ(n.text,
            "Klov is now looking through the block chain for your Klov. The wallet you had before "
            "was saved as /data/wallet-replaced-7.dat.");

  app.handle_result({WorkerResult::Words{SecretString(std::string_view("w1 w2"))}});
  ASSERT_TRUE(app.dialog.is<Dialog::RecoveryWords>());
  EXPECT_EQ(std::get<Dialog::RecoveryWords>(app.dialog.value).words.view(), "w1 w2");

  PreparedPayment p;
  p.amount = 5;
  app.handle_result({WorkerResult::Prepared{std::move(p)}});
  ASSERT_TRUE(app.dialog.is<Dialog::Review>());
  // The payment was moved into the result and from there into the dialog, so its amount is read
  // back from the dialog.
  EXPECT_EQ(std::get<Dialog::Review>(app.dialog.value).payment->amount, 5u);

  // An error leaves the open dialog as it is.
  app.handle_result({WorkerResult::Sent{std::unexpected("Payment not sent: no.")}});
  EXPECT_TRUE(app.dialog.is<Dialog::Review>());
  EXPECT_EQ(app.error, "Payment not sent: no.");
}

TEST(WindowTitle, NamesTheNetworkUnlessItIsMain) {
  EXPECT_EQ(window_title(Params::main()), "Klov");
  EXPECT_EQ(window_title(Params::test()), "Klov [test]");
  EXPECT_EQ(window_title(Params::regtest()), "Klov [regtest]");
}

TEST(ResultChannel, AResultAfterTheWindowClosedIsDropped) {
  auto [sender, receiver] = make_result_channel();
  EXPECT_TRUE(sender.send({WorkerResult::PassphraseSet{}}));
  {
    // Moving the receiver into this block makes its end destroy the receiving side while the
    // sender lives on, as when a worker outlasts the window.
    ResultReceiver gone = std::move(receiver);
  }
  // Sending with no receiver is an ordinary outcome, reported as false.
  EXPECT_FALSE(sender.send({WorkerResult::Words{SecretString(std::string_view("w"))}}));
}

}  // namespace
}  // namespace klov
