/*
 * Checks that shell folders, file type names and renames delayed until restart go through the
 * machine's registry once InitFoundation has run. The imported text feeds the two lookups, and the
 * queued renames are read back as raw bytes.
 */
#include "helpers/talvoRegistryHooks.h"

#include <gtest/gtest.h>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoFileTools.h"
#include "platform/current_machine.h"
#include "platform/files.h"
#include "platform/registry/registry.h"
#include "platform/shell_folders.h"

namespace nimbrel {
namespace {

TEST(RegistryHooks, FoldersRenamesAndTypeNamesComeFromTheMachinesRegistry) {
  test::CurrentMachine m;
  InitFoundation();
  platform::importRegText(R"(Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders]
"Personal"=hex(2):25,00,55,00,53,00,45,00,52,00,50,00,52,00,4f,00,46,00,49,00,4c,00,45,00,25,00,5c,00,44,00,6f,00,63,00,73,00,00,00

[HKEY_CLASSES_ROOT\.xyz]
@="xyzfile"

[HKEY_CLASSES_ROOT\xyzfile]
@="Report Document"
)");
  // hex(2) marks an expandable string, so the variable in it has to be replaced to reach the
  // user's folder.
  EXPECT_EQ(platform::specialFolderPath(platform::csidl::Personal), "C:\\Users\\User\\Docs");
  // This takes two steps: .xyz names the class xyzfile, whose default value is the text.
  EXPECT_EQ(GetFileTypeName("C:\\a.xyz", true), "Report Document");

  test::writeFile(m.driveC() / "Temp" / "old.txt", "x");
  ASSERT_FALSE(platform::moveFile("C:\\Temp\\old.txt", "C:\\Temp\\new.txt",
                                  platform::movefile::DelayUntilReboot));
  // An empty target queues a deletion, stored as an empty second string. The file need not exist
  // when it is queued.
  ASSERT_FALSE(platform::moveFile("C:\\Temp\\gone.txt", "", platform::movefile::DelayUntilReboot));
  platform::RegKeyHandle key;
  ASSERT_EQ(platform::regOpenKey(platform::HKEY_LOCAL_MACHINE,
                                 R"(SYSTEM\CurrentControlSet\Control\Session Manager)", 0,
                                 platform::keyaccess::Read, key.put()),
            0);
  platform::RegValue value;
  ASSERT_EQ(platform::regQueryValue(key.get(), "PendingFileRenameOperations", value), 0);
  EXPECT_EQ(value.type, platform::regtype::MultiSz);
  std::string expected;
  for (const char* s :
       {"\\??\\C:\\Temp\\old.txt", "\\??\\C:\\Temp\\new.txt", "\\??\\C:\\Temp\\gone.txt", ""}) {
    for (const char* c = s; *c != 0; ++c) expected += std::string{*c, '\0'};
    expected += std::string(2, '\0');
  }
  expected += std::string(2, '\0');
  EXPECT_EQ(value.data, expected);
}

}  // namespace
}  // namespace nimbrel
