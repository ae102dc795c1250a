// The shared widgets, the theme and the fonts, laid out without a display.
#include <gtest/gtest.h>

#include <imgui_freetype.h>

#include "gui/fonts.h"
#include "gui/row_layout.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "gui_test_util.h"

namespace klov {
namespace {

using test::Headless;
using test::TempDir;

// A fresh folder and window for each test.
class WidgetsTest : public ::testing::Test {
 protected:
  // Declared before h, which takes its path from it. Members are destroyed in reverse order, so
  // the folder also outlives the window.
  TempDir dir;
  Headless h{dir.path()};
};

TEST_F(WidgetsTest, AnEmptyErrorLineTakesNoSpace) {
  // The cursor is read on both sides of the call. Even an item of zero height would move it by the
  // item spacing, so equal positions mean that no item was laid out at all.
  float before = 0, after = 0;
  h.frame_with([&] {
    before = ImGui::GetCursorPosY();
    bold_label("");
    after = ImGui::GetCursorPosY();
  });
  EXPECT_EQ(before, after);
  EXPECT_TRUE(h.tree.empty());
}

TEST_F(WidgetsTest, ALongErrorWrapsInsideTheWidth) {
  std::string words;
  // 300 characters, far more than one line of 520 points holds at this size.
  for (int i = 0; i < 60; ++i) words += "word ";
  h.frame_with([&] {
    ImGui::BeginChild("dialog", ImVec2(520, 400));
    bold_label(words);
    ImGui::EndChild();
  });
  ASSERT_EQ(h.tree.size(), 1u);
  const WidgetReport& r = h.tree[0];
  EXPECT_LE(r.max.x - r.min.x, 520.0f);
  EXPECT_GT(r.max.y - r.min.y, 14.0f * 2);  // more than one line of "bold" 14
}

TEST_F(WidgetsTest, LabelsAndHeadingsUseTheirFonts) {
  h.frame_with([] {
    heading("Send Klov");
    grey_label("Pay to");
    bold_label("Wrong passphrase.");
  });
  ASSERT_EQ(h.tree.size(), 3u);
  EXPECT_EQ(h.tree[0].role, Role::Heading);
  // Each height equals the font size of its label, which tells the three fonts apart: 24, 14.5 and
  // 14.
  EXPECT_FLOAT_EQ(h.tree[0].max.y - h.tree[0].min.y, 24.0f);
  EXPECT_FLOAT_EQ(h.tree[1].max.y - h.tree[1].min.y, 14.5f);
  EXPECT_FLOAT_EQ(h.tree[2].max.y - h.tree[2].min.y, 14.0f);
  // The item spacing of the theme lies between them.
  EXPECT_FLOAT_EQ(h.tree[1].min.y - h.tree[0].max.y, 8.0f);
}

TEST_F(WidgetsTest, ADisabledActionButtonReportsNoClick) {
  // Both passes make the same pointer moves, so the enabled one proves that the moves do amount to
  // a click and the disabled one fails for no other reason.
  for (bool enabled : {true, false}) {
    int clicks = 0;
    auto draw = [&] { clicks += action_button(enabled, "Review payment") ? 1 : 0; };
    // The first frame only lays the button out; its reported rectangle then says where to point.
    h.frame_with(draw);
    auto b = h.find(Role::Button, "Review payment");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->enabled, enabled);
    EXPECT_GE(b->max.y - b->min.y, kInteractHeight);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((b->min.x + b->max.x) / 2, (b->min.y + b->max.y) / 2);
    // A frame with the pointer in place and the mouse still up comes before the press, because the
    // toolkit finds the hovered window from the frame before.
    h.frame_with(draw);
    io.MouseDown[0] = true;
    h.frame_with(draw);
    io.MouseDown[0] = false;
    h.frame_with(draw);
    // One frame more after the release: a click reported again here would make the count 2.
    h.frame_with(draw);
    EXPECT_EQ(clicks, enabled ? 1 : 0);
  }
}

TEST_F(WidgetsTest, ButtonsAreAtLeastTheInteractHeight) {
  h.frame_with([] {
    plain_button("Cancel");
    plain_button("Copy", true, 76.0f);
  });
  ASSERT_EQ(h.tree.size(), 2u);
  // The button font of 14.5 and the theme's padding of 7 above and below come to 28.5, so the 30
  // here is the minimum height at work.
  EXPECT_FLOAT_EQ(h.tree[0].max.y - h.tree[0].min.y, 30.0f);
  EXPECT_FLOAT_EQ(h.tree[1].max.x - h.tree[1].min.x, 76.0f);
}

TEST_F(WidgetsTest, ThePassphraseFieldOnlyForAnEncryptedWallet) {
  h.app->view.wallet_encrypted = false;
  h.frame_with([&] { passphrase_field(*h.app); });
  EXPECT_TRUE(h.tree.empty());
  h.app->view.wallet_encrypted = true;
  // Not empty, so the missing value checked below means that the report withholds the passphrase,
  // not that there was none to show.
  h.app->passphrase = SecretText("letmein99");
  h.frame_with([&] { passphrase_field(*h.app); });
  ASSERT_EQ(h.tree.size(), 2u);
  EXPECT_EQ(h.tree[0].label, "Wallet passphrase");
  EXPECT_EQ(h.tree[1].role, Role::PasswordField);
  EXPECT_FALSE(h.tree[1].value);
}

TEST_F(WidgetsTest, ATextFieldFillsTheWidthAndReportsItsText) {
  std::string pay_to = "rklov1abc";
  h.frame_with([&] {
    ImGui::BeginChild("dialog", ImVec2(520, 400));
    text_field(pay_to, "rklov1…").labelled("Pay to").show();
    ImGui::EndChild();
  });
  ASSERT_EQ(h.tree.size(), 1u);
  EXPECT_EQ(h.tree[0].role, Role::TextField);
  EXPECT_EQ(h.tree[0].label, "Pay to");
  EXPECT_EQ(h.tree[0].value, "rklov1abc");
  EXPECT_FLOAT_EQ(h.tree[0].max.x - h.tree[0].min.x, 520.0f);
  // One line of body text, 14.5, with 8 above and below: 30.5.
  EXPECT_FLOAT_EQ(h.tree[0].max.y - h.tree[0].min.y, 14.5f + 2 * 8);
}

TEST_F(WidgetsTest, TheTheme) {
  ImGuiStyle s;
  klov_style(s);
  EXPECT_EQ(s.ItemSpacing.x, 8.0f);
  EXPECT_EQ(s.ItemSpacing.y, 8.0f);
  EXPECT_EQ(s.FramePadding.x, 14.0f);
  EXPECT_EQ(s.FramePadding.y, 7.0f);
  EXPECT_EQ(s.WindowRounding, 8.0f);
  EXPECT_EQ(s.PopupRounding, 6.0f);
  EXPECT_EQ(s.FrameRounding, 4.0f);
  EXPECT_EQ(s.WindowPadding.x, 6.0f);  // menus
  // The style keeps colours as floats. Packing them into 8 bits a channel lets them be compared
  // exactly with the constants.
  auto rgb = [](const ImVec4& c) { return ImGui::ColorConvertFloat4ToU32(c); };
  EXPECT_EQ(rgb(s.Colors[ImGuiCol_WindowBg]), kBlack);
  EXPECT_EQ(rgb(s.Colors[ImGuiCol_Text]), kWhite);
  EXPECT_EQ(rgb(s.Colors[ImGuiCol_Separator]), opaque(58, 58, 58));
  EXPECT_EQ(rgb(s.Colors[ImGuiCol_TextSelectedBg]), opaque(90, 90, 90));
  EXPECT_EQ(rgb(s.Colors[ImGuiCol_ModalWindowDimBg]), IM_COL32(0, 0, 0, 190));
  EXPECT_EQ(rgb(s.Colors[ImGuiCol_ButtonHovered]), opaque(30, 30, 30));

  const struct {
    WidgetState state;
    ImU32 outline, text, fill;
  } looks[] = {
      {WidgetState::NonInteractive, opaque(58, 58, 58), kWhite, kBlack},
      {WidgetState::Inactive, opaque(110, 110, 110), kWhite, kBlack},
      {WidgetState::Hovered, kWhite, kWhite, opaque(30, 30, 30)},
      {WidgetState::Active, kWhite, kBlack, kWhite},
      {WidgetState::Open, kWhite, kWhite, opaque(30, 30, 30)},
  };
  // Hovered and Open share one look, while Active inverts the colours to black on white.
  for (const auto& l : looks) {
    const WidgetLook got = widget_look(l.state);
    EXPECT_EQ(got.outline, l.outline);
    EXPECT_EQ(got.text, l.text);
    EXPECT_EQ(got.fill, l.fill);
  }
}

// Measures with the toolkit: inside a frame.
void check_fitting() {
  const FontSpec body = text_style(TextStyle::Body);
  const std::string ellipsis = "\u2026";
  // Measured, not written as a number, so the first row's room is exactly the width of its text
  // and tests the limit itself.
  const float word = text_size("Klov", body).x;
  // Text that fits comes back unchanged. Otherwise its end gives way to the ellipsis, with spaces
  // before the cut dropped: "Pay the man   at the gate" becomes "Pay the man…". The ellipsis comes
  // back even where it is wider than the room, as with a room of 1.
  const struct {
    std::string text;
    float room;
    std::string want;  // empty: cut, checked below
  } cases[] = {
      {"Klov", word, "Klov"},              // fits exactly
      {"Klov", word + 50, "Klov"},
      {std::string(400, 'W'), 300, ""},
      {"Дмитрий Иванович Петров-Водкин", 120, ""},  // cut between two-byte characters
      {"Pay the man   at the gate", text_size("Pay the man   ", body).x + 2, "Pay the man" + ellipsis},
      {"Klov", 1, ellipsis},  // not one letter fits
  };
  for (const auto& c : cases) {
    const std::string got = fit_text(c.text, body, c.room);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.text;
      continue;
    }
    EXPECT_TRUE(got.ends_with(ellipsis)) << got;
    // The check above does not stop the function, and on a result shorter than the ellipsis the
    // subtraction below would wrap around.
    if (!got.ends_with(ellipsis)) continue;
    const std::string kept = got.substr(0, got.size() - ellipsis.size());
    EXPECT_TRUE(c.text.starts_with(kept)) << got;
    EXPECT_LE(text_size(got, body).x, c.room) << got;
    // As much as fits: one more character would not.
    const std::size_t next = kept.size() + (static_cast<unsigned char>(c.text[kept.size()]) >= 0xC0 ? 2 : 1);
    // next covers one whole character more than was kept: two bytes for a Cyrillic letter, whose
    // first byte is at least 0xC0, otherwise one. If 10 letters W were kept, 11 of them and the
    // ellipsis must be too wide.
    EXPECT_GT(text_size(c.text.substr(0, next) + ellipsis, body).x, c.room) << got;
  }
}

