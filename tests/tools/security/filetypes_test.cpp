// The executable-file-types test on the template machine: the built-in list and what it refuses,
// which types it examines, which open commands run Notepad, and the repair with its shell
// notification.
#include "tools/security/talvoSecurityOptimizerCollections_FileTypes.h"

#include <gtest/gtest.h>

#include "platform/shell/shell_notify.h"
#include "security_machine.h"

namespace nimbrel {
namespace {

using FileTypes = test::SecurityTestsMachine;

// Each extension stands for one case: .vbs opens in a script host, .js already opens in Notepad,
// .bat runs itself, .hta has a class name of blanks, and .wsf has a class without an open command.
// The backslashes are doubled inside values because the .reg format asks for it, not C++.
constexpr const char* kTypes = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\.vbs]
@="VBSFile"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\VBSFile]
@="VBScript Script File"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\VBSFile\Shell\Open\Command]
@="\"%SystemRoot%\\System32\\WScript.exe\" \"%1\" %*"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\.js]
@="JSFile"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\JSFile]
@="JScript Script File"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\JSFile\Shell\Open\Command]
@="C:\\Windows\\System32\\NOTEPAD.EXE %1"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\.bat]
@="batfile"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\batfile]
@="Windows Batch File"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\batfile\Shell\Open\Command]
@="\"%1\" %*"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\.hta]
@="  "

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\.wsf]
@="WSFFile"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\WSFFile]
@="Windows Script File"
)";

TEST(FileTypeRules, ListableTypesAndNotepadCommands) {
  struct Listable {
    const char* ext;
    bool ok;
  };
  // An entry needs its leading dot and at least one character after it, with no blank or
  // backslash. The refused extensions, .exe among them, are refused in any case, as .EXE shows.
  const Listable listable[] = {{".vbs", true},  {".JS", true},   {".7z", true},    {"vbs", false},
                               {".", false},    {".v b", false}, {".a\\b", false}, {".exe", false},
                               {".EXE", false}, {".com", false}, {".lnk", false},  {".msi", false},
                               {".cpl", false}, {".msc", false}, {".dll", false}};
  for (const Listable& l : listable) EXPECT_EQ(IsListableFileType(l.ext), l.ok) << l.ext;

  struct Command {
    const char* command;
    bool notepad;
  };
  // What counts is the program that is run, not the word in the command: wscript.exe with
  // notepad.exe as an argument is refused. So is a notepad.exe in a user's folder, while a bare
  // name or one in the Windows folders is accepted.
  const Command commands[] = {
      {"NOTEPAD.EXE \"%1\"", true},
      {"%SystemRoot%\\system32\\notepad.exe %1", true},
      {"\"C:\\Windows\\notepad.exe\" \"%1\"", true},
      {"notepad %1", true},
      {"wscript.exe //e:vbs \"%1\" notepad.exe", false},
      {"\"C:\\Users\\User\\notepad.exe\" %1", false},
      {"C:\\Windows\\System32\\WScript.exe \"%1\" %*", false},
      {"", false},
  };
  for (const Command& c : commands)
    EXPECT_EQ(OpenCommandRunsNotepad(c.command), c.notepad) << c.command;
}

