// The file-scan tool base, the found-file list and the file tool options on a machine folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "helpers/disk/disk_fixtures.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistry.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvoSystemTools.h"
#include "platform/current_machine.h"
#include "platform/files.h"
#include "support/test_support.h"
#include "tools/common/CancelEventHandler.h"
#include "tools/filetools/talvoFileTool.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

//! A tool that keeps every matching file, as the junk-file tools do.
class ScanTool : public TtalvoFileTool {
 public:
  std::string GetToolName() override { return "Test tool"; }
  TtalvoFilesFound* GetFiles() override { return &files; }
  TtalvoFilesFound* GetFilesRemoved() override { return &removed; }
  // Copies the search record into a new row, then hands on to the base, which still has to see
  // each record. The size goes through SetSize rather than a plain field because the setter is
  // what carries it into the list's totals.
  void CheckFile(TFileSearchRec& rec, bool& cancel) override {
    TtalvoFileDetails* it = files.Add();
    it->FilePath = rec.FilePath;
    it->FileName = rec.FileName;
    it->Attributes = rec.Attributes;
    it->LastWriteTime = rec.LastWriteTime;
    it->SetSize(static_cast<int64_t>(rec.Size));
    TtalvoFileTool::CheckFile(rec, cancel);
  }
  // Returns path and name joined and sorted, so that a comparison does not depend on the order in
  // which the folder walk met the files.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (int32_t i = 0; i < files.Count(); ++i) {
      out.push_back(files.Items(i)->FilePath + files.Items(i)->FileName);
    }
    // Plain byte order, in which capitals come before small letters: C:\Scan\Sub\c.TMP sorts ahead
    // of C:\Scan\a.tmp in the expected lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  TtalvoFilesFound files;
  TtalvoFilesFound removed;
};

// Base of the tests that need a drive C. The cancel flags outlive a single tool, and a scan leaves
// some of them set, so they are cleared on both sides of a test; otherwise a stopped scan could
// cancel the next test's scan at its start.
class FileToolTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetCancelEvents(); }
  void TearDown() override { ResetCancelEvents(); }
  fs::path c(const std::string& rel) const { return machine_.driveC() / rel; }
  // The default text is one byte long, so in tests that use it the byte total equals the number of
  // files.
  void file(const std::string& rel, const std::string& text = "x") {
    test::writeFile(c(rel), text);
  }
  test::CurrentMachine machine_;
};

// ---- Found-file list ---------------------------------------------------------------------------

TEST(FilesFoundTest, EmptyListFormAndHashOfFullName) {
  TtalvoFilesFound list;
  // The stored form of an empty list is just its four-byte item count, zero.
  EXPECT_EQ(list.SaveToBytes(), std::string(4, '\0'));
  TtalvoFileDetails* it = list.Add();
  // A new row's times are -1, which marks them as not set; 0 would be a valid date.
  EXPECT_EQ(it->LastWriteTime, -1.0);
  EXPECT_EQ(it->CreationTime, -1.0);
  EXPECT_EQ(it->LastAccessTime, -1.0);
  it->FilePath = "C:\\Temp\\";
  it->FileName = "a.txt";
  // The hash is taken over path and name together, and it is also what the list hands out as the
  // value of its key field.
  EXPECT_EQ(it->Hash(), "69b90576d107c52c6bab4da20fcbae41");
  list.First();
  EXPECT_EQ(VarToStr(list.GetFieldValue(list.GetKeyFieldIndex())),
            "69b90576d107c52c6bab4da20fcbae41");
  EXPECT_THROW(list.GetFieldValue(13), EDBEnumeratorError);
  // Stepping past the only row is allowed and puts the cursor at the end; it does not raise.
  list.Next();
  EXPECT_TRUE(list.Eof());
}

// The list keeps running totals for all, checked and selected bytes and for each group. Each
// setter has to correct them by the difference it makes, and these steps change size, check, group
// and membership in turn.
TEST(FilesFoundTest, TotalsFollowSizeChecksGroupsAndDeletion) {
  TtalvoFilesFound list;
  TtalvoFileDetails* a = list.Add();
  a->SetGroupID(1);
  a->SetChecked(true);
  // Group and check are set before the size, so this one call must reach three sums: the overall
  // total, the checked total and that of group 1.
  a->SetSize(100);
  EXPECT_EQ(list.TotalSizeBytes, 100);
  EXPECT_EQ(list.TotalBytesChecked, 100);
  // A second size replaces the first: the totals go from 100 to 40, not to 140.
  a->SetSize(40);
  EXPECT_EQ(list.TotalSizeBytes, 40);
  EXPECT_EQ(list.TotalBytesChecked, 40);
  EXPECT_EQ(list.GetSizePerGroup(1), 40);
  a->SetChecked(false);
  EXPECT_EQ(list.TotalBytesChecked, 0);
  TtalvoFileDetails* b = list.Add();
  b->SetChecked(false);
  b->SetChecked(false);
  EXPECT_EQ(list.TotalBytesChecked, 0);

  TtalvoFileDetails* g = list.Add();
  g->SetGroupID(1);
  g->SetSize(10);
  // A row without a size puts group 2 in the list before g moves there, so the 10 bytes found in
  // that group later are g's alone.
  TtalvoFileDetails* anchor = list.Add();
  anchor->SetGroupID(2);
  EXPECT_EQ(list.GetSizePerGroup(1), 50);
  // Moving g takes its 10 bytes out of group 1 (50 to 40) and into group 2 (0 to 10). The overall
  // total stays at 50, since no size changed.
  g->SetGroupID(2);
  EXPECT_EQ(list.GetSizePerGroup(1), 40);
  EXPECT_EQ(list.GetSizePerGroup(2), 10);
  EXPECT_EQ(list.TotalSizeBytes, 50);

  TtalvoFileDetails* d = list.Add();
  // Here the size comes first and the flags after it, the reverse of the first row: setting a flag
  // must add the size the row already has.
  d->SetSize(5);
  d->SetChecked(true);
  d->SetSelected(true);
  // Taken before the deletion, so that the checks below measure only what removing this row takes
  // away: 5 bytes from each of the three sums.
  const int64_t size = list.TotalSizeBytes, checked = list.TotalBytesChecked,
                selected = list.TotalBytesSelected;
  list.Delete(d->Index());
  EXPECT_EQ(list.TotalSizeBytes, size - 5);
  EXPECT_EQ(list.TotalBytesChecked, checked - 5);
  EXPECT_EQ(list.TotalBytesSelected, selected - 5);
}

