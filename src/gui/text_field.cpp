#include "gui/text_field.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <cstring>
#include <span>
#include <type_traits>

#include "gui/a11y.h"
#include "gui/theme.h"
#include "gui/word_wrap.h"

namespace klov {
namespace {

const ImVec2 kFieldMargin{10.0f, 8.0f};

// What the field's callback needs while the toolkit edits it.
struct Editing {
  SecretText* secret;      // the storage to grow, for a secret field
  float wrap_width = 0.0f;  // a multi-line field's lines, in points
};

// Lines as the toolkit draws them: the current font, no kerning.
bool wrap_to_field(std::span<char> text, float width) {
  ImFont* font = ImGui::GetFont();
  const float scale = ImGui::GetFontSize() / font->FontSize;
  return wrap_at_separators(text, width, [font, scale](char32_t c) {
    return font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
  });
}

int edit_callback(ImGuiInputTextCallbackData* data) {
  auto* editing = static_cast<Editing*>(data->UserData);
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize && editing->secret) {
    data->Buf = editing->secret->reserve(static_cast<std::size_t>(data->BufSize));
  } else if (data->EventFlag == ImGuiInputTextFlags_CallbackAlways) {
    // The toolkit's own copy of the text being edited, wrapped before it is drawn.
    const auto length = static_cast<std::size_t>(data->BufTextLen);
    if (wrap_to_field(std::span(data->Buf, length), editing->wrap_width)) data->BufDirty = true;
  }
  return 0;
}

// Covers the whole capacity, not the size, because a longer earlier text may remain past the
// current end.
template <class T>
void wipe_vector(ImVector<T>& v) {
  if (v.Data) wipe_memory(v.Data, static_cast<std::size_t>(v.Capacity) * sizeof(T));
}

// The undo records, as the editor starts them.
void clear_undo(ImStb::STB_TexteditState& stb) {
  wipe_memory(&stb.undostate, sizeof stb.undostate);
  // The redo records fill their arrays from the end downwards, so an empty redo stack has its
  // points at the counts, not at zero.
  stb.undostate.redo_point = STB_TEXTEDIT_UNDOSTATECOUNT;
  stb.undostate.redo_char_point = STB_TEXTEDIT_UNDOCHARCOUNT;
}

// Everything in the editing state but the text of the field that now owns it.
void scrub_leftovers(ImGuiInputTextState& s) {
  // Keeps the first elements and wipes the rest: a length of 5 in a capacity of 64 keeps 6 with
  // the terminator and wipes 58.
  auto wipe_after = [](auto& v, int keep) {
    using T = std::remove_reference_t<decltype(v[0])>;
    if (v.Data && keep < v.Capacity)
      wipe_memory(v.Data + keep, static_cast<std::size_t>(v.Capacity - keep) * sizeof(T));
  };
  wipe_after(s.TextW, s.CurLenW + 1);
  wipe_after(s.TextA, s.CurLenA + 1);
  // This text has no stored length, so it is measured, never past the capacity.
  wipe_after(s.InitialTextA,
             s.InitialTextA.Data ? static_cast<int>(strnlen(s.InitialTextA.Data,
                                                            static_cast<std::size_t>(s.InitialTextA.Capacity))) + 1
                                 : 0);
  clear_undo(s.Stb);
}

void wipe_state(ImGuiContext& g) {
  ImGuiInputTextState& s = g.InputTextState;
  // Must come before the ID is reset, or the comparison would fail and the field would stay
  // active.
  if (s.ID != 0 && g.ActiveId == s.ID) ImGui::ClearActiveID();
  wipe_vector(s.TextW);
  wipe_vector(s.TextA);
  wipe_vector(s.InitialTextA);
  // Frees the three buffers, so the wipes above have to be done by now.
  s.ClearFreeMemory();
  wipe_memory(&s.Stb, sizeof s.Stb);
  s.ID = 0;
  s.CurLenW = s.CurLenA = 0;
  s.TextAIsValid = false;
}

// A secret field has lost the keyboard: when the editing state is still its own, all of
// it goes; when another field already took it over, only what is left of the secret.
void forget_secret(ImGuiID field) {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (g->InputTextState.ID == field || g->InputTextState.ID == 0) wipe_state(*g);
  else scrub_leftovers(g->InputTextState);
}

}  // namespace

TextField text_field(std::string& buffer, std::string_view hint) {
  return TextField(&buffer, nullptr, hint);
}

TextField text_field(SecretText& buffer, std::string_view hint) {
  return TextField(nullptr, &buffer, hint);
}

bool TextField::show() {
  const std::string hint(hint_);
  ImGui::PushID(plain_ ? static_cast<void*>(plain_) : static_cast<void*>(secret_));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, kFieldMargin);
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, ImGui::ColorConvertU32ToFloat4(kHintText));
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGuiInputTextFlags flags = 0;
  if (password_) flags |= ImGuiInputTextFlags_Password | ImGuiInputTextFlags_NoUndoRedo;
  bool changed;
  const ImVec2 size(-FLT_MIN, ImGui::GetTextLineHeight() * static_cast<float>(rows_) +
                                  2 * kFieldMargin.y);
  Editing editing{secret_};
  if (rows_ > 0) {
    // The lines leave room for the scroll bar, so that they stay put when it shows.
    editing.wrap_width = ImGui::GetContentRegionAvail().x - 2 * kFieldMargin.x -
                         ImGui::GetStyle().ScrollbarSize;
    flags |= ImGuiInputTextFlags_NoHorizontalScroll | ImGuiInputTextFlags_CallbackAlways;
  }
  if (plain_ && rows_ > 0) {
    wrap_to_field(std::span(plain_->data(), plain_->size()), editing.wrap_width);
    changed = ImGui::InputTextMultiline("##field", plain_, size, flags, edit_callback, &editing);
  } else if (plain_) {
    changed = ImGui::InputTextWithHint("##field", hint.c_str(), plain_, flags);
  } else {
    char* buf = secret_->reserve(secret_->size() + 1);
    if (rows_ > 0) wrap_to_field(std::span(buf, secret_->size()), editing.wrap_width);
    flags |= ImGuiInputTextFlags_CallbackResize;
    changed = rows_ > 0 ? ImGui::InputTextMultiline("##field", buf, secret_->capacity(), size,
                                                    flags, edit_callback, &editing)
                        : ImGui::InputTextWithHint("##field", hint.c_str(), buf,
                                                   secret_->capacity(), flags, edit_callback, &editing);
    secret_->update_length();
  }
  const bool active = ImGui::IsItemActive();
  const ImU32 outline = (active || ImGui::IsItemHovered()) ? kWhite : kRestOutline;
  ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                      ImGui::GetColorU32(outline), kWidgetRounding, 0,
                                      kOutlineWidth);
  const std::string_view name = name_.empty() ? hint_ : name_;
  const Role role = password_ ? Role::PasswordField : Role::TextField;
  if (plain_ && !password_) report_item(role, name, std::nullopt, std::string_view(*plain_));
  else report_item(role, name);
  if (secret_ && ImGui::IsItemDeactivated()) forget_secret(ImGui::GetItemID());
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  ImGui::PopID();
  return changed;
}

void forget_text_input() {
  if (ImGuiContext* g = ImGui::GetCurrentContext()) wipe_state(*g);
}

}  // namespace klov
