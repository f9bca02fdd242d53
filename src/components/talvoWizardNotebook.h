// The wizard notebook: a stack of pages stepped through by a linked Next and Back button, with a
// header and an info label showing a text per page, a finished caption on the last page, and an
// associated image panel whose button of the showing page is marked.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QStackedWidget>

#include <functional>
#include <string>
#include <vector>

#include "components/talvoControl.h"

namespace nimbrel {

class TtalvoImagePanel;

//! A handler clears AllowPageTransition to stop a forward step.
using TbtnNextClick =
    std::function<void(QObject* Sender, bool FinalState, bool& AllowPageTransition)>;
using TbtnBackClick = std::function<void(QObject* Sender)>;

class TtalvoWizardNotebook : public QStackedWidget {
 public:
  explicit TtalvoWizardNotebook(QWidget* parent = nullptr);
  ~TtalvoWizardNotebook() override;

  //! Appends an empty page and answers it.
  QWidget* AddPage();
  int PageCount() const { return count(); }
  int PageIndex() const { return currentIndex(); }
  //! Shows that page; OnPageChanged fires when the page changes.
  void SetPageIndex(int Index);
  TControlNotifyEvent OnPageChanged;

  QWidget* btnNext() const { return FbtnNext; }
  //! A speed button or push button (anything else is ignored); its click becomes NextButtonClick.
  void SetbtnNext(QWidget* Value);
  QWidget* btnBack() const { return FbtnBack; }
  void SetbtnBack(QWidget* Value);
  QLabel* lblHeader() const { return FlblHeader; }
  void SetlblHeader(QLabel* Value);
  QLabel* lblInfo() const { return FlblInfo; }
  void SetlblInfo(QLabel* Value);
  const std::vector<std::string>& HeaderCaption() const { return FHeaderCaption; }
  void SetHeaderCaption(const std::vector<std::string>& Value) { FHeaderCaption = Value; }
  const std::vector<std::string>& InfoCaption() const { return FInfoCaption; }
  void SetInfoCaption(const std::vector<std::string>& Value) { FInfoCaption = Value; }
  const std::string& NextCaption() const { return FNextCaption; }
  void SetNextCaption(const std::string& Value);
  const std::string& BackCaption() const { return FBackCaption; }
  void SetBackCaption(const std::string& Value);
  const std::string& FinishedCaption() const { return FFinishedCaption; }
  void SetFinishedCaption(const std::string& Value);

  TbtnBackClick OnButtonBackClick;
  TbtnNextClick OnButtonNextClick;

  //! The image panel whose AssociatedNotebook this is (set by the panel).
  QPointer<TtalvoImagePanel> AssociatedtalvoImagePanel;

  virtual void BackButtonClick(QObject* Sender);
  virtual void NextButtonClick(QObject* Sender);
  //! Sets the Next caption and the Back button's visibility for the page showing.
  virtual void RespondToPageChange();

  //! Shows the caption lists' entries of the page on the labels (where the lists have one).
  void ShowPageCaptions();
  //! The text a linked button shows.
  static std::string ButtonCaption(const QWidget* Button);

 private:
  static bool acceptsButton(QWidget* w);
  void takeOverClick(QWidget* button, void (TtalvoWizardNotebook::*handler)(QObject*));
  static void setButtonCaption(QWidget* button, const std::string& caption);
  void markPanelButton(bool enable);

  QPointer<QWidget> FbtnNext;
  QPointer<QWidget> FbtnBack;
  QPointer<QLabel> FlblHeader;
  QPointer<QLabel> FlblInfo;
  std::vector<std::string> FHeaderCaption;
  std::vector<std::string> FInfoCaption;
  std::string FNextCaption = "Next >>";
  std::string FBackCaption = "<< Back";
  std::string FFinishedCaption = "Exit";
  bool destroying_ = false;
};

}  // namespace nimbrel
