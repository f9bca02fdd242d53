// The change-tracking facade: every change a tool makes, every activity-log entry, every stored
// result list and statistics record goes through TtalvoChangeToolWrapper, reached as
// ProgramSettings().ChangeTool(). No change-tracking (undo) server exists in this program, so:
//   - registry, file, folder, shortcut and text changes are carried out directly, at once, and
//     nothing about them is kept (no undo data: ChangeMethod always answers rmNone);
//   - every server-bound call answers its empty default: nothing is logged, stored or loaded.
// This header also holds IDBEnumerator, the table view through which a result list presents
// itself to the facade's collection storage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/talvoRegistryTools.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "tools/common/CVNCommonTypes.h"
#include "tools/common/talvoLogsToolDefs.h"
#include "tools/common/talvoVariant.h"

namespace nimbrel {

//! How a removal is carried out.
enum class TtalvoChangeMethod : uint8_t {
  rmNone,
  rmDelete,
  rmSaveUndoInformation,
  rmMoveToRecycleBin,
  rmMoveToPyrelock,
  rmPyresealImmediately,
  rmStoreUndoInformation
};

//! Field type codes of stored tables.
enum class TFieldType : int32_t {
  ftInteger = 3,
  ftFloat = 6,
  ftDateTime = 11,
  ftBlob = 15,
  ftFixedChar = 23,
  ftWideString = 24,
  ftLargeint = 25
};

//! The table view of a stored result list. A field index outside 0 .. GetFieldCount() - 1
//! raises "Collection field index out of bounds (n)"; a field access while the current record is
//! outside the list raises "Collection current item index out of bounds (n)".
class IDBEnumerator {
 public:
  virtual ~IDBEnumerator() = default;
  virtual std::string GetTableName() = 0;
  virtual int32_t GetFieldCount() = 0;
  virtual std::string GetFieldName(int32_t index) = 0;
  virtual TFieldType GetFieldType(int32_t index) = 0;
  virtual int32_t GetFieldSize(int32_t index) = 0;
  virtual TtalvoVariant GetFieldValue(int32_t index) = 0;
  virtual void SetFieldValue(int32_t index, const TtalvoVariant& value) = 0;
  virtual int32_t GetKeyFieldIndex() = 0;
  virtual int32_t GetRecordCount() = 0;
  virtual int32_t GetCurrentRecordNo() = 0;
  //! Sets the end flag when value >= the record count; stores value clamped to -1 .. count - 1.
  virtual void SetCurrentRecordNo(int32_t value) = 0;
  virtual bool Eof() = 0;
  virtual bool IsEmpty() = 0;
  virtual void Clear() = 0;
  virtual void AppendRecord() = 0;
  virtual void First() = 0;
  virtual void Next() = 0;
};

//! Raised by IDBEnumerator implementations for bad indexes.
class EDBEnumeratorError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};
[[noreturn]] void RaiseFieldIndexOutOfBounds(int32_t index);
[[noreturn]] void RaiseCurrentItemOutOfBounds(int32_t index);

//! Progress of stored-collection loading and saving.
class IDBEnumeratorProgress {
 public:
  virtual ~IDBEnumeratorProgress() = default;
  virtual void Start() = 0;
  virtual void End() = 0;
  virtual void Step(int32_t position, int32_t max, const std::string& msg, bool& cancel) = 0;
};

//! The values of one stored row.
class IDBRowValuesEnumerator {
 public:
  virtual ~IDBRowValuesEnumerator() = default;
  virtual bool HasValues() = 0;
  virtual int32_t GetValueCount() = 0;
  virtual TtalvoVariant GetValue(int32_t index) = 0;
};

class IDBOnItemAddEvents {
 public:
  virtual ~IDBOnItemAddEvents() = default;
  virtual void DBOnItemAddToCollection(IDBEnumerator* collection, IDBRowValuesEnumerator* row,
                                       bool& itemAdded) = 0;
};

