// The startup optimizer's result list. TtalvoStartupOptimizerItem is one rated program: it owns
// its startup entry, carries the program's classification, the group it is listed in, the
// user's decision on it, performance-impact measurements and crowd percentages, and draws itself
// as a card with buttons. TtalvoStartupOptimizerItems groups the items under four headed groups
// (Dangerous, Unnecessary, User choice, Previously turned off), hands the cards' clicks to a
// handler, decides which items a repair turns off, sorts, and stores itself as the table
// "StartupOptimizer" through IDBEnumerator (key field 2, the item's hash).
//
// An item's group follows its decision and classification: Previously turned off when its
// original status is sisDisabled, else Dangerous or Unnecessary by classification, else User
// choice. The stored record's field 0 is the StartupItemData XML: StartupType, Status,
// OriginalStatus, ProgramClassification (ordinals), ProgramClassificationName and the three
// crowd percentages, then the entry's own elements.
//
// Headless: the cards draw on an IItemCanvas; button and bar bitmaps come from the common
// resource library when it has them (none: buttons show their captions only). Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/common/CVNProgramSettings.h"
#include "tools/common/talvoBaseCollections.h"
#include "tools/startup/talvoFileInfoProxy.h"
#include "tools/startup/talvoStartupItems2.h"
#include "tools/startup/talvoStartupOptimizerToolIntf.h"

namespace nimbrel {

class TtalvoStartupOptimizerItems;

enum class TStartupProblemType : uint8_t { supCritical, supWarning };

//! The source of a measured program, as the outside measurement component numbers them.
enum class TAutostartSource : uint8_t {
  asUnknown,
  asServices,
  asStaticVxD,
  asStubPath,
  asSesManBoot,
  asDesktop,
  asWinIniRun,
  asWinIniLoad,
  asSystemIniScrnsave,
  asSystemIniShell,
  asCommonStartup,
  asCurrentUserStartup,
  asWinlogonShell,
  asWinlogonUserInit,
  asWinlogonUIHost,
  asHKCURun,
  asHKCURunOnce,
  asHKLMRun,
  asHKLMRunOnce,
  asHKLMRunOnceEx,
  asHKLMRunServices,
  asHKLMRunServicesOnce,
  asStartupLib,
  asIEBHO,
  asIELMTB,
  asIECUWEB,
  asIECUSHELL,
  asIECUEB,
  asIELMEB,
  asIEMenuExt,
  asIEEXT,
  asBFAeBat,
  asBFAeNt,
  asBFConfigNt,
  asBFConfigSys,
  asBFWinstartBat
};

enum class TtalvoStartupItemsSortBy : uint8_t {
  srtStatus,
  srtPerformanceImpact,
  srtProgramName,
  srtClassification
};
enum class TtalvoStartupOptimizerItemsSortDirection : uint8_t { sdAscending, sdDescending };

//! What other users did with the program (percent; -1 unknown).
class TtalvoStartupOptimizerItemSocialData {
 public:
  TtalvoStartupOptimizerItemSocialData() = default;
  TtalvoStartupOptimizerItemSocialData(double keptOn, double turnedOff, double deferred)
      : TurnedOffPct(turnedOff), KeptOnPct(keptOn), DeferredPct(deferred) {}
  bool IsAvailable() const {
    return TurnedOffPct != -1.0 || KeptOnPct != -1.0 || DeferredPct != -1.0;
  }
  double TurnedOffPct = -1.0;
  double KeptOnPct = -1.0;
  double DeferredPct = -1.0;
};

//! The performance-impact measurements of a program (the outside measurement component's).
struct TPIAInfo {
  int32_t Score = -1;  //!< -1: not measured
  std::string ScoreDescription;
  int32_t PID = 0;
  std::string FullPath, ExeName;
  bool Autostarted = false, HasVisibleWindow = false, HasTrayItem = false;
  TAutostartSource AutoStartSource = TAutostartSource::asUnknown;
  double RelativeCPULoad = 0, AbsoluteCPULoad = 0;
  int64_t CurrentMEMLoad = 0;
  int32_t DepModulesCount = 0;
  int64_t SizeOnDisk = 0;
  std::string ProcessOwnerName;
  int64_t ProcessParentID = 0;
  std::string ProcessParentFileName;
  TDateTime ProcessStartedTime = 0;
  bool IsSystemProcess = false;
  int64_t TotalCPUCycles = 0;
  int32_t Status = 0;
  std::string Description;
  int64_t InstallationFootPrint = 0;
  bool EstInstallFootPrint = false;
  std::string ResProductName;
  bool PerfectMatch = false;
  int32_t UDPPorts = 0, TCPPorts = 0;
};

//! The card's actions by number (WithinAction and the list's actions).
namespace startupaction {
inline constexpr int32_t kKeepItOn = 0;
inline constexpr int32_t kDecideLater = 1;
inline constexpr int32_t kTurnItOff = 2;
inline constexpr int32_t kResetStatus = 3;
inline constexpr int32_t kExpandResearch = 4;
inline constexpr int32_t kSocialDataInfo = 5;
}  // namespace startupaction

class TtalvoStartupOptimizerItem : public TtalvoItemFound {
 public:
  explicit TtalvoStartupOptimizerItem(TtalvoItemsFound* collection);
  ~TtalvoStartupOptimizerItem() override;

