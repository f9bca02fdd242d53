// The report's enciphered user and e-mail values and the three forms of the marketing link. The
// requests go to a closed loopback port; only the URLs are looked at.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helpers/talvoCryptTools.h"
#include "platform/downloads/http_client.h"
#include "platform/machine.h"
#include "products/ravelininstall/RVLConfig.h"
#include "products/ravelininstall/talvoMarketingLinkThread.h"
#include "rvl_test_support.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

constexpr const char* kBase = "http://127.0.0.1:9/__svc/installer/record.aspx?p=P&b=B";

class RVLMarketingLinkTest : public test::RVLTest {
 protected:
  void TearDown() override {
    WaitForMarketingLinks();
    RVLTest::TearDown();
  }
  //! What the service reads back from an encoded value.
  static std::string decode(std::string encoded) {
    std::erase(encoded, '\r');
    std::erase(encoded, '\n');
    std::string text;
    DecryptTextAnsi(platform::base64Decode(encoded), RVLConfigValue("passPhrase"), text);
    return text;
  }
  static std::string escaped(std::string_view value) { return platform::http::formEscape(value); }
};

TEST_F(RVLMarketingLinkTest, UserAndEmailTravelEncipheredUnderTheProgramsPassPhrase) {
  // The installer's pass phrase is the checkup program's, so the service reads both alike.
  const auto program =
      nlohmann::json::parse(test::readFile(test::sourceDir() / "data" / "nimbrel" / "config.json"));
  const std::string phrase = RVLConfigValue("passPhrase");
  EXPECT_EQ(phrase, program.at("passPhrase").get<std::string>());
  EXPECT_EQ(phrase.size(), 64u);

  for (const std::string& text : {std::string("alice@example.com"), std::string(200, 'x')}) {
    const std::string encoded = EncodeMarketingValue(text, phrase);
    EXPECT_EQ(encoded.find(text), std::string::npos);
    EXPECT_EQ(decode(encoded), text);
    // MIME lines of 76 characters joined by CR LF.
    size_t start = 0;
    for (size_t end; (end = encoded.find("\r\n", start)) != std::string::npos; start = end + 2)
      EXPECT_EQ(end - start, 76u);
    EXPECT_LE(encoded.size() - start, 76u);
  }
  EXPECT_NE(EncodeMarketingValue(std::string(200, 'x'), phrase).find("\r\n"), std::string::npos);
  EXPECT_EQ(EncodeMarketingValue("", phrase), "");
  EXPECT_EQ(TtalvoMarketingLinkThread::GetMimeEncodedEncryptedEmail("bob@example.com"),
            EncodeMarketingValue("bob@example.com", phrase));
  EXPECT_EQ(TtalvoMarketingLinkThread::GetMimeEncodedEncryptedEmail(""), "");
  EXPECT_EQ(MimeEncode(""), "");
  EXPECT_EQ(MimeEncode("abc"), "YWJj");
}

TEST_F(RVLMarketingLinkTest, TheThreeFormsOfTheLink) {
  const std::string machine = GetMachineIdentifier();
  const std::string m = machine.empty() ? "" : "&m=" + machine;
  const std::string u =
      "&u=" + escaped(EncodeMarketingValue("alice", RVLConfigValue("passPhrase")));
  const std::string eml =
      "&eml=" + escaped(EncodeMarketingValue("a@b.c", RVLConfigValue("passPhrase")));

  EXPECT_EQ(TtalvoMarketingLinkThread::CallMarketingLink(kBase, "alice", "a@b.c", 2, true, false),
            kBase + m + "&t=2" + u + eml);
  // The second form never carries an e-mail value.
  EXPECT_EQ(TtalvoMarketingLinkThread::CallMarketingLink(kBase, "alice", 1, true, false),
            kBase + m + "&t=1" + u);
  EXPECT_EQ(TtalvoMarketingLinkThread::CallMarketingLink(kBase, "", "", 1, false, false),
            kBase + m + "&t=1");
  // Only the machine and the user, without waiting.
  EXPECT_EQ(TtalvoMarketingLinkThread::CallMarketingLinkOnlyCVN(kBase, "alice"), kBase + m + u);
  EXPECT_EQ(TtalvoMarketingLinkThread::CallMarketingLinkOnlyCVN(kBase, ""), kBase + m);
  EXPECT_EQ(BuildMarketingLinkOnlyCVNURL(kBase, "id5", "a+b"),
            std::string(kBase) + "&m=id5&u=a%2Bb");
}

}  // namespace
}  // namespace nimbrel
