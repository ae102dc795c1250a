// The characters that the window's texts asked of each font and the font lacked: the
// toolkit bakes glyphs into its atlas ahead of time, so the characters outside the
// embedded Latin set are baked only once some text shows them, font by font, and not
// whole scripts at every size. Main thread only.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace klov {

class GlyphDemand {
 public:
  // A text full of distinct characters (a label set over the RPC, a hand-edited wallet)
  // grows the atlas by at most this many glyphs per font; further ones draw as the
  // replacement mark.
  static constexpr std::size_t kMaxPerFont = 1024;

  explicit GlyphDemand(std::size_t fonts = 0);

  // Notes each character of the UTF-8 text outside ASCII that font `slot` lacks
  // (`has(c)` false) and that was not noted before. True when one was new.
  template <class Has>
  bool note(std::size_t slot, std::string_view text, Has&& has);

  // The characters noted for the slot, with `always` before them, as glyph ranges
  // (pairs of first and last, ended by 0) for the atlas.
  std::vector<ImWchar> ranges(std::size_t slot, std::initializer_list<ImWchar> always) const;
  std::size_t count(std::size_t slot) const { return slots_[slot].count; }

  // Whether some character was noted since the last call.
  bool take_grown();

 private:
  struct Slot {
    std::vector<bool> noted = std::vector<bool>(IM_UNICODE_CODEPOINT_MAX + 1);
    std::size_t count = 0;
  };
  bool add(std::size_t slot, unsigned int c);
  std::vector<Slot> slots_;
  bool grown_ = false;
};

// Decodes one character of UTF-8 at the front of `text` the way the toolkit draws it
// (a character beyond its 16-bit range, or a broken sequence, as U+FFFD); the bytes
// it took, at least 1.
std::size_t decode_shown_char(std::string_view text, unsigned int& c);

template <class Has>
bool GlyphDemand::note(std::size_t slot, std::string_view text, Has&& has) {
  if (slot >= slots_.size()) return false;
  bool grew = false;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {  // the embedded fonts hold ASCII
      ++i;
      continue;
    }
    unsigned int c = 0;
    i += decode_shown_char(text.substr(i), c);
    if (!slots_[slot].noted[c] && !has(static_cast<ImWchar>(c))) grew = add(slot, c) || grew;
  }
  return grew;
}

}  // namespace klov
