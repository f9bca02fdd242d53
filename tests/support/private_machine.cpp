// Every test process gets a default machine of its own. Code that asks for the current machine
// without a test having made one current opens the default machine folder; CTest runs the tests
// of a binary as parallel processes, and without this they would all share the user's default
// machine — its named events too, so one test's flag could be set or cleared by another.
//
// Linked into every test binary. A folder named by NIMBREL_MACHINE beforehand is kept as it is.
// Helper programs started by a test inherit the variable and share the test's machine.
//
// Tests talk only to loopback: NIMBREL_NETWORK=loopback keeps the program's ICMP echoes, DNS
// queries and name lookups on 127.0.0.0/8 (platform/network), in the test and in every program
// it starts, whatever a configuration names.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateDefaultMachine {
 public:
  PrivateDefaultMachine() {
    ::setenv("NIMBREL_NETWORK", "loopback", 1);
    if (const char* set = std::getenv("NIMBREL_MACHINE"); set != nullptr && *set != '\0') return;
    std::error_code ec;
    std::string pattern =
        (std::filesystem::temp_directory_path(ec) / "nimbrel-test-XXXXXX").string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    owner_ = ::getpid();
    ::setenv("NIMBREL_MACHINE", (folder_ / "machine").c_str(), 1);
  }
  ~PrivateDefaultMachine() {
    // A forked child that ends through exit() must not remove its parent's machine.
    if (folder_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  PrivateDefaultMachine(const PrivateDefaultMachine&) = delete;
  PrivateDefaultMachine& operator=(const PrivateDefaultMachine&) = delete;

 private:
  std::filesystem::path folder_;
  pid_t owner_ = 0;
};

const PrivateDefaultMachine privateDefaultMachine;

}  // namespace
