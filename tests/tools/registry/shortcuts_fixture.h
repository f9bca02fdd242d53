// What the broken-shortcut tests share: a template machine with the foundation started, drives
// of every kind on demand, files and links made by the codec, and the tool's cancel flags and
// repair pause out of the way.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "helpers/Shortcts.h"
#include "helpers/talvoCommonPaths.h"
#include "platform/current_machine.h"
#include "platform/files.h"
#include "platform/shell/shell_link.h"
#include "platform/winpath.h"
#include "tools/common/CancelEventHandler.h"
#include "tools/registry/talvoShortcutsCleanupTool.h"

namespace nimbrel::test {

class ShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitFoundation();
    ResetCancelEvents();
    TtalvoShortcutsCleanupTool::SetRepairPauseEnabled(false);
  }
  void TearDown() override {
    TtalvoShortcutsCleanupTool::SetRepairPauseEnabled(true);
    ResetCancelEvents();
  }

  //! A file of the machine (Windows path), with its folders.
  void File(const std::string& path, const std::string& bytes = "x") {
    ASSERT_FALSE(platform::writeWholeFile(path, bytes)) << path;
  }
  //! A link to target as the shell writes one, changed by edit before it is written.
  void Link(const std::string& path, const std::string& target,
            const std::function<void(platform::shell::ShellLink&)>& edit = {}) {
    platform::shell::ShellLink link = MakeShellLinkForTarget(target);
    if (edit) edit(link);
    ASSERT_FALSE(platform::createDirectories(platform::winParentPath(path))) << path;
    ASSERT_FALSE(WriteShellLink(path, link)) << path;
  }
  //! Adds a drive with a folder of its own to the machine's table.
  void Drive(char letter, platform::DriveType type, bool ready = true) {
    platform::DriveEntry d;
    d.letter = letter;
    d.type = type;
    d.ready = ready;
    d.folder = std::string("drives/") + letter;
    std::filesystem::create_directories(machine_.root() / d.folder);
    ASSERT_FALSE(
        machine_.machine().update([&](platform::MachineState& s) { s.drives.push_back(d); }));
  }
  //! The bytes of a machine file; empty when it cannot be read.
  std::string Bytes(const std::string& path) {
    std::error_code ec;
    return platform::readWholeFile(path, ec).value_or("");
  }

  CurrentMachine machine_;
};

}  // namespace nimbrel::test
