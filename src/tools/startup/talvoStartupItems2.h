// The startup-items engine: one class per place Windows starts programs from (a "source"), all
// derived from TtalvoStartupItemBase. A source's Scan hands each entry it finds to a callback;
// an entry can be started, stopped, disabled and enabled, deleted, blocked, written to XML and
// recreated from it.
//
// Class operations (what the source is: its root key, key path, names, reference kind, its
// scan) are virtual const members answered by every object of the class; TtalvoStartupItemClass
// names a class and keeps one object of it to ask them of (Proto), so code can pass classes
// around as the sources do ("the class of the entries to create").
//
// Units: this file (the base, the shared checks, the XML recreation), talvoStartupItemsRegistry
// (registry values, delayed start, the Run keys, known libraries), talvoStartupItemsFiles
// (Startup folders, batch files), talvoStartupItemsIE, talvoStartupItemsWinlogon,
// talvoStartupItemsServices, and talvoStartupSources (every source in order).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "platform/registry/registry_types.h"
#include "tools/startup/talvoFileSummary.h"

namespace nimbrel {

using platform::HKEY;

//! A Delphi-style set of a small enumeration (bit n for ordinal n).
template <typename E>
class TEnumSet {
 public:
  constexpr TEnumSet() = default;
  constexpr TEnumSet(std::initializer_list<E> items) {
    for (E e : items) Include(e);
  }
  constexpr bool Contains(E e) const { return (bits_ & bit(e)) != 0; }
  constexpr void Include(E e) { bits_ |= bit(e); }
  constexpr void Exclude(E e) { bits_ &= ~bit(e); }
  constexpr void Exclude(std::initializer_list<E> items) {
    for (E e : items) Exclude(e);
  }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr uint32_t Bits() const { return bits_; }
  static constexpr TEnumSet FromBits(uint32_t bits) {
    TEnumSet s;
    s.bits_ = bits;
    return s;
  }
  constexpr bool operator==(const TEnumSet&) const = default;

