// The eight file-reference tests, each on a fixture that holds entries it reports and entries it
// must leave alone (the cases the tests' rules name), on a 64-bit Windows 7 machine.
#include <gtest/gtest.h>

#include "platform/machine.h"
#include "registry_test_support.h"
#include "tools/registry/talvoRegistryFileTests.h"

namespace nimbrel {
namespace {

using Problems = std::vector<std::string>;
using test::RunRegistryTest;

class FileTests : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"C:\\App\\tool.exe", "C:\\App\\library.dll", "C:\\App\\here.hlp",
                             "C:\\App\\here.chm", "C:\\App\\ding.wav", "D:\\Tools\\here.dll"})
      machine_.File(file);
  }
  test::RegistryMachine machine_;

 public:
  FileTests() {
    // A second fixed drive with a folder of its own.
    std::filesystem::create_directories(machine_.root() / "drives/D");
    platform::Machine::current()->update([](platform::MachineState& state) {
      platform::DriveEntry d;
      d.letter = 'D';
      d.folder = "drives/D";
      d.type = platform::DriveType::Fixed;
      state.drives.push_back(d);
    });
  }
};

TEST_F(FileTests, ApplicationFolders) {
  machine_.Reg(
      R"reg([HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\Gone.exe]
@="C:\\Gone\\gone.exe"
"Path"="C:\\Gone"
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\Expanded.exe]
@=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,44,00,72,00,69,00,76,00,65,00,25,00,5c,00,\
  47,00,6f,00,6e,00,65,00,5c,00,65,00,2e,00,65,00,78,00,65,00,00,00
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\Quoted.exe]
@="\"C:\\Gone\\quoted.exe\""
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\Empty.exe]
@=""
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\Here.exe]
@="C:\\App\\tool.exe"
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\Locked.exe]
@="C:\\Gone\\locked.exe"
[HKEY_CURRENT_USER\SOFTWARE\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Compatibility Assistant\Persisted]
"C:\\Gone\\old.exe"=dword:00000001
"C:\\Gone\\run.exe,1"=dword:00000001
"C:\\App\\tool.exe"=dword:00000001
[HKEY_CURRENT_USER\SOFTWARE\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Compatibility Assistant\Store]
"C:\\Gone\\folder"=hex:00
)reg");
  machine_.ReadOnlyKey(HKEY_LOCAL_MACHINE,
                       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Locked.exe");
  const std::string appPaths =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
  const std::string compat =
      "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\"
      "Compatibility Assistant\\";
  EXPECT_EQ(
      RunRegistryTest<TInvalidApplicationFolders>(),
      (Problems{appPaths + "Empty.exe||Key is empty|empty key",
                appPaths + "Expanded.exe||File \"C:\\Gone\\e.exe\" does not exist|invalid key",
                appPaths + "Gone.exe||File \"C:\\Gone\\gone.exe\" does not exist|invalid key",
                compat + "Persisted|C:\\Gone\\old.exe|File or folder \"C:\\Gone\\old.exe\" does "
                         "not exist|invalid value name",
                compat + "Store|C:\\Gone\\folder|File or folder \"C:\\Gone\\folder\" does not "
                         "exist|invalid value name"}));
}

TEST_F(FileTests, UninstallersAndInstallerFolders) {
  machine_.Reg(R"reg([HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Empty]
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Kept]
"DisplayName"="Still installed"
"InstallLocation"="C:\\Gone\\"
[HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall\Empty32]
@=""
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Installer\Folders]
"C:\\Gone\\"=""
"C:\\App\\"=""
[HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Microsoft\Windows\CurrentVersion\Installer\Folders]
"C:\\Gone32\\"=""
)reg");
  const std::string lm = "HKEY_LOCAL_MACHINE\\SOFTWARE\\";
  const std::string v = "Microsoft\\Windows\\CurrentVersion\\";
  EXPECT_EQ(RunRegistryTest<TInvalidUninstallers>(),
            (Problems{lm + v + "Uninstall\\Empty||Key is empty|empty key",
                      lm + "Wow6432Node\\" + v + "Uninstall\\Empty32||Key is empty|empty key",
                      lm + v +
                          "Installer\\Folders|C:\\Gone\\|File or folder \"C:\\Gone\\\" does "
                          "not exist|invalid value name",
                      lm + "Wow6432Node\\" + v +
                          "Installer\\Folders|C:\\Gone32\\|File or folder \"C:\\Gone32\\\" does "
                          "not exist|invalid value name"}));
}

TEST_F(FileTests, HelpFilesSharedLibrariesAndFonts) {
  machine_.Reg(R"reg([HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\Help]
"gone.hlp"="C:\\Gone\\"
"here.hlp"="C:\\App"
[HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Microsoft\Windows\HTML Help]
"gone.chm"="C:\\Gone32"
"here.chm"="C:\\App\\"
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\SharedDLLs]
"C:\\Windows\\System32\\gone.dll"=dword:00000001
"D:\\Tools\\gone.dll"=dword:00000001
"D:\\Tools\\here.dll"=dword:00000002
"C:\\App\\library.dll"=dword:00000001
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Fonts]
"Gone (TrueType)"="gone.ttf"
"Elsewhere (TrueType)"="D:\\Fonts\\elsewhere.ttf"
)reg");
  EXPECT_EQ(
      RunRegistryTest<TInvalidHelpFiles>(),
      (Problems{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\Help|gone.hlp|File "
                "\"C:\\Gone\\gone.hlp\" does not exist|invalid value data",
                "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\HTML "
                "Help|gone.chm|File \"C:\\Gone32\\gone.chm\" does not exist|invalid value data"}));
  EXPECT_EQ(
      RunRegistryTest<TInvalidSharedDLL>(),
      (Problems{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs|"
                "D:\\Tools\\gone.dll|File \"D:\\Tools\\gone.dll\" does not exist|invalid "
                "value name"}));
  // A bare font file name is looked for in the Fonts folder; the template's fonts are there.
  const std::string fonts =
      "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts|";
  EXPECT_EQ(RunRegistryTest<TInvalidFonts>(),
            (Problems{fonts + "Gone (TrueType)|File \"C:\\Windows\\Fonts\\gone.ttf\" does not "
                              "exist|invalid value data",
                      fonts + "Elsewhere (TrueType)|File \"D:\\Fonts\\elsewhere.ttf\" does not "
                              "exist|invalid value data"}));
}

