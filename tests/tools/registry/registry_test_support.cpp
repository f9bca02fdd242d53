#include "registry_test_support.h"

#include <gtest/gtest.h>

#include "helpers/talvoSystemInfo.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/registry/registry.h"
#include "tools/common/CancelEventHandler.h"
#include "tools/registry/talvoRegistryEnumeration.h"

namespace nimbrel::test {

namespace {

const char* KindName(TDiagnosisResult kind) {
  switch (kind) {
    case TDiagnosisResult::drEmptyKey:
      return "empty key";
    case TDiagnosisResult::drInvalidKey:
      return "invalid key";
    case TDiagnosisResult::drInvalidValueName:
      return "invalid value name";
    case TDiagnosisResult::drInvalidValueData:
      return "invalid value data";
  }
  return "?";
}

}  // namespace

std::string ProblemText(const TtalvoInvalidRegistryItem& item) {
  return platform::rootKeyName(item.RootKey) + "\\" + item.KeyName + "|" + item.ValueName + "|" +
         item.Diagnosis + "|" + KindName(item.DiagnosisResult);
}

std::vector<std::string> ProblemTexts() {
  std::vector<std::string> out;
  TtalvoInvalidRegistryItems& problems = InvalidRegistryItems();
  for (int32_t i = 0; i < problems.Count(); ++i) out.push_back(ProblemText(*problems.Items(i)));
  return out;
}

RegistryMachine::RegistryMachine() : root_(dir_ / "machine") {
  platform::Machine::setCurrent(platform::Machine::open(root_));
  ResetCancelEvents();  // the named flags of this machine, not of one gone before
  InitSystemInfo();
  InvalidRegistryItems().Clear();
  GlobalExclusions().Clear();
}

RegistryMachine::~RegistryMachine() {
  InvalidRegistryItems().Clear();
  GlobalExclusions().Clear();
  ResetCancelEvents();
  platform::Machine::setCurrent(nullptr);
}

void RegistryMachine::Reg(std::string_view body) {
  std::string error;
  const long status = platform::importRegText(
      "Windows Registry Editor Version 5.00\n\n" + std::string(body), &error);
  ASSERT_EQ(status, 0) << error;
}

void RegistryMachine::File(std::string_view windowsPath) {
  const std::string path(windowsPath);
  const size_t slash = path.find_last_of('\\');
  if (slash != std::string::npos && slash > 2) platform::createDirectories(path.substr(0, slash));
  ASSERT_FALSE(platform::writeWholeFile(path, "MZ")) << path;
}

void RegistryMachine::ReadOnlyKey(HKEY root, std::string_view path) {
  namespace p = platform;
  p::RegKeyHandle key;
  ASSERT_EQ(p::regOpenKey(root, path, 0,
                          p::keyaccess::ReadControl | p::keyaccess::WriteDac | KEY_WOW64_64KEY,
                          key.put()),
            p::regerr::Success)
      << path;
  p::RegKeySecurity sd;
  ASSERT_EQ(p::regGetKeySecurity(key.get(), sd), p::regerr::Success);
  sd.dacl.insert(sd.dacl.begin(), p::RegAce{p::acetype::Deny, 0, p::keyaccess::SetValue,
                                            p::MachineRegistry::current()->userSid()});
  ASSERT_EQ(p::regSetKeySecurity(key.get(), p::secinfo::Dacl, sd), p::regerr::Success);
}

void RegistryMachine::SetWindows(uint32_t major, uint32_t minor, bool is64Bit) {
  ASSERT_EQ(platform::flushRegistry(), 0);
  platform::Machine::current()->update([&](platform::MachineState& state) {
    state.os.major = major;
    state.os.minor = minor;
    state.os.is64Bit = is64Bit;
    if (major == 5) {
      state.os.build = 2600;
      state.os.csdVersion = "Service Pack 3";
    }
  });
  platform::Machine::setCurrent(nullptr);
  platform::Machine::setCurrent(platform::Machine::open(root_));
  InitSystemInfo();
}

}  // namespace nimbrel::test
