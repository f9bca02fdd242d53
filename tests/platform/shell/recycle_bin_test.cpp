// The Recycle Bin on small machine folders: $I records of both versions with their $R files and
// folders (Windows 7 and 10), INFO2 with its Dc files (XP), the query's figures and what emptying
// removes and keeps.
#include "platform/shell/recycle_bin.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/current_machine.h"
#include "platform/text.h"

namespace nimbrel::platform::shell {
namespace {

namespace fs = std::filesystem;

// Names the bin folder that the queries below look into. One test puts a file under a SID ending
// in 1001 and expects it not to count, so this value must stay the one of the test machine's user.
const std::string kSid = "S-1-5-21-1004336348-1177238915-682003330-1000";
const std::string kBin = "C:\\$Recycle.Bin\\" + kSid + "\\";

// Puts the low byte first: 0x10000 becomes 00 00 01 00.
std::string le32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
std::string le64(uint64_t v) {
  return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32));
}

// Relies on missing parent folders being made, since the tests write into bins and deleted folders
// they never create. The result is true on an error, hence ASSERT_FALSE. A failed assertion leaves
// this helper but not the test that called it.
void write(const std::string& path, const std::string& bytes) {
  ASSERT_FALSE(writeWholeFile(path, bytes)) << path;
}

//! One record of INFO2 (800 bytes).
std::string info2Record(const std::string& path, uint32_t index, uint32_t size, bool removed) {
  // The fields add up to 800 bytes: 260 for the ANSI path, 4 + 4 + 8 + 4 for the numbers and 520
  // for the UTF-16 path. The first 280 bytes are thus a complete record of the short form, which a
  // test below cuts out.
  std::string ansi = toAnsi(path);
  // A zero in the first ANSI byte marks the record as removed. The UTF-16 copy stays whole, so the
  // mark has to be read from the ANSI path.
  if (removed) ansi[0] = '\0';
  ansi.resize(260, '\0');
  std::string wide = utf8ToUtf16le(path);
  wide.resize(520, '\0');
  return ansi + le32(index) + le32(2) + le64(129000000000000000ULL) + le32(size) + wide;
}
// Five fields make 20 bytes, with the version first and the record size at offset 12. The size
// tells the parser how far apart the records are and whether they carry a UTF-16 path.
std::string info2Header(uint32_t recordSize = 800) {
  return le32(5) + le32(0) + le32(0) + le32(recordSize) + le32(0);
}

TEST(RecycleInfo, BothVersionsReadBackAndDamagedRecordsAreRefused) {
  for (uint64_t version : {1u, 2u}) {
    RecycleInfo info{version, 196608, 130046508000000000ULL, "C:\\Users\\User\\Vidéos\\big.avi"};
    const std::string bytes = makeRecycleInfo(info);
    // Version 1 has a fixed size: 24 bytes and a path field of 520. Version 2 stores a length and
    // just the path: 28 characters and a NUL are 29 units of two bytes, so 28 + 58 = 86.
    EXPECT_EQ(bytes.size(), version == 1 ? 544u : 28u + 2u * 29u);
    auto back = parseRecycleInfo(bytes);
    ASSERT_TRUE(back) << version;
    EXPECT_EQ(back->version, version);
    EXPECT_EQ(back->size, 196608u);
    EXPECT_EQ(back->deleted, info.deleted);
    EXPECT_EQ(back->originalPath, info.originalPath);
  }
  const std::string v2 = makeRecycleInfo({2, 10, 0, "C:\\a.txt"});
  const std::string v1 = makeRecycleInfo({1, 10, 0, "C:\\a.txt"});
  // Offset 24 holds the path in version 1 and a 4-byte length in version 2, whose path follows at
  // 28. C:\a.txt takes 9 units with its NUL, so a length of 10 runs one unit past the end. The
  // 0x10000 case supplies all 0x20000 bytes it claims, so the limit has to refuse it, not a lack
  // of bytes.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"shorter than the header", v1.substr(0, 23)},
      {"version 3", le64(3) + v1.substr(8)},
      {"version 2 without its length", v2.substr(0, 26)},
      {"a length of 0", v2.substr(0, 24) + le32(0) + v2.substr(28)},
      {"a length beyond the bytes", v2.substr(0, 24) + le32(10) + v2.substr(28)},
      {"a length above 32,767", v2.substr(0, 24) + le32(0x10000) + std::string(0x20000, 'a')},
      {"an empty path", v1.substr(0, 24) + std::string(520, '\0')},
  };
  for (const Case& c : cases) EXPECT_FALSE(parseRecycleInfo(c.bytes)) << c.what;
  // A version 1 record cut short keeps the path it holds.
  auto shortV1 = parseRecycleInfo(v1.substr(0, 24 + 16));
  // The 16 bytes after the header are the eight UTF-16 units of the path without a NUL, so the end
  // of the bytes has to end the path.
  ASSERT_TRUE(shortV1);
  EXPECT_EQ(shortV1->originalPath, "C:\\a.txt");
}

