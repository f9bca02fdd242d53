/*
 * Checks how signed files are judged: whether a file is trusted, who signed it, and whether it
 * counts as the maker's, the updater's or the installer's. Test files are signed by a shared
 * fixture with several signers, copied onto the machine's drive C and then examined by Windows
 * path. The verdict depends on the file and also on the certificate stores and the maker settings,
 * both of which are global. Tests change these between calls and look again, so the order of the
 * steps matters throughout.
 */
#include "helpers/talvoDigiSign.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/current_machine.h"
#include "platform/registry/registry.h"
#include "platform/trust/machine_stores.h"
#include "platform/trust/signing_fixture.h"

namespace nimbrel {
namespace {

using platform::trust::kStoreCa;
using platform::trust::kStoreDisallowed;
using platform::trust::kStoreRoot;
using platform::trust::MemoryCertificateStore;
using test::SigningFixture;

// Starts each test with a memory store that trusts only the fixture's root, and with default maker
// settings. Both are put back in TearDown so that no trust decision leaks into the next test.
class DigiSign : public ::testing::Test {
 protected:
  void SetUp() override {
    stores_ = std::make_shared<MemoryCertificateStore>();
    stores_->addCertificate(kStoreRoot, SigningFixture::get().der("root"));
    platform::trust::setMachineCertificateStore(stores_);
    SetMakerSignatureSettings({});
  }
  void TearDown() override {
    platform::trust::setMachineCertificateStore(nullptr);
    SetMakerSignatureSettings({});
  }

  //! Copies a fixture file into the machine's C:\Files and answers its Windows path.
  std::string place(const std::filesystem::path& file) {
    auto folder = machine_.driveC() / "Files";
    std::filesystem::create_directories(folder);
    // Placing a file under a name already used replaces the earlier copy instead of failing.
    std::filesystem::copy_file(file, folder / file.filename(),
                               std::filesystem::copy_options::overwrite_existing);
    return "C:\\Files\\" + file.filename().string();
  }

  // Product and description go into the DLL before it is signed, so the signature covers them. The
  // defaults describe a file that the updater check accepts; a test changes just the argument it
  // is about. Without a timestamp the signature carries no countersignature.
  std::string signedFile(const std::string& name, const std::string& signer = "signer",
                         const std::string& product = "Ruthmere",
                         const std::string& description = "Corvane Update",
                         std::optional<int64_t> timestamp = {}) {
    const auto& f = SigningFixture::get();
    auto in = f.unsignedDll(name + ".in.dll", false, product, description);
    return place(f.sign(in, name, signer, "sha256", timestamp));
  }

