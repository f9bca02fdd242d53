// The privacy test base and its collection. A privacy test finds one kind of browser or program
// debris (a browser cache, Outlook's temporary attachments), measures it and erases it; the
// collection holds tests, says how they delete files (RemovalMethod) and passes their progress on
// to a progress sink (the removal tool that owns it).
//
// Deleting never raises to the caller and never follows a link: a link found in a cache is
// removed as a link, a linked folder is never entered, and a file counts as removed only when it
// is gone (and, when shredded, when the shredder reported success).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "helpers/talvoFileSearch.h"
#include "platform/files.h"
#include "tools/common/CVNProgramSettings.h"
#include "tools/common/talvoBaseCollections.h"
#include "tools/common/talvoCVNHomePageCollectionBase.h"
#include "tools/privacy/PrivacyCleanerDefs.h"

namespace nimbrel {

class TPrivacyCleanerItems;

//! Milliseconds of a monotonic clock: what the tests' time limits are measured with.
using TPrivacyClock = std::function<int64_t()>;
//! Replaces the clock (tests); nullptr restores the steady clock.
void SetPrivacyCleanerClock(TPrivacyClock clock);
int64_t PrivacyCleanerMilliseconds();

class TPrivacyCleanerBaseItem : public TtalvoItemFound {
 public:
  using TPrivacyFileDeletedEvent =
      std::function<void(TPrivacyCleanerBaseItem* sender, const std::string& fileName)>;
  using TPrivacyFileRemovingTooLongEvent = std::function<void(
      TPrivacyCleanerBaseItem* sender, int64_t timePassed, bool& forceDeleteAtOnce)>;

  explicit TPrivacyCleanerBaseItem(TtalvoItemsFound* collection);
  ~TPrivacyCleanerBaseItem() override;

  //! Whether the test's browser or program is there (asked on the class, before a test exists).
  static bool IsAvailable() { return true; }

  TPrivacyCleanerTestGroup TestGroup() { return GetTestGroup(); }
  std::string ItemName() { return GetItemName(); }
  std::string ItemDescription() { return GetItemDescription(); }
  //! The group's name, ": ", the item name.
  std::string ItemFullName();
  int32_t ItemFullNameWidth() { return GetItemFullNameWidth(); }
  std::string LinkText() { return GetLinkText(); }
  //! The collection's removal method (rmDelete without a collection).
  TtalvoChangeMethod RemovalMethod() const;
  TPrivacyCleanerItems* Tests() const;

  bool Cancelled() const { return FCancel; }
  int64_t OccupiedSpace() const { return FOccupiedSpace; }
  int64_t RemovedSpace() const { return FRemovedSpace; }
  int64_t LastTransactionSize() const { return FLastTransactionSize; }
  int32_t PrivacyViolationsRemoved() const { return FPrivacyViolationsRemoved; }
  int32_t InternetDebrisRemoved() const { return FInternetDebrisRemoved; }
  TPrivacyCleanerTestStatus TestStatus() const { return FTestStatus; }
  void SetTestStatus(TPrivacyCleanerTestStatus value) { FTestStatus = value; }
  //! The expected number of results.
  int32_t ResultsMax() const { return FTotFileCnt; }
  void SetResultsMax(int32_t value) { FTotFileCnt = value; }
  //! Full names of the files the test found.
  std::vector<std::string>& CacheFiles() { return FFileList; }
  uint32_t FilesRemovedCount() const { return FFilesRemovedCount; }
  bool RestartRequired() { return GetRestartRequired(); }
  TCookieBrowserView CurCookieBrowserView() const { return FCurCookieBrowserView; }

  TPrivacyFileDeletedEvent OnPrivacyFileDeleted;
  TPrivacyFileRemovingTooLongEvent OnPrivacyFileRemovingTooLong;

