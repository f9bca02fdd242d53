// A machine for the startup-engine tests: the template Windows 7 64-bit machine (or, asked for,
// a 32-bit XP one), the foundation started on it, and builders for registry text, files, small
// program files with version resources and running processes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "platform/current_machine.h"
#include "platform/files.h"
#include "platform/pe/pe_writer.h"
#include "platform/registry/registry.h"
#include "tools/startup/talvoStartupItems2.h"

namespace nimbrel::test {

using Items = std::vector<std::unique_ptr<TtalvoStartupItemBase>>;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { InitFoundation(); }

  //! Makes the machine Windows XP SP3 32-bit (plain keys, batch files scanned).
  void makeXp() {
    ASSERT_FALSE(platform::Machine::current()->update([](platform::MachineState& s) {
      s.os.major = 5;
      s.os.minor = 1;
      s.os.build = 2600;
      s.os.is64Bit = false;
    }));
    platform::Machine::setCurrent(platform::Machine::open(machine_.root()));
    InitFoundation();
  }
  //! The user's rights (the registry takes them from the machine when it opens it).
  void setAdmin(bool admin) {
    ASSERT_FALSE(platform::Machine::current()->update(
        [&](platform::MachineState& s) { s.isAdmin = admin; }));
    platform::Machine::setCurrent(platform::Machine::open(machine_.root()));
    InitFoundation();
  }

  //! Loads .reg text (keys literally, the 64-bit view) after "Windows Registry Editor 5.00".
  void reg(const std::string& body) {
    std::string error;
    ASSERT_EQ(platform::importRegText("Windows Registry Editor Version 5.00\n\n" + body, &error), 0)
        << error;
  }
  //! A file of the machine (a Windows path).
  void file(const std::string& path, const std::string& bytes = "x") {
    ASSERT_FALSE(platform::writeWholeFile(path, bytes)) << path;
  }
  //! A program file with a version resource (company, description, product, version).
  void program(const std::string& path, const std::string& company = "Vendor",
               const std::string& description = "A program", uint16_t language = 0x0409) {
    platform::pe::VersionResource v;
    auto [ms, ls] = platform::pe::versionWords(2, 1, 0, 7);
    v.fixed.fileVersionMS = v.fixed.productVersionMS = ms;
    v.fixed.fileVersionLS = v.fixed.productVersionLS = ls;
    v.language = language;
    v.strings = {{"CompanyName", company},         {"FileDescription", description},
                 {"FileVersion", "2.1.0.7"},       {"InternalName", "prog"},
                 {"OriginalFilename", "prog.exe"}, {"ProductName", description + " Suite"},
                 {"ProductVersion", "2.1"}};
    platform::pe::ResourceDllOptions options;
    options.program = true;
    file(path, platform::pe::buildResourceDll({}, v, options));
  }
  //! A running process of the machine.
  void running(const std::string& imagePath, uint32_t pid) {
    ASSERT_FALSE(platform::Machine::current()->update([&](platform::MachineState& s) {
      platform::ProcessEntry p;
      p.pid = pid;
      p.imagePath = imagePath;
      s.processes.push_back(p);
    }));
  }
  bool exists(const std::string& path) { return platform::pathExists(path); }
  //! The value's type and bytes, when it exists (the 64-bit view, as stored).
  std::optional<platform::RegValue> value(platform::HKEY root, const std::string& key,
                                          const std::string& name) {
    platform::RegValue v;
    if (platform::MachineRegistry::current()->getValue(root, key, false, name, v) != 0)
      return std::nullopt;
    return v;
  }
  bool keyExists(platform::HKEY root, const std::string& key) {
    return platform::MachineRegistry::current()->keyExists(root, key, false) == 0;
  }

  //! Every entry a class's scan hands over.
  static Items scan(TtalvoStartupItemClass cls, std::string_view remote = {}) {
    Items items;
    cls->Scan([&](std::unique_ptr<TtalvoStartupItemBase> item,
                  bool&) { items.push_back(std::move(item)); },
              remote);
    return items;
  }
  //! The entry whose ProperFileName is name (nullptr when there is none).
  static TtalvoStartupItemBase* find(const Items& items, const std::string& name) {
    for (const auto& i : items)
      if (i->ProperFileName() == name) return i.get();
    return nullptr;
  }

  CurrentMachine machine_;
};

}  // namespace nimbrel::test
