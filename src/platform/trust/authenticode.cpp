/*
 * Checks the Authenticode signature embedded in a PE image and reports a trust code with the
 * details of signer, chain and counter-signatures. The PKCS#7 message holds a digest of the image,
 * and the signer signs that content, so the image hash and the signature over the content must
 * both hold. Counter-signatures are read before the signer's chain is built, because an accepted
 * one moves the time at which that chain is judged. One ChainBuilder per image serves the
 * timestamp signers and the main signer. Raw certificate pointers are borrowed from the parsed
 * message or from a built chain and must not outlive it.
 */
#include "platform/trust/authenticode.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <set>

namespace nimbrel::platform::trust {

namespace {

// --- OpenSSL ownership --------------------------------------------------------------------------

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(PKCS7* p) const { PKCS7_free(p); }
  void operator()(PKCS7_SIGNER_INFO* p) const { PKCS7_SIGNER_INFO_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
  // Frees the certificates as well as the stack, so a certificate pushed onto an owned stack must
  // bring a reference of its own.
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <typename T>
using Own = std::unique_ptr<T, Free>;

std::string bytesOf(const ASN1_STRING* s) {
  if (!s) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// The last argument of OBJ_obj2txt asks for the dotted number and not a name, which lets callers
// compare the result with the OID constants below. The call returns the length the full text
// needs, which can exceed the buffer, so the copy is capped at the 127 characters that fit.
std::string oidText(const ASN1_OBJECT* obj) {
  if (!obj) return {};
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(std::min<int>(n, static_cast<int>(sizeof buf) - 1)));
}

// Gives the magnitude as big-endian bytes, the way OpenSSL holds it: a DER value of 00 9A comes
// out as the single byte 9A.
std::string integerBytes(const ASN1_INTEGER* v) { return bytesOf(v); }

// A missing or unreadable time gives 0, which callers cannot tell from the start of 1970. timegm
// is needed because the broken-down time is UTC; mktime would shift it by the local zone.
int64_t unixTime(const ASN1_TIME* t) {
  if (!t) return 0;
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

// Searching from -1 starts before the first entry, so the first one of this kind is taken. An
// absent entry and one that cannot be converted to UTF-8 both give an empty string, which
// simpleName takes as the sign to try the next kind.
std::string nameEntry(const X509_NAME* name, int nid) {
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  Own<unsigned char> owned(utf8);
  return std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
}

// CERT_NAME_SIMPLE_DISPLAY_TYPE: the common name, else the unit, the organisation, the e-mail.
std::string simpleName(const X509_NAME* name) {
  if (!name) return {};
  for (int nid :
       {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    std::string v = nameEntry(name, nid);
    if (!v.empty()) return v;
  }
  return {};
}

std::string distinguishedName(const X509_NAME* name) {
  Own<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || !name) return {};
  // Without the ESC_MSB flag, characters outside ASCII stay as they are and are not written as
  // backslash escapes. The memory fetched below belongs to the BIO, so it is copied before the BIO
  // is freed.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The first e-mail entry of the subject alternative name wins; the address in the subject name is
// used when there is none.
std::string emailOf(X509* cert) {
  Own<GENERAL_NAMES> alt(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (alt) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alt.get()); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(alt.get(), i);
      if (gn->type == GEN_EMAIL) return bytesOf(gn->d.rfc822Name);
    }
  }
  return nameEntry(X509_get_subject_name(cert), NID_pkcs9_emailAddress);
}

std::string derOf(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n <= 0) return {};
  Own<unsigned char> owned(out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

CertificateDetails details(X509* cert) {
  CertificateDetails d;
  d.der = derOf(cert);
  d.subject = simpleName(X509_get_subject_name(cert));
  d.issuer = simpleName(X509_get_issuer_name(cert));
  d.subjectDn = distinguishedName(X509_get_subject_name(cert));
  d.issuerDn = distinguishedName(X509_get_issuer_name(cert));
  d.email = emailOf(cert);
  d.notBefore = unixTime(X509_get0_notBefore(cert));
  d.notAfter = unixTime(X509_get0_notAfter(cert));
  d.serial = integerBytes(X509_get0_serialNumber(cert));
  // OpenSSL returns the encoded version number, which counts from zero: a v3 certificate gives 2.
  d.version = static_cast<uint32_t>(X509_get_version(cert));
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, cert);
  if (alg) {
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    d.signatureAlgorithm = oidText(obj);
  }
  if (const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert)) d.publicKey = bytesOf(key);
  // Computed from the DER stored at the top of this function, so that field has to be filled
  // first.
  d.thumbprint = sha1Thumbprint(d.der);
  return d;
}

Own<X509> parseCert(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Own<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// --- a small DER reader for SpcIndirectDataContent ----------------------------------------------

struct Tlv {
  // The tag is the whole identifier byte, so a SEQUENCE reads as 0x30. Both views point into the
  // input and are valid only as long as its bytes are.
  unsigned tag = 0;
  std::string_view content;
  std::string_view rest;
};

// Splits off the first element and leaves its siblings in rest. A length byte above 0x80 says how
// many length bytes follow: 30 82 01 00 has n = 2, giving len = 256 with the content starting at
// position 4. The indefinite form (0x80) has n = 0 and is refused, as are lengths of more than
// four bytes.
std::optional<Tlv> readTlv(std::string_view in) {
  if (in.size() < 2) return std::nullopt;
  Tlv t;
  t.tag = static_cast<unsigned char>(in[0]);
  if ((t.tag & 0x1F) == 0x1F) return std::nullopt;  // long tags do not occur here
  size_t pos = 2;
  size_t len = static_cast<unsigned char>(in[1]);
  if (len & 0x80) {
    size_t n = len & 0x7F;
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
    pos += n;
  }
  // pos is at most in.size() by the checks above, so the subtraction cannot wrap. Comparing this
  // way also avoids adding to a length taken from the input.
  if (len > in.size() - pos) return std::nullopt;
  t.content = in.substr(pos, len);
  t.rest = in.substr(pos + len);
  return t;
}

struct IndirectData {
  std::string digestOid;
  std::string digest;
};

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//                                       messageDigest DigestInfo }
std::optional<IndirectData> parseIndirectData(std::string_view content) {
  // Expects the content with the outer SEQUENCE already taken off. The walk goes sideways through
  // rest and inwards through content, and a wrong tag at any step ends it without a result.
  auto data = readTlv(content);  // SpcAttributeTypeAndOptionalValue
  if (!data || data->tag != 0x30) return std::nullopt;
  auto digestInfo = readTlv(data->rest);
  if (!digestInfo || digestInfo->tag != 0x30) return std::nullopt;
  auto alg = readTlv(digestInfo->content);
  if (!alg || alg->tag != 0x30) return std::nullopt;
  auto oid = readTlv(alg->content);
  if (!oid || oid->tag != 0x06) return std::nullopt;
  auto digest = readTlv(alg->rest);
  if (!digest || digest->tag != 0x04) return std::nullopt;
  // Rebuild the OID's DER to name it.
  std::string oidDer;
  oidDer.push_back(0x06);
  // The length is written as one byte below, and that form ends at 127; a larger value would be
  // read as the long form.
  if (oid->content.size() > 127) return std::nullopt;
  oidDer.push_back(static_cast<char>(oid->content.size()));
  oidDer += oid->content;
  const auto* p = reinterpret_cast<const unsigned char*>(oidDer.data());
  ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oidDer.size()));
  if (!obj) return std::nullopt;
  IndirectData out;
  out.digestOid = oidText(obj);
  ASN1_OBJECT_free(obj);
  out.digest = std::string(digest->content);
  return out;
}

// Null when the text is no OID, when OpenSSL does not know it, or when it names something other
// than a digest.
const EVP_MD* digestByOid(const std::string& oid) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
  if (!obj) return nullptr;
  int nid = OBJ_obj2nid(obj);
  ASN1_OBJECT_free(obj);
  return nid == NID_undef ? nullptr : EVP_get_digestbynid(nid);
}

