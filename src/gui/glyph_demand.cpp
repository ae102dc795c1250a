/*
 * Keeps, per font slot, the characters that shown texts lacked, and turns them into the glyph
 * ranges for the next atlas build.
 */
#include "gui/glyph_demand.h"

#include <imgui_internal.h>

#include <utility>

namespace klov {

GlyphDemand::GlyphDemand(std::size_t fonts) : slots_(fonts) {}

bool GlyphDemand::add(std::size_t slot, unsigned int c) {
  Slot& s = slots_[slot];
  // A full slot refuses without setting grown_, so the refused character causes no rebuild.
  if (s.count >= kMaxPerFont) return false;
  s.noted[c] = true;
  ++s.count;
  grown_ = true;
  return true;
}

std::vector<ImWchar> GlyphDemand::ranges(std::size_t slot,
                                         std::initializer_list<ImWchar> always) const {
  std::vector<ImWchar> out;
  for (ImWchar c : always) out.insert(out.end(), {c, c});
  const Slot& s = slots_[slot];
  // Neighbours merge into one inclusive pair: 0x391, 0x392 and 0x395 give 0x391-0x392 and
  // 0x395-0x395. 0 is left out because it ends the list.
  for (unsigned int c = 1; c < s.noted.size(); ++c) {
    if (!s.noted[c]) continue;
    unsigned int last = c;
    while (last + 1 < s.noted.size() && s.noted[last + 1]) ++last;
    out.insert(out.end(), {static_cast<ImWchar>(c), static_cast<ImWchar>(last)});
    c = last;
  }
  out.push_back(0);
  return out;
}

bool GlyphDemand::take_grown() { return std::exchange(grown_, false); }

std::size_t decode_shown_char(std::string_view text, unsigned int& c) {
  const int n = ImTextCharFromUtf8(&c, text.data(), text.data() + text.size());
  if (c > IM_UNICODE_CODEPOINT_MAX) c = IM_UNICODE_CODEPOINT_INVALID;
  // At least 1, so that a caller stepping by it moves on.
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace klov
