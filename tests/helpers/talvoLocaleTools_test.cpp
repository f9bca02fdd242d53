/*
 * Runs the language helpers against a simulated machine: choosing a language, finding localized
 * files, loading a language module, formatting sizes and taking a program out of a command line.
 * The fixture hands a language name to a replaceable value source and calls InitLocale, after
 * which the tests read the current language and thread locale. That state outlives a test, so
 * TearDown puts it back. The plain tests at the end create their own machine or need none.
 */
#include "helpers/talvoLocaleTools.h"

#include <gtest/gtest.h>

#include "helpers/talvoCommonRes.h"
#include "helpers/talvoLocaleInit.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/current_machine.h"
#include "platform/files.h"
#include "platform/pe/pe_writer.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

// Selects a language through the "Locale" value, restoring English afterwards.
class Locale : public ::testing::Test {
 protected:
  // The lambda owns a copy of the value, so it stays usable after select returns. The source has
  // to be in place before InitLocale, which turns its answer into the current language.
  void select(const std::string& value) {
    SetLocaleValueSource([value] { return value; });
    InitLocale();
  }
  // Index 0 is the English entry and 0x409 its locale id. machine_ is still alive here, because
  // members are destroyed after TearDown.
  void TearDown() override {
    SetLocaleValueSource(nullptr);
    SetCurrentLanguage(0);
    SetThreadLocale(0x409);
  }
  test::CurrentMachine machine_;
};

TEST_F(Locale, LanguageSelection) {
  const struct {
    const char* value;
    const char* code;
    uint32_t lcid;
  } cases[] = {
      {"fr", "fr", 0x40C},
      {"FRENCH", "fr", 0x40C},
      {"German", "de", 0x407},
      {"pt", "pt-BR", 0x416},
      {"Portuguese", "pt-BR", 0x416},
      {"zh-TW", "zh-tw", 0x404},
      {"Klingon", "en", 0x409},
      {"Portuguese (Brazil)", "pt-BR", 0x416},
  };
  // Codes and names match in any case. Klingon follows zh-TW on purpose: the fallback has to
  // switch the language back to English, not just leave the last one.
  for (const auto& c : cases) {
    select(c.value);
    EXPECT_EQ(CurrentLanguageCode(), c.code) << c.value;
    EXPECT_EQ(GetThreadLocale(), c.lcid) << c.value;
  }
  // Without a value the language is English, whatever the machine's UI language.
  ASSERT_FALSE(machine_.machine().update([](platform::MachineState& s) { s.uiLanguage = 0x407; }));
  // French comes first so that the empty value has something to undo. The result must be English
  // and not the German 0x407 just set on the machine.
  select("fr");
  select("");
  EXPECT_EQ(CurrentLanguageCode(), "en");
  EXPECT_EQ(GetThreadLocale(), 0x409u);

  // Without a source the value comes from the machine's HKLM\SOFTWARE\talvo.
  SetLocaleValueSource(nullptr);
  InitSystemInfo();
  ASSERT_TRUE(
      WriteRegistryString("SOFTWARE\\talvo", "Locale", "Italian", false, HKEY_LOCAL_MACHINE));
  InitLocale();
  EXPECT_EQ(CurrentLanguageCode(), "it");

  // Positions in this table are the language indexes used elsewhere, such as 4 for German, so
  // moving an entry changes what an index means.
  const auto& table = LanguageTable();
  EXPECT_EQ(table.size(), 16u);
  EXPECT_STREQ(table[9].Code, "pt-BR");
  EXPECT_EQ(table[11].LocaleId, 0x416u);
  EXPECT_STREQ(table[15].Name, "Korean");
}

