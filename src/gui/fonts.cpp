#include "gui/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui_freetype.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>

#include "gui/glyph_demand.h"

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
// Every font holds the replacement mark, so the toolkit draws it for a missing glyph.
constexpr ImWchar kReplacement = IM_UNICODE_CODEPOINT_INVALID;

// The fallback faces, each the first file found of its list, and the Debian package
// that installs it; in the order of Fallback.
enum class Fallback { Regular, Bold, Cjk };
struct FallbackFile {
  const char* package;
  const char* paths[2];
};
constexpr FallbackFile kFallbackFiles[] = {
    {"fonts-dejavu-core",
     {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"}},
    {"fonts-dejavu-core",
     {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}},
    {"fonts-droid-fallback",
     {"/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
      "/usr/share/fonts-droid-fallback/truetype/DroidSansFallback.ttf"}},
};
// A font file larger than this is not a face we want in memory.
constexpr std::uintmax_t kMaxFontFile = 32u << 20;

// The face's line (ascender to descender) in ems, which the rasteriser makes the size
// asked for; 0 when FreeType cannot read the face.
float line_in_ems(std::span<const std::uint8_t> bytes) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return 0.0f;
  float ems = 0.0f;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) == 0) {
    if (face->units_per_EM > 0)
      ems = static_cast<float>(face->ascender - face->descender) / static_cast<float>(face->units_per_EM);
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return ems;
}

struct LoadedFace {
  std::string path;
  std::vector<std::uint8_t> bytes;  // empty: none found
  float line_ems = 0.0f;
};

std::optional<LoadedFace> read_face(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size <= 0 || static_cast<std::uintmax_t>(size) > kMaxFontFile) return std::nullopt;
  LoadedFace face{path, std::vector<std::uint8_t>(static_cast<std::size_t>(size))};
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(face.bytes.data()), size)) return std::nullopt;
  face.line_ems = line_in_ems(face.bytes);
  return face;
}

// Read once per process; the atlas points into these bytes and never owns them.
const LoadedFace& fallback_face(Fallback role) {
  static const std::vector<LoadedFace> faces = [] {
    std::vector<LoadedFace> out;
    for (const FallbackFile& file : kFallbackFiles) {
      std::optional<LoadedFace> found;
      for (const char* path : file.paths)
        if (!found) found = read_face(path);
      if (!found) {
        std::fprintf(stderr,
                     "Klov: no font for text outside Latin at %s (the package %s installs it); "
                     "such characters show as the replacement mark.\n",
                     file.paths[0], file.package);
        found = LoadedFace{};
      }
      out.push_back(std::move(*found));
    }
    return out;
  }();
  return faces[static_cast<std::size_t>(role)];
}

// The faces behind each family, in order.
std::array<Fallback, 2> fallbacks_of(FontFamily family) {
  if (family == FontFamily::Proportional) return {Fallback::Regular, Fallback::Cjk};
  return {Fallback::Bold, Fallback::Cjk};
}

// The atlas's inputs: what shown texts asked for, and the ranges built from it (the
// atlas reads them while it builds). Main thread only.
struct FontState {
  GlyphDemand demand{std::size(kSizes)};
  std::vector<std::vector<ImWchar>> ranges = std::vector<std::vector<ImWchar>>(std::size(kSizes));
};
FontState& state() {
  static FontState s;
  return s;
}

const Face& face_of(FontFamily family) {
  for (const Face& f : kFaces)
    if (f.family == family) return f;
  return kFaces[0];
}

// The size that gives a fallback face the em of the embedded face at `size`: a face with
// a taller line would otherwise draw larger letters than the Latin beside them.
float fallback_size(const Face& face, const LoadedFace& fallback, float size) {
  static const std::array<float, std::size(kFaces)> embedded = [] {
    std::array<float, std::size(kFaces)> out{};
    for (std::size_t i = 0; i < std::size(kFaces); ++i) out[i] = line_in_ems(*kFaces[i].bytes);
    return out;
  }();
  const float own = embedded[static_cast<std::size_t>(&face - kFaces)];
  if (own <= 0.0f || fallback.line_ems <= 0.0f) return size;
  return size * fallback.line_ems / own;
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

namespace {

void build_atlas() {
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas& atlas = *io.Fonts;
  FontState& s = state();
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = 0;
  for (std::size_t i = 0; i < std::size(kSizes); ++i) {
    const FontSpec& spec = kSizes[i];
    const Face& face = face_of(spec.family);
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the bytes are the program's own
    font_name(config.Name, spec);
    atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(face.bytes->data()),
                               static_cast<int>(face.bytes->size()), spec.size, &config,
                               kGlyphRanges);
    s.ranges[i] = s.demand.ranges(i, {kReplacement});
    for (Fallback role : fallbacks_of(spec.family)) {
      const LoadedFace& fallback = fallback_face(role);
      if (fallback.bytes.empty()) continue;
      ImFontConfig merged;
      merged.MergeMode = true;  // only glyphs the font before it lacks
      merged.FontDataOwnedByAtlas = false;
      atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(fallback.bytes.data()),
                                 static_cast<int>(fallback.bytes.size()),
                                 fallback_size(face, fallback, spec.size), &merged,
                                 s.ranges[i].data());
    }
  }
  atlas.Build();
  io.FontDefault = font(TextStyle::Body);
}

// The font's place in kSizes (the atlas holds them in that order); none for another.
std::optional<std::size_t> slot_of(const ImFont* f) {
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  for (int i = 0; i < atlas.Fonts.Size && i < static_cast<int>(std::size(kSizes)); ++i)
    if (atlas.Fonts[i] == f) return static_cast<std::size_t>(i);
  return std::nullopt;
}

}  // namespace

void install_fonts() {
  state() = FontState{};
  build_atlas();
}

void note_shown_text(std::string_view text) { note_shown_text(ImGui::GetFont(), text); }

void note_shown_text(ImFont* f, std::string_view text) {
  if (!f) return;
  const std::optional<std::size_t> slot = slot_of(f);
  if (!slot) return;
  state().demand.note(*slot, text, [f](ImWchar c) { return f->FindGlyphNoFallback(c) != nullptr; });
}

bool rebuild_fonts_for_shown_text() {
  if (!state().demand.take_grown()) return false;
  build_atlas();
  return true;
}

std::vector<std::string> fallback_font_files() {
  std::vector<std::string> out;
  for (Fallback role : {Fallback::Regular, Fallback::Bold, Fallback::Cjk})
    if (const LoadedFace& face = fallback_face(role); !face.bytes.empty()) out.push_back(face.path);
  return out;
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
