/*
 * Base classes for privacy tests: an item finds files, deletes them and adds up the space, and its
 * collection supplies the progress sink, the removal method and the look of the rows. PerformTest
 * and PerformCleanup wrap the DoTest and DoCleanup of a derived class. During a search
 * AddFoundFile records each file with its search root and identity, and DeleteCacheFile later
 * checks the file against that record. ResetTestsStatus drops these records, so it belongs before
 * a search, not between search and cleanup. File and folder removal goes through a TreeGuard,
 * which ties it to one root folder.
 */
#include "tools/privacy/PrivacyCleanerCollectionBase.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "helpers/talvoActiveXHelpers_wipe.h"
#include "helpers/talvoFileTools.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "tools/common/CVNCommonTypes.h"
#include "tools/common/talvoFileToolRestartReqdHelpers.h"
#include "tools/privacy/SQLiteTable3.h"
#include "tools/privacy/talvoPyrelockWizardTool.h"

namespace nimbrel {
namespace {

// The mutex and the clock are function-local statics, built at first use, so they are ready even
// for code that runs during static initialisation. Hold this mutex whenever clockSource is
// touched.
std::mutex& clockMutex() {
  static std::mutex m;
  return m;
}
TPrivacyClock& clockSource() {
  static TPrivacyClock clock;
  return clock;
}

bool isLink(uint32_t attributes) { return (attributes & platform::fileattr::ReparsePoint) != 0; }
bool isDirectory(uint32_t attributes) { return (attributes & platform::fileattr::Directory) != 0; }

// Deletes everything in a folder (links as links, never entered), below the guard's root only;
// adds the bytes of the files that were deleted, as they were deleted, to freed.
void emptyFolder(const platform::TreeGuard& guard, const std::string& folder, uint64_t& freed) {
  std::vector<platform::FindData> entries;
  (void)platform::findFiles(platform::joinWinPath(folder, "*.*"), entries);
  TtalvoChangeToolWrapper& change = ProgramSettings().ChangeTool();
  for (const platform::FindData& e : entries) {
    const std::string path = platform::joinWinPath(folder, e.name);
    // Links are tested before folders because a linked folder carries both attributes; the other
    // order would walk into the link's target and delete there. Links pass no freed counter and so
    // add no bytes.
    if (isLink(e.attributes)) {
      if (isDirectory(e.attributes))
        (void)change.DeleteDirBelow(guard, path, e.id);
      else
        (void)change.DeleteFileBelow(guard, path, e.id);
    } else if (isDirectory(e.attributes)) {
      // The contents go first, since a folder must be empty before it can be removed.
      emptyFolder(guard, path, freed);
      (void)guard.removeDirectory(path, e.id);
    } else {
      (void)change.DeleteFileBelow(guard, path, e.id, &freed);
    }
  }
}

}  // namespace

void SetPrivacyCleanerClock(TPrivacyClock clock) {
  std::lock_guard lock(clockMutex());
  clockSource() = std::move(clock);
}

int64_t PrivacyCleanerMilliseconds() {
  {
    std::lock_guard lock(clockMutex());
    // The clock runs while the mutex is held, so it must not call SetPrivacyCleanerClock or
    // PrivacyCleanerMilliseconds itself: std::mutex is not recursive.
    if (clockSource()) return clockSource()();
  }
  // The steady clock has no fixed starting point, so only differences between two readings mean
  // anything. It does not jump when the system time is changed.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- TPrivacyCleanerBaseItem -------------------------------------------------------------------

TPrivacyCleanerBaseItem::TPrivacyCleanerBaseItem(TtalvoItemsFound* collection)
    : TtalvoItemFound(collection) {}

TPrivacyCleanerBaseItem::~TPrivacyCleanerBaseItem() = default;

TPrivacyCleanerItems* TPrivacyCleanerBaseItem::Tests() const {
  // Gives nullptr when the item has no collection or one of another class; callers must test for
  // that.
  return dynamic_cast<TPrivacyCleanerItems*>(Collection());
}

TtalvoChangeMethod TPrivacyCleanerBaseItem::RemovalMethod() const {
  TPrivacyCleanerItems* tests = Tests();
  return tests ? tests->RemovalMethod : TtalvoChangeMethod::rmDelete;
}

std::string TPrivacyCleanerBaseItem::ItemFullName() {
  TPrivacyCleanerItems* tests = Tests();
  const std::string group = tests ? tests->GetGroupName(GroupID()) : std::string();
  return group + ": " + ItemName();
}

// These five are meant to be overridden. The collection can create plain base items, so they throw
// when called instead of being pure virtual.
TPrivacyCleanerTestGroup TPrivacyCleanerBaseItem::GetTestGroup() { throw EAbstractError(); }
std::string TPrivacyCleanerBaseItem::GetItemName() { throw EAbstractError(); }
std::string TPrivacyCleanerBaseItem::GetItemDescription() { throw EAbstractError(); }
void TPrivacyCleanerBaseItem::DoCleanup() { throw EAbstractError(); }
void TPrivacyCleanerBaseItem::DoTest() { throw EAbstractError(); }

int32_t TPrivacyCleanerBaseItem::GetItemFullNameWidth() {
  const std::string name = ItemFullName();
  return name.empty() ? 400 : AverageCharTextWidth(name);
}

void TPrivacyCleanerBaseItem::SetRestartRequired(bool value) {
  FRestartRequired = value;
  // Works one way only: true also asks for a reboot, while false clears just this flag and leaves
  // a reboot request standing.
  if (value) SetRebootRequired(true);
}

void TPrivacyCleanerBaseItem::ResetTestsStatus() {
  FOccupiedSpace = 0;
  FRemovedSpace = 0;
  FFilesRemovedCount = 0;
  // The two containers are emptied together because FFoundBelow describes the files in FFileList.
  FFileList.clear();
  FFoundBelow.clear();
}

void TPrivacyCleanerBaseItem::PerformTest() {
  // Forgets a cancel left over from an earlier run.
  FCancel = false;
  // The sink belongs to the collection and may be null, so it is looked up again for each use.
  IToolProgress* sink = Tests() ? Tests()->ToolProgress() : nullptr;
  if (sink) sink->ToolBegin(nullptr);
  DoTest();
  if (sink) sink->ToolEnd(nullptr);
}

void TPrivacyCleanerBaseItem::PerformCleanup() {
  FCancel = false;
  IToolProgress* sink = Tests() ? Tests()->ToolProgress() : nullptr;
  if (sink) sink->ToolBegin(nullptr);
  DoCleanup();
  if (sink) sink->ToolEnd(nullptr);
}

void TPrivacyCleanerBaseItem::ReportProgress(int32_t position, int32_t max,
                                             const std::string& msg) {
  IToolProgress* sink = Tests() ? Tests()->ToolProgress() : nullptr;
  bool cancel = false;
  if (sink) sink->ToolProgress(nullptr, position, max, msg, cancel);
}

void TPrivacyCleanerBaseItem::SinkNote() {
  if (IToolProgress* sink = Tests() ? Tests()->ToolProgress() : nullptr) sink->ToolReserved1();
}

void TPrivacyCleanerBaseItem::SinkNoteEnd() {
  if (IToolProgress* sink = Tests() ? Tests()->ToolProgress() : nullptr) sink->ToolReserved2();
}

void TPrivacyCleanerBaseItem::AddRemovedSpace(int64_t size) {
  FLastTransactionSize = size;
  FRemovedSpace += size;
}

void TPrivacyCleanerBaseItem::DoPrivacyFileDeleted(const std::string& fileName) {
  if (OnPrivacyFileDeleted) OnPrivacyFileDeleted(this, fileName);
}

void TPrivacyCleanerBaseItem::DeleteCacheFile(const std::string& fileName, bool& cancelled) {
  platform::FileId seen;
  std::string root = platform::winParentPath(fileName);
  // Keys are in upper case, as AddFoundFile stores them, so the case of the name does not matter.
  // A file found under "C:\T" as "C:\T\a\x.tmp" is guarded by "C:\T"; one that was never recorded
  // is guarded by its own parent "C:\T\a", with an empty identity.
  if (auto it = FFoundBelow.find(platform::toUpper(fileName));
      it != FFoundBelow.end() && !it->second.first.empty()) {
    root = it->second.first;
    seen = it->second.second;
  }
  DeleteCacheFileBelow(platform::TreeGuard(root), fileName, seen, cancelled);
}

void TPrivacyCleanerBaseItem::DeleteCacheFileBelow(const platform::TreeGuard& guard,
                                                   const std::string& fileName,
                                                   const platform::FileId& seen, bool& cancelled) {
  cancelled = FCancel;
  try {
    auto info = platform::fileInfo(fileName);
    if (!info || isDirectory(info->attributes)) return;  // missing, a folder, a linked folder
    // A true result from check means refusal. It is asked before the removal method is chosen, so
    // it covers shredding as well as plain deletion.
    if (guard.check(fileName, seen)) return;  // outside the folder searched, or another file
    uint64_t freed = 0;
    bool removed = false;
    switch (RemovalMethod()) {
      case TtalvoChangeMethod::rmDelete:
        removed = ProgramSettings().ChangeTool().DeleteFileBelow(guard, fileName, seen, &freed);
        if (removed) ProcessPendingMessages();
        break;
      case TtalvoChangeMethod::rmPyresealImmediately: {
        ProcessPendingMessages();
        // The size comes from the information read before shredding, because the file can't be
        // asked once it is gone.
        freed = info->size;
        TtalvoPyrelockWizardTool& shredder = TtalvoPyrelockWizardTool::CreateInstance(nullptr);
        shredder.RefreshFiles();
        shredder.AddFile(fileName);
        shredder.BuildStatusCollection();
        shredder.PyresealFiles();
        // Removed only when the shredder reported success and the file is gone.
        TtalvoPyrlWizStatusItems& status = shredder.StatusItems();
        // The shredder reports per file, so the entry is found by name, in any case. With no
        // matching entry, removed stays false.
        for (int32_t i = 0; i < status.Count(); ++i) {
          if (platform::iequals(status.Item(i)->FileName(), fileName))
            removed = status.Item(i)->Status() == TPyresealStatus::isPyresealed;
        }
        removed = removed && !platform::pathExists(fileName);
        break;
      }
      // Other removal methods leave the file alone, and since removed stays false, nothing is
      // counted.
      default:
        break;
    }
    if (!removed) return;
    // The totals are updated before the event fires, so a handler that reads them already sees
    // this file included.
    AddRemovedSpace(static_cast<int64_t>(freed));
    ++FFilesRemovedCount;
    if (OnPrivacyFileDeleted) OnPrivacyFileDeleted(this, fileName);
  } catch (...) {
    // A file that cannot be removed stays in place and does not count.
  }
}

void TPrivacyCleanerBaseItem::EnumFolderFiles(const std::string& path, bool deleteSubFolders,
                                              int32_t timeLimit) {
  // The folder itself becomes the guard's root, and the time limit counts from this call.
  EnumFolderFilesBelow(platform::TreeGuard(path), path, deleteSubFolders, timeLimit,
                       PrivacyCleanerMilliseconds());
}

void TPrivacyCleanerBaseItem::EnumFolderFilesBelow(const platform::TreeGuard& guard,
                                                   const std::string& path, bool deleteSubFolders,
                                                   int32_t timeLimit, int64_t start) {
  std::vector<platform::FindData> entries;
  // A true result is an error: a folder that can't be listed is left as it is.
  if (platform::findFiles(platform::joinWinPath(path, "*.*"), entries)) return;
  for (const platform::FindData& e : entries) {
    const std::string full = platform::joinWinPath(path, e.name);
    if (isLink(e.attributes) && isDirectory(e.attributes)) {
      (void)ProgramSettings().ChangeTool().DeleteDirBelow(guard, full, e.id);  // the link only
    } else if (isDirectory(e.attributes)) {
      // Nested calls always delete subfolders and have no time limit. With deleteSubFolders false,
      // "a\b\f" therefore loses f and b while a stays, and the limit is checked only between
      // entries of the top folder.
      EnumFolderFilesBelow(guard, full, true, 0, PrivacyCleanerMilliseconds());
      if (deleteSubFolders) (void)ProgramSettings().ChangeTool().DeleteDirBelow(guard, full, e.id);
    } else {
      bool cancelled = false;
      DeleteCacheFileBelow(guard, full, e.id, cancelled);
    }
    if (timeLimit != 0 && OnPrivacyFileRemovingTooLong) {
      const int64_t seconds = (PrivacyCleanerMilliseconds() - start) / 1000;
      // Whole seconds are compared, and the limit itself is still allowed: with a limit of 10,
      // 10999 ms gives 10 and passes, 11000 ms gives 11 and fires the event. It fires again after
      // each further entry until the handler sets forceDeleteAtOnce, which ends the loop and
      // leaves the remaining entries in place.
      if (seconds > timeLimit) {
        bool forceDeleteAtOnce = false;
        OnPrivacyFileRemovingTooLong(this, seconds, forceDeleteAtOnce);
        if (forceDeleteAtOnce) return;
      }
    }
  }
}

void TPrivacyCleanerBaseItem::DeleteFolderContents(const std::string& path) {
  if (path.empty()) return;
  uint64_t freed = 0;
  emptyFolder(platform::TreeGuard(path), path, freed);
  // Only the space is added here. FFilesRemovedCount does not change and OnPrivacyFileDeleted does
  // not fire, unlike in DeleteCacheFileBelow.
  AddRemovedSpace(static_cast<int64_t>(freed));
}

void TPrivacyCleanerBaseItem::SearchFolders(
    const std::vector<std::string>& folders,
    const std::function<bool(const TFileSearchRec& file)>& onFile) {
  TFileSearchEvents events;
  events.OnNewSearchPath = [this, &folders](TFileSearch&, int index) {
    // Remembers which folder is being searched, so that AddFoundFile, called from onFile, can
    // store it as the file's root.
    FSearchRoot = folders[static_cast<size_t>(index)];
  };
  events.OnMatchFound = [&onFile](TFileSearch&, TFileSearchRec& rec, bool& cancel) {
    // onFile returns true to stop the search, not to accept the file.
    cancel = onFile(rec);
  };
  TFileSearch search(this, false, std::move(events), true, {}, {}, {}, {"*"}, folders);
  search.StarSearch();
}

void TPrivacyCleanerBaseItem::AddFoundFile(const TFileSearchRec& file) {
  FFileList.push_back(file.FilePath + file.FileName);
  // DeleteCacheFile reads this entry back under the same upper-case key. FSearchRoot is only right
  // while SearchFolders is running, so call this method from its callback.
  FFoundBelow[platform::toUpper(FFileList.back())] = {FSearchRoot, file.Id};
  FOccupiedSpace += static_cast<int64_t>(file.Size);
}

TItemRect TPrivacyCleanerBaseItem::WithinAction(IItemCanvas& /*canvas*/,
                                                const TItemRect& /*itemRect*/, int32_t actionNo,
                                                int32_t /*column*/) {
  // Action 0 is the link, the number under which the collection registers FLinkAction. Its
  // rectangle is the one DrawItem stored last.
  return actionNo == 0 ? FLinkRect : kNoActionRect;
}

void TPrivacyCleanerBaseItem::DrawItem(IItemCanvas& canvas, const TItemRect& /*itemRect*/,
                                       const TItemRect& textRect, bool /*fullWidth*/,
                                       int32_t /*column*/) {
  TItemFont& font = canvas.Font();
  font.Name = "Tahoma";
  font.Size = 8;
  font.Style = fontstyle::Bold;
  const std::string name = ItemName();
  canvas.TextOut(textRect.Left, textRect.Top, name);
  // Measured while the bold style is still set; after the reset below, the width would not fit the
  // name as drawn.
  const TItemSize nameSize = canvas.TextExtent(name);
  const std::string link = LinkText();
  font.Style = 0;
  if (link.empty()) return;
  font.Color = kItemLinkColor;
  // The link starts 8 units after the name: with Left at 10 and a name 100 wide, x is 118.
  const int32_t x = textRect.Left + nameSize.cx + 8;
  canvas.TextOut(x, textRect.Top, link);
  const TItemSize linkSize = canvas.TextExtent(link);
  FLinkRect = {x, textRect.Top, x + linkSize.cx, textRect.Top + linkSize.cy};
}

// ---- TPrivacyCleanerTest_SQLiteSupport ---------------------------------------------------------

bool TPrivacyCleanerTest_SQLiteSupport::VacuumDatabase(const std::string& fileName) {
  // The database is opened inside the try block, so a file that can't be opened gives false just
  // like a failed VACUUM, which rebuilds the file without its free pages.
  try {
    TSQLiteDatabase db(fileName);
    db.ExecSQL("VACUUM;");
    return true;
  } catch (...) {
    return false;
  }
}

// ---- TPrivacyCleanerItems ----------------------------------------------------------------------

TPrivacyCleanerItems::TPrivacyCleanerItems(IToolProgress* toolProgress)
    : TtalvoItemsFound([](TtalvoItemsFound* c) -> std::unique_ptr<TtalvoItemFound> {
        // The factory is called with this collection itself, so the static_cast holds. A pending_
        // function, when set, decides the class of the new item.
        auto* self = static_cast<TPrivacyCleanerItems*>(c);
        if (self->pending_) return self->pending_(c);
        return std::make_unique<TPrivacyCleanerBaseItem>(c);
      }),
      FToolProgressIntf(toolProgress) {
  FLinkAction.OnExecute = [](void* sender) {
    // A void pointer must be cast back to the type it was made from, here TtalvoItemFound, before
    // dynamic_cast can test for the derived class.
    if (auto* test = dynamic_cast<TPrivacyCleanerBaseItem*>(static_cast<TtalvoItemFound*>(sender)))
      test->DoOnLinkClick();
  };
  SetAction(0, &FLinkAction);
}

TPrivacyCleanerItems::~TPrivacyCleanerItems() {
  // The items are cleared here, while this object is still a TPrivacyCleanerItems. In the base
  // destructor the dynamic_cast in Tests() would no longer find the class.
  Clear();
  FToolProgressIntf = nullptr;
}

int32_t TPrivacyCleanerItems::MaxItemFullNameWidth() {
  // 400 is the least width, so an empty collection gives 400 too.
  int32_t width = 400;
  for (int32_t i = 0; i < Count(); ++i)
    if (TPrivacyCleanerBaseItem* test = GetItem(i))
      width = std::max(width, test->GetItemFullNameWidth());
  return width;
}

std::string TPrivacyCleanerItems::GetGroupName(int32_t groupId) {
  return PrivacyCleanerTestGroupName(static_cast<TPrivacyCleanerTestGroup>(groupId));
}

int32_t TPrivacyCleanerItems::GetItemHeight(int32_t level, int32_t indexParent, int32_t index) {
  // Rows of level 0 are 40 high, and GetVertAlign gives half of that, 20; change the two together.
  // Deeper levels keep the base class values.
  return level == 0 ? 40 : TtalvoItemsFound::GetItemHeight(level, indexParent, index);
}

int32_t TPrivacyCleanerItems::GetVertAlign(int32_t level, int32_t indexParent, int32_t index) {
  return level == 0 ? 20 : TtalvoItemsFound::GetVertAlign(level, indexParent, index);
}

void TPrivacyCleanerItems::CustomizeFont(int32_t level, int32_t indexParent, int32_t index,
                                         IItemCanvas& canvas, int32_t column) {
  if (level != 0) {
    TtalvoItemsFound::CustomizeFont(level, indexParent, index, canvas, column);
    return;
  }
  // Level 0 uses size 9, one more than the size 8 that DrawItem sets for the items.
  TItemFont& font = canvas.Font();
  font.Name = "Tahoma";
  font.Size = 9;
  font.Style = fontstyle::Bold;
}

}  // namespace nimbrel
