/*
 * Turns the certificates of the Windows TrustedPublisher store into findings and, on repair,
 * deletes the certificate or registry value behind a finding. The test copies each certificate
 * into its finding, so a later repair finds it again by content and not by a store index that may
 * have moved. Texts, sort order and the saved name sit in a shared base class and go through the
 * virtual GetPublisherName, which the certificate kind and the registry kind answer from their own
 * data. CertStorage is a member of the test, filled by PerformTest and used again by
 * RepairProblem.
 */
#include "tools/security/talvoSecurityOptimizerCollections_Publishers.h"

#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/cipher/block_cipher.h"
#include "platform/text.h"

namespace nimbrel {

namespace trust = platform::trust;

// ==== Findings
// ====================================================================================

TtalvoSecurityProblemItem_TrustedPublisher::TtalvoSecurityProblemItem_TrustedPublisher(
    TtalvoItemsFound* collection)
    : TtalvoSecurityProblemItem(collection) {
  HelpContextID = 256;
  ProblemName = "Trusted Publisher";
  ThreatDesc =
      "Trusted publishers are capable of installing ActiveX applications on your computer "
      "without warning, allowing the publisher to gather high-security information about you "
      "can your computing habits";
  SetThreatLevel(6);
}

// Built on each call, because the name comes from the derived kind, whose certificate or fields
// are filled in only after the constructor has run.
std::string TtalvoSecurityProblemItem_TrustedPublisher::GetProblemName() {
  return "Trusted Publisher: \"" + GetPublisherName() + "\" is a trusted publisher";
}

std::string TtalvoSecurityProblemItem_TrustedPublisher::GetRepairDesc() {
  return "Remove \"" + GetPublisherName() + "\" from Trusted Publishers";
}

int32_t TtalvoSecurityProblemItem_TrustedPublisher::DoCompare(TtalvoItemFound& with,
                                                              int32_t column) {
  const int32_t base = TtalvoSecurityProblemItem::DoCompare(with, column);
  // Names only break ties: a nonzero base result is final. If the other item is not a trusted
  // publisher, the two count as equal here.
  if (base != 0) return base;
  const auto* other = dynamic_cast<const TtalvoSecurityProblemItem_TrustedPublisher*>(&with);
  return other != nullptr ? platform::icompare(GetPublisherName(), other->GetPublisherName()) : 0;
}

void TtalvoSecurityProblemItem_TrustedPublisher::SaveTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem::SaveTestSpecificData(node);
  // Both kinds write the name, but only the registry kind takes it back on load. For a certificate
  // it is just readable text in the file.
  AddChildText(node, "PublisherName", GetPublisherName());
}

void TtalvoSecurityProblemItem_TrustedPublisher::LoadTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem::LoadTestSpecificData(node);
  std::string name;
  ReadChildText(node, "PublisherName", name);
  // SetPublisherName does nothing unless a kind overrides it, so a certificate finding keeps
  // deriving its name from the certificate. A missing or empty child leaves the present name
  // alone.
  if (!name.empty()) SetPublisherName(name);
}

void TtalvoSecurityProblemItem_TrustedPublisherX509::Assign(const TtalvoItemFound& source) {
  TtalvoSecurityProblemItem_TrustedPublisher::Assign(source);
  const auto* other = dynamic_cast<const TtalvoSecurityProblemItem_TrustedPublisherX509*>(&source);
  // A source of another kind leaves the certificate as it was, and assigning an item to itself
  // skips the copy.
  if (other != nullptr && other != this) Certificate.Assign(other->Certificate);
}

std::string TtalvoSecurityProblemItem_TrustedPublisherX509::GetHash() {
  // The serial number and signature bytes, taken as ANSI text like the rest.
  const uint32_t codePage = platform::Machine::current()->state().ansiCodePage;
  // Two certificates with the same publisher name still differ here, since serial number and
  // signature go into the digest and the name does not. Changing the parts or their order changes
  // the hash of every certificate finding.
  return DigestText(TtalvoSecurityProblemItem::GetHash() +
                    platform::fromAnsi(Certificate.SerialNumber(), codePage) +
                    platform::fromAnsi(Certificate.SignatureValue(), codePage));
}

