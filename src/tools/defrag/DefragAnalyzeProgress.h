// The small window that shows the analysis of one drive started from the drive list: a header,
// the current action, a progress bar, the total progress and a Cancel button. The tool opens it
// through the opener InstallDefragWindows installs, feeds it from its analysis callbacks and
// ends it when the analysis ends. It shows itself on its first timer tick (1 ms after creation),
// unless the analysis has already reached 100 %; while it shows the program's other windows are
// disabled. Closing it during a run only asks for a cancel.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <string>
#include <vector>

#include "tools/defrag/DefragAnalyzeProgressIntf.h"

class QLabel;
class QPushButton;

namespace nimbrel {

class TImageProgressBar;

class TfrmDefragAnalyzeProgress final : public QDialog, public IAnalyzeVolumeProgressIntf {
 public:
  explicit TfrmDefragAnalyzeProgress(QWidget* parent = nullptr);
  ~TfrmDefragAnalyzeProgress() override;
  TfrmDefragAnalyzeProgress(const TfrmDefragAnalyzeProgress&) = delete;
  TfrmDefragAnalyzeProgress& operator=(const TfrmDefragAnalyzeProgress&) = delete;

  //! Creates the window (hidden) as the open instance, with its caption and header by mode, and
  //! answers its interface.
  static IAnalyzeVolumeProgressIntf* ShowAnalyzeDefragDialog(const std::string& volumeName,
                                                             bool dataDefrag);
  //! The open instance (nullptr when none).
  static TfrmDefragAnalyzeProgress* Instance();

  // IAnalyzeVolumeProgressIntf
  void SetAnalyzeProgress(int32_t percent) override;
  int16_t QueryAnalyzeCancel() override;
  //! ForceClose when the window shows, else stops its timer and releases it.
  void EndAnalyzeProgress() override;

  //! Lets the window close, and closes it (it frees itself).
  void ForceClose();
  //! The first tick: shows the window unless the analysis is complete.
  void tmShowTimer();
  //! The Cancel button (and Esc, and a close attempt during the run).
  void btnCancelClick();

  std::string VolumeName;

  QLabel* lblHeader = nullptr;
  QLabel* lblCurrentAction = nullptr;
  TImageProgressBar* pbAnalyze = nullptr;
  QLabel* lblProgress = nullptr;
  QPushButton* btnCancel = nullptr;
  QTimer tmShow;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  bool fCanClose = false;
  std::string fCurrentAction;
  int fCancelTag = 1;  //!< 1 while running, 2 once a cancel was asked for
  std::vector<QPointer<QWidget>> fWindowsList;
};

//! Makes the disk defragmenter open this window for single-drive analyses, and registers the
//! common resource library's pictures the step rows draw their progress bars with (the program
//! calls it once its Qt application exists).
void InstallDefragWindows();

}  // namespace nimbrel