  // The entry (owned).
  TtalvoStartupItemBase* ItemInfo() const { return FStartupItemInfo.get(); }
  void SetItemInfo(std::unique_ptr<TtalvoStartupItemBase> entry);

  TStartupItemStatus Status() const { return FStatus; }
  //! Stores the decision, keeps the group and repaints.
  void SetStatus(TStartupItemStatus value);
  TStartupItemStatus OriginalStatus() const { return FOriginalStatus; }
  //! Stores it, then sets Status to the same value.
  void SetOriginalStatus(TStartupItemStatus value);
  TStatusCatType ProgramClassification() const { return FProgramClassification; }
  //! Stores it and keeps the group.
  void SetProgramClassification(TStatusCatType value);
  std::string ProgramClassificationName;
  TStartupProblemType ProblemType = TStartupProblemType::supCritical;
  bool Exists = false;
  std::string StartupType;
  bool BVABoxExpanded() const { return FBVABoxExpanded; }
  void SetBVABoxExpanded(bool value);
  TPIAInfo PIA;
  TtalvoStartupOptimizerItemSocialData& SocialData() { return FSocialData; }

  //! Previously turned off, Dangerous, Unnecessary or User choice (see the file comment).
  TStartupItemGroupType GroupType() const;
  //! The entry's full command line.
  std::string Name() const;
  //! The entry's identity hash; empty without an entry.
  std::string Hash() const;
  //! A service's display name, else the program's version description (the file name when
  //! that is empty or longer than 60 characters); computed once.
  std::string Description();
  //! 190 when the list shows details, else 150.
  int32_t DefaultItemHeight() const;
  TtalvoStartupOptimizerItems* List() const;

  //! The StartupItemData XML of the item (field 0 of the stored record).
  std::string ItemDataXML();
  //! Reads a StartupItemData XML: its fields directly, then the entry it holds (handed to
  //! onEntry). A number field that is not a number raises std::invalid_argument.
  void LoadItemDataXML(const std::string& text, const TtalvoStartupNewItemEvent& onEntry);

  std::string GetTextData(int32_t /*column*/) override { return {}; }
  int32_t GetImageIndex(int32_t column, int32_t imageListNo) override;
  int32_t GetHeight() override { return FItemHeight; }
  int32_t GetVerticalAlignment() override { return 26; }
  void DrawItem(IItemCanvas& canvas, const TItemRect& itemRect, const TItemRect& textRect,
                bool fullWidth, int32_t column) override;
  int32_t DoCompare(TtalvoItemFound& with, int32_t column) override;
  TItemRect WithinAction(IItemCanvas& canvas, const TItemRect& itemRect, int32_t actionNo,
                         int32_t column) override;
  int32_t DefinedActionsCount() override { return 6; }

 private:
  void KeepGroup();

