// Activity-log event and action kinds, and the action records a tool hands to the log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace nimbrel {

//! Event and action kinds of the activity log, numbered from 0.
enum class TLogActionType : uint8_t {
  tlgetNone,
  tlgetOpenTool,
  tlgetOpenToolScheduled,
  tlgetExitTool,
  tlgetExitToolScheduled,
  tlgetStartCustomSearch,
  tlgetStartQuickSearch,
  tlgetStartDeepSearch,
  tlgatNone,
  tlgatFileDeleted,
  tlgatFolderDeleted,
  tlgatShortcutChanged,
  tlgatRegistryKeyDeleted,
  tlgatRegistryValueDeleted,
  tlgatRegistryValueChanged,
  tlgatIniFileChanged,
  tlgatTextFileChanged,
  tlgatToolActions,
};

//! IChangeAction: an activity-log record (shared: the log keeps what it is handed).
class IChangeAction {
 public:
  virtual ~IChangeAction() = default;
};
using IChangeActionPtr = std::shared_ptr<IChangeAction>;

class TChangeAction : public IChangeAction {};
class TChangeActionNoUndo : public TChangeAction {};

class TChangeActionWithUndo : public TChangeAction {
 public:
  TChangeActionWithUndo() = default;
  TChangeActionWithUndo(std::string undoArch, int32_t undoId)
      : UndoAcrh(std::move(undoArch)), UndoId(undoId) {}
  std::string UndoAcrh;  //!< the undo archive
  int32_t UndoId = 0;    //!< the entry in the undo archive
};

class TDeleteFileActionClass : public TChangeActionWithUndo {
 public:
  TDeleteFileActionClass(int64_t fileSize, std::string fileName, std::string undoArch,
                         int32_t undoId)
      : TChangeActionWithUndo(std::move(undoArch), undoId),
        FileSize(fileSize),
        Filename(std::move(fileName)) {}
  int64_t FileSize = 0;
  std::string Filename;
};

class TDeleteDirActionClass : public TChangeActionWithUndo {
 public:
  TDeleteDirActionClass(std::string dirName, std::string undoArch, int32_t undoId)
      : TChangeActionWithUndo(std::move(undoArch), undoId), DirName(std::move(dirName)) {}
  std::string DirName;
};

class TCompleteDiskDefragActionClass : public TChangeActionNoUndo {
 public:
  TCompleteDiskDefragActionClass(std::string drive, char16_t driveLetter, int64_t filesDefragmented)
      : Drive(std::move(drive)), DriveLetter(driveLetter), FilesDefragmented(filesDefragmented) {}
  std::string Drive;
  char16_t DriveLetter = 0;
  int64_t FilesDefragmented = 0;
};

class TCompleteDiskDataDefragActionClass : public TCompleteDiskDefragActionClass {
 public:
  TCompleteDiskDataDefragActionClass(std::string drive, char16_t driveLetter,
                                     int64_t filesDefragmented, int64_t filesDataDefragmented)
      : TCompleteDiskDefragActionClass(std::move(drive), driveLetter, filesDefragmented),
        FilesDataDefragmented(filesDataDefragmented) {}
  int64_t FilesDataDefragmented = 0;
};

class TCompleteMemoryDefragActionClass : public TChangeActionNoUndo {
 public:
  explicit TCompleteMemoryDefragActionClass(int64_t memoryRecovered)
      : MemoryRecovered(memoryRecovered) {}
  int64_t MemoryRecovered = 0;
};

class TStartupItemRepairedClass : public TChangeActionWithUndo {};

//! What the activity log asks the security optimizer: the number of its findings.
class ILogSecurityOptInfo {
 public:
  virtual ~ILogSecurityOptInfo() = default;
  virtual int32_t GetSecurityProblemCount() = 0;
};

}  // namespace nimbrel