//! The shortcut fields ChangeShortcutData replaces.
struct TShortcutData {
  std::string Description;
  std::string IconPath;
  std::string TargetPath;
  std::string WorkingDirectory;
  std::string Arguments;
  int32_t IconIndex = 0;
  int32_t ShowCommand = 1;  // SW_SHOWNORMAL; 7 SW_SHOWMINNOACTIVE, 3 SW_SHOWMAXIMIZED
};

class TtalvoChangeToolWrapper {
 public:
  TtalvoChangeToolWrapper() = default;

  bool LibraryAvailable = true;
  //! Files in use met by the last change group; kept empty without the server.
  std::vector<std::string> InUseFiles;

  // ---- Changes carried out directly (true on success) -------------------------------------------
  bool AddRegistryValue(HKEY root, std::string_view keyPath, std::string_view valueName,
                        uint32_t valueType, std::string_view data, bool use64BitView);
  bool ChangeRegistryValueData(HKEY root, std::string_view keyPath, std::string_view valueName,
                               uint32_t valueType, std::string_view data, bool use64BitView);
  //! Deletes keyPath\keyName with its subkeys (keyName may be empty: keyPath itself). A root key
  //! itself is never deleted.
  bool DeleteRegistryKey(HKEY root, std::string_view keyPath, std::string_view keyName,
                         bool use64BitView);
  bool DeleteRegistryValue(HKEY root, std::string_view keyPath, std::string_view valueName,
                           bool use64BitView);
  bool RenameRegistryKey(HKEY root, std::string_view keyPath, std::string_view oldName,
                         std::string_view newName);
  bool RenameRegistryValue(HKEY root, std::string_view keyPath, std::string_view oldName,
                           std::string_view newName, bool use64BitView);
  //! Deletes a folder with its content. Links inside are removed as links; a folder that is
  //! itself a link loses only the link; a drive root is refused.
  bool DeleteDir(std::string_view folder);
  //! DeleteDir through a guard (platform::TreeGuard, docs/machine.md): the folder and every entry
  //! below it must lie below the guard's root, and the folder be the one seen when seen is
  //! known. freedBytes, when given, receives the sizes of the files removed.
  bool DeleteDirBelow(const platform::TreeGuard& guard, std::string_view folder,
                      const platform::FileId& seen = {}, uint64_t* freedBytes = nullptr);
  //! Clears the file's attributes, then deletes it. A link is deleted as a link (its target is
  //! left alone, attributes included).
  bool DeleteFile(std::string_view fileName, bool isShortcut = false);
  //! DeleteFile through a guard: false, the file untouched, when it lies outside the guard's root
  //! or is not the file seen. freedBytes, when given, receives the size of the file removed, as
  //! it was when it was removed.
  bool DeleteFileBelow(const platform::TreeGuard& guard, std::string_view fileName,
                       const platform::FileId& seen = {}, uint64_t* freedBytes = nullptr);
  //! When the file exists: loads the shortcut, sets the new values, saves it; true. False when
  //! the file does not exist. A shortcut that cannot be read raises std::runtime_error.
  bool ChangeShortcutData(std::string_view fileName, const TShortcutData& oldData,
                          const TShortcutData& newData);
  //! Replaces oldText standing at the 1-based character position oldTextPosition of the file's
  //! text (as stored, line endings included) by newText; an empty oldText inserts. True when
  //! the change was written; false (and nothing written) when the file does not exist or the
  //! old text does not stand there. The file keeps its encoding (ANSI, UTF-8 with or without
  //! byte-order mark, UTF-16LE with mark) and line endings, and is replaced through a temporary
  //! file and a rename. newTextPosition is not used.
  bool ChangeTextFileContent(std::string_view fileName, std::string_view oldText,
                             std::string_view newText, int32_t oldTextPosition,
                             int32_t newTextPosition);

