// Registry startup sources: an entry is one named value under a key. Disabling moves the value
// into the store of disabled copies, HKCU kStartupConfigurationKey + "Disabled\Registry\" + root
// name + key path; enabling moves it back, type and data unchanged. Delayable sources (the Run
// keys) can also be delayed: the entry is disabled and listed under kStartupConfigurationKey +
// "Delayed\List" for the delayed-start launcher tarrowin.exe, which a Run value
// "talvoDelayModule" registers.
//
// Keys are opened without a view flag: on a 64-bit machine the program sees the 32-bit view
// (Wow6432Node), as the 32-bit program it plays.
#pragma once

#include <string>
#include <string_view>

#include "tools/startup/talvoStartupItems2.h"

namespace nimbrel {

//! "HKEY_CURRENT_USER\" and the other three roots the sources use; empty for any other root.
std::string StartupRootKeyName(HKEY root);

//! The product's configuration key of the startup entries (below HKCU).
inline constexpr std::string_view kStartupConfigurationKey =
    "\\software\\talvo\\Corvane\\Startup Manager\\Configuration\\";
//! The Run key under HKLM where the delayed-start launcher is registered, and its value.
inline constexpr std::string_view kLauncherRunKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kLauncherValue = "talvoDelayModule";
inline constexpr std::string_view kLauncherProgram = "tarrowin.exe";

class TtalvoStartupItemRegistry : public TtalvoStartupItemBase {
  NIMBREL_STARTUP_ITEM_CLASS(TtalvoStartupItemRegistry)
 public:
  TtalvoStartupItemRegistry();

  HKEY GetRootKey() const override;
  //! "\software\...\Disabled\Registry\" + root name + GetInternalName.
  std::string GetDisabledKeyPath() const override;
  std::string GetInternalName() const override { return "talvoStartupItemRegistry"; }
  TStartupReferenceType GetReferenceType() const override {
    return TStartupReferenceType::stRefRegistry;
  }
  void Scan(const TtalvoStartupNewItemEvent& /*onNewItem*/,
            std::string_view /*remoteMachineName*/) const override {}
  //! True: an entry is a value (false for the sources whose entries are subkeys).
  virtual bool IsValue() const { return true; }

  //! Root name + Reference (doubled backslashes made single for a disabled entry).
  std::string GetReference() const override;
  const std::string& RegProperName() const { return FValueName; }
  void SetValueName(std::string_view name) { FValueName = name; }
  HKEY RootKey() const { return GetRootKey(); }

  void Enable() override;
  void Disable() override;
  void Delete() override;
  void OpenReference() override;
  void SetProperties(std::string_view remoteMachineName, std::string_view fullCommandLine,
                     std::string_view reference, int32_t categoryID, std::string_view category,
                     std::string_view lookupInfo, TJclServiceStartType startupMode,
                     TtalvoStartupItemAllowedActions allowedActions,
                     TtalvoStartupItemStatuses statuses, std::string_view idHash) override;
  //! Moves the value to another registry source (its disabled copy for a disabled entry).
  virtual void Move(TtalvoStartupItemClass newItemClass);

 protected:
  std::string FValueName;
};

class TtalvoStartupItemRegistryDelayable : public TtalvoStartupItemRegistry {
  NIMBREL_STARTUP_ITEM_CLASS(TtalvoStartupItemRegistryDelayable)
 public:
  TtalvoStartupItemRegistryDelayable();

  std::string GetInternalName() const override { return "talvoStartupItemRegistryDelayable"; }
  TStartupReferenceType GetReferenceType() const override {
    return TStartupReferenceType::stRefRegistryDelayable;
  }
  //! Root name + GetInternalName + "\".
  std::string GetFullKeyPath() const;

  uint16_t DelayTime() const { return FDelayTime; }
  //! Delays the entry by value seconds (at most 300; 0 undelays it, see the .cpp).
  void SetDelayTime(uint16_t value);
  //! The delay as stored (a recreated entry), without the effects of SetDelayTime.
  void SetDelayField(uint16_t value) { FDelayTime = value; }

  void Delete() override;
  void SaveToXMLNode(pugi::xml_node node) override;

  //! Writes a command line as a new value of the source (its disabled copy when disabled),
  //! under the command line's file part as name ("_1", "_2", ... when taken), and lists or
  //! unlists it as delayed; false when the key cannot be opened.
  bool NewEntry(std::string_view remoteMachineName, std::string_view fullCommandLine,
                uint16_t delay, bool disabled) const;

