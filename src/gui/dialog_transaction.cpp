// TransactionDetails: one history row in full, its values selectable for copying.
#include <imgui.h>

#include <string>

#include "gui/a11y.h"
#include "gui/dialogs.h"
#include "gui/gui_app.h"
#include "gui/selectable_text.h"
#include "gui/history_texts.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace klov {
namespace {

constexpr float kNameWidth = 100.0f;
constexpr float kNameHeight = 20.0f;

std::string_view title_of(const HistoryRow& row) {
  if (row.kind == "sent") return "Payment sent";
  if (row.kind == "mined") return "Mined Klov";
  if (row.kind == "received") return "Payment received";
  return "Payment to yourself";
}

std::string money(Amount amount) { return format_amount(amount) + " KLOV"; }

// The name in a cell of its own, the value wrapping in the rest of the line.
void detail_row(std::string_view name, std::string_view value) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(kNameWidth, kNameHeight));
  ScopedFont body(TextStyle::Body);
  ImGui::GetWindowDrawList()->AddText(at, kGreyText, name.data(), name.data() + name.size());
  report_item(Role::Label, name);
  ImGui::SameLine(0.0f, 0.0f);
  ImGui::PushID(name.data(), name.data() + name.size());
  selectable_text(value, ImGui::GetColorU32(ImGuiCol_Text));
  ImGui::PopID();
}

}  // namespace

void dialog_body(GuiApp& app, Dialog::TransactionDetails& details, DialogRequests& requests) {
  const HistoryRow& row = *details.row;
  heading(title_of(row));
  detail_row("Status", tx_status_text(row, app.view.block_interval) + " (" +
                           std::to_string(row.confirmations) + " confirmations)");
  detail_row("Date", date_text(row.time));
  if (row.debit > 0) {
    // The wallet never gives a fee above the debit; should one come, it shows as 0.
    detail_row("Paid", money(row.debit >= row.fee ? row.debit - row.fee : 0));
    detail_row("Fee", money(row.fee));
  } else {
    detail_row("Amount", money(row.credit));
  }
  if (!row.counterparty.empty()) detail_row(row.kind == "sent" ? "To" : "Address", row.counterparty);
  if (!row.note.empty()) detail_row("Note", row.note);
  detail_row("Transaction", row.txid);
  if (row.dead)
    grey_label(
        "The Klov in this payment was spent by another payment, so this one can no longer go "
        "through.");
  else if (row.kind == "received" && row.confirmations <= 5)
    grey_label(
        "Wait for 6 confirmations before you hand anything over. Until then this payment could "
        "still be replaced.");
  end_dialog_contents();
  requests.close = action_button(true, "Done");
}

}  // namespace klov