  int32_t FItemHeight;
  std::array<TItemRect, 6> FActionRects;
  bool FBVABoxExpanded = false;
  TStartupItemStatus FStatus = TStartupItemStatus::sisDefault;
  TStartupItemStatus FOriginalStatus = TStartupItemStatus::sisDefault;
  TStatusCatType FProgramClassification = TStatusCatType::stUnknown;
  std::unique_ptr<TtalvoStartupItemBase> FStartupItemInfo;
  TtalvoStartupOptimizerItemSocialData FSocialData;
  std::string FItemDescription;
  bool FDescriptionKnown = false;
};

//! Receives the cards' button clicks (a view that shows the list supplies it).
class IStartupOptimizerVTHandlerIntf {
 public:
  virtual ~IStartupOptimizerVTHandlerIntf() = default;
  virtual void KeepItemOn(TtalvoStartupOptimizerItem* item) = 0;
  virtual void TurnItemOff(TtalvoStartupOptimizerItem* item) = 0;
  virtual void DecideItemLater(TtalvoStartupOptimizerItem* item) = 0;
  virtual void ResetItemStatus(TtalvoStartupOptimizerItem* item) = 0;
  virtual void ShowSocialDataInfo(TtalvoStartupOptimizerItem* item) = 0;
};

//! Category texts and images for the list (the tool answers them).
class IStartupOptimizerGetCategoryInfo {
 public:
  virtual ~IStartupOptimizerGetCategoryInfo() = default;
  virtual int32_t GetCategoryCount() = 0;
  virtual std::string GetCategoryName(const std::string& category) = 0;
  virtual TItemBitmap GetCategoryImage(int32_t index, const std::string& number) = 0;
};

class TtalvoStartupOptimizerItems : public TtalvoItemsFound, public IDBEnumerator {
 public:
  TtalvoStartupOptimizerItems();
  ~TtalvoStartupOptimizerItems() override;

  TtalvoStartupOptimizerItem* Add() {
    return static_cast<TtalvoStartupOptimizerItem*>(TtalvoItemsFound::Add());
  }
  TtalvoStartupOptimizerItem* Insert(int32_t index) {
    return static_cast<TtalvoStartupOptimizerItem*>(TtalvoItemsFound::Insert(index));
  }
  TtalvoStartupOptimizerItem* Items(int32_t index) {
    return static_cast<TtalvoStartupOptimizerItem*>(TtalvoItemsFound::Items(index));
  }

  //! Whether a repair turns the item off: a Dangerous or Unnecessary item still undecided.
  bool CanRemoveDangerousAndUnnecessary(TtalvoItemFound* item);
  int32_t GetVisibleItemCountForGroup(int32_t groupId);
  int32_t VisibleItemCount();
  //! Expands or collapses the research text of every item.
  void SetShowDescription(bool value);

  bool ShowDetails = false;
  TtalvoStartupItemsSortBy SortedBy = TtalvoStartupItemsSortBy::srtProgramName;
  TtalvoStartupOptimizerItemsSortDirection SortDirection =
      TtalvoStartupOptimizerItemsSortDirection::sdAscending;
  bool ReportOnly = false;
  IStartupOptimizerGetCategoryInfo* OnGetCategoryInfo = nullptr;
  IStartupOptimizerVTHandlerIntf* HandlerIntf = nullptr;

  // The grid's questions.
  std::string GetGroupName(int32_t groupId) override;
  //! The group's description text.
  static std::string GroupDescription(int32_t groupId);
  int32_t GetColumnCount() override { return 1; }
  std::string GetColumnName(int32_t /*column*/) override { return {}; }
  TtalvoCellKindSet GetColumnType(int32_t column) override { return column == 0 ? 750 : 0; }
  int32_t GetColumnWidth(int32_t column) override { return column == 0 ? 97 : 100; }
  bool voHeaderVisible() override { return false; }
  bool voHideFocusRect() override { return true; }
  bool voCheckSupport() override { return false; }
  std::string GetTextItem(int32_t, int32_t, int32_t, int32_t) override { return {}; }
  int32_t GetImageIndex(int32_t, int32_t, int32_t, int32_t, int32_t) override { return -1; }
  int32_t GetVertAlign(int32_t, int32_t, int32_t) override { return 20; }
  int32_t GetItemHeight(int32_t level, int32_t indexParent, int32_t index) override;
  void DrawItem(int32_t level, int32_t indexParent, int32_t index, IItemCanvas& canvas,
                const TItemRect& itemRect, const TItemRect& textRect, bool fullWidth,
                int32_t column) override;
  void CustomizeFont(int32_t level, int32_t indexParent, int32_t index, IItemCanvas& canvas,
                     int32_t column) override;
  int32_t DefinedActionsCount() override { return 5; }
  void LoadFromFile(const std::string& /*fileName*/) override {}
  void SaveToFile(const std::string& /*fileName*/) override {}

