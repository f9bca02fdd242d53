// Pictures of every control in each of its states, saved as test artifacts under
// artifacts/components/ of the build folder. The checks here only make sure each picture has
// content; the other suites check the numbers.
#include <gtest/gtest.h>

#include <QLabel>
#include <QWidget>

#include "components/ImageProgressBar.h"
#include "components/talvoAdvToolButton.h"
#include "components/talvoImagePanel.h"
#include "components/talvoWizardNotebook.h"
#include "components_test_support.h"

namespace nimbrel {
namespace {

using test::qtApp;
using test::saveShot;
using test::saveWidgetShot;

// The resources are registered before the lookup by name. This happens on each call, so
// registering has to bear repetition.
void loadGlyph(TBitmap& b, const char* name) {
  RegisterComponentResources();
  b.LoadFromResourceName(nullptr, name);
}

// Compares each pixel with the top left one and stops at the first difference, so a picture of one
// single colour counts as empty. The image needs at least one pixel.
bool hasContent(const QImage& img) {
  const QRgb first = img.pixel(0, 0);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (img.pixel(x, y) != first) return true;
  return false;
}

// Rows of pictures, enlarged three times, in one sheet (for looking at them side by side).
class Sheet {
 public:
  void add(const QImage& img) {
    // The first picture opens a row by itself; newRow() is needed only to start a further one.
    if (rows_.empty()) rows_.emplace_back();
    rows_.back().push_back(img);
  }
  void newRow() { rows_.emplace_back(); }
  // Works in two passes that must advance alike: the first measures the sheet, the second draws. A
  // picture of 110 x 28 takes 110 x 3 + 6 = 336 pixels across and 28 x 3 + 6 = 90 down.
  void save(const std::string& name) const {
    constexpr int zoom = 3, gap = 6;
    int w = 0, h = 0;
    for (const auto& row : rows_) {
      int rw = 0, rh = 0;
      for (const QImage& i : row)
        rw += i.width() * zoom + gap, rh = std::max(rh, i.height() * zoom);
      // The sheet is as wide as its widest row, while the row heights add up.
      w = std::max(w, rw);
      h += rh + gap;
    }
    // At least one pixel each way, so that a sheet without pictures is still a valid image.
    QImage sheet(std::max(1, w), std::max(1, h), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, which would show in the gaps between the pictures.
    sheet.fill(Qt::transparent);
    QPainter p(&sheet);
    int y = 0;
    for (const auto& row : rows_) {
      int x = 0, rh = 0;
      for (const QImage& i : row) {
        p.drawImage(QRect(x, y, i.width() * zoom, i.height() * zoom), i);
        x += i.width() * zoom + gap;
        rh = std::max(rh, i.height() * zoom);
      }
      y += rh + gap;
    }
    // The painter has to let go of the image before it is saved.
    p.end();
    saveShot(sheet, name);
  }

 private:
  std::vector<std::vector<QImage>> rows_;
};

// Paints the control without showing it. The content check does not end the test, so a blank
// picture is saved too and can be looked at.
QImage shoot(TtalvoControl& c, const std::string& name) {
  const QImage img = c.PaintToImage();
  EXPECT_TRUE(hasContent(img)) << name;
  saveShot(img, name);
  return img;
}

TEST(Screenshots, ToolButtonStates) {
  qtApp();
  TBitmap scan;
  loadGlyph(scan, "GLYPH_SCAN");
  // Three looks times five states give fifteen pictures, one row of the sheet for each look.
  const struct {
    TButtonEdgeStyle edge;
    TButtonFlatSide side;
    const char* name;
  } looks[] = {{esSquare, fsNone, "square"},
               {esRounded, fsNone, "rounded"},
               {esRounded, fsLeft, "rounded_flatleft"}};
  Sheet sheet;
  for (const auto& look : looks) {
    sheet.newRow();
    for (const char* state : {"up", "hot", "down", "latched", "disabled"}) {
      // A new form and button for each picture, so that a hover, press or latch cannot carry over
      // into the next one.
      QWidget form;
      TtalvoAdvToolButton b(&form);
      b.SetBounds(0, 0, 110, 28);
      b.SetCaption("Scan now");
      b.SetGlyph(&scan);
      b.FixLocalizedButton();
      b.SetGlyph(&scan);
      b.SetMargin(-1);
      b.SetButtonEdgeStyle(look.edge);
      b.SetButtonFlatSide(look.side);
      b.SetButtonBackgroundColor(clBtnFace);
      b.SetShiftOnClick(true);
      const std::string s = state;
      // "up" matches none of these branches and shows the button as it was set up.
      if (s == "hot") b.MouseEnter();
      if (s == "down") {
        // A press needs the mouse over the button first, so "down" includes the hover step.
        b.MouseEnter();
        b.MouseDown(TMouseButton::mbLeft, 0, 5, 5);
      }
      if (s == "latched") {
        // The latched look comes without the mouse: the button joins a group first and is then set
        // down.
        b.SetGroupIndex(1);
        b.SetDown(true);
      }
      if (s == "disabled") b.SetEnabled(false);
      sheet.add(shoot(b, std::string("toolbutton_") + look.name + "_" + state));
    }
  }
  sheet.save("sheet_toolbuttons");
}

TEST(Screenshots, SpeedButtonStates) {
  qtApp();
  TBitmap repair;
  loadGlyph(repair, "GLYPH_REPAIR");
  Sheet sheet;
  for (const char* state : {"up", "hover", "down", "disabled"}) {
    TtalvoSpeedButton b;
    b.resize(96, 26);
    b.SetCaption("Repair");
    b.SetGlyph(&repair);
    b.SetTransparent(false);
    b.SetDrawDisabledBorders(true);
    const std::string s = state;
    // "down" passes through the hover state as well, as a real mouse would.
    if (s == "hover" || s == "down") b.MouseEnter();
    if (s == "down") b.MouseDown(TMouseButton::mbLeft, 0, 4, 4);
    if (s == "disabled") b.SetEnabled(false);
    sheet.add(shoot(b, std::string("speedbutton_") + state));
  }
  sheet.save("sheet_speedbuttons");
}

TEST(Screenshots, ProgressBars) {
  qtApp();
  Sheet sheet;
  // Both ends of the range and one position between them, each on a new bar.
  for (int pos : {0, 37, 100}) {
    TImageProgressBar bar;
    bar.resize(220, 20);
    LoadProgressBarPictures20(&bar);
    bar.SetPosition(pos);
    sheet.add(shoot(bar, "progress20_" + std::to_string(pos)));
    sheet.newRow();
  }
  for (int pos : {0, 64, 100}) {
    TImageProgressBar bar;
    bar.resize(174, 12);
    LoadProgressBarPictures(&bar, &CommonLibraryPictures());
    bar.SetPosition(pos);
    sheet.add(shoot(bar, "progress_common_" + std::to_string(pos)));
    // Starts the row for the next bar. After the last round the open row is the one the fake bar
    // fills below.
    sheet.newRow();
  }
  TImageProgressBar fake;
  fake.resize(174, 12);
  LoadProgressBarPictures(&fake, &CommonLibraryPictures());
  fake.SetFakeProgress(true);
  fake.SetPosition(45);
  sheet.add(shoot(fake, "progress_common_fake"));
  sheet.save("sheet_progressbars");
}

TEST(Screenshots, ImagePanels) {
  qtApp();
  RegisterComponentResources();
  // The form is the Qt parent of the theme and the panels and deletes them when the test ends.
  QWidget form;
  form.resize(420, 300);
  auto* theme = new TtalvoImagePanelTheme(&form);
  theme->SetDrawBackgroundGradient(true);
  theme->SetBackgroundColor(10447926);
  theme->SetBackgroundColor2(14536631);
  auto* panel = new TtalvoImagePanel(&form);
  panel->SetTheme(theme);
  panel->SetBounds(0, 0, 420, 65);
  panel->SetCaption("Defragmentation report");
  panel->Margins().SetTopMarginHeight(18);
  panel->SetCaptionVisible(true);
  panel->SetTextBlurbVisible(true);
  panel->SetTextBlurbPersistent(true);
  panel->SetButtonSeparation(2);
  panel->Margins().SetLeftButtonMargin(6);
  TPicture tl, tr;
  // These two pictures are kept for the second panel; they can be found by name because the
  // resources were registered at the start.
  tl.LoadFromResourceName(nullptr, "PANEL_TOPLEFT");
  tr.LoadFromResourceName(nullptr, "PANEL_TOPRIGHT");
  const char* captions[] = {"Overview", "Details", "Schedule"};
  const char* blurbs[] = {"What the analysis found", "Every fragmented file", "When to run again"};
  // The three text buttons get the indexes 0 to 2, the separator 3 and the menu button 4; the
  // hover and disable steps below rely on that order.
  for (int i = 0; i < 3; ++i) {
    TIPButton* b = panel->AddButton();
    b->SetCaption(captions[i]);
    b->SetTextBlurb(blurbs[i]);
  }
  TIPButton* sep = panel->AddButton();
  sep->SetButtonType(btSeparator);
  sep->SetCaption("");
  TIPButton* menu = panel->AddButton();
  menu->SetButtonType(btMenu);
  menu->SetCaption("Options");
  panel->Buttons()[0]->SetDown(true);
  form.show();
  // The second button is hovered while the first is latched, so one picture shows both looks.
  panel->Buttons()[1]->MouseEnter();
  saveWidgetShot(*panel, "imagepanel_gradient_hover");
  // The mouse has left before the second picture, so the blurb in it does not depend on a hovered
  // button.
  panel->Buttons()[1]->MouseLeave();
  panel->Buttons()[2]->SetEnabled(false);
  saveWidgetShot(*panel, "imagepanel_gradient_persistent_blurb");

  // This panel is not given the form's gradient theme. It sits at y = 80, below the first one,
  // which is 65 pixels high.
  auto* plain = new TtalvoImagePanel(&form);
  plain->SetBounds(0, 80, 420, 65);
  plain->CornerPictures().SetTopLeftPicture(tl);
  plain->CornerPictures().SetTopRightPicture(tr);
  plain->SetButtonAlignment(alBottomRight);
  plain->Margins().SetRightButtonMargin(6);
  for (const char* c : {"Remove", "Edit"}) plain->AddButton()->SetCaption(c);
  plain->Buttons()[1]->MouseEnter();
  saveWidgetShot(*plain, "imagepanel_plain_corners");
  EXPECT_TRUE(hasContent(panel->grab().toImage()));
}

TEST(Screenshots, WizardWithPanelTabs) {
  qtApp();
  QWidget form;
  form.resize(360, 240);
  form.setStyleSheet("background: #F0F0F0");
  auto* panel = new TtalvoImagePanel(&form);
  panel->SetBounds(0, 0, 360, 65);
  auto* nb = new TtalvoWizardNotebook(&form);
  nb->resize(360, 140);
  // The three pages exist before the notebook is tied to the panel, which then gets one button for
  // each page.
  for (int i = 0; i < 3; ++i) nb->AddPage();
  panel->SetAssociatedNotebook(nb);
  for (const char* c : {"Welcome", "Options", "Finish"}) panel->AddButton()->SetCaption(c);
  auto* header = new QLabel(&form);
  header->setGeometry(16, 90, 320, 20);
  auto* next = new TtalvoAdvToolButton(&form);
  next->SetBounds(260, 208, 90, 24);
  auto* back = new TtalvoAdvToolButton(&form);
  back->SetBounds(160, 208, 90, 24);
  // One header text for each page, in page order.
  nb->SetHeaderCaption({"Welcome to the wizard", "Choose the options", "Ready"});
  nb->SetlblHeader(header);
  nb->SetbtnNext(next);
  nb->SetbtnBack(back);
  // The first caption is taken from the notebook by hand; later page changes set it, as the check
  // at the end shows.
  next->SetCaption(nb->NextCaption());
  next->FixLocalizedButton();
  back->FixLocalizedButton();
  form.show();
  saveWidgetShot(form, "wizard_page1");
  // Two clicks lead from the first of the three pages to the last, where the button reads "Exit".
  next->Click();
  saveWidgetShot(form, "wizard_page2");
  next->Click();
  saveWidgetShot(form, "wizard_last_page");
  EXPECT_EQ(next->Caption(), "Exit");
}

}  // namespace
}  // namespace nimbrel