TEST_F(FileTests, SoundsOfEventsWithoutSubkeys) {
  machine_.Reg(R"reg([HKEY_CURRENT_USER\AppEvents\Schemes\Apps\.Default\SystemAsterisk\.Current]
@="C:\\Gone\\chord.wav"
[HKEY_CURRENT_USER\AppEvents\Schemes\Apps\.Default\SystemAsterisk\.Default]
@="C:\\App\\ding.wav"
[HKEY_CURRENT_USER\AppEvents\Schemes\Apps\.Default\SystemExit\.Current]
@=""
[HKEY_CURRENT_USER\AppEvents\Schemes\Apps\Explorer\Navigating]
@="C:\\Gone\\navigating.wav"
[HKEY_CURRENT_USER\AppEvents\Schemes\Apps\Explorer\Navigating\.Current]
@=""
)reg");
  // A key with subkeys is never judged, whatever its default value names.
  EXPECT_EQ(RunRegistryTest<TInvalidSounds>(),
            (Problems{"HKEY_CURRENT_USER\\AppEvents\\Schemes\\Apps\\.Default\\SystemAsterisk\\."
                      "Current||File \"C:\\Gone\\chord.wav\" does not exist|invalid value data"}));
}

TEST_F(FileTests, AutoRunProgramsOfBothRootsAndTheirTwins) {
  machine_.Reg(R"reg([HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run]
"Gone"="\"C:\\Gone\\gone.exe\" /min"
"Here"="C:\\App\\tool.exe -x"
"Blob"=hex:43,3a,5c,47,6f,6e,65
[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\RunOnce]
"Expand"=hex(2):25,00,41,00,50,00,50,00,44,00,41,00,54,00,41,00,25,00,5c,00,6f,00,6e,00,63,00,\
  65,00,2e,00,65,00,78,00,65,00,00,00
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\RunServices]
"Service"="C:\\Gone\\svc.exe"
[HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Microsoft\Windows\CurrentVersion\Run]
"Gone32"="C:\\Gone32\\app.exe"
)reg");
  const std::string cu = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\";
  const std::string lm = "HKEY_LOCAL_MACHINE\\SOFTWARE\\";
  EXPECT_EQ(RunRegistryTest<TInvalidAutoRun>(),
            (Problems{cu + "Run|Gone|File \"C:\\Gone\\gone.exe\" does not exist|invalid value data",
                      cu + "RunOnce|Expand|File \"%APPDATA%\\once.exe\" does not exist|invalid "
                           "value data",
                      lm + "Microsoft\\Windows\\CurrentVersion\\RunServices|Service|File "
                           "\"C:\\Gone\\svc.exe\" does not exist|invalid value data",
                      lm + "Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run|Gone32|File "
                           "\"C:\\Gone32\\app.exe\" does not exist|invalid value data"}));
}

TEST_F(FileTests, ServicesAndDriversOfTheirTypes) {
  machine_.Reg(R"reg([HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\GoneOwn]
"Type"=dword:00000010
"ImagePath"="D:\\Gone\\own.exe"
[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\GoneShared]
"Type"=dword:00000020
"ImagePath"="\"C:\\Gone\\shared.exe\" -k group"
[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\GoneDriver]
"Type"=dword:00000001
"ImagePath"="C:\\Gone\\driver.sys"
[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\InWindows]
"Type"=dword:00000010
"ImagePath"="C:\\Windows\\gone.exe"
[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\TypeAsText]
"Type"="16"
"ImagePath"="C:\\Gone\\text.exe"
[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Present]
"Type"=dword:00000010
"ImagePath"="C:\\App\\tool.exe"
)reg");
  const std::string services = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
  EXPECT_EQ(RunRegistryTest<TInvalidServices>(),
            (Problems{services + "GoneOwn|ImagePath|File \"D:\\Gone\\own.exe\" does not "
                                 "exist|invalid key",
                      services + "GoneShared|ImagePath|File \"C:\\Gone\\shared.exe\" does not "
                                 "exist|invalid key"}));
}

TEST_F(FileTests, NamesDescriptionsAndPresentation) {
  TInvalidApplicationFolders apps;
  TInvalidServices services;
  EXPECT_EQ(apps.TestName(), "Invalid Application Folders");
  EXPECT_FALSE(apps.DrawValue());
  EXPECT_TRUE(services.DrawValue());
  EXPECT_TRUE(services.IsQuickTest());
  EXPECT_EQ(services.Description(),
            "Find references to installed Windows services and device drivers that no longer "
            "exist or have been moved");
  EXPECT_EQ(apps.SearchKeys().size(), 3u);
  TInvalidUninstallers uninstallers;
  EXPECT_EQ(uninstallers.SearchKeys().size(), 4u) << "with the Wow6432Node twins";
  machine_.SetWindows(5, 1, false);
  TInvalidUninstallers onXP;
  EXPECT_EQ(onXP.SearchKeys().size(), 2u) << "no twins on a 32-bit system";
}

}  // namespace
}  // namespace nimbrel