  // Drawing helpers of the cards.
  //! A three-part button: the caption centred between the edges on the stretched middle,
  //! at least minWidth wide with margin pixels beside the caption. rect gives the right edge
  //! and top (alignRight) or the left edge and top; it receives the button's rectangle.
  void DrawButton(const TItemBitmap& left, const TItemBitmap& right, const TItemBitmap& middle,
                  IItemCanvas& canvas, bool alignRight, const std::string& caption,
                  int32_t minWidth, int32_t margin, TItemRect& rect);
  void DrawGrayButton(IItemCanvas& canvas, bool alignRight, const std::string& caption,
                      TItemRect& rect);
  void DrawGreenButton(IItemCanvas& canvas, bool alignRight, const std::string& caption,
                       TItemRect& rect);
  void DrawRedButton(IItemCanvas& canvas, bool alignRight, const std::string& caption,
                     TItemRect& rect);
  //! The icon of the system image list of large icons (32 pixels) at (left, top); nothing for
  //! the index -1 or an index the list does not hold.
  void DrawSystemIcon(int32_t iconIndex, IItemCanvas& canvas, int32_t left, int32_t top);
  //! The chevron (up when expanded); its height and width.
  void DrawChevron(IItemCanvas& canvas, int32_t left, bool up, int32_t& addedHeight,
                   int32_t& addedWidth, int32_t top);
  //! The empty bar, then the score's share of the full bar; the bar's width.
  int32_t DrawRainbow(IItemCanvas& canvas, int32_t top, int32_t score, int32_t left);

  // The bitmaps, loaded from the common resource library when it has them.
  struct Bitmaps {
    TItemBitmap grayL, grayM, grayR, greenL, greenM, greenR, redL, redM, redR;
    TItemBitmap chevronUp, chevronDown, rainbowFull, rainbowEmpty;
    TItemBitmap iconInfo, thumbsGreen, thumbsRed, barGreen, barRed;
  };
  const Bitmaps& Pictures() const { return FBitmaps; }

  // IDBEnumerator: the table "StartupOptimizer".
  std::string GetTableName() override { return FTableName; }
  int32_t GetFieldCount() override { return 31; }
  std::string GetFieldName(int32_t index) override;
  TFieldType GetFieldType(int32_t index) override;
  int32_t GetFieldSize(int32_t index) override;
  TtalvoVariant GetFieldValue(int32_t index) override;
  void SetFieldValue(int32_t index, const TtalvoVariant& value) override;
  int32_t GetKeyFieldIndex() override { return 2; }
  int32_t GetRecordCount() override { return Count(); }
  int32_t GetCurrentRecordNo() override { return FCurrentRecordNo; }
  void SetCurrentRecordNo(int32_t value) override;
  bool Eof() override { return Count() == 0 || FEof; }
  bool IsEmpty() override { return Count() == 0; }
  void Clear() override { TtalvoItemsFound::Clear(); }
  void AppendRecord() override;
  void First() override { SetCurrentRecordNo(0); }
  void Next() override { SetCurrentRecordNo(GetCurrentRecordNo() + 1); }

 private:
  void LoadBitmaps();
  TtalvoStartupOptimizerItem* CurrentItem(bool forWrite);

  Bitmaps FBitmaps;
  std::array<TBasicAction, 6> FActions;
  std::array<int32_t, 4> FGroupHeight{0, 0, 0, 0};
  bool FEof = true;
  int32_t FCurrentRecordNo = -1;
  std::string FTableName = "StartupOptimizer";
};

}  // namespace nimbrel
