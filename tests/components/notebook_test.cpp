/*
 * Drives the wizard notebook through its linked buttons and through direct calls, and checks the
 * page, the captions, the labels and the order of the events. Wizard builds the unlinked parts,
 * and each test links just what it needs. A step forward asks OnButtonNextClick first, then
 * changes page and labels and reports the change; a step back reports before the labels follow.
 */
#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "components/talvoImagePanel.h"
#include "components/talvoSpeedButton.h"
#include "components/talvoWizardNotebook.h"
#include "components_test_support.h"

namespace nimbrel {
namespace {

using test::qtApp;

// The notebook, buttons and labels are children of the form, which deletes them with itself. The
// handler captures this, so a Wizard has to stay where it was built.
struct Wizard {
  QWidget form;
  TtalvoWizardNotebook* nb;
  TtalvoSpeedButton* next;
  QPushButton* back;
  QLabel* header;
  QLabel* info;
  std::vector<std::string> log;
  explicit Wizard(int pages) {
    nb = new TtalvoWizardNotebook(&form);
    for (int i = 0; i < pages; ++i) nb->AddPage();
    next = new TtalvoSpeedButton(&form);
    back = new QPushButton(&form);
    header = new QLabel(&form);
    info = new QLabel(&form);
    // The header's text is recorded at the moment of the event, which shows whether the labels had
    // already changed. The handler is set last, when the header exists.
    nb->OnPageChanged = [this](QObject*) {
      log.push_back("changed:" + header->text().toStdString());
    };
  }
  std::string nextCaption() const { return next->Caption(); }
  // The form is not shown in these tests, so isVisible would be false for every child; isHidden
  // tells whether the button itself was hidden.
  bool backShown() const { return !back->isHidden(); }
};

TEST(WizardNotebook, SinglePage) {
  qtApp();
  Wizard w(1);
  w.nb->SetbtnNext(w.next);
  w.nb->SetbtnBack(w.back);
  EXPECT_EQ(w.nextCaption(), "Exit");
  EXPECT_FALSE(w.backShown());
  EXPECT_EQ(w.back->text().toStdString(), "<< Back");
  int finals = 0;
  w.nb->OnButtonNextClick = [&](QObject*, bool finalState, bool&) {
    EXPECT_FALSE(finalState);
    ++finals;
  };
  // The only page is also the last: the click still reaches the handler, but there is no page to
  // move to.
  w.next->Click();
  EXPECT_EQ(finals, 1);
  EXPECT_EQ(w.nb->PageIndex(), 0);
  EXPECT_EQ(w.nextCaption(), "Exit");
}

TEST(WizardNotebook, StepsForwardAndBack) {
  qtApp();
  Wizard w(3);
  // Two header texts serve three pages on purpose: the third page keeps the text of the second.
  w.nb->SetHeaderCaption({"Welcome", "Choose"});
  w.nb->SetInfoCaption({"i0", "i1", "i2"});
  w.nb->SetbtnNext(w.next);
  w.nb->SetbtnBack(w.back);
  w.nb->SetlblHeader(w.header);
  w.nb->SetlblInfo(w.info);
  w.nb->SetNextCaption("Next >>");
  w.next->SetCaption("Next >>");
  EXPECT_EQ(w.header->text(), "Welcome");
  // Each row: the step, then page, Next caption, Back shown, header, info.
  struct Step {
    char step;
    int page;
    const char* next;
    bool back;
    const char* header;
    const char* info;
  };
  // The last row clicks a hidden Back button on page 0. Nothing changes and no event is sent, so
  // five steps leave four log entries. The step from page 1 to 0 logs "Choose" because the label
  // still has the old text.
  const Step steps[] = {{'N', 1, "Next >>", true, "Choose", "i1"},
                        {'N', 2, "Exit", true, "Choose", "i2"},
                        {'B', 1, "Next >>", true, "Choose", "i1"},
                        {'B', 0, "Next >>", false, "Welcome", "i0"},
                        {'B', 0, "Next >>", false, "Welcome", "i0"}};
  for (const Step& s : steps) {
    if (s.step == 'N')
      w.next->Click();
    else
      w.back->click();
    EXPECT_EQ(w.nb->PageIndex(), s.page);
    EXPECT_EQ(w.nextCaption(), s.next);
    EXPECT_EQ(w.backShown(), s.back);
    EXPECT_EQ(w.header->text().toStdString(), s.header);
    EXPECT_EQ(w.info->text().toStdString(), s.info);
  }
  // Forward steps report the page change after the labels changed, backward steps before.
  EXPECT_EQ(w.log, (std::vector<std::string>{"changed:Choose", "changed:Choose", "changed:Choose",
                                             "changed:Choose"}));
}

TEST(WizardNotebook, PageChangeOrderAgainstTheLabels) {
  qtApp();
  Wizard w(2);
  w.nb->SetHeaderCaption({"A", "B"});
  w.nb->SetbtnBack(w.back);
  w.nb->SetlblHeader(w.header);
  // Calling the handlers directly with no sender works without a linked Next button.
  w.nb->NextButtonClick(nullptr);
  w.nb->BackButtonClick(nullptr);
  EXPECT_EQ(w.log, (std::vector<std::string>{"changed:B", "changed:B"}));
  EXPECT_EQ(w.header->text(), "A");
}

TEST(WizardNotebook, VetoedStepChangesNothing) {
  qtApp();
  Wizard w(3);
  auto* panel = new TtalvoImagePanel(&w.form);
  panel->AddButton();
  panel->AddButton();
  panel->SetAssociatedNotebook(w.nb);
  w.nb->SetbtnNext(w.next);
  w.next->SetCaption("Next >>");
  // Clearing the flag refuses the step before the page, caption, panel or log is touched.
  w.nb->OnButtonNextClick = [](QObject*, bool, bool& allow) { allow = false; };
  w.next->Click();
  EXPECT_EQ(w.nb->PageIndex(), 0);
  EXPECT_EQ(w.nextCaption(), "Next >>");
  EXPECT_FALSE(panel->Buttons()[1]->Down());
  EXPECT_TRUE(w.log.empty());
  // Allowed again, the step marks the panel's button of the new page; a page without a button
  // leaves the buttons alone.
  w.nb->OnButtonNextClick = nullptr;
  w.next->Click();
  EXPECT_TRUE(panel->Buttons()[1]->Down());
  // The third page has no button in the two-button panel, so the second one stays down.
  w.next->Click();
  EXPECT_EQ(w.nb->PageIndex(), 2);
  EXPECT_TRUE(panel->Buttons()[1]->Down());
}

TEST(WizardNotebook, CaptionWritesAndLinkFilters) {
  qtApp();
  Wizard w(2);
  w.nb->SetbtnNext(w.next);
  w.nb->SetbtnBack(w.back);
  w.nb->NextButtonClick(w.next);
  EXPECT_EQ(w.nextCaption(), "Exit");
  w.nb->SetNextCaption("Continue");
  EXPECT_EQ(w.nextCaption(), "Continue");  // shown at once, even on the last page
  // The written caption lasts until the next page change works out the captions again; on the last
  // page that brings back "Exit".
  w.nb->RespondToPageChange();
  EXPECT_EQ(w.nextCaption(), "Exit");
  w.nb->SetBackCaption("Previous");
  EXPECT_EQ(w.back->text(), "Previous");
  QFrame panel(&w.form);
  // A control of an unsuitable type is refused and the old link stays, while null removes the
  // link.
  w.nb->SetbtnNext(&panel);
  EXPECT_EQ(w.nb->btnNext(), w.next);
  w.nb->SetbtnNext(nullptr);
  EXPECT_EQ(w.nb->btnNext(), nullptr);
}

TEST(WizardNotebook, PageChangedHandlerSurvivesItsOwnException) {
  qtApp();
  Wizard w(3);
  int calls = 0;
  w.nb->OnPageChanged = [&](QObject*) {
    if (++calls == 1) throw std::runtime_error("handler failed");
  };
  // The exception leaves through the step itself, but the page has already moved on by then. The
  // second call must reach the handler again, so no "in progress" mark may be left set by the
  // first.
  EXPECT_THROW(w.nb->NextButtonClick(nullptr), std::runtime_error);
  EXPECT_EQ(w.nb->PageIndex(), 1);
  w.nb->NextButtonClick(nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(w.nb->PageIndex(), 2);
}

}  // namespace
}  // namespace nimbrel