TEST(RecycleInfo, Info2RecordsAndTheirDamage) {
  // The seven bytes at the end are too few for a record and must be dropped without spoiling the
  // two before them.
  const std::string good = info2Header() + info2Record("C:\\Docs\\letter.doc", 1, 28672, false) +
                           info2Record("C:\\x.txt", 2, 4096, true) + "partial";
  auto file = parseInfo2(good);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->version, 5u);
  ASSERT_EQ(file->records.size(), 2u);
  EXPECT_EQ(file->records[0].path, "C:\\Docs\\letter.doc");
  EXPECT_EQ(file->records[0].size, 28672u);
  // The name is built from the record's index and the extension of its original path: 1 and .doc
  // give Dc1.doc.
  EXPECT_EQ(info2ItemName(file->records[0]), "Dc1.doc");
  EXPECT_FALSE(file->records[0].removed);
  EXPECT_TRUE(file->records[1].removed);
  // Records of 280 bytes (no UTF-16 path) are read in the ANSI code page.
  std::string ansiOnly = info2Record("C:\\caf\xC3\xA9.txt", 3, 10, false).substr(0, 280);
  auto old = parseInfo2(info2Header(280) + ansiOnly);
  ASSERT_TRUE(old);
  ASSERT_EQ(old->records.size(), 1u);
  EXPECT_EQ(old->records[0].path, "C:\\caf\xC3\xA9.txt");
  EXPECT_EQ(info2ItemName(old->records[0]), "Dc3.txt");
  EXPECT_FALSE(parseInfo2(info2Header().substr(0, 19)));
  // A whole record of 512 bytes follows the header, so it is the record size itself that is
  // refused.
  EXPECT_FALSE(parseInfo2(info2Header(512) + std::string(512, 'x')));
  auto headerOnly = parseInfo2(info2Header());
  ASSERT_TRUE(headerOnly);
  EXPECT_TRUE(headerOnly->records.empty());
}

// Each test gets a fresh machine, so no bin contents or open files carry over from one test to the
// next.
class RecycleBin : public ::testing::Test {
 protected:
  // Gives the host path behind a path on drive C, for the std::filesystem calls that make and
  // inspect symbolic links.
  fs::path c(const std::string& rel) const { return m_.driveC() / rel; }
  void item(const std::string& id, uint64_t version, uint64_t size, const std::string& original) {
    write(kBin + "$I" + id, makeRecycleInfo({version, size, 130046508000000000ULL, original}));
  }
  QueryRecycleBinInfo query(const std::string& root = "C:\\", uint32_t expect = hresult::S_OK) {
    QueryRecycleBinInfo info;
    EXPECT_EQ(queryRecycleBin(root, info), expect) << root;
    return info;
  }
  test::CurrentMachine m_;
};

