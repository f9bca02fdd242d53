/*
 * Checks a panel theme as a set of values, as text and as something that panels follow. A helper
 * moves values of every kind off their defaults; the round trip saves such a theme, loads it into
 * a second one and compares the two as text. Other tests load themes from resource tables built in
 * memory, with tails, missing names and broken text. The text parser is also tried alone, for its
 * syntax and limits. The last test changes and then deletes a theme that two panels share.
 */
#include <gtest/gtest.h>

#include <QWidget>

#include "components/talvoComponentText.h"
#include "components/talvoImagePanel.h"
#include "components/talvoImagePanelTheme.h"
#include "components_test_support.h"

namespace nimbrel {
namespace {

using test::qtApp;

// Changes every kind of value away from its default.
void customise(TtalvoImagePanelTheme& t) {
  // Held by reference, so that the setters below reach the theme itself and not a copy.
  TIPButtonStyle& s = t.ButtonStyle();
  s.SetCursor(crArrow);
  s.Font().SetName("Verdana");
  s.Font().SetHeight(-13);
  // Styles are bits, so two of them are joined; the saved text lists them by name in brackets.
  s.Font().SetStyle(fsItalic | fsUnderline);
  s.Font().SetColor(1234567);
  s.SetShiftOnClick(true);
  s.SetButtonUpColor(clBtnFace);
  s.SetButtonHotColor(4242);
  s.SetDropDownMarkerOffset(4);
  s.SetDrawButtonHotColorOnTransparent(true);
  // One colour with a name and one without: the text writes clWhite for this one and the plain
  // number 7654321 for the next.
  t.SetBackgroundColor(clWhite);
  t.SetBackgroundColor2(7654321);
  t.SetDrawBackgroundGradient(true);
  t.SetBackgroundGradientStyle(gsHorizontalReflective);
  // A negative offset, so that the sign has to survive the text form as well.
  t.SetBackgroundGradientOffset(-12);
  t.SetBackgroundReflectiveGradientOffsetType(otOuter);
  t.SetTopMarginColor(clNavy);
  t.TextBlurbFont().SetName("Ab\xc3\xa9'c");  // a quote and a letter outside 7 bits
  t.CaptionFont().SetStyle(0);
}

TEST(ImagePanelTheme, DefaultValues) {
  qtApp();
  TtalvoImagePanelTheme t;
  // 10447926 is the mark of an untouched theme in the tests that follow.
  EXPECT_EQ(t.BackgroundColor(), 10447926);
  EXPECT_EQ(t.BackgroundColor2(), 14536631);
  EXPECT_EQ(t.BackgroundGradientStyle(), gsVertical);
  EXPECT_EQ(t.BottomMarginBottomBorderColor(), 10380560);
  EXPECT_EQ(t.TextBlurbFont().Color(), 14535613);
  EXPECT_EQ(t.TextBlurbFont().Name(), "Tahoma");
  EXPECT_EQ(t.TextBlurbFont().Size(), 8);
  EXPECT_EQ(t.ButtonStyle().Cursor(), crHandPoint);
  EXPECT_EQ(t.ButtonStyle().Font().Style(), fsBold);
  EXPECT_EQ(t.ButtonStyle().ButtonHotColor(), 12221490);
  EXPECT_EQ(t.ButtonStyle().DisabledTopBorderColor(), clGrayText);
  EXPECT_EQ(t.ButtonStyle().DropDownMarkerOffset(), 7);
  EXPECT_TRUE(t.ButtonStyle().DrawDormantUpBorders());
}

TEST(ImagePanelTheme, SaveAndLoadRoundTrip) {
  qtApp();
  test::TempDir dir;
  TtalvoImagePanelTheme source;
  // The object name goes into the first line of the text, so both themes need the same one for
  // their texts to be equal.
  source.setObjectName("ReportTheme");
  customise(source);
  // This property must survive the saving in memory and still stay out of the file.
  source.SetLoadFromFileName("C:\\themes\\old.thm");
  const std::string file = (dir / "report.thm").string();
  source.SaveToFile(file);
  EXPECT_EQ(source.LoadFromFileName(), "C:\\themes\\old.thm");
  const std::string text = test::readFile(file);
  EXPECT_EQ(text.find("LoadFromFileName"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this tests how the
  // file begins.
  EXPECT_EQ(text.rfind("object ReportTheme: TtalvoImagePanelTheme\r\n", 0), 0u);
  EXPECT_NE(text.find("  ButtonStyle.Cursor = crArrow\r\n"), std::string::npos);
  EXPECT_NE(text.find("  ButtonStyle.Font.Style = [fsItalic, fsUnderline]\r\n"), std::string::npos);
  EXPECT_NE(text.find("  BackgroundColor = clWhite\r\n"), std::string::npos);
  EXPECT_NE(text.find("  BackgroundColor2 = 7654321\r\n"), std::string::npos);
  // The letter outside 7 bits is written as its code 233 between two quoted parts. In the second
  // part the first quote opens the string and the next two stand for one quote.
  EXPECT_NE(text.find("  TextBlurbFont.Name = 'Ab'#233'''c'\r\n"), std::string::npos);
  EXPECT_NE(text.find("  BackgroundReflectiveGradientOffsetType = otOuter\r\n"), std::string::npos);

  TtalvoImagePanelTheme loaded;
  loaded.setObjectName("ReportTheme");
  loaded.LoadFromFile(file);
  // Comparing the whole texts covers every property that is written, not just those named here.
  EXPECT_EQ(loaded.ThemeToString(), source.ThemeToString());
  EXPECT_EQ(loaded.TextBlurbFont().Name(), "Ab\xc3\xa9'c");
  EXPECT_EQ(loaded.BackgroundGradientOffset(), -12);
  EXPECT_EQ(loaded.ButtonStyle().Font().Height(), -13);

  TtalvoImagePanelTheme untouched;
  // A file that does not exist raises nothing and leaves the defaults in place.
  untouched.LoadFromFile((dir / "missing.thm").string());
  EXPECT_EQ(untouched.BackgroundColor(), 10447926);
}

TEST(ImagePanelTheme, ResourceTextEndsAtZeroByteOrAtItsSize) {
  qtApp();
  TtalvoImagePanelTheme source;
  source.SetBackgroundColor(clRed);
  const std::string text = source.ThemeToString();
  // The zero byte ends the theme text; if reading went on, the garbage would raise a parser error.
  const std::string withTail = text + std::string(1, '\0') + "garbage that is no theme";
  // No zero byte stands between the two objects, so the size given in the table is what stops the
  // reading.
  const std::string memory = text + "object Tail: TtalvoImagePanelTheme";  // bytes after the end
  const platform::ResourceTable module({
      {"RCDATA", "TAIL", withTail},
      {"RCDATA", "SIZED", std::string_view(memory.data(), text.size())},
  });
  TtalvoImagePanelTheme a, b;
  // The table holds the name in capitals, so the lookup has to ignore case.
  a.LoadFromResource(&module, "tail", nullptr);
  EXPECT_EQ(a.BackgroundColor(), clRed);
  TtalvoImagePanelTheme holder;
  // With a target given, the values go to that theme and the one that loads keeps its own.
  holder.LoadFromResource(&module, "SIZED", &b);
  EXPECT_EQ(b.BackgroundColor(), clRed);
  EXPECT_EQ(holder.BackgroundColor(), 10447926);

  std::string shown;
  // The error handler is shared by all themes, so it is put back for the tests that follow.
  const auto saved = TtalvoImagePanelTheme::ShowError;
  TtalvoImagePanelTheme::ShowError = [&](const std::string& m) { shown = m; };
  TtalvoImagePanelTheme c;
  c.LoadFromResource(&module, "NOSUCH", nullptr);
  TtalvoImagePanelTheme::ShowError = saved;
  EXPECT_EQ(shown, "Theme resource not found: NOSUCH");
  EXPECT_EQ(c.BackgroundColor(), 10447926);
}

TEST(ImagePanelTheme, BadTextRaisesAndLeavesTheTargetAlone) {
  qtApp();
  TtalvoImagePanelTheme t;
  // In order: an unknown property, a missing end, a value of the wrong kind, a number too large, a
  // foreign class, plain prose and an empty text.
  const char* bad[] = {
      "object T: TtalvoImagePanelTheme\r\n  NoSuchProperty = 1\r\nend\r\n",
      "object T: TtalvoImagePanelTheme\r\n  BackgroundColor = clRed\r\n",
      "object T: TtalvoImagePanelTheme\r\n  BackgroundColor = 'red'\r\nend\r\n",
      "object T: TtalvoImagePanelTheme\r\n  BackgroundColor = 99999999999999999999\r\nend\r\n",
      "object T: TButton\r\nend\r\n",
      "this is no component text",
      "",
  };
  for (const char* text : bad) {
    const platform::ResourceTable module({{"RCDATA", "BAD", text}});
    EXPECT_THROW(t.LoadFromResource(&module, "BAD", nullptr), EParserError) << text;
  }
  // The second text sets a valid red before its end turns out to be missing. The old colour is
  // still there, so nothing is applied until the whole text has been read.
  EXPECT_EQ(t.BackgroundColor(), 10447926);
  EXPECT_EQ(t.TextBlurbFont().Name(), "Tahoma");
  QWidget notATheme;
  EXPECT_THROW(t.Assign(&notATheme), std::runtime_error);
}

TEST(ComponentText, ValuesNestingAndLimits) {
  // The caption joins quoted parts and a character code across two lines; code 169 becomes two
  // bytes in UTF-8.
  const TComponentText o = ParseComponentText(
      "object F: TForm\n  Caption = 'It''s ' + #169 +\n    ' 2026'\n  Left = -$10\n"
      "  Lines.Strings = (\n    'a'\n    'b')\n  Scale = 1.5e2\n  Opts = []\n"
      "  object B: TButton\n    Tag = 7\n  end\nend\n");
  EXPECT_EQ(o.properties[0].second.text, "It's \xc2\xa9 2026");
  ASSERT_EQ(o.properties.size(), 5u);
  EXPECT_EQ(o.properties[2].second.list.size(), 2u);
  EXPECT_EQ(o.properties[3].second.kind, TComponentValue::Kind::Float);
  ASSERT_EQ(o.children.size(), 1u);
  EXPECT_EQ(o.children[0].properties[0].second.integer, 7);
  EXPECT_EQ(ParseComponentText(WriteComponentText(o)).children[0].name, "B");
  std::string deep;
  // A hundred nested objects go past the parser's depth limit, which must answer with an error
  // before the recursion can exhaust the stack.
  for (int i = 0; i < 100; ++i) deep += "object A: T\n";
  for (int i = 0; i < 100; ++i) deep += "end\n";
  EXPECT_THROW(ParseComponentText(deep), EParserError);
  EXPECT_THROW(ParseComponentText("object A: T\n  S = 'open\nend\n"), EParserError);
  EXPECT_THROW(ParseComponentText("object A: T\n  S = #99999999\nend\n"), EParserError);
}

TEST(ImagePanelTheme, FormThemeChangesRestyleEveryPanel) {
  qtApp();
  QWidget form;
  auto* theme = new TtalvoImagePanelTheme(&form);
  // The panels are declared after their parent and so are destroyed first; Qt would otherwise try
  // to delete objects that live on the stack.
  TtalvoImagePanel one(&form), two(&form);
  one.SetTheme(theme);
  two.SetTheme(theme);
  TIPButton* a = one.AddButton();
  TIPButton* b = two.AddButton();
  // The change is made in an object inside the theme, and still reaches the buttons of both panels
  // without a call on either.
  theme->ButtonStyle().SetButtonUpColor(clLime);
  EXPECT_EQ(a->ButtonUpColor(), clLime);
  EXPECT_EQ(b->ButtonUpColor(), clLime);
  delete theme;  // the panels fall back to fresh own themes
  ASSERT_NE(one.Theme(), nullptr);
  EXPECT_EQ(one.Theme()->parent(), &one);
  EXPECT_EQ(one.Theme()->objectName(), "DefaultTheme");
  // The default colour is back, not the lime of the deleted theme.
  EXPECT_EQ(a->ButtonUpColor(), 11301678);
}

}  // namespace
}  // namespace nimbrel
