// The command-line summary: how a startup command line is split and its program found, and the
// file facts read once on first use.
#include "tools/startup/talvoFileSummary.h"

#include "helpers/md5.h"
#include "platform/winpath.h"
#include "startup_support.h"

namespace nimbrel {
namespace {

class FileSummaryTest : public test::StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    for (const char* f :
         {"C:\\Program Files\\My App\\app.exe", "C:\\Windows\\notepad.exe",
          "C:\\Windows\\System32\\notepad.exe", "C:\\Windows\\System32\\shell32.dll",
          "C:\\Windows\\System32\\userinit.exe", "C:\\Tools\\runner.exe", "C:\\Tools\\tool.bat",
          "C:\\Tools\\prog.com"})
      file(f);
  }
};

TEST_F(FileSummaryTest, CommandLinesSplitIntoProgramAndParameters) {
  struct Case {
    const char* line;
    const char* file;
    const char* params;
    bool exists;
  };
  const Case cases[] = {
      // An unquoted path with blanks splits after ".exe".
      {"C:\\Program Files\\My App\\app.exe -min", "C:\\Program Files\\My App\\app.exe", "-min",
       true},
      {"\"C:\\Program Files\\My App\\app.exe\" /tray", "C:\\Program Files\\My App\\app.exe",
       "/tray", true},
      {"\"C:\\Program Files\\My App\\app.exe\"", "C:\\Program Files\\My App\\app.exe", "", true},
      // rundll32 is removed; the library is looked for in the Windows and system folders.
      {"rundll32.exe shell32.dll,Control_RunDLL", "C:\\Windows\\system32\\shell32.dll",
       "Control_RunDLL", true},
      {"RUNDLL32 shell32.dll,Options_RunDLL 0", "C:\\Windows\\system32\\shell32.dll",
       "Options_RunDLL 0", true},
      // Variables are expanded before the split.
      {"%SystemRoot%\\system32\\userinit.exe", "C:\\Windows\\system32\\userinit.exe", "", true},
      {"%SystemRoot%\\system32\\userinit.exe /a b", "C:\\Windows\\system32\\userinit.exe", "/a b",
       true},
      // A bare name is the Windows folder's program before the system folder's.
      {"notepad", "C:\\Windows\\notepad.exe", "", true},
      {"notepad.exe C:\\a.txt", "C:\\Windows\\notepad.exe", "C:\\a.txt", true},
      // A path without extension takes the first extension that exists.
      {"C:\\Tools\\runner", "C:\\Tools\\runner.exe", "", true},
      {"C:\\Tools\\prog /x /y", "C:\\Tools\\prog.com", "/x /y", true},
      {"C:\\Tools\\missing", "C:\\Tools\\missing", "", false},
      {"C:\\Tools\\tool.bat /q", "C:\\Tools\\tool.bat", "/q", true},
      {"C:\\Tools\\a.exe,b", "C:\\Tools\\a.exe", "b", false},
      // ".exe " wins over ".dll " standing further left.
      {"C:\\x.dll y.exe z", "C:\\x.dll y.exe", "z", false},
      // No pattern: the split is at " /"; without one nothing is split.
      {"C:\\Tools\\x.txt /p", "C:\\Tools\\x.txt", "/p", false},
      {"C:\\Tools\\x.txt p", "C:\\Tools\\x.txt p", "", false},
      // A quote without its closing quote splits nothing.
      {"\"C:\\Tools\\unclosed.exe -a", "\"C:\\Tools\\unclosed.exe -a", "", false},
      {"  file:///C:/Tools/page.htm  ", "C:/Tools/page.htm", "", false},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    TtalvoFileSummary s;
    s.SetFullCommandLine(c.line);
    EXPECT_EQ(s.FileName(), c.file) << c.line;
    EXPECT_EQ(s.FileParams(), c.params) << c.line;
    EXPECT_EQ(s.FileExists(), c.exists) << c.line;
    EXPECT_FALSE(s.IsLink()) << c.line;
  }
}

