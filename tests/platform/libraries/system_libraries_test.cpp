/*
 * Registers two made-up libraries and drives the Windows-style calls against them: loading,
 * freeing, entry-point lookup and message formatting. The registrations don't belong to the test
 * object, so the fixture adds them in its constructor and removes them in its destructor. The
 * current machine supplies the platform, UI language and C: drive that the results depend on.
 * Failures show in the return value and then in getLastError, which has to be read before another
 * call changes it. The last test formats plain text and needs no library.
 */
#include "platform/libraries/system_libraries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/current_machine.h"
#include "platform/last_error.h"
#include "platform/winpath.h"
#include "support/test_support.h"

namespace nimbrel::platform {
namespace {

using Args = std::vector<std::string>;

int32_t addEntry(int32_t a, int32_t b) { return a + b; }
bool flagEntry() { return true; }

//! A stand-in of the NT family with two entry points and a message table in two languages.
class SystemLibraries : public ::testing::Test {
 protected:
  // The messages are chosen to tell language lookups apart: 1126 exists both without a stated
  // language and in French (0x040C), 40 only in German (0x0407). Plain.dll has no entry points and
  // no messages, for the cases where a whole table is absent.
  SystemLibraries() {
    registerSystemLibrary({
        .name = "NblTest.dll",
        .families = WindowsFamily::NT,
        .entryPoints = {entryPoint("Add", &addEntry), entryPoint("Flag", &flagEntry)},
        .messages = {{1125, "Windows has checked the file system and found no problems.\r\n"},
                     {1126, "Windows has made corrections to the file system.\r\n"},
                     {1126, "Windows a corrige le systeme de fichiers.\r\n", 0x040C},
                     {26184, "Volume label is %1.\r\n"},
                     {40, "Nur deutsch.\r\n", 0x0407},
                     {41, "%1 of %2 done%0"}},
    });
    registerSystemLibrary(
        {.name = "Plain.dll", .families = WindowsFamily::All, .entryPoints = {}, .messages = {}});
  }
  ~SystemLibraries() override {
    unregisterSystemLibrary("NblTest.dll");
    unregisterSystemLibrary("Plain.dll");
  }

  // Changes the platform id in the machine's state, which decides the families whose libraries
  // load: 1 is Windows 98, 2 is NT. A failed ASSERT here leaves only this helper, not the calling
  // test.
  void setPlatform(uint32_t platformId) {
    ASSERT_FALSE(machine_.machine().update([&](MachineState& s) { s.os.platformId = platformId; }));
  }

