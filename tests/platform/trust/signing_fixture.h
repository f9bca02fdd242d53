// Authenticode fixtures made at test time: a test CA (root and intermediate) made with openssl,
// a code-signing certificate, a rogue CA that issues a certificate of the same subject, a
// time-stamping certificate, a CRL revoking a second signer; resource-only DLLs written by our
// own writer and signed with osslsigncode.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/pe/pe_writer.h"
#include "support/test_support.h"

namespace nimbrel::test {

//! Runs a command line built by the test from fixed parts; output is kept for failure messages.
inline bool runQuiet(const std::string& command, std::string* output = nullptr) {
  std::string cmd = command + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return false;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (output) *output = out;
  if (rc != 0) ADD_FAILURE() << command << "\n" << out;
  return rc == 0;
}

//! Reads a PEM certificate file as DER.
inline std::string pemToDer(const std::filesystem::path& pem, const std::filesystem::path& tmp) {
  runQuiet("openssl x509 -in '" + pem.string() + "' -outform DER -out '" + tmp.string() + "'");
  return readFile(tmp);
}

class SigningFixture {
 public:
  //! The fixture of this test process, made on first use.
  static const SigningFixture& get() {
    static std::unique_ptr<SigningFixture> instance(new SigningFixture());
    return *instance;
  }

  //! A file of the certificate material ("root.pem", "signer.key" ...).
  std::filesystem::path path(const std::string& name) const { return ca_ / name; }

  //! DER certificates of the fixture: "root", "int", "signer", "rogue", "roguesigner", "tsa",
  //! "revoked".
  std::string der(const std::string& name) const { return readFile(ca_ / (name + ".der")); }
  //! The DER CRL of the intermediate, revoking "revoked".
  std::string crl() const { return readFile(ca_ / "int.crl.der"); }

  //! Writes an unsigned resource-only DLL with a version resource.
  std::filesystem::path unsignedDll(const std::string& name, bool pe32plus = false,
                                    const std::string& product = "Ruthmere",
                                    const std::string& description = "Corvane Update") const {
    using namespace platform::pe;
    VersionResource v;
    auto [ms, ls] = versionWords(5, 2, 3, 14);
    v.fixed.fileVersionMS = ms;
    v.fixed.fileVersionLS = ls;
    v.strings = {{"ProductName", product}, {"FileDescription", description}};
    std::vector<ResourceData> res{
        {ResourceId::number(kRtRcData), ResourceId::named("PAGE"), 0x0409, std::string(3000, 'p')}};
    auto out = work_ / name;
    EXPECT_FALSE(writeResourceDll(out, res, v, {pe32plus, 0}));
    return out;
  }

  //! Signs a file with a signer ("signer", "roguesigner", "revoked", "shortlived") and digest.
  //! With a timestamp time, the fixture's TSA counter-signs at that time.
  std::filesystem::path sign(const std::filesystem::path& in, const std::string& outName,
                             const std::string& signer = "signer",
                             const std::string& digest = "sha256",
                             std::optional<int64_t> timestamp = {}) const {
    auto out = work_ / outName;
    std::string cmd = "osslsigncode sign -certs '" + (ca_ / (signer + ".chain.pem")).string() +
                      "' -key '" + (ca_ / (signer + ".key")).string() + "' -h " + digest +
                      " -n 'Nimbrel test' -in '" + in.string() + "' -out '" + out.string() + "'";
    if (timestamp) {
      cmd += " -TSA-certs '" + (ca_ / "tsa.chain.pem").string() + "' -TSA-key '" +
             (ca_ / "tsa.key").string() + "' -TSA-time " + std::to_string(*timestamp);
    }
    std::filesystem::remove(out);
    runQuiet(cmd);
    return out;
  }

