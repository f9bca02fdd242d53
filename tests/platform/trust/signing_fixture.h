// Authenticode fixtures made at test time: a test CA (root and intermediate) made with openssl,
// a code-signing certificate, a rogue CA that issues a certificate of the same subject, a
// time-stamping certificate, a CRL revoking a second signer; resource-only DLLs written by our
// own writer and signed with osslsigncode.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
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

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  //! DER certificates of the fixture: "root", "int", "signer", "rogue", "roguesigner", "tsa",
  //! "revoked".
  std::string der(const std::string& name) const { return readFile(dir_ / (name + ".der")); }
  //! The DER CRL of the intermediate, revoking "revoked".
  std::string crl() const { return readFile(dir_ / "int.crl.der"); }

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
    auto out = dir_ / name;
    EXPECT_FALSE(writeResourceDll(out, res, v, {pe32plus, 0}));
    return out;
  }

  //! Signs a file with a signer ("signer", "roguesigner", "revoked", "shortlived") and digest.
  //! With a timestamp time, the fixture's TSA counter-signs at that time.
  std::filesystem::path sign(const std::filesystem::path& in, const std::string& outName,
                             const std::string& signer = "signer",
                             const std::string& digest = "sha256",
                             std::optional<int64_t> timestamp = {}) const {
    auto out = dir_ / outName;
    std::string cmd = "osslsigncode sign -certs '" + (dir_ / (signer + ".chain.pem")).string() +
                      "' -key '" + (dir_ / (signer + ".key")).string() + "' -h " + digest +
                      " -n 'Nimbrel test' -in '" + in.string() + "' -out '" + out.string() + "'";
    if (timestamp) {
      cmd += " -TSA-certs '" + (dir_ / "tsa.chain.pem").string() + "' -TSA-key '" +
             (dir_ / "tsa.key").string() + "' -TSA-time " + std::to_string(*timestamp);
    }
    std::filesystem::remove(out);
    runQuiet(cmd);
    return out;
  }

 private:
  SigningFixture() {
    auto d = [&](const std::string& n) { return "'" + (dir_ / n).string() + "'"; };
    writeFile(dir_ / "ca.ext",
              "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    writeFile(dir_ / "code.ext",
              "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=codeSigning\nsubjectAltName=email:sign@talvo.example\n"
              "authorityKeyIdentifier=keyid\n");
    writeFile(dir_ / "tsa.ext",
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
      for (const auto& p : parts) text += readFile(dir_ / (p + ".pem"));
      writeFile(dir_ / (name + ".chain.pem"), text);
    };
    chain("signer", {"signer", "int"});
    chain("revoked", {"revoked", "int"});
    chain("shortlived", {"shortlived", "int"});
    chain("roguesigner", {"roguesigner", "rogue"});
    chain("tsa", {"tsa", "root"});
    for (const char* n : {"root", "int", "signer", "revoked", "tsa", "rogue", "roguesigner"}) {
      pemToDer(dir_ / (std::string(n) + ".pem"), dir_ / (std::string(n) + ".der"));
    }

    // The intermediate's CRL revoking "revoked".
    std::filesystem::create_directories(dir_ / "ca");
    writeFile(dir_ / "ca" / "index.txt", "");
    writeFile(dir_ / "ca" / "crlnumber", "01\n");
    writeFile(dir_ / "ca.cnf",
              "[ca]\ndefault_ca=test\n[test]\ndatabase=" + (dir_ / "ca" / "index.txt").string() +
                  "\ncrlnumber=" + (dir_ / "ca" / "crlnumber").string() +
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

  TempDir dir_;
};

}  // namespace nimbrel::test
