// Startup places that are files: the Startup folders of the current user and of all users (each
// shortcut or file in them is an entry) and the old batch and configuration files AUTOEXEC,
// CONFIG and WINSTART (each line that starts a program is an entry).
//
// A Startup-folder entry is disabled by moving its file into the store of disabled entries,
// ProgramTempFolder + "Disabled Entries\<Current User|All Users>\"; a batch line by the marker
// "REM by Corvane " at its start, and deleted by turning it into a "REM " comment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/startup/talvoStartupItems2.h"

namespace nimbrel {

//! The prefix that comments out a disabled batch line.
inline constexpr std::string_view kBatchDisableMarker = "REM by Corvane ";

class TtalvoStartupItemFile : public TtalvoStartupItemBase {
 public:
  TtalvoStartupItemFile();
  std::string GetInternalName() const override { return "talvoStartupItemFile"; }
  TStartupReferenceType GetReferenceType() const override {
    return TStartupReferenceType::stRefItemFile;
  }

  //! A batch entry's line as the scan left it; empty for folder entries.
  const std::string& OriginalFileName() const { return FOriginalFileName; }
  void SetOriginalFileName(std::string_view text) { FOriginalFileName = text; }

 protected:
  std::string FOriginalFileName;
};

class TtalvoStartupItemFolder : public TtalvoStartupItemFile {
 public:
  TtalvoStartupItemFolder();
  std::string GetInternalName() const override { return "talvoStartupItemFolder"; }
  TStartupReferenceType GetReferenceType() const override {
    return TStartupReferenceType::stRefItemFolder;
  }
  void Enable() override;
  void Disable() override;
  void SaveToXMLNode(pugi::xml_node node) override;

  //! The class's store of disabled entries, with a trailing backslash.
  std::string DisabledStore() const;
  //! The class's Startup folder, with a trailing backslash (empty when the shell has none).
  virtual std::string StartupFolder() const = 0;
  //! The other Startup folder (where Move puts an entry).
  virtual std::string OtherStartupFolder() const = 0;
  //! The Startup folder the entry's file lies in: the folder its moves may take it from.
  std::string ReferenceRoot() const;
  //! Moves the entry's file to the other Startup folder (or, disabled, into its store); no
  //! result is checked. Every move of these files stays within the folders it names
  //! (platform::TreeGuard, docs/machine.md).
  void Move();
  //! Writes a shortcut to the command line's program (its parameters as the arguments) into the
  //! class's Startup folder or, disabled, its store; true when it was written.
  bool NewEntry(std::string_view fullCommandLine, bool disabled) const;

