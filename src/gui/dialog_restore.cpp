// Restore: replaces the wallet by the one of 24 typed words. The worker gets a copy of
// the words, so that the field keeps them for correcting a mistyped word; the field is
// wiped when the next dialog opens.
#include <imgui.h>

#include "gui/dialogs.h"
#include "gui/gui_app.h"
#include "gui/widgets.h"
#include "ser/text.h"

namespace klov {
namespace {

void restore_form(GuiApp& app, DialogRequests& requests) {
  const bool typed = !trim_unicode_space(app.restore_words.view()).empty();
  if (action_button(!app.busy && typed, "Restore"))
    start_restore_task(app, app.restore_words.clone());
  ImGui::SameLine();
  requests.close = plain_button("Cancel");
}

}  // namespace

void dialog_body(GuiApp& app, Dialog::Restore&, DialogRequests& requests) {
  heading("Restore a wallet");
  grey_label(
      "Enter the 24 words, separated by spaces. The wallet you have now will be replaced, and "
      "its file kept in the data folder.");
  text_field(app.restore_words, "").multiline(3).labelled("Recovery words").show();
  bold_label(app.error);
  end_dialog_contents();
  restore_form(app, requests);
}

}  // namespace klov