TEST(FilesFoundTest, SortOrdersAndLeavesSingleItemAlone) {
  TtalvoFilesFound list;
  list.Add()->FileName = "only";
  // With a single row there is nothing to order, and the sort leaves the recorded order at its
  // starting value, the file path.
  list.SortByFileSize();
  EXPECT_EQ(list.SortedBy(), TtalvoFileCollectionSortBy::srt_FilePath);
  // The value 3 occurs twice, and the first row has size 0, so the check below accepts equal
  // neighbours and asks only that no size is smaller than the one before it.
  const int64_t sizes[] = {7, 3, 9, 1, 3, 8, 2};
  for (int64_t s : sizes) list.Add()->SetSize(s);
  list.SortByFileSize();
  EXPECT_EQ(list.SortedBy(), TtalvoFileCollectionSortBy::srt_FileSize);
  for (int32_t i = 1; i < list.Count(); ++i) {
    EXPECT_LE(list.Items(i - 1)->Size(), list.Items(i)->Size());
  }
  // After the size sort, row 0 is the one that was called "only". Renaming it and its neighbour
  // leaves six of the eight rows without a name, and empty names sort to the front.
  list.Items(0)->FileName = "b.TXT";
  list.Items(1)->FileName = "A.txt";
  list.SortByFileName();
  EXPECT_EQ(list.Items(0)->FileName, "");
  // A compare that raises leaves the list half sorted, but its rows read again.
  EXPECT_THROW(
      list.Sort(TtalvoFileCollectionSortBy::srt_FileSize,
                [](TtalvoFileCollectionSortBy, TtalvoFileDetails&, TtalvoFileDetails&) -> int32_t {
                  throw std::runtime_error("compare");
                }),
      std::runtime_error);
  // The sort must close its update bracket even when the compare raises, or the list would stay
  // locked in an update. The recorded order stays at the last sort that finished.
  EXPECT_EQ(list.UpdateCount(), 0);
  EXPECT_EQ(list.SortedBy(), TtalvoFileCollectionSortBy::srt_FileName);
}

// Field access by index has to go through the same setters as direct access, because a value
// written straight into the row would leave the totals behind.
TEST(FilesFoundTest, TableViewWritesThroughTheSetters) {
  TtalvoFilesFound list;
  // An empty list is at its end from the start, and reading a field there raises because there is
  // no current row.
  EXPECT_TRUE(list.Eof());
  EXPECT_THROW(list.GetFieldValue(0), EDBEnumeratorError);
  list.AppendRecord();
  EXPECT_EQ(list.GetCurrentRecordNo(), 0);
  // The row is checked before its size is written by index, so the checked total reaches 300 only
  // if field 3 goes through SetSize.
  list.Items(0)->SetChecked(true);
  list.SetFieldValue(3, int64_t{300});
  // Field 11 is the group. Writing it after the size must move the 300 bytes into group 4.
  list.SetFieldValue(11, int64_t{4});
  list.SetFieldValue(1, std::string("n.txt"));
  // Field 12 is computed from path and name, so a write to it is dropped and reading it still
  // gives the row's hash.
  list.SetFieldValue(12, std::string("ignored"));
  EXPECT_EQ(list.TotalBytesChecked, 300);
  EXPECT_EQ(list.GetSizePerGroup(4), 300);
  EXPECT_EQ(list.GetFieldName(12), "ItemID");
  EXPECT_EQ(list.GetFieldSize(0), 2048);
  EXPECT_EQ(VarToStr(list.GetFieldValue(12)), list.Items(0)->Hash());

  // The array setters stop at the first null unit or at the given length, whichever comes first:
  // four units with a null in third place give "ab".
  const char16_t name[] = {u'a', u'b', u'\0', u'c'};
  list.Items(0)->SetFileNameFromArray(name, 4);
  EXPECT_EQ(list.Items(0)->FileName, "ab");
  // No null here, so the length alone ends the text: two of the three units are taken.
  const char16_t alt[] = {u'A', u'B', u'C'};
  list.Items(0)->SetAltFileNameFromArray(alt, 2);
  EXPECT_EQ(list.Items(0)->AlternateFileName, "AB");
}

// Fields get values that differ from one another and from a new row's, so a field that is skipped
// or swapped on the way through the bytes shows up.
TEST(FilesFoundTest, RoundTripKeepsEverything) {
  TtalvoFilesFound list;
  TtalvoFileDetails* a = list.Add();
  a->SetGroupID(3);
  // Unchecked but selected, so that the two flags cannot be mistaken for each other: after
  // loading, the selected total must be 1234 and the checked total 0.
  a->SetChecked(false);
  a->SetSelected(true);
  a->Attributes = 0x21;
  a->SetSize(1234);
  a->CreationTime = 45000.25;
  a->LastWriteTime = 45001.5;
  a->LastAccessTime = 45002.75;
  a->CRC = -7;
  a->Reserved0 = 11;
  a->Reserved1 = 1002;
  // Letters outside ASCII take a different number of bytes in UTF-8 than units in UTF-16, so a
  // length counted in the wrong one would cut this name or run past it.
  a->FileName = "Grüße.tmp";
  a->FilePath = "C:\\Temp\\";
  a->AlternateFileName = "GRE~1.TMP";
  list.Add()->FileName = "b";

  TtalvoFilesFound back;
  ASSERT_TRUE(back.LoadFromBytes(list.SaveToBytes()));
  ASSERT_EQ(back.Count(), 2);
  TtalvoFileDetails* r = back.Items(0);
  EXPECT_EQ(r->GroupID(), 3);
  EXPECT_FALSE(r->GetChecked());
  EXPECT_TRUE(r->GetSelected());
  EXPECT_EQ(r->Attributes, 0x21u);
  EXPECT_EQ(r->Size(), 1234);
  EXPECT_EQ(r->CreationTime, 45000.25);
  EXPECT_EQ(r->LastWriteTime, 45001.5);
  EXPECT_EQ(r->LastAccessTime, 45002.75);
  EXPECT_EQ(r->CRC, -7);
  EXPECT_EQ(r->Reserved0, 11u);
  EXPECT_EQ(r->Reserved1, 1002u);
  EXPECT_EQ(r->FileName, "Grüße.tmp");
  EXPECT_EQ(r->FilePath, "C:\\Temp\\");
  EXPECT_EQ(r->AlternateFileName, "GRE~1.TMP");
  // Loading has to rebuild the totals and the group sums from the rows.
  EXPECT_EQ(back.TotalSizeBytes, 1234);
  EXPECT_EQ(back.TotalBytesSelected, 1234);
  EXPECT_EQ(back.TotalBytesChecked, 0);
  EXPECT_EQ(back.GetSizePerGroup(3), 1234);
}

