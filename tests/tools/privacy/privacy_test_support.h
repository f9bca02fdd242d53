// What the privacy suites share: a machine of their own with the foundation's globals read from
// it, fixture writers for files, links and registry text, the process list, and a progress sink
// that records what a test reports.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "platform/current_machine.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry/registry.h"
#include "platform/winpath.h"
#include "tools/common/talvoCVNHomePageCollectionBase.h"

namespace nimbrel::test {

//! The user's folders on the template machine.
inline const std::string kRoaming = "C:\\Users\\User\\AppData\\Roaming";
inline const std::string kLocal = "C:\\Users\\User\\AppData\\Local";
inline const std::string kInetCache =
    "C:\\Users\\User\\AppData\\Local\\Microsoft\\Windows\\Temporary Internet Files";

class PrivacyMachine : public ::testing::Test {
 protected:
  void SetUp() override { InitFoundation(); }

  static void write(const std::string& path, const std::string& bytes) {
    ASSERT_FALSE(platform::writeWholeFile(path, bytes)) << path;
  }
  static std::filesystem::path linuxPath(const std::string& path) {
    auto p = platform::toLinuxPath(path);
    EXPECT_TRUE(p) << path;
    return p.value_or("/nonexistent");
  }
  //! A symbolic link at link (a Windows path) to target (a Windows path or a Linux one).
  static void symlink(const std::filesystem::path& target, const std::string& link) {
    ASSERT_FALSE(platform::createDirectories(platform::winParentPath(link)));
    std::filesystem::create_symlink(target, linuxPath(link));
  }
  static void reg(const std::string& body) {
    std::string error;
    ASSERT_EQ(platform::importRegText("Windows Registry Editor Version 5.00\n\n" + body, &error),
              platform::regerr::Success)
        << error;
  }
  //! machine.json's processes: these image paths, pids from 1000 on.
  void processes(const std::vector<std::string>& images) {
    ASSERT_FALSE(machine_.machine().update([&](platform::MachineState& s) {
      s.processes.clear();
      uint32_t pid = 1000;
      for (const std::string& image : images) {
        platform::ProcessEntry p;
        p.pid = pid++;
        p.imagePath = image;
        s.processes.push_back(p);
      }
    }));
  }
  //! The machine's Windows version; the foundation's globals follow it.
  void windows(uint32_t major, uint32_t minor, bool is64Bit = true) {
    ASSERT_FALSE(machine_.machine().update([&](platform::MachineState& s) {
      s.os.major = major;
      s.os.minor = minor;
      s.os.build = major == 10 ? 19045 : 2195;
      s.os.is64Bit = is64Bit;
    }));
    InitFoundation();
  }

  CurrentMachine machine_;
};

//! Records a test's progress: "begin", "p/m msg", "note", "note end", "end".
class RecordingProgress : public IToolProgress {
 public:
  void ToolBegin(IToolInterface*) override { calls.push_back("begin"); }
  void ToolProgress(IToolInterface*, int32_t position, int32_t max, const std::string& msg,
                    bool& cancel) override {
    calls.push_back(std::to_string(position) + "/" + std::to_string(max) + " " + msg);
    cancel = true;  // never read back by the tests
  }
  void ToolEnd(IToolInterface*) override { calls.push_back("end"); }
  void ToolReserved1() override { calls.push_back("note"); }
  void ToolReserved2() override { calls.push_back("note end"); }
  std::vector<std::string> calls;
};

}  // namespace nimbrel::test
