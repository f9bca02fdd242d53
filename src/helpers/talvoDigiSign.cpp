/*
 * Checks a file's Authenticode signature, copies the signers into list objects, and builds the
 * tests for the maker's own files on top. TDigiSign::SetFileName does the verification and fills
 * the signature list only when the file is trusted, so a name found by IsSignedBy also implies
 * trust. IsFileSignedByMaker adds the issuer pin to that, and IsInvokerProductUpdater adds the
 * version resource. The maker settings are shared by the process and are read and replaced as
 * whole copies under a mutex.
 */
#include "helpers/talvoDigiSign.h"

#include <mutex>

#include "helpers/talvologgingtools.h"
#include "platform/machine.h"
#include "platform/pe/pe_image.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "platform/trust/machine_stores.h"
#include "platform/winpath.h"

namespace nimbrel {

namespace {

// Each byte takes three characters including a closing space, so the bytes 0x0A 0xFF give "0A FF "
// with the space kept at the end.
std::string hexPairs(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    // Without the unsigned cast, a byte of 0x80 or more could be negative where char is signed and
    // index outside the digits.
    auto c = static_cast<unsigned char>(ch);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
    out.push_back(' ');
  }
  return out;
}

// UTC Unix seconds as a local date-time of the machine (Windows: UTC = local + bias).
TDateTime localDateTime(int64_t utc) {
  // The bias is in minutes and is subtracted: at -60 the result is 3600 seconds later than UTC.
  // With no current machine it stays 0 and the time remains UTC.
  int64_t bias = 0;
  if (auto m = platform::Machine::current()) bias = m->state().timeZoneBiasMinutes;
  return UnixToDateTime(utc - bias * 60);
}

// Used for the log line only; a code without its own case gets the general text, so a new code
// needs no change here.
std::string trustMessage(uint32_t code) {
  using namespace platform::trust;
  switch (code) {
    case kTrustENoSignature:
      return "No signature was present in the subject.";
    case kTrustEExplicitDistrust:
      return "The certificate was explicitly marked as untrusted by the user.";
    case kTrustEBadDigest:
      return "The digital signature of the object did not verify.";
    case kCertEUntrustedRoot:
      return "A certificate chain processed, but terminated in a root certificate which is not "
             "trusted by the trust provider.";
    case kCertEExpired:
      return "A required certificate is not within its validity period.";
    case kCertERevoked:
      return "A certificate was explicitly revoked by its issuer.";
    case kCertEChaining:
      return "A certificate chain could not be built to a trusted root authority.";
    case kCertEWrongUsage:
      return "The certificate is not valid for the requested usage.";
    default:
      return "The subject is not trusted for the specified action.";
  }
}

struct MakerSettingsSlot {
  std::mutex mutex;
  TMakerSignatureSettings settings;
};

MakerSettingsSlot& makerSlot() {
  static MakerSettingsSlot s;
  return s;
}

}  // namespace

// --- certificates and signatures ----------------------------------------------------------------

TCertificate::TCertificate(const platform::trust::CertificateDetails& cert)
    : FIssuer(cert.issuer),
      FSubject(cert.subject),
      FEmail(cert.email),
      FValidFrom(localDateTime(cert.notBefore)),
      FValidTo(localDateTime(cert.notAfter)),
      FSerialNumber(hexPairs(cert.serial)),
      FVersion(cert.version),
      FSignatureAlgorithm(cert.signatureAlgorithm),
      FSubjectPublicKey(hexPairs(cert.publicKey)),
      FThumbprint(cert.thumbprint) {}

// The reference points into a vector, so a later Add may invalidate it.
TCertificate& TCertificateChain::Add(const platform::trust::CertificateDetails& cert) {
  return FItems.emplace_back(cert);
}

// These members are defined here because the header declares the list before TSignature is
// complete, and TSignature itself holds such a list for its counter-signers.
TSignatureList::TSignatureList() = default;
TSignatureList::~TSignatureList() = default;
TSignatureList::TSignatureList(const TSignatureList&) = default;
TSignatureList& TSignatureList::operator=(const TSignatureList&) = default;

TSignature& TSignatureList::Add(const platform::trust::SignerDetails& signer, int64_t verifiedAt) {
  return FItems.emplace_back(signer, verifiedAt);
}

int TSignatureList::Count() const { return static_cast<int>(FItems.size()); }

// The range check covers negative indexes too: -1 becomes a huge size_t and at() throws
// std::out_of_range.
const TSignature& TSignatureList::Items(int index) const {
  return FItems.at(static_cast<size_t>(index));
}

void TSignatureList::Clear() { FItems.clear(); }

// The signing time of a main signer is the moment of verification, not a time read from the
// signature. Counter-signers go through the same constructor by way of the list, so their own
// chains and counter-signers are copied as well.
TSignature::TSignature(const platform::trust::SignerDetails& signer, int64_t verifiedAt)
    : FIssuer(signer.issuer),
      FSerialNumber(hexPairs(signer.serial)),
      FSigningTime(localDateTime(verifiedAt)),
      FHashAlgorithm(signer.hashAlgorithm),
      FHashEncryptionAlgorithm(signer.hashEncryptionAlgorithm),
      FEncryptedHash(hexPairs(signer.encryptedHash)) {
  for (const auto& c : signer.chain) FCertificateChain.Add(c);
  // A counter-signer's time is the time it signed at.
  for (const auto& cs : signer.counterSigners) {
    FCounterSignatureList.Add(cs, cs.signingTime.value_or(verifiedAt));
  }
}

// Relies on the chain starting with the signer's own certificate; IsFileSignedByMaker expects the
// issuing certificate right after it.
std::string TSignature::SignerName() const {
  return FCertificateChain.Count() > 0 ? FCertificateChain.Items(0).Subject() : std::string();
}