  //! Sizes, the removed count and the file list back to nothing.
  void ResetTestsStatus();
  //! The sink's start call, DoTest, the sink's end call.
  void PerformTest();
  //! The sink's start call, DoCleanup, the sink's end call.
  void PerformCleanup();

  // The test's operations.
  virtual TPrivacyCleanerTestGroup GetTestGroup();
  virtual std::string GetItemName();
  virtual std::string GetItemDescription();
  //! 400 for an empty full name, else its width in "Tahoma" 8.
  virtual int32_t GetItemFullNameWidth();
  virtual std::string GetLinkText() { return {}; }
  virtual bool GetRestartRequired() { return FRestartRequired; }
  //! True also sets the system's reboot flag.
  virtual void SetRestartRequired(bool value);
  virtual void DoCleanup();
  virtual void DoTest();
  virtual void AddRemovedSpace(int64_t size);
  //! Removes one file by the collection's method (see the source); cancelled gets the test's
  //! cancel flag. Never raises. A file a search of this test found is removed only below the
  //! folder it was found in and only while it is the file found (platform::TreeGuard,
  //! docs/machine.md); any other only in its own folder. What counts as removed space is the
  //! size of the file as it was removed.
  virtual void DeleteCacheFile(const std::string& fileName, bool& cancelled);
  virtual void DoPrivacyFileDeleted(const std::string& fileName);
  //! Removes the files under a folder one by one; sub-folders are walked without a time limit
  //! and then, with deleteSubFolders, deleted as trees. A link is removed as a link and never
  //! entered. With a time limit (seconds, 0 for none) past which OnPrivacyFileRemovingTooLong
  //! asks for it, the walk stops at once.
  virtual void EnumFolderFiles(const std::string& path, bool deleteSubFolders, int32_t timeLimit);
  //! Empties a folder at once, in process: every file and sub-folder in it goes (links as links),
  //! the folder stays. The bytes of the files deleted go to AddRemovedSpace.
  virtual void DeleteFolderContents(const std::string& path);
  virtual void DoOnLinkClick() {}
  virtual void Cancel() { FCancel = true; }

  // The row: no text, its own height, a link as its one action.
  std::string GetTextData(int32_t /*column*/) override { return {}; }
  int32_t GetHeight() override { return FItemHeight; }
  int32_t GetVerticalAlignment() override { return 12; }
  int32_t DefinedActionsCount() override { return 1; }
  TItemRect WithinAction(IItemCanvas& canvas, const TItemRect& itemRect, int32_t actionNo,
                         int32_t column) override;
  //! The item name in "Tahoma" 8 bold, then the link text (its rectangle is kept).
  void DrawItem(IItemCanvas& canvas, const TItemRect& itemRect, const TItemRect& textRect,
                bool fullWidth, int32_t column) override;

 protected:
  //! The cancel flag, for walks that take it by reference.
  bool& CancelFlag() { return FCancel; }
  //! The sink's progress call with no item; its cancel answer is not read.
  void ReportProgress(int32_t position, int32_t max, const std::string& msg);
  //! The sink's fourth and fifth calls, around a scan's file loop.
  void SinkNote();
  void SinkNoteEnd();
  //! The file search over folders with the mask "*", sub-folders included (never through a
  //! link): onFile gets each file and answers whether the search stops.
  void SearchFolders(const std::vector<std::string>& folders,
                     const std::function<bool(const TFileSearchRec& file)>& onFile);
  //! Adds a found file to CacheFiles and its size to OccupiedSpace.
  void AddFoundFile(const TFileSearchRec& file);
  void AddOccupiedSpace(int64_t size) { FOccupiedSpace += size; }
  void SetOccupiedSpace(int64_t size) { FOccupiedSpace = size; }
  void SetRemovedSpace(int64_t size) { FRemovedSpace = size; }
  void SetFilesRemovedCount(uint32_t count) { FFilesRemovedCount = count; }
  void CountInternetDebris() { ++FInternetDebrisRemoved; }
  void CountPrivacyViolation() { ++FPrivacyViolationsRemoved; }

