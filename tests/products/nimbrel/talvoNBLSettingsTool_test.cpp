/*
 * Checks how the settings singleton loads, converts and stores its values in one enciphered JSON
 * file below a temporary machine directory. Setters write through to the file, and a new instance
 * reads it, so the tests call FreeInstance whenever the next read must come from the file and not
 * from memory. The fixture makes its machine current before any instance exists and frees the
 * instance before it takes the machine away.
 */
#include "products/nimbrel/talvoNBLSettingsTool.h"

#include <gtest/gtest.h>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoCryptTools.h"
#include "platform/machine.h"
#include "products/nimbrel/NBLConfig.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
    TNBLSettingsTool::FreeInstance();
  }
  void TearDown() override {
    TNBLSettingsTool::FreeInstance();
    platform::Machine::setCurrent(nullptr);
  }
  // The place on the real disk where the machine keeps C:\ProgramData\talvo\NBL\rvlscn.dll.
  std::filesystem::path file() const { return dir_ / "drives/C/ProgramData/talvo/NBL/rvlscn.dll"; }
  test::TempDir dir_;
};

TEST_F(SettingsStore, FreshStoreGivesDefaults) {
  auto& s = TNBLSettingsTool::Instance();
  // Starts with another text so that the getter is seen to overwrite what the caller passes in.
  std::string text = "x";
  s.GetLang(text);
  EXPECT_EQ(text, "en");
  s.GetQueryStr(text);
  EXPECT_EQ(text, "");
  EXPECT_EQ(s.GetToasterState(), 1);
  EXPECT_EQ(s.GetFirstRun(), 0.0);
  EXPECT_EQ(s.GetDismissed(), 0.0);
  EXPECT_FALSE(s.GetEmbeddedView());
  EXPECT_FALSE(s.GetIps());
  // Reading defaults must not create the file; only a setter does.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsStore, EveryKeyIsWrittenAtOnceAndReadBack) {
  {
    auto& s = TNBLSettingsTool::Instance();
    s.SetQueryStr("http://scan/?q=1");
    // Checked after the first setter, with no save call in between.
    EXPECT_TRUE(std::filesystem::exists(file()));
    s.SetToasterId("T1");
    s.SetEmbeddedView(true);
    s.SetDepartment("d");
    s.SetPartner("p");
    s.SetChannel("c");
    s.SetCampaign("k");
    s.SetLang("fr-ca");
    s.SetIps(true);
    s.SetToasterState(0);
    s.SetFirstRun();
    TDateTime first = s.GetFirstRun();
    EXPECT_GT(first, 40000.0);
    // A second call must keep the first date, which is what makes it the first run.
    s.SetFirstRun();
    EXPECT_EQ(s.GetFirstRun(), first);
    s.SetDismissed();
  }
  // From here on the values can come only from the file.
  TNBLSettingsTool::FreeInstance();
  auto& s = TNBLSettingsTool::Instance();
  std::string v;
  // Pointers to the getters let one loop compare each text key with what was stored.
  const std::pair<void (TNBLSettingsTool::*)(std::string&) const, const char*> texts[] = {
      {&TNBLSettingsTool::GetQueryStr, "http://scan/?q=1"},
      {&TNBLSettingsTool::GetToasterId, "T1"},
      {&TNBLSettingsTool::GetDepartment, "d"},
      {&TNBLSettingsTool::GetPartner, "p"},
      {&TNBLSettingsTool::GetChannel, "c"},
      {&TNBLSettingsTool::GetCampaign, "k"},
      {&TNBLSettingsTool::GetLang, "fr-ca"}};
  for (const auto& [getter, expected] : texts) {
    (s.*getter)(v);
    EXPECT_EQ(v, expected);
  }
  EXPECT_TRUE(s.GetEmbeddedView());
  EXPECT_TRUE(s.GetIps());
  EXPECT_EQ(s.GetToasterState(), 0);
  EXPECT_GT(s.GetDismissed(), 40000.0);
}

TEST_F(SettingsStore, ValuesOfAnotherTypeAreConvertedAndDamageReadsAsDefaults) {
  // Written before the first Instance call, since the file is read for a new instance. Each value
  // has an unexpected type: text for a flag, a number for a flag, text for a number and a number
  // for a text.
  ASSERT_TRUE(SaveEncryptedTextFile(
      R"(C:\ProgramData\talvo\NBL\rvlscn.dll)",
      R"({"embeddedview":"true","ips":1,"ToasterState":"0","lang":7})", ProgramPassPhrase()));
  {
    auto& s = TNBLSettingsTool::Instance();
    EXPECT_TRUE(s.GetEmbeddedView());
    EXPECT_TRUE(s.GetIps());
    EXPECT_EQ(s.GetToasterState(), 0);
    std::string lang;
    s.GetLang(lang);
    EXPECT_EQ(lang, "7");
  }
  for (const char* damage : {"\xEF\xBB\xBFQUJD", "not base64 at all", ""}) {
    // The old instance goes first; otherwise its values in memory would hide the damaged file.
    TNBLSettingsTool::FreeInstance();
    test::writeFile(file(), damage);
    auto& s = TNBLSettingsTool::Instance();
    EXPECT_FALSE(s.GetEmbeddedView());
    EXPECT_EQ(s.GetToasterState(), 1);
  }
  // The log is read after the loop, so it shows that damage was reported at least once, not that
  // each case was.
  std::string log = test::readFile(dir_ / "drives/C/ProgramData/talvo/logs/Common.log");
  EXPECT_NE(log.find("Settings file could not be deciphered"), std::string::npos);
  // Deciphered text that is no JSON object also reads as defaults.
  TNBLSettingsTool::FreeInstance();
  // This text deciphers and parses, but an array has no keys to read, so the toaster state falls
  // back to 1.
  ASSERT_TRUE(SaveEncryptedTextFile(R"(C:\ProgramData\talvo\NBL\rvlscn.dll)", "[1,2]",
                                    ProgramPassPhrase()));
  EXPECT_EQ(TNBLSettingsTool::Instance().GetToasterState(), 1);
}

}  // namespace
}  // namespace nimbrel
