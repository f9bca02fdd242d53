#include "helpers/talvoHelpHelper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvoVisitWebsiteHelpers.h"
#include "platform/current_machine.h"
#include "platform/process.h"

namespace nimbrel {
namespace {

class HelpHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitSystemInfo();
    SetVisitWebsiteSettings({"www.maker.invalid", "search.invalid"});
  }
  void TearDown() override {
    SetVisitWebsiteSettings({});
    TtalvoHelpHelper::SetOnlineCheck(nullptr);
    TtalvoHelpHelper::SetLocalHelpHandler(nullptr);
    TtalvoHelpHelper::Reset();
  }
  static std::vector<std::string> Opened() {
    std::vector<std::string> lines;
    for (const auto& entry : platform::readCommandLog()) lines.push_back(entry.commandLine);
    return lines;
  }
  //! The flags as the installer writes them: in the program's own (32-bit) view.
  static void WriteHelpFlags(int uwh, int ulh, int uloh) {
    TtalvoRegistry reg(false);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(
        "software\\talvo\\Installed Products\\{55FD1D5A-7AEF-4DA3-8FAF-A71B2A52FFC7}", true));
    reg.WriteInteger("uwh", uwh);
    reg.WriteInteger("ulh", ulh);
    reg.WriteInteger("uloh", uloh);
    reg.CloseKey();
  }
  test::CurrentMachine machine_;
};

TEST_F(HelpHelperTest, HelpFollowsTheInstalledProductsFlags) {
  int localTopic = -1;
  TtalvoHelpHelper::SetLocalHelpHandler([&](int id) { localTopic = id; });
  bool online = true;
  TtalvoHelpHelper::SetOnlineCheck([&] { return online; });

  // All three flags missing: nothing opens.
  TtalvoHelpHelper::CallHelp(7);
  EXPECT_TRUE(Opened().empty());
  EXPECT_EQ(localTopic, -1);

  // Web help online: the help page through the redirect page.
  WriteHelpFlags(1, 0, 0);
  TtalvoHelpHelper::Reset();
  TtalvoHelpHelper::CallHelp(7);
  ASSERT_EQ(Opened().size(), 1u);
  EXPECT_NE(Opened()[0].find("pg=B208AE81-87B6-4C89-9216-C8A192A02AF6"), std::string::npos);

  // Web and local help offline: the local help.
  WriteHelpFlags(1, 1, 0);
  TtalvoHelpHelper::Reset();
  online = false;
  TtalvoHelpHelper::CallHelp(9);
  EXPECT_EQ(Opened().size(), 1u);
  EXPECT_EQ(localTopic, 9);
  EXPECT_TRUE(TtalvoHelpHelper::OfflineHelp());

  // A value other than 1 is false.
  WriteHelpFlags(2, 0, 0);
  TtalvoHelpHelper::Reset();
  TtalvoHelpHelper::SetHelpPropVars();
  EXPECT_FALSE(TtalvoHelpHelper::UseWebHelp());
}

}  // namespace
}  // namespace nimbrel
