// The regsvr32 emulator, driven the way the program drives it: through RegisterDLL64.
#include <gtest/gtest.h>

#include <cstring>

#include "helpers/talvoActiveXHelpers.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/commands/regsvr32_command.h"
#include "platform/current_machine.h"
#include "platform/pe/pe_writer.h"
#include "platform/process.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// machine_. That member exists before SetUp runs, which lets SetUp prepare the system information
// and register the emulated command on it.
class Regsvr32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    InitSystemInfo();
    platform::commands::registerRegsvr32Command();
  }
  // The ASSERT inside leaves only this helper when the path cannot be mapped; the calling test
  // goes on with the failure recorded.
  void put(const std::string& winPath, const std::string& bytes) {
    auto path = platform::toLinuxPath(winPath);
    ASSERT_TRUE(path);
    test::writeFile(*path, bytes);
  }
  int run(const std::string& commandLine, std::string* output = nullptr,
          const std::string& folder = {}) {
    auto result = platform::runCommand(commandLine, folder);
    if (output) *output = result.output;
    return result.exitCode;
  }
  test::CurrentMachine machine_;
};

// Turns a generated DLL into a program by clearing one flag. The 32-bit value at 0x3c locates the
// PE signature; 4 signature bytes and 18 bytes of the COFF header lead to the 16-bit
// Characteristics field. The DLL flag is 0x2000, so in little-endian order it is bit 0x20 of the
// second byte, hence the + 1.
std::string exeBytes() {
  std::string pe = platform::pe::buildResourceDll({});
  uint32_t lfanew = 0;
  std::memcpy(&lfanew, pe.data() + 0x3c, 4);
  const size_t characteristics = lfanew + 4 + 18;
  pe[characteristics + 1] = static_cast<char>(pe[characteristics + 1] & ~0x20);  // IMAGE_FILE_DLL
  return pe;
}

TEST_F(Regsvr32Test, RegisterDLL64SucceedsOnlyForAnExistingPeDll) {
  put("C:\\Lib\\good.dll", platform::pe::buildResourceDll({}, {}, {.pe32plus = true}));
  put("C:\\Lib\\prog.exe", exeBytes());
  put("C:\\Lib\\text.dll", "not a library");
  EXPECT_TRUE(RegisterDLL64("C:\\Lib\\good.dll", true));
  EXPECT_TRUE(RegisterDLL64("c:\\lib\\GOOD.dll", false));
  EXPECT_FALSE(RegisterDLL64("C:\\Lib\\missing.dll", true));
  EXPECT_FALSE(RegisterDLL64("C:\\Lib\\prog.exe", true));
  EXPECT_FALSE(RegisterDLL64("C:\\Lib\\text.dll", true));
  // The in-process registration gives the same answer for each file.
  for (const char* file :
       {"C:\\Lib\\good.dll", "C:\\Lib\\missing.dll", "C:\\Lib\\prog.exe", "C:\\Lib\\text.dll"}) {
    EXPECT_EQ(RegisterActiveXDll(file), std::string_view(file) == "C:\\Lib\\good.dll") << file;
  }

  const auto log = platform::readCommandLog();
  // Five entries match the five RegisterDLL64 calls above: the failing ones are logged too, while
  // the four in-process RegisterActiveXDll calls start no command. The ASSERT also guards the
  // indexing below.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].commandLine, "\"C:\\Windows\\system32\\regsvr32.exe\" /s \"C:\\Lib\\good.dll\"");
  EXPECT_EQ(log[1].commandLine,
            "\"C:\\Windows\\system32\\regsvr32.exe\" /u /s \"c:\\lib\\GOOD.dll\"");
}

TEST_F(Regsvr32Test, ExitCodesAndMessages) {
  put("C:\\Windows\\System32\\sys.dll", platform::pe::buildResourceDll({}));
  put("C:\\Work\\local.dll", platform::pe::buildResourceDll({}));
  put("C:\\Lib\\prog.exe", exeBytes());
  struct Case {
    std::string commandLine;
    int exitCode;
    std::string output;
  };
  // With /s the output stays empty on success and failure alike, so only the exit code tells them
  // apart: 3 for a module that does not load, 4 for a missing entry point, 1 for bad usage.
  // Messages repeat the module name as typed, so the bare sys.dll, found in System32, is reported
  // without its folder.
  const Case cases[] = {
      {"regsvr32 /s C:\\Windows\\System32\\sys.dll", 0, ""},
      {"regsvr32 C:\\Windows\\System32\\sys.dll", 0,
       "DllRegisterServer in C:\\Windows\\System32\\sys.dll succeeded.\r\n"},
      {"regsvr32 /u sys.dll", 0, "DllUnregisterServer in sys.dll succeeded.\r\n"},
      {"regsvr32 /s C:\\none.dll", 3, ""},
      {"regsvr32 C:\\none.dll", 3,
       "The module \"C:\\none.dll\" failed to load.\r\n\r\nMake sure the binary is stored at the "
       "specified path or debug it to check for problems with the binary or dependent .DLL "
       "files.\r\n\r\nThe specified module could not be found.\r\n"},
      {"regsvr32 /s C:\\Lib\\prog.exe", 4, ""},
      {"regsvr32 /u C:\\Lib\\prog.exe", 4,
       "The module \"C:\\Lib\\prog.exe\" was loaded but the entry-point DllUnregisterServer was "
       "not found.\r\n\r\nMake sure that \"C:\\Lib\\prog.exe\" is a valid DLL or OCX file and "
       "then try again.\r\n"},
      {"regsvr32", 1, "To register a module, you must provide a binary name.\r\n"},
      {"regsvr32 /x sys.dll", 1, "Unrecognized flag: /x\r\n"},
      // A relative name outside the working folder and System32 is not found.
      {"regsvr32 /s local.dll", 3, ""},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(run(c.commandLine, &output), c.exitCode) << c.commandLine;
    EXPECT_EQ(output, c.output) << c.commandLine;
  }
  // The command line that ended with 3 in the last case now succeeds, because the working folder
  // takes part in the search for a relative name.
  EXPECT_EQ(run("regsvr32 /s local.dll", nullptr, "C:\\Work"), 0);
}

}  // namespace
}  // namespace nimbrel
