/*
 * Checks which copy of the resource library Brindlow.dll is chosen and what the shared handle then
 * serves. Candidates lie in the common library folder, the program's folder and a temporary
 * folder; the last one counts only when the running program is recognised as the installer or the
 * maker's updater. Each test writes tagged copies, sets the running program's name, and reads the
 * chosen path or the tag back through the handle. The program name, certificate store and handle
 * outlive a single test, so the fixture sets them up and resets them.
 */
#include "helpers/talvoCommonRes.h"

#include <gtest/gtest.h>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoDigiSign.h"
#include "helpers/talvoFileTools.h"
#include "platform/current_machine.h"
#include "platform/pe/pe_writer.h"
#include "platform/registry/registry.h"
#include "platform/trust/machine_stores.h"
#include "platform/trust/signing_fixture.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

using namespace platform::pe;

class CommonRes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first, since CommonDataFolder and ExeFolder are used below to build paths.
    InitCommonPaths();
    auto stores = std::make_shared<platform::trust::MemoryCertificateStore>();
    stores->addCertificate(platform::trust::kStoreRoot, test::SigningFixture::get().der("root"));
    platform::trust::setMachineCertificateStore(stores);
    tempResources_ = CommonDataFolder() + "TempResources\\";
    SetRunningProgramFileName(ExeFolder() + "Nimbrel.exe");
  }
  void TearDown() override {
    SetRunningProgramFileName("");
    platform::trust::setMachineCertificateStore(nullptr);
    // Runs after the program name and store are reset, and while machine_ still exists, because
    // members are destroyed only after TearDown.
    AssignCommonResHandle(true);
  }

  std::filesystem::path local(const std::string& win) { return *platform::toLinuxPath(win); }

  //! Writes a library whose PROGRESS bitmap names where it lies.
  void library(const std::string& folder, const std::string& tag) {
    std::filesystem::create_directories(local(folder));
    // The writer returns an error value, so false means the file was written. The tag becomes the
    // bitmap's data, which lets a test tell from the handle which copy was loaded.
    ASSERT_FALSE(writeResourceDll(
        local(folder) / "Brindlow.dll",
        {{ResourceId::number(kRtBitmap), ResourceId::named("PROGRESS"), 0x0409, tag}}));
  }

  test::CurrentMachine machine_;
  std::string tempResources_;
};

TEST_F(CommonRes, LibraryPathThenApplicationPath) {
  InitCommonResUnit();
  EXPECT_EQ(CommonLibPath(), GetCommonLibPath());
  EXPECT_EQ(GetCommonResFileName(), "");
  EXPECT_EQ(CommonResHandle(), nullptr);

  // With only this copy present the program's folder is the fallback; once the common library
  // folder has a copy too, that one wins.
  library(ExeFolder(), "app");
  EXPECT_TRUE(platform::iequals(GetCommonResFileName(), ExeFolder() + "Brindlow.dll"));
  library(CommonLibPath(), "lib");
  library(tempResources_, "temp");  // not chosen: neither installer nor updater runs us
  EXPECT_TRUE(platform::iequals(GetCommonResFileName(), CommonLibPath() + "Brindlow.dll"));
  AssignCommonResHandle(false);
  ASSERT_NE(CommonResHandle(), nullptr);
  // The lookup uses lower case although the resource was written as PROGRESS, so names match
  // without regard to case.
  EXPECT_EQ(CommonResHandle()->find("BITMAP", "progress"), "lib");
}

TEST_F(CommonRes, InstallerStartedFromTmpUsesTheTemporaryCopy) {
  InitCommonResUnit();
  library(CommonLibPath(), "lib");
  library(tempResources_, "temp");
  SetRunningProgramFileName("C:\\Users\\User\\AppData\\Local\\Temp\\is-X1\\Nimbrel.tmp");
  // The .tmp name alone is not enough: until the installer's registry key exists, the common
  // library folder still wins.
  EXPECT_TRUE(platform::iequals(GetCommonResFileName(), CommonLibPath() + "Brindlow.dll"));
  ASSERT_EQ(platform::MachineRegistry::current()->createKey(
                platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\talvo\\installer", true, 0, nullptr),
            platform::regerr::Success);
  EXPECT_TRUE(platform::iequals(GetCommonResFileName(), tempResources_ + "Brindlow.dll"));
  AssignCommonResHandle(true);
  ASSERT_NE(CommonResHandle(), nullptr);
  EXPECT_EQ(CommonResHandle()->find("BITMAP", "PROGRESS"), "temp");
}

TEST_F(CommonRes, MakersUpdateStubUsesTheTemporaryCopy) {
  InitCommonResUnit();
  library(CommonLibPath(), "lib");
  library(tempResources_, "temp");
  const auto& f = test::SigningFixture::get();
  auto stub = f.sign(f.unsignedDll("stub.in.exe"), "CorvaneUpdate.exe");
  auto folder = machine_.driveC() / "Updates";
  std::filesystem::create_directories(folder);
  // The signed stub is created by the fixture outside the machine, so it is copied to drive C,
  // where the Windows path below can reach it.
  std::filesystem::copy_file(stub, folder / "CorvaneUpdate.exe");
  SetRunningProgramFileName("C:\\Updates\\CorvaneUpdate.exe");
  EXPECT_TRUE(platform::iequals(GetCommonResFileName(), tempResources_ + "Brindlow.dll"));
  // The same stub from an untrusted signer does not count.
  platform::trust::setMachineCertificateStore(nullptr);
  // Nothing but the store has changed since the previous call, so the choice is worked out anew on
  // each call and not remembered.
  EXPECT_TRUE(platform::iequals(GetCommonResFileName(), CommonLibPath() + "Brindlow.dll"));
}

TEST_F(CommonRes, ALibraryThatIsNoPeFileGivesNoHandle) {
  InitCommonResUnit();
  library(CommonLibPath(), "lib");
  AssignCommonResHandle(false);
  ASSERT_NE(CommonResHandle(), nullptr);
  test::writeFile(local(CommonLibPath()) / "Brindlow.dll", "#!/bin/sh\necho planted\n");
  // A handle is already held from the valid library, so true is passed to have it replaced. The
  // file is still found by name, but its content cannot be loaded, and the old handle must not
  // survive.
  AssignCommonResHandle(true);
  EXPECT_EQ(CommonResHandle(), nullptr);
  EXPECT_FALSE(programModule()->find("BITMAP", "PROGRESS").has_value());
}

}  // namespace
}  // namespace nimbrel