TEST_F(RecycleBin, QueryCountsPairsWithTheBytesTheirContentsHold) {
  EXPECT_EQ(query().i64NumItems, 0);  // no bin folder yet
  item("A1B2C3.doc", 1, 28672, "C:\\Users\\User\\Documents\\old letter.doc");
  write(kBin + "$RA1B2C3.doc", std::string(28672, 'l'));
  item("D4E5F6", 2, 300, "C:\\Users\\User\\Old folder");  // a deleted folder
  write(kBin + "$RD4E5F6\\a.txt", std::string(100, 'a'));
  write(kBin + "$RD4E5F6\\sub\\b.txt", std::string(200, 'b'));
  item("ORPHAN.txt", 1, 5, "C:\\gone.txt");  // its $R is gone
  write(kBin + "$IBROKEN.txt", "not a record");
  write(kBin + "$RBROKEN.txt", "x");
  write(kBin + "desktop.ini", "[.ShellClassInfo]\r\n");
  write("C:\\$Recycle.Bin\\S-1-5-21-1-2-3-1001\\$RX.txt", "another user's");
  // Records whose sizes disagree with their contents: a forged 2^60, a stale smaller one.
  item("F0RGED.bin", 2, uint64_t{1} << 60, "C:\\forged.bin");
  write(kBin + "$RF0RGED.bin", std::string(40, 'f'));
  item("STALE", 2, 1, "C:\\Users\\User\\Stale folder");
  write(kBin + "$RSTALE\\c.txt", std::string(60, 'c'));

  QueryRecycleBinInfo info = query();
  EXPECT_EQ(info.i64NumItems, 4);
  // The figures come from the contents: the forged record adds 40 bytes, not 2^60, and the stale
  // one 60 bytes, not 1.
  EXPECT_EQ(info.i64Size, 28672 + 300 + 40 + 60);
  info = query("");  // every drive
  EXPECT_EQ(info.i64NumItems, 4);
  EXPECT_EQ(recycledItems("C:\\").size(), 4u);

  QueryRecycleBinInfo wrongSize;
  wrongSize.cbSize = 24;
  EXPECT_EQ(queryRecycleBin("C:\\", wrongSize), hresult::E_INVALIDARG);
  query("Q:\\", hresult::E_FAIL);
  query("nowhere", hresult::E_INVALIDARG);
}

TEST_F(RecycleBin, EmptyingRemovesBothHalvesAndLinksAsLinks) {
  test::TempDir outside;
  test::writeFile(outside / "precious.txt", "keep");
  item("FILE.txt", 1, 4, "C:\\a.txt");
  write(kBin + "$RFILE.txt", "aaaa");
  item("DIR", 1, 10, "C:\\Folder");
  write(kBin + "$RDIR\\inner.txt", "0123456789");
  // A read-only file inside a deleted folder must not stop the emptying.
  ASSERT_FALSE(setFileAttributes(kBin + "$RDIR\\inner.txt", fileattr::ReadOnly));
  // This link lies inside a deleted folder, while $RLINK below is an item of its own. Both must go
  // without anything behind them being deleted.
  fs::create_directory_symlink(outside.path(), c("$Recycle.Bin/" + kSid + "/$RDIR/outside"));
  item("LINK", 1, 0, "C:\\Shortcut folder");
  fs::create_directory_symlink(outside.path(), c("$Recycle.Bin/" + kSid + "/$RLINK"));
  item("ORPHAN", 1, 1, "C:\\gone");
  write(kBin + "desktop.ini", "ini");

  EXPECT_EQ(query().i64NumItems, 3);
  EXPECT_EQ(emptyRecycleBin("C:\\", sherb::NoConfirmation | sherb::NoProgressUI | sherb::NoSound),
            hresult::S_OK);
  EXPECT_EQ(query().i64NumItems, 0);
  for (const char* gone : {"$IFILE.txt", "$RFILE.txt", "$IDIR", "$RDIR", "$ILINK", "$RLINK"}) {
    // symlink_status looks at the link itself. Following it would report a leftover link with a
    // lost target as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(c("$Recycle.Bin/" + kSid + "/" + gone)))) << gone;
  }
  EXPECT_EQ(test::readFile(outside / "precious.txt"), "keep");
  EXPECT_TRUE(fileExists(kBin + "desktop.ini"));
  EXPECT_TRUE(fileExists(kBin + "$IORPHAN")) << "not an item: left alone";
  // Emptying an empty bin succeeds.
  EXPECT_EQ(emptyRecycleBin("", 0), hresult::S_OK);
}

