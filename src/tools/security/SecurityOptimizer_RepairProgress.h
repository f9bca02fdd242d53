// The modal repair progress window of the security optimizer: the tool's repairs started from
// a list (RepairSelected, RepairProblem, RepairGroup, RepairTest) run inside it, with the
// current group, the finding being repaired, a progress bar, the counts, the remaining time and
// a Cancel button. It is a Qt dialog of the GUI build; InstallSecurityRepairWindow makes the tool
// open it (without it the tool repairs without a window).
#pragma once

#include <QDialog>
#include <QTimer>
#include <string>

#include "tools/common/talvoToolStatesXML.h"
#include "tools/security/talvoSecurityOptimizerTool.h"

class QLabel;
class QPushButton;

namespace nimbrel {

class TImageProgressBar;

//! The progress text: position / max x 100 truncated ("0%" for a max of 0), with
//! " (Cancelling...)" after the per-cent sign once a cancel was asked for.
std::string RepairProgressText(int32_t position, int32_t max, bool cancelling);

class TfrmRepairProgress final : public QDialog {
 public:
  explicit TfrmRepairProgress(QWidget* parent = nullptr);
  ~TfrmRepairProgress() override;
  TfrmRepairProgress(const TfrmRepairProgress&) = delete;
  TfrmRepairProgress& operator=(const TfrmRepairProgress&) = delete;

  //! Points the tool's five repair events at this window's handlers.
  void HookTool(TtalvoSecurityOptimizerTool& tool);
  //! Takes the repair type and the matching selection of a request.
  void SetRequest(const TSecOptRepairRequest& request);

  // Handlers, as the tool's repair events call them.
  void OnRepairBegin();
  void OnRepairEnd();
  void OnRepairProblemBegin(TtalvoSecurityProblemItem* problem);
  void OnRepairProblemEnd(TtalvoSecurityProblemItem* problem);
  void OnRepairProblemProgress(TtalvoSecurityProblemItem* problem, int32_t curPos, int32_t maxPos,
                               const std::string& msg);
  //! Runs the repair once (the timer's single tick), then closes the window.
  void Timer1Timer();
  //! Asks the tool to stop.
  void btnCancelClick();

  bool Repairing() const { return FRepairing; }

  TtalvoSecurityOptimizerTool* SecTool = nullptr;
  TSelectionMode SelectionMode = TSelectionMode::rmAll;
  TSecOptRepairType RepairType = TSecOptRepairType::rtMixed;
  TtalvoSecurityProblemItem* ProblemToRepair = nullptr;
  TtalvoSecurityHoleTest* TestToRepair = nullptr;
  int32_t GroupToRepair = -1;

  // The form's controls (children of the window).
  QLabel* Animate1 = nullptr;
  QLabel* lblHeader = nullptr;
  QLabel* lblInfo = nullptr;
  TImageProgressBar* pbTotal = nullptr;
  QLabel* lblProgress = nullptr;
  QPushButton* btnCancel = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label6 = nullptr;
  QLabel* lblSelected = nullptr;
  QLabel* lblRepaired = nullptr;
  QLabel* lblETA = nullptr;
  QTimer Timer1;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  //! Closing is refused while the repair runs (Escape too).
  void reject() override;

 private:
  void FormCreate();
  void UpdateBar();
  void RefreshProgressText();
  void RefreshRepairedCount();
  static void ProcessMessages();

  bool FRepairing = false;
  TtalvoETA FETA;
};

//! Makes every security optimizer show its repairs from a list in this window (the program calls
//! it once its Qt application exists).
void InstallSecurityRepairWindow();

}  // namespace nimbrel