  test::CurrentMachine machine_;
  std::shared_ptr<MemoryCertificateStore> stores_;
};

TEST_F(DigiSign, TrustedFileListsItsSignerAndChain) {
  std::string file = signedFile("trusted.dll");
  TDigiSign sign;
  sign.SetFileName(file);
  EXPECT_EQ(sign.FileName(), file);
  EXPECT_TRUE(sign.isTrusted());
  EXPECT_EQ(sign.ErrorCode(), 0U);
  ASSERT_EQ(sign.SignatureList().Count(), 1);
  const TSignature& s = sign.SignatureList().Items(0);
  EXPECT_EQ(s.SignerName(), "Talvo Software");
  EXPECT_EQ(s.EMail(), "sign@talvo.example");
  EXPECT_EQ(s.Issuer(), "Talvo Code Signing CA");
  EXPECT_EQ(s.IssuerUniqueID(), "");
  // Byte strings are printed as two hex digits and a space per byte, including a space after the
  // last one.
  EXPECT_EQ(s.SerialNumber(), "0A 0B 0C 0D ");
  // The identifier of SHA-256; the next one is that of RSA encryption.
  EXPECT_EQ(s.HashAlgorithm(), "2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(s.HashEncryptionAlgorithm(), "1.2.840.113549.1.1.1");
  // A 2048-bit RSA signature has 256 bytes, and each takes three characters in the hex form, 768
  // in all.
  EXPECT_EQ(s.EncryptedHash().size(), 256U * 3);
  EXPECT_EQ(s.EncryptedHash()[2], ' ');
  EXPECT_EQ(s.CounterSignatureList().Count(), 0);
  // No timestamp: the signing time is the verification time, now.
  EXPECT_NEAR(s.SigningTime(), Now(), 1.0 / 24);
  // The chain runs from the signer through the issuing CA to the root at index 2.
  ASSERT_EQ(s.CertificateChain().Count(), 3);
  const TCertificate& leaf = s.CertificateChain().Items(0);
  EXPECT_EQ(leaf.Subject(), "Talvo Software");
  EXPECT_EQ(leaf.Issuer(), "Talvo Code Signing CA");
  EXPECT_EQ(leaf.SerialNumber(), "0A 0B 0C 0D ");
  // X.509 stores the version counting from zero, so 2 means a version 3 certificate.
  EXPECT_EQ(leaf.Version(), 2U);
  EXPECT_EQ(leaf.SignatureAlgorithm(), "1.2.840.113549.1.1.11");
  EXPECT_LT(leaf.ValidFrom(), leaf.ValidTo());
  EXPECT_EQ(leaf.SubjectPublicKey().rfind("30 82 01 0A ", 0), 0U);  // an RSA key's SEQUENCE
  EXPECT_EQ(s.CertificateChain().Items(2).Subject(), "Nimbrel Test Root CA");

  // The whole name has to match, though its case does not matter: "Talvo" alone is refused.
  EXPECT_TRUE(sign.IsSignedBy("TALVO software"));
  EXPECT_FALSE(sign.IsSignedBy("Talvo"));
  EXPECT_TRUE(IsFileSignedByMaker(file));
}

TEST_F(DigiSign, UntrustedFilesHaveNoSignatures) {
  const auto& f = SigningFixture::get();
  std::string unsignedFile = place(f.unsignedDll("plain.dll"));
  TDigiSign sign;
  sign.SetFileName(unsignedFile);
  EXPECT_FALSE(sign.isTrusted());
  EXPECT_EQ(sign.ErrorCode(), platform::trust::kTrustENoSignature);  // the last error
  EXPECT_EQ(sign.SignatureList().Count(), 0);

  // Explicitly distrusted: no signatures, so even the right publisher does not match.
  std::string file = signedFile("distrusted.dll");
  stores_->addCertificate(kStoreDisallowed, f.der("signer"));
  // The same object is used again, so the error code and signature list must be those of the new
  // file and not left over from the unsigned one.
  sign.SetFileName(file);
  EXPECT_FALSE(sign.isTrusted());
  EXPECT_EQ(sign.ErrorCode(), platform::trust::kTrustEExplicitDistrust);
  EXPECT_EQ(sign.SignatureList().Count(), 0);
  EXPECT_FALSE(sign.IsSignedBy("Talvo Software"));
  EXPECT_FALSE(IsFileSignedByMaker(file));

  sign.SetFileName("C:\\Files\\missing.dll");
  EXPECT_FALSE(sign.isTrusted());
  EXPECT_EQ(sign.ErrorCode(), platform::trust::kErrorFileNotFound);
}

TEST_F(DigiSign, CounterSignerOfATimestampedFile) {
  // The fixture's certificates were made moments ago: the stamp cannot lie before them.
  int64_t stamp = static_cast<int64_t>(std::time(nullptr));
  std::string file = signedFile("stamped.dll", "signer", "Ruthmere", "Corvane Update", stamp);
  TDigiSign sign;
  sign.SetFileName(file);
  ASSERT_TRUE(sign.isTrusted());
  const TSignature& s = sign.SignatureList().Items(0);
  ASSERT_EQ(s.CounterSignatureList().Count(), 1);
  const TSignature& ts = s.CounterSignatureList().Items(0);
  EXPECT_EQ(ts.SignerName(), "Nimbrel Test Time Stamping");
  EXPECT_EQ(ts.Issuer(), "Nimbrel Test Root CA");
  // Local times of the machine: UTC minus its bias.
  int64_t bias = machine_.machine().state().timeZoneBiasMinutes;
  EXPECT_NEAR(ts.SigningTime(), UnixToDateTime(stamp - bias * 60), 1.0 / 86400);
  // For a timestamped file the main signature reports the stamp's time, not the time of
  // verification.
  EXPECT_NEAR(s.SigningTime(), ts.SigningTime(), 1.0 / 86400);
}

TEST_F(DigiSign, MakersSignatureNeedsThePinnedIssuer) {
  const auto& f = SigningFixture::get();
  std::string good = signedFile("maker.dll");
  // Same subject and issuer names from a CA the machine does not trust.
  std::string rogue = signedFile("rogue.dll", "roguesigner");
  EXPECT_TRUE(IsFileSignedByMaker(good));
  EXPECT_FALSE(IsFileSignedByMaker(rogue));
  // ... and not even when that CA's root is trusted: the issuer's thumbprint is pinned.
  stores_->addCertificate(kStoreRoot, f.der("rogue"));
  // The rogue chain now ends in a trusted root and carries the same names, so only the thumbprint
  // of the issuing certificate can tell the two files apart.
  TMakerSignatureSettings pinned;
  pinned.IssuerThumbprint = platform::trust::sha1Thumbprint(f.der("int"));
  SetMakerSignatureSettings(pinned);
  EXPECT_TRUE(IsFileSignedByMaker(good));
  EXPECT_FALSE(IsFileSignedByMaker(rogue));
  // Another issuer name than the pinned one is refused.
  TMakerSignatureSettings other;
  other.IssuerName = "Other CA";
  SetMakerSignatureSettings(other);
  EXPECT_FALSE(IsFileSignedByMaker(good));
  // Back to the defaults, or the other issuer name would refuse the next file before revocation
  // matters.
  SetMakerSignatureSettings({});
  // A revoked signer is refused once its CRL is known.
  std::string revoked = signedFile("revoked.dll", "revoked");
  // Without the CRL in a store nothing shows the revocation, so the file still passes; the same
  // file is refused as soon as the list is added.
  EXPECT_TRUE(IsFileSignedByMaker(revoked));
  stores_->addCrl(kStoreCa, f.crl());
  EXPECT_FALSE(IsFileSignedByMaker(revoked));
}

TEST_F(DigiSign, UpdaterAndInstallerRecognition) {
  // Product and description are compared without surrounding spaces and without regard to case.
  // The cases that follow each spoil one condition: the description, the product, the signer's
  // trust, the signature itself, or the file's existence.
  EXPECT_TRUE(
      IsInvokerProductUpdater(signedFile("upd.exe", "signer", " ruthmere ", "CORVANE UPDATE ")));
  EXPECT_FALSE(IsInvokerProductUpdater(signedFile("other.exe", "signer", "Ruthmere", "Setup")));
  EXPECT_FALSE(IsInvokerProductUpdater(signedFile("noname.exe", "signer", "", "Corvane Update")));
  EXPECT_FALSE(IsInvokerProductUpdater(signedFile("rogueupd.exe", "roguesigner")));
  EXPECT_FALSE(
      IsInvokerProductUpdater(place(SigningFixture::get().unsignedDll("unsignedupd.exe"))));
  EXPECT_FALSE(IsInvokerProductUpdater("C:\\Files\\none.exe"));

  // Only the last extension counts, in any case, and the file need not exist: "setup.tmp.exe" ends
  // in .exe, and "C:\\tmp" has no extension.
  EXPECT_TRUE(IsInvokerInstaller("C:\\Users\\User\\AppData\\Local\\Temp\\is-1\\setup.TMP"));
  EXPECT_FALSE(IsInvokerInstaller("C:\\setup.tmp.exe"));
  EXPECT_FALSE(IsInvokerInstaller("C:\\tmp"));

  EXPECT_FALSE(IsProductInstallerRunning());
  // The installer's key, as the 32-bit installer writes it (under Wow6432Node).
  auto registry = platform::MachineRegistry::current();
  ASSERT_EQ(registry->createKey(platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\talvo\\Installer", true, 0,
                                nullptr),
            platform::regerr::Success);
  EXPECT_TRUE(IsProductInstallerRunning());
}

TEST_F(DigiSign, MachineStoresAreReadFromTheRegistry) {
  const auto& f = SigningFixture::get();
  std::string file = signedFile("regstore.dll");
  // With no store set, trust is decided from the machine's registry, which holds no root
  // certificate yet; hence the untrusted root below.
  platform::trust::setMachineCertificateStore(nullptr);
  TDigiSign sign;
  sign.SetFileName(file);
  EXPECT_EQ(sign.ErrorCode(), platform::trust::kCertEUntrustedRoot);

  auto registry = platform::MachineRegistry::current();
  // Writes a certificate where Windows keeps its machine stores: a key named by the SHA-1
  // thumbprint, whose binary Blob value wraps the DER bytes as a property element.
  auto put = [&](const std::string& store, const std::string& der) {
    std::string key = "SOFTWARE\\Microsoft\\SystemCertificates\\" + store + "\\Certificates\\" +
                      platform::trust::sha1Thumbprint(der);
    ASSERT_EQ(registry->createKey(platform::HKEY_LOCAL_MACHINE, key, false, 0, nullptr),
              platform::regerr::Success);
    platform::RegValue blob{
        platform::regtype::Binary,
        platform::trust::serializeElement(platform::trust::kCertPropCertificate, der)};
    ASSERT_EQ(registry->setValue(platform::HKEY_LOCAL_MACHINE, key, false, "Blob", blob),
              platform::regerr::Success);
  };
  put("ROOT", f.der("root"));
  // Setting the same name again evaluates the file anew, so the added root takes effect.
  sign.SetFileName(file);
  EXPECT_TRUE(sign.isTrusted());
  // The root stays trusted, yet the signer's entry among the disallowed certificates takes
  // precedence.
  put("Disallowed", f.der("signer"));
  sign.SetFileName(file);
  EXPECT_EQ(sign.ErrorCode(), platform::trust::kTrustEExplicitDistrust);
}

}  // namespace
}  // namespace nimbrel
