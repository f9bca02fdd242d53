// Places Windows reads before or during logon that hold whole command lines: the Winlogon
// values Shell, UIHost and Userinit (one entry per value, its commas removed), and the lines of
// the Session Manager's BootExecute multi-string (native programs run at boot). Both keep their
// disabled copies where the other registry sources do.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/startup/talvoStartupItemsRegistry.h"

namespace nimbrel {

class TtalvoStartupItemWinlogon : public TtalvoStartupItemRegistry {
 public:
  TtalvoStartupItemWinlogon();
  std::string GetInternalName() const override { return "talvoStartupItemWinlogon"; }
  TStartupReferenceType GetReferenceType() const override {
    return TStartupReferenceType::stRefWinlogon;
  }
  //! "Winlogon Entries: " and the value name.
  std::string GetDescription() const override;
  void SaveToXMLNode(pugi::xml_node node) override;
  //! "Shell", "UIHost" or "Userinit".
  virtual std::string GetWinlogonValueName() const { return {}; }
  //! Writes the command line as the class's value of the live key (or its disabled copy);
  //! true when the key opened.
  bool NewEntry(std::string_view fullCommandLine, bool disabled) const;

 protected:
  void ScanWinlogon(const TtalvoStartupNewItemEvent& onNewItem, std::string_view remote) const;
};

#define NIMBREL_WINLOGON_CLASS(T, Value, Ref)                                                      \
  class T : public TtalvoStartupItemWinlogon {                                                     \
    NIMBREL_STARTUP_ITEM_CLASS(T)                                                                  \
   public:                                                                                         \
    T();                                                                                           \
    std::string GetInternalName() const override {                                                 \
      return "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";                          \
    }                                                                                              \
    TStartupReferenceType GetReferenceType() const override { return TStartupReferenceType::Ref; } \
    std::string GetSourceName() const override { return "REG:Winlogon " Value; }                   \
    std::string GetSourceDisplayName() const override { return "Winlogon (" Value ")"; }           \
    std::string GetWinlogonValueName() const override { return Value; }                            \
    void Scan(const TtalvoStartupNewItemEvent& onNewItem,                                          \
              std::string_view remoteMachineName) const override {                                 \
      ScanWinlogon(onNewItem, remoteMachineName);                                                  \
    }                                                                                              \
  };
NIMBREL_WINLOGON_CLASS(TtalvoStartupItemWinlogonShell, "Shell", stRefWinlogonShell)
NIMBREL_WINLOGON_CLASS(TtalvoStartupItemWinlogonUIHost, "UIHost", stRefWinlogonUIHost)
NIMBREL_WINLOGON_CLASS(TtalvoStartupItemWinlogonUserInit, "Userinit", stRefWinlogonUserInit)
#undef NIMBREL_WINLOGON_CLASS

class TtalvoStartupItemBootExecute : public TtalvoStartupItemRegistry {
  NIMBREL_STARTUP_ITEM_CLASS(TtalvoStartupItemBootExecute)
 public:
  TtalvoStartupItemBootExecute();
  std::string GetInternalName() const override {
    return "System\\CurrentControlSet\\Control\\Session Manager";
  }
  TStartupReferenceType GetReferenceType() const override {
    return TStartupReferenceType::stRefBootExecute;
  }
  std::string GetSourceName() const override { return "REG: Session Manager (BootExecute)"; }
  std::string GetSourceDisplayName() const override { return "REG: Session Manager (BootExecute)"; }
  std::string GetDescription() const override { return "Boot Entries"; }
  void Scan(const TtalvoStartupNewItemEvent& onNewItem,
            std::string_view remoteMachineName) const override;
  //! Removes the first stored line that equals the entry's line (both trimmed); a delete that
  //! removes no line fails.
  void Delete() override;
  void SaveToXMLNode(pugi::xml_node node) override;
  //! Appends the command line to the BootExecute list (or its disabled copy); false when the
  //! value cannot be read or written.
  bool NewEntry(std::string_view fullCommandLine, bool disabled) const;
};

//! A BootExecute line as its entry's command line: with a blank and without ".exe", the first
//! word is put in quotes so that it is the program.
std::string BootExecuteCommandLine(std::string_view trimmedLine);
//! Reads a REG_MULTI_SZ value: its strings up to the empty one; false when the key or value is
//! missing or of another type.
bool ReadMultiStringValue(HKEY root, std::string_view keyPath, std::string_view valueName,
                          std::vector<std::string>& lines);
//! Writes the lines as a REG_MULTI_SZ value of an existing key; true when it was set.
bool WriteMultiStringValue(HKEY root, std::string_view keyPath, std::string_view valueName,
                           const std::vector<std::string>& lines);

}  // namespace nimbrel