// Covers the index of a row's icon, the icon file made for a row, and the system image lists that
// are loaded only on request.
TEST_F(FileToolTest, IconsOfTheFilesTypeFromTheSystemImageList) {
  file("Temp/a.log");
  file("Temp/b.log");
  file("Temp/c.tmp");
  file("Temp/setup.exe");
  fs::create_directories(c("Temp/Folder"));
  TtalvoFilesFound files;
  EXPECT_EQ(files.Images, nullptr) << "no lists unless asked for";
  auto add = [&files](const std::string& name) {
    TtalvoFileDetails* it = files.Add();
    it->FilePath = "C:\\Temp\\";
    it->FileName = name;
    return it;
  };
  TtalvoFileDetails* a = add("a.log");
  TtalvoFileDetails* b = add("b.log");
  TtalvoFileDetails* tmp = add("c.tmp");
  TtalvoFileDetails* exe = add("setup.exe");
  TtalvoFileDetails* folder = add("Folder");
  TtalvoFileDetails* gone = add("gone.log");
  EXPECT_GE(a->GetImageIndex(0, 0), 5);
  EXPECT_EQ(a->GetImageIndex(0, 1), b->GetImageIndex(0, 0)) << "one type, one icon";
  EXPECT_NE(a->GetImageIndex(0, 0), tmp->GetImageIndex(0, 0));
  EXPECT_EQ(exe->GetImageIndex(0, 0), kIconProgram);
  EXPECT_EQ(folder->GetImageIndex(0, 0), kIconFolder);
  EXPECT_EQ(a->GetImageIndex(1, 0), -1) << "only the first column has an icon";
  // Kept once answered; a file the shell does not find is asked for again.
  EXPECT_EQ(gone->GetImageIndex(0, 0), -1);
  file("Temp/gone.log");
  EXPECT_EQ(gone->GetImageIndex(0, 0), a->GetImageIndex(0, 0));
  // The opposite case: a.log was answered while it existed, and the row keeps that answer after
  // the file is gone.
  fs::remove(c("Temp/a.log"));
  EXPECT_GE(a->GetImageIndex(0, 0), 5);

  // The type's large icon as an .ico file; nothing for a file that is not there.
  const std::string icon = b->GetItemIcon("C:\\Temp\\b.log", 0);
  // The parts of an .ico file with one image: 6 bytes of header, 16 of directory entry, 40 of
  // bitmap header, 32 x 32 pixels of 4 bytes, and a mask of 32 rows of 4 bytes; 4286 in all.
  ASSERT_EQ(icon.size(), 6u + 16u + 40u + 32u * 32u * 4u + 32u * 4u);
  // Little-endian words: 0 (reserved), 1 (an icon, not a cursor) and 1 (one image). The byte after
  // them is the image's width.
  EXPECT_EQ(icon.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  EXPECT_EQ(static_cast<uint8_t>(icon[6]), 32);
  EXPECT_EQ(b->GetItemIcon("C:\\Temp\\a.log", 0), "");
  EXPECT_EQ(b->GetItemIcon("C:\\Temp\\b.log" + std::string(600, 'x'), 0), "")
      << "cut to 511 characters, the name names nothing";

  // With loadIcons: the small and the large system lists, whose images are the icons.
  TtalvoFilesFound shown(ItemClass<TtalvoFileDetails>(), true);
  ASSERT_NE(shown.Images, nullptr);
  ASSERT_NE(shown.StateImages, nullptr);
  EXPECT_EQ(shown.Images->Width(), 16);
  EXPECT_EQ(shown.StateImages->Height(), 32);
  std::vector<uint32_t> pixels;
  ASSERT_TRUE(shown.Images->GetImage(kIconFolder, pixels));
  // One 32-bit value per pixel of a 16 x 16 image.
  EXPECT_EQ(pixels.size(), 256u);
  // Valid indexes run from 0 to the count less one, so the count itself is refused, as is -1, the
  // index a row gives when it has no icon.
  EXPECT_FALSE(shown.Images->GetImage(kSystemImageListCount, pixels));
  EXPECT_FALSE(shown.Images->GetImage(-1, pixels));
}

TEST(FilesFoundTest, LongNamesAndPathsRoundTrip) {
  TtalvoFilesFound source;
  TtalvoFileDetails* longPath = source.Add();
  // The euro sign is one UTF-16 unit but three bytes in UTF-8, so a mix-up of units and bytes
  // changes the length that comes back.
  longPath->FileName = std::string(300, 'n') + "\xe2\x82\xac";  // 301 units, 303 bytes
  longPath->FilePath = "C:\\" + std::string(2997, 'p') + "\\";  // 3,000 units
  TtalvoFileDetails* plain = source.Add();
  plain->FileName = "plain.tmp";
  plain->FilePath = "C:\\Temp\\";
  TtalvoFileDetails* tooLong = source.Add();
  tooLong->FileName = "x";
  tooLong->FilePath = std::string(32768, 'q');  // no Windows path is that long
  TtalvoFilesFound back;
  ASSERT_TRUE(back.LoadFromBytes(source.SaveToBytes()));
  // The save leaves out only the row that is too long. If it were written, the whole form would be
  // refused on loading, as the damaged forms in the next test are, and the other two rows would be
  // lost with it.
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back.Items(0)->FilePath, longPath->FilePath);
  EXPECT_EQ(back.Items(0)->FileName, longPath->FileName);
  EXPECT_EQ(back.Items(1)->FileName, "plain.tmp");
}

// Loading is all or nothing: the bytes must prove good as a whole before the list gives up the
// rows it has.
TEST(FilesFoundTest, DamagedFormLeavesListUnchanged) {
  TtalvoFilesFound source;
  TtalvoFileDetails* a = source.Add();
  a->FileName = "a.txt";
  a->FilePath = "C:\\Temp\\";
  const std::string good = source.SaveToBytes();
  // Returns a copy of the good form with one 32-bit number overwritten, lowest byte first, as the
  // form stores it.
  auto withU32At = [&](size_t offset, uint32_t v) {
    std::string b = good;
    for (size_t i = 0; i < 4; ++i) b[offset + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
  };
  // The sum is 63: the 4-byte item count, then the 59 bytes of an item that come before its texts.
  // It has to follow any change to the item's layout, or the cases below damage some other field.
  const size_t nameLength = 4 + 3 + 4 + 4 + 8 + 24 + 12 + 4;  // offset of FileName's length
  const std::string cases[] = {
      good.substr(0, 3),                  // no whole count
      good.substr(0, good.size() - 1),    // last text cut
      withU32At(0, 0x7FFFFFFF),           // a count the bytes cannot hold
      withU32At(0, 0xFFFFFFFF),           // a negative count
      withU32At(nameLength, 0x40000000),  // a name longer than the bytes left
      withU32At(nameLength, 32768),       // a name longer than any Windows path
      good + "junk",                      // bytes after the last item
      [&] {
        std::string b = good;
        // Past the 4-byte item count and the item's 4-byte group number, the second of three flag
        // bytes.
        b[4 + 4 + 1] = 7;  // a check flag that is neither 0 nor 1
        return b;
      }(),
      [&] {
        // Two items whose sizes cannot be summed in the list's totals.
        const std::string item = good.substr(4);
        // A count of 2 written by hand, followed by the same item twice.
        std::string b = std::string("\x02\0\0\0", 4) + item + item;
        for (size_t at : {size_t{4}, 4 + item.size()}) {
          // The size starts 15 bytes into an item: 4 for the group, 3 for the flags and twice 4
          // more. With 0x70 in its highest byte each size is a valid positive 64-bit number, but
          // the sum of two exceeds the largest one.
          for (size_t i = 0; i < 8; ++i) b[at + 15 + i] = i == 7 ? '\x70' : '\0';
        }
        return b;
      }(),
  };
  for (const auto& bytes : cases) {
    TtalvoFilesFound list;
    // A row that was there before, so that a loader which clears the list first and fails
    // afterwards is caught.
    list.Add()->FileName = "kept";
    EXPECT_FALSE(list.LoadFromBytes(bytes));
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Items(0)->FileName, "kept");
  }
}

