/*
 * Checks how the image panel arranges, paints and describes its buttons, and how the buttons work
 * with the panel and a linked notebook. Bar prepares a panel with buttons of known widths, so
 * positions follow from simple sums of margins, widths and separations. Setters take effect at
 * once: the tests change a property and read the new layout straight away. The painting tests use
 * the panel's default size of 345 x 65, with 8 rows of top margin and 21 of bottom margin.
 */
#include <gtest/gtest.h>

#include <QWidget>

#include "components/talvoImagePanel.h"
#include "components/talvoWizardNotebook.h"
#include "components_test_support.h"

namespace nimbrel {
namespace {

using test::px;
using test::qtApp;
using test::rgbOf;

// A form with a panel of buttons of the given widths (ButtonWidth -2 leaves them alone).
struct Bar {
  QWidget form;
  TtalvoImagePanel* panel;
  explicit Bar(std::vector<int> widths, TButtonAlignment align = alBottomLeft, int width = 300) {
    form.resize(400, 300);
    // The form owns the panel and deletes it, so the pointer is valid as long as the Bar is.
    panel = new TtalvoImagePanel(&form);
    panel->SetBounds(0, 0, width, 65);
    panel->SetButtonWidth(-2);
    panel->SetButtonAlignment(align);
    for (int w : widths) {
      TIPButton* b = panel->AddButton();
      // Automatic sizing would fit the button to its caption and override the width asked for.
      b->SetAutoSize(false);
      b->SetButtonIndex(b->ButtonIndex());
      panel->SetButtonSeparation(2);
      // Bounds set by the panel itself are taken as given.
      b->SetBounds(b->Left(), b->Top(), w, b->Height());
    }
  }
  // The positions come in the order of the panel's list, which can differ from the order of
  // creation after an exchange.
  std::vector<int> lefts() const {
    std::vector<int> v;
    for (TIPButton* b : panel->Buttons()) v.push_back(b->Left());
    return v;
  }
};

TEST(ImagePanel, DefaultsAfterConstruction) {
  qtApp();
  TtalvoImagePanel p;
  EXPECT_EQ(p.Width(), 345);
  EXPECT_EQ(p.Height(), 65);
  EXPECT_EQ(p.ButtonHeight(), 30);
  EXPECT_EQ(p.ButtonWidth(), -1);
  EXPECT_EQ(p.ButtonTextMargin(), 8);
  EXPECT_EQ(p.Margins().TopMarginHeight(), 8);
  EXPECT_EQ(p.Margins().BottomMarginHeight(), 21);
  EXPECT_EQ(p.Theme()->objectName(), "DefaultTheme");
  EXPECT_EQ(p.TextBlurbOffset(), 8);
}

TEST(ImagePanel, ButtonsAlongTheAxis) {
  qtApp();
  Bar left({40, 50, 60});
  // The margin is changed after the buttons were placed, so this also needs the panel to arrange
  // them again. From 3 on, each button starts at the end of the previous one plus the separation:
  // 3 + 40 + 2 = 45, 45 + 50 + 2 = 97.
  left.panel->Margins().SetLeftButtonMargin(3);
  EXPECT_EQ(left.lefts(), (std::vector<int>{3, 45, 97}));
  // Horizontal bottom alignment: top = H + 1 - BMH - height - bottom button margin.
  EXPECT_EQ(left.panel->Buttons()[0]->Top(), 65 + 1 - 21 - 30);

  Bar right({40, 50, 60}, alBottomRight, 300);
  // Right alignment counts back from the edge but keeps the list order from left to right: 300 - 5
  // - 60 = 235, 235 - 2 - 50 = 183, 183 - 2 - 40 = 141.
  right.panel->Margins().SetRightButtonMargin(5);
  EXPECT_EQ(right.lefts(), (std::vector<int>{141, 183, 235}));

  Bar column({40, 50}, alTopLeft);
  // In a column the widths no longer matter. The first button starts below the top margin of 8,
  // and height plus separation give the step.
  column.panel->SetButtonLayout(blVertical);
  EXPECT_EQ(column.panel->Buttons()[0]->Top(), 8);
  EXPECT_EQ(column.panel->Buttons()[1]->Top(), 8 + 30 + 2);
}

TEST(ImagePanel, AutomaticSizes) {
  qtApp();
  QWidget form;
  TtalvoImagePanel p(&form);
  p.SetAutoHeight(true);
  // 8 + 30 + 21 - 1 = 58, already without a button. At this height the formula for bottom
  // alignment, 58 + 1 - 21 - 30, puts a button at row 8, right below the top margin.
  EXPECT_EQ(p.Height(), 58);
  p.SetHeight(100);  // sizing from outside is refused while automatic
  EXPECT_EQ(p.Height(), 58);
  p.SetButtonWidth(40);
  p.AddButton();
  p.AddButton();
  p.SetButtonSeparation(4);
  p.Margins().SetLeftButtonMargin(3);
  // Two widths of 40 with one separation and the left margin make 87, and a width set from outside
  // is refused just like the height.
  p.SetAutoWidth(true);
  EXPECT_EQ(p.Width(), 3 + 40 + 4 + 40);
  p.SetWidth(500);
  EXPECT_EQ(p.Width(), 87);
}

TEST(ImagePanel, AddButtonTakesTheFirstFreeName) {
  qtApp();
  QWidget form;
  // The names are taken by plain objects beside the panel, not by buttons, and the second one
  // differs in case. Both still count as used, so the first free number is 3.
  QObject first(&form), second(&form);
  first.setObjectName("IPButton1");
  second.setObjectName("ipbutton2");
  TtalvoImagePanel p(&form);
  TIPButton* b = p.AddButton();
  EXPECT_EQ(b->objectName(), "IPButton3");
  EXPECT_EQ(b->Caption(), "IPButton3");
  EXPECT_EQ(b->GroupIndex(), 1);
  EXPECT_FALSE(b->Transparent());
  EXPECT_EQ(b->ButtonUpColor(), p.Theme()->ButtonStyle().ButtonUpColor());
  EXPECT_EQ(b->Height(), 30);
}

TEST(ImagePanel, PersistentBlurbStaysAfterTheMouseLeaves) {
  qtApp();
  QWidget form;
  form.resize(400, 100);
  TtalvoImagePanel p(&form);
  p.SetTextBlurbVisible(true);
  p.SetTextBlurbPersistent(true);
  TIPButton* a = p.AddButton();
  TIPButton* b = p.AddButton();
  a->SetTextBlurb("Scan the registry");
  b->SetTextBlurb("Repair what was found");
  form.show();
  b->MouseEnter();
  // value_or turns a missing text into an empty one, so the comparison fails with a message
  // instead of throwing.
  EXPECT_EQ(p.ShownBlurb().value_or(""), "Repair what was found");
  b->MouseDown(TMouseButton::mbLeft, 0, 3, 3);
  b->MouseUp(TMouseButton::mbLeft, 0, 3, 3);
  // Buttons added by the panel are in group 1, so a click latches them.
  EXPECT_TRUE(b->Down());
  b->MouseLeave();
  EXPECT_EQ(p.ShownBlurb().value_or(""), "Repair what was found");
  // Without persistence an update with no button clears the text, even though one button is still
  // down.
  p.SetTextBlurbPersistent(false);
  p.UpdateTextBlurb(nullptr);
  EXPECT_FALSE(p.ShownBlurb().has_value());
}

TEST(ImagePanel, BackgroundPictureHidesBandsButNotCorners) {
  qtApp();
  TtalvoImagePanel p;
  p.Theme()->SetDrawBackgroundGradient(true);
  TPicture tile(4, 4), corner(3, 3);
  tile.Canvas().Brush.Color = clTeal;
  tile.Canvas().FillRect(Rect(0, 0, 4, 4));
  corner.Canvas().Brush.Color = clRed;
  corner.Canvas().FillRect(Rect(0, 0, 3, 3));
  p.CornerPictures().SetTopLeftPicture(corner);
  QImage img = p.PaintToImage();
  // Row 64 is the last of the 65 rows. This first picture shows that the line is there before the
  // background hides it.
  EXPECT_EQ(px(img, 100, 64), rgbOf(10380560));  // the bottom margin's border line
  // The corner picture is 3 x 3 and starts below the top margin, so row 9 falls inside it.
  EXPECT_EQ(px(img, 1, 9), rgbOf(clRed));
  p.CornerPictures().SetBackground(tile);
  img = p.PaintToImage();
  // The 4 x 4 tile reaches (100, 30) by being repeated over the panel, the two margin rows checked
  // below included.
  EXPECT_EQ(px(img, 100, 30), rgbOf(clTeal));
  EXPECT_EQ(px(img, 100, 64), rgbOf(clTeal));  // no margin border lines
  EXPECT_EQ(px(img, 100, 0), rgbOf(clTeal));
  EXPECT_EQ(px(img, 1, 9), rgbOf(clRed));  // corners still show
}

TEST(ImagePanel, GradientBetweenTheMargins) {
  qtApp();
  TtalvoImagePanel p;
  TtalvoImagePanelTheme& t = *p.Theme();
  t.SetBackgroundColor(clBlack);
  t.SetBackgroundColor2(clWhite);
  t.SetDrawBackgroundGradient(true);
  const QImage img = p.PaintToImage();
  EXPECT_EQ(px(img, 10, 8), 0u);  // the gradient starts right below the top margin
  // Both colours are greys, so the red channel alone shows that the rows get lighter downwards.
  EXPECT_GT(GetRValue(px(img, 10, 40)), GetRValue(px(img, 10, 20)));
  EXPECT_EQ(px(img, 10, 0), rgbOf(t.TopMarginTopBorderColor()));
  EXPECT_EQ(px(img, 10, 7), rgbOf(t.TopMarginBottomBorderColor()));
  // The bottom margin starts at 65 - 21 = 44, where the gradient gives way to the border line.
  EXPECT_EQ(px(img, 10, 44), rgbOf(t.BottomMarginTopBorderColor()));
}

TEST(ImagePanel, ThemeNilGivesAFreshDefaultTheme) {
  qtApp();
  TtalvoImagePanel p;
  p.Theme()->SetBackgroundColor(clRed);
  // The red set just before must not survive, and the new theme belongs to the panel, which
  // deletes it with itself.
  p.SetTheme(nullptr);
  EXPECT_EQ(p.Theme()->BackgroundColor(), 10447926);
  EXPECT_EQ(p.Theme()->parent(), &p);
}

// ---- Panel buttons ----

TEST(IPButton, ButtonIndexExchangesPlaces) {
  qtApp();
  Bar bar({40, 50, 60});
  TIPButton* third = bar.panel->Buttons()[2];
  TIPButton* first = bar.panel->Buttons()[0];
  // The two buttons trade places and the one between them keeps its index. The panel then arranges
  // them again, which moves the former third button to the left edge.
  third->SetButtonIndex(0);
  EXPECT_EQ(bar.panel->Buttons()[0], third);
  EXPECT_EQ(bar.panel->Buttons()[2], first);
  EXPECT_EQ(third->Left(), 0);
  // Index 5 is outside the list of three, so the button that is already in the list stays where it
  // is.
  third->SetButtonIndex(5);
  EXPECT_EQ(third->ButtonIndex(), 0);
}

TEST(IPButton, LoadedJoinsThePanelAtItsStoredIndex) {
  qtApp();
  Bar bar({40, 50});
  auto* made = new TIPButton(bar.panel);  // as a form builds it: properties first, then Loaded
  made->SetButtonIndex(0);  // outside the list: only stored
  made->Loaded();
  ASSERT_EQ(bar.panel->Buttons().size(), 3u);
  EXPECT_EQ(bar.panel->Buttons()[0], made);
  // The addresses are compared: the button uses the theme's own style object, not a copy with
  // equal values.
  EXPECT_EQ(made->AppliedStyle(), &bar.panel->Theme()->ButtonStyle());
  // The button takes itself out of the panel's list when it is destroyed; otherwise the panel
  // would keep a dangling pointer.
  delete made;  // leaves the list and the others close up
  ASSERT_EQ(bar.panel->Buttons().size(), 2u);
  EXPECT_EQ(bar.panel->Buttons()[0]->Left(), 0);
}

TEST(IPButton, SeparatorLinesAndMenuMarker) {
  qtApp();
  Bar bar({9, 60});
  TIPButton* sep = bar.panel->Buttons()[0];
  sep->SetButtonType(btSeparator);
  sep->SetSeparatorLeftColor(clRed);
  sep->SetSeparatorRightColor(clBlue);
  // The bounds are set again after the type changed, and the check on the width guards the fixed
  // columns 3 and 4 below.
  sep->SetBounds(sep->Left(), sep->Top(), 9, 30);
  ASSERT_EQ(sep->Width(), 9);
  const QImage s = sep->PaintToImage();
  EXPECT_EQ(px(s, 3, 10), rgbOf(clRed));
  EXPECT_EQ(px(s, 4, 10), rgbOf(clBlue));
  EXPECT_EQ(px(s, 3, 27), rgbOf(clRed));
  // Alpha is read because px drops it, and a transparent pixel could otherwise pass for black.
  EXPECT_EQ(qAlpha(s.pixel(3, 28)), 0);  // end point left out

  TIPButton* menu = bar.panel->Buttons()[1];
  menu->SetButtonType(btMenu);
  menu->SetDropDownMarkerOffset(4);
  menu->SetDropDownMarkerColor(clWhite);
  menu->Font().SetColor(clYellow);
  // A caption of 40 pixels in the button's font.
  std::string caption;
  for (char ch : std::string("ilrtjfnmxWMabcdeo0")) {
    for (int n = 1; n < 60 && caption.empty(); ++n) {
      if (menu->Canvas().TextWidth(std::string(static_cast<size_t>(n), ch)) == 40)
        caption = std::string(static_cast<size_t>(n), ch);
    }
  }
  if (caption.empty()) GTEST_SKIP() << "no caption of 40 pixels in this font";
  menu->SetCaption(caption);
  menu->SetBounds(menu->Left(), menu->Top(), 60, 30);
  ASSERT_EQ(menu->Width(), 60);
  const QImage m = menu->PaintToImage();
  const int h = 15;  // 30 / 2
  // The marker is a small triangle five pixels wide: columns 50 to 54 on row 14, narrowing to
  // column 52 on row 16. It is expected in the yellow of the font, not in the white given as
  // marker colour.
  EXPECT_EQ(px(m, 50, h - 1), rgbOf(clYellow));
  EXPECT_EQ(px(m, 54, h - 1), rgbOf(clYellow));
  EXPECT_EQ(px(m, 52, h + 1), rgbOf(clYellow));
  EXPECT_NE(px(m, 55, h - 1), rgbOf(clYellow));
}

TEST(IPButton, SetBoundsFollowsThePanelsButtonWidth) {
  qtApp();
  Bar bar({40});
  TIPButton* b = bar.panel->Buttons()[0];
  b->SetAutoSize(false);
  b->SetBounds(0, 0, 80, 30);
  EXPECT_EQ(b->Width(), 80);
  // Bar set -2, which let the button keep its 80 pixels. A real width on the panel overrides
  // whatever width SetBounds is given.
  bar.panel->SetButtonWidth(50);
  b->SetBounds(0, 0, 80, 30);
  EXPECT_EQ(b->Width(), 50);
}

TEST(IPButton, ClicksSwitchTheNotebooksPages) {
  qtApp();
  QWidget form;
  form.resize(400, 300);
  auto* panel = new TtalvoImagePanel(&form);
  auto* nb = new TtalvoWizardNotebook(&form);
  for (int i = 0; i < 3; ++i) nb->AddPage();
  nb->SetHeaderCaption({"Welcome", "Options", "Done"});
  auto* header = new QLabel(&form);
  nb->SetlblHeader(header);
  // Linking works in both directions: the notebook gets a reference to the panel and is moved
  // directly below it.
  panel->SetAssociatedNotebook(nb);
  EXPECT_EQ(nb->AssociatedtalvoImagePanel, panel);
  EXPECT_EQ(nb->y(), panel->Top() + panel->Height());
  for (int i = 0; i < 4; ++i) panel->AddButton();
  const auto& buttons = panel->Buttons();
  buttons[2]->Click();
  EXPECT_EQ(nb->PageIndex(), 2);
  EXPECT_EQ(header->text(), "Done");
  // The fourth button has index 3 while the pages end at 2, so the click leaves the page as it
  // was.
  buttons[3]->Click();  // the notebook has no fourth page
  EXPECT_EQ(nb->PageIndex(), 2);
}

}  // namespace
}  // namespace nimbrel
