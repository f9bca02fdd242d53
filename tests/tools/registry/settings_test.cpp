// The registry cleaner's settings as stored: the tool key and its defaults, the option sets and
// the tests' check marks, the user exclusions, and the built-in white list.
#include <gtest/gtest.h>

#include "helpers/talvoRegistryTools.h"
#include "registry_test_support.h"
#include "tools/registry/talvoRegistryTool.h"

namespace nimbrel {
namespace {

const std::string kTool = "Software\\talvo\\Corvane\\Duvizaru Daduvevov";

std::unique_ptr<TtalvoRegistryCleanerTool> MakeTool() {
  return std::make_unique<TtalvoRegistryCleanerTool>(kRegistryCleanerToolKey,
                                                     TLogUsageType::tlutNone, true, nullptr);
}

std::vector<std::string> SubKeys(const std::string& path) {
  TRegistry reg(KEY_READ);
  reg.SetRootKey(HKEY_CURRENT_USER);
  std::vector<std::string> names;
  if (reg.OpenKeyReadOnly(path)) reg.GetKeyNames(names);
  return names;
}

// The 20 entries of the shipped white list, as the dictionary keeps them.
const char* const kWhiteList[] = {
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\MICROSOFT\\SPEECH",
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\MICROSOFT\\IMEJP",
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\MICROSOFT\\IMEKR",
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\MICROSOFT\\WINDOWS SEARCH\\GATHERING MANAGER",
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\PRINT",
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\COMPONENT BASED SERVICING",
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\IME",
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CURRENTCONTROLSET\\CONTROL\\PRINT\\PRINTERS",
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\MICROSOFT\\TRACING",
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CURRENTCONTROLSET\\SERVICES\\SYSMONLOG",
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CURRENTCONTROLSET\\SERVICES\\WBENGINE",
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CURRENTCONTROLSET\\CONTROL\\CRASHCONTROL",
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\BROTHER",
    "HKEY_CURRENT_USER\\SOFTWARE\\BROTHER",
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\CLASSES\\.WID",
    "HKEY_CURRENT_USER\\SOFTWARE\\CLASSES\\.WID",
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\CLASSES\\CLSID\\{30B3A8F7-D9EE-4DA7-B92E-DFE5B497E23C}",
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\CLASSES\\CRF.CRFSERVER",
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\CLASSES\\CLSID\\{B7AFB2C1-EA78-41D9-90CE-C37D380B20CF}",
    "HKEY_CURRENT_USER\\SOFTWARE\\ACRONIS\\WD ALIGN\\SELECTPAGELIST\\SORTCOLUMNN",
};

TEST(RegistryCleanerSettings, AFreshMachineGetsTheToolKeyAndTheDefaults) {
  test::RegistryMachine machine;
  ASSERT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, kTool, false));
  auto tool = MakeTool();
  EXPECT_TRUE(RegistryKeyExists(HKEY_CURRENT_USER, kTool + "\\Exclusions", false));
  EXPECT_TRUE(SubKeys(kTool + "\\Exclusions").empty());
  EXPECT_FALSE(tool->ExcludeOnRepairFail);
  EXPECT_FALSE(tool->IsInExpertMode());
  for (TtalvoRegistryCleanerOptions* options :
       {&tool->ManualOptions(), &tool->AutomaticOptions()}) {
    EXPECT_FALSE(options->AutomaticallyRepair) << options->OptionsKey();
    EXPECT_FALSE(options->SearchForRepairOptions);
    EXPECT_TRUE(options->SaveUndoInformation);
    EXPECT_EQ(options->Version, 0);
  }
  EXPECT_TRUE(RegistryKeyExists(HKEY_CURRENT_USER, kTool + "\\Manual Options", false));
  EXPECT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, kTool + "\\Manual Options\\Test", false));
  tool->AutomaticOptions().Load(&tool->Tests(), true);
  EXPECT_EQ(tool->Tests().CheckedCount(), 11);

  // The white list, and the HKEY_CLASSES_ROOT forms of its entries below a classes root.
  for (const char* entry : kWhiteList) EXPECT_TRUE(GlobalExclusions().Contains(entry)) << entry;
  for (const char* entry : {"HKEY_CLASSES_ROOT\\.WID", "HKEY_CLASSES_ROOT\\CRF.CRFSERVER",
                            "HKEY_CLASSES_ROOT\\CLSID\\{30B3A8F7-D9EE-4DA7-B92E-DFE5B497E23C}",
                            "HKEY_CLASSES_ROOT\\CLSID\\{B7AFB2C1-EA78-41D9-90CE-C37D380B20CF}"})
    EXPECT_TRUE(GlobalExclusions().Contains(entry)) << entry;
  EXPECT_EQ(GlobalExclusions().Count(), 24);
  TRegExclusionValue flags;
  ASSERT_TRUE(GlobalExclusions().Find(kWhiteList[0], flags));
  EXPECT_TRUE(flags.Recursive);
}

