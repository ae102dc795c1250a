/*
 * Builds one atlas font for each listed family and size out of three embedded faces, and finds
 * them again by name. install_fonts labels each font through font_name, and the lookup in font
 * compares those labels with the face names, so both depend on the same face table. The lookup
 * reads the atlas of the current ImGui context, so that context must exist and hold the installed
 * fonts first.
 */
#include "gui/fonts.h"

#include <imgui_freetype.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

namespace klov {
namespace assets {
extern const std::span<const std::uint8_t> font_rhd;
extern const std::span<const std::uint8_t> font_rhd_bold;
extern const std::span<const std::uint8_t> font_rhd_black;
}  // namespace assets

namespace {

struct Face {
  FontFamily family;
  const char* name;
  // A pointer, because the address of an extern span is a constant expression while its value is
  // not; this lets the table be constexpr.
  const std::span<const std::uint8_t>* bytes;
};
constexpr Face kFaces[] = {
    {FontFamily::Proportional, "rhd", &assets::font_rhd},
    {FontFamily::Bold, "rhd-bold", &assets::font_rhd_bold},
    {FontFamily::Black, "rhd-black", &assets::font_rhd_black},
};

// Every (family, size) that some part of the window draws with.
constexpr FontSpec kSizes[] = {
    {FontFamily::Proportional, 12.0f}, {FontFamily::Proportional, 12.5f},
    {FontFamily::Proportional, 13.0f}, {FontFamily::Proportional, 14.0f},
    {FontFamily::Proportional, 14.5f}, {FontFamily::Bold, 14.0f},
    {FontFamily::Bold, 14.5f},         {FontFamily::Bold, 15.0f},
    {FontFamily::Bold, 16.0f},         {FontFamily::Black, 24.0f},
    {FontFamily::Black, 30.0f},        {FontFamily::Black, 36.0f},
    {FontFamily::Black, 38.0f},
};

// Latin with its supplements and extensions, general punctuation (the ellipsis), the
// currency signs (the euro) and the mathematical operators (the minus sign).
constexpr ImWchar kGlyphRanges[] = {0x0020, 0x024F, 0x2000, 0x20CF, 0x2200, 0x22FF, 0};

const Face& face_of(FontFamily family) {
  for (const Face& f : kFaces)
    if (f.family == family) return f;
  return kFaces[0];
}

// Bold at 14.5 gives "rhd-bold 14.5"; the space ends the face name, which the lookup relies on.
// The 40 bytes match ImFontConfig::Name.
void font_name(char (&out)[40], FontSpec spec) {
  std::snprintf(out, sizeof out, "%s %.1f", face_of(spec.family).name, double(spec.size));
}

}  // namespace

FontSpec text_style(TextStyle style) {
  switch (style) {
    case TextStyle::Small: return {FontFamily::Proportional, 12.0f};
    case TextStyle::Body: return {FontFamily::Proportional, 14.5f};
    case TextStyle::Button: return {FontFamily::Proportional, 14.5f};
    case TextStyle::Monospace: return {FontFamily::Proportional, 14.0f};
    case TextStyle::Heading: return {FontFamily::Black, 24.0f};
  }
  return {FontFamily::Proportional, 14.5f};
}

void install_fonts() {
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas& atlas = *io.Fonts;
  // Fonts from an earlier call are destroyed here, so ImFont pointers must not be kept across it.
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = 0;
  for (const FontSpec& spec : kSizes) {
    const Face& face = face_of(spec.family);
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the bytes are the program's own
    font_name(config.Name, spec);
    atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(face.bytes->data()),
                               static_cast<int>(face.bytes->size()), spec.size, &config,
                               kGlyphRanges);
  }
  atlas.Build();
  // Must follow Build, which fills in the ConfigData and FontSize that the lookup reads.
  io.FontDefault = font(TextStyle::Body);
}

ImFont* font(FontFamily family, float size) {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  const char* prefix = face_of(family).name;
  const std::size_t prefix_len = std::strlen(prefix);
  ImFont* best = nullptr;
  float best_gap = 0;
  for (ImFont* f : atlas.Fonts) {
    const char* name = f->ConfigData ? f->ConfigData->Name : "";
    // Without the space test "rhd" would also match "rhd-bold 14.5", where the next character is
    // '-'.
    if (std::strncmp(name, prefix, prefix_len) != 0 || name[prefix_len] != ' ') continue;
    const float gap = std::fabs(f->FontSize - size);
    // On a tie the earlier font stays: Proportional 13.5 is 0.5 from both 13.0 and 14.0 and gets
    // 13.0.
    if (!best || gap < best_gap) {
      best = f;
      best_gap = gap;
    }
  }
  return best ? best : ImGui::GetFont();
}

}  // namespace klov