 protected:
  void ScanFolders(const TtalvoStartupNewItemEvent& onNewItem) const;
};

class TtalvoStartupItemUserFolder : public TtalvoStartupItemFolder {
  NIMBREL_STARTUP_ITEM_CLASS(TtalvoStartupItemUserFolder)
 public:
  std::string GetInternalName() const override { return "Current User"; }
  TStartupReferenceType GetReferenceType() const override {
    return TStartupReferenceType::stRefUserFolder;
  }
  std::string GetSourceName() const override { return "Current User Startup"; }
  std::string GetSourceDisplayName() const override { return "Startup folder (current user)"; }
  std::string GetDescription() const override { return "User Autorun Folder Items"; }
  void Scan(const TtalvoStartupNewItemEvent& onNewItem,
            std::string_view remoteMachineName) const override;
  std::string StartupFolder() const override;
  std::string OtherStartupFolder() const override;
};

class TtalvoStartupItemCommonFolder : public TtalvoStartupItemFolder {
  NIMBREL_STARTUP_ITEM_CLASS(TtalvoStartupItemCommonFolder)
 public:
  std::string GetInternalName() const override { return "All Users"; }
  TStartupReferenceType GetReferenceType() const override {
    return TStartupReferenceType::stRefCommonFolder;
  }
  std::string GetSourceName() const override { return "Common Startup"; }
  std::string GetSourceDisplayName() const override { return "Startup folder (all users)"; }
  std::string GetDescription() const override { return "Common Autorun Folder Items"; }
  void Scan(const TtalvoStartupNewItemEvent& onNewItem,
            std::string_view remoteMachineName) const override;
  std::string StartupFolder() const override;
  std::string OtherStartupFolder() const override;
};

//! Lists a folder: one entry of itemClass per file (a shortcut's target and arguments as its
//! command line), referenced in referenceFolder.
void ScanStartupFolder(const std::string& folder, const std::string& referenceFolder,
                       const TtalvoStartupNewItemEvent& onNewItem, TtalvoStartupItemClass itemClass,
                       TJclServiceStartType startMode, TtalvoStartupItemStatuses addStatuses,
                       const std::vector<std::string>& skipNames,
                       const std::vector<std::string>& shortcutExtensions, bool& findNext);

class TtalvoStartupItemBAT : public TtalvoStartupItemFile {
 public:
  std::string GetInternalName() const override { return "talvoStartupItemBAT"; }
  TStartupReferenceType GetReferenceType() const override {
    return TStartupReferenceType::stRefBAT;
  }
  std::string GetSourceName() const override { return "BF: "; }
  std::string GetSourceDisplayName() const override { return "talvoStartupItemBAT"; }
  std::string GetDescription() const override;
  void Enable() override;
  void Disable() override;
  void Delete() override;
  void OpenReference() override;
  void SaveToXMLNode(pugi::xml_node node) override;

  //! Appends "lh " + the command line (with the disable marker when disabled) to an existing
  //! batch file; false when it does not exist.
  bool NewEntry(std::string_view reference, std::string_view fullCommandLine, bool disabled) const;

  //! The scan's lists and files of the class.
  struct BatchRules {
    std::vector<std::string> commentPrefixes;
    std::vector<std::string> prefixesToRemove;
    std::vector<std::string> programExtensions;
    std::vector<std::string> files;
  };
  virtual BatchRules Rules() const = 0;

 protected:
  void ScanBatchFiles(const TtalvoStartupNewItemEvent& onNewItem,
                      std::string_view remoteMachineName) const;
};

#define NIMBREL_BATCH_CLASS(T, Name, Ref)                                                          \
  class T : public TtalvoStartupItemBAT {                                                          \
    NIMBREL_STARTUP_ITEM_CLASS(T)                                                                  \
   public:                                                                                         \
    std::string GetInternalName() const override { return Name; }                                  \
    TStartupReferenceType GetReferenceType() const override { return TStartupReferenceType::Ref; } \
    void Scan(const TtalvoStartupNewItemEvent& onNewItem,                                          \
              std::string_view remoteMachineName) const override {                                 \
      ScanBatchFiles(onNewItem, remoteMachineName);                                                \
    }                                                                                              \
    BatchRules Rules() const override;                                                             \
  };
NIMBREL_BATCH_CLASS(TtalvoStartupItemBATAutoexec, "Autoexec", stRefBATAutoExec)
NIMBREL_BATCH_CLASS(TtalvoStartupItemBATConfig, "Config", stRefBATConfig)
NIMBREL_BATCH_CLASS(TtalvoStartupItemBATWinstart, "Winstart", stRefBATWinstart)
#undef NIMBREL_BATCH_CLASS

//! Lists the lines of one batch file that start a program (see the .cpp for the rules); every
//! error ends it silently.
void ScanBatchFile(const std::string& batchFile, const TtalvoStartupItemBAT::BatchRules& rules,
                   const TtalvoStartupNewItemEvent& onNewItem, TtalvoStartupItemClass itemClass,
                   bool& findNext);
//! The entries' lines of a batch file's text, as ScanBatchFile finds them: each line's program
//! text and whether it carries the disable marker (for the scan and its fuzz target).
struct BatchLine {
  std::string command;
  bool disabled = false;
};
std::vector<BatchLine> ParseBatchLines(std::string_view text,
                                       const TtalvoStartupItemBAT::BatchRules& rules);

}  // namespace nimbrel