 private:
  //! Makes the certificates, keys and CRL in the folder at.
  static void build(const std::filesystem::path& at) {
    auto d = [&](const std::string& n) { return "'" + (at / n).string() + "'"; };
    writeFile(at / "ca.ext",
              "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    writeFile(at / "code.ext",
              "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=codeSigning\nsubjectAltName=email:sign@talvo.example\n"
              "authorityKeyIdentifier=keyid\n");
    writeFile(at / "tsa.ext",
              "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=critical,timeStamping\nauthorityKeyIdentifier=keyid\n");
    auto selfSigned = [&](const std::string& name, const std::string& subject) {
      runQuiet("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d(name + ".key") + " -out " +
               d(name + ".pem") + " -days 3650 -subj '" + subject +
               "' -addext basicConstraints=critical,CA:TRUE"
               " -addext keyUsage=critical,keyCertSign,cRLSign");
    };
    auto issue = [&](const std::string& name, const std::string& subject, const std::string& issuer,
                     const std::string& ext, const std::string& validity) {
      runQuiet("openssl req -newkey rsa:2048 -nodes -keyout " + d(name + ".key") + " -out " +
               d(name + ".csr") + " -subj '" + subject + "'");
      runQuiet("openssl x509 -req -in " + d(name + ".csr") + " -CA " + d(issuer + ".pem") +
               " -CAkey " + d(issuer + ".key") + " -set_serial 0x" + serialFor(name) + " -out " +
               d(name + ".pem") + " " + validity + " -extfile " + d(ext));
    };
    selfSigned("root", "/CN=Nimbrel Test Root CA/O=Nimbrel Tests");
    issue("int", "/CN=Talvo Code Signing CA/O=Talvo", "root", "ca.ext", "-days 3650");
    issue("signer", "/CN=Talvo Software/O=Talvo/emailAddress=sign@talvo.example", "int", "code.ext",
          "-days 365");
    issue("revoked", "/CN=Talvo Software/O=Talvo", "int", "code.ext", "-days 365");
    issue("tsa", "/CN=Nimbrel Test Time Stamping", "root", "tsa.ext", "-days 3650");
    selfSigned("rogue", "/CN=Talvo Code Signing CA/O=Talvo");
    issue("roguesigner", "/CN=Talvo Software/O=Talvo", "rogue", "code.ext", "-days 365");
    // A certificate whose validity ends tomorrow, for signatures checked long after.
    issue("shortlived", "/CN=Talvo Software/O=Talvo", "int", "code.ext", "-days 1");

    auto chain = [&](const std::string& name, std::vector<std::string> parts) {
      std::string text;
      for (const auto& p : parts) text += readFile(at / (p + ".pem"));
      writeFile(at / (name + ".chain.pem"), text);
    };
    chain("signer", {"signer", "int"});
    chain("revoked", {"revoked", "int"});
    chain("shortlived", {"shortlived", "int"});
    chain("roguesigner", {"roguesigner", "rogue"});
    chain("tsa", {"tsa", "root"});
    for (const char* n : {"root", "int", "signer", "revoked", "tsa", "rogue", "roguesigner"}) {
      pemToDer(at / (std::string(n) + ".pem"), at / (std::string(n) + ".der"));
    }

    // The intermediate's CRL revoking "revoked".
    std::filesystem::create_directories(at / "ca");
    writeFile(at / "ca" / "index.txt", "");
    writeFile(at / "ca" / "crlnumber", "01\n");
    writeFile(at / "ca.cnf",
              "[ca]\ndefault_ca=test\n[test]\ndatabase=" + (at / "ca" / "index.txt").string() +
                  "\ncrlnumber=" + (at / "ca" / "crlnumber").string() +
                  "\ndefault_md=sha256\ndefault_crl_days=30\n");
    runQuiet("openssl ca -config " + d("ca.cnf") + " -keyfile " + d("int.key") + " -cert " +
             d("int.pem") + " -revoke " + d("revoked.pem"));
    runQuiet("openssl ca -config " + d("ca.cnf") + " -keyfile " + d("int.key") + " -cert " +
             d("int.pem") + " -gencrl -out " + d("int.crl.pem"));
    runQuiet("openssl crl -in " + d("int.crl.pem") + " -outform DER -out " + d("int.crl.der"));
  }

  static std::string serialFor(const std::string& name) {
    // Distinct serials with a leading byte that reads well when reversed.
    if (name == "int") return "1001";
    if (name == "signer") return "0A0B0C0D";
    if (name == "revoked") return "0BAD";
    if (name == "tsa") return "7001";
    if (name == "roguesigner") return "6666";
    return "5151";
  }

  SigningFixture() : ca_(material()) {}

  // The material is made once and shared by the test processes of a build (each test runs in a
  // process of its own): it is made in a fresh folder and renamed into place; a copy older than
  // a few hours is replaced, since one certificate is valid for a day only.
  static std::filesystem::path material() {
    namespace fs = std::filesystem;
    fs::path root = binaryDir() / "test-fixtures";
    fs::path current = root / "signing-v1";
    std::error_code ec;
    fs::create_directories(root, ec);
    auto fresh = [&](const fs::path& p) {
      auto stamp = fs::last_write_time(p / "complete", ec);
      return !ec && fs::file_time_type::clock::now() - stamp < std::chrono::hours(6);
    };
    if (fresh(current)) return current;
    fs::path mine = root / ("signing-new-" + std::to_string(::getpid()));
    fs::remove_all(mine, ec);
    fs::create_directories(mine);
    build(mine);
    writeFile(mine / "complete", "");
    if (fs::exists(current, ec) && !fresh(current)) {
      fs::path stale = root / ("signing-stale-" + std::to_string(::getpid()));
      fs::rename(current, stale, ec);
      fs::remove_all(stale, ec);
    }
    fs::rename(mine, current, ec);
    if (ec) {
      // Another process put its copy in place first; either copy serves.
      fs::remove_all(mine, ec);
    }
    return current;
  }

  std::filesystem::path ca_;
  TempDir work_;
};

}  // namespace nimbrel::test
