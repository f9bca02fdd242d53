/*
 * Runs a dialog that blocks the rest of the program by hand while the caller keeps working. The
 * opener creates it hidden, a single timer tick shows it and disables the other windows, and
 * closeEvent enables them again from the list kept in fWindowsList. Progress calls pump the event
 * loop, so the tick and a Cancel click get handled although the caller is busy. A cancel sets a
 * flag that the caller has to poll; the window stays until EndAnalyzeProgress or ForceClose sets
 * fCanClose.
 */
#include "tools/defrag/DefragAnalyzeProgress.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

#include "components/ImageProgressBar.h"
#include "components/talvoControl.h"
#include "helpers/talvoLocaleTools.h"
#include "platform/resources.h"

namespace nimbrel {

namespace {

TfrmDefragAnalyzeProgress* gInstance = nullptr;

//! A one-line label of the window, 14 pixels high.
QLabel* MakeLabel(QWidget* parent, int x, int y, int w, bool bold) {
  return MakeFormLabel(parent, x, y, w, 14, {}, bold);
}

}  // namespace

TfrmDefragAnalyzeProgress::TfrmDefragAnalyzeProgress(QWidget* parent) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                 Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(307, 129);
  setFont(QFont(QStringLiteral("Tahoma"), 8));
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  setPalette(palette);
  setAutoFillBackground(true);
  setCursor(Qt::BusyCursor);
  // An accepted close deletes the object, so no pointer to it may be used after ForceClose.
  setAttribute(Qt::WA_DeleteOnClose);

  lblHeader = MakeLabel(this, 12, 8, 283, true);
  lblCurrentAction = MakeLabel(this, 12, 24, 283, false);
  pbAnalyze = new TImageProgressBar(this);
  pbAnalyze->setGeometry(12, 48, 283, 16);
  LoadProgressBarPictures(pbAnalyze, &CommonLibraryPictures());
  pbAnalyze->SetMin(0);
  pbAnalyze->SetMax(100);
  pbAnalyze->SetPosition(0);
  lblProgress = MakeLabel(this, 12, 67, 283, false);
  lblProgress->setAlignment(Qt::AlignHCenter);
  lblProgress->setText(QString::fromStdString(FormatTotalProgress(0)));
  btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel->setGeometry(116, 96, 75, 25);
  connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });

  fCanClose = false;
  lblCurrentAction->clear();
  fCancelTag = 1;
  tmShow.setInterval(1);
  connect(&tmShow, &QTimer::timeout, this, [this] { tmShowTimer(); });
  tmShow.start();
}

TfrmDefragAnalyzeProgress::~TfrmDefragAnalyzeProgress() {
  // A newer window may have taken over gInstance by now; the test keeps an older one from clearing
  // it.
  if (gInstance == this) gInstance = nullptr;
}

TfrmDefragAnalyzeProgress* TfrmDefragAnalyzeProgress::Instance() { return gInstance; }

IAnalyzeVolumeProgressIntf* TfrmDefragAnalyzeProgress::ShowAnalyzeDefragDialog(
    const std::string& volumeName, bool dataDefrag) {
  gInstance = new TfrmDefragAnalyzeProgress(QApplication::activeWindow());
  gInstance->VolumeName = volumeName;
  gInstance->setWindowTitle(dataDefrag ? QStringLiteral("Re-align Programs on the Hard Drive")
                                       : QStringLiteral("Defragment Hard Drive"));
  gInstance->lblHeader->setText(dataDefrag ? QStringLiteral("Analyzing file system entropy")
                                           : QStringLiteral("Analyzing file fragmentation"));
  return gInstance;
}

void TfrmDefragAnalyzeProgress::tmShowTimer() {
  // The timer repeats by default; stopping it here makes the tick a single one.
  tmShow.stop();
  if (pbAnalyze->Position() >= 100) return;
  // Windows that are already disabled are not recorded, so closing this dialog does not enable
  // them by mistake.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != this && w->isVisible() && w->isEnabled()) {
      // The QPointer turns null if the window is destroyed meanwhile, and closeEvent then skips
      // it.
      fWindowsList.emplace_back(w);
      w->setEnabled(false);
    }
  show();
  QCoreApplication::processEvents();
}

void TfrmDefragAnalyzeProgress::SetAnalyzeProgress(int32_t percent) {
  pbAnalyze->SetMax(100);
  pbAnalyze->SetPosition(percent);
  lblProgress->setText(QString::fromStdString(FormatTotalProgress(percent)));
  const std::string action = "Analyzing volume " + VolumeName;
  // The text is compared first, so repeated calls for the same volume leave the label alone.
  if (action != fCurrentAction) {
    fCurrentAction = action;
    lblCurrentAction->setText(QString::fromStdString(action));
  }
  // Handlers run inside this call, so fCancelTag may have changed when it returns.
  QCoreApplication::processEvents();
}

int16_t TfrmDefragAnalyzeProgress::QueryAnalyzeCancel() { return fCancelTag == 1 ? 0 : -1; }

void TfrmDefragAnalyzeProgress::btnCancelClick() {
  fCancelTag = 2;
  btnCancel->setEnabled(false);
}

void TfrmDefragAnalyzeProgress::reject() {
  // QDialog::closeEvent calls reject itself while the window is visible, so fCanClose must be true
  // before the base class gets the event.
  if (fCanClose)
    QDialog::reject();
  else
    btnCancelClick();
}

void TfrmDefragAnalyzeProgress::closeEvent(QCloseEvent* event) {
  if (!fCanClose) {
    btnCancelClick();
    event->ignore();
    return;
  }
  for (const QPointer<QWidget>& w : fWindowsList)
    if (w) w->setEnabled(true);
  fWindowsList.clear();
  QDialog::closeEvent(event);
}

void TfrmDefragAnalyzeProgress::ForceClose() {
  fCanClose = true;
  close();
}

void TfrmDefragAnalyzeProgress::EndAnalyzeProgress() {
  if (isVisible()) {
    ForceClose();
    return;
  }
  // Without the stop, a pending tick could still show the window before the deferred deletion
  // runs. Nothing has to be enabled again here, as a window that was not shown has disabled no
  // others.
  tmShow.stop();
  fCanClose = true;
  deleteLater();
}

void InstallDefragWindows() {
  // The step rows take their progress bar from the common resource library.
  platform::registerProgramResources(CommonLibraryPictures());
  SetAnalyzeProgressOpener([](const std::string& volumeName, bool dataDefrag) {
    return TfrmDefragAnalyzeProgress::ShowAnalyzeDefragDialog(volumeName, dataDefrag);
  });
}

}  // namespace nimbrel
