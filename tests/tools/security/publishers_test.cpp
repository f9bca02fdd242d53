// The trusted-publishers test on certificates made by openssl req -x509: the names it gives them,
// the stored form, and the repair's removal from the user's store, the machine's store and where
// a policy copy stays.
#include "tools/security/talvoSecurityOptimizerCollections_Publishers.h"

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "platform/trust/certificate_store.h"
#include "security_machine.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

namespace trust = platform::trust;
using Location = trust::StoreLocation;

//! A self-signed certificate (DER) of a subject and serial number; its key is thrown away.
std::string MakeCertificate(const std::string& subject, const std::string& serial) {
  // Key and certificate are both written here, but only the certificate's bytes are returned.
  nimbrel::test::TempDir dir;
  const std::string out = (dir / "cert.der").string();
  // -nodes keeps openssl from asking for a pass phrase, -utf8 makes it read the subject as UTF-8,
  // which the name with ë needs, and -set_serial gives the known number that the tests compare.
  auto made = nimbrel::test::runChild({"openssl",
                                       "req",
                                       "-x509",
                                       "-newkey",
                                       "ec",
                                       "-pkeyopt",
                                       "ec_paramgen_curve:P-256",
                                       "-nodes",
                                       "-keyout",
                                       (dir / "key.pem").string(),
                                       "-utf8",
                                       "-subj",
                                       subject,
                                       "-set_serial",
                                       serial,
                                       "-days",
                                       "30",
                                       "-outform",
                                       "DER",
                                       "-out",
                                       out});
  // ASSERT_EQ needs a function that returns void, so a failed openssl is recorded with its error
  // output and the function goes on to the read.
  EXPECT_EQ(made.status, 0) << made.err;
  return nimbrel::test::readFile(out);
}

// Fixture of two certificates that are made once for the whole suite and shared by its tests,
// which add them to the stores they need. Found runs a publishers test, Named picks a finding by
// name and Holds looks into the registry behind a store.
class Publishers : public test::SecurityTestsMachine {
 protected:
  static void SetUpTestSuite() {
    // There is no common name here, so the publisher's name has to come from the two
    // organisations. The serial number's first byte, AB, has its top bit set; a DER INTEGER is
    // signed, so it is stored with a zero byte in front and shown as 00ABCDEF01.
    twoOrgs_ = MakeCertificate("/C=US/O=Org One/O=Org Two", "0xABCDEF01");
    // The common name and the organisation differ, which shows that the common name wins. The
    // serial number 01 needs no zero byte in front.
    named_ = MakeCertificate("/CN=Zoë Signer/O=Zoë Ltd", "0x01");
  }
  //! Whether a store location holds the certificate's key.
  bool Holds(Location location, const std::string& der) {
    // A store is a registry key, and a certificate in it is a subkey of Certificates named by its
    // SHA-1 thumbprint, so the check does not depend on the code under test.
    const trust::StoreKey key = trust::storeKeyOf(location, trust::kStoreTrustedPublisher);
    return RegistryKeyExists(key.root, key.path + "\\Certificates\\" + trust::sha1Thumbprint(der),
                             false);
  }
  // Runs the test given and returns its findings as publisher items. An item of another type would
  // be kept as null and still count in the size.
  std::vector<TtalvoSecurityProblemItem_TrustedPublisherX509*> Found(
      TtalvoSecurityHoleTest_IETrustedPublishers& test) {
    std::vector<TtalvoSecurityProblemItem_TrustedPublisherX509*> out;
    for (auto* f : Run(test))
      out.push_back(dynamic_cast<TtalvoSecurityProblemItem_TrustedPublisherX509*>(f));
    return out;
  }
  //! The finding of the publisher of that name.
  static TtalvoSecurityProblemItem_TrustedPublisherX509* Named(
      const std::vector<TtalvoSecurityProblemItem_TrustedPublisherX509*>& found,
      const std::string& name) {
    for (auto* f : found)
      if (f->GetPublisherName() == name) return f;
    // ADD_FAILURE does not end the test, so the first finding is returned to let the caller go on.
    // The callers assert the size before, because front needs at least one element.
    ADD_FAILURE() << "no finding " << name;
    return found.front();
  }
  static std::string twoOrgs_, named_;
};
std::string Publishers::twoOrgs_;
std::string Publishers::named_;