TEST_F(FileSummaryTest, LinksAndSearchFlags) {
  TtalvoFileSummary link;
  link.SetFullCommandLine("http://www.example.com/%SystemRoot%/start.exe run");
  EXPECT_TRUE(link.IsLink());
  EXPECT_FALSE(link.FileExists());
  EXPECT_EQ(link.FullCommandLine(), "http://www.example.com/C:\\Windows/start.exe run");
  EXPECT_EQ(link.ShortLoweredFileName(), "http://www.example.com/c:\\windows/start.exe");

  // Without FindLocation a name with an extension is not looked for; one without still is.
  TtalvoFileSummary fixed;
  fixed.SetFindLocation(false);
  fixed.SetFullCommandLine("notepad.exe");
  EXPECT_EQ(fixed.FileName(), "notepad.exe");
  fixed.SetFullCommandLine("C:\\Tools\\runner");
  EXPECT_EQ(fixed.FileName(), "C:\\Tools\\runner.exe");
  // Without ExpandEnv nothing is looked for (the line's own variables are still expanded).
  TtalvoFileSummary raw;
  raw.SetExpandEnv(false);
  raw.SetFullCommandLine("%windir%\\notepad");
  EXPECT_EQ(raw.FileName(), "C:\\Windows\\notepad");
  EXPECT_EQ(TtalvoFileSummary::PrepareFileName("  res://%windir%\\x.dll/1  "),
            "C:\\Windows\\x.dll/1");
}

TEST_F(FileSummaryTest, FileFactsAreReadOnceAndKept) {
  program("C:\\Tools\\acme.exe", "Acme Corp", "Acme Runner", 0x0407);
  TtalvoFileSummary s;
  s.SetFullCommandLine("C:\\Tools\\acme.exe /start");
  EXPECT_FALSE(s.VersionLoaded());
  EXPECT_EQ(s.Company(), "Acme Corp");
  EXPECT_TRUE(s.VersionLoaded());
  EXPECT_EQ(s.Description(), "Acme Runner");
  EXPECT_EQ(s.Version(), "2.1.0.7");
  EXPECT_EQ(s.InternalName(), "prog");
  EXPECT_EQ(s.OriginalName(), "prog.exe");
  EXPECT_EQ(s.Product(), "Acme Runner Suite");
  EXPECT_EQ(s.ProductVersion(), "2.1");
  EXPECT_EQ(s.Language(), "German (Germany)");
  auto linux = platform::toLinuxPath("C:\\Tools\\acme.exe");
  ASSERT_TRUE(linux);
  std::string md5 = MD5Print(MD5LinuxFile(linux->string()));
  EXPECT_EQ(s.MD5(), md5);
  int64_t size = s.FileSize();
  EXPECT_GT(size, 0);
  EXPECT_EQ(s.NameOfSigner(), "");  // unsigned
  EXPECT_EQ(s.DefaultIcon(), nullptr);

  // The file changes: what was read is kept.
  program("C:\\Tools\\acme.exe", "Other Corp", "Other", 0x0409);
  file("C:\\Tools\\acme.exe", std::string(10, 'y'));
  EXPECT_EQ(s.Company(), "Acme Corp");
  EXPECT_EQ(s.MD5(), md5);
  EXPECT_EQ(s.FileSize(), size);
  // A new parse forgets the version texts, not the digest or the size.
  s.SetFullCommandLine("C:\\Tools\\acme.exe");
  EXPECT_EQ(s.Company(), "");  // no version resource now
  EXPECT_EQ(s.MD5(), md5);
  EXPECT_EQ(s.FileSize(), size);

  // Stored facts are shown as given.
  TtalvoFileSummary stored;
  stored.SetProperties("C:\\Tools\\acme.exe", "9.9", "Stored", "Stored Co", "st", "English",
                       "st.exe", "Stored Product", "9", "00ff", true);
  EXPECT_EQ(stored.Company(), "Stored Co");
  EXPECT_EQ(stored.MD5(), "00ff");
}

TEST_F(FileSummaryTest, MissingVersionTextsAreEmptyOrUnknown) {
  file("C:\\Tools\\plain.exe", "not a program image");
  for (bool unknown : {false, true}) {
    TtalvoFileSummary s;
    s.SetUseUnknownStr(unknown);
    s.SetFullCommandLine("C:\\Tools\\plain.exe");
    const std::string expected = unknown ? "[Unknown]" : "";
    EXPECT_EQ(s.Version(), expected);
    EXPECT_EQ(s.Company(), expected);
    EXPECT_EQ(s.Language(), expected);
    EXPECT_EQ(s.DefaultIcon(), nullptr);
    EXPECT_EQ(s.MD5().size(), 32u);
  }
  TtalvoFileSummary missing;
  missing.SetFullCommandLine("C:\\Tools\\gone.exe");
  EXPECT_EQ(missing.MD5(), "");
  EXPECT_EQ(missing.FileSize(), 0);
  EXPECT_EQ(missing.NameOfSigner(), "");
}

}  // namespace
}  // namespace nimbrel