TEST_F(WidgetsTest, ALineTooLongForItsRoomEndsWithAnEllipsis) {
  h.frame_with([] { check_fitting(); });
}

TEST_F(WidgetsTest, TheFonts) {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  EXPECT_EQ(atlas.FontBuilderIO, ImGuiFreeType::GetBuilderForFreeType());
  EXPECT_EQ(ImGui::GetIO().FontDefault, font(TextStyle::Body));
  const struct {
    TextStyle style;
    FontFamily family;
    float size;
  } styles[] = {
      {TextStyle::Small, FontFamily::Proportional, 12.0f},
      {TextStyle::Body, FontFamily::Proportional, 14.5f},
      {TextStyle::Button, FontFamily::Proportional, 14.5f},
      {TextStyle::Monospace, FontFamily::Proportional, 14.0f},
      {TextStyle::Heading, FontFamily::Black, 24.0f},
  };
  for (const auto& s : styles) {
    // The pointers are compared: a style and its family and size must lead to the same loaded
    // font, not to two alike.
    EXPECT_EQ(font(s.style), font(s.family, s.size));
    EXPECT_EQ(font(s.style)->FontSize, s.size);
  }
  // Sizes asked for by family and number, which no text style above names.
  const FontSpec sizes[] = {
      {FontFamily::Proportional, 12.5f}, {FontFamily::Proportional, 13.0f},
      {FontFamily::Bold, 14.0f},         {FontFamily::Bold, 14.5f},
      {FontFamily::Bold, 15.0f},         {FontFamily::Bold, 16.0f},
      {FontFamily::Black, 30.0f},        {FontFamily::Black, 36.0f},
  };
  // The window's texts: Latin with accents, the ellipsis, the middle dot, the euro.
  const char16_t needed[] = u"Klov\u2026\u00b7\u20ac\u00e9\u00fc\u0142\u2013\u201c\u201d";
  for (const FontSpec& f : sizes) {
    ImFont* got = font(f);
    EXPECT_EQ(got->FontSize, f.size);
    // The space after "rhd" matters: without it the prefix would also match the bold and black
    // names.
    EXPECT_TRUE(std::string(got->ConfigData->Name).starts_with(
        f.family == FontFamily::Bold ? "rhd-bold" : f.family == FontFamily::Black ? "rhd-black"
                                                                                 : "rhd "));
    // The view is made from a pointer and ends before the terminating zero, so no glyph is looked
    // up for that.
    for (char16_t c : std::u16string_view(needed))
      EXPECT_TRUE(got->FindGlyphNoFallback(static_cast<ImWchar>(c))) << int(c);
    // Outside the typeface: the fallback mark, never nothing.
    EXPECT_EQ(got->FindGlyphNoFallback(0x4E2D), nullptr);
    EXPECT_NE(got->FindGlyph(0x4E2D), nullptr);
  }
  // Weights differ: the same word is wider in a heavier weight.
  const char* word = "Klov";
  // Both are measured at 14.5 with no width limit and no wrapping, so only the weight can make the
  // difference.
  EXPECT_LT(font(FontFamily::Proportional, 14.5f)->CalcTextSizeA(14.5f, FLT_MAX, 0, word).x,
            font(FontFamily::Bold, 14.5f)->CalcTextSizeA(14.5f, FLT_MAX, 0, word).x);
}

}  // namespace
}  // namespace klov