  // ---- Server-bound calls: empty defaults
  // ---------------------------------------------------------
  void BeginChange() { InUseFiles.clear(); }
  void EndChange() {}
  void BeginUpdate() {}
  void EndUpdate() {}
  void BeginUpdateLog() {}
  void EndUpdateLog() {}
  //! The tool's id when toolInfo is given, else 0.
  int32_t BeginLog(IProvideToolInfo* toolInfo, bool setAsPowerId);
  void LogEvent(TLogActionType /*eventId*/) {}
  void LogAction(const IChangeActionPtr& /*actionData*/) {}
  void LogCacheFilesCleaned(int64_t /*items*/) {}
  void LogHistoryRecordsCleaned(int64_t /*items*/) {}
  bool LoadCollection(IDBEnumerator* /*collection*/, bool /*autoClearCollection*/,
                      IDBEnumeratorProgress* /*progress*/, IDBOnItemAddEvents* /*onItemAdd*/) {
    return false;
  }
  bool SaveCollection(IDBEnumerator* /*collection*/, const std::string& /*customData*/,
                      bool /*autoClearTable*/, IDBEnumeratorProgress* /*progress*/) {
    return false;
  }
  void DeleteCollectionItem(IDBEnumerator* /*collection*/, const TtalvoVariant& /*key*/) {}
  //! False: no store keeps collections, so no caller need compute the keys of their rows.
  bool StoresCollections() const { return false; }
  void EmptyCollectionStorage(IDBEnumerator* /*collection*/) {}
  //! False: nothing stored; the out values keep what they held.
  bool LoadCollectionStatistics(IDBEnumerator* /*collection*/, int32_t& /*recordCount*/,
                                TDateTime& /*recordDate*/, std::string& /*customData*/) {
    return false;
  }
  bool LoadStatisticsByName(std::string_view /*name*/, int32_t& /*recordCount*/,
                            TDateTime& /*recordDate*/, std::string& /*customData*/) {
    return false;
  }
  bool SaveStatisticsByName(std::string_view /*name*/, TDateTime /*recordDate*/, int32_t /*count*/,
                            const std::string& /*customData*/) {
    return false;
  }
  bool UpdateToolDurationTime(std::string_view /*toolId*/, int32_t, int32_t, int32_t, int32_t) {
    return false;
  }
  bool RetrieveToolDurationTime(std::string_view /*toolId*/, int32_t& /*scan*/,
                                int32_t& /*deepScan*/, int32_t& /*remove*/,
                                int32_t& /*removeUndo*/) {
    return false;
  }
  //! No undo database and no activity log exist.
  void* Undo() const { return nullptr; }
  void* LogsTool() const { return nullptr; }
  //! Always rmNone: no change keeps undo data, whatever a tool asks for.
  TtalvoChangeMethod ChangeMethod() const { return TtalvoChangeMethod::rmNone; }
  void SetChangeMethod(TtalvoChangeMethod /*value*/) {}
  const std::string& Toolname() const { return toolname_; }
  void SetToolname(std::string value) { toolname_ = std::move(value); }
  void SetConsolidate(bool /*value*/) {}
  bool ChangeCancelled() const { return false; }

 private:
  std::string toolname_;
};

class TtalvoProgramSettings {
 public:
  TtalvoProgramSettings();
  ~TtalvoProgramSettings();
  TtalvoProgramSettings(const TtalvoProgramSettings&) = delete;
  TtalvoProgramSettings& operator=(const TtalvoProgramSettings&) = delete;

  TtalvoChangeToolWrapper& ChangeTool() { return *changeTool_; }
  bool COMServerMode = false;
  void LoadSettings() {}
  void SaveSettings() {}

 private:
  std::unique_ptr<TtalvoChangeToolWrapper> changeTool_;
};

//! The one program settings object of the process.
TtalvoProgramSettings& ProgramSettings();

}  // namespace nimbrel
