// The recovery phrase: a warning before the words (and the passphrase of an encrypted
// wallet), then the 24 words in a grid of four columns. The words dialog closes only by
// its own button, which also records that the phrase was written down.
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "gui/dialogs.h"
#include "gui/grid.h"
#include "gui/gui_app.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace klov {
namespace {

constexpr std::size_t kWords = 24;
constexpr std::size_t kColumns = 4, kRows = 6;
const FontSpec kWordFont{FontFamily::Bold, 16.0f};

// Views into the words text, which stays the only copy of them.
using WordList = std::array<std::string_view, kWords>;

WordList split_words(std::string_view text) {
  WordList words{};
  for (std::size_t i = 0; i < kWords && !text.empty(); ++i) {
    const std::size_t space = text.find(' ');
    words[i] = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
  return words;
}

// The widest number: the numbers stand right-aligned in a field that wide.
float number_width() {
  ScopedFont scoped(text_style(TextStyle::Body));
  return ImGui::CalcTextSize("24").x;
}

// Word n (from 1) after its number, right-aligned in a field two characters wide.
void recovery_word_cell(std::size_t n, const WordList& words) {
  char number[4];
  std::snprintf(number, sizeof number, "%2zu", n);
  const float left = ImGui::GetCursorPosX();
  const float field = number_width();
  {
    ScopedFont scoped(text_style(TextStyle::Body));
    ImGui::SetCursorPosX(left + field - ImGui::CalcTextSize(number).x);
  }
  label(number, text_style(TextStyle::Body), kGreyText);
  ImGui::SameLine();
  ImGui::SetCursorPosX(left + field + ImGui::GetStyle().ItemSpacing.x);
  label(words[n - 1], kWordFont, kWhite);
}

void recovery_words_grid(std::string_view text) {
  const WordList words = split_words(text);
  std::array<float, kColumns> widths{};
  const float number = number_width() + ImGui::GetStyle().ItemSpacing.x;
  {
    ScopedFont scoped(kWordFont);
    for (std::size_t i = 0; i < kWords; ++i) {
      const std::string_view w = words[i];
      widths[i / kRows] = std::max(widths[i / kRows],
                                   number + ImGui::CalcTextSize(w.data(), w.data() + w.size()).x);
    }
  }
  Grid grid(widths, 34.0f, 10.0f);
  for (std::size_t r = 0; r < kRows; ++r)
    for (std::size_t c = 0; c < kColumns; ++c) {
      grid.cell(c);
      recovery_word_cell(kRows * c + r + 1, words);
    }
}

void recovery_warning_buttons(GuiApp& app, DialogRequests& requests) {
  if (action_button(!app.busy, "Show the words")) start_show_phrase_task(app, app.passphrase.take());
  ImGui::SameLine();
  requests.close = plain_button("Cancel");
}

}  // namespace

void dialog_body(GuiApp& app, Dialog::RecoveryWarning&, DialogRequests& requests) {
  heading("Recovery phrase");
  grey_label(
      "The next screen shows 24 words. Anyone who sees them can take your Klov, so make sure "
      "nobody is watching and your screen is not being shared.");
  passphrase_field(app);
  bold_label(app.error);
  end_dialog_contents();
  recovery_warning_buttons(app, requests);
}

void dialog_body(GuiApp& app, Dialog::RecoveryWords& shown, DialogRequests& requests) {
  heading("Write these words down");
  grey_label(
      "Keep them on paper, in order, somewhere safe. They restore this wallet on any computer. "
      "Nobody can recover them for you.");
  space(4.0f);
  recovery_words_grid(shown.words.view());
  end_dialog_contents();
  if (action_button(true, "I have written them down")) {
    app.phrase_seen = true;
    app.save_settings();
    requests.close = true;
  }
}

}  // namespace klov
