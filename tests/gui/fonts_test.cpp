// Texts outside Latin without a display: the characters that names, labels and notes
// show are baked into the fonts that draw them once they are shown, from the system's
// fallback faces; what no face holds draws as the replacement mark, never as "?".
#include <gtest/gtest.h>

#include "gui/fonts.h"
#include "gui/glyph_demand.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "gui_test_util.h"

namespace klov {
namespace {

using test::Headless;
using test::TempDir;

// The characters of the text, as the toolkit draws them.
std::vector<ImWchar> chars_of(std::string_view text) {
  std::vector<ImWchar> out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned int c = 0;
    i += decode_shown_char(text.substr(i), c);
    out.push_back(static_cast<ImWchar>(c));
  }
  return out;
}

// The characters of the text that the font would draw with its fallback glyph.
std::vector<ImWchar> missing(FontSpec spec, std::string_view text) {
  std::vector<ImWchar> out;
  for (ImWchar c : chars_of(text))
    if (!font(spec)->FindGlyphNoFallback(c)) out.push_back(c);
  return out;
}

const std::string kCyrillic = "Дмитрий Иванов", kGreek = "Αλέξανδρος Παππάς", kCjk = "王小明",
                  kEmoji = "Pizza \xF0\x9F\x8D\x95 night";

TEST(FontsTest, TheFallbackFacesOfTheSetUpAreFound) {
  // scripts/setup.sh installs both packages.
  const std::vector<std::string> files = fallback_font_files();
  EXPECT_EQ(files.size(), 3u);
}

class ShownFontsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.stop_refresher();
    StatusView v = h.app->view.clone();
    for (const std::string* name : {&kCyrillic, &kGreek, &kCjk, &kEmoji})
      v.contacts.emplace_back("rklov1q" + std::to_string(v.contacts.size()) + std::string(40, 'x'), *name);
    HistoryRow sent;
    sent.kind = "sent";
    sent.counterparty = kCjk;
    sent.note = kGreek;
    sent.debit = 1000;
    sent.confirmations = 7;
    v.history = std::make_shared<const HistoryList>(HistoryList{sent});
    h.app->phrase_seen = true;
    h.show(std::move(v));
  }
  TempDir dir;
  Headless h{dir.path()};
};

TEST_F(ShownFontsTest, NamesLabelsAndNotesDrawWithTheirOwnGlyphs) {
  const FontSpec contact_name{FontFamily::Bold, 15.0f}, cell{FontFamily::Proportional, 14.0f};
  // The history's description, before any dialog.
  EXPECT_TRUE(missing(cell, kCjk).empty());
  EXPECT_TRUE(missing(cell, kGreek).empty());

  h.app->open_dialog(Dialog::AddressBook{});
  h.settle();
  for (const std::string* name : {&kCyrillic, &kGreek, &kCjk}) {
    EXPECT_TRUE(h.find(Role::Label, *name)) << *name;
    EXPECT_TRUE(missing(contact_name, *name).empty()) << *name;
  }
  // The emoji lies outside what the toolkit draws: it becomes the replacement mark, which
  // every font holds and which stands in for any glyph missing, never "?".
  EXPECT_EQ(chars_of(kEmoji)[6], IM_UNICODE_CODEPOINT_INVALID);
  EXPECT_TRUE(missing(contact_name, kEmoji).empty());
  EXPECT_EQ(font(contact_name)->FallbackChar, IM_UNICODE_CODEPOINT_INVALID);

  // In the name field: drawn by the toolkit's field in the Body style.
  h.app->contact_name = "Ωμέγα Жук";
  h.settle();
  EXPECT_EQ(h.find(Role::TextField, "Name")->value, "Ωμέγα Жук");
  EXPECT_TRUE(missing(text_style(TextStyle::Body), "Ωμέγα Жук").empty());

  // The Send form's drop-down: each name on its own button.
  h.app->open_dialog(Dialog::Send{});
  h.settle();
  h.click(Role::Button, "Address book");
  for (const std::string* name : {&kCyrillic, &kGreek, &kCjk}) {
    EXPECT_TRUE(h.find(Role::Button, *name)) << *name;
    EXPECT_TRUE(missing(text_style(TextStyle::Button), *name).empty()) << *name;
  }
}

TEST_F(ShownFontsTest, OnlyTheCharactersShownAreBaked) {
  const FontSpec body = text_style(TextStyle::Body);
  // Cyrillic shown in other fonts, not in this one; a letter never shown in none.
  EXPECT_FALSE(missing({FontFamily::Proportional, 14.0f}, "Ж").empty());
  EXPECT_FALSE(missing(body, "Д").empty());
  h.app->open_dialog(Dialog::AddressBook{});
  h.settle();
  EXPECT_TRUE(missing({FontFamily::Bold, 15.0f}, "Дмитрий").empty());
  EXPECT_FALSE(missing({FontFamily::Bold, 15.0f}, "Ж").empty());
  EXPECT_FALSE(missing({FontFamily::Black, 24.0f}, "Д").empty());

  // A text of more distinct characters than a font takes: the first ones are baked, the
  // rest draw as the replacement mark.
  std::string many;
  for (unsigned c = 0x4E00; c < 0x4E00 + GlyphDemand::kMaxPerFont + 100; ++c)
    many += std::string{static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                        static_cast<char>(0x80 | (c & 0x3F))};
  for (int i = 0; i < 3; ++i) h.frame_with([&] { label(many, body, kWhite); });
  const std::vector<ImWchar> left = missing(body, many);
  EXPECT_GE(left.size(), 100u);
  EXPECT_LE(left.size(), 100u + 10u);  // a few the face itself lacks
  EXPECT_EQ(font(body)->FallbackChar, IM_UNICODE_CODEPOINT_INVALID);
}

TEST_F(ShownFontsTest, LettersOfOtherScriptsStandAsTallAsLatinOnes) {
  // A face behind the embedded one is drawn at the embedded face's em, whatever its own
  // line height, so a name mixing scripts keeps one letter size. At the largest sizes,
  // where a pixel of rounding stays well inside the margin.
  const FontSpec specs[] = {{FontFamily::Black, 30.0f}, {FontFamily::Black, 38.0f}};
  const std::string capitals = "H \u041D \u0397";  // Latin, Cyrillic and Greek Eta
  h.frame_with([&] {
    for (const FontSpec& spec : specs) label(capitals, spec, kWhite);
  });
  for (const FontSpec& spec : specs) {
    const auto height = [&](ImWchar c) {
      const ImFontGlyph* g = font(spec)->FindGlyphNoFallback(c);
      return g ? g->Y1 - g->Y0 : 0.0f;
    };
    const float latin = height('H');
    ASSERT_GT(latin, 0.0f) << spec.size;
    EXPECT_NEAR(height(0x041D) / latin, 1.0f, 0.08f) << spec.size;
    EXPECT_NEAR(height(0x0397) / latin, 1.0f, 0.08f) << spec.size;
  }
}

}  // namespace
}  // namespace klov