// Three copies go into the stores, Zoë Signer for the user and the machine and the two
// organisations for the machine, and two findings come out.
TEST_F(Publishers, EveryCertificateOfTheStoreIsAFinding) {
  auto& test = Make<TtalvoSecurityHoleTest_IETrustedPublishers>();
  EXPECT_TRUE(Found(test).empty()) << "an empty store";
  ASSERT_TRUE(trust::addCertificate(Location::CurrentUser, trust::kStoreTrustedPublisher, named_));
  ASSERT_TRUE(
      trust::addCertificate(Location::LocalMachine, trust::kStoreTrustedPublisher, twoOrgs_));
  ASSERT_TRUE(trust::addCertificate(Location::LocalMachine, trust::kStoreTrustedPublisher, named_));
  auto found = Found(test);
  ASSERT_EQ(found.size(), 2u) << "a certificate held twice is one finding";
  auto* named = Named(found, "Zoë Signer");        // a UTF8String read as such
  auto* orgs = Named(found, "Org One / Org Two");  // no common name
  EXPECT_EQ(named->GetProblemName(), "Trusted Publisher: \"Zoë Signer\" is a trusted publisher");
  EXPECT_EQ(orgs->GetRepairDesc(), "Remove \"Org One / Org Two\" from Trusted Publishers");
  EXPECT_EQ(orgs->Certificate.SerialNumberHex(), "00ABCDEF01")
      << "the INTEGER's bytes, its leading zero too, as Windows shows them";
  EXPECT_EQ(named->Certificate.SerialNumberHex(), "01");
  EXPECT_EQ(orgs->Certificate.Country(), "US");

  // Ignoring for the session stores a flag under IgnoreSession, and the value's name is the serial
  // number as shown, with its leading zero.
  orgs->SetIgnored(true);
  EXPECT_EQ(UserFlag("\\IgnoreSession\\TrustedPublisherX509", "00ABCDEF01"), 1u);

  // Both certificates are still in the stores, and Zoë Signer is not ignored, so the empty result
  // comes from the version alone.
  SetVersion(10, 0);
  EXPECT_TRUE(Found(test).empty()) << "Windows 10 is not examined";
}

