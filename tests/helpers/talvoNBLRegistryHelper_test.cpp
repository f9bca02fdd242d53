/*
 * Checks how the product's registry helper finds its keys and which defaults it gives when values
 * are absent. The calls are static and their results persist in the registry of the test machine,
 * which is new for each test, so the order of calls inside a test matters. The location of the
 * application key is itself read from the installed-products key, and the brand a model gets
 * depends on which brand entries are already stored.
 */
#include "helpers/talvoNBLRegistryHelper.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/current_machine.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

using H = TtalvoNBLRegistryHelper;
using B = TtalvoNBLRegHelperBrandType;
using M = TtalvoNBLModelType;

class NBLRegistryHelperTest : public ::testing::Test {
 protected:
  // machine_ is constructed before SetUp runs, so the system information is taken from the test
  // machine.
  void SetUp() override { InitSystemInfo(); }
  test::CurrentMachine machine_;
};

TEST_F(NBLRegistryHelperTest, KeysOfAFreshInstallation) {
  std::string key;
  // No installed-products entry exists yet, so the built-in default path is the answer.
  H::GetNBLAppKey(key);
  EXPECT_EQ(key, "\\Software\\talvo\\Nimbrel");
  H::GetNBLInstalledProdsKey(key);
  EXPECT_EQ(key, "software\\talvo\\Installed Products\\{4AC7B4E7-59B7-4E48-A60D-263C486FC33A}");
  EXPECT_TRUE(H::CreateNBLInstalledProdsKey());
  EXPECT_TRUE(H::CreateNBLAppKey());
  EXPECT_TRUE(H::CreateNBLUninstallerKey());
  H::GetNBLUninstallerKey(key);
  EXPECT_TRUE(RegistryKeyExists(HKEY_LOCAL_MACHINE, key, false));
  EXPECT_TRUE(key.ends_with("_is1"));
  // The product is a 32-bit program: its keys live below Wow6432Node.
  EXPECT_TRUE(RegistryKeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\talvo\\Nimbrel", true));
  // This value redirects the application key: later calls that work on that key, such as writing
  // the version, go to Elsewhere.
  H::WriteNBLInstalledProdsRegAppKeyVal("\\Software\\talvo\\Elsewhere");
  H::GetNBLAppKey(key);
  EXPECT_EQ(key, "\\Software\\talvo\\Elsewhere");
  H::WriteNBLAppKeyRegAppVerVal("2.1");
  std::string version;
  H::GetNBLVersionFromReg(version);
  EXPECT_EQ(version, "2.1");
  H::RemoveNBLInstalledProdsKey();
  H::GetNBLAppKey(key);
  EXPECT_EQ(key, "\\Software\\talvo\\Nimbrel");
  H::GetNBLVersionFromReg(version);
  EXPECT_EQ(version, "0.0.0.0");
  H::RemoveNBLUninstallerKey();
  H::GetNBLUninstallerKey(key);
  EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, key, false));
}

TEST_F(NBLRegistryHelperTest, FlagsAndValues) {
  H::CreateNBLAppKey();
  // A missing flag means that the report may be sent, so clearing the flag and never having
  // written it give the same answer. The install type works alike, with 1 as its default.
  EXPECT_TRUE(H::CanSendInstallReport());
  H::WriteSentInstallReportFlag();
  EXPECT_FALSE(H::CanSendInstallReport());
  H::ClearSentInstallReportFlag();
  EXPECT_TRUE(H::CanSendInstallReport());
  EXPECT_EQ(H::GetInstallTypeFlag(), 1);
  H::WriteInstallTypeFlag(3);
  EXPECT_EQ(H::GetInstallTypeFlag(), 3);
  H::ClearInstallTypeFlag();
  EXPECT_EQ(H::GetInstallTypeFlag(), 1);
  EXPECT_FALSE(H::ReadShowUninstallSurveyFlag());
  H::WriteShowUninstallSurveyFlag(true);
  EXPECT_TRUE(H::ReadShowUninstallSurveyFlag());
  H::WriteUninstallSuveyPageID("p7");
  std::string page;
  H::ReadUninstallSurveyPageID(page);
  EXPECT_EQ(page, "p7");
  EXPECT_FALSE(H::GetEULAAccepted());
  H::SetEULAAccepted(true);
  EXPECT_TRUE(H::GetEULAAccepted());
  // The acceptance is read from License, and text in it is converted: "1" counts as true, while
  // text that is no boolean raises an error instead of reading as not accepted.
  WriteRegistryString("\\Software\\talvo\\Nimbrel", "License", "maybe", false, HKEY_LOCAL_MACHINE);
  EXPECT_THROW(H::GetEULAAccepted(), ENBLConvertError);
  WriteRegistryString("\\Software\\talvo\\Nimbrel", "License", "1", false, HKEY_LOCAL_MACHINE);
  EXPECT_TRUE(H::GetEULAAccepted());
  // The id lies between 0 and 999 and has to stay the same once handed out, which the repeated
  // call checks.
  int32_t id = H::GetNBLUpdateThrottleIDFromReg();
  EXPECT_GE(id, 0);
  EXPECT_LE(id, 999);
  EXPECT_EQ(H::GetNBLUpdateThrottleIDFromReg(), id);
  EXPECT_FALSE(H::IsBrandIDInReg());
  EXPECT_TRUE(H::DoesInstalledFlashMatchMajorMinorVersion("0.0"));
  EXPECT_FALSE(H::DoesInstalledFlashMatchMajorMinorVersion("11.2"));
  WriteRegistryString("SOFTWARE\\Macromedia\\FlashPlayerActiveX", "Version", "11.2.202.228", false,
                      HKEY_LOCAL_MACHINE);
  EXPECT_TRUE(H::DoesInstalledFlashMatchMajorMinorVersion("11.2"));
}

