// Notice: a title, a text and "OK"; opened by worker results and by the pages.
#include "gui/dialogs.h"
#include "gui/widgets.h"

namespace klov {

void dialog_body(GuiApp&, Dialog::Notice& notice, DialogRequests& requests) {
  heading(notice.title);
  grey_label(notice.text);
  end_dialog_contents();
  requests.close = action_button(true, "OK");
}

}  // namespace klov