 private:
  static constexpr uint32_t bit(E e) { return 1u << static_cast<uint32_t>(e); }
  uint32_t bits_ = 0;
};

enum class TtalvoStartupItemAllowedAction : uint8_t {
  aaEnable,
  aaDisable,
  aaStart,
  aaStop,
  aaRestart,
  aaPause,
  aaContinue,
  aaDelay,
  aaMove,
  aaDelete,
  aaBlock
};
using TtalvoStartupItemAllowedActions = TEnumSet<TtalvoStartupItemAllowedAction>;

enum class TtalvoStartupItemStatus : uint8_t {
  isDisabled,
  isRunning,
  isPaused,
  isDelayed,
  isBlocked,
  isInvalid  //!< the entry's file does not exist
};
using TtalvoStartupItemStatuses = TEnumSet<TtalvoStartupItemStatus>;

//! The kind of an entry, one per class; the ordinals take part in the optimizer's identities.
enum class TStartupReferenceType : uint8_t {
  stRefItemFile,
  stRefItemFolder,
  stRefUserFolder,
  stRefCommonFolder,
  stRefBAT,
  stRefBATAutoExec,
  stRefBATConfig,
  stRefBATWinstart,
  stRefRegistry,
  stRefRegistryDelayable,
  stRefCURun,
  stRefCURunOnce,
  stRefLMRun,
  stRefLMRunOnce,
  stRefLMRunOnceEx,
  stRefLMRunServices,
  stRefLMRunServicesOnce,
  stRefWinlogon,
  stRefWinlogonShell,
  stRefWinlogonUIHost,
  stRefWinlogonUserInit,
  stRefBootExecute,
  stRefIE,
  stRefIEBrowserExtension,
  stRefIEToolbar,
  stRefIEToolbarCU,
  stRefIEToolbarLM,
  stRefIEBHO,
  stRefIEMenuExt,
  stRefLibrary,
  stRefExcluded,
  stRefService,
  stRefSVCHostService
};

//! The service start types (every entry has one; only services use all five).
enum class TJclServiceStartType : uint8_t { sstBoot, sstSystem, sstAuto, sstDemand, sstDisabled };

//! What the operations raise; the message is one of the texts below, naming the entry.
class EtalvoStartupItem : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! The message texts (%s is the entry's name).
namespace startuptext {
inline constexpr const char* EnableNotAllowed =
    "Enabling of the \"%s\" startup item is not allowed.";
inline constexpr const char* DisableNotAllowed =
    "Disabling of the \"%s\" startup item is not allowed.";
inline constexpr const char* StartNotAllowed =
    "Starting of the \"%s\" startup item is not allowed.";
inline constexpr const char* StopNotAllowed = "Stopping of the \"%s\" startup item is not allowed.";
inline constexpr const char* RestartNotAllowed =
    "Restarting of the \"%s\" startup item is not allowed.";
inline constexpr const char* PauseNotAllowed = "Pausing of the \"%s\" startup item is not allowed.";
inline constexpr const char* ContinueNotAllowed =
    "Continuing of the \"%s\" startup item is not allowed.";
inline constexpr const char* MoveNotAllowed = "Moving of the \"%s\" startup item is not allowed.";
inline constexpr const char* DeleteNotAllowed =
    "Deleting of the \"%s\" startup item is not allowed.";
inline constexpr const char* BlockNotAllowed =
    "Blocking of the \"%s\" startup item is not allowed.";
inline constexpr const char* ProcessUnavailable = "Process \"%s\" is unavailable now.";
inline constexpr const char* OperationFailed = "Unable to complete the operation for \"%s\".";
}  // namespace startuptext

//! text with its first "%s" replaced by name.
std::string FormatStartupText(std::string_view text, std::string_view name);

class TtalvoStartupItemBase;
class TtalvoStartupItemClassRef;
//! A class of entries.
using TtalvoStartupItemClass = const TtalvoStartupItemClassRef*;

//! Receives a new entry (and owns it from then on); clearing findNext ends the scan.
using TtalvoStartupNewItemEvent =
    std::function<void(std::unique_ptr<TtalvoStartupItemBase> newItem, bool& findNext)>;
//! Progress of a long operation; the operations never read isCancelled.
using TtalvoProgressCallback =
    std::function<void(uint16_t maxPos, uint16_t currPos, bool& isCancelled)>;

//! A class of entries: its name, a factory, and one object of it for the class operations.
class TtalvoStartupItemClassRef {
 public:
  using Factory = std::unique_ptr<TtalvoStartupItemBase> (*)();
  TtalvoStartupItemClassRef(std::string_view className, Factory factory);
  ~TtalvoStartupItemClassRef();
  TtalvoStartupItemClassRef(const TtalvoStartupItemClassRef&) = delete;
  TtalvoStartupItemClassRef& operator=(const TtalvoStartupItemClassRef&) = delete;

  const std::string& ClassName() const { return name_; }
  std::unique_ptr<TtalvoStartupItemBase> Create() const { return factory_(); }
  //! The object the class operations are asked of.
  const TtalvoStartupItemBase& Proto() const;
  //! The class's Scan.
  void Scan(const TtalvoStartupNewItemEvent& onNewItem, std::string_view remoteMachineName) const;

 private:
  std::string name_;
  Factory factory_;
  mutable std::unique_ptr<TtalvoStartupItemBase> proto_;
};

//! The class of T (T::kClassName names it).
template <typename T>
TtalvoStartupItemClass StartupItemClassOf() {
  static const TtalvoStartupItemClassRef ref(
      T::kClassName,
      []() -> std::unique_ptr<TtalvoStartupItemBase> { return std::make_unique<T>(); });
  return &ref;
}

//! Declares the class members every concrete entry class has.
#define NIMBREL_STARTUP_ITEM_CLASS(T)                                       \
 public:                                                                    \
  static constexpr const char* kClassName = #T;                             \
  static TtalvoStartupItemClass Class() { return StartupItemClassOf<T>(); } \
  TtalvoStartupItemClass ClassType() const override { return Class(); }

class TtalvoStartupItemBase {
 public:
  TtalvoStartupItemBase();
  virtual ~TtalvoStartupItemBase();
  TtalvoStartupItemBase(const TtalvoStartupItemBase&) = delete;
  TtalvoStartupItemBase& operator=(const TtalvoStartupItemBase&) = delete;

  //! The entry's class.
  virtual TtalvoStartupItemClass ClassType() const = 0;

  // ---- Class operations -------------------------------------------------------------------
  virtual HKEY GetRootKey() const { return 0; }
  virtual std::string GetDisabledKeyPath() const { return {}; }
  virtual std::string GetInternalName() const { return "talvoStartupItemBase"; }
  virtual std::string GetDescription() const { return {}; }
  virtual std::string GetSourceDisplayName() const { return {}; }
  virtual std::string GetSourceName() const { return {}; }
  virtual TStartupReferenceType GetReferenceType() const = 0;
  //! Lists the source's entries, each handed to onNewItem; nothing without a callback.
  virtual void Scan(const TtalvoStartupNewItemEvent& onNewItem,
                    std::string_view remoteMachineName) const = 0;

  // ---- Data -------------------------------------------------------------------------------
  const std::string& RemoteMachineName() const { return FRemoteMachineName; }
  void SetRemoteMachineName(std::string_view name) { FRemoteMachineName = name; }
  TtalvoFileSummary& FileSummary() { return FFileSummary; }
  const TtalvoFileSummary& FileSummary() const { return FFileSummary; }
  //! Where the entry is registered, as the source shows it.
  virtual std::string GetReference() const { return FReference; }
  const std::string& ReferenceField() const { return FReference; }
  void SetReference(std::string_view reference) { FReference = reference; }
  TStartupReferenceType ReferenceType() const { return GetReferenceType(); }
  TtalvoStartupItemAllowedActions& AllowedActions() { return FAllowedActions; }
  const TtalvoStartupItemAllowedActions& AllowedActions() const { return FAllowedActions; }
  TtalvoStartupItemStatuses& Statuses() { return FStatuses; }
  const TtalvoStartupItemStatuses& Statuses() const { return FStatuses; }
  bool Has(TtalvoStartupItemStatus s) const { return FStatuses.Contains(s); }
  bool Allows(TtalvoStartupItemAllowedAction a) const { return FAllowedActions.Contains(a); }
  TJclServiceStartType StartupMode() const { return FStartupMode; }
  void SetStartupMode(TJclServiceStartType mode) { FStartupMode = mode; }
  const std::string& FileName() const { return FFileSummary.FileName(); }
  const std::string& Params() const { return FFileSummary.FileParams(); }
  //! The file name without its folder ("/" read as "\" for a link).
  std::string ProperFileName() const;
  //! The folder of the file name with its trailing delimiter.
  std::string Location() const;
  int32_t CategoryID() const { return FCategoryID; }
  int64_t BVAItemID() const { return FBVAItemID; }
  const std::string& Category() const { return FCategory; }
  const std::string& LookupInfo() const { return FLookupInfo; }
  void SetLookupInfo(std::string_view text) { FLookupInfo = text; }
  bool LookupLoaded() const { return FLookupInfo != kNoLookup; }
  const std::string& IDHash() const { return FIDHash; }
  void SetIDHash(std::string_view hash) { FIDHash = hash; }
  bool UpdatedFromProfile() const { return FUpdatedFromProfile; }

  static constexpr std::string_view kNoLookup = "<[no]>";

  // ---- Operations -------------------------------------------------------------------------
  void UpdateLookupInfo(int32_t categoryID, int64_t bvaItemID, std::string_view category,
                        std::string_view categoryDescr, std::string_view lookupInfo,
                        bool isDangerous);
  virtual void SetProperties(std::string_view remoteMachineName, std::string_view fullCommandLine,
                             std::string_view reference, int32_t categoryID,
                             std::string_view category, std::string_view lookupInfo,
                             TJclServiceStartType startupMode,
                             TtalvoStartupItemAllowedActions allowedActions,
                             TtalvoStartupItemStatuses statuses, std::string_view idHash);

  virtual void Enable() = 0;
  virtual void Disable() = 0;
  virtual void Start(const TtalvoProgressCallback& progress = {});
  virtual void Stop(const TtalvoProgressCallback& progress = {});
  virtual void Restart(const TtalvoProgressCallback& progress = {});
  virtual void Delete();
  virtual void DeleteAndBlock();
  virtual void Block();
  virtual void OpenFileProperties();
  virtual void OpenLocation();
  virtual void OpenReference();
  virtual void AskGoogle();
  //! Appends the entry's elements to node (nothing for an empty node); errors end it silently.
  virtual void SaveToXMLNode(pugi::xml_node node);

  //! Recreates an entry of the right class from its XML form and hands it to onNewItem.
  static void NewItemFromXMLNode(pugi::xml_node node, const TtalvoStartupNewItemEvent& onNewItem);
  //! Makes the live system match one stored entry (profile restore).
  static void NewEntryFromXMLNode(pugi::xml_node node);

  //! The common end of a source's scan for one entry: for the local computer isInvalid when the
  //! file is missing, else isRunning when its program runs (or, with runningByFile, when the
  //! file exists); the identity hash of hashText; the start actions removed for a file that is
  //! no program.
  void FinishScan(std::string_view hashText, bool local, bool runningByFile = false);
  //! The same with the identity hash of the parts joined.
  void FinishScan(std::initializer_list<std::string_view> hashParts, bool local,
                  bool runningByFile = false);
  //! The identity hash of hashText (or of the parts joined). While a class's scan lists its
  //! entries (TtalvoStartupItemClassRef::Scan) the text is kept and digested, with those of
  //! the entries listed next to it, before the entry is handed on.
  void SetIdentity(std::string_view hashText);
  void SetIdentity(std::initializer_list<std::string_view> hashParts);

 protected:
  //! Raises EtalvoStartupItem with a text naming ProperFileName.
  [[noreturn]] void Fail(std::string_view text) const;
  //! Stop without a callback, any error ignored (before a disable or a delete).
  void StopQuietly();
  //! The profile matcher's hook for the source-specific part of a match (delay, automatic flag).
  virtual void ApplyProfileTo(TtalvoStartupItemBase& /*live*/) {}

  std::string FRemoteMachineName;
  TtalvoFileSummary FFileSummary;
  std::string FReference;
  int32_t FCategoryID = -1;
  int64_t FBVAItemID = -1;
  std::string FCategory;
  std::string FLookupInfo = std::string(kNoLookup);
  TJclServiceStartType FStartupMode = TJclServiceStartType::sstAuto;
  TtalvoStartupItemAllowedActions FAllowedActions;
  TtalvoStartupItemStatuses FStatuses;
  std::string FIDHash;
  bool FUpdatedFromProfile = false;

 private:
  friend class TtalvoStartupItemClassRef;
  //! FinishScan's checks: the statuses and the start actions.
  void FinishChecks(bool local, bool runningByFile);
  bool FIDHashWaits = false;  // FIDHash holds the bytes to digest, not yet the digest
};

// ---- Checks every scan uses -----------------------------------------------------------------

//! Whether a process whose file name (without folder) is the path's runs on the machine.
bool IsStartupProgramRunning(std::string_view filePath);
//! Whether the file's extension (without the dot, lower-cased, not empty) occurs in the
//! user's "Programs" list (HKCU Windows NT\CurrentVersion\Windows), read once per machine; the
//! default list is "exe com bat cmd".
bool IsProgramFileExtension(std::string_view filePath);
//! MD5 of the ANSI bytes of text, as 32 lower-case hexadecimal digits.
std::string StartupIDHash(std::string_view text);
//! StartupIDHash of the parts joined.
std::string StartupIDHash(std::initializer_list<std::string_view> parts);
//! The path with the first occurrence of the Windows folder (compared without regard to case,
//! ending at a backslash or the end) replaced by "%SystemRoot%".
std::string WithSystemRootVariable(std::string_view path);
//! True when a remote computer's registry or service manager could be reached: only the
//! machine itself (an empty name or its own computer name) can.
bool CanConnectToMachine(std::string_view remoteMachineName);
//! Sets the text of node's child element name, appending the child when there is none.
void SetXMLChildText(pugi::xml_node node, std::string_view name, std::string_view text);

}  // namespace nimbrel