 protected:
  void ApplyProfileTo(TtalvoStartupItemBase& live) override;
  uint16_t FDelayTime = 0;
};

//! The live pass of a registry source: one entry of itemClass per string value of the source's
//! key (the launcher's and three other system values skipped), nothing when the key cannot be
//! opened for writing under HKLM or the remote computer cannot be reached.
void ScanRegistryValues(TtalvoStartupItemClass source, std::string_view remoteMachineName,
                        TtalvoStartupItemClass itemClass,
                        const TtalvoStartupNewItemEvent& onNewItem, bool& findNext);
//! The disabled pass: one disabled entry per string value of the disabled copies (local only).
void ScanDisabledRegistryValues(TtalvoStartupItemClass source, std::string_view remoteMachineName,
                                TtalvoStartupItemClass itemClass,
                                const TtalvoStartupNewItemEvent& onNewItem, bool& findNext);
//! Moves one value (string, expandable string, integer or binary; type and bytes unchanged)
//! from one key to another, creating the destination key; true when it moved.
bool MoveRegistryValue(std::string_view remoteMachineName, HKEY sourceRoot, HKEY destinationRoot,
                       std::string_view valueName, std::string_view destinationKey,
                       std::string_view sourceKey);
//! The text of a string or expandable-string value, as stored (the program's view); empty when
//! the key or the value is missing or of another type.
std::string StartupRegistryText(HKEY root, std::string_view keyPath, std::string_view valueName);
//! Whether the key opens (without being created) for setting values and creating subkeys.
bool CanOpenKeyForWrite(std::string_view keyPath, bool currentUser);

// ---- The seven Run keys -----------------------------------------------------------------------

#define NIMBREL_RUN_KEY_CLASS(T, Ref)                                                              \
  class T : public TtalvoStartupItemRegistryDelayable {                                            \
    NIMBREL_STARTUP_ITEM_CLASS(T)                                                                  \
   public:                                                                                         \
    HKEY GetRootKey() const override;                                                              \
    std::string GetInternalName() const override;                                                  \
    std::string GetDescription() const override;                                                   \
    std::string GetSourceDisplayName() const override;                                             \
    std::string GetSourceName() const override;                                                    \
    TStartupReferenceType GetReferenceType() const override { return TStartupReferenceType::Ref; } \
    void Scan(const TtalvoStartupNewItemEvent& onNewItem,                                          \
              std::string_view remoteMachineName) const override;                                  \
  };
NIMBREL_RUN_KEY_CLASS(TtalvoStartupItemCURun, stRefCURun)
NIMBREL_RUN_KEY_CLASS(TtalvoStartupItemCURunOnce, stRefCURunOnce)
NIMBREL_RUN_KEY_CLASS(TtalvoStartupItemLMRun, stRefLMRun)
NIMBREL_RUN_KEY_CLASS(TtalvoStartupItemLMRunOnce, stRefLMRunOnce)
NIMBREL_RUN_KEY_CLASS(TtalvoStartupItemLMRunOnceEx, stRefLMRunOnceEx)
NIMBREL_RUN_KEY_CLASS(TtalvoStartupItemLMRunServices, stRefLMRunServices)
NIMBREL_RUN_KEY_CLASS(TtalvoStartupItemLMRunServicesOnce, stRefLMRunServicesOnce)
#undef NIMBREL_RUN_KEY_CLASS

// ---- Known libraries --------------------------------------------------------------------------

class TtalvoStartupItemLibraries : public TtalvoStartupItemRegistry {
  NIMBREL_STARTUP_ITEM_CLASS(TtalvoStartupItemLibraries)
 public:
  TtalvoStartupItemLibraries();
  //! The Session Manager's KnownDLLs key (without the blank outside the NT family).
  std::string GetInternalName() const override;
  std::string GetDescription() const override { return "System Library Files"; }
  std::string GetSourceDisplayName() const override { return "Startup library"; }
  std::string GetSourceName() const override { return "Startup Libraries"; }
  TStartupReferenceType GetReferenceType() const override {
    return TStartupReferenceType::stRefLibrary;
  }
  void Scan(const TtalvoStartupNewItemEvent& onNewItem,
            std::string_view remoteMachineName) const override;
  void SaveToXMLNode(pugi::xml_node node) override;
};

}  // namespace nimbrel