std::string TSignature::EMail() const {
  return FCertificateChain.Count() > 0 ? FCertificateChain.Items(0).Email() : std::string();
}

// --- the check ----------------------------------------------------------------------------------

void TDigiSign::SetFileName(std::string_view fileName) {
  using namespace platform::trust;
  // The earlier verdict and signers are dropped before the check, so reusing the object cannot mix
  // two files. The revocation setting is read during this call, so it has to be set beforehand.
  FFileName = std::string(fileName);
  FIsTrusted = false;
  FSignatureList.Clear();

  TrustOptions options;
  options.revocationCheck = FRevocationCheck;
  TrustResult r;
  std::error_code ec;
  auto local = platform::toLinuxPath(fileName, ec);
  // A path that cannot be mapped is reported as unsigned with a file-not-found error, and the
  // verifier is not called.
  if (!local) {
    r.result = kTrustENoSignature;
    r.lastError = kErrorFileNotFound;
  } else {
    r = verifyFile(*local, *machineCertificateStore(), options);
  }
  if (r.result == kTrustSuccess) {
    FIsTrusted = true;
    fErrorCode = 0;
    for (const auto& s : r.signers) FSignatureList.Add(s, r.verifiedAt);
    return;
  }
  fErrorCode = r.lastError;
  // A missing signature is an ordinary outcome and is not logged; other failures are. The cast
  // prints codes with the top bit set as negative numbers.
  if (r.result != kTrustENoSignature) {
    LogFmt("WinVerifyTrust. Error: %d  %s", static_cast<int32_t>(r.result), trustMessage(r.result));
  }
}

bool TDigiSign::IsSignedBy(std::string_view signer) const {
  bool found = false;
  for (int i = 0; i < FSignatureList.Count() && !found; ++i) {
    // The name is cut at its first null, since a std::string comparison would count the null and
    // whatever follows it as part of the name.
    std::string name = FSignatureList.Items(i).SignerName();
    // The name as Windows gives it, without a closing null.
    if (auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
    found = platform::iequals(name, signer);
  }
  LogFmt("IsSignedBy. Signed %s  Trusted %s", found ? "True" : "False",
         FIsTrusted ? "True" : "False");
  return found;
}

// --- the maker's files --------------------------------------------------------------------------

TMakerSignatureSettings MakerSignatureSettings() {
  auto& s = makerSlot();
  std::lock_guard lock(s.mutex);
  return s.settings;
}

void SetMakerSignatureSettings(TMakerSignatureSettings settings) {
  auto& s = makerSlot();
  std::lock_guard lock(s.mutex);
  s.settings = std::move(settings);
}

std::string MakerPublisherName() { return MakerSignatureSettings().PublisherName; }

// Works on one copy of the settings, so a change made meanwhile by another thread cannot mix old
// and new values within a check.
bool IsFileSignedByMaker(std::string_view fileName) {
  TMakerSignatureSettings pin = MakerSignatureSettings();
  TDigiSign sign;
  sign.SetRevocationCheck(true);
  sign.SetFileName(fileName);
  if (!sign.IsSignedBy(pin.PublisherName)) return false;
  // One signature must satisfy all the conditions by itself; a matching name on one and a matching
  // issuer on another are not combined.
  for (int i = 0; i < sign.SignatureList().Count(); ++i) {
    const TSignature& s = sign.SignatureList().Items(i);
    if (!platform::iequals(s.SignerName(), pin.PublisherName)) continue;
    const TCertificateChain& chain = s.CertificateChain();
    // The pin is tested against the second certificate, so a chain holding only the signer's
    // certificate cannot pass.
    if (chain.Count() < 2) continue;
    const TCertificate& issuer = chain.Items(1);
    // An empty IssuerName rejects every file, whereas an empty IssuerThumbprint only leaves out
    // the thumbprint comparison below.
    if (pin.IssuerName.empty() || !platform::iequals(issuer.Subject(), pin.IssuerName)) continue;
    // The signer's certificate must also name the pinned issuer itself, besides being followed by
    // that certificate in the chain.
    if (!platform::iequals(chain.Items(0).Issuer(), pin.IssuerName)) continue;
    if (!pin.IssuerThumbprint.empty() &&
        !platform::iequals(issuer.Thumbprint(), pin.IssuerThumbprint)) {
      continue;
    }
    return true;
  }
  return false;
}

// Only the key's existence counts, not its values. Without a current registry the answer is false.
bool IsProductInstallerRunning() {
  auto registry = platform::MachineRegistry::current();
  return registry && registry->keyExists(platform::HKEY_LOCAL_MACHINE, "software\\talvo\\installer",
                                         true) == platform::regerr::Success;
}

bool IsInvokerInstaller(std::string_view fileName) {
  return platform::iendsWith(platform::winFileName(fileName), ".tmp");
}

// The version texts are compared first and the signature last, so the costlier verification runs
// only for files that claim to be the stub. The texts alone prove nothing about origin, which is
// why the result rests on IsFileSignedByMaker.
bool IsInvokerProductUpdater(std::string_view fileName) {
  auto local = platform::toLinuxPath(fileName);
  if (!local) return false;
  auto image = platform::pe::PeImage::parseFile(*local);
  if (!image) return false;
  auto info = image->versionInfo();
  if (!info) return false;
  std::string product(platform::trimText(info->value("ProductName").value_or("")));
  std::string description(platform::trimText(info->value("FileDescription").value_or("")));
  if (product.empty() || !platform::iequals(product, "Ruthmere")) return false;
  if (description.empty() || !platform::iequals(description, "Corvane Update")) return false;
  return IsFileSignedByMaker(fileName);
}

}  // namespace nimbrel