TEST_F(FileToolTest, SaveAndLoadThroughFiles) {
  TtalvoFilesFound list;
  list.Add()->FileName = "x";
  list.SaveToFile("C:\\Lists\\found.bin");
  // The item count, the fixed 59 bytes, three 4-byte text lengths, and the one character "x" as a
  // two-byte unit: 77 bytes.
  EXPECT_EQ(test::readFile(c("Lists/found.bin")).size(), 4u + 59u + 12u + 2u);
  TtalvoFilesFound back;
  back.LoadFromFile("C:\\Lists\\found.bin");
  ASSERT_EQ(back.Count(), 1);
  // A file that is not there is no error and does not empty the list.
  back.LoadFromFile("C:\\Lists\\missing.bin");
  EXPECT_EQ(back.Count(), 1);
}

// ---- Scan ---------------------------------------------------------------------------------------

TEST_F(FileToolTest, ScanAppliesMasksExclusionsAndReportsAttributesAndTimes) {
  file("Scan/a.tmp", "12345");
  file("Scan/b.log");
  file("Scan/keep.tmp");
  file("Scan/Sub/c.TMP");
  file("Scan/Skip/d.tmp");
  platform::setFileAttributes("C:\\Scan\\a.tmp", platform::fileattr::Hidden);
  const platform::FileTime when = platform::fileTimeFromUnix(1'600'000'000);
  platform::setFileTimes("C:\\Scan\\a.tmp", std::nullopt, std::nullopt, when);

  ScanTool tool;
  tool.SearchPaths = {"C:\\Scan"};
  tool.FileMasks = {"*.tmp"};
  // An excluded name wins over an included one: keep.tmp matches both masks and is left out.
  tool.FileMasksToExclude = {"keep.*"};
  tool.FoldersToExclude = {"C:\\Scan\\Skip"};
  int begins = 0, dones = 0;
  tool.OnSearchBegin = [&](void*) { ++begins; };
  tool.OnSearchDone = [&](void*) { ++dones; };
  tool.StartScan();

  EXPECT_EQ(begins, 1);
  EXPECT_EQ(dones, 1);
  // The masks ignore case, so c.TMP is found by *.tmp, and the hidden a.tmp is listed like the
  // rest. Their sizes, 5 and 1, make the total of 6 below.
  EXPECT_EQ(tool.Names(), (std::vector<std::string>{"C:\\Scan\\Sub\\c.TMP", "C:\\Scan\\a.tmp"}));
  EXPECT_EQ(tool.files.TotalSizeBytes, 6);
  for (int32_t i = 0; i < tool.files.Count(); ++i) {
    TtalvoFileDetails* it = tool.files.Items(i);
    if (it->FileName != "a.tmp") continue;
    EXPECT_NE(it->Attributes & platform::fileattr::Hidden, 0u);
    EXPECT_DOUBLE_EQ(it->LastWriteTime, FileTimeToLocalDateTime(when));
  }
  // The pre-count covers every file of the path except the component store.
  ASSERT_EQ(tool.PathCounts().size(), 1u);
  // Masks and excluded folders play no part in the pre-count: b.log, keep.tmp and the file in Skip
  // are counted too.
  EXPECT_EQ(tool.PathCounts()[0], 5);
  EXPECT_EQ(tool.TotalItemsCount, 5);
  EXPECT_TRUE(GetCancelled(kFileToolCountFlag));
}

TEST_F(FileToolTest, ExcludedFolderFragmentsHoldAnywhereInThePath) {
  file("Windows/WinSxs/e.tmp");
  file("Windows/Temp/f.tmp");
  file("Data/Windows/WinSxs/g.tmp");
  file("Data/Windows/WinSxs/deep/er/h.tmp");
  file("Data/Windows/WinSxsOld/i.tmp");
  file("Data/a/SendTo/j.tmp");
  file("Data/b/Cache9/k.tmp");
  // Each fragment is given a closing backslash if it has none, so that it can match only whole
  // folder names, and empty ones are dropped. A leading backslash is kept as it is.
  EXPECT_EQ(SearchFolderFragments({"Windows\\WinSxs", "\\Windows\\WinSxs\\", "C:\\X", ""}),
            (std::vector<std::string>{"Windows\\WinSxs\\", "\\Windows\\WinSxs\\", "C:\\X\\"}));
  ScanTool tool;
  tool.SearchPaths = {"C:\\Windows\\WinSxs", "C:\\Windows\\Temp", "C:\\Data"};
  tool.FileMasks = {"*.tmp"};
  // One fragment for each rule: the closing backslash keeps WinSxsOld out of the first, "sendto"
  // has to match SendTo, and "cache?\" has to match Cache9.
  tool.FoldersToExclude = {"Windows\\WinSxs\\", "sendto", "cache?\\"};
  tool.StartScan();
  // A start folder itself is always searched; below it a fragment holds at any depth, in any
  // case, and a fragment with a wildcard is a mask on any part of the path.
  EXPECT_EQ(tool.Names(),
            (std::vector<std::string>{"C:\\Data\\Windows\\WinSxsOld\\i.tmp",
                                      "C:\\Windows\\Temp\\f.tmp", "C:\\Windows\\WinSxs\\e.tmp"}));
  // The pre-count leaves the component store out wherever it stands.
  EXPECT_EQ(tool.PathCounts(), (std::vector<int32_t>{1, 1, 3}));
  EXPECT_TRUE(GetCancelled(kFileToolCountFlag));
}

TEST_F(FileToolTest, PreCountOfMissingPathAndScanWithoutPaths) {
  EXPECT_EQ(PreCountFiles("C:\\Nowhere"), 0);
  file("Count/a");
  file("Count/b/c");
  // The link leads back to a folder above the one being counted. Following it would count the
  // whole machine and come round to this folder again.
  fs::create_directory_symlink(machine_.root(), c("Count/link"));
  int64_t bytes = 0;
  EXPECT_EQ(PreCountFiles("C:\\Count", &bytes), 2);
  EXPECT_EQ(bytes, 2);
  // The last argument turns subfolders off, which leaves only the file directly in Count.
  EXPECT_EQ(PreCountFiles("C:\\Count", nullptr, false), 1);

  ScanTool tool;
  int begins = 0, dones = 0;
  tool.OnSearchBegin = [&](void*) { ++begins; };
  tool.OnSearchDone = [&](void*) { ++dones; };
  // A scan with no paths still raises its begin and done events once each, so a caller that waits
  // for the end is not left waiting.
  tool.StartScan();
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(dones, 1);
  EXPECT_EQ(tool.files.Count(), 0);
}

TEST_F(FileToolTest, StopDuringPreCountLeavesDurationsAlone) {
  for (int i = 0; i < 60; ++i) file("Many/f" + std::to_string(i));
  ScanTool tool;
  tool.SearchPaths = {"C:\\Many"};
  tool.ScanDuration = 77;
  tool.DeepScanDuration = 88;
  // The stop comes from inside the tool's own event, before the files are counted, so the count
  // and the search that follows both meet a cancel that is already set.
  tool.OnPreSearchBegin = [&](void*) { tool.StopScan(); };
  tool.StartScan();
  // The count may pass some files before it notices the stop, so the check allows up to 25 of the
  // 60 instead of demanding none.
  EXPECT_LE(tool.PathCounts()[0], 25);
  // A scan that was stopped must not overwrite the durations; 77 and 88 are only marks that show
  // they were not written.
  EXPECT_EQ(tool.ScanDuration, 77);
  EXPECT_EQ(tool.DeepScanDuration, 88);
  EXPECT_LE(tool.files.Count(), 1);  // the cancel reaches the search at its first file
}

// ---- Removal ------------------------------------------------------------------------------------

TEST_F(FileToolTest, RemoveCheckedDeletesScannedFilesAndCountsFailures) {
  file("Junk/a.tmp", "aa");
  file("Junk/b.tmp", "bbb");
  file("Junk/c.tmp", "c");
  ScanTool tool;
  tool.SearchPaths = {"C:\\Junk"};
  tool.FileMasks = {"*.tmp"};
  tool.StartScan();
  ASSERT_EQ(tool.files.Count(), 3);
  // One file vanishes (counts as removed); one cannot be deleted: a folder took its place.
  fs::remove(c("Junk/a.tmp"));
  fs::remove(c("Junk/b.tmp"));
  // Writing this file makes b.tmp a folder with something in it, which a file delete cannot
  // remove.
  file("Junk/b.tmp/inner");
  tool.ScanDuration = 0;
  tool.OperationMode = TOperationMode::tomQuick;
  tool.SetChangeMethod(TtalvoChangeMethod::rmDelete);
  tool.RemoveChecked();
  EXPECT_EQ(tool.files.Count(), 0);
  // All three rows move to the removed list, including the one that failed, so its count tells
  // what was handled and not what was deleted.
  EXPECT_EQ(tool.removed.Count(), 3);
  EXPECT_FALSE(fs::exists(c("Junk/c.tmp")));
  EXPECT_TRUE(fs::exists(c("Junk/b.tmp/inner")));
  EXPECT_TRUE(tool.ChangeBegun());
  // The vanished a.tmp and the deleted c.tmp. Only the latter's one byte counts as freed; a.tmp's
  // two bytes were gone before the removal began.
  EXPECT_EQ(tool.FilesRemovedInThisSession(), 2);
  EXPECT_EQ(tool.SpaceFreedInThisSession(), 1) << "the vanished file frees nothing of ours";
  EXPECT_EQ(tool.RemoveDuration, 0);
}

TEST_F(FileToolTest, RemovalNeverLeavesTheSearchedTree) {
  test::TempDir outside;
  test::writeFile(outside / "precious.txt", "keep");
  file("Tree/own.tmp");
  // A link inside drive C that points at another folder of the drive, outside the tree.
  file("Elsewhere/victim.tmp", "keep");
  fs::create_directory_symlink(c("Elsewhere"), c("Tree/link"));
  fs::create_directory_symlink(outside.path(), c("Tree/out"));

  ScanTool tool;
  tool.SearchPaths = {"C:\\Tree"};
  // The second mask matches the file outside the drive, so the mask is not what keeps it off the
  // list; only the refusal to follow links does.
  tool.FileMasks = {"*.tmp", "*.txt"};
  tool.StartScan();
  EXPECT_EQ(tool.Names(), (std::vector<std::string>{"C:\\Tree\\own.tmp"}));

  // Items planted through the links, as a damaged or stale list would bring them.
  for (const char* name : {"link\\victim.tmp", "out\\precious.txt"}) {
    TtalvoFileDetails* it = tool.files.Add();
    // The row's path names the searched tree, and only the file name leads through the link. A
    // check that compares the path's text with the tree would let it pass.
    it->FilePath = "C:\\Tree\\";
    it->FileName = name;
  }
  tool.RemoveAll();
  EXPECT_FALSE(fs::exists(c("Tree/own.tmp")));
  EXPECT_EQ(test::readFile(c("Elsewhere/victim.tmp")), "keep");
  EXPECT_EQ(test::readFile(outside / "precious.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(c("Tree/link")));
  // Only own.tmp was deleted, while the removed list below again holds all three rows.
  EXPECT_EQ(tool.TotalItemsRemoved(), 1);
  EXPECT_EQ(tool.removed.Count(), 3);
}

TEST_F(FileToolTest, NamesWindowsCannotHaveAreNeverListedRemovedOrFreed) {
  file("Temp/kept.tmp", "k");
  // On the machine's own file system a backslash is an ordinary character, so this is one file
  // directly in Temp. Read as a Windows path, the same text means back.tmp in a folder named with.
  file("Temp/with\\back.tmp", "backslash");
  // A single folder whose name holds the dots and backslashes. Read as a Windows path from
  // C:\Temp, it climbs to the root and names C:\Documents\inside.tmp, the file made on the next
  // line.
  file("Temp/..\\..\\Documents/inside.tmp", "climb");
  file("Documents/inside.tmp", "mine");
  ScanTool tool;
  tool.SearchPaths = {"C:\\Temp"};
  tool.FileMasks = {"*.tmp"};
  tool.StartScan();
  EXPECT_EQ(tool.Names(), (std::vector<std::string>{"C:\\Temp\\kept.tmp"}));
  // The same names in a stale list: each maps to another file, or to none; none is touched.
  for (const char* name : {"with\\back.tmp", "..\\..\\Documents\\inside.tmp"}) {
    TtalvoFileDetails* it = tool.files.Add();
    it->FilePath = "C:\\Temp\\";
    it->FileName = name;
    // A size in the row, so that adding up row sizes without a deletion would show: the freed
    // space must be kept.tmp's 1 byte, not 201.
    it->SetSize(100);
  }
  tool.RemoveAll();
  EXPECT_EQ(tool.TotalItemsRemoved(), 1);
  EXPECT_EQ(tool.SpaceFreedInThisSession(), 1);
  EXPECT_EQ(test::readFile(c("Temp/with\\back.tmp")), "backslash");
  EXPECT_EQ(test::readFile(c("Documents/inside.tmp")), "mine");
}

TEST_F(FileToolTest, LoadedListIsNotRemovedWithoutAFreshScan) {
  file("Old/a.tmp");
  TtalvoFilesFound stored;
  TtalvoFileDetails* it = stored.Add();
  it->FilePath = "C:\\Old\\";
  it->FileName = "a.tmp";
  ScanTool tool;
  ASSERT_TRUE(tool.files.LoadFromBytes(stored.SaveToBytes()));
  // The row names an existing file, but this tool has not scanned it, so the removal leaves it
  // alone. After the scan of C:\Old below, the same call deletes it.
  tool.RemoveAll();
  EXPECT_TRUE(fs::exists(c("Old/a.tmp")));
  EXPECT_EQ(tool.TotalItemsRemoved(), 0);

  tool.SearchPaths = {"C:\\Old"};
  tool.StartScan();
  tool.RemoveAll();
  EXPECT_FALSE(fs::exists(c("Old/a.tmp")));
}

TEST_F(FileToolTest, SecureDeleteWithoutShellExtensionFallsBackToDelete) {
  ScanTool tool;
  // The setter replaces the method at once, so the tool and its options both read rmDelete from
  // then on, and a later removal has no choice left to make.
  tool.SetChangeMethod(TtalvoChangeMethod::rmMoveToPyrelock);
  EXPECT_EQ(tool.GetChangeMethod(), TtalvoChangeMethod::rmDelete);
  EXPECT_EQ(tool.GetOptions()->ChangeMethod, TtalvoChangeMethod::rmDelete);
}

// ---- Options ------------------------------------------------------------------------------------

class OptionsTest : public FileToolTest {
 protected:
  // Written without a leading backslash. The checks put one in front to name a key from the root
  // of the hive, whichever key was open before.
  static constexpr const char* kKey = "Software\\Test\\FileTool";
};

TEST_F(OptionsTest, FreshLoadGivesDriveAndComponentStore) {
  TtalvoFilesOptions o(kKey);
  o.Load();
  ASSERT_EQ(o.SearchPaths().Count(), 1);
  EXPECT_EQ(o.SearchPaths().Items(0).Path, "C:\\");
  EXPECT_TRUE(o.SearchPaths().Items(0).Selected);
  EXPECT_TRUE(o.SearchPaths().Items(0).SubFolders);
  EXPECT_NE(o.SearchPaths().Items(0).Description.find("(C:)"), std::string::npos);
  const std::string windows = GetWindowsFolder();
  const std::string store = windows.substr(windows.find('\\') + 1) + "WinSxs\\";
  const int32_t i = o.FoldersToExclude().IndexOf(store);
  ASSERT_GE(i, 0);
  EXPECT_TRUE(platform::iequals(store, "Windows\\WinSxs\\"));
  TFoldersItem* item = o.FoldersToExclude().Items(i);
  EXPECT_EQ(item->Version, 8000);
  EXPECT_TRUE(item->GetChecked());
  EXPECT_TRUE(item->GetSubFolders());
  EXPECT_EQ(item->Description, "Windows Side-By-Side Directory");

  std::vector<std::string> excluded;
  TtalvoFilesOptions empty;
  empty.GetFoldersToExclude(excluded, true);
  // The recycler folder is added by the call itself, since these options were neither loaded nor
  // given a folder.
  EXPECT_EQ(excluded, std::vector<std::string>{"C:\\RECYCLER\\"});
  o.GetFoldersToExclude(excluded, true);
  // The vector still held one entry from the call before. Two entries now, not three, show that
  // the call clears it before filling it.
  ASSERT_EQ(excluded.size(), 2u);
  EXPECT_EQ(excluded.back(), "C:\\RECYCLER\\");
}

TEST_F(OptionsTest, SaveWritesTheRegistryLayoutAndLoadReadsIt) {
  file("Data/x");
  TtalvoFilesOptions o(kKey);
  o.Version = 4;
  o.SaveUndo = true;
  TSearchPathItem& p = o.SearchPaths().Add();
  p = {"C:\\Data", "data", true, false, 2};
  TSearchPathItem& gone = o.SearchPaths().Add();
  // Neither this folder nor the drive of the next path exists. Both are saved, and Load drops
  // them: only C:\, taken from the drives, and C:\Data come back.
  gone = {"C:\\Gone", "gone", true, true, 2};
  TSearchPathItem& absent = o.SearchPaths().Add();
  absent = {"Q:\\", "no drive", true, true, 2};
  o.AddMask(TtalvoInclusionType::itInclude, "*.tmp", "temp", true);
  // A mask names its key: one holding a backslash is left out (and logged), never a key path.
  o.AddMask(TtalvoInclusionType::itInclude, "sub\\*.tmp", "nested", true);
  o.AddMask(TtalvoInclusionType::itExclude, "keep.*", "keep", false);
  o.AddFolder(TtalvoInclusionType::itExclude, "C:\\Data\\Private", "private", false);
  o.SetLastSortedColumn(kNoSortColumn);
  o.ChangeMethod = TtalvoChangeMethod::rmDelete;
  o.Save();

  TtalvoRegistry reg(false);
  ASSERT_TRUE(reg.OpenKey(std::string("\\") + kKey + "\\Search Paths\\Search Path 1", false));
  EXPECT_EQ(reg.ReadString("Path"), "C:\\Data");
  ASSERT_TRUE(reg.OpenKey(std::string("\\") + kKey + "\\File Masks\\*.tmp", false));
  EXPECT_EQ(reg.ReadString("Description"), "temp");
  EXPECT_FALSE(reg.KeyExists(std::string("\\") + kKey + "\\File Masks\\sub"));
  // The two mask lists are stored differently: an included mask is the name of its own key, while
  // an excluded one is a value under a numbered key.
  ASSERT_TRUE(
      reg.OpenKey(std::string("\\") + kKey + "\\File Masks to Exclude\\File Mask 1", false));
  EXPECT_EQ(reg.ReadString("File Mask"), "keep.*");
  ASSERT_TRUE(reg.OpenKey(std::string("\\") + kKey + "\\Folders to Exclude\\Folder 1", false));
  EXPECT_EQ(reg.ReadString("Location"), "C:\\Data\\Private");
  ASSERT_TRUE(reg.OpenKey(std::string("\\") + kKey + "\\Options", false));
  EXPECT_EQ(reg.ReadString("LastSortedColumn"), "None");
  EXPECT_EQ(reg.ReadString("Change Method"), "rmDelete");
  reg.CloseKey();

  TtalvoFilesOptions back(kKey);
  back.Load();
  EXPECT_EQ(back.Version, 4);
  EXPECT_TRUE(back.SaveUndo);
  EXPECT_EQ(back.SearchPaths().Paths(), (std::vector<std::string>{"C:\\", "C:\\Data"}));
  EXPECT_EQ(back.FileMasks().Masks(), std::vector<std::string>{"*.tmp"});
  EXPECT_TRUE(back.FileMasks().Items(0).Selected);
  EXPECT_EQ(back.FileMasksToExclude().Masks(), std::vector<std::string>{"keep.*"});
  EXPECT_GE(back.FoldersToExclude().IndexOf("c:\\data\\private"), 0);
  // The column that means no sorting is stored as the word None and must turn back into its
  // number.
  EXPECT_EQ(back.GetLastSortedColumn(), 255);
  EXPECT_EQ(back.ChangeMethod, TtalvoChangeMethod::rmDelete);
}

TEST_F(OptionsTest, WithoutAKeyNothingReachesTheRootOfTheUserHive) {
  ScanTool tool;  // the base makes its options with an empty key
  tool.GetOptions()->AddMask(TtalvoInclusionType::itInclude, "*.tmp", "", true);
  tool.SaveOptions();
  tool.LoadAndCheckNewOptions();
  TtalvoRegistry reg(false);
  // With an empty key, the subkey names joined to it would land directly under the root of the
  // user's hive, which is where these checks look.
  EXPECT_FALSE(reg.KeyExists("\\Search Paths"));
  EXPECT_FALSE(reg.KeyExists("\\Options"));
  // Defaults still come from the drives.
  EXPECT_EQ(tool.GetOptions()->SearchPaths().Paths(), std::vector<std::string>{"C:\\"});
}

// Defaults are merged only when their version is higher than the saved options', and then entry by
// entry under the same rule, so a user's choices last until a newer default comes.
TEST_F(OptionsTest, SynchronizeMergesByVersion) {
  TtalvoFilesOptions mine, defaults;
  mine.Version = 5;
  mine.AddMask(TtalvoInclusionType::itInclude, "*.tmp", "old", false);
  defaults.Version = 3;
  defaults.AddMask(TtalvoInclusionType::itInclude, "*.tmp", "new", true);
  // Version 3 against 5: nothing is taken over, although the two entries differ. A null source is
  // refused in the same way.
  EXPECT_FALSE(mine.SynchronizeWith(&defaults));
  EXPECT_EQ(mine.FileMasks().Items(0).Description, "old");
  EXPECT_FALSE(mine.SynchronizeWith(nullptr));

  defaults.Version = 6;
  // AddMask stamps an entry with the version the options had at that moment, here 3. Without this
  // line the entry would count as older than the user's and not be merged.
  defaults.FileMasks().Items(0).Version = 6;
  defaults.AddMask(TtalvoInclusionType::itInclude, "*.bak", "added", true);  // version 6
  // Its version, 5, is not above the user's 5, so it must stay out even though the options as a
  // whole are newer.
  defaults.FileMasks().Add() = {"*.old", "too old", true, 5};
  TFoldersItem* f = defaults.AddFolder(TtalvoInclusionType::itExclude, "C:\\X", "x", false);
  f->SetChecked(true);
  EXPECT_TRUE(mine.SynchronizeWith(&defaults));
  EXPECT_EQ(mine.Version, 6);
  EXPECT_EQ(mine.FileMasks().Masks(), (std::vector<std::string>{"*.tmp", "*.bak"}));
  // A newer default overwrites the entry of the same mask, including its description and its
  // selection, which the user's options had off.
  EXPECT_EQ(mine.FileMasks().Items(0).Description, "new");
  EXPECT_TRUE(mine.FileMasks().Items(0).Selected);
  EXPECT_EQ(mine.FileMasks().Items(0).Version, 6);
  ASSERT_EQ(mine.FoldersToExclude().Count(), 1);
  EXPECT_TRUE(mine.FoldersToExclude().Items(0)->GetChecked());
}

TEST_F(OptionsTest, MaskAndFolderEditing) {
  TtalvoFilesOptions o;
  EXPECT_TRUE(o.AddMask(TtalvoInclusionType::itInclude, "*.tmp", "", true));
  EXPECT_FALSE(o.AddMask(TtalvoInclusionType::itInclude, "*.TMP", "", true));
  EXPECT_TRUE(o.AddMask(TtalvoInclusionType::itInclude, "*.bak", "", true));
  // Changing only the case of a mask is allowed, because the search for a duplicate must not count
  // the entry being edited. The next line fails because *.bak is another entry.
  EXPECT_TRUE(o.EditMask(TtalvoInclusionType::itInclude, "*.tmp", "*.TMP", "d", false));
  EXPECT_FALSE(o.EditMask(TtalvoInclusionType::itInclude, "*.TMP", "*.bak", "d", false));
  EXPECT_FALSE(o.EditMask(TtalvoInclusionType::itInclude, "*.none", "*.x", "d", false));
  EXPECT_EQ(o.FileMasks().Masks(), (std::vector<std::string>{"*.TMP", "*.bak"}));
  o.DeleteMask(TtalvoInclusionType::itInclude, "*.Bak");
  EXPECT_EQ(o.FileMasks().Count(), 1);

  TFoldersItem* data = o.AddFolder(TtalvoInclusionType::itExclude, "C:\\Data", "", true);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(o.AddFolder(TtalvoInclusionType::itExclude, "c:\\data", "", true), nullptr);
  data->SetSubFolders(true);
  EXPECT_TRUE(o.IsSubFolderOfExisting(TtalvoInclusionType::itExclude, "C:\\Data\\Sub"));
  EXPECT_TRUE(o.IsSubFolderOfExisting(TtalvoInclusionType::itExclude, "C:\\DATA"));
  // The texts share a beginning, but the match has to end at a folder boundary: Database is not
  // inside Data.
  EXPECT_FALSE(o.IsSubFolderOfExisting(TtalvoInclusionType::itExclude, "C:\\Database"));
  data->SetSubFolders(false);
  // Once subfolders are off, the entry no longer covers what lies below it.
  EXPECT_FALSE(o.IsSubFolderOfExisting(TtalvoInclusionType::itExclude, "C:\\Data\\Sub"));
}

TEST_F(OptionsTest, SearchListsAndFolderLookups) {
  TtalvoFilesOptions o;
  o.SearchPaths().Add() = {"C:\\", "", true, true, 0};
  o.SearchPaths().Add() = {"E:\\", "", false, true, 0};
  o.AddFolder(TtalvoInclusionType::itInclude, "C:\\Extra", "", false)->SetChecked(true);
  o.AddFolder(TtalvoInclusionType::itInclude, "D:\\More", "", false)->SetChecked(true);
  o.AddFolder(TtalvoInclusionType::itInclude, "D:\\Off", "", false)->SetChecked(false);
  std::vector<std::string> list;
  o.GetSearchPaths(list, true);
  EXPECT_EQ(list, (std::vector<std::string>{"C:\\", "D:\\More"}));
  o.GetSearchPaths(list, false);
  // Passing false brings in the unselected search path E:\, but not the unchecked folder D:\Off.
  EXPECT_EQ(list, (std::vector<std::string>{"C:\\", "E:\\", "D:\\More"}));
  EXPECT_EQ(FindFolderIndex("d:\\more\\file.txt", &o.SearchFolders()), 1);
  // The lookups pass over entries that are switched off, so a file under an unchecked folder
  // belongs to none.
  EXPECT_EQ(FindFolderIndex("D:\\Off\\file.txt", &o.SearchFolders()), -1);
  EXPECT_EQ(FindSearchPathIndex("E:\\x", &o.SearchPaths()), -1);
  EXPECT_EQ(FindSearchPathIndex("C:\\x", &o.SearchPaths()), 0);
}

TEST_F(OptionsTest, FolderSizesAndTexts) {
  file("Sized/a", "1234");
  file("Sized/sub/b", "12");
  TFoldersCollection folders;
  TFoldersItem* item = folders.Add();
  item->SetLocation("C:\\Sized");
  EXPECT_EQ(item->GetTextData(1), "N/A");
  item->SetSubFolders(true);
  folders.CalculateSizes();
  EXPECT_TRUE(folders.Calculated);
  // 4 bytes in the folder and 2 in its subfolder; the latter count only because subfolders were
  // switched on above.
  EXPECT_EQ(item->Size(), 6);
  TFoldersItem* missing = folders.Add();
  missing->SetLocation("C:\\Missing");
  EXPECT_EQ(missing->GetTextData(1), "N/A");
  EXPECT_EQ(folders.GetColumnName(2), "Include Subfolders");
}

TEST_F(OptionsTest, SubfolderBoxIsReadSavedAndReloaded) {
  file("Sized/a", "1234");
  file("Sized/sub/b", "12");
  uint32_t tick = 1000;
  // The test supplies its own clock, moved on before each toggle, so the outcome does not depend
  // on how fast the test runs.
  SetTickSource([&] { return tick; });
  TtalvoFilesOptions o(kKey);
  TFoldersItem* item = o.AddFolder(TtalvoInclusionType::itInclude, "C:\\Sized", "sized", true);
  ASSERT_NE(item, nullptr);
  auto* box = dynamic_cast<TtalvoCheckBoxWNotify*>(item->GetExternalDataObject());
  ASSERT_NE(box, nullptr) << "the Include Subfolders column hosts a check box";
  // The size is measured again for each setting; the box is disabled meanwhile.
  std::vector<bool> enabledWhileMeasuring;
  // Called as a measurement begins, and so the only moment at which the test can see the box
  // disabled: by the time Toggle returns it is enabled again.
  o.SearchFolders().OnItemCalcBegin = [&](void*) {
    enabledWhileMeasuring.push_back(box->Enabled());
  };
  // The box starts out cleared, so three toggles cover both directions and a return to ticked:
  // sizes 6, 4 and 6.
  for (bool subFolders : {true, false, true}) {
    SCOPED_TRACE(subFolders ? "box ticked" : "box cleared");
    tick += 600;
    box->Toggle();
    EXPECT_EQ(item->GetSubFolders(), subFolders);
    EXPECT_EQ(item->Size(), subFolders ? 6 : 4);
    EXPECT_TRUE(box->Enabled());
    o.Save();
    TtalvoFilesOptions back(kKey);
    back.Load();
    ASSERT_EQ(back.SearchFolders().Count(), 1);
    EXPECT_EQ(back.SearchFolders().Items(0)->GetSubFolders(), subFolders);
    EXPECT_EQ(VarToStr(back.SearchFolders().Items(0)->GetExternalObjectProp()),
              subFolders ? "True" : "False");
  }
  EXPECT_EQ(enabledWhileMeasuring, (std::vector<bool>{false, false, false}));
  // The clock refers to a local variable of this test and must be taken away before that variable
  // goes.
  SetTickSource(nullptr);
}

// A drive whose image holds three files in two folders, and whose folder (what a walk sees) one
// five-byte file.
TEST(FileToolVolume, PreCountTakesTheVolumesFilesAndSizesWalkTheFolder) {
  // One setup of Windows version and sector size, with the files and bytes the pre-count must
  // report. The image and the folder hold different files, so the result tells which of the two
  // was read.
  struct Case {
    const char* what;
    uint32_t major, minor;
    const char* sectorOption;
    int32_t count;
    int64_t bytes;
  };
  const Case cases[] = {
      {"Windows 10: no count, the folder is walked", 10, 0, "", 1, 5},
      {"1024-byte sectors: the counter fails, the folder is walked", 6, 1, "-S 1024", 1, 5},
      // Last, so that the suite goes on with the template's Windows 7.
      {"Windows 7: the volume counter's files", 6, 1, "", 3, 48LL << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::DiskMachine machine;
    const fs::path image = machine.addImageDrive('F', "f.img", "FAT");
    test::makeFatImage(image, 16, 32768, c.sectorOption);
    test::populateFat(image, {"a.txt", "SUB/", "SUB/b.txt", "SUB/DEEP/", "SUB/DEEP/c.txt"});
    // The drive was added with an image only. It gets a folder as well here, so that a walk has
    // something to find when the volume's counter is not used.
    machine.machine().update([&](platform::MachineState& st) {
      st.os.major = c.major;
      st.os.minor = c.minor;
      st.os.build = c.major == 10 ? 19045 : 7601;
      for (auto& d : st.drives)
        if (d.letter == 'F') d.folder = "drives/F";
    });
    // Has to come after the version is changed, so that the system information is read from this
    // case's machine and not left over from the one before.
    InitSystemInfo();
    test::writeFile(machine.root() / "drives/F/only.txt", "12345");
    // Starts at a value no count can give, so a call that leaves it unwritten is noticed.
    int64_t bytes = -1;
    EXPECT_EQ(PreCountFiles("F:\\", &bytes), c.count);
    EXPECT_EQ(bytes, c.bytes);
    // A folder entry's size is the walk's total, whatever the volume holds.
    TFoldersCollection folders;
    TFoldersItem* root = folders.Add();
    root->SetLocation("F:\\");
    root->SetSubFolders(true);
    root->CalculateSize();
    // The same 5 bytes in all three cases, also on Windows 7, where the pre-count above took its
    // figures from the volume.
    EXPECT_EQ(root->Size(), 5);
  }
}

}  // namespace
}  // namespace nimbrel
