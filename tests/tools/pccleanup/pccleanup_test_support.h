// What the clutter suites share: a machine of their own with the foundation's globals read from
// it and maintenance.xml where the scan core writes it, file and registry fixture writers, files
// held open, and recorders of a tool's events.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "platform/current_machine.h"
#include "platform/files.h"
#include "platform/registry/reg_text.h"
#include "platform/registry/registry.h"
#include "platform/winpath.h"
#include "tools/common/CancelEventHandler.h"
#include "tools/pccleanup/talvoMaintenanceXML.h"
#include "tools/pccleanup/talvoPcCleanupRemovalTools.h"

namespace nimbrel::test {

//! The template machine's folders.
inline const std::string kTemp = "C:\\Users\\User\\AppData\\Local\\Temp\\";
inline const std::string kWindowsTemp = "C:\\Windows\\Temp\\";
inline const std::string kSid = "S-1-5-21-1004336348-1177238915-682003330-1000";

class ClutterMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetCancelEvents();
    InitFoundation();
    TEmptyRecycleBinRemoval::SetPauseMs(0);
    writeMaintenanceXML();
  }
  void TearDown() override {
    TEmptyRecycleBinRemoval::SetPauseMs(50);
    ResetCancelEvents();
  }

  //! maintenance.xml where the scan core writes it at start.
  static void writeMaintenanceXML() {
    write(ProgramTempFolder2() + "maintenance.xml", std::string(BuiltInMaintenanceXML()));
  }
  static void write(const std::string& path, const std::string& bytes) {
    ASSERT_FALSE(platform::writeWholeFile(path, bytes)) << path;
  }
  //! A file of size bytes, written the given number of days ago (write and access time).
  static void file(const std::string& path, size_t size = 1, int daysAgo = 0) {
    write(path, std::string(size, 'x'));
    if (daysAgo != 0) {
      const platform::FileTime day = 864000000000ULL;
      const platform::FileTime when =
          platform::fileTimeNow() - static_cast<platform::FileTime>(daysAgo) * day;
      ASSERT_FALSE(platform::setFileTimes(path, std::nullopt, when, when)) << path;
    }
  }
  static std::filesystem::path linuxPath(const std::string& path) {
    auto p = platform::toLinuxPath(path);
    EXPECT_TRUE(p) << path;
    return p.value_or("/nonexistent");
  }
  static void reg(const std::string& body) {
    std::string error;
    ASSERT_EQ(platform::importRegText("Windows Registry Editor Version 5.00\n\n" + body, &error),
              platform::regerr::Success)
        << error;
  }
  //! A running process (pid 4242) holds path open with this sharing.
  void holdOpen(const std::string& path, uint32_t sharing = 0) {
    ASSERT_FALSE(machine_.machine().update([&](platform::MachineState& s) {
      if (s.processes.empty() || s.processes.back().pid != 4242) {
        platform::ProcessEntry p;
        p.pid = 4242;
        p.imagePath = "C:\\Program Files\\Updater\\update.exe";
        s.processes.push_back(p);
      }
      s.openFiles.push_back({path, 4242, sharing});
    }));
  }
  //! The machine's Windows version; the foundation's globals follow it.
  void windows(uint32_t major, uint32_t minor) {
    ASSERT_FALSE(machine_.machine().update([&](platform::MachineState& s) {
      s.os.major = major;
      s.os.minor = minor;
      s.os.build = major == 10 ? 19045 : major == 5 ? 2600 : 7601;
    }));
    InitFoundation();
  }

  CurrentMachine machine_;
};

//! A removal tool's events as text: "analyze begin", "work 33 Removing ...", ...
struct EventLog {
  void attach(TRemovalToolBaseClass& tool) {
    tool.OnAnalyzeBegin = [this](void*) { lines.push_back("analyze begin"); };
    tool.OnAnalyzeDone = [this](void*) { lines.push_back("analyze done"); };
    tool.OnWorkBegin = [this](void*) { lines.push_back("work begin"); };
    tool.OnWorkDone = [this](void*) { lines.push_back("work done"); };
    tool.OnAnalyzeProgress = [this](void*, int32_t p, int32_t, const std::string& m) {
      lines.push_back("analyze " + std::to_string(p) + " " + m);
    };
    tool.OnWorkProgress = [this](void*, int32_t p, int32_t, const std::string& m) {
      lines.push_back("work " + std::to_string(p) + " " + m);
    };
  }
  //! The lines that start with prefix.
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> lines;
};

}  // namespace nimbrel::test