// Accepts a null md and gives no digest for it, so callers can pass on a failed lookup without a
// check of their own.
std::optional<std::string> digestOf(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!md || EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), n);
}

// --- signer information -------------------------------------------------------------------------

std::optional<int64_t> signingTimeOf(PKCS7_SIGNER_INFO* si) {
  ASN1_TYPE* t = PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime);
  if (!t) return std::nullopt;
  if (t->type == V_ASN1_UTCTIME || t->type == V_ASN1_GENERALIZEDTIME) {
    return unixTime(reinterpret_cast<const ASN1_TIME*>(t->value.asn1_string));
  }
  return std::nullopt;
}

// PKCS#7 names a signer by issuer and serial number, not by position in the certificate list. The
// result is borrowed from certs: callers neither free it nor keep it longer than the message.
X509* findCertificate(STACK_OF(X509) * certs, PKCS7_SIGNER_INFO* si) {
  if (!certs || !si || !si->issuer_and_serial) return nullptr;
  return X509_find_by_issuer_and_serial(certs, si->issuer_and_serial->issuer,
                                        si->issuer_and_serial->serial);
}

// cert may be null, in which case the chain stays empty and the other fields still come from the
// signer information. Otherwise the chain holds just the signer's certificate until a caller
// replaces it with a built one.
SignerDetails signerDetails(PKCS7_SIGNER_INFO* si, X509* cert) {
  SignerDetails d;
  if (si->issuer_and_serial) {
    d.issuer = simpleName(si->issuer_and_serial->issuer);
    d.issuerDn = distinguishedName(si->issuer_and_serial->issuer);
    d.serial = integerBytes(si->issuer_and_serial->serial);
  }
  d.signingTime = signingTimeOf(si);
  if (si->digest_alg) d.hashAlgorithm = oidText(si->digest_alg->algorithm);
  if (si->digest_enc_alg) d.hashEncryptionAlgorithm = oidText(si->digest_enc_alg->algorithm);
  d.encryptedHash = bytesOf(si->enc_digest);
  if (cert) d.chain.push_back(details(cert));
  return d;
}