TEST_F(Locale, LocalizedFileNames) {
  EXPECT_EQ(GetLocalizedFileName("C:\\x\\maintenance.xml"), "C:\\x\\maintenance.xml");
  EXPECT_EQ(FindLocalizedFile("C:\\x\\help.chm", 0, true), "C:\\x\\help.chm");
  EXPECT_EQ(CultureInfo()->FixupHelpFileName("help.chm"), "help.chm");
  // The naming rules differ: GetLocalizedFileName swaps the extension for the code, while
  // FixupHelpFileName adds the code to the stem. Neither needs the file to exist, as none has been
  // written yet.
  select("fr");
  EXPECT_EQ(GetLocalizedFileName("C:\\x\\maintenance.xml"), "C:\\x\\maintenance.fr");
  EXPECT_EQ(CultureInfo()->FixupHelpFileName("C:\\x\\help.chm"), "C:\\x\\help_fr.chm");
  EXPECT_EQ(FindLocalizedFile("C:\\x\\help.chm", 0, true), "C:\\x\\help.chm");  // none exists
  ASSERT_FALSE(platform::writeWholeFile("C:\\x\\help.fr", "1"));
  EXPECT_EQ(FindLocalizedFile("C:\\x\\help.chm", 0, true), "C:\\x\\help.fr");
  // Both candidates now exist, which shows the preference: the same name in the fr subfolder wins
  // over help.fr beside the original.
  ASSERT_FALSE(platform::writeWholeFile("C:\\x\\fr\\help.chm", "2"));
  EXPECT_EQ(FindLocalizedFile("C:\\x\\help.chm", 0, true), "C:\\x\\fr\\help.chm");
  EXPECT_EQ(FindLocalizedFile("C:\\x\\help.chm", 4, false), "C:\\x\\help.chm");  // German
  // With true, index 0 gave the French file above, so it follows the current language; with false
  // it means English itself.
  EXPECT_EQ(FindLocalizedFile("C:\\x\\help.chm", 0, false), "C:\\x\\help.chm");

  TFormatSettings settings;
  CultureInfo()->AdjustDateTimeFormat(settings);
  EXPECT_EQ(settings.DecimalSeparator, ',');
  EXPECT_EQ(settings.ShortDateFormat, "dd/MM/yyyy");
}

TEST_F(Locale, ChangeLoadsTheLanguageModule) {
  const std::string program = "C:\\Program Files\\App\\Nimbrel.exe";
  SetRunningProgramFileName(program);
  int reloads = 0;
  SetFormsReloader([&] { ++reloads; });
  auto culture = CultureInfo();
  culture->Change(4);  // no German module: nothing changes
  EXPECT_EQ(CurrentLanguageIndex(), 0);

  platform::pe::ResourceData text{platform::pe::ResourceId::number(platform::pe::kRtRcData),
                                  platform::pe::ResourceId::named("HELLO"), 0x407, "Hallo"};
  // writeResourceDll takes a host path, so the Windows path is mapped first. The module sits
  // beside the program, with its extension replaced by the language code.
  auto dll = platform::toLinuxPath("C:\\Program Files\\App\\Nimbrel.de");
  ASSERT_TRUE(dll);
  ASSERT_FALSE(platform::pe::writeResourceDll(*dll, {text}));
  // The same call as before now works because the module exists. Language, thread locale and
  // resource module change together, and the forms reload once.
  culture->Change(4);
  EXPECT_EQ(CurrentLanguageCode(), "de");
  EXPECT_EQ(GetThreadLocale(), 0x407u);
  EXPECT_EQ(reloads, 1);
  ASSERT_TRUE(ProgramResourceModule());
  EXPECT_EQ(ProgramResourceModule()->find("RCDATA", "hello"), "Hallo");
  culture->Change(4);  // already current
  EXPECT_EQ(reloads, 1);
  // The reloader refers to the local counter, so it has to be dropped before the test returns.
  SetFormsReloader(nullptr);
  SetRunningProgramFileName("");
}

TEST(CultureInfo, FirstRegistrationWins) {
  TCultureInfo culture;
  culture.RegisterLocalizedString("Startup", "Démarrage");
  culture.RegisterLocalizedString("Startup", "Autostart");
  EXPECT_EQ(culture.TranslateNativeString("Startup"), "Démarrage");
  EXPECT_EQ(culture.TranslateNativeString("startup"), "startup");
}

