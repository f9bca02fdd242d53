// Whether a registry text names something that is gone: one table of texts on a 64-bit Windows 7
// machine with a few files, a CD-ROM and a network drive.
#include <gtest/gtest.h>

#include "platform/machine.h"
#include "registry_test_support.h"
#include "tools/registry/talvoRegistryFileReference.h"

namespace nimbrel {
namespace {

struct Case {
  const char* text;
  bool skipWindowsFolder;
  bool exists;
};

TEST(RegistryPathExists, JudgesOnlyPlainLocalPathsOnFixedDrives) {
  test::RegistryMachine machine;
  for (const char* file :
       {"C:\\App\\tool.exe", "C:\\App\\library.dll", "C:\\Program Files\\Present\\app.exe",
        "C:\\Program Files\\Vendor\\app.exe", "C:\\Program Files\\Common Files\\Vendor\\x.dll",
        "C:\\Windows\\System32\\drivers\\x.sys"})
    machine.File(file);
  platform::Machine::current()->update([](platform::MachineState& state) {
    platform::DriveEntry cd;
    cd.letter = 'E';
    cd.type = platform::DriveType::CdRom;
    platform::DriveEntry net;
    net.letter = 'N';
    net.type = platform::DriveType::Remote;
    state.drives.push_back(cd);
    state.drives.push_back(net);
  });

  const Case cases[] = {
      // Lists, wildcards and assignments are never judged.
      {"C:\\Windows\\System32\\rundll32.exe shell32.dll,Control_RunDLL", false, true},
      {"C:\\Gone\\a.exe;C:\\Gone\\b.exe", false, true},
      {"C:\\Gone\\*.exe", false, true},
      {"C:\\Gone\\x.exe /opt=1", false, true},
      // A quoted program with its parameters is judged on the program.
      {"\"C:\\Program Files\\Present\\app.exe\" /silent", false, true},
      {"\"C:\\Program Files\\Gone\\app.exe\" /silent", false, false},
      // The program part ends after the first .exe, .dll, .ocx or .tlb.
      {"C:\\App\\tool.exe -x", false, true},
      {"C:\\App\\library.dll.bak", false, true},
      {"C:\\App\\gone.exe -x", false, false},
      {"C:\\App\\gone.ocx.old", false, false},
      // Relative names, network paths and unexpanded variables have no drive letter.
      {"app.exe", false, true},
      {"\\\\server\\share\\app.exe", false, true},
      {"%NOSUCHVARIABLE%\\app.exe", false, true},
      {"C:gone.exe", false, true},
      // Drives that are not fixed, and letters the machine has not.
      {"E:\\setup\\gone.exe", false, true},
      {"N:\\tools\\gone.exe", false, true},
      {"Q:\\gone.exe", false, true},
      // The service and installer hosts.
      {"C:\\Windows\\System32\\msiexec.exe /x {5F1B2C3D-4E5F-4061-8A9B-0C1D2E3F4A5B}", false, true},
      {"C:\\Gone\\svchost.exe -k netsvcs", false, true},
      // The 64-bit program folders stand in for %ProgramFiles% and %CommonProgramFiles%.
      {"%ProgramFiles%\\Vendor\\app.exe", false, true},
      {"%programfiles%\\Gone\\app.exe", false, false},
      {"%CommonProgramFiles%\\Vendor\\x.dll", false, true},
      // The 64-bit system folder is found through System32.
      {"C:\\Windows\\System32\\drivers\\x.sys", false, true},
      {"C:\\Windows\\System32\\drivers\\gone.sys", false, false},
      // The Windows folder is skipped on request only.
      {"C:\\Windows\\gone\\x.exe", true, true},
      {"%SystemRoot%\\gone\\x.exe", true, true},
      {"C:\\Windows\\gone\\x.exe", false, false},
      // Folders count; three characters are no path to judge.
      {"C:\\Program Files", false, true},
      {"C:\\Gone Folder", false, false},
      {"C:\\", false, true},
      {"C:\\x", false, false},
      {"", false, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RegistryPathExists(c.text, c.skipWindowsFolder), c.exists)
        << c.text << (c.skipWindowsFolder ? " (skipping the Windows folder)" : "");

  EXPECT_TRUE(StartsWithWindowsFolder("c:\\windows\\notepad.exe"));
  EXPECT_FALSE(StartsWithWindowsFolder("D:\\Windows\\notepad.exe"));
}

TEST(RegistryPathExists, On32BitWindowsTheProgramFolderHasNoTwin) {
  test::RegistryMachine machine;
  machine.File("C:\\Program Files\\Vendor\\app.exe");
  machine.SetWindows(5, 1, false);
  // The 32-bit system's %ProgramFiles% is "C:\Program Files" itself.
  EXPECT_TRUE(RegistryPathExists("%ProgramFiles%\\Vendor\\app.exe", false));
  EXPECT_FALSE(RegistryPathExists("%ProgramFiles%\\Gone\\app.exe", false));
}

}  // namespace
}  // namespace nimbrel