TEST(RegistryCleanerSettings, OptionSetsAndCheckMarksAsStored) {
  test::RegistryMachine machine;
  machine.Reg(R"reg([HKEY_CURRENT_USER\Software\talvo\Corvane\Duvizaru Daduvevov\Automatic Options]
"Automatically Repair"=dword:00000001
"Search for Repair Options"=dword:00000000
"Save Undo information"=dword:00000000
"Version"=dword:00000003
[HKEY_CURRENT_USER\Software\talvo\Corvane\Duvizaru Daduvevov\Automatic Options\Test\Invalid Fonts]
[HKEY_CURRENT_USER\Software\talvo\Corvane\Duvizaru Daduvevov\Automatic Options\Test\Invalid Sounds]
"Checked"=dword:00000001
[HKEY_CURRENT_USER\Software\talvo\Corvane\Duvizaru Daduvevov\Automatic Options\Test\Invalid Help Files]
"Checked"=dword:00000000
[HKEY_CURRENT_USER\Software\talvo\Corvane\Duvizaru Daduvevov\Manual Options]
"Automatically Repair"="yes"
)reg");
  auto tool = MakeTool();
  TtalvoRegistryCleanerOptions& automatic = tool->AutomaticOptions();
  EXPECT_TRUE(automatic.AutomaticallyRepair);
  EXPECT_FALSE(automatic.SearchForRepairOptions);
  EXPECT_FALSE(automatic.SaveUndoInformation);
  EXPECT_EQ(automatic.Version, 3);
  EXPECT_FALSE(tool->ManualOptions().AutomaticallyRepair) << "a text is no Boolean";

  automatic.Load(&tool->Tests(), true);
  TtalvoRegistryCleanerTests& tests = tool->Tests();
  for (int32_t i = 0; i < tests.Count(); ++i) {
    const std::string name = tests.Items(i)->TestName();
    const bool unchecked = name == "Invalid Fonts" || name == "Invalid Help Files";
    EXPECT_EQ(tests.Items(i)->GetChecked(), !unchecked) << name;
  }

  // The writer of that layout writes the marks anew.
  tests.Items(0)->SetChecked(false);
  automatic.Save(&tests);
  EXPECT_EQ(SubKeys(kTool + "\\Automatic Options\\Test").size(), 11u);
  EXPECT_FALSE(ReadRegistryBool(kTool + "\\Automatic Options\\Test\\Invalid Application Folders",
                                "Checked", HKEY_CURRENT_USER, false, true));
  EXPECT_TRUE(ReadRegistryBool(kTool + "\\Automatic Options\\Test\\Invalid Sounds", "Checked",
                               HKEY_CURRENT_USER, false, false));

  // A set whose key cannot be opened keeps all three flags set.
  machine.ReadOnlyKey(HKEY_CURRENT_USER, kTool + "\\Manual Options");
  tool->ManualOptions().Load(nullptr, true);
  EXPECT_TRUE(tool->ManualOptions().AutomaticallyRepair);
  EXPECT_TRUE(tool->ManualOptions().SearchForRepairOptions);
  EXPECT_TRUE(tool->ManualOptions().SaveUndoInformation);
}

