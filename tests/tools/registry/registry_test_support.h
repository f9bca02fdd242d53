// What the registry cleaner's tests share: a template machine of their own made current, .reg
// text and files planted on it, and the problems one registry test finds there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/talvoRegistryTools.h"
#include "support/test_support.h"
#include "tools/registry/talvoInvalidRegistryItems.h"
#include "tools/registry/talvoRegistryTests.h"

namespace nimbrel::test {

//! One problem as the tests compare them: "<root>\<key>|<value>|<diagnosis>|<kind>".
std::string ProblemText(const TtalvoInvalidRegistryItem& item);
//! Every problem of InvalidRegistryItems() as ProblemText, in list order.
std::vector<std::string> ProblemTexts();

class RegistryMachine {
 public:
  //! A fresh template machine; the program-wide problem list and exclusions emptied.
  RegistryMachine();
  ~RegistryMachine();
  RegistryMachine(const RegistryMachine&) = delete;
  RegistryMachine& operator=(const RegistryMachine&) = delete;

  //! Loads .reg text (the header line is added) into the machine's registry; fails the test
  //! when it does not load.
  void Reg(std::string_view body);
  //! Creates a file of the machine (a Windows path) with a few bytes, making its folders.
  void File(std::string_view windowsPath);
  //! Denies the machine's user the right to change the key (it stays readable).
  void ReadOnlyKey(HKEY root, std::string_view path);
  //! Reopens the machine as another Windows version (the registry and the system information
  //! follow).
  void SetWindows(uint32_t major, uint32_t minor, bool is64Bit);

  std::filesystem::path root() const { return root_; }

 private:
  TempDir dir_;
  std::filesystem::path root_;
};

//! One run of a test on the current machine; the test stays for the problems that name it.
template <typename Test>
struct TestRun {
  TestRun() {
    InvalidRegistryItems().Clear();
    test.SetTestIndex(0);
    test.PerformTest();
    problems = ProblemTexts();
  }
  Test test;
  std::vector<std::string> problems;
};

//! The problems one run of a test finds, as ProblemText.
template <typename Test>
std::vector<std::string> RunRegistryTest() {
  return TestRun<Test>().problems;
}

}  // namespace nimbrel::test