void TtalvoSecurityProblemItem_TrustedPublisherX509::SaveTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem_TrustedPublisher::SaveTestSpecificData(node);
  // An empty certificate writes no child at all, which the loader reads as empty text and accepts.
  if (!node || Certificate.Empty()) return;
  node.append_child("Certificate")
      .append_child(pugi::node_cdata)
      .set_value(platform::base64Encode(Certificate.Der()).c_str());
}

void TtalvoSecurityProblemItem_TrustedPublisherX509::LoadTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem_TrustedPublisher::LoadTestSpecificData(node);
  std::string text;
  ReadChildText(node, "Certificate", text);
  std::string base64;
  // Line breaks and indentation that an XML file may hold around or inside the text are dropped
  // before decoding, so "MIIB\r\n  AgID" becomes "MIIBAgID".
  for (const char c : text)
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') base64 += c;
  if (base64.empty()) return;
  try {
    Certificate.LoadFromDer(platform::base64Decode(base64));
  } catch (const std::exception&) {
    // Not Base64: the certificate stays empty and no store certificate matches it.
  }
}

std::string TtalvoSecurityProblemItem_TrustedPublisherX509::GetPublisherName() const {
  // A subject without a common name falls back to its organization. If both are empty the name is
  // empty, and the problem text shows empty quotes.
  const std::string name = Certificate.CommonName();
  return name.empty() ? Certificate.Organization() : name;
}

void TtalvoSecurityProblemItem_TrustedPublisherReg::Assign(const TtalvoItemFound& source) {
  TtalvoSecurityProblemItem_TrustedPublisher::Assign(source);
  const auto* other = dynamic_cast<const TtalvoSecurityProblemItem_TrustedPublisherReg*>(&source);
  if (other == nullptr || other == this) return;
  Key = other->Key;
  ValueName = other->ValueName;
  PublisherName = other->PublisherName;
}

std::string TtalvoSecurityProblemItem_TrustedPublisherReg::GetHash() {
  // The three fields are joined without separators, after the base hash.
  return DigestText(TtalvoSecurityProblemItem::GetHash() + Key + ValueName + PublisherName);
}

void TtalvoSecurityProblemItem_TrustedPublisherReg::SaveTestSpecificData(pugi::xml_node node) {
  // The base call already stores PublisherName, so only the registry location is added here.
  // Loading mirrors this: the name returns through SetPublisherName.
  TtalvoSecurityProblemItem_TrustedPublisher::SaveTestSpecificData(node);
  AddChildText(node, "Key", Key);
  AddChildText(node, "ValueName", ValueName);
}

void TtalvoSecurityProblemItem_TrustedPublisherReg::LoadTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem_TrustedPublisher::LoadTestSpecificData(node);
  ReadChildText(node, "Key", Key);
  ReadChildText(node, "ValueName", ValueName);
}

// ==== The test
// ====================================================================================

TtalvoSecurityHoleTest_IETrustedPublishers::TtalvoSecurityHoleTest_IETrustedPublishers(
    TtalvoSecurityProblemItems* problems, TtalvoSecurityProblemItems* ignored)
    : TtalvoSecurityHoleTest(problems, ignored) {
  TestName = "Trusted Publishers";
  TestDesc = "Test to determine if any publishers are being trusted in Internet Explorer";
  HelpContextID = 256;
}