TEST(RegistryCleanerSettings, StoredExclusionsAreLoadedAndSavedByTheirPlace) {
  test::RegistryMachine machine;
  machine.Reg(R"reg([HKEY_CURRENT_USER\Software\talvo\Corvane\Duvizaru Daduvevov]
"ExcludeOnRepairFail"=dword:00000001
"ExpertMode"=dword:00000001
[HKEY_CURRENT_USER\Software\talvo\Corvane\Duvizaru Daduvevov\Exclusions\A]
"Key Name"="HKEY_CURRENT_USER\\Software\\Twice"
"Value Name"="V"
"Recursive"=dword:00000001
[HKEY_CURRENT_USER\Software\talvo\Corvane\Duvizaru Daduvevov\Exclusions\Exclusion7]
"Key Name"="HKEY_CURRENT_USER\\Software\\Twice"
"Value Name"="V"
"Partial Matching"=dword:00000001
[HKEY_CURRENT_USER\Software\talvo\Corvane\Duvizaru Daduvevov\Exclusions\Nameless]
"Recursive"=dword:00000001
[HKEY_CURRENT_USER\Software\talvo\Corvane\Duvizaru Daduvevov\Exclusions\Speech]
"Key Name"="HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech"
)reg");
  auto tool = MakeTool();  // the nameless row is skipped, not a failed creation
  EXPECT_TRUE(tool->ExcludeOnRepairFail);
  EXPECT_TRUE(tool->IsInExpertMode());
  EXPECT_TRUE(InvalidRegistryItems().IsInExpertMode());
  TExclusions& rows = tool->Exclusions();
  ASSERT_EQ(rows.Count(), 3) << "two rows of the same key and value, the white-list override";
  TRegExclusionValue flags;
  ASSERT_TRUE(GlobalExclusions().Find("HKEY_CURRENT_USER\\SOFTWARE\\TWICE\\V", flags));
  EXPECT_FALSE(flags.Recursive) << "the one loaded last wins";
  EXPECT_TRUE(flags.PartialMatch);
  ASSERT_TRUE(GlobalExclusions().Find(kWhiteList[0], flags));
  EXPECT_FALSE(flags.Recursive) << "the user's entry turns the white-list entry non-recursive";

  rows.Items(1)->SetVisible(false);
  tool->SaveSettings();
  EXPECT_EQ(SubKeys(kTool + "\\Exclusions"),
            (std::vector<std::string>{"Exclusion1", "Exclusion3"}));
  std::string key;
  ReadRegistryString(kTool + "\\Exclusions\\Exclusion3", "Key Name", HKEY_CURRENT_USER, key, false,
                     "");
  EXPECT_EQ(key, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech");
  EXPECT_TRUE(ReadRegistryBool(kTool + "\\Exclusions\\Exclusion1", "Recursive", HKEY_CURRENT_USER,
                               false, false));

  rows.Items(1)->SetVisible(true);
  tool->SaveSettings();
  EXPECT_EQ(SubKeys(kTool + "\\Exclusions"),
            (std::vector<std::string>{"Exclusion1", "Exclusion2", "Exclusion3"}));
  tool->RefreshSettings();
  EXPECT_EQ(tool->Exclusions().Count(), 3);
}

TEST(RegistryCleanerSettings, TheWhiteListReaderSkipsBrokenItems) {
  LoadRegistryWhiteListFrom(R"(<?xml version="1.0" encoding="UTF-8"?>
<reg_cleaner_root Version="3" brand="{00000000-0000-0000-0000-000000000000}">
  <white_list>
    <group name="first">
      <item><hkey_root>2147483650</hkey_root><key_name><![CDATA[SOFTWARE\NoFlag]]></key_name></item>
      <item><hkey_root>not a number</hkey_root><key_name recursive="1">SOFTWARE\BadRoot</key_name></item>
      <item><hkey_root>2147483649</hkey_root>
        <key_name recursive="0">
          <![CDATA[Software\Plain]]>
        </key_name>
        <value_name>Value</value_name>
      </item>
    </group>
    <group name="second">
      <item><hkey_root>2147483650</hkey_root><key_name recursive="1">SOFTWARE\Classes\.abc</key_name><value_name/></item>
      <item><hkey_root>2147483650</hkey_root><key_name recursive="True">SOFTWARE\Named</key_name></item>
      <item><hkey_root>2147483650</hkey_root><key_name recursive="false">SOFTWARE\NamedOff</key_name></item>
      <item><hkey_root>2147483650</hkey_root><key_name recursive="yes">SOFTWARE\NoBoolean</key_name></item>
    </group>
  </white_list>
</reg_cleaner_root>)");
  EXPECT_EQ(GlobalExclusions().Count(), 5);
  TRegExclusionValue flags;
  ASSERT_TRUE(GlobalExclusions().Find("HKEY_LOCAL_MACHINE\\SOFTWARE\\NAMED", flags));
  EXPECT_TRUE(flags.Recursive) << "a Boolean by its name";
  ASSERT_TRUE(GlobalExclusions().Find("HKEY_LOCAL_MACHINE\\SOFTWARE\\NAMEDOFF", flags));
  EXPECT_FALSE(flags.Recursive);
  EXPECT_FALSE(GlobalExclusions().Contains("HKEY_LOCAL_MACHINE\\SOFTWARE\\NOBOOLEAN"));
  ASSERT_TRUE(GlobalExclusions().Find("HKEY_CURRENT_USER\\SOFTWARE\\PLAIN\\VALUE", flags));
  EXPECT_FALSE(flags.Recursive);
  EXPECT_TRUE(GlobalExclusions().Contains("HKEY_LOCAL_MACHINE\\SOFTWARE\\CLASSES\\.ABC"));
  EXPECT_TRUE(GlobalExclusions().Contains("HKEY_CLASSES_ROOT\\.abc"));
  EXPECT_FALSE(GlobalExclusions().Contains("HKEY_LOCAL_MACHINE\\SOFTWARE\\NOFLAG"));

  LoadRegistryWhiteListFrom("<reg_cleaner_root><white_list><group>");  // broken: nothing
  EXPECT_EQ(GlobalExclusions().Count(), 0);
  GlobalExclusions().Clear();
}

}  // namespace
}  // namespace nimbrel
