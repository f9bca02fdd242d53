// The boot-time configuration: harrowick.cfg's bytes, its lists and result texts, held saves, a
// file the boot-time program holds, and the harrowick line of BootExecute.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoFileTools.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/registry/reg_values.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "tools/defrag/talvoDefragConfigObj.h"

namespace nimbrel {
namespace {

using T = TDefragObjectType;
using C = TtalvoDefragConfigObj;

// SetPath takes the folder alone and the configuration adds the file name, so the two constants
// must stay in step.
constexpr const char* kFolder = "C:\\ProgramData\\talvo";
constexpr const char* kFile = "C:\\ProgramData\\talvo\\harrowick.cfg";

// The whole text expected in a file that SetPath creates: Enabled starts as 1 and the four lists
// are empty with a count of 0. It is kept as UTF-8 here and converted to UTF-16LE for comparing or
// writing.
const std::string kNewFile =
    "[General]\r\nEnabled=1\r\nPerformLogging=0\r\nDebug=0\r\n"
    "[Single Instance Drives]\r\nDriveOnceNum=0\r\n"
    "[Permanent Drives]\r\nDriveNum=0\r\n"
    "[Single Instance Files]\r\nFileOnceNum=0\r\n"
    "[Permanent Files]\r\nFileNum=0\r\n";

class DefragConfig : public ::testing::Test {
 protected:
  // The machine must be current before InitFoundation runs. Afterwards the tests rely on kFolder
  // being there and on the session manager key opening, as none of them creates either.
  void SetUp() override {
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
  }
  void TearDown() override { platform::Machine::setCurrent(nullptr); }

  //! The file's text; its bytes must be UTF-16LE without a byte-order mark.
  static std::string FileText() {
    std::error_code ec;
    auto bytes = platform::readWholeFile(kFile, ec);
    if (!bytes) return "<missing>";
    // EXPECT is used because a fatal ASSERT needs a function returning void, and this one returns
    // the text.
    EXPECT_EQ(bytes->size() % 2, 0u);
    EXPECT_FALSE(bytes->size() >= 2 && bytes->substr(0, 2) == "\xFF\xFE");
    return platform::utf16leToUtf8(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  }
  static void WriteFileBytes(const std::string& bytes) {
    // An error code comes back, so false is success. A failure here leaves only this helper, not
    // the calling test.
    ASSERT_FALSE(platform::writeWholeFile(kFile, bytes));
  }

  test::TempDir dir_;
};

TEST_F(DefragConfig, NewFileBytesAndGeneralSection) {
  C config;
  // The trailing backslash is dropped from the stored path. Setting the path is enough to create
  // the file, with no setter called yet.
  config.SetPath(std::string(kFolder) + "\\");
  EXPECT_EQ(config.GetLastError(), C::kSuccess);
  EXPECT_EQ(config.GetPath(), kFolder);
  std::error_code ec;
  auto bytes = platform::readWholeFile(kFile, ec);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, platform::utf8ToUtf16le(kNewFile));
  EXPECT_TRUE(config.GetEnabled());
  EXPECT_FALSE(config.GetPerformLogging());

  // Outside BeginUpdate each setter saves by itself, so the file can be checked at once. Changed
  // values stay at their place in the section, which keeps the order of the three keys.
  config.SetDebug(true);
  config.SetEnabled(false);
  EXPECT_EQ(config.GetLastError(), C::kSuccess);
  EXPECT_TRUE(config.GetDebug());
  EXPECT_FALSE(config.GetEnabled());
  const std::string text = FileText();
  EXPECT_NE(text.find("[General]\r\nEnabled=0\r\nPerformLogging=0\r\nDebug=1\r\n"),
            std::string::npos)
      << text;

