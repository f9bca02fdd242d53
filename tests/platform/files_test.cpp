/*
 * Checks the file layer that gives Windows behaviour to folders on a Linux disk: names without
 * regard to case, attributes, sharing rules, links, moves, copies and drives. Most tests prepare
 * files directly through the Linux path of drive C, call the layer with Windows paths and look at
 * the disk or at the layer again. Most calls return an error code, so ASSERT_FALSE and
 * EXPECT_FALSE around them mean success; toWin32Error turns a failure into the number a Windows
 * program would see. Open files and drives are not real ones but entries in the machine state, set
 * through update().
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/current_machine.h"

namespace nimbrel::platform {
namespace {

// Sorted, because the order of a listing is not part of what is tested. The order is by bytes, so
// capitals come first: B.log, Sub, a.txt.
std::vector<std::string> names(const std::vector<FindData>& found) {
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(f.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Files, WildcardsMatchAsWindowsDoes) {
  // Some rows differ from plain globbing: "*.*" also takes a name without a dot, and "readme.*"
  // takes a bare README. A question mark stands for one character and not one byte, so it matches
  // the two UTF-8 bytes of "é". Case is ignored beyond ASCII as well.
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "anything.txt", true},
      {"*.*", "noextension", true},
      {"*.*", "a.b.c", true},
      {"readme.*", "README", true},
      {"readme.*", "readme.txt", true},
      {"*.TXT", "notes.txt", true},
      {"*.txt", "notes.txt.bak", false},
      {"?.log", "a.log", true},
      {"?.log", "ab.log", false},
      {"?.log", "é.log", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*stat*", "Ntstatus.dll", true},
      {"ÄÖ*", "äöü", true},
      {"file", "FILE", true},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesWildcard(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
  }
}

TEST(Files, FindRecordsCarryAttributesTimesAndSizes) {
  test::CurrentMachine m;
  test::writeFile(m.driveC() / "Data" / "a.txt", "hello");
  // 70000 bytes do not fit into 16 bits, so a size cut short on its way into the record would
  // show.
  test::writeFile(m.driveC() / "Data" / "B.log", std::string(70000, 'x'));
  std::filesystem::create_directory(m.driveC() / "Data" / "Sub");
  // A link that leaves the machine is still listed as an entry of its folder; only reading through
  // it is refused, as a later test shows.
  std::filesystem::create_symlink("/etc", m.driveC() / "Data" / "outside");

  std::vector<FindData> found;
  ASSERT_FALSE(findFiles("C:\\data\\*", found));
  EXPECT_EQ(names(found), (std::vector<std::string>{"B.log", "Sub", "a.txt", "outside"}));
  for (const auto& f : found) {
    if (f.name == "a.txt") {
      // A file that was never given attributes counts as Archive.
      EXPECT_EQ(f.attributes, fileattr::Archive);
      EXPECT_EQ(f.size, 5u);
      EXPECT_GT(f.lastWriteTime, fileTimeFromUnix(1600000000));
    } else if (f.name == "B.log") {
      EXPECT_EQ(f.size, 70000u);
    } else if (f.name == "Sub") {
      EXPECT_EQ(f.attributes, fileattr::Directory);
    } else {
      // In a full listing the link's target is looked up to learn that it is a folder, so both
      // bits are set. The listing of kinds only, further down, leaves out the Directory bit for
      // the same link.
      EXPECT_EQ(f.attributes, fileattr::ReparsePoint | fileattr::Directory);
      EXPECT_EQ(f.reparseTag, ReparseTagSymlink);
    }
  }
  found.clear();
  ASSERT_FALSE(findFiles("C:\\Data\\*.TXT", found));
  EXPECT_EQ(names(found), std::vector<std::string>{"a.txt"});
  found.clear();
  ASSERT_FALSE(findFiles("C:\\DATA\\sub", found));  // no wildcard: the entry itself
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Sub");

  // A listing of kinds only: the same names, folders and links, nothing looked up.
  found.clear();
  ASSERT_FALSE(findFiles("C:\\Data\\*", found, FindOptions{false, true}));
  EXPECT_EQ(names(found), (std::vector<std::string>{"B.log", "Sub", "a.txt", "outside"}));
  for (const auto& f : found) {
    EXPECT_EQ(f.size, 0u);
    EXPECT_EQ(f.lastWriteTime, 0u);
    // Only what a directory entry tells by itself is filled in, so sizes and times stay zero and
    // the link is a bare reparse point.
    const uint32_t kind = f.name == "Sub"       ? fileattr::Directory
                          : f.name == "outside" ? fileattr::ReparsePoint
                                                : fileattr::Archive;
    EXPECT_EQ(f.attributes, kind) << f.name;
  }

  found.clear();
  // The first option asks for the "." and ".." entries, so an empty folder still gives two
  // records.
  ASSERT_FALSE(findFiles("C:\\Data\\Sub\\*", found, FindOptions{true}));
  EXPECT_EQ(names(found), (std::vector<std::string>{".", ".."}));
  found.clear();
  // Without the dot entries the same empty folder is an error and not an empty success, as nothing
  // matches the pattern. It is told apart from a missing folder and from a network path, which
  // have codes of their own.
  EXPECT_EQ(findFiles("C:\\Data\\Sub\\*", found), std::errc::no_such_file_or_directory);
  EXPECT_EQ(toWin32Error(findFiles("C:\\Missing\\*", found)), win32::ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(toWin32Error(findFiles("\\\\srv\\share\\*", found)), win32::ERROR_BAD_NETPATH);
}

TEST(Files, AttributesAndTimesAreKept) {
  test::CurrentMachine m;
  test::writeFile(m.driveC() / "f.sys", "x");
  ASSERT_FALSE(
      setFileAttributes("C:\\F.SYS", fileattr::Hidden | fileattr::System | fileattr::ReadOnly));
  // Set through one spelling and read through another: both lead to the same file, although the
  // disk beneath tells the cases apart.
  EXPECT_EQ(fileAttributes("c:\\f.sys"), fileattr::Hidden | fileattr::System | fileattr::ReadOnly);
  // ReadOnly alone is enough to block the delete. It has to be cleared before the delete at the
  // end of this test can work.
  EXPECT_EQ(toWin32Error(deleteFile("C:\\f.sys")), win32::ERROR_ACCESS_DENIED);
  ASSERT_FALSE(setFileAttributes("C:\\f.sys", fileattr::Normal));
  EXPECT_EQ(fileAttributes("C:\\f.sys"), fileattr::Normal);
  // Some bits describe what a file is and cannot be set by a caller; asking for them fails as a
  // whole.
  EXPECT_EQ(setFileAttributes("C:\\f.sys", fileattr::Directory | fileattr::Encrypted),
            std::errc::invalid_argument);
  EXPECT_EQ(fileAttributes("C:\\nothing"), fileattr::Invalid);

  const FileTime created = 129000000000000000ULL, written = 130000000000000000ULL;
  // The access time is passed as nullopt, so only the other two are given. Linux has no call that
  // sets a file's creation time, so the layer has to keep that value itself.
  ASSERT_FALSE(setFileTimes("C:\\f.sys", created, std::nullopt, written));
  auto info = fileInfo("C:\\f.sys");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->creationTime, created);
  EXPECT_EQ(info->lastWriteTime, written);
  EXPECT_EQ(info->attributes, fileattr::Normal);  // setting times keeps the attributes
  EXPECT_TRUE(deleteFile("C:\\f.sys") == std::error_code());
  EXPECT_FALSE(pathExists("C:\\f.sys"));
}

TEST(Files, EnumerationSeesStoredAttributesWhereverTheFileGoes) {
  test::CurrentMachine m;
  test::writeFile(m.driveC() / "A" / "secret.txt", "s");
  test::writeFile(m.driveC() / "A" / "plain.txt", "p");
  std::filesystem::create_directory(m.driveC() / "B");
  ASSERT_FALSE(setFileAttributes("C:\\A\\secret.txt", fileattr::Hidden | fileattr::System));
  using Row = std::pair<std::string, uint32_t>;
  // Gives name and attributes of each match, sorted by name. The error of the listing is dropped,
  // so a failed one shows up as missing rows in the comparison.
  auto attributesIn = [](const char* pattern) {
    std::vector<FindData> found;
    findFiles(pattern, found);
    std::vector<Row> out;
    for (const auto& f : found) out.emplace_back(f.name, f.attributes);
    std::sort(out.begin(), out.end());
    return out;
  };
  const uint32_t hiddenSystem = fileattr::Hidden | fileattr::System;
  EXPECT_EQ(attributesIn("C:\\A\\*"),
            (std::vector<Row>{{"plain.txt", fileattr::Archive}, {"secret.txt", hiddenSystem}}));
  // The attributes have to travel with the file: neither a new folder nor a new name may bring it
  // back to the default Archive.
  ASSERT_FALSE(moveFile("C:\\A\\secret.txt", "C:\\B\\moved.txt"));
  EXPECT_EQ(attributesIn("C:\\B\\*"), (std::vector<Row>{{"moved.txt", hiddenSystem}}));
  EXPECT_EQ(toWin32Error(copyFile("C:\\B\\moved.txt", "C:\\Copies\\copied.txt", true)),
            win32::ERROR_PATH_NOT_FOUND);
  // The copy before this failed because copying does not create the target's folder; with the
  // folder in place the same call succeeds.
  ASSERT_FALSE(createDirectory("C:\\Copies"));
  ASSERT_FALSE(copyFile("C:\\B\\moved.txt", "C:\\Copies\\copied.txt", true));
  EXPECT_EQ(attributesIn("C:\\Copies\\*"), (std::vector<Row>{{"copied.txt", hiddenSystem}}));
}

TEST(Files, DeletesNeverFollowLinks) {
  test::CurrentMachine m;
  test::TempDir outside;
  test::writeFile(outside / "keep.txt", "keep");
  std::filesystem::create_symlink(outside / "keep.txt", m.driveC() / "link.txt");
  std::filesystem::create_directory_symlink(outside.path(), m.driveC() / "dirlink");
  // The link itself is removed, whatever it points to; the file outside must still hold its text
  // afterwards.
  EXPECT_FALSE(deleteFile("C:\\LINK.TXT"));
  EXPECT_FALSE(removeDirectory("C:\\dirlink"));
  EXPECT_EQ(test::readFile(outside / "keep.txt"), "keep");
  // symlink_status looks at the link and not at its target, so a link left behind would be noticed
  // even if it pointed nowhere.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(m.driveC() / "dirlink")));
  // A link out of the drive is not read through, nor copied from.
  std::filesystem::create_symlink(outside / "keep.txt", m.driveC() / "again.txt");
  std::error_code ec;
  EXPECT_FALSE(readWholeFile("C:\\again.txt", ec).has_value());
  // The escape has an error of its own, so a caller can tell it from a missing file.
  EXPECT_EQ(ec, make_error_code(PathError::Escape));
  // Here a true value is the error: copying from the link has to fail as well.
  EXPECT_TRUE(copyFile("C:\\again.txt", "C:\\copy.txt", false));
}

TEST(Files, FilesHeldOpenFollowWindowsSharingRules) {
  test::CurrentMachine m;
  for (const char* name : {"exclusive.tmp", "shared.tmp", "deletable.tmp", "idle.tmp"}) {
    test::writeFile(m.driveC() / "Temp" / name, "x");
  }
  // An entry holds a file open only while its process id is in the process list. 2112 is listed
  // and 999 is not, so idle.tmp is free. The third value is what the holder lets others do, and 0
  // shares nothing.
  ASSERT_FALSE(m.machine().update([](MachineState& s) {
    ProcessEntry p;
    p.pid = 2112;
    p.imagePath = "C:\\Program Files\\Updater\\update.exe";
    s.processes.push_back(p);
    s.openFiles = {
        {"C:\\temp\\EXCLUSIVE.tmp", 2112, 0},
        {"C:\\Temp\\shared.tmp", 2112, fileshare::Read | fileshare::Write},
        {"C:\\Temp\\deletable.tmp", 2112, fileshare::Read | fileshare::Write | fileshare::Delete},
        {"C:\\Temp\\idle.tmp", 999, 0}};  // no such process: nothing holds it
  }));
  const uint32_t readWrite = fileaccess::GenericRead | fileaccess::GenericWrite;
  const uint32_t all = fileshare::Read | fileshare::Write | fileshare::Delete;
  // Both sides must agree. The access asked for must be within the holder's sharing, and the new
  // open must in turn share with the holder. So shared.tmp can be opened for reading and writing
  // when everything is shared, is refused when the new open shares nothing, and is refused for
  // Delete, which the holder does not share.
  struct Case {
    const char* path;
    uint32_t access, share;
    uint32_t error;
  } cases[] = {
      // The junk scan's in-use test: reading and writing, sharing nothing.
      {"C:\\Temp\\exclusive.tmp", readWrite, 0, win32::ERROR_SHARING_VIOLATION},
      {"C:\\Temp\\shared.tmp", readWrite, 0, win32::ERROR_SHARING_VIOLATION},
      {"C:\\Temp\\idle.tmp", readWrite, 0, win32::ERROR_SUCCESS},
      // Opens that share what the holder does are allowed as far as its sharing goes.
      {"C:\\Temp\\shared.tmp", readWrite, all, win32::ERROR_SUCCESS},
      {"C:\\Temp\\exclusive.tmp", fileaccess::GenericRead, all, win32::ERROR_SHARING_VIOLATION},
      {"C:\\Temp\\shared.tmp", fileaccess::Delete, all, win32::ERROR_SHARING_VIOLATION},
      {"C:\\Temp\\deletable.tmp", fileaccess::Delete, all, win32::ERROR_SUCCESS},
      {"C:\\Temp\\missing.tmp", readWrite, 0, win32::ERROR_FILE_NOT_FOUND},
      {"C:\\Temp", readWrite, 0, win32::ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toWin32Error(openExistingFile(c.path, c.access, c.share)), c.error)
        << c.path << " " << c.access << " " << c.share;
  }
  // Deleting and renaming need delete sharing, where Linux would unlink anyway.
  EXPECT_EQ(toWin32Error(deleteFile("C:\\Temp\\exclusive.tmp")), win32::ERROR_SHARING_VIOLATION);
  EXPECT_EQ(toWin32Error(deleteFile("C:\\Temp\\shared.tmp")), win32::ERROR_SHARING_VIOLATION);
  EXPECT_EQ(toWin32Error(moveFile("C:\\Temp\\shared.tmp", "C:\\Temp\\moved.tmp")),
            win32::ERROR_SHARING_VIOLATION);
  // The file that would be replaced is checked as well as the one that is moved: idle.tmp is free,
  // but its target is held.
  EXPECT_EQ(toWin32Error(
                moveFile("C:\\Temp\\idle.tmp", "C:\\Temp\\shared.tmp", movefile::ReplaceExisting)),
            win32::ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(fileExists("C:\\Temp\\exclusive.tmp"));
  EXPECT_TRUE(fileExists("C:\\Temp\\shared.tmp"));
  EXPECT_FALSE(deleteFile("C:\\Temp\\deletable.tmp"));
  EXPECT_FALSE(deleteFile("C:\\Temp\\idle.tmp"));
  // A link to a file held open is a file of its own.
  std::filesystem::create_symlink(m.driveC() / "Temp" / "exclusive.tmp",
                                  m.driveC() / "Temp" / "link.tmp");
  EXPECT_FALSE(deleteFile("C:\\Temp\\link.tmp"));
  // Once the process has ended the file is free.
  ASSERT_FALSE(m.machine().update([](MachineState& s) { s.processes.clear(); }));
  // The entry for this file is still in the table; without its process it no longer counts.
  EXPECT_FALSE(deleteFile("C:\\Temp\\exclusive.tmp"));
}

TEST(Files, WhatIsHeldOpenFollowsTheStateAndTheNamesHeld) {
  test::CurrentMachine m;
  test::writeFile(m.driveC() / "Temp" / "swap.tmp", "old");
  const uint32_t all = fileshare::Read | fileshare::Write | fileshare::Delete;
  const uint32_t readWrite = fileaccess::GenericRead | fileaccess::GenericWrite;
  ASSERT_FALSE(m.machine().update([&](MachineState& s) {
    s.processes.push_back(ProcessEntry{2112, 0, "C:\\app.exe", {}, "User", 1, 0});
    // late.tmp is entered as held before it exists, and swap.tmp shares everything so that it can
    // be deleted and moved while it is held.
    s.openFiles = {{"C:\\Temp\\late.tmp", 2112, 0}, {"C:\\Temp\\swap.tmp", 2112, all}};
  }));
  auto open = [&](const char* path, uint32_t share) {
    return toWin32Error(openExistingFile(path, readWrite, share));
  };
  // The holder shares everything, yet the open is refused, because this side shares nothing.
  EXPECT_EQ(open("C:\\Temp\\swap.tmp", 0), win32::ERROR_SHARING_VIOLATION);
  // A held file that comes after the state was read is held once it is there.
  EXPECT_EQ(open("C:\\Temp\\late.tmp", 0), win32::ERROR_FILE_NOT_FOUND);
  test::writeFile(m.driveC() / "Temp" / "late.tmp", "x");
  EXPECT_EQ(open("C:\\Temp\\late.tmp", 0), win32::ERROR_SHARING_VIOLATION);
  // A held file its holder lets go: the file that takes its name next is the one held.
  ASSERT_FALSE(deleteFile("C:\\Temp\\swap.tmp"));
  test::writeFile(m.driveC() / "Temp" / "swap.tmp", "new");
  // Files are held by name. The new file is not the one that was there at first, but it has the
  // name in the table.
  EXPECT_EQ(open("C:\\Temp\\swap.tmp", 0), win32::ERROR_SHARING_VIOLATION);
  ASSERT_FALSE(moveFile("C:\\Temp\\swap.tmp", "C:\\Temp\\moved.tmp"));
  // After the move the file has a name that is not in the table, so nothing holds it any more.
  EXPECT_EQ(open("C:\\Temp\\moved.tmp", 0), win32::ERROR_SUCCESS);
  // A change of the state holds at once.
  EXPECT_EQ(open("C:\\Temp\\late.tmp", all), win32::ERROR_SHARING_VIOLATION);
  // Entry 0 is late.tmp. The same open that failed on the line before succeeds now, so no answer
  // from the earlier state may be kept.
  ASSERT_FALSE(m.machine().update([&](MachineState& s) { s.openFiles[0].sharing = all; }));
  EXPECT_EQ(open("C:\\Temp\\late.tmp", all), win32::ERROR_SUCCESS);
}

TEST(Files, FoldersAreCreatedAndRemovedAsWindowsDoes) {
  test::CurrentMachine m;
  ASSERT_FALSE(createDirectories("C:\\a\\B\\c"));
  EXPECT_TRUE(directoryExists("C:\\A\\b\\C"));
  // Creating a whole chain that already exists is a success, while creating the single folder
  // again is an error.
  EXPECT_FALSE(createDirectories("C:\\A\\b"));
  EXPECT_EQ(toWin32Error(createDirectory("C:\\a")), win32::ERROR_ALREADY_EXISTS);
  // The single form does not make missing parents; it reports the path as not found.
  EXPECT_EQ(toWin32Error(createDirectory("C:\\x\\y")), win32::ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(toWin32Error(removeDirectory("C:\\a")), win32::ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(toWin32Error(deleteFile("C:\\a")), win32::ERROR_ACCESS_DENIED);
  // The root of a drive is refused outright, whatever it contains.
  EXPECT_EQ(toWin32Error(removeDirectory("C:\\")), win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(removeDirectory("C:\\a\\b\\c"));
  EXPECT_FALSE(directoryExists("C:\\a\\b\\c"));
  test::writeFile(m.driveC() / "file", "x");
  // An existing folder is fine for createDirectories, but a file in its place is not.
  EXPECT_EQ(toWin32Error(createDirectories("C:\\file")), win32::ERROR_ALREADY_EXISTS);
}

TEST(Files, MoveFileFollowsMoveFileExRules) {
  test::CurrentMachine m;
  test::writeFile(m.driveC() / "a.txt", "A");
  test::writeFile(m.driveC() / "b.txt", "B");
  std::filesystem::create_directory(m.driveC() / "Dir");
  // The target differs from b.txt only in case and still counts as the same file, so the move
  // needs ReplaceExisting.
  EXPECT_EQ(toWin32Error(moveFile("C:\\a.txt", "C:\\B.TXT")), win32::ERROR_ALREADY_EXISTS);
  ASSERT_FALSE(moveFile("C:\\a.txt", "C:\\B.TXT", movefile::ReplaceExisting));
  EXPECT_EQ(test::readFile(m.driveC() / "b.txt"), "A");
  EXPECT_FALSE(pathExists("C:\\a.txt"));
  // ReplaceExisting covers files only; a folder in the way is refused even with it.
  EXPECT_EQ(toWin32Error(moveFile("C:\\b.txt", "C:\\dir", movefile::ReplaceExisting)),
            win32::ERROR_ACCESS_DENIED);
  ASSERT_FALSE(moveFile("C:\\b.txt", "C:\\Dir\\moved.txt"));
  // Source and target are the same file here. The target must not be taken for an existing other
  // file, which would refuse the move.
  ASSERT_FALSE(moveFile("C:\\dir\\moved.txt", "C:\\dir\\MOVED.txt"));  // case only
  std::vector<FindData> found;
  // Lookups ignore case, so only the listing can show that the spelling on disk has changed.
  ASSERT_FALSE(findFiles("C:\\Dir\\*", found));
  EXPECT_EQ(names(found), std::vector<std::string>{"MOVED.txt"});
  EXPECT_EQ(toWin32Error(moveFile("C:\\nothing", "C:\\x")), win32::ERROR_FILE_NOT_FOUND);

  // Reboot renames go to the handler the registry layer installs.
  EXPECT_EQ(moveFile("C:\\dir\\moved.txt", "", movefile::DelayUntilReboot),
            std::errc::not_supported);
  std::vector<std::pair<std::string, std::string>> queued;
  setRebootRenameHandler([&](const std::string& from, const std::string& to) {
    queued.emplace_back(from, to);
    return std::error_code();
  });
  // The handler gets full paths with a capital drive letter and backslashes, however they were
  // written: "c:/dir/moved.txt" arrives as "C:\dir\moved.txt". An empty target is passed on as it
  // is.
  EXPECT_FALSE(moveFile("c:/dir/moved.txt", "", movefile::DelayUntilReboot));
  // No file of this name exists, but the rename is queued all the same, as nothing is done before
  // the restart.
  EXPECT_FALSE(moveFile("c:\\x", "c:\\y", movefile::DelayUntilReboot));
  // The handler refers to the local list, so it has to be removed before the list goes out of
  // scope.
  setRebootRenameHandler(nullptr);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0], (std::pair<std::string, std::string>{"C:\\dir\\moved.txt", ""}));
  EXPECT_EQ(queued[1].second, "C:\\y");
  // Queueing has left the file where it was.
  EXPECT_TRUE(fileExists("C:\\dir\\moved.txt"));
}

TEST(Files, MovesAcrossDrivesNeedCopyAllowed) {
  test::CurrentMachine m;
  ASSERT_FALSE(m.machine().update([](MachineState& s) {
    DriveEntry d;
    d.letter = 'D';
    // A relative folder is taken from the machine's root, which is why the folder is made below
    // m.root().
    d.folder = "drives/D";
    s.drives.push_back(d);
  }));
  std::filesystem::create_directories(m.root() / "drives" / "D");
  test::writeFile(m.driveC() / "x.bin", "bytes");
  // Both drives may well lie on one Linux disk, so the refusal has to come from the drive letters
  // and not from the rename itself.
  EXPECT_EQ(toWin32Error(moveFile("C:\\x.bin", "D:\\x.bin")), win32::ERROR_NOT_SAME_DEVICE);
  // With CopyAllowed the move becomes a copy followed by removal of the source, and both halves
  // are checked.
  ASSERT_FALSE(moveFile("C:\\x.bin", "D:\\x.bin", movefile::CopyAllowed));
  EXPECT_EQ(test::readFile(m.root() / "drives" / "D" / "x.bin"), "bytes");
  EXPECT_FALSE(pathExists("C:\\x.bin"));
}

TEST(Files, CopyKeepsAttributesAndWritesAtomically) {
  test::CurrentMachine m;
  test::writeFile(m.driveC() / "src.dat", "payload");
  ASSERT_FALSE(setFileAttributes("C:\\src.dat", fileattr::Hidden | fileattr::Archive));
  // A fixed time makes sure that the copy has taken over the source's time and not the moment of
  // copying.
  ASSERT_FALSE(setFileTimes("C:\\src.dat", std::nullopt, std::nullopt, 130000000000000000ULL));
  ASSERT_FALSE(copyFile("C:\\SRC.dat", "C:\\copy.dat", true));
  auto info = fileInfo("C:\\copy.dat");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->attributes, fileattr::Hidden | fileattr::Archive);
  EXPECT_EQ(info->lastWriteTime, 130000000000000000ULL);
  // The last argument set to true means that an existing target is an error; with false, further
  // down, the target is overwritten.
  EXPECT_EQ(toWin32Error(copyFile("C:\\src.dat", "C:\\copy.dat", true)),
            win32::ERROR_ALREADY_EXISTS);
  ASSERT_FALSE(writeWholeFile("C:\\copy.dat", "new"));
  std::error_code ec;
  EXPECT_EQ(readWholeFile("C:\\COPY.DAT", ec).value_or(""), "new");
  // Writing new content replaces the bytes only; Hidden and Archive stay on the file.
  EXPECT_EQ(fileAttributes("C:\\copy.dat"), fileattr::Hidden | fileattr::Archive);
  ASSERT_FALSE(copyFile("C:\\src.dat", "C:\\copy.dat", false));
  EXPECT_EQ(test::readFile(m.driveC() / "copy.dat"), "payload");
  std::vector<FindData> found;
  ASSERT_FALSE(findFiles("C:\\*", found));
  // Working files carry this mark in their names. None may remain once the writes and copies are
  // done.
  for (const auto& f : found) EXPECT_EQ(f.name.find(".nimbrel-"), std::string::npos) << f.name;
}

TEST(Files, DrivesAndVolumesComeFromTheDriveTable) {
  test::CurrentMachine m;
  ASSERT_FALSE(m.machine().update([](MachineState& s) {
    DriveEntry d;
    d.letter = 'E';
    d.image = "images/E.img";
    d.type = DriveType::CdRom;
    d.fileSystem = "CDFS";
    d.label = "DISC";
    // The drive is in the table but holds no disc, so it still has a letter and a type while its
    // volume cannot be read.
    d.ready = false;
    s.drives.push_back(d);
    // Entry 0 is drive C, which the machine already has. Its size and free space are set to fixed
    // values so that they can be compared exactly.
    s.drives[0].label = "System";
    s.drives[0].totalBytes = 100ULL << 30;
    s.drives[0].freeBytes = 40ULL << 30;
  }));
  // One bit for each letter, counted from A: C is bit 2 and E is bit 4, so 4 + 16 = 20.
  EXPECT_EQ(logicalDrives(), (1u << 2) | (1u << 4));
  EXPECT_EQ(driveType("C:\\"), DriveType::Fixed);
  EXPECT_EQ(driveType("e:"), DriveType::CdRom);
  // A letter without a drive is a type of its own and not an error.
  EXPECT_EQ(driveType("Q:\\"), DriveType::NoRootDir);
  std::error_code ec;
  auto space = diskFreeSpace("C:\\Windows", ec);
  ASSERT_TRUE(space.has_value());
  EXPECT_EQ(space->totalBytes, 100ULL << 30);
  EXPECT_EQ(space->totalFreeBytes, 40ULL << 30);
  auto volume = volumeInformation("C:\\", ec);
  ASSERT_TRUE(volume.has_value());
  EXPECT_EQ(volume->label, "System");
  EXPECT_EQ(volume->fileSystem, "NTFS");
  EXPECT_EQ(volume->serial, m.machine().drive('C')->serial);
  EXPECT_FALSE(volumeInformation("E:\\", ec).has_value());
  EXPECT_EQ(toWin32Error(ec), win32::ERROR_NOT_READY);
  // Without a fixed size the figures can no longer be foreseen, so only their limits are checked.
  ASSERT_FALSE(m.machine().update([](MachineState& s) { s.drives[0].totalBytes.reset(); }));
  space = diskFreeSpace("C:\\", ec);
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->totalBytes, 0u);
  EXPECT_LE(space->freeBytesAvailable, space->totalBytes);
}

TEST(Files, FileTimeConversion) {
  EXPECT_EQ(fileTimeFromUnix(0), 116444736000000000ULL);
  int64_t s = 0, ns = 0;
  // FILETIME counts in steps of 100 ns. 123456700 is a multiple of 100, so it comes back without
  // loss.
  fileTimeToUnix(fileTimeFromUnix(1700000000, 123456700), s, ns);
  EXPECT_EQ(s, 1700000000);
  EXPECT_EQ(ns, 123456700);
  // This is more than 600 years before 1970 and so before 1601, where FILETIME begins; the
  // unsigned result stops at 0 instead of wrapping round.
  EXPECT_EQ(fileTimeFromUnix(-20000000000LL), 0u);
}

}  // namespace
}  // namespace nimbrel::platform