// Verifies that the signed attributes of si carry the digest of content and that si's signature
// over them is the certificate's.
bool verifySignedAttributes(PKCS7_SIGNER_INFO* si, X509* cert, std::string_view content) {
  if (!si || !cert || !si->digest_alg) return false;
  const EVP_MD* md = EVP_get_digestbyobj(si->digest_alg->algorithm);
  // The message digest attribute is what ties the signed attributes to the content. If it is
  // missing, the signature says nothing about the content and the check fails.
  ASN1_OCTET_STRING* expected = PKCS7_digest_from_attributes(si->auth_attr);
  if (!md || !expected) return false;
  auto actual = digestOf(md, content);
  if (!actual || *actual != bytesOf(expected)) return false;
  unsigned char* attrs = nullptr;
  // The message stores the attributes under a context tag, but the signature is made over their
  // encoding as a SET OF. This item template produces that encoding; hashing the stored bytes
  // would make good signatures fail.
  int n = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &attrs,
                        ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (n <= 0) return false;
  Own<unsigned char> owned(attrs);
  Own<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!ctx || !key) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), si->enc_digest->data,
                          static_cast<size_t>(si->enc_digest->length), attrs,
                          static_cast<size_t>(n)) == 1;
}

// --- chains -------------------------------------------------------------------------------------

struct ChainOutcome {
  // Starts as a failure, so the early returns in build need not set a code.
  uint32_t result = kCertEChaining;
  std::vector<X509*> chain;  // owned by chainOwner
  Own<STACK_OF(X509)> chainOwner;
};

