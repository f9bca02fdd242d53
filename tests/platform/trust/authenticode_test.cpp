/*
 * Checks Authenticode verification of PE files, from the image hash up to the verdict on signer,
 * chain, revocation and timestamp. SigningFixture supplies unsigned DLLs, keys and certificates
 * and signs the files; a certificate store then decides which roots and issuers count, and
 * verifyFile or verifyImage gives a TrustResult. Tampering is tested by flipping single bytes of a
 * signed file and verifying again. The last part builds a PKCS#9 counter-signature with OpenSSL
 * and rewrites the certificate table around it, to compare a matching one with one made over other
 * bytes.
 */
#include "platform/trust/authenticode.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>

#include "platform/trust/certificate_store.h"
#include "platform/trust/signing_fixture.h"

namespace nimbrel::platform::trust {
namespace {

using test::SigningFixture;

// Holds the root alone, so intermediates have to come from the signature. It is returned by value,
// which lets a test add CRLs or distrusted certificates without touching others.
MemoryCertificateStore machineStores() {
  MemoryCertificateStore s;
  s.addCertificate(kStoreRoot, SigningFixture::get().der("root"));
  return s;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    // Where char is signed, 0xE9 would be negative and the shift would give a negative index. As
    // unsigned it yields 14 and 9, "e9".
    auto c = static_cast<unsigned char>(ch);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

// XOR with a non-zero value changes the byte whatever it was, so no flip is lost. The offset must
// lie inside the string, as it isn't checked.
std::string flipByte(const std::string& bytes, size_t at) {
  std::string out = bytes;
  out[at] = static_cast<char>(out[at] ^ 0x5A);
  return out;
}

TEST(Authenticode, ImageHashMatchesWhatOsslsigncodeSigned) {
  const auto& f = SigningFixture::get();
  for (bool wide : {false, true}) {
    for (std::string digest : {"sha1", "sha256"}) {
      auto in = f.unsignedDll(std::string("hash") + (wide ? "64" : "32") + ".dll", wide);
      auto out = f.sign(in, "hash-" + digest + (wide ? "64" : "32") + ".dll", "signer", digest);
      std::string report;
      // osslsigncode works as an independent reference: its report has to contain the digest
      // computed here.
      test::runQuiet("osslsigncode verify -CAfile '" + f.path("root.pem").string() + "' -in '" +
                         out.string() + "'",
                     &report);
      auto image = pe::PeImage::parseFile(out);
      ASSERT_TRUE(image);
      auto ours = authenticodeDigest(*image, digest == "sha1" ? "SHA1" : "SHA256");
      ASSERT_TRUE(ours);
      // osslsigncode prints "Calculated message digest : <HEX>".
      std::string upper;
      // The report prints the digest in capitals, while hex gives small letters.
      for (char c : hex(*ours)) upper.push_back(static_cast<char>(std::toupper(c)));
      EXPECT_NE(report.find(upper), std::string::npos) << report;
      // The unsigned file hashes the same: the checksum and the table entry are left out.
      auto plain = pe::PeImage::parseFile(in);
      ASSERT_TRUE(plain);
      EXPECT_EQ(authenticodeDigest(*plain, digest == "sha1" ? "SHA1" : "SHA256"), ours);
    }
  }
}

TEST(Authenticode, ImageHashCoversHeadersAndSectionsNotTheGapsBetween) {
  std::string dll = pe::buildResourceDll(
      {{pe::ResourceId::number(10), pe::ResourceId::number(1), 0x0409, "data"}});
  auto image = pe::PeImage::parse(pe::bufferSource(dll));
  ASSERT_TRUE(image);
  // Move the only section 0x200 bytes further, leaving a gap after the headers.
  uint64_t sectionHeader = image->securityDirectoryOffset() + 12 * 8 + 20;
  // The section table follows the 16 data directories. The security entry is number 4, so 12
  // entries of 8 bytes lie from it to the table, and the raw data pointer stands 20 bytes into a
  // section header.
  uint32_t moved = 0x400;
  std::memcpy(dll.data() + sectionHeader, &moved, 4);
  // Inserting 0x200 bytes at 0x200 moves the section data to 0x400, where the patched header now
  // points; 0x200 to 0x3FF becomes the gap.
  dll.insert(0x200, std::string(0x200, 'G'));
  auto digest = [](const std::string& b) {
    auto img = pe::PeImage::parse(pe::bufferSource(b));
    // An image that no longer parses gives nullopt, which differs from base.
    return img ? authenticodeDigest(*img, "SHA256") : std::nullopt;
  };
  auto base = digest(dll);
  ASSERT_TRUE(base);
  // In turn: a byte in the gap, the first byte of the section, one in the DOS header and one
  // inside the checksum field.
  EXPECT_EQ(digest(flipByte(dll, 0x300)), base);
  EXPECT_NE(digest(flipByte(dll, 0x400)), base);
  EXPECT_NE(digest(flipByte(dll, 0x10)), base);
  EXPECT_EQ(digest(flipByte(dll, image->checkSumOffset() + 1)), base);
  // An unknown digest name gives an empty result instead of falling back to another algorithm.
  EXPECT_FALSE(authenticodeDigest(*image, "NO-SUCH-DIGEST"));
}

TEST(Authenticode, TrustedSignatureWithItsSignerAndChain) {
  const auto& f = SigningFixture::get();
  auto file = f.sign(f.unsignedDll("trusted.dll"), "trusted-signed.dll");
  auto stores = machineStores();
  TrustResult r = verifyFile(file, stores);
  EXPECT_EQ(r.result, kTrustSuccess);
  EXPECT_EQ(r.lastError, 0U);
  ASSERT_EQ(r.signers.size(), 1U);
  const SignerDetails& s = r.signers[0];
  EXPECT_EQ(s.issuer, "Talvo Code Signing CA");
  // The length is given because the serial is raw bytes, not text.
  EXPECT_EQ(s.serial, std::string("\x0A\x0B\x0C\x0D", 4));
  // The object identifier of SHA-256; the next one is RSA encryption. An encrypted hash of 256
  // bytes matches a 2048-bit key.
  EXPECT_EQ(s.hashAlgorithm, "2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(s.hashEncryptionAlgorithm, "1.2.840.113549.1.1.1");
  EXPECT_EQ(s.encryptedHash.size(), 256U);
  EXPECT_TRUE(s.counterSigners.empty());
  // The chain runs from the signer's certificate through the intermediate to the root.
  ASSERT_EQ(s.chain.size(), 3U);
  EXPECT_EQ(s.chain[0].subject, "Talvo Software");
  EXPECT_EQ(s.chain[0].email, "sign@talvo.example");
  EXPECT_EQ(s.chain[0].issuer, "Talvo Code Signing CA");
  // X.509 counts versions from zero, so 2 means version 3.
  EXPECT_EQ(s.chain[0].version, 2U);
  EXPECT_EQ(s.chain[0].signatureAlgorithm, "1.2.840.113549.1.1.11");
  EXPECT_LT(s.chain[0].notBefore, s.chain[0].notAfter);
  EXPECT_EQ(s.chain[1].subject, "Talvo Code Signing CA");
  EXPECT_EQ(s.chain[2].subject, "Nimbrel Test Root CA");
  EXPECT_EQ(s.chain[2].thumbprint, sha1Thumbprint(f.der("root")));

  // The intermediate may also come from the machine's CA store instead of the signature.
  EXPECT_TRUE(
      verifyFile(f.sign(f.unsignedDll("sha1.dll"), "sha1-signed.dll", "signer", "sha1"), stores)
          .trusted());
}

// One row for the parameterised test. The result is expected twice, as the verdict and as the last
// error.
struct Case {
  // Serves as file name and as test name, so it must be unique and consist of letters, digits or
  // underscores, as GoogleTest demands.
  const char* name;
  const char* signer;    // nullptr: unsigned
  const char* disallow;  // a fixture certificate put into the Disallowed store
  uint32_t result;
};

class Verdicts : public ::testing::TestWithParam<Case> {};

TEST_P(Verdicts, EachFileGetsTheProvidersAnswer) {
  const auto& f = SigningFixture::get();
  const Case& c = GetParam();
  auto file = f.unsignedDll(std::string(c.name) + ".dll");
  if (c.signer) file = f.sign(file, std::string(c.name) + "-signed.dll", c.signer);
  auto stores = machineStores();
  // The distrusted certificate is added beside the trusted root, so in the row that disallows the
  // root it sits in both stores and distrust has to win.
  if (c.disallow) stores.addCertificate(kStoreDisallowed, f.der(c.disallow));
  TrustResult r = verifyFile(file, stores);
  EXPECT_EQ(r.result, c.result) << std::hex << r.result;
  EXPECT_EQ(r.lastError, c.result);
  EXPECT_FALSE(r.trusted());
}

// The three disallowed rows place the signer, the intermediate and the root in the Disallowed
// store in turn: distrust of one link is enough to reject the chain.
INSTANTIATE_TEST_SUITE_P(
    Authenticode, Verdicts,
    ::testing::Values(Case{"unsigned", nullptr, nullptr, kTrustENoSignature},
                      Case{"untrustedca", "roguesigner", nullptr, kCertEUntrustedRoot},
                      Case{"disallowedsigner", "signer", "signer", kTrustEExplicitDistrust},
                      Case{"disallowedca", "signer", "int", kTrustEExplicitDistrust},
                      Case{"disallowedroot", "signer", "root", kTrustEExplicitDistrust},
                      Case{"wrongusage", "tsa", nullptr, kCertEWrongUsage}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(Authenticode, TamperingAfterSigningBreaksTheDigestButNotTheChecksum) {
  const auto& f = SigningFixture::get();
  auto file = f.sign(f.unsignedDll("tamper.dll"), "tamper-signed.dll");
  std::string bytes = test::readFile(file);
  auto image = pe::PeImage::parse(pe::bufferSource(bytes));
  ASSERT_TRUE(image);
  auto stores = machineStores();
  auto verdict = [&](const std::string& b) {
    auto img = pe::PeImage::parse(pe::bufferSource(b));
    // 0xFFFFFFFF stands for an image that doesn't parse, so such a file fails a check for a
    // specific verdict and passes one for mere lack of success.
    return img ? verifyImage(*img, stores).result : 0xFFFFFFFFU;
  };
  EXPECT_EQ(verdict(bytes), kTrustSuccess);
  // A resource byte, a header byte and bytes appended after the signature all count.
  EXPECT_EQ(verdict(flipByte(bytes, image->sections()[0].rawPointer + 0x100)), kTrustEBadDigest);
  EXPECT_EQ(verdict(flipByte(bytes, 0x50)), kTrustEBadDigest);
  EXPECT_EQ(verdict(bytes + "appended"), kTrustEBadDigest);
  // The header checksum is outside the hash.
  EXPECT_EQ(verdict(flipByte(bytes, image->checkSumOffset())), kTrustSuccess);
  // A damaged signature blob is not trusted either.
  const auto& entry = image->certificates().at(0);
  // The first 8 bytes of the entry are its header; half the data size further lies the middle of
  // the PKCS#7 blob. Offset 12 below is the fifth byte of the blob, near the start of its ASN.1
  // structure.
  EXPECT_NE(verdict(flipByte(bytes, entry.fileOffset + 8 + entry.data.size() / 2)), kTrustSuccess);
  EXPECT_NE(verdict(flipByte(bytes, entry.fileOffset + 12)), kTrustSuccess);
}

TEST(Authenticode, FilesThatAreNoImages) {
  test::TempDir dir;
  MemoryCertificateStore stores;
  TrustResult missing = verifyFile(dir / "missing.exe", stores);
  // A missing file and a text file give the same result; only lastError tells them apart.
  EXPECT_EQ(missing.result, kTrustENoSignature);
  EXPECT_EQ(missing.lastError, kErrorFileNotFound);
  test::writeFile(dir / "notes.txt", "just text");
  TrustResult text = verifyFile(dir / "notes.txt", stores);
  EXPECT_EQ(text.result, kTrustENoSignature);
  EXPECT_EQ(text.lastError, kTrustESubjectFormUnknown);
}

TEST(Authenticode, RevocationIsCheckedWhereACrlIsPresent) {
  const auto& f = SigningFixture::get();
  auto revoked = f.sign(f.unsignedDll("rev.dll"), "rev-signed.dll", "revoked");
  auto good = f.sign(f.unsignedDll("good.dll"), "good-signed.dll");
  auto stores = machineStores();
  TrustOptions check;
  // Revocation is off unless asked for, as the last check of this test shows with the same file
  // and the CRL in place.
  check.revocationCheck = true;
  // Without a CRL nothing is held against the certificate.
  EXPECT_TRUE(verifyFile(revoked, stores, check).trusted());
  // The CRL goes into the CA store and lists the certificate of the first file but not that of the
  // second, which stays trusted.
  stores.addCrl(kStoreCa, f.crl());
  EXPECT_EQ(verifyFile(revoked, stores, check).result, kCertERevoked);
  EXPECT_TRUE(verifyFile(good, stores, check).trusted());
  EXPECT_TRUE(verifyFile(revoked, stores).trusted());  // no check asked
}

TEST(Authenticode, TimestampKeepsAnExpiredSignatureValid) {
  const auto& f = SigningFixture::get();
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto stamped = f.sign(f.unsignedDll("ts.dll"), "ts-signed.dll", "shortlived", "sha256", now);
  auto bare = f.sign(f.unsignedDll("nots.dll"), "nots-signed.dll", "shortlived");
  auto stores = machineStores();
  TrustOptions later;
  // 30 days in seconds, 2,592,000, which is past the end of the short-lived certificate.
  later.verifyTime = now + 30 * 86400;
  EXPECT_EQ(verifyFile(bare, stores, later).result, kCertEExpired);
  TrustResult r = verifyFile(stamped, stores, later);
  EXPECT_EQ(r.result, kTrustSuccess) << std::hex << r.result;
  // The time of the timestamp replaces the requested time, so validity is judged at a moment when
  // the certificate was still good.
  EXPECT_EQ(r.verifiedAt, now);
  ASSERT_EQ(r.signers.size(), 1U);
  ASSERT_EQ(r.signers[0].counterSigners.size(), 1U);
  const SignerDetails& ts = r.signers[0].counterSigners[0];
  EXPECT_EQ(ts.signingTime, now);
  EXPECT_EQ(ts.issuer, "Nimbrel Test Root CA");
  ASSERT_FALSE(ts.chain.empty());
  EXPECT_EQ(ts.chain[0].subject, "Nimbrel Test Time Stamping");
  // A timestamp from an untrusted authority does not count.
  MemoryCertificateStore noRoot;
  EXPECT_FALSE(verifyFile(stamped, noRoot, later).trusted());
}

TEST(CertificateStores, SerialisedBlobsAndRegistryLayout) {
  const auto& f = SigningFixture::get();
  std::string root = f.der("root");
  std::string blob = serializeElement(3, std::string(20, 'h')) +  // a SHA-1 hash property
                     serializeElement(kCertPropCertificate, root);
  // The walk has to step over the hash property to reach the certificate.
  EXPECT_EQ(serializedProperty(blob, kCertPropCertificate), root);
  EXPECT_FALSE(serializedProperty(blob, kCertPropCrl));
  // A length running past the blob ends the walk.
  std::string bad = blob;
  // Byte 8 is the low byte of the first element's length, after its id and encoding. 20 becomes
  // 127, so the next element would be sought at 12 + 127 = 139 instead of 32.
  bad[8] = '\x7F';
  EXPECT_FALSE(serializedProperty(bad, kCertPropCertificate));
  // One byte short, the last element no longer fits its stated length and is refused, not returned
  // cut off.
  EXPECT_FALSE(serializedProperty(blob.substr(0, blob.size() - 1), kCertPropCertificate));

  // Registry key names compare without regard to case.
  std::map<std::string, std::map<std::string, std::string, INameLess>, INameLess> keys;
  std::string rootKey = "HKLM\\SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates";
  keys[rootKey][sha1Thumbprint(root)] = blob;
  // Two bytes are too few for an element header. The store has to skip this entry and still return
  // the root next to it.
  keys[rootKey]["BROKEN"] = "xx";
  // The CRL lies under the current user and the root under the local machine; both are found
  // below, so the store reads both hives.
  std::string userCa = "HKCU\\Software\\Microsoft\\SystemCertificates\\CA\\CRLs";
  keys[userCa]["C1"] = serializeElement(kCertPropCrl, f.crl());
  RegistryStoreAccess access;
  // Plays the registry over the map: subkeys of an unknown path are an empty list, not an error.
  // The lambdas refer to keys, so the map must outlive the store.
  access.subkeys = [&](const std::string& path) {
    std::vector<std::string> out;
    if (auto it = keys.find(path); it != keys.end()) {
      for (const auto& [k, v] : it->second) out.push_back(k);
    }
    return out;
  };
  access.binaryValue = [&](const std::string& path,
                           const std::string& name) -> std::optional<std::string> {
    // The path includes the certificate's own key. "...\CA\CRLs\C1" splits at the last backslash
    // into the outer map's key "...\CA\CRLs" and the entry "C1".
    auto cut = path.rfind('\\');
    auto it = keys.find(path.substr(0, cut));
    if (name != "Blob" || it == keys.end()) return std::nullopt;
    auto v = it->second.find(path.substr(cut + 1));
    if (v == it->second.end()) return std::nullopt;
    return v->second;
  };
  RegistryCertificateStore store(access);
  // Asked for as "root" though stored as "ROOT". Comparing inside EXPECT_TRUE keeps the binary DER
  // out of a failure message.
  EXPECT_TRUE(store.certificates("root") == std::vector<std::string>{root});
  EXPECT_TRUE(store.crls("CA") == std::vector<std::string>{f.crl()});
  EXPECT_TRUE(store.certificates("Disallowed").empty());

  auto file = f.sign(f.unsignedDll("reg.dll"), "reg-signed.dll");
  EXPECT_TRUE(verifyFile(file, store).trusted());
}

}  // namespace
}  // namespace nimbrel::platform::trust

// --- a PKCS#9 counter-signature (the older Authenticode timestamp), added with OpenSSL ----------

namespace nimbrel::platform::trust {
namespace {

// Counter-signs the signature of a signed file with the fixture's TSA at time stamp, over
// the signature's bytes (or, with wrongDigest, over other bytes); returns the new file's bytes.
std::string counterSign(const std::string& fileBytes, int64_t stamp, bool wrongDigest) {
  const auto& f = SigningFixture::get();
  auto image = pe::PeImage::parse(pe::bufferSource(fileBytes));
  EXPECT_TRUE(image);
  // The ASSERT macros return without a value and can't be used in a function that returns a
  // string, hence the check and the empty result.
  if (!image) return {};
  const pe::WinCertificate& entry = image->certificates().at(0);
  // d2i_PKCS7 advances the pointer it is given, so it gets a separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(entry.data.data());
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(entry.data.size()));
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);

  FILE* cf = std::fopen(f.path("tsa.pem").c_str(), "r");
  X509* tsa = PEM_read_X509(cf, nullptr, nullptr, nullptr);
  std::fclose(cf);
  FILE* kf = std::fopen(f.path("tsa.key").c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);

  PKCS7_SIGNER_INFO* cs = PKCS7_SIGNER_INFO_new();
  PKCS7_SIGNER_INFO_set(cs, tsa, key, EVP_sha256());
  // A counter-signature covers the encrypted digest of the first signer, that is, the signature
  // value and not the file.
  std::string signature(reinterpret_cast<const char*>(si->enc_digest->data),
                        static_cast<size_t>(si->enc_digest->length));
  // The extra byte alters only the digest that is recorded. The counter-signature is still
  // properly signed, so the mismatch with the signature value is what sets it apart.
  if (wrongDigest) signature += "x";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(signature.data(), signature.size(), md, &mdLen, EVP_sha256(), nullptr);
  ASN1_OCTET_STRING* digest = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(digest, md, static_cast<int>(mdLen));
  // The signed attributes must be in place before PKCS7_SIGNER_INFO_sign, which signs their
  // encoding. Each call takes over the value passed to it, so digest and the time are not freed
  // here.
  PKCS7_add_signed_attribute(cs, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data));
  PKCS7_add_signed_attribute(cs, NID_pkcs9_signingTime, V_ASN1_UTCTIME,
                             ASN1_UTCTIME_set(nullptr, static_cast<time_t>(stamp)));
  PKCS7_add_signed_attribute(cs, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest);
  EXPECT_EQ(PKCS7_SIGNER_INFO_sign(cs), 1);
  unsigned char* csDer = nullptr;
  int csLen = i2d_PKCS7_SIGNER_INFO(cs, &csDer);
  ASN1_STRING* seq = ASN1_STRING_new();
  // The DER of the counter-signer is copied into the string and stored as a ready-made SEQUENCE.
  // That is why csDer and cs are still freed below, while seq passes to the attribute.
  ASN1_STRING_set(seq, csDer, csLen);
  // It is added as an unsigned attribute, outside what the first signer signed, so the original
  // signature stays valid.
  PKCS7_add_attribute(si, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, seq);
  // Embeds the certificate so that the verifier can find the counter-signer. PKCS7_add_certificate
  // takes its own reference, and tsa is freed separately.
  PKCS7_add_certificate(p7, tsa);
  unsigned char* out = nullptr;
  int outLen = i2d_PKCS7(p7, &out);
  std::string blob(reinterpret_cast<const char*>(out), static_cast<size_t>(outLen));
  OPENSSL_free(out);
  OPENSSL_free(csDer);
  PKCS7_SIGNER_INFO_free(cs);
  PKCS7_free(p7);
  X509_free(tsa);
  EVP_PKEY_free(key);

  // The file up to its certificate table, then one new WIN_CERTIFICATE.
  std::string bytes = fileBytes.substr(0, image->certificateTable().rva);
  // Header of the entry: length in 4 bytes, revision and type in 2 each. For the certificate table
  // the directory's rva field is a file offset, so the cut above needs no translation.
  std::string cert(8, '\0');
  auto length = static_cast<uint32_t>(8 + blob.size());
  std::memcpy(cert.data(), &length, 4);
  uint16_t revision = 0x0200;
  uint16_t type = pe::kWinCertTypePkcsSignedData;
  std::memcpy(cert.data() + 4, &revision, 2);
  std::memcpy(cert.data() + 6, &type, 2);
  cert += blob;
  while (cert.size() % 8) cert.push_back('\0');
  // The entry's own length leaves out the padding, the table size includes it. A blob of 2001
  // bytes gives length 2009 and table size 2016.
  auto tableSize = static_cast<uint32_t>(cert.size());
  // Only the size is patched, 4 bytes into the directory entry, as the table starts where the old
  // one did. The image hash leaves this entry out, so the signature still matches.
  std::memcpy(bytes.data() + image->securityDirectoryOffset() + 4, &tableSize, 4);
  return bytes + cert;
}

TEST(Authenticode, Pkcs9CounterSignatureDatesTheSignature) {
  const auto& f = SigningFixture::get();
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto file = f.sign(f.unsignedDll("cs.dll"), "cs-signed.dll", "shortlived");
  std::string bytes = test::readFile(file);
  auto stores = machineStores();
  TrustOptions later;
  later.verifyTime = now + 30 * 86400;

  auto stamped = pe::PeImage::parse(pe::bufferSource(counterSign(bytes, now, false)));
  ASSERT_TRUE(stamped);
  TrustResult r = verifyImage(*stamped, stores, later);
  EXPECT_EQ(r.result, kTrustSuccess) << std::hex << r.result;
  // Verification was asked for 30 days later, but took place at the time given by the
  // counter-signature.
  EXPECT_EQ(r.verifiedAt, now);
  ASSERT_EQ(r.signers.size(), 1U);
  ASSERT_EQ(r.signers[0].counterSigners.size(), 1U);
  const SignerDetails& cs = r.signers[0].counterSigners[0];
  EXPECT_EQ(cs.signingTime, now);
  EXPECT_EQ(cs.issuer, "Nimbrel Test Root CA");
  EXPECT_EQ(cs.hashAlgorithm, "2.16.840.1.101.3.4.2.1");
  // Two certificates: the time stamping one is issued directly by the root.
  ASSERT_EQ(cs.chain.size(), 2U);
  EXPECT_EQ(cs.chain[0].subject, "Nimbrel Test Time Stamping");

  // A counter-signature over other bytes is listed but dates nothing.
  auto forged = pe::PeImage::parse(pe::bufferSource(counterSign(bytes, now, true)));
  ASSERT_TRUE(forged);
  TrustResult bad = verifyImage(*forged, stores, later);
  EXPECT_EQ(bad.result, kCertEExpired);
  // With no valid date the requested time stands, and by then the signing certificate has expired.
  EXPECT_EQ(bad.verifiedAt, now + 30 * 86400);
}

}  // namespace
}  // namespace nimbrel::platform::trust
