/*
 * Drives a batch of security repairs from inside a modal dialog. The installed hook builds a
 * window, ties the tool's events to it, hands it the request and calls exec(); showing the window
 * starts a short timer whose tick runs the whole repair synchronously. While that call is on the
 * stack, the tool's events come back into the handlers, which copy the tool's counters into the
 * widgets and pump the Qt event queue so that painting and the Cancel button keep working.
 * FRepairing keeps the window open until the repair has returned.
 */
#include "tools/security/SecurityOptimizer_RepairProgress.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QShowEvent>
#include <algorithm>

#include "components/ImageProgressBar.h"
#include "components/talvoControl.h"
#include "helpers/talvologgingtools.h"

namespace nimbrel {

// The product is taken in 64 bits because position * 100 leaves the int32_t range once position
// passes about 21 million. For 7 of 9 the result is 700 / 9 = 77, so "77%".
std::string RepairProgressText(int32_t position, int32_t max, bool cancelling) {
  const int64_t percent = max == 0 ? 0 : static_cast<int64_t>(position) * 100 / max;
  return std::to_string(percent) + "%" + (cancelling ? " (Cancelling...)" : "");
}

TfrmRepairProgress::TfrmRepairProgress(QWidget* parent) : QDialog(parent) { FormCreate(); }

TfrmRepairProgress::~TfrmRepairProgress() = default;

void TfrmRepairProgress::FormCreate() {
  setWindowTitle(QStringLiteral("Repairing Security Problems"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setFixedSize(457, 186);
  setFont(QFont(QStringLiteral("Tahoma"), 8));
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  setPalette(palette);
  setAutoFillBackground(true);
  setModal(true);

  Animate1 = MakeFormLabel(this, 16, 16, 41, 41, {}, false);  // the "SWIRL" clip's place
  lblHeader = MakeFormLabel(this, 71, 14, 370, 14, {}, true);
  lblInfo = MakeFormLabel(this, 72, 30, 369, 29, {}, false);
  lblInfo->setWordWrap(true);
  pbTotal = new TImageProgressBar(this);
  pbTotal->setGeometry(16, 67, 425, 17);
  LoadProgressBarPictures(pbTotal, &CommonLibraryPictures());
  pbTotal->SetMin(0);
  pbTotal->SetMax(100);
  pbTotal->SetPosition(0);
  lblProgress = MakeFormLabel(this, 16, 86, 425, 14, {}, false);
  lblProgress->setAlignment(Qt::AlignHCenter);
  btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel->setGeometry(191, 105, 75, 25);
  connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
  Label4 = MakeFormLabel(this, 16, 134, 120, 14, QStringLiteral("Items to Repair:"), true);
  Label5 = MakeFormLabel(this, 16, 148, 120, 14, QStringLiteral("Items Repaired:"), true);
  Label6 = MakeFormLabel(this, 16, 162, 120, 14, QStringLiteral("Time Remaining:"), true);
  // Shrinks the three captions to their text, so that showEvent can measure real widths instead of
  // the fixed 120.
  for (QLabel* label : {Label4, Label5, Label6}) label->adjustSize();
  lblSelected = MakeFormLabel(this, 120, 134, 200, 14, QStringLiteral("0"), false);
  lblRepaired = MakeFormLabel(this, 120, 148, 200, 14, QStringLiteral("0"), false);
  lblETA = MakeFormLabel(this, 120, 162, 300, 14, {}, false);
  lblInfo->clear();
  lblHeader->setText(QStringLiteral("Preparing to Repair..."));
  // The repair occupies the GUI thread, so it starts 100 ms after the window is shown; by then the
  // dialog's event loop has had time to paint it.
  Timer1.setInterval(100);
  Timer1.setSingleShot(true);
  connect(&Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  // Must come after the bar and both labels are created, since it reads the one and writes the
  // others. SecTool is still null here, so the text starts as "0%" without the cancelling suffix.
  RefreshProgressText();
  SelectionMode = TSelectionMode::rmAll;
  RepairType = TSecOptRepairType::rtMixed;
  ProblemToRepair = nullptr;
  TestToRepair = nullptr;
  GroupToRepair = -1;
}

// Replaces whatever handlers the tool had in these events. The sender argument is dropped because
// the handlers read their figures from SecTool.
void TfrmRepairProgress::HookTool(TtalvoSecurityOptimizerTool& tool) {
  SecTool = &tool;
  tool.OnRepairBegin = [this](void*) { OnRepairBegin(); };
  tool.OnRepairEnd = [this](void*) { OnRepairEnd(); };
  tool.OnProblemRepairBegin = [this](void*, TtalvoSecurityProblemItem* problem) {
    OnRepairProblemBegin(problem);
  };
  tool.OnProblemRepairEnd = [this](void*, TtalvoSecurityProblemItem* problem) {
    OnRepairProblemEnd(problem);
  };
  tool.OnProblemRepairProgress = [this](void*, TtalvoSecurityProblemItem* problem, int32_t cur,
                                        int32_t max, const std::string& msg) {
    OnRepairProblemProgress(problem, cur, max, msg);
  };
}

// Copies the pointers, not the objects behind them, so the problem and test must stay alive until
// the timer tick has used them. Call it before the window is shown.
void TfrmRepairProgress::SetRequest(const TSecOptRepairRequest& request) {
  RepairType = request.RepairType;
  SelectionMode = request.SelectionMode;
  ProblemToRepair = request.ProblemToRepair;
  TestToRepair = request.TestToRepair;
  GroupToRepair = request.GroupToRepair;
}

// Runs pending events on the current stack: a Cancel click or a close attempt can be handled
// before this returns, in the middle of a repair.
void TfrmRepairProgress::ProcessMessages() { QCoreApplication::processEvents(); }

void TfrmRepairProgress::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Lines the value labels up just right of the widest caption: with x = 16 and a widest caption
  // of 90, they move to 16 + 90 + 4 = 110. Their y stays as FormCreate set it.
  const int widest = std::max({Label4->width(), Label5->width(), Label6->width()});
  const int left = Label4->x() + widest + 4;
  for (QLabel* label : {lblSelected, lblRepaired, lblETA}) label->move(left, label->y());
  Timer1.start();
}

void TfrmRepairProgress::Timer1Timer() {
  Timer1.stop();
  if (SecTool != nullptr) {
    // Set before the tool is called, because the first repair event already pumps messages and
    // could deliver a close request.
    FRepairing = true;
    TSecOptRepairRequest request;
    request.RepairType = RepairType;
    request.SelectionMode = SelectionMode;
    request.ProblemToRepair = ProblemToRepair;
    request.TestToRepair = TestToRepair;
    request.GroupToRepair = GroupToRepair;
    try {
      SecTool->RunRepairRequest(request);
    } catch (const std::exception& e) {  // nothing may leave a Qt handler
      LogLine(std::string("Security optimizer: the repair failed: ") + e.what());
    }
    // Must be cleared before close(), or closeEvent would ignore the request and exec() would not
    // return.
    FRepairing = false;
  }
  close();
}

// Copies the tool's overall position into the bar. RefreshProgressText reads the bar and not the
// tool, so the handlers call this first; otherwise the percentage and the remaining time would lag
// one step behind.
void TfrmRepairProgress::UpdateBar() {
  if (SecTool == nullptr) return;
  pbTotal->SetMax(SecTool->PosOverallMax);
  pbTotal->SetPosition(SecTool->PosOverallCur);
}

void TfrmRepairProgress::RefreshProgressText() {
  const int32_t position = pbTotal->Position();
  const int32_t max = pbTotal->Max();
  const bool cancelling = SecTool != nullptr && SecTool->IsCancelled();
  lblProgress->setText(QString::fromStdString(RepairProgressText(position, max, cancelling)));
  FETA.Recalculate(position, max);
  lblETA->setText(QString::fromStdString(FETA.GetETA()));
}

void TfrmRepairProgress::RefreshRepairedCount() {
  if (SecTool != nullptr) lblRepaired->setText(QString::number(SecTool->RepairedCount));
}

void TfrmRepairProgress::OnRepairBegin() {
  ProcessMessages();
  if (SecTool != nullptr) lblSelected->setText(QString::number(SecTool->RepairableCount));
}

// The header and counters are set before the second ProcessMessages call, which lets them be
// painted before the tool goes on with this problem. The first call lets a waiting Cancel click
// take effect, so the refreshed text can already show it.
void TfrmRepairProgress::OnRepairProblemBegin(TtalvoSecurityProblemItem* problem) {
  ProcessMessages();
  if (SecTool != nullptr) {
    lblHeader->setText(QString::fromStdString("Repairing " + SecTool->RepairGroupName + " [" +
                                              std::to_string(SecTool->RepairGroupAttemptCount) +
                                              "]"));
  }
  UpdateBar();
  RefreshProgressText();
  RefreshRepairedCount();
  if (problem != nullptr) lblInfo->setText(QString::fromStdString(problem->GetRepairDesc()));
  ProcessMessages();
}

// Ignores the per-problem position and message: the bar follows the tool's overall counters, which
// UpdateBar fetches.
void TfrmRepairProgress::OnRepairProblemProgress(TtalvoSecurityProblemItem* /*problem*/,
                                                 int32_t /*curPos*/, int32_t /*maxPos*/,
                                                 const std::string& /*msg*/) {
  ProcessMessages();
  UpdateBar();
  RefreshProgressText();
  ProcessMessages();
}

void TfrmRepairProgress::OnRepairProblemEnd(TtalvoSecurityProblemItem* /*problem*/) {
  UpdateBar();
  RefreshProgressText();
  RefreshRepairedCount();
  ProcessMessages();
}

void TfrmRepairProgress::OnRepairEnd() {
  ProcessMessages();
  UpdateBar();
  RefreshRepairedCount();
  RefreshProgressText();
  ProcessMessages();
}

// Runs nested inside the repair, through ProcessMessages. It only asks the tool to stop and leaves
// the window open; the window closes when RunRepairRequest returns to Timer1Timer.
void TfrmRepairProgress::btnCancelClick() {
  ProcessMessages();
  if (SecTool != nullptr) SecTool->StopTests();
  RefreshProgressText();
}

void TfrmRepairProgress::closeEvent(QCloseEvent* event) {
  if (FRepairing) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

// Escape reaches a QDialog through reject(), which hides it without a close event, so the check in
// closeEvent alone would not hold the window open.
void TfrmRepairProgress::reject() {
  if (!FRepairing) QDialog::reject();
}

void InstallSecurityRepairWindow() {
  TtalvoSecurityOptimizerTool::SetRepairWindowHook(
      [](TtalvoSecurityOptimizerTool& tool, const TSecOptRepairRequest& request) {
        // The window lives on the stack and exec() blocks until it closes, so the hook returns
        // after the repair is over. Hooking and the request come first, because exec() shows the
        // window and thereby starts the timer.
        TfrmRepairProgress window;
        window.HookTool(tool);
        window.SetRequest(request);
        window.exec();
      });
}

}  // namespace nimbrel
