/*
 * Draws a wrapped label line by line and turns presses and drags on it into a byte range of its
 * text. The text is wrapped anew in each frame, and the same lines then serve to find the byte
 * under the pointer, to fill the selected part and to draw the text. Only g_selection lasts from
 * frame to frame; the pointer is handled before drawing, so a change shows in the same frame.
 */
#include "gui/selectable_text.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "gui/a11y.h"
#include "gui/theme.h"

namespace klov {
namespace {

// The one selection: which label holds it, and its two ends as byte offsets.
struct Selection {
  // An id of 0 means no selection. The anchor stays where the press was and the caret follows the
  // pointer, so the caret may be the smaller of the two.
  ImGuiID id = 0;
  std::size_t anchor = 0, caret = 0;
  bool whole = false;  // made by a double click: dragging on does not change it
};
Selection g_selection;  // main thread only

struct Line {
  std::size_t begin, end;  // bytes of the text
};

// The lines as the toolkit wraps a label: at word boundaries where it can, inside a
// word that is longer than the width, and at line breaks.
std::vector<Line> wrap_lines(ImFont* font, float size, std::string_view text, float width) {
  std::vector<Line> lines;
  const char* const start = text.data();
  const char* const end = start + text.size();
  const char* s = start;
  // The wrap function wants a factor on the font's own size: 20 on a font of 16 is 1.25.
  const float scale = size / font->FontSize;
  while (s < end) {
    const char* stop = font->CalcWordWrapPositionA(scale, s, end, width);
    // Not even one character fits the width; taking a whole one keeps the loop moving.
    if (stop == s) stop = s + std::max(1, ImTextCountUtf8BytesFromChar(s, end));
    const char* newline = static_cast<const char*>(std::memchr(s, '\n', stop - s));
    const char* line_end = newline ? newline : stop;
    lines.push_back({static_cast<std::size_t>(s - start), static_cast<std::size_t>(line_end - start)});
    s = newline ? newline + 1 : stop;
    // The blanks at a wrap belong to no line.
    if (!newline)
      while (s < end && (*s == ' ' || *s == '\t')) ++s;
  }
  // An empty text still has one line, which gives the label its height and keeps lines.size() - 1
  // from wrapping round.
  if (lines.empty()) lines.push_back({0, 0});
  return lines;
}

// Width of the bytes [from, to) of the text.
float width_of(ImFont* font, float size, std::string_view text, std::size_t from, std::size_t to) {
  return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data() + from, text.data() + to).x;
}

// The byte offset nearest to x on the line.
std::size_t offset_at(ImFont* font, float size, std::string_view text, const Line& line, float x) {
  std::size_t at = line.begin;
  float left = 0.0f;
  while (at < line.end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, text.data() + at, text.data() + line.end);
    const float advance = width_of(font, size, text, at, at + static_cast<std::size_t>(std::max(n, 1)));
    // The middle of a character decides: if it is 10 wide, x = 4 falls before it and x = 6 after
    // it. An x left of the line gives its begin, one past the right its end.
    if (x < left + advance / 2) break;
    left += advance;
    at += static_cast<std::size_t>(std::max(n, 1));
  }
  return at;
}

}  // namespace

void selectable_text(std::string_view text, ImU32 colour) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  ImGuiContext& g = *GImGui;
  ImFont* font = ImGui::GetFont();
  note_shown_text(font, text);
  const float size = ImGui::GetFontSize();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  const std::vector<Line> lines = wrap_lines(font, size, text, width);
  float widest = 0.0f;
  for (const Line& l : lines) widest = std::max(widest, width_of(font, size, text, l.begin, l.end));

  // The id is made from the text itself, so a label whose text changes gets a new id and old
  // offsets are not applied to the new text.
  const ImGuiID id = window->GetID(text.data(), text.data() + text.size());
  const ImVec2 pos = window->DC.CursorPos;
  const ImVec2 box(widest, size * static_cast<float>(lines.size()));
  const ImRect bb(pos, ImVec2(pos.x + box.x, pos.y + box.y));
  ImGui::ItemSize(box);
  if (!ImGui::ItemAdd(bb, id)) return;

  auto offset_under_pointer = [&] {
    const float y = g.IO.MousePos.y - pos.y;
    // A drag may go above or below the label, and the clamp then holds it to the first or last
    // line. At size 20, y = 45 gives 2.25, hence row 2.
    const std::size_t row = static_cast<std::size_t>(
        std::clamp(y / size, 0.0f, static_cast<float>(lines.size() - 1)));
    return offset_at(font, size, text, lines[row], g.IO.MousePos.x - pos.x);
  };
  const bool hovered = ImGui::ItemHoverable(bb, id);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
  if (hovered && g.IO.MouseClicked[ImGuiMouseButton_Left]) {
    // Being the active item keeps the drag with this label after the pointer has left it.
    ImGui::SetActiveID(id, window);
    ImGui::FocusWindow(window);
    const std::size_t at = offset_under_pointer();
    const bool whole = g.IO.MouseDoubleClicked[ImGuiMouseButton_Left];
    g_selection = whole ? Selection{id, 0, text.size(), true} : Selection{id, at, at, false};
  } else if (g.ActiveId == id) {
    // Releasing the button ends the drag only; the selection stays for copying.
    if (!g.IO.MouseDown[ImGuiMouseButton_Left]) ImGui::ClearActiveID();
    else if (g_selection.id == id && !g_selection.whole) g_selection.caret = offset_under_pointer();
  } else if (g_selection.id == id && g.IO.MouseClicked[ImGuiMouseButton_Left]) {
    // When the click lands on another label, the outcome is the same whichever is drawn first:
    // either this is cleared before the other sets its selection, or the other's id is already in
    // place.
    g_selection = {};  // a click anywhere else drops it
  }

  ImDrawList* draw = window->DrawList;
  const bool selected = g_selection.id == id && g_selection.anchor != g_selection.caret;
  const std::size_t from = std::min(g_selection.anchor, g_selection.caret);
  const std::size_t to = std::max(g_selection.anchor, g_selection.caret);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    const ImVec2 at(pos.x, pos.y + size * static_cast<float>(i));
    if (selected && from < l.end && to > l.begin) {
      const std::size_t a = std::max(from, l.begin), b = std::min(to, l.end);
      const float x0 = at.x + width_of(font, size, text, l.begin, a);
      const float x1 = at.x + width_of(font, size, text, l.begin, b);
      draw->AddRectFilled(ImVec2(x0, at.y), ImVec2(x1, at.y + size), kSelectionFill);
    }
    draw->AddText(font, size, at, colour, text.data() + l.begin, text.data() + l.end);
  }

  if (selected && g.IO.KeyCtrl && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_C), false)) {
    // Taken from the text and not from the lines, so blanks and line breaks dropped at a wrap are
    // copied too. The copy also supplies the terminating zero.
    const std::string copied(text.substr(from, to - from));
    ImGui::SetClipboardText(copied.c_str());
  }
  report_item(Role::Label, text);
}

}  // namespace klov