TEST_F(FileTypes, TheListHoldsTheKnownTypesOfTheBuiltInList) {
  Import(kTypes);
  auto& test = Make<TtalvoSecurityHoleTest_ExeFileTypes>();
  std::vector<std::string> rows;
  for (int32_t i = 0; i < test.FileTypeItems.Count(); ++i) {
    const TtalvoFileTypeItem& row = *test.FileTypeItems.GetItem(i);
    // Written as extension, class and a sign for Include, so ".bat=batfile-" is a row that is
    // listed but not examined by default.
    rows.push_back(row.FileExt + "=" + row.FileClass + (row.Include ? "+" : "-"));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{".vbs=VBSFile+", ".js=JSFile+", ".bat=batfile-"}))
      << "a blank class and a class without an open command are left out";
  EXPECT_EQ(test.FileTypeItems.GetItem(0)->FileType, " VBScript Script File");

  // A list with a refused entry and a broken one: the rows before the broken one stay.
  test.LoadFileTypes(
      "<SECOPT_EXEFTYPES><SECOPT_EXEFTYPE ext=\".exe\" checked=\"true\"/>"
      "<SECOPT_EXEFTYPE ext=\".js\" checked=\"true\"/><SECOPT_EXEFTYPE ext=\".vbs\"/>"
      "<SECOPT_EXEFTYPE ext=\".bat\" checked=\"true\"/></SECOPT_EXEFTYPES>");
  // The .exe entry is skipped and reading goes on to .js. The .vbs entry has no checked attribute
  // and ends the reading, so .bat is not reached. The three rows from before are gone too: loading
  // replaces the list.
  ASSERT_EQ(test.FileTypeItems.Count(), 1);
  EXPECT_EQ(test.FileTypeItems.GetItem(0)->FileExt, ".js");
  test.LoadFileTypes("<other/>");
  EXPECT_EQ(test.FileTypeItems.Count(), 0);
  test.LoadFileTypes("not xml");
  EXPECT_EQ(test.FileTypeItems.Count(), 0);
}

TEST_F(FileTypes, FindsTypesThatDoNotOpenInNotepadAndRepairsThem) {
  // The value named after the extension overrides the built-in choice: .bat, not included by
  // default, is examined here because its value is 1.
  Import(std::string(kTypes) +
         "\r\n[HKEY_CURRENT_USER\\software\\talvo\\Corvane\\Security "
         "Optimizer\\Tests\\ExeFileTypes]\r\n"
         "\".bat\"=dword:00000001\r\n");
  auto& test = Make<TtalvoSecurityHoleTest_ExeFileTypes>();
  auto found = Run(test);
  ASSERT_EQ(found.size(), 2u) << ".vbs runs a script host, .bat is examined by its value";
  auto* vbs = dynamic_cast<TtalvoSecurityProblemItem_ExeFileType*>(found[0]);
  EXPECT_EQ(vbs->GetProblemName(), "Dangerous File Type Association: .vbs  (VBScript Script File)");
  EXPECT_EQ(vbs->GetRepairDesc(), "Set .vbs files to always open with Notepad");

  // Taken just before the repair, so that exactly one notification can be put down to it.
  const size_t before = platform::shell::changeNotifyCount(platform::shell::shcne::AssocChanged);
  test.RepairProblem(vbs);
  EXPECT_EQ(vbs->RepairStatus, TSecurityRepairStatus::rsRepaired);
  // The types were imported under HKEY_LOCAL_MACHINE\SOFTWARE\Classes; HKEY_CLASSES_ROOT shows the
  // same keys in its merged view. The data is compared as raw bytes, with the two zero bytes that
  // end a UTF-16 string.
  auto command = RawValue(HKEY_CLASSES_ROOT, "VBSFile\\Shell\\Open\\Command", "");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->type, platform::regtype::Sz);
  EXPECT_EQ(command->data, platform::utf8ToUtf16le("NOTEPAD.EXE \"%1\"") + std::string(2, '\0'));
  EXPECT_EQ(platform::shell::changeNotifyCount(platform::shell::shcne::AssocChanged), before + 1);
  // The new command for .vbs now passes the Notepad rule, so a second run no longer reports it.
  found = Run(test);
  ASSERT_EQ(found.size(), 1u) << "only .bat is left";
  found[0]->SetIgnoredPermanently(true);
  EXPECT_EQ(UserFlag("\\Ignore\\ExeFileType", ".bat"), 1u);
  EXPECT_TRUE(Run(test).empty());

  // A stored finding that names a path of its own is not written.
  auto* stored = problems_.AddEx<TtalvoSecurityProblemItem_ExeFileType>();
  stored->FileExtension = ".vbs";
  // The class name becomes part of the key that the repair writes, as in
  // VBSFile\Shell\Open\Command. A name with a backslash would lead to another key, so the repair
  // must fail.
  stored->FileClass = "..\\exefile";
  test.RepairProblem(stored);
  EXPECT_EQ(stored->RepairStatus, TSecurityRepairStatus::rsFailedToRepair);
}

}  // namespace
}  // namespace nimbrel
