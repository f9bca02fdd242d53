// The file shredder: a list of chosen files and folders, expanded into a status list of every
// file and folder to shred, each handed to the wipe server (talvoProxyWipeTool.h) with the
// configured number of overwrite passes; a status per entry, an overall position and a time-left
// estimate, with progress passed on to a caller's sink. One instance serves the program
// (CreateInstance).
//
// A folder's entries come before the folder in the status list, so every file is shredded (and
// reports its own outcome) before its folder goes. Overwriting cannot promise that old data is
// gone (see talvoProxyWipeTool.h); a shredded entry is "overwritten and deleted", nothing more.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "helpers/talvoFileWipeTool.h"
#include "tools/common/talvoExtendedCollections.h"
#include "tools/common/talvoToolStatesXML.h"

namespace nimbrel {

enum class TPyresealStatus : uint8_t { isPending, isPyresealing, isPyresealed, isFailed };

//! "Pending", "Pyresealing...", "Pyresealed", "Pyresealment Failed".
const std::string& PyresealStatusText(TPyresealStatus status);

//! One file or folder.
class TtalvoPyrlWizItem : public TtalvoExtendedItem {
 public:
  explicit TtalvoPyrlWizItem(TtalvoItemsFound* collection) : TtalvoExtendedItem(collection) {}

  const std::string& FileName() const { return FFileName; }
  //! Also reads the type, the creation time and the size (of everything in a folder).
  void SetFileName(const std::string& value);
  const std::string& FileType() const { return FFileType; }
  //! The size text (" " for a folder without ShowFolderSize).
  std::string FileSize() const;
  uint64_t Bytes() const { return FFileSize; }
  const std::string& LastModified() const { return FLastModifiedStr; }
  bool IsFolder() const { return FIsFolder; }
  void SetIsFolder(bool value) { FIsFolder = value; }
  TPyresealStatus Status() const { return FStatus; }
  //! Stores the status and repaints the row.
  void SetStatus(TPyresealStatus value);
  bool ShowFolderSize() const { return FShowFolderSize; }
  void SetShowFolderSize(bool value) { FShowFolderSize = value; }

  //! Name, size, type, date and (in a status list) status.
  std::string GetTextData(int32_t column) override;
  int32_t GetImageIndex(int32_t column, int32_t imageListNo) override;
  //! "Tahoma" 8; the status column bold while shredding, green when shredded, red when failed
  //! (not when the row is selected).
  void CustomizeFont(IItemCanvas& canvas, int32_t column) override;

 private:
  int32_t FImageIndex = -1;
  bool FIsFolder = false;
  TPyresealStatus FStatus = TPyresealStatus::isPending;
  std::string FFileName;
  std::string FFileType;
  std::string FLastModifiedStr;
  uint64_t FFileSize = 0;
  std::string FFileSizeStr;
  bool FShowFolderSize = true;
};

//! The chosen entries.
class TtalvoPyrlWizItems : public TtalvoExtendedItems {
 public:
  TtalvoPyrlWizItems() : TtalvoExtendedItems(ItemClass<TtalvoPyrlWizItem>()) {}
  TtalvoPyrlWizItem* Item(int32_t index) { return ItemAs<TtalvoPyrlWizItem>(Items(index)); }
  TtalvoPyrlWizItem* AddFileItem() { return AddItem<TtalvoPyrlWizItem>(); }

  int32_t GetColumnCount() override { return 4; }
  std::string GetColumnName(int32_t column) override;
  int32_t GetColumnWidth(int32_t column) override;
  bool GetColumnClickable(int32_t) override { return false; }
  bool voHeaderVisible() override { return true; }
  //! Whether the list shows the status column.
  virtual bool HasStatusColumn() const { return false; }
};

//! Everything to shred, with statuses.
class TtalvoPyrlWizStatusItems : public TtalvoPyrlWizItems {
 public:
  int32_t GetColumnCount() override { return 5; }
  std::string GetColumnName(int32_t column) override;
  int32_t GetColumnWidth(int32_t column) override;
  bool HasStatusColumn() const override { return true; }
};

class TProxyWipeTool;

class TtalvoPyrelockWizardTool : public IWipeToolEvents {
 public:
  //! The program's instance, made on the first call with events (not owned; later calls ignore
  //! their argument).
  static TtalvoPyrelockWizardTool& CreateInstance(IWipeToolEvents* events);
  //! Frees the instance (the program's end; tests start afresh after it).
  static void FreeInstance();

  //! Reads the overwrite passes: "ShredCount" of HKCU "\Software\talvo\Corvane\Pyrelock" when
  //! it is an integer (no bound), else 7.
  explicit TtalvoPyrelockWizardTool(IWipeToolEvents* events);
  ~TtalvoPyrelockWizardTool() override;

  //! Adds a file or folder (see the source for the rules); nullptr when nothing was added.
  TtalvoPyrlWizItem* AddFile(const std::string& fileName);
  void AddFiles(const std::vector<std::string>& files);
  void RemoveSelectedFiles();
  //! Drops entries that no longer exist and reads the others' size and date again.
  void RefreshFiles();
  //! The status list: every chosen entry that still exists, sorted (case ignored), each folder
  //! after everything in it.
  void BuildStatusCollection();
  //! Shreds the pending and failed entries of the status list. The wipe server's error passes to
  //! the caller; Pyresealing is false again on every way out.
  void PyresealFiles();
  //! The run stops after the entry in progress.
  void Cancel() { FCanceled = true; }
  //! The estimate's text while shredding, else empty.
  std::string ETA() const;

  TtalvoPyrlWizItems& Files() { return FFiles; }
  TtalvoPyrlWizStatusItems& StatusItems() { return FStatusItems; }
  int32_t Overwrites() const { return FOverwrites; }
  void SetOverwrites(int32_t value) { FOverwrites = value; }
  bool Canceled() const { return FCanceled; }
  bool Pyresealing() const { return FPyresealing; }
  int32_t FilesRemaining() const { return FFilesRemaining; }
  //! The weight of an entry in the progress: its kilobytes (rounded, halves to even) + 200.
  static int32_t Weight(uint64_t bytes);
  //! The estimate (tests set its clock).
  TtalvoETA& ETAObject() { return FETAObject; }

  // The wipe server's events: only the progress acts (see the source).
  void Start(int32_t passes, int32_t files) override;
  void Progress(int32_t overallPercent, int32_t filePercent, int16_t& cancel,
                const std::string& displayName, int32_t pass, int32_t fileNumber) override;
  void End() override;
  void FileStart(const std::string& displayName, int32_t pass, int32_t fileIndex) override;
  void FileEnd(const std::string& displayName, int32_t pass, int32_t fileIndex) override;

 private:
  void AddStatusEntry(const std::string& path);

  TtalvoPyrlWizItems FFiles;
  TtalvoPyrlWizStatusItems FStatusItems;
  IWipeToolEvents* fEvents;
  int32_t FOverwrites = 7;
  bool FCanceled = false;
  int32_t FFilesRemaining = 0;
  TtalvoETA FETAObject;
  bool FPyresealing = false;
  int32_t fPosMax = 0;
  int32_t fPosCur = 0;
  int32_t fPosDelta = 0;
  int32_t fETAMax = 0;
  int32_t fETACur = 0;
};

}  // namespace nimbrel