  test::CurrentMachine machine_;
};

TEST_F(SystemLibraries, NamesResolveAsWindowsFindsASystemLibrary) {
  // A real file with the registered name, but outside the system folders. Loading it by its path
  // must fail as a bad image and not fall back to the registered library.
  test::writeFile(machine_.driveC() / "Tools" / "NblTest.dll", "MZ");
  struct Case {
    const char* name;
    uint32_t error;  // 0: loads
  };
  const Case cases[] = {
      {"NblTest.dll", 0},
      {"NBLTEST.DLL", 0},
      {"nbltest", 0},  // ".dll" is added to a name without an extension
      {R"(C:\Windows\System32\nbltest.dll)", 0},
      {"c:/windows/system32/NBLTEST.dll", 0},
      {R"(C:\Windows\SysWOW64\NblTest.dll)", 0},
      {R"(C:\Windows\Sysnative\NblTest.dll)", 0},
      {"nbltest.", win32::ERROR_MOD_NOT_FOUND},  // a final dot: a file without an extension
      {R"(C:\Windows\NblTest.dll)", win32::ERROR_MOD_NOT_FOUND},
      {R"(C:\Tools\NblTest.dll)", win32::ERROR_BAD_EXE_FORMAT},  // a file whose code cannot run
      {R"(C:\Tools\Missing.dll)", win32::ERROR_MOD_NOT_FOUND},
      {"missing.dll", win32::ERROR_MOD_NOT_FOUND},
      {"", win32::ERROR_MOD_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that an error left by the previous case can't pass for this one's.
    setLastError(0);
    const HMODULE module = loadLibrary(c.name);
    if (c.error == 0) {
      ASSERT_NE(module, 0u);
      EXPECT_TRUE(freeLibrary(module));
    } else {
      EXPECT_EQ(module, 0u);
      EXPECT_EQ(getLastError(), c.error);
    }
  }
}

TEST_F(SystemLibraries, ALibraryLoadsOnlyOnTheFamiliesThatShipIt) {
  setPlatform(1);  // Windows 98
  EXPECT_EQ(loadLibrary("NblTest.dll"), 0u);
  EXPECT_EQ(getLastError(), win32::ERROR_MOD_NOT_FOUND);
  // Plain.dll is registered for all families, so its loading shows that the refusal above came
  // from the family and not from the platform change as such.
  HMODULE plain = loadLibrary("Plain.dll");
  EXPECT_NE(plain, 0u);
  EXPECT_TRUE(freeLibrary(plain));

  setPlatform(2);
  HMODULE module = loadLibrary("NblTest.dll");
  EXPECT_NE(module, 0u);
  EXPECT_TRUE(freeLibrary(module));
}

TEST_F(SystemLibraries, LoadsAreCountedAndADataFileLoadIsApart) {
  const HMODULE first = loadLibrary("NblTest.dll");
  // The full system path and the bare name lead to the same module, so the handle is the same and
  // two loads are now held.
  const HMODULE second = loadLibraryEx(R"(C:\Windows\System32\NblTest.dll)", 0);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(first, second);
  const HMODULE data = loadLibraryEx("NblTest.dll", loadlibrary::AsDatafile);
  ASSERT_NE(data, 0u);
  EXPECT_NE(data, first);

  // Data: the message table, no entry points.
  EXPECT_EQ(getProcAddress(data, "Add"), nullptr);
  EXPECT_EQ(getLastError(), win32::ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(formatMessage(formatmessage::FromHModule, data, 1125, 0));

  // Two loads need two frees: after the first the entry point is still found, after the second the
  // handle is dead, and a third free fails.
  EXPECT_TRUE(freeLibrary(first));
  EXPECT_NE(getProcAddress(second, "Add"), nullptr) << "one load is still held";
  EXPECT_TRUE(freeLibrary(second));
  EXPECT_EQ(getProcAddress(second, "Add"), nullptr);
  EXPECT_EQ(getLastError(), win32::ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(freeLibrary(second));
  EXPECT_EQ(getLastError(), win32::ERROR_INVALID_HANDLE);

  EXPECT_TRUE(formatMessage(formatmessage::FromHModule, data, 1125, 0))
      << "the data-file load is counted apart";
  EXPECT_TRUE(freeLibrary(data));
  // On a freed handle formatMessage reports ERROR_INVALID_HANDLE, while getProcAddress above
  // reports ERROR_MOD_NOT_FOUND.
  EXPECT_FALSE(formatMessage(formatmessage::FromHModule, data, 1125, 0));
  EXPECT_EQ(getLastError(), win32::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(freeLibrary(0));
}

TEST_F(SystemLibraries, EntryPointsByExactNameAndType) {
  const HMODULE module = loadLibrary("NblTest.dll");
  ASSERT_NE(module, 0u);
  auto* add = getProcAddressAs<int32_t(int32_t, int32_t)>(module, "Add");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_EQ(getProcAddress(module, "add"), nullptr) << "names are compared exactly";
  EXPECT_EQ(getLastError(), win32::ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(getProcAddressAs<bool()>(module, "Missing"), nullptr);
  EXPECT_EQ(getLastError(), win32::ERROR_PROC_NOT_FOUND);
  // Flag is registered without parameters. A missing name gives nullptr and an error code, but
  // asking for an existing one with the wrong type throws.
  EXPECT_THROW(getProcAddressAs<bool(int32_t)>(module, "Flag"), std::logic_error);

  // A new registration reaches the handles already given; forgetting it ends them.
  registerSystemLibrary({.name = "nbltest",
                         .families = WindowsFamily::All,
                         .entryPoints = {entryPoint("Flag", &flagEntry)},
                         .messages = {}});
  // The name nbltest means the same library as NblTest.dll, so the new registration replaces the
  // old one as a whole: through the old handle Add is gone and Flag is found.
  EXPECT_EQ(getProcAddress(module, "Add"), nullptr);
  EXPECT_NE(getProcAddress(module, "Flag"), nullptr);
  // A full system path in another case also names the same library. The handle was never freed,
  // yet lookups through it now fail because nothing is registered behind it.
  unregisterSystemLibrary(R"(C:\Windows\System32\NBLTEST.DLL)");
  EXPECT_EQ(getProcAddress(module, "Flag"), nullptr);
  EXPECT_EQ(getLastError(), win32::ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(loadLibrary("NblTest.dll"), 0u);
}

TEST_F(SystemLibraries, MessagesComeFromTheTableInTheRightLanguage) {
  // A data-file load is enough here, since messages need the table and no entry points.
  const HMODULE module = loadLibraryEx("NblTest.dll", loadlibrary::AsDatafile);
  ASSERT_NE(module, 0u);
  const uint32_t fromModule = formatmessage::FromHModule | formatmessage::ArgumentArray;
  struct Case {
    uint32_t id;
    uint32_t language;
    Args args;
    const char* text;  // nullptr: fails with error
    uint32_t error;
  };
  // Language 0 lets the lookup choose, while a stated language has no fallback: 1126 with 0x040C
  // gives the French text, but 1125 has none and fails. An insert without an argument fails the
  // whole call, as 26184 does with an empty list.
  const Case cases[] = {
      {1125, 0, {}, "Windows has checked the file system and found no problems.\r\n", 0},
      {1126, 0, {}, "Windows has made corrections to the file system.\r\n", 0},
      {1126, 0x040C, {}, "Windows a corrige le systeme de fichiers.\r\n", 0},
      {1125, 0x040C, {}, nullptr, win32::ERROR_RESOURCE_LANG_NOT_FOUND},
      {40, 0, {}, "Nur deutsch.\r\n", 0},  // no better language: any the message has
      {26184, 0, {"DATA"}, "Volume label is DATA.\r\n", 0},
      {26184, 0, {}, nullptr, win32::ERROR_INVALID_PARAMETER},
      {41, 0, {"3", "5"}, "3 of 5 done", 0},
      {9999, 0, {}, nullptr, win32::ERROR_MR_MID_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto text = formatMessage(fromModule, module, c.id, c.language, c.args);
    if (c.text != nullptr) {
      // Comparing whole optionals turns a failed call into a reported mismatch, where
      // dereferencing an empty one would be undefined.
      EXPECT_EQ(text, std::optional<std::string>(c.text));
    } else {
      EXPECT_FALSE(text);
      EXPECT_EQ(getLastError(), c.error);
    }
  }

  // The machine's UI language comes before US English.
  ASSERT_FALSE(machine_.machine().update([](MachineState& s) { s.uiLanguage = 0x040C; }));
  // The same id with language 0 gave the English text in the table above; only uiLanguage has
  // changed.
  EXPECT_EQ(formatMessage(fromModule, module, 1126, 0),
            std::optional<std::string>("Windows a corrige le systeme de fichiers.\r\n"));

  // A library without any messages gives a different error from a table that lacks the id:
  // ERROR_RESOURCE_TYPE_NOT_FOUND here, ERROR_MR_MID_NOT_FOUND for 9999 above.
  HMODULE plain = loadLibrary("Plain.dll");
  EXPECT_FALSE(formatMessage(fromModule, plain, 1125, 0));
  EXPECT_EQ(getLastError(), win32::ERROR_RESOURCE_TYPE_NOT_FOUND);
  // The system lookup doesn't search loaded modules, so 1125 isn't found although NblTest.dll is
  // still loaded and has it.
  EXPECT_FALSE(formatMessage(formatmessage::FromSystem, 0, 1125, 0));
  EXPECT_EQ(getLastError(), win32::ERROR_MR_MID_NOT_FOUND);
  EXPECT_TRUE(freeLibrary(plain));
  EXPECT_TRUE(freeLibrary(module));
}

TEST(FormatMessageText, InsertsEscapesAndLineEnds) {
  // With this flag line breaks in the text become spaces and only %n still makes one, so
  // "one\r\ntwo%nthree\r\n" gives "one two\r\nthree " with a space at the end.
  const uint32_t maxWidth = formatmessage::MaxWidthMask;
  struct Case {
    const char* text;
    Args args;
    // The low byte also holds a line width, as in the Windows call. The last case asks for a width
    // of 40, which is refused.
    uint32_t flags;
    const char* out;  // nullptr: fails with error
    uint32_t error;
  };
  // Inserts count from 1. For abc, !5s! pads on the left to five characters, !-5s! pads on the
  // right and !.2s! cuts to ab. An unknown format, an unclosed one or a number past the arguments
  // fails the call, unless IgnoreInserts keeps the inserts as text. %0 ends the message at once,
  // and a single % at the very end is dropped.
  const Case cases[] = {
      {"%1 and %2, %1 again", {"a", "b"}, 0, "a and b, a again", 0},
      {"%2%1", {"x", "y"}, 0, "yx", 0},
      {"%10!s!|%1", Args(10, "v"), 0, "v|v", 0},  // two digits
      {"[%1!5s!] [%1!-5s!] [%1!.2s!] [%2!ls!]", {"abc", "w"}, 0, "[  abc] [abc  ] [ab] [w]", 0},
      {"[%1!3s!]", {"\xc3\xa9t\xc3\xa9"}, 0, "[\xc3\xa9t\xc3\xa9]", 0},  // characters, not bytes
      {"%1!d!", {"5"}, 0, nullptr, win32::ERROR_INVALID_PARAMETER},
      {"%1!s", {"5"}, 0, nullptr, win32::ERROR_INVALID_PARAMETER},
      {"%3", {"a", "b"}, 0, nullptr, win32::ERROR_INVALID_PARAMETER},
      {"%1 stays %2!s!", {}, formatmessage::IgnoreInserts, "%1 stays %2!s!", 0},
      {"100%% %.%!% x", {}, 0, "100% .! x", 0},
      {"a%nb%rc%td", {}, 0, "a\r\nb\rc\td", 0},
      {"cut%0 here", {}, 0, "cut", 0},
      {"end%", {}, 0, "end", 0},
      {"one\r\ntwo\nthree\r\n", {}, 0, "one\r\ntwo\nthree\r\n", 0},
      {"one\r\ntwo%nthree\r\n", {}, maxWidth, "one two\r\nthree ", 0},
      {"one", {}, 40, nullptr, win32::ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = formatMessageText(c.flags, c.text, c.args);
    if (c.out != nullptr) {
      EXPECT_EQ(out, std::optional<std::string>(c.out));
    } else {
      EXPECT_FALSE(out);
      EXPECT_EQ(getLastError(), c.error);
    }
  }
}

}  // namespace
}  // namespace nimbrel::platform