TEST(FormatByteSize, UnitsDecimalsAndSeparator) {
  test::CurrentMachine machine;
  const struct {
    uint8_t decimals;
    int64_t size;
    const char* text;
  } cases[] = {
      {2, 1536, "1.50 KB"},
      {0, 1536, "1 KB"},
      {0, 1023, "1023 bytes"},
      {2, 0, "0 bytes"},
      {2, 1024, "1 KB"},
      {0, 1024, "1 KB"},
      {1, 1048575, "1024.0 KB"},
      {2, 1048576, "1 MB"},
      {2, 1152, "1.13 KB"},  // 1.125 rounds half up
      {2, 1099511627776, "1 TB"},
      {2, 1610612736, "1.50 GB"},
      {1, 5ll << 40 | 1ll << 39, "5.5 TB"},
      {0, 2047, "1 KB"},  // truncated, not rounded
      {2, -2048, "-2 KB"},
      {3, -5, "-5 bytes"},
  };
  // Whole results lose their decimals, so 1024 gives 1 KB. 1048575 is one byte short of a
  // megabyte: it stays in KB and rounds to 1024.0 instead of moving up a unit.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatByteSize(c.decimals, c.size), c.text) << c.size << " " << int{c.decimals};
  }
  // The separator follows the machine's locale at the time of the call; no language is selected
  // here.
  ASSERT_FALSE(machine.machine().update([](platform::MachineState& s) { s.locale = 0x407; }));
  EXPECT_EQ(FormatByteSize(2, 1536), "1,50 KB");
}

TEST(LocaleTexts, BeforeAfterAndProgress) {
  EXPECT_EQ(TextBefore("Name=Value", "="), "Name");
  EXPECT_EQ(TextBefore("=Value", "="), "");
  EXPECT_EQ(TextBefore("abcXYZdef", "xyz"), "abc");
  EXPECT_EQ(TextBefore("abc", "x"), "");
  EXPECT_EQ(TextAfter("abcXYZdef", "xyz"), "def");
  EXPECT_EQ(TextAfter("/switch:on", "/SWITCH:"), "on");
  EXPECT_EQ(TextAfter("abc", "x"), "");
  EXPECT_EQ(TextAfter("abc", ""), "");  // an empty marker is never found
  EXPECT_EQ(FormatTotalProgress(45), "Total Progress: 45%");
}

TEST(LocaleTexts, ProgramOfACommand) {
  const struct {
    const char* command;
    bool keepPath;
    const char* program;
  } cases[] = {
      {"\"C:\\Program Files\\Internet Explorer\\iexplore.exe\" -nohome", true,
       "C:\\Program Files\\Internet Explorer\\iexplore.exe"},
      {"\"C:\\Program Files\\Internet Explorer\\iexplore.exe\" -nohome", false, "iexplore.exe"},
      {"C:\\Program Files\\App\\app.exe -url %1", true, "C:\\Program Files\\App\\app.exe"},
      {"  C:\\a.exe /x C:\\temp\\y  ", true, "C:\\a.exe"},
      {"C:\\Windows\\notepad.exe#", true, "C:\\Windows\\notepad.exe"},
      {"notepad", false, "notepad"},
      {"rundll32.exe shell32.dll,Control_RunDLL", true, "rundll32.exe shell32.dll,Control_RunDLL"},
      {"   ", true, ""},
  };
  // Unquoted paths may contain blanks, so the cut comes after .exe and not at the first blank. The
  // rundll32 row comes back whole, arguments included.
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractProgramFromCommand(c.command, c.keepPath), c.program) << c.command;
  }
  // The old text shows that a failed extraction empties the result.
  std::string result = "x";
  EXPECT_FALSE(ExtractProgramFromCommand("", true, result));
  EXPECT_EQ(result, "");
  EXPECT_TRUE(ExtractProgramFromCommand("\"C:\\x.exe\"", false, result));
  EXPECT_EQ(result, "x.exe");
}

}  // namespace
}  // namespace nimbrel