TEST_F(NBLRegistryHelperTest, BrandOfAModel) {
  std::string id;
  H::WriteNBLAppKeyRegBrandIDVal("full", B::nblhbtFull);
  H::WriteNBLAppKeyRegBrandIDVal("ifull", B::nblhbtiFull);
  H::GetNBLBrandIDFromReg(M::nblmtFull, "def", id);
  EXPECT_EQ(id, "full");
  // Entries do not stand in for one another: full and ifull are stored, yet both scan-only models
  // get the caller's default.
  H::GetNBLBrandIDFromReg(M::nblmtScanOnly, "def", id);
  EXPECT_EQ(id, "def");
  H::GetNBLBrandIDFromReg(M::nblmtIScanOnly, "def", id);
  EXPECT_EQ(id, "def");
  EXPECT_TRUE(H::GetNBLInstallExists(M::nblmtFull, "DEFX"));
  EXPECT_FALSE(H::GetNBLInstallExists(M::nblmtScanOnly, "def"));
  // The overriding entry beats the model's own one, so Full now answers "over" although "full" is
  // still stored. Recording a new brand answers "over" as well.
  H::WriteNBLAppKeyRegBrandIDVal("over", B::nblhbtOverridden);
  H::GetNBLBrandIDFromReg(M::nblmtFull, "def", id);
  EXPECT_EQ(id, "over");
  H::SetNBLCurrentBrandID("new", M::nblmtScanOnly, id);
  EXPECT_EQ(id, "over");
  H::WriteNBLAppKeyRegBrandIDVal("lic", B::nblhbtLicensed);
  // The licensed entry ranks above the overriding one for each model tried here, and recording a
  // brand does not displace it.
  for (M model : {M::nblmtNone, M::nblmtFull, M::nblmtIFull, M::nblmtYKB}) {
    H::GetNBLBrandIDFromReg(model, "def", id);
    EXPECT_EQ(id, "lic");
    H::SetNBLCurrentBrandID("new", model, id);
    EXPECT_EQ(id, "lic");
  }
  // The recorded id is not lost: the binary entry holds "new" even while lookups by model keep
  // answering "lic".
  H::GetNBLBrandIDFromReg(B::nblhbtBinary, id);
  EXPECT_EQ(id, "new");
}

TEST_F(NBLRegistryHelperTest, RecordingABrandStoresItAndDropsTheOldConfigOnChange) {
  auto config = platform::toLinuxPath(GetCommonDataFolder() + "NBL\\config.dll");
  ASSERT_TRUE(config);
  std::filesystem::create_directories(config->parent_path());
  std::string id;
  H::SetNBLCurrentBrandID("b1", M::nblmtIScanOnly, id);
  EXPECT_EQ(id, "b1");
  H::GetNBLBrandIDFromReg(B::nblhbtiScanOnly, id);
  EXPECT_EQ(id, "b1");
  // The file is written after the first recording, so its later absence can only come from the
  // change to B2.
  test::writeFile(*config, "x");
  H::SetNBLCurrentBrandID("b1", M::nblmtIScanOnly, id);  // unchanged: the file stays
  EXPECT_TRUE(std::filesystem::exists(*config));
  // IOverride stores into the overriding entry, and the current entry follows it: both read B2
  // below.
  H::SetNBLCurrentBrandID("B2", M::nblmtIOverride, id);
  EXPECT_EQ(id, "B2");
  EXPECT_FALSE(std::filesystem::exists(*config));
  H::GetNBLBrandIDFromReg(B::nblhbtOverridden, id);
  EXPECT_EQ(id, "B2");
  H::GetNBLBrandIDFromReg(B::nblhbtCurrent, id);
  EXPECT_EQ(id, "B2");
  H::SetNBLBrandID(M::nblmtFull, "f");
  H::GetNBLBrandIDFromReg(B::nblhbtFull, id);
  EXPECT_EQ(id, "f");
}

TEST_F(NBLRegistryHelperTest, RepairCounterAndLastRepairDate) {
  H::IncrementTDRRepairsMade(2);
  H::IncrementTDRRepairsMade(3);
  // The absent counter counts as 0, so 2 and 3 add up to 5. The default -1 would show that nothing
  // was stored in this place.
  EXPECT_EQ(ReadRegistryInteger(TtalvoNBLRegistryHelper::RepairCounterKey, "repaired",
                                HKEY_CLASSES_ROOT, false, -1),
            5);
  // The key exists but holds no date, so the caller's argument comes back.
  H::CreateNBLAppKey();
  EXPECT_DOUBLE_EQ(H::GetLastRepairDate(7.0), 7.0);
  // The former place holds an older date; the application key's own newer one is kept.
  WriteRegistryDateTime("software\\talvo", "last_repair", HKEY_LOCAL_MACHINE, false, 100.0);
  H::WriteLastRepairDate(200.0);
  EXPECT_DOUBLE_EQ(H::GetLastRepairDate(0), 200.0);
  // On 64-bit Windows the former value stays where it is.
  ASSERT_TRUE(IsWindows64Bit());
  EXPECT_TRUE(RegistryValueExists(HKEY_LOCAL_MACHINE, "software\\talvo", "last_repair", false));
  // Without a date of its own the application key takes the former one.
  DeleteRegistryValue(HKEY_LOCAL_MACHINE, "\\Software\\talvo\\Nimbrel", "last_repair", false);
  // The former date is written again so that this case does not depend on what the earlier reads
  // left there.
  WriteRegistryDateTime("software\\talvo", "last_repair", HKEY_LOCAL_MACHINE, false, 100.0);
  EXPECT_DOUBLE_EQ(H::GetLastRepairDate(0), 100.0);
}

}  // namespace
}  // namespace nimbrel