// The revocation flags ask for a CRL for each certificate of the chain. Returning 1 lets
// verification go on where none is held; other errors keep their verdict, so a certificate listed
// in a held CRL still fails.
int ignoreMissingCrl(int ok, X509_STORE_CTX* ctx) {
  if (!ok && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_UNABLE_TO_GET_CRL) return 1;
  return ok;
}

// A missing issuer, a self-signed end and an untrusted certificate all come out as an untrusted
// root. Errors not listed, such as a bad certificate signature or an outdated CRL, become the
// general chaining code.
uint32_t mapVerifyError(int err) {
  switch (err) {
    case X509_V_OK:
      return kTrustSuccess;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return kCertEUntrustedRoot;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return kCertEExpired;
    case X509_V_ERR_CERT_REVOKED:
      return kCertERevoked;
    default:
      return kCertEChaining;
  }
}

// Gathers roots, helper certificates and CRLs once, so that several chains can be built at
// different times. Roots come only from the root stores; certificates embedded in the signature
// join the untrusted helpers, so a signature cannot bring its own root. Entries that do not parse
// are left out.
class ChainBuilder {
 public:
  ChainBuilder(const CertificateStore& stores, STACK_OF(X509) * embedded, bool revocation,
               STACK_OF(X509_CRL) * embeddedCrls)
      : revocation_(revocation) {
    for (auto storeName : {kStoreRoot, kStoreAuthRoot}) {
      for (const auto& der : stores.certificates(storeName)) {
        if (auto c = parseCert(der)) roots_.push_back(std::move(c));
      }
    }
    untrusted_.reset(sk_X509_new_null());
    for (int i = 0; embedded && i < sk_X509_num(embedded); ++i) {
      X509* c = sk_X509_value(embedded, i);
      // The message keeps its own reference, while the stack's deleter drops one per certificate.
      // Without this extra reference the certificate would be freed twice. The embedded CRLs below
      // need the same.
      X509_up_ref(c);
      sk_X509_push(untrusted_.get(), c);
    }
    for (const auto& der : stores.certificates(kStoreCa)) {
      // release hands the reference to the stack, which frees it from then on.
      if (auto c = parseCert(der)) sk_X509_push(untrusted_.get(), c.release());
    }
    if (revocation_) {
      for (int i = 0; embeddedCrls && i < sk_X509_CRL_num(embeddedCrls); ++i) {
        X509_CRL* crl = sk_X509_CRL_value(embeddedCrls, i);
        X509_CRL_up_ref(crl);
        crls_.emplace_back(crl);
      }
      for (auto storeName : {kStoreCa, kStoreRoot}) {
        for (const auto& der : stores.crls(storeName)) {
          const auto* p = reinterpret_cast<const unsigned char*>(der.data());
          if (X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()))) {
            crls_.emplace_back(crl);
          }
        }
      }
    }
  }

  // Makes a new store and context for each call, so chains do not affect each other, and judges
  // validity periods at the time given and not at the current time. The store takes its own
  // references to the roots and CRLs.
  ChainOutcome build(X509* leaf, int64_t at) const {
    ChainOutcome out;
    Own<X509_STORE> store(X509_STORE_new());
    Own<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!store || !ctx) return out;
    for (const auto& r : roots_) X509_STORE_add_cert(store.get(), r.get());
    unsigned long flags = X509_V_FLAG_USE_CHECK_TIME;
    // Without a single CRL the revocation flags stay off, and the chain is judged by signatures,
    // trust and dates.
    if (revocation_ && !crls_.empty()) {
      for (const auto& crl : crls_) X509_STORE_add_crl(store.get(), crl.get());
      flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
      X509_STORE_set_verify_cb(store.get(), ignoreMissingCrl);
    }
    if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted_.get()) != 1) return out;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_flags(param, flags);
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(at));
    int ok = X509_verify_cert(ctx.get());
    // The return value decides first, because the error code may still name a problem that the
    // callback let pass.
    out.result = ok == 1 ? kTrustSuccess : mapVerifyError(X509_STORE_CTX_get_error(ctx.get()));
    // This returns a stack with references of its own, so the certificates outlive the context.
    // After a failed verification it may hold a partial chain, or none, and callers handle both.
    out.chainOwner.reset(X509_STORE_CTX_get1_chain(ctx.get()));
    for (int i = 0; out.chainOwner && i < sk_X509_num(out.chainOwner.get()); ++i) {
      out.chain.push_back(sk_X509_value(out.chainOwner.get(), i));
    }
    return out;
  }

 private:
  bool revocation_;
  std::vector<Own<X509>> roots_;
  Own<STACK_OF(X509)> untrusted_;
  std::vector<Own<X509_CRL>> crls_;
};

