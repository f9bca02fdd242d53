// What the installer's tests share: a current machine with the foundation started, the
// installer's log state fresh and its pauses skipped.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "helpers/talvoCommonPaths.h"
#include "platform/current_machine.h"
#include "platform/winpath.h"
#include "products/ravelininstall/talvoRVLInstallLog.h"

namespace nimbrel::test {

class RVLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitFoundation(TLogStart::lsAppend);
    InitInstallLog();
    SetRVLSleep([](std::chrono::milliseconds) {});
  }
  void TearDown() override { SetRVLSleep({}); }

  //! The Linux path of a Windows path of the machine.
  std::filesystem::path host(const std::string& windowsPath) {
    return platform::toLinuxPath(windowsPath).value();
  }

  CurrentMachine machine_;
};

}  // namespace nimbrel::test