 private:
  int32_t FItemHeight = 41;
  TItemRect FLinkRect{-9999, -9999, -9999, -9999};
  bool FCancelled = false;
  bool FCancel = false;
  int64_t FOccupiedSpace = 0;
  int64_t FRemovedSpace = 0;
  int32_t FPrivacyViolationsRemoved = 0;
  int32_t FInternetDebrisRemoved = 0;
  int64_t FLastTransactionSize = 0;
  TCookieBrowserView FCurCookieBrowserView = TCookieBrowserView::cbvNone;
  TPrivacyCleanerTestStatus FTestStatus = TPrivacyCleanerTestStatus::pcsNotTested;
  int32_t FTotFileCnt = 0;
  std::vector<std::string> FFileList;
  //! Where each file of FFileList was found (upper-case name): the search folder and the file.
  std::unordered_map<std::string, std::pair<std::string, platform::FileId>> FFoundBelow;
  std::string FSearchRoot;  // the folder the running search is in
  void DeleteCacheFileBelow(const platform::TreeGuard& guard, const std::string& fileName,
                            const platform::FileId& seen, bool& cancelled);
  void EnumFolderFilesBelow(const platform::TreeGuard& guard, const std::string& path,
                            bool deleteSubFolders, int32_t timeLimit, int64_t start);
  bool FRestartRequired = false;
  uint32_t FFilesRemovedCount = 0;
};

//! A test that can compact an SQLite database.
class TPrivacyCleanerTest_SQLiteSupport : public TPrivacyCleanerBaseItem {
 public:
  using TPrivacyCleanerBaseItem::TPrivacyCleanerBaseItem;
  //! Opens the database through the SQLite library loaded at run time, runs "VACUUM;" and closes
  //! it; false for any failure (no library, not a database, locked, damaged).
  virtual bool VacuumDatabase(const std::string& fileName);
};

class TPrivacyCleanerItems : public TtalvoItemsFound {
 public:
  //! toolProgress is the owner's sink (not owned; may be null).
  explicit TPrivacyCleanerItems(IToolProgress* toolProgress);
  ~TPrivacyCleanerItems() override;

  //! A new test of class T in this collection, its group id its test group.
  template <typename T>
  T* AddEx() {
    pending_ = ItemClass<T>();
    T* test = dynamic_cast<T*>(Add());
    pending_ = nullptr;
    if (test) test->SetGroupID(static_cast<int32_t>(test->GetTestGroup()));
    return test;
  }
  TPrivacyCleanerBaseItem* GetItem(int32_t index) {
    return dynamic_cast<TPrivacyCleanerBaseItem*>(Items(index));
  }

  TtalvoChangeMethod RemovalMethod = TtalvoChangeMethod::rmDelete;
  IToolProgress* ToolProgress() const { return FToolProgressIntf; }
  //! The largest full-name width of the tests, at least 400.
  int32_t MaxItemFullNameWidth();

  // One column of 97, no header, group rows 40 high with their names in "Tahoma" 9 bold.
  int32_t GetColumnCount() override { return 1; }
  int32_t GetColumnWidth(int32_t) override { return 97; }
  bool voHeaderVisible() override { return false; }
  bool voHideFocusRect() override { return true; }
  std::string GetGroupName(int32_t groupId) override;
  int32_t GetItemHeight(int32_t level, int32_t indexParent, int32_t index) override;
  int32_t GetVertAlign(int32_t level, int32_t indexParent, int32_t index) override;
  void CustomizeFont(int32_t level, int32_t indexParent, int32_t index, IItemCanvas& canvas,
                     int32_t column) override;
  void LoadFromFile(const std::string&) override {}
  void SaveToFile(const std::string&) override {}

 private:
  IToolProgress* FToolProgressIntf;
  TBasicAction FLinkAction;
  TItemFactory pending_;
};

}  // namespace nimbrel