  // A second object reads what the first saved.
  C reader;
  reader.SetPath(kFolder);
  EXPECT_TRUE(reader.GetDebug());
  EXPECT_FALSE(reader.GetEnabled());
}

TEST_F(DefragConfig, WithoutAValidPath) {
  C config;
  // A folder that is not there is reported and not created. The object then stays without a
  // document, so the calls below answer kPathNotSet instead of kPathNotValid.
  config.SetPath("C:\\No\\Such\\Folder");
  EXPECT_EQ(config.GetLastError(), C::kPathNotValid);
  EXPECT_EQ(config.IniFileObj(), nullptr);
  EXPECT_FALSE(platform::fileExists("C:\\No\\Such\\Folder\\harrowick.cfg"));

  config.SetSelectedDrives(T::dotPermanent, "C");
  EXPECT_EQ(config.GetLastError(), C::kPathNotSet);
  EXPECT_EQ(config.GetSelectedDrives(T::dotPermanent), "");
  EXPECT_EQ(config.GetLastError(), C::kPathNotSet);
  // The marker shows that a getter without a path leaves the caller's list alone.
  std::vector<std::string> files = {"kept"};
  config.GetSelectedFiles(T::dotSinglePass, files);
  EXPECT_EQ(files, std::vector<std::string>{"kept"});
  // Without a path the answer is false, although a new file would say Enabled=1.
  EXPECT_FALSE(config.GetEnabled());
  EXPECT_EQ(config.GetLastError(), C::kPathNotSet);
}

TEST_F(DefragConfig, DriveListsWithEmptyPieces) {
  C config;
  config.SetPath(kFolder);
  struct Case {
    T type;
    const char* drives;
    const char* section;  // what the file holds afterwards
    const char* readBack;
    std::string_view lastError;
  };
  // "C,,D" has three pieces, so the count is 3. The empty second one gets no line but keeps its
  // number, which leaves DriveOnce1 and DriveOnce3. Reading skips the gap, returns "C,D" and
  // reports kKeyNotFound. In "C, D ,F " the blanks around D stay and the one at the very end goes.
  // The "[" closing the last expected text proves that no old Drive line is left after DriveNum=0.
  const Case cases[] = {
      {T::dotSinglePass, "C,,D",
       "[Single Instance Drives]\r\nDriveOnceNum=3\r\nDriveOnce1=C\r\n"
       "DriveOnce3=D\r\n",
       "C,D", C::kKeyNotFound},
      {T::dotNone, "E", "[Single Instance Drives]\r\nDriveOnceNum=1\r\nDriveOnce1=E\r\n", "E",
       C::kSuccess},
      {T::dotPermanent, "C, D ,F ",
       "[Permanent Drives]\r\nDriveNum=3\r\nDrive1=C\r\nDrive2= D \r\n"
       "Drive3=F\r\n",
       "C, D ,F", C::kSuccess},
      {T::dotPermanent, "", "[Permanent Drives]\r\nDriveNum=0\r\n[", "", C::kSuccess},
  };
  // The cases share one object and run in order, so each also has to clear what an earlier one
  // wrote to the same list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drives);
    config.SetSelectedDrives(c.type, c.drives);
    // Writing a list with a gap is still a success; the gap shows up as an error only when the
    // list is read.
    EXPECT_EQ(config.GetLastError(), C::kSuccess);
    const std::string text = FileText();
    EXPECT_NE(text.find(c.section), std::string::npos) << text;
    EXPECT_EQ(config.GetSelectedDrives(c.type), c.readBack);
    EXPECT_EQ(config.GetLastError(), c.lastError);
  }
  // The lists are apart: the single-instance list kept its last value.
  EXPECT_EQ(config.GetSelectedDrives(T::dotAnalyzing), "E");
}

TEST_F(DefragConfig, FileListsReplaceAndAppend) {
  C config;
  config.SetPath(kFolder);
  config.SetSelectedFiles(T::dotPermanent, {"C:\\pagefile.sys", "C:\\a.txt", "C:\\b.txt"});
  // Three entries are replaced by one. File2 and File3 must leave the file too, not merely fall
  // outside the count.
  config.SetSelectedFiles(T::dotPermanent, {"C:\\Windows\\System32\\config\\SOFTWARE"});
  EXPECT_EQ(config.GetLastError(), C::kSuccess);
  EXPECT_NE(FileText().find("[Permanent Files]\r\nFileNum=1\r\n"
                            "File1=C:\\Windows\\System32\\config\\SOFTWARE\r\n"),
            std::string::npos);
  EXPECT_EQ(FileText().find("File2"), std::string::npos);

  // The getter appends to the caller's list, so a caller wanting only the stored names has to
  // clear it first.
  std::vector<std::string> files = {"first"};
  config.GetSelectedFiles(T::dotPermanent, files);
  EXPECT_EQ(files, (std::vector<std::string>{"first", "C:\\Windows\\System32\\config\\SOFTWARE"}));
  files.clear();
  config.GetSelectedFiles(T::dotSinglePass, files);
  EXPECT_TRUE(files.empty());

  // A name with a line break would add lines of its own to the file: it is not written.
  const std::string before = FileText();
  config.SetSelectedFiles(T::dotSinglePass, {"C:\\x.txt\r\n[General]\r\nEnabled=0"});
  EXPECT_EQ(config.GetLastError(), C::kWriteFailed);
  // Still true, so the Enabled=0 hidden in the name did not reach the document either.
  EXPECT_TRUE(config.GetEnabled());
  EXPECT_EQ(FileText().find("x.txt"), std::string::npos);
}

TEST_F(DefragConfig, BeginUpdateHoldsTheFileBack) {
  C config;
  config.SetPath(kFolder);
  const std::string before = FileText();
  // Until EndUpdate the setters change only the document in memory and the file keeps its old
  // text. Getters read the document, so they see the changes at once. EndUpdate then writes the
  // changes to all three sections.
  config.BeginUpdate();
  config.SetEnabled(false);
  config.SetSelectedDrives(T::dotPermanent, "C");
  config.SetSelectedFiles(T::dotSinglePass, {"C:\\pagefile.sys"});
  EXPECT_TRUE(config.Updating());
  EXPECT_EQ(FileText(), before);
  EXPECT_FALSE(config.GetEnabled());  // the document has the change
  config.EndUpdate();
  const std::string after = FileText();
  EXPECT_NE(after.find("Enabled=0"), std::string::npos);
  EXPECT_NE(after.find("Drive1=C\r\n"), std::string::npos);
  EXPECT_NE(after.find("FileOnce1=C:\\pagefile.sys\r\n"), std::string::npos);
}

TEST_F(DefragConfig, ReadsWhatTheBootTimeProgramWrote) {
  // A byte-order mark, LF line ends, keys of its own, blanks, a torn last byte, and a count far
  // beyond the entries: the entries there are read at once, the missing and blank ones reported.
  WriteFileBytes("\xFF\xFE" +
                 platform::utf8ToUtf16le("[general]\nENABLED = 0\nLastRun=12/26/26\n"
                                         "; comment\n[Permanent Drives]\n"
                                         "DriveNum=2000000000\ndrive2=D\nDrive1=C\n"
                                         "Drive01=X\nDrive3= \n") +
                 "A");
  C config;
  config.SetPath(kFolder);
  // The section and key are written here as [general] and ENABLED, so names are found whatever
  // their case, and blanks around the equals sign do not count.
  EXPECT_FALSE(config.GetEnabled());
  const auto start = std::chrono::steady_clock::now();
  // The order follows the entry numbers, not the lines: drive2 stands before Drive1, yet C comes
  // first. Drive01 is not taken for Drive1, and the blank Drive3 is left out. A loop up to the
  // count of two billion would miss the time limit below.
  EXPECT_EQ(config.GetSelectedDrives(T::dotPermanent), "C,D");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(config.GetLastError(), C::kKeyNotFound);

  // Saving keeps what it does not know.
  config.SetPerformLogging(true);
  const std::string text = FileText();
  // A search from position 0 only matches at the start, so this is a prefix check. Names keep
  // their spelling, while line ends become CR LF and the blanks around the equals sign go. The new
  // key is added at the end of its section, after the comment. FileText also checks that the
  // byte-order mark and the odd last byte are gone.
  EXPECT_EQ(text.rfind("[general]\r\nENABLED=0\r\nLastRun=12/26/26\r\n; comment\r\n"
                       "PerformLogging=1\r\n",
                       0),
            0u)
      << text;
}

TEST_F(DefragConfig, AFileHeldByAnotherProcessIsNotRead) {
  WriteFileBytes(platform::utf8ToUtf16le(kNewFile));
  // The holder exists only in the machine's state: a process entry and an open-file entry tied
  // together by the same process number.
  ASSERT_FALSE(platform::Machine::current()->update([](platform::MachineState& s) {
    platform::ProcessEntry p;
    p.pid = 4242;
    p.imagePath = "C:\\Windows\\System32\\harrowick.exe";
    s.processes.push_back(p);
    s.openFiles.push_back({kFile, 4242, platform::fileshare::Read});
  }));
  C config;
  // Unlike a bad folder, a held file is raised as an exception and not left in GetLastError. It
  // happens even though the holder shares the file for reading.
  EXPECT_THROW(config.SetPath(kFolder), std::runtime_error);
  EXPECT_EQ(config.IniFileObj(), nullptr);
}

// ---- BootExecute -----------------------------------------------------------------------------

//! The BootExecute value: nullopt when missing; type and lines.
struct BootExecute {
  // The lines are filled only for a multi-string value. For another type they stay empty, and
  // tests compare the raw data instead.
  uint32_t type = 0;
  std::vector<std::string> lines;
  std::string data;
};
std::optional<BootExecute> ReadBootExecute() {
  platform::RegKeyHandle key;
  if (platform::regOpenKey(platform::HKEY_LOCAL_MACHINE, C::kSessionManagerKey, 0,
                           platform::keyaccess::QueryValue, key.put()) != platform::regerr::Success)
    return std::nullopt;
  platform::RegValue value;
  if (platform::regQueryValue(key.get(), "BootExecute", value) != platform::regerr::Success)
    return std::nullopt;
  BootExecute result{value.type, {}, value.data};
  if (value.type == platform::regtype::MultiSz) result.lines = platform::regValueStrings(value);
  return result;
}

// Writes any type with any bytes, so that a test can also store a value of the wrong type.
// SetBootExecuteLines builds on it for the regular list.
void SetBootExecute(uint32_t type, const std::string& data) {
  platform::RegKeyHandle key;
  ASSERT_EQ(platform::regOpenKey(platform::HKEY_LOCAL_MACHINE, C::kSessionManagerKey, 0,
                                 platform::keyaccess::SetValue, key.put()),
            platform::regerr::Success);
  ASSERT_EQ(platform::regSetValue(key.get(), "BootExecute", type, data.data(),
                                  static_cast<uint32_t>(data.size())),
            platform::regerr::Success);
}

void SetBootExecuteLines(const std::vector<std::string>& lines) {
  const platform::RegValue v = platform::regStringsValue(lines);
  SetBootExecute(v.type, v.data);
}

void DeleteBootExecute() {
  platform::RegKeyHandle key;
  ASSERT_EQ(platform::regOpenKey(platform::HKEY_LOCAL_MACHINE, C::kSessionManagerKey, 0,
                                 platform::keyaccess::SetValue, key.put()),
            platform::regerr::Success);
  // The result is ignored, so the value may already be missing.
  platform::regDeleteValue(key.get(), "BootExecute");
}

TEST_F(DefragConfig, BootExecuteLine) {
  const std::string line = C::BootExecuteLine();
  EXPECT_EQ(line, "harrowick C:\\Windows\\system32");
  SetBootExecuteLines({"autocheck autochk *"});
  // A fresh object has no remembered state, so its answer has to come from the registry. No path
  // is needed for this.
  EXPECT_FALSE(C().GetActive());

  C config;
  EXPECT_TRUE(config.SetActive(true));
  EXPECT_TRUE(config.SetActive(true));  // added twice: kept once
  EXPECT_EQ(ReadBootExecute()->lines, (std::vector<std::string>{"autocheck autochk *", line}));
  EXPECT_TRUE(C().GetActive());

  // A stale line of the program is replaced in its place; other lines stay as they are.
  SetBootExecuteLines({"harrowick C:\\OLD", "autocheck autochk *", "Harrowick other"});
  EXPECT_TRUE(config.SetActive(true));
  EXPECT_EQ(ReadBootExecute()->lines,
            (std::vector<std::string>{line, "autocheck autochk *", "Harrowick other"}));

  // Only the program's own line is taken out. "Harrowick other", with its capital letter, survives
  // both the replacement above and this removal.
  EXPECT_TRUE(config.SetActive(false));
  EXPECT_FALSE(config.GetActive());
  EXPECT_EQ(ReadBootExecute()->lines,
            (std::vector<std::string>{"autocheck autochk *", "Harrowick other"}));
  EXPECT_FALSE(C().GetActive());
}

TEST_F(DefragConfig, BootExecuteMissingOrOfAnotherType) {
  DeleteBootExecute();
  C config;
  EXPECT_FALSE(config.GetActive());
  EXPECT_TRUE(config.SetActive(false));
  EXPECT_FALSE(ReadBootExecute());  // removing from nothing writes nothing

  // With no value to add to, one is created as a multi-string holding just this line.
  EXPECT_TRUE(config.SetActive(true));
  auto value = ReadBootExecute();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, platform::regtype::MultiSz);
  EXPECT_EQ(value->lines, std::vector<std::string>{C::BootExecuteLine()});

  // A text value is not the list Windows reads: it is refused and left as it is.
  const std::string text = platform::utf8ToUtf16le(std::string("autocheck autochk *\0", 20));
  // The 20 characters include the closing zero, which the explicit length keeps in the string. The
  // stored bytes can then be compared exactly after each refused call.
  SetBootExecute(platform::regtype::Sz, text);
  EXPECT_FALSE(C().GetActive());
  EXPECT_FALSE(config.SetActive(true));
  value = ReadBootExecute();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, platform::regtype::Sz);
  EXPECT_EQ(value->data, text);
  // Removal is refused as well, unlike with a missing value, where it succeeds because nothing has
  // to be done.
  EXPECT_FALSE(config.SetActive(false));
  EXPECT_EQ(ReadBootExecute()->data, text);
}

}  // namespace
}  // namespace nimbrel
