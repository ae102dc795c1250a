// Review: the signed payment before it goes out: recipient, amount, fee and total.
// "Send now" hands a copy to the worker that puts it into the memory pool; "Back" goes
// to the Send form, which still holds its texts.
#include <imgui.h>

#include <algorithm>
#include <string>

#include "gui/dialogs.h"
#include "gui/grid.h"
#include "gui/gui_app.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace klov {
namespace {

std::string money(Amount amount) { return format_amount(amount) + " KLOV"; }

void review_grid(const std::string& amount, const std::string& fee, const std::string& total) {
  const std::pair<std::string_view, const std::string&> rows[] = {
      {"Pay", amount}, {"Fee", fee}, {"Total", total}};
  const FontSpec name_font = text_style(TextStyle::Body);
  const FontSpec value_font{FontFamily::Bold, 16.0f};
  float names = 0.0f;
  {
    ScopedFont scoped(name_font);
    for (const auto& [name, value] : rows)
      names = std::max(names, ImGui::CalcTextSize(name.data(), name.data() + name.size()).x);
  }
  const float widths[] = {names, 0.0f};
  Grid grid(widths, 40.0f, 8.0f);
  for (const auto& [name, value] : rows) {
    grid.cell(0);
    label(name, name_font, kGreyText);
    grid.cell(1);
    label(value, value_font, kWhite);
  }
}

void review_buttons(GuiApp& app, const PreparedPayment& payment, DialogRequests& requests) {
  if (action_button(!app.busy, "Send now")) start_send_payment_task(app, payment);
  ImGui::SameLine();
  if (plain_button("Back", !app.busy)) requests.next = Dialog::Send{};
}

}  // namespace

void dialog_body(GuiApp& app, Dialog::Review& review, DialogRequests& requests) {
  const PreparedPayment& payment = *review.payment;
  heading("Check this payment");
  const auto& contacts = app.view.contacts;
  const auto contact = std::find_if(contacts.begin(), contacts.end(),
                                    [&](const auto& c) { return c.first == payment.address; });
  grey_label(contact == contacts.end() ? std::string("To") : "To " + contact->second);
  label(payment.address, text_style(TextStyle::Body), kWhite, true);
  space(4.0f);
  review_grid(money(payment.amount), money(payment.fee), money(payment.amount + payment.fee));
  grey_label("Payments cannot be undone.");
  bold_label(app.error);
  end_dialog_contents();
  review_buttons(app, payment, requests);
}

}  // namespace klov
