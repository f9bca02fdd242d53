// The two modal report windows a drive row opens (its link 1): the analysis report, with the
// drive's map and its fragmented files, and the defragmentation report, with the current and
// original maps, what the run did, and the lists of files that were not defragmented and of files
// scheduled for the boot-time defragmenter (whose rows can be moved between the two lists).
// Normal mode reports file fragmentation; data mode (the drive optimisation variant) also the
// file system entropy. The windows only bind the drive row's lists; the lists outlive them.
#pragma once

#include <QDialog>
#include <QTimer>
#include <string>

#include "tools/defrag/DefragPicture.h"
#include "tools/defrag/DefragReportTexts.h"

class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace nimbrel {

class TDiskDefragDriveItem;
class TDefragReportItems;
class TtalvoVirtualTree;

//! The legend swatch colours of both windows (and of the drive pictures).
namespace defraglegend {
constexpr TDefragColor FreeSpace = DefragRGB(41, 204, 41);
constexpr TDefragColor Fragmented = DefragRGB(217, 26, 26);
constexpr TDefragColor SystemFiles = DefragRGB(119, 119, 119);
constexpr TDefragColor Continuous = DefragRGB(31, 74, 204);
}  // namespace defraglegend

//! A section of a report: a header line (texts and a toggle button) over a panel that the toggle
//! shows and hides.
class TDefragReportSection;

// ---- The analysis report -----------------------------------------------------------------------

class TfrmDefragAnalysisReport final : public QDialog {
 public:
  TfrmDefragAnalysisReport(QWidget* owner, bool dataDefrag);
  ~TfrmDefragAnalysisReport() override;

  bool DataDefrag() const { return FDataDefrag; }
  TDiskDefragDriveItem* DriveItem() const { return FDriveItem; }
  //! Fills the window from the row and binds its fragmented-files list.
  void SetDriveItem(TDiskDefragDriveItem* row);
  //! The placement timer's tick (10 ms after show).
  void tmPlacementTimer();
  //! A click on the list's header: sorts by that column (again: the other way).
  void HeaderClick(int32_t column);

  QLabel* lblTitle = nullptr;
  TDefragReportSection* pnlDataDefragMap = nullptr;
  TDefragReportSection* pnlFrag = nullptr;
  QWidget* pnlFileList = nullptr;
  QWidget* pnlMisalignedList = nullptr;  //!< exists, always hidden
  QLabel* lblListTitle = nullptr;
  TtalvoVirtualTree* vtReport = nullptr;
  QPushButton* btnHelp = nullptr;
  QPushButton* btnClose = nullptr;
  QTimer tmPlacement;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void Unbind();

  bool FDataDefrag = false;
  TDiskDefragDriveItem* FDriveItem = nullptr;
  QVBoxLayout* fLayout = nullptr;
};

// ---- The defragmentation report ----------------------------------------------------------------

class TfrmDefragReport final : public QDialog {
 public:
  TfrmDefragReport(QWidget* owner, bool dataDefrag);
  ~TfrmDefragReport() override;

  bool DataDefrag() const { return FDataDefrag; }
  TDiskDefragDriveItem* DriveItem() const { return FDriveItem; }
  void SetDriveItem(TDiskDefragDriveItem* row);
  void tmPlacementTimer();

  //! The list commands: schedule the focused or the checked not-defragmented rows for the next
  //! start; remove the focused or the checked rows from the boot-time list.
  void ScheduleFocused();
  void ScheduleChecked();
  void RemoveFocused();
  void RemoveChecked();
  //! Shows or hides a list's panel (its "Show files" / "Hide files" link).
  void ToggleNotDefragList();
  void ToggleBootTimeList();
  //! Enables Schedule and Remove when their list has a selected or checked row.
  void RefreshCommands();
  //! The menus' captions as they would pop up now.
  TDefragMenuCaptions ScheduleMenuCaptions() const;
  TDefragMenuCaptions RemoveMenuCaptions() const;

  QScrollArea* sbReport = nullptr;
  QLabel* lblTitle = nullptr;
  QWidget* pnlHastewellTip = nullptr;
  QWidget* pnlDefragSummary = nullptr;
  QWidget* pnlDataDefragSummary = nullptr;
  TDefragReportSection* pnlDataFrag = nullptr;
  TDefragReportSection* pnlOrigDataFrag = nullptr;
  TDefragReportSection* pnlFrag = nullptr;
  TDefragReportSection* pnlOrigFrag = nullptr;
  QWidget* pnlBootDefrag = nullptr;
  QLabel* lblBootDefrag = nullptr;
  QLabel* lnkBootDefrag = nullptr;
  QWidget* pnlBootDefragList = nullptr;
  TtalvoVirtualTree* vtBootTimeDefrag = nullptr;
  QToolButton* btnRemove = nullptr;
  QWidget* pnlNotDefrag = nullptr;
  QLabel* lblNotDefrag = nullptr;
  QLabel* lnkNotDefrag = nullptr;
  QWidget* pnlNotDefragList = nullptr;
  TtalvoVirtualTree* vtNotFragmented = nullptr;
  QToolButton* btnSchedule = nullptr;
  QPushButton* btnHelp = nullptr;
  QPushButton* btnClose = nullptr;
  QTimer tmPlacement;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void RefreshHeaders();
  void RefreshLinks();
  void Unbind();
  QWidget* MakeListSection(QWidget* parent, QLabel*& header, QLabel*& link, QWidget*& listPanel,
                           TtalvoVirtualTree*& grid, QToolButton*& command,
                           const QString& commandCaption, bool scheduleList);

  bool FDataDefrag = false;
  TDiskDefragDriveItem* FDriveItem = nullptr;
  QWidget* fContent = nullptr;
};

//! Opens the window a row's link 1 asks for (the defragmentation report in reporting mode, else
//! the analysis report) modally, with the list's data mode, and releases it afterwards.
void OpenDefragReport(TDiskDefragDriveItem& row, bool reportingMode, bool dataDefrag);

}  // namespace nimbrel