void TtalvoSecurityHoleTest_IETrustedPublishers::PerformTest() {
  SetStatus(TTestStatus::tsTesting);
  DoTestBegin();
  const TOSVersion version = GetOSVersion();
  // On other Windows versions the store is not read and no finding is added, yet the test still
  // runs through to tsCompleted and DoTestEnd.
  if (version == TOSVersion::osWinXP || version == TOSVersion::osWinVista ||
      version == TOSVersion::osWin7 || version == TOSVersion::osWin8) {
    CertStorage.SetSystemStores({std::string(trust::kStoreTrustedPublisher)});
    const int32_t count = CertStorage.Count();
    for (int32_t i = 0; i < count; ++i) {
      DoTestProgress(i, count, {});
      const TtalvoX509Certificate certificate(CertStorage.Certificates(i));
      // The finding is filed under the serial number in hex, the same text its KindId returns once
      // the certificate has been copied in on the next statement. Until then its own Certificate
      // is still empty.
      auto* item = AddProblem<TtalvoSecurityProblemItem_TrustedPublisherX509>(
          TtalvoSecurityProblemItem_TrustedPublisherX509::kKindKey, certificate.SerialNumberHex());
      item->Certificate.Assign(certificate);
    }
  }
  SetStatus(TTestStatus::tsCompleted);
  DoTestEnd();
}

bool TtalvoSecurityHoleTest_IETrustedPublishers::RemoveTrustedPublisherCertificate(
    trust::WinCertStorage& store, const TtalvoX509Certificate& certificate) {
  for (int32_t i = 0; i < store.Count(); ++i) {
    const TtalvoX509Certificate held(store.Certificates(i));
    // All three must agree, because a serial number is unique only within one issuer. The
    // signature tells apart certificates that share both serial number and issuer organization.
    if (held.SerialNumber() == certificate.SerialNumber() &&
        held.SignatureValue() == certificate.SignatureValue() &&
        held.IssuerOrganization() == certificate.IssuerOrganization()) {
      // Returning straight after the removal matters: the indexes behind i shift, so going on with
      // this loop could skip an entry.
      store.Remove(i);
      return true;
    }
  }
  return false;
}

void TtalvoSecurityHoleTest_IETrustedPublishers::RepairProblem(TtalvoSecurityProblemItem* problem) {
  auto* publisher = dynamic_cast<TtalvoSecurityProblemItem_TrustedPublisher*>(problem);
  if (publisher == nullptr) return;
  // A return inside the lambda ends only the repair work. RepairStatus changes solely where a
  // deletion has succeeded, so every other way out leaves the finding unrepaired.
  RunRepair(publisher, [&] {
    if (auto* reg = dynamic_cast<TtalvoSecurityProblemItem_TrustedPublisherReg*>(publisher)) {
      PointChangeTool();
      if (ProgramSettings().ChangeTool().DeleteRegistryValue(HKEY_CURRENT_USER, reg->Key,
                                                             reg->ValueName, false))
        reg->RepairStatus = TSecurityRepairStatus::rsRepaired;
      return;
    }
    auto* x509 = dynamic_cast<TtalvoSecurityProblemItem_TrustedPublisherX509*>(publisher);
    if (x509 == nullptr) return;
    // The storage is empty when no test has filled it, for example for a finding loaded from
    // stored results, so the store is added before searching.
    if (CertStorage.Count() == 0) CertStorage.AddSystemStore(trust::kStoreTrustedPublisher);
    try {
      // "Not found" is turned into the same exception a store error raises, so both cases reach
      // the machine store attempt below through one handler.
      if (!RemoveTrustedPublisherCertificate(CertStorage, x509->Certificate))
        throw trust::EElCertStorageError("The certificate is not in the user's store");
      x509->RepairStatus = TSecurityRepairStatus::rsRepaired;
      return;
    } catch (const trust::EElCertStorageError&) {
      // Held in the machine's store (or a policy store): the machine's view is tried.
    }
    try {
      trust::WinCertStorage machine(trust::StoreAccess::LocalMachine);
      machine.AddSystemStore(trust::kStoreTrustedPublisher);
      // Finding no match here is not an error: the status stays as it was and nothing is logged.
      // Only a store error reaches the log line below.
      if (RemoveTrustedPublisherCertificate(machine, x509->Certificate))
        x509->RepairStatus = TSecurityRepairStatus::rsRepaired;
    } catch (const trust::EElCertStorageError& e) {
      LogLine("Security optimizer: the trusted publisher \"" + x509->GetPublisherName() +
              "\" cannot be removed: " + e.what());
    }
  });
}

}  // namespace nimbrel
