/*
 * Steps through a stack of pages from two linked buttons and keeps captions, labels and an
 * associated panel in line with the page showing. Linking a button takes over its click, which
 * then arrives at NextButtonClick or BackButtonClick. Both move the page through SetPageIndex,
 * copy the page's texts to the labels with ShowPageCaptions, adjust the buttons and mark the panel
 * button with the same index. The page index ties it together: caption lists and panel buttons are
 * read at that position, and positions they lack are skipped.
 */
#include "components/talvoWizardNotebook.h"

#include <QAbstractButton>

#include "components/talvoImagePanel.h"
#include "components/talvoSpeedButton.h"

namespace nimbrel {

TtalvoWizardNotebook::TtalvoWizardNotebook(QWidget* parent) : QStackedWidget(parent) {}

// Set before the base class tears down the pages, so a Next click arriving from then on returns at
// once.
TtalvoWizardNotebook::~TtalvoWizardNotebook() { destroying_ = true; }

QWidget* TtalvoWizardNotebook::AddPage() {
  auto* page = new QWidget(this);
  addWidget(page);
  return page;
}

void TtalvoWizardNotebook::SetPageIndex(int Index) {
  // An index out of range or already showing is ignored, so OnPageChanged does not fire for it.
  if (Index < 0 || Index >= count() || Index == currentIndex()) return;
  setCurrentIndex(Index);
  if (OnPageChanged) OnPageChanged(this);
}

bool TtalvoWizardNotebook::acceptsButton(QWidget* w) {
  return dynamic_cast<TSpeedButton*>(w) != nullptr || dynamic_cast<QAbstractButton*>(w) != nullptr;
}

std::string TtalvoWizardNotebook::ButtonCaption(const QWidget* Button) {
  if (const auto* s = dynamic_cast<const TSpeedButton*>(Button)) return s->Caption();
  if (const auto* b = dynamic_cast<const QAbstractButton*>(Button)) return b->text().toStdString();
  return {};
}

void TtalvoWizardNotebook::setButtonCaption(QWidget* button, const std::string& caption) {
  if (auto* s = dynamic_cast<TSpeedButton*>(button))
    s->SetCaption(caption);
  else if (auto* b = dynamic_cast<QAbstractButton*>(button))
    b->setText(QString::fromStdString(caption));
}

// A member pointer to a virtual method still dispatches virtually, so a subclass's override of the
// click method runs.
void TtalvoWizardNotebook::takeOverClick(QWidget* button,
                                         void (TtalvoWizardNotebook::*handler)(QObject*)) {
  if (auto* s = dynamic_cast<TSpeedButton*>(button)) {
    // The button may outlive the notebook; the guarded pointer then turns its click into a no-op.
    QPointer<TtalvoWizardNotebook> self(this);
    s->OnClick = [self, handler](QObject* sender) {
      if (self) (self.data()->*handler)(sender);
    };
  } else if (auto* b = dynamic_cast<QAbstractButton*>(button)) {
    // Drops every receiver of clicked, so linking the same button twice does not step two pages
    // per click. The new connection ends with the notebook, its context object.
    QObject::disconnect(b, &QAbstractButton::clicked, nullptr, nullptr);
    QObject::connect(b, &QAbstractButton::clicked, this,
                     [this, b, handler] { (this->*handler)(b); });
  }
}

void TtalvoWizardNotebook::SetbtnNext(QWidget* Value) {
  // An unsuitable widget leaves the earlier link in place, while nullptr clears it.
  if (Value && !acceptsButton(Value)) return;
  FbtnNext = Value;
  if (!Value) return;
  takeOverClick(Value, &TtalvoWizardNotebook::NextButtonClick);
  // A single page is also the last one, so the finished caption applies from the start.
  if (PageCount() == 1) setButtonCaption(Value, FFinishedCaption);
}

void TtalvoWizardNotebook::SetbtnBack(QWidget* Value) {
  if (Value && !acceptsButton(Value)) return;
  FbtnBack = Value;
  if (!Value) return;
  takeOverClick(Value, &TtalvoWizardNotebook::BackButtonClick);
  // Hidden whatever page is showing; a forward step or RespondToPageChange brings it back.
  Value->setVisible(false);
  setButtonCaption(Value, FBackCaption);
}

void TtalvoWizardNotebook::SetlblHeader(QLabel* Value) {
  FlblHeader = Value;
  const int i = PageIndex();
  if (Value && i >= 0 && static_cast<size_t>(i) < FHeaderCaption.size())
    Value->setText(QString::fromStdString(FHeaderCaption[static_cast<size_t>(i)]));
}

void TtalvoWizardNotebook::SetlblInfo(QLabel* Value) {
  FlblInfo = Value;
  const int i = PageIndex();
  if (Value && i >= 0 && static_cast<size_t>(i) < FInfoCaption.size())
    Value->setText(QString::fromStdString(FInfoCaption[static_cast<size_t>(i)]));
}

void TtalvoWizardNotebook::SetNextCaption(const std::string& Value) {
  if (Value == FNextCaption) return;
  FNextCaption = Value;
  if (FbtnNext) setButtonCaption(FbtnNext, Value);
}

void TtalvoWizardNotebook::SetBackCaption(const std::string& Value) {
  if (Value == FBackCaption) return;
  FBackCaption = Value;
  if (FbtnBack) setButtonCaption(FbtnBack, Value);
}

void TtalvoWizardNotebook::SetFinishedCaption(const std::string& Value) {
  // Only stored; the button takes it when the finished caption is next applied.
  FFinishedCaption = Value;
}

void TtalvoWizardNotebook::ShowPageCaptions() {
  const int i = PageIndex();
  if (i < 0) return;
  const auto index = static_cast<size_t>(i);
  if (FlblHeader && index < FHeaderCaption.size())
    FlblHeader->setText(QString::fromStdString(FHeaderCaption[index]));
  if (FlblInfo && index < FInfoCaption.size())
    FlblInfo->setText(QString::fromStdString(FInfoCaption[index]));
}

void TtalvoWizardNotebook::markPanelButton(bool enable) {
  TtalvoImagePanel* panel = AssociatedtalvoImagePanel;
  const int i = PageIndex();
  if (!panel || i < 0 || static_cast<size_t>(i) >= panel->Buttons().size()) return;
  TIPButton* b = panel->Buttons()[static_cast<size_t>(i)];
  // Only a forward step enables the button; going back leaves its enabled state alone.
  if (enable) b->SetEnabled(true);
  b->SetDown(true);
}

void TtalvoWizardNotebook::NextButtonClick(QObject* Sender) {
  if (destroying_) return;
  bool allow = true;
  if (OnButtonNextClick) OnButtonNextClick(Sender, false, allow);
  if (!allow) return;
  // With 3 pages, index 1 steps to 2, while index 2 stays. With none, the index is -1 and equals 0
  // - 1, so nothing moves.
  if (PageCount() != 1 && PageIndex() != PageCount() - 1) {
    // OnPageChanged is held back during the step and fires once after the labels changed,
    // also when the step fails.
    TControlNotifyEvent held = std::move(OnPageChanged);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly to keep
    // SetPageIndex silent.
    OnPageChanged = nullptr;
    auto restore = [this, &held] {
      OnPageChanged = std::move(held);
      if (OnPageChanged) OnPageChanged(this);
    };
    try {
      SetPageIndex(PageIndex() + 1);
      ShowPageCaptions();
      if (FbtnBack) FbtnBack->setVisible(true);
    } catch (...) {
      restore();
      throw;
    }
    // Outside the try, so an exception from the handler cannot run restore a second time.
    restore();
  }
  if (PageCount() == PageIndex() + 1 && FbtnNext) setButtonCaption(FbtnNext, FFinishedCaption);
  if (!destroying_) markPanelButton(true);
}

void TtalvoWizardNotebook::BackButtonClick(QObject* Sender) {
  // The buttons are guarded pointers: each is taken once where it is used.
  if (PageCount() == 1 || PageIndex() == 0) {
    if (QWidget* back = FbtnBack.data()) back->setVisible(false);
  } else {
    // Here OnPageChanged fires inside SetPageIndex, before the labels change, unlike in a forward
    // step.
    SetPageIndex(PageIndex() - 1);
    ShowPageCaptions();
    if (QWidget* next = FbtnNext.data()) setButtonCaption(next, FNextCaption);
  }
  // Read afresh after the step: going from index 1 to 0 hides Back at once.
  if (QWidget* back = FbtnBack.data(); back != nullptr && PageIndex() == 0 && PageCount() > 1) {
    back->setVisible(false);
  }
  if (OnButtonBackClick) OnButtonBackClick(Sender);
  markPanelButton(false);
}

void TtalvoWizardNotebook::RespondToPageChange() {
  QWidget* back = FbtnBack.data();
  if (back == nullptr) return;
  if (QWidget* next = FbtnNext.data()) {
    if (PageCount() == 1 || PageIndex() == PageCount() - 1)
      setButtonCaption(next, FFinishedCaption);
    else if (PageCount() > 1 && PageIndex() < PageCount() - 1)
      setButtonCaption(next, FNextCaption);
  }
  back->setVisible(PageCount() > 1 && PageIndex() > 0);
}

}  // namespace nimbrel