// --- counter-signatures -------------------------------------------------------------------------

constexpr const char* kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kRfc3161TimestampOid = "1.3.6.1.4.1.311.3.3.1";

// The details are kept even when the counter-signature is not accepted, so that it can still be
// listed; only an entry with a time can move the verification time.
struct CounterSignature {
  SignerDetails details;
  std::optional<int64_t> time;  // set when the counter-signature is valid and its chain trusted
};

// The PKCS#9 counter-signatures and RFC 3161 timestamps in the unsigned attributes of si.
std::vector<CounterSignature> counterSignatures(PKCS7_SIGNER_INFO* si, STACK_OF(X509) * certs,
                                                const ChainBuilder& chains, int64_t now) {
  std::vector<CounterSignature> out;
  // Both kinds of counter-signature cover the signer's encrypted hash, not the image. That binds
  // the stated time to this one signature.
  std::string signature = bytesOf(si->enc_digest);
  STACK_OF(X509_ATTRIBUTE)* attrs = si->unauth_attr;
  for (int i = 0; attrs && i < sk_X509_ATTRIBUTE_num(attrs); ++i) {
    X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(attrs, i);
    std::string oid = oidText(X509_ATTRIBUTE_get0_object(attr));
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
    if (!value || value->type != V_ASN1_SEQUENCE) continue;
    // For a SEQUENCE, OpenSSL keeps the complete element including tag and length, so the bytes
    // can go straight to the d2i functions.
    const unsigned char* p = value->value.sequence->data;
    long len = value->value.sequence->length;
    if (OBJ_txt2nid(oid.c_str()) == NID_pkcs9_countersignature) {
      Own<PKCS7_SIGNER_INFO> cs(d2i_PKCS7_SIGNER_INFO(nullptr, &p, len));
      if (!cs) continue;
      // A PKCS#9 counter-signature is bare signer information without certificates, so its signer
      // is looked up among those of the main message.
      X509* cert = findCertificate(certs, cs.get());
      CounterSignature c{signerDetails(cs.get(), cert), std::nullopt};
      // The signing time is itself a signed attribute, so it counts only once the signature holds.
      // The chain is then judged at that same time, and the time is accepted only if the chain is.
      if (cert && verifySignedAttributes(cs.get(), cert, signature) && c.details.signingTime) {
        auto chain = chains.build(cert, *c.details.signingTime);
        if (chain.result == kTrustSuccess) c.time = c.details.signingTime;
        c.details.chain.clear();
        for (X509* x : chain.chain) c.details.chain.push_back(details(x));
        // Keeps at least the signer's certificate in the details when no chain could be built.
        if (c.details.chain.empty()) c.details.chain.push_back(details(cert));
      }
      out.push_back(std::move(c));
    } else if (oid == kRfc3161TimestampOid) {
      Own<PKCS7> token(d2i_PKCS7(nullptr, &p, len));
      if (!token || !PKCS7_type_is_signed(token.get())) continue;
      STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(token.get());
      if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) < 1) continue;
      PKCS7_SIGNER_INFO* tsi = sk_PKCS7_SIGNER_INFO_value(infos, 0);
      STACK_OF(X509)* tokenCerts = token->d.sign->cert;
      // A token usually carries its own certificates; the main message's are the second choice.
      X509* cert = findCertificate(tokenCerts, tsi);
      if (!cert) cert = findCertificate(certs, tsi);
      CounterSignature c{signerDetails(tsi, cert), std::nullopt};
      // The token's content is a TSTInfo whose message imprint is the digest of the signature.
      PKCS7* inner = token->d.sign->contents;
      // Only a TSTInfo content is decoded as "other" content; checking the type first keeps
      // the union's other members (data, signed ...) from being read as one.
      if (cert && inner && OBJ_obj2nid(inner->type) == NID_id_smime_ct_TSTInfo && inner->d.other &&
          inner->d.other->type == V_ASN1_OCTET_STRING) {
        std::string tst = bytesOf(inner->d.other->value.octet_string);
        const auto* tp = reinterpret_cast<const unsigned char*>(tst.data());
        Own<TS_TST_INFO> info(d2i_TS_TST_INFO(nullptr, &tp, static_cast<long>(tst.size())));
        // Two links must hold: the token's signer signed this TSTInfo, and the imprint inside it
        // equals the digest of the main signature, made with the algorithm the imprint names. A
        // token copied from another signature passes the first and fails the second.
        if (info && verifySignedAttributes(tsi, cert, tst)) {
          TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
          const EVP_MD* md = EVP_get_digestbyobj(TS_MSG_IMPRINT_get_algo(imprint)->algorithm);
          auto expected = digestOf(md, signature);
          int64_t genTime = unixTime(TS_TST_INFO_get_time(info.get()));
          c.details.signingTime = genTime;
          if (expected && *expected == bytesOf(TS_MSG_IMPRINT_get_msg(imprint))) {
            auto chain = chains.build(cert, genTime);
            // A timestamp later than the verification time is listed but does not move that time.
            if (chain.result == kTrustSuccess && genTime <= now) c.time = genTime;
            c.details.chain.clear();
            for (X509* x : chain.chain) c.details.chain.push_back(details(x));
            if (c.details.chain.empty()) c.details.chain.push_back(details(cert));
          }
        }
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Looks at the signer's own certificate only. One limited to server authentication fails; one that
// also lists code signing or any usage passes.
bool hasCodeSigningUsage(X509* cert) {
  uint32_t xku = X509_get_extended_key_usage(cert);
  if (xku == UINT32_MAX) return true;  // no extended key usage: any use
  return (xku & (XKU_CODE_SIGN | XKU_ANYEKU)) != 0;
}

}  // namespace

// Hashes the file in Authenticode order, leaving out what signing itself changes: the checksum,
// the certificate-table entry and the table. An unknown digest name, a layout that does not fit or
// a failed read gives no result.
std::optional<std::string> authenticodeDigest(const pe::PeImage& image,
                                              std::string_view digestName) {
  const EVP_MD* md = EVP_get_digestbyname(std::string(digestName).c_str());
  if (!md) return std::nullopt;
  uint64_t fileSize = image.fileSize();
  uint64_t end = fileSize;
  pe::DataDirectory table = image.certificateTable();
  // Unlike in the other data directories, this address is a plain file offset. Without a table
  // inside the file, hashing runs to the end of the file.
  if (table.rva != 0 && table.rva <= fileSize) end = table.rva;
  uint64_t checkSum = image.checkSumOffset();
  uint64_t dir = image.securityDirectoryOffset();
  // The ranges fed below need this order: checksum, then directory entry, then end. The entry must
  // also lie within the headers, or the third header range would start past its end.
  if (dir == 0 || checkSum + 4 > dir || dir + 8 > end) return std::nullopt;

  uint64_t headers = std::min<uint64_t>(image.sizeOfHeaders(), end);
  if (dir + 8 > headers) return std::nullopt;

  Own<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
  // Every range is clipped to the bytes before the certificate table; a file whose sections
  // would make the hash read the file many times over is refused.
  uint64_t budget = 4 * fileSize + (1 << 20);
  // Hashes one range in pieces of 1 MiB, so a large section is not read into memory at once. An
  // empty range counts as success. The budget is shared by all calls: for a 1 MiB file it is 5 MiB
  // in total.
  auto feed = [&](uint64_t from, uint64_t to) {
    to = std::min(to, end);
    if (from >= to) return true;
    if (to - from > budget) return false;
    budget -= to - from;
    constexpr uint64_t kChunk = 1 << 20;
    for (uint64_t pos = from; pos < to; pos += kChunk) {
      auto part = image.source().readExact(pos, std::min(kChunk, to - pos));
      if (!part) return false;
      if (EVP_DigestUpdate(ctx.get(), part->data(), part->size()) != 1) return false;
    }
    return true;
  };
  // The headers without the checksum and the certificate-table entry ...
  if (!feed(0, checkSum) || !feed(checkSum + 4, dir) || !feed(dir + 8, headers)) {
    return std::nullopt;
  }
  // ... each section's raw data in file order ...
  std::vector<pe::Section> sections;
  for (const auto& sec : image.sections()) {
    if (sec.rawSize > 0) sections.push_back(sec);
  }
  std::stable_sort(
      sections.begin(), sections.end(),
      [](const pe::Section& a, const pe::Section& b) { return a.rawPointer < b.rawPointer; });
  // Counts the bytes covered so far, the skipped header fields included. Headers of 0x400 and
  // sections of 0x200 and 0x400 bytes give 0xA00, where the trailing data starts if the sections
  // follow each other without gaps.
  uint64_t hashed = headers;
  for (const auto& sec : sections) {
    uint64_t from = sec.rawPointer;
    uint64_t to = from + sec.rawSize;
    if (!feed(from, to)) return std::nullopt;
    // Both ends are clipped as in feed, so a section beyond the certificate table adds nothing.
    hashed += std::min(to, end) - std::min(from, end);
  }
  // ... and whatever follows them up to the certificate table.
  if (!feed(hashed, end)) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &n) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::optional<CertificateDetails> describeCertificate(std::string_view der) {
  auto cert = parseCert(der);
  if (!cert) return std::nullopt;
  return details(cert.get());
}

TrustResult verifyImage(const pe::PeImage& image, const CertificateStore& stores,
                        const TrustOptions& options) {
  TrustResult r;
  int64_t now = options.verifyTime.value_or(static_cast<int64_t>(std::time(nullptr)));
  r.verifiedAt = now;
  // Returns a copy of the result as filled so far, with the same code in both fields; on success
  // lastError is 0 instead.
  auto fail = [&](uint32_t code) {
    r.result = code;
    r.lastError = code;
    return r;
  };
  const pe::WinCertificate* entry = nullptr;
  for (const auto& c : image.certificates()) {
    if (c.certificateType == pe::kWinCertTypePkcsSignedData) {
      entry = &c;
      break;
    }
  }
  if (!entry) return fail(kTrustENoSignature);
  // The table must be the file's last bytes: anything after it would not be covered by the hash.
  pe::DataDirectory table = image.certificateTable();
  if (image.certificateTableDamaged() || uint64_t{table.rva} + table.size != image.fileSize()) {
    return fail(kTrustEBadDigest);
  }

  const auto* p = reinterpret_cast<const unsigned char*>(entry->data.data());
  Own<PKCS7> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(entry->data.size())));
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || !p7->d.sign->contents) {
    // OpenSSL collects errors in a queue per thread; emptying it keeps this failure from showing
    // up in later, unrelated calls.
    ERR_clear_error();
    return fail(kCryptEAsn1BadTag);
  }
  PKCS7* content = p7->d.sign->contents;
  // The content type is compared first because d is a union, and its "other" member is meaningful
  // only for types OpenSSL does not decode itself.
  if (oidText(content->type) != kSpcIndirectDataOid || !content->d.other ||
      content->d.other->type != V_ASN1_SEQUENCE) {
    return fail(kTrustESubjectFormUnknown);
  }
  std::string_view contentDer(reinterpret_cast<const char*>(content->d.other->value.sequence->data),
                              static_cast<size_t>(content->d.other->value.sequence->length));
  // The content inside this SEQUENCE is used twice: for the expected image digest and as the bytes
  // the signer signed.
  auto outer = readTlv(contentDer);
  if (!outer || outer->tag != 0x30) return fail(kCryptEAsn1BadTag);
  auto indirect = parseIndirectData(outer->content);
  if (!indirect) return fail(kCryptEAsn1BadTag);

  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return fail(kTrustENoSignature);
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  STACK_OF(X509)* certs = p7->d.sign->cert;
  X509* signer = findCertificate(certs, si);
  // signer may still be null; the details are collected anyway, and the missing certificate is
  // refused after the image hash.
  SignerDetails sd = signerDetails(si, signer);

  ChainBuilder chains(stores, certs, options.revocationCheck, p7->d.sign->crl);
  auto counters = counterSignatures(si, certs, chains, now);
  int64_t at = now;
  for (auto& c : counters) {
    // An accepted time replaces the current one, and the last accepted one wins. A certificate
    // valid in years 1 to 3 and stamped in year 2 therefore still passes in year 5.
    if (c.time) at = *c.time;
    sd.counterSigners.push_back(std::move(c.details));
  }
  r.verifiedAt = at;

  // Used once the signer is known, so that a refused result still shows who signed. sd is captured
  // by reference, so a chain filled in later is included.
  auto finish = [&](uint32_t code) {
    r.signers.push_back(sd);
    return fail(code);
  };
  // The image hash first, then the signer's own signature over it.
  const EVP_MD* md = digestByOid(indirect->digestOid);
  if (!md) return finish(kTrustEBadDigest);
  auto actual = authenticodeDigest(image, EVP_MD_get0_name(md));
  if (!actual || *actual != indirect->digest) return finish(kTrustEBadDigest);
  // Authenticode signs the content's value without its SEQUENCE tag and length.
  if (!signer || !verifySignedAttributes(si, signer, outer->content)) {
    ERR_clear_error();
    return finish(kTrustEBadDigest);
  }

  // A distrusted certificate anywhere in the chain is refused outright, before its trust.
  std::set<std::string> disallowed;
  for (const auto& der : stores.certificates(kStoreDisallowed)) {
    // Uses the same function that fills the thumbprint in the certificate details, so the lookup
    // below compares equal forms.
    disallowed.insert(sha1Thumbprint(der));
  }
  auto chain = chains.build(signer, at);
  sd.chain.clear();
  for (X509* x : chain.chain) sd.chain.push_back(details(x));
  // The fallback keeps the signer in the list, so the distrust check covers it even when no chain
  // was built.
  if (sd.chain.empty()) sd.chain.push_back(details(signer));
  for (const auto& c : sd.chain) {
    if (disallowed.count(c.thumbprint)) return finish(kTrustEExplicitDistrust);
  }
  ERR_clear_error();
  if (chain.result != kTrustSuccess) return finish(chain.result);
  if (!hasCodeSigningUsage(signer)) return finish(kCertEWrongUsage);
  r.signers.push_back(std::move(sd));
  r.result = kTrustSuccess;
  r.lastError = 0;
  return r;
}

// A missing file and one that is no PE image give the same result code; lastError tells them
// apart. The error_code overload keeps a failed file query from throwing.
TrustResult verifyFile(const std::filesystem::path& path, const CertificateStore& stores,
                       const TrustOptions& options) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    TrustResult r;
    r.result = kTrustENoSignature;
    r.lastError = kErrorFileNotFound;
    return r;
  }
  auto image = pe::PeImage::parseFile(path);
  if (!image) {
    TrustResult r;
    r.result = kTrustENoSignature;
    r.lastError = kTrustESubjectFormUnknown;
    return r;
  }
  return verifyImage(*image, stores, options);
}

}  // namespace nimbrel::platform::trust