// Each case fills some stores, repairs the single finding and then compares the stores with the
// list of those that must still hold the certificate.
TEST_F(Publishers, RepairsRemoveTheUsersCopyThenTheMachinesAndLeavePolicyCopies) {
  struct Case {
    const char* name;
    std::vector<Location> held;
    bool repaired;
    std::vector<Location> left;
  };
  // The policy case fails and yet changes something: the user's copy is removed and the policy
  // copy stays. A failed status therefore does not mean that the stores are as before.
  const Case cases[] = {
      {"the user's store", {Location::CurrentUser}, true, {}},
      {"the machine's store", {Location::LocalMachine}, true, {}},
      {"both", {Location::CurrentUser, Location::LocalMachine}, true, {}},
      {"a policy copy",
       {Location::CurrentUser, Location::LocalMachinePolicy},
       false,
       {Location::LocalMachinePolicy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one machine, so the four stores are emptied first; a copy left by one case
    // would otherwise count in the next.
    for (Location l : {Location::CurrentUser, Location::CurrentUserPolicy, Location::LocalMachine,
                       Location::LocalMachinePolicy}) {
      const trust::StoreKey key = trust::storeKeyOf(l, trust::kStoreTrustedPublisher);
      // The key is deleted by the name of its root, while storeKeyOf gives the root as a handle,
      // so the handle is translated here.
      DeleteRegistryKeyTree(
          key.root == HKEY_CURRENT_USER ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE", key.path);
    }
    for (Location l : c.held)
      ASSERT_TRUE(trust::addCertificate(l, trust::kStoreTrustedPublisher, twoOrgs_));
    auto& test = Make<TtalvoSecurityHoleTest_IETrustedPublishers>();
    auto found = Found(test);
    // Copies in two stores, a policy store among them, are still one finding, so a single repair
    // has to deal with both.
    ASSERT_EQ(found.size(), 1u);
    test.RepairProblem(found[0]);
    EXPECT_EQ(found[0]->RepairStatus, c.repaired ? TSecurityRepairStatus::rsRepaired
                                                 : TSecurityRepairStatus::rsFailedToRepair);
    for (Location l :
         {Location::CurrentUser, Location::LocalMachine, Location::LocalMachinePolicy}) {
      const bool left = std::find(c.left.begin(), c.left.end(), l) != c.left.end();
      EXPECT_EQ(Holds(l, twoOrgs_), left) << static_cast<int>(l);
    }
  }
}

TEST_F(Publishers, AStoredFindingKeepsOnlyTheCertificateAndIsRemovedBeforeAnyRun) {
  ASSERT_TRUE(trust::addCertificate(Location::CurrentUser, trust::kStoreTrustedPublisher, named_));
  ASSERT_TRUE(
      trust::addCertificate(Location::CurrentUser, trust::kStoreTrustedPublisher, twoOrgs_));
  auto& scan = Make<TtalvoSecurityHoleTest_IETrustedPublishers>();
  auto found = Found(scan);
  ASSERT_EQ(found.size(), 2u);
  auto* orgs = Named(found, "Org One / Org Two");
  // The stored text is what a later session has to work from: it must bring back the whole
  // certificate and hold no private key.
  const std::string info = TestSpecificInfoText(*orgs);
  EXPECT_EQ(info.find("PRIVATE"), std::string::npos);

  TtalvoSecurityProblemItems reloaded;
  auto* copy = reloaded.AddEx<TtalvoSecurityProblemItem_TrustedPublisherX509>();
  ASSERT_TRUE(ReadTestSpecificInfo(*copy, info));
  // The DER bytes must return unchanged, since the thumbprint that names the certificate in a
  // store is computed from them.
  EXPECT_EQ(copy->Certificate.Der(), twoOrgs_);
  // Both items refer to the same test object while their hashes are compared, so the certificate
  // read back is what has to match.
  copy->RefTestObject = orgs->RefTestObject;
  EXPECT_EQ(copy->GetHash(), orgs->GetHash());

  // This test object has not run and has no findings of its own, so the repair must find the
  // certificate in the store from the stored item alone.
  auto& fresh = Make<TtalvoSecurityHoleTest_IETrustedPublishers>();
  copy->RefTestObject = &fresh;
  fresh.RepairProblem(copy);
  EXPECT_EQ(copy->RepairStatus, TSecurityRepairStatus::rsRepaired);
  EXPECT_FALSE(Holds(Location::CurrentUser, twoOrgs_));
  EXPECT_TRUE(Holds(Location::CurrentUser, named_)) << "the other one stays";

  // Stored text that is no certificate matches nothing.
  auto* broken = reloaded.AddEx<TtalvoSecurityProblemItem_TrustedPublisherX509>();
  // Reading succeeds even though the text is no base64; the bad certificate shows up at the
  // repair, which fails and removes nothing.
  ASSERT_TRUE(
      ReadTestSpecificInfo(*broken,
                           "<TestSpecificData><Certificate><![CDATA[@@not base64@@]]></Certificate>"
                           "</TestSpecificData>"));
  fresh.RepairProblem(broken);
  EXPECT_EQ(broken->RepairStatus, TSecurityRepairStatus::rsFailedToRepair);
  EXPECT_TRUE(Holds(Location::CurrentUser, named_));
}

}  // namespace
}  // namespace nimbrel
