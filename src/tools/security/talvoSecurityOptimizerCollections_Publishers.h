// The trusted-publishers test of group stg_InternetExplorer: every certificate of the Windows
// "TrustedPublisher" store is reported, since software signed by such a publisher installs without
// a warning; the repair deletes the certificate from the store (the user's copy, then the
// machine's). Also the registry kind of trusted publisher that stored results may hold.
#pragma once

#include <string>
#include <string_view>

#include "platform/trust/system_store.h"
#include "tools/security/talvoSecurityOptimizerCollections.h"
#include "tools/security/talvoX509Certificate.h"

namespace nimbrel {

//! What both publisher kinds share: the name, the texts and the order by name.
class TtalvoSecurityProblemItem_TrustedPublisher : public TtalvoSecurityProblemItem {
 public:
  explicit TtalvoSecurityProblemItem_TrustedPublisher(TtalvoItemsFound* collection);
  std::string ClassName() const override { return "TtalvoSecurityProblemItem_TrustedPublisher"; }
  std::string GetProblemName() override;
  std::string GetRepairDesc() override;
  //! The base order, then the publishers' names without regard to case.
  int32_t DoCompare(TtalvoItemFound& with, int32_t column) override;
  //! The child "PublisherName".
  void SaveTestSpecificData(pugi::xml_node node) override;
  void LoadTestSpecificData(pugi::xml_node node) override;

  virtual std::string GetPublisherName() const { return {}; }
  virtual void SetPublisherName(const std::string& /*value*/) {}
};

//! A certificate of the store, named by its subject's common name (else its organization).
class TtalvoSecurityProblemItem_TrustedPublisherX509 final
    : public TtalvoSecurityProblemItem_TrustedPublisher {
 public:
  using TtalvoSecurityProblemItem_TrustedPublisher::TtalvoSecurityProblemItem_TrustedPublisher;
  std::string ClassName() const override {
    return "TtalvoSecurityProblemItem_TrustedPublisherX509";
  }
  static constexpr std::string_view kKindKey = "TrustedPublisherX509";
  std::string KindKey() const override { return std::string(kKindKey); }
  std::string KindId() const override { return Certificate.SerialNumberHex(); }
  void Assign(const TtalvoItemFound& source) override;
  //! The base hash followed by the serial number and the signature bytes.
  std::string GetHash() override;
  //! The certificate (DER, Base64) in the child "Certificate"; no private key is kept.
  void SaveTestSpecificData(pugi::xml_node node) override;
  void LoadTestSpecificData(pugi::xml_node node) override;
  std::string GetPublisherName() const override;

  TtalvoX509Certificate Certificate;
};

//! A publisher recorded in a registry value (HKCU Key, ValueName); raised by no test.
class TtalvoSecurityProblemItem_TrustedPublisherReg final
    : public TtalvoSecurityProblemItem_TrustedPublisher {
 public:
  using TtalvoSecurityProblemItem_TrustedPublisher::TtalvoSecurityProblemItem_TrustedPublisher;
  std::string ClassName() const override { return "TtalvoSecurityProblemItem_TrustedPublisherReg"; }
  static constexpr std::string_view kKindKey = "TrustedPublisherReg";
  std::string KindKey() const override { return std::string(kKindKey); }
  std::string KindId() const override { return ValueName; }
  void Assign(const TtalvoItemFound& source) override;
  std::string GetHash() override;
  void SaveTestSpecificData(pugi::xml_node node) override;
  void LoadTestSpecificData(pugi::xml_node node) override;
  std::string GetPublisherName() const override { return PublisherName; }
  void SetPublisherName(const std::string& value) override { PublisherName = value; }

  std::string Key;
  std::string ValueName;
  std::string PublisherName;
};

class TtalvoSecurityHoleTest_IETrustedPublishers final : public TtalvoSecurityHoleTest {
 public:
  TtalvoSecurityHoleTest_IETrustedPublishers(TtalvoSecurityProblemItems* problems,
                                             TtalvoSecurityProblemItems* ignored);
  std::string ClassName() const override { return "TtalvoSecurityHoleTest_IETrustedPublishers"; }
  //! On Windows XP, Vista, 7 and 8: one finding per certificate of the store, in store order.
  void PerformTest() override;
  void RepairProblem(TtalvoSecurityProblemItem* problem) override;
  void LoadSettings(const std::string& key) override {
    LoadIncludeFrom(key, "IETrustedPublishers");
  }
  void SaveSettings(const std::string& key) override { SaveIncludeTo(key, "IETrustedPublishers"); }

  //! Removes the first certificate of the store with the same serial number, signature and
  //! issuer organization; false when there is none. A store error passes on.
  static bool RemoveTrustedPublisherCertificate(platform::trust::WinCertStorage& store,
                                                const TtalvoX509Certificate& certificate);

  platform::trust::WinCertStorage CertStorage;
};

}  // namespace nimbrel
