// The executable-file-types test of group stg_FileAssociations: a file type that carries code
// (scripts, batch files) must open in Notepad, else opening such a file runs it. The types come
// from the list built into the program (data/tools/security/secopt_exeftype.xml); an entry must
// be "." and letters or digits, and program, shortcut, installer, control-panel and library
// types are refused, so a repair can never make every program open in Notepad. The repair sets
// the type's open command to Notepad and tells the shell that associations changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/common/talvoExtendedCollections.h"
#include "tools/security/talvoSecurityOptimizerCollections.h"

namespace nimbrel {

//! The per-type Include values (named by extension) below HKCU.
inline constexpr std::string_view kExeFileTypesIncludeKey =
    "\\software\\talvo\\Corvane\\Security Optimizer\\Tests\\ExeFileTypes";
//! What the repair writes as the open command.
inline constexpr std::string_view kNotepadOpenCommand = "NOTEPAD.EXE \"%1\"";

//! Whether an extension may be listed: "." and letters or digits, and none of .exe, .com, .lnk,
//! .msi, .cpl, .msc and .dll.
bool IsListableFileType(std::string_view ext);
//! Whether an open command runs Notepad: its program (the first argument as CommandLineToArgvW
//! takes it, variables expanded) is notepad.exe, bare or in the Windows or system folder.
bool OpenCommandRunsNotepad(std::string_view command);

//! One file type of the list.
class TtalvoFileTypeItem final : public TtalvoExtendedItem {
 public:
  explicit TtalvoFileTypeItem(TtalvoItemsFound* collection) : TtalvoExtendedItem(collection) {}
  //! 0 the extension, 1 the type's description.
  std::string GetTextData(int32_t column) override;
  //! The shell's small icon of a normal file named by the extension, asked once.
  int32_t GetImageIndex(int32_t column, int32_t imageListNo) override;
  int32_t GetHeight() override { return 24; }
  void CustomizeFont(IItemCanvas& canvas, int32_t column) override;
  //! Column 0 by extension, without regard to case.
  int32_t DoCompare(TtalvoItemFound& with, int32_t column) override;

  int32_t ImageIndex = -1;
  std::string FileExt;
  std::string FileType = "File";
  std::string FileClass;
  bool Include = false;
  bool DefInclude = false;
};

class TtalvoFileTypeItems final : public TtalvoExtendedItems {
 public:
  TtalvoFileTypeItems() : TtalvoExtendedItems(ItemClass<TtalvoFileTypeItem>()) {}
  TtalvoFileTypeItem* Add() { return static_cast<TtalvoFileTypeItem*>(TtalvoItemsFound::Add()); }
  TtalvoFileTypeItem* GetItem(int32_t index) {
    return static_cast<TtalvoFileTypeItem*>(Items(index));
  }
  int32_t GetColumnCount() override { return 2; }
  std::string GetColumnName(int32_t column) override {
    return column == 0 ? "Extension" : "File Type";
  }
  TtalvoCellKindSet GetColumnType(int32_t /*column*/) override { return 718; }
  int32_t GetColumnWidth(int32_t column) override { return column == 0 ? 25 : 70; }
  bool voHeaderVisible() override { return true; }
};

class TtalvoSecurityProblemItem_ExeFileType final : public TtalvoSecurityProblemItem {
 public:
  explicit TtalvoSecurityProblemItem_ExeFileType(TtalvoItemsFound* collection);
  std::string ClassName() const override { return "TtalvoSecurityProblemItem_ExeFileType"; }
  static constexpr std::string_view kKindKey = "ExeFileType";
  std::string KindKey() const override { return std::string(kKindKey); }
  std::string KindId() const override { return FileExtension; }
  void Assign(const TtalvoItemFound& source) override;
  std::string GetProblemName() override;
  std::string GetRepairDesc() override;
  //! The base order, then the extension without regard to case.
  int32_t DoCompare(TtalvoItemFound& with, int32_t column) override;
  std::string GetHash() override;
  void SaveTestSpecificData(pugi::xml_node node) override;
  void LoadTestSpecificData(pugi::xml_node node) override;

  std::string FileExtension;
  std::string FileType;
  std::string FileClass;
};

class TtalvoSecurityHoleTest_ExeFileTypes final : public TtalvoSecurityHoleTest {
 public:
  //! Fills the list from the built-in list file.
  TtalvoSecurityHoleTest_ExeFileTypes(TtalvoSecurityProblemItems* problems,
                                      TtalvoSecurityProblemItems* ignored);
  std::string ClassName() const override { return "TtalvoSecurityHoleTest_ExeFileTypes"; }
  void PerformTest() override;
  //! The class's open command := NOTEPAD.EXE "%1", then the association-changed notification.
  void RepairProblem(TtalvoSecurityProblemItem* problem) override;
  void LoadSettings(const std::string& key) override { LoadIncludeFrom(key, "ExeFileTypes"); }
  void SaveSettings(const std::string& key) override { SaveIncludeTo(key, "ExeFileTypes"); }

  //! The list of the types of an XML list text that the machine's classes root knows: the
  //! extension's class (its key's default value, trimmed, not empty) must have an open command.
  //! A text that is no list, or an entry that cannot be read, ends the loading (the rows read
  //! before stay); refused extensions are left out.
  void LoadFileTypes(std::string_view xmlText);
  //! The built-in list text.
  static std::string BuiltInFileTypeList();

  TtalvoFileTypeItems FileTypeItems;
};

}  // namespace nimbrel