TEST_F(RecycleBin, AnItemHeldOpenStaysAndTheFailureIsReported) {
  item("BUSY.log", 2, 3, "C:\\busy.log");
  write(kBin + "$RBUSY.log", "abc");
  item("FREE.log", 2, 2, "C:\\free.log");
  write(kBin + "$RFREE.log", "ab");
  // The process keeps the file open and shares it for reading but not for deletion, so removing it
  // is a sharing violation.
  ASSERT_FALSE(m_.machine().update([](MachineState& s) {
    s.processes.push_back(ProcessEntry{2112, 0, "C:\\app.exe", {}, "User", 1, 0});
    s.openFiles.push_back({kBin + "$RBUSY.log", 2112, fileshare::Read});
  }));
  EXPECT_EQ(emptyRecycleBin("C:\\", 0), hresult::fromWin32(win32::ERROR_SHARING_VIOLATION));
  QueryRecycleBinInfo info = query();
  // The error did not stop the pass: FREE.log is gone, and BUSY.log keeps both halves and is still
  // listed.
  EXPECT_EQ(info.i64NumItems, 1);
  EXPECT_EQ(info.i64Size, 3);
  EXPECT_TRUE(fileExists(kBin + "$IBUSY.log"));
}

TEST_F(RecycleBin, WindowsXpKeepsDcFilesAndInfo2) {
  // Version 5.1 is Windows XP. It has to be set before the first query, because it moves the bin
  // to RECYCLER and INFO2.
  ASSERT_FALSE(m_.machine().update([](MachineState& s) {
    s.os.major = 5;
    s.os.minor = 1;
  }));
  const std::string bin = "C:\\RECYCLER\\" + kSid + "\\";
  const std::string header = info2Header();
  write(bin + "INFO2", header + info2Record("C:\\Docs\\old letter.doc", 1, 28672, false) +
                           info2Record("C:\\Downloads\\big_video.avi", 2, 196608, false) +
                           info2Record("C:\\restored.txt", 3, 100, true) +
                           info2Record("C:\\lost.txt", 4, 50, false));  // Dc4.txt is gone
  write(bin + "Dc1.doc", std::string(28672, 'd'));
  write(bin + "Dc2.avi\\frame.bin", std::string(1000, 'v'));  // a deleted folder
  QueryRecycleBinInfo info = query();
  EXPECT_EQ(info.i64NumItems, 2);
  EXPECT_EQ(info.i64Size, 28672 + 1000);  // the folder's files, not its record's 196608

  // The second item held open: the first goes and its record with it.
  ASSERT_FALSE(m_.machine().update([&](MachineState& s) {
    s.processes.push_back(ProcessEntry{2112, 0, "C:\\app.exe", {}, "User", 1, 0});
    // The open file is inside the deleted folder, so the folder as a whole has to stay.
    s.openFiles.push_back({bin + "Dc2.avi\\frame.bin", 2112, 0});
  }));
  EXPECT_NE(emptyRecycleBin("C:\\", 0), hresult::S_OK);
  EXPECT_FALSE(pathExists(bin + "Dc1.doc"));
  info = query();
  EXPECT_EQ(info.i64NumItems, 1);
  EXPECT_EQ(info.i64Size, 1000);

  ASSERT_FALSE(m_.machine().update([](MachineState& s) { s.openFiles.clear(); }));
  EXPECT_EQ(emptyRecycleBin("C:\\", 0), hresult::S_OK);
  EXPECT_EQ(query().i64NumItems, 0);
  EXPECT_FALSE(pathExists(bin + "Dc2.avi"));
  // INFO2 keeps its header and the records of items that were not listed.
  auto left = parseInfo2(test::readFile(c("RECYCLER/" + kSid + "/INFO2")));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->header, header);
  // Records 1 and 2 went with their files. The restored one and the one without a file were never
  // items, so they stay in their old order.
  ASSERT_EQ(left->records.size(), 2u);
  EXPECT_TRUE(left->records[0].removed);
  EXPECT_EQ(left->records[1].path, "C:\\lost.txt");
}

}  // namespace
}  // namespace nimbrel::platform::shell
