/*
 * Builds shortcuts in memory, turns them into bytes with serializeShellLink, reads them back with
 * parseShellLink and compares the two. Where lnkinfo is installed, some tests also write the link
 * to a file and hold that tool's output against the same values; these checks stand last because a
 * skip ends the test. Further tests overwrite or cut the bytes at known offsets and expect a
 * refusal. The lighter reader of target and arguments is held to the answers of the whole parser,
 * first on bytes and then on files in an open folder. Many tests start from the same sample link,
 * so a change to it reaches their expected values.
 */
#include "platform/shell/shell_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace nimbrel::platform::shell {
namespace {

// A whole, even number of seconds, so it survives the two-second steps of DOS times unchanged. An
// odd second would break the round trip in the last test.
constexpr uint64_t kTime = 130000000000000000ULL;  // 14 December 2012 23:06:40 UTC

// The components run from the drive's root down to the file, each with its name, folder flag,
// size, attributes and times; the drive letter is passed apart from them. makeFileLink derives the
// ID list, LinkInfo and the header's size, attributes and times from them, while the strings and
// the icon are set by hand afterwards.
ShellLink sampleLink() {
  std::vector<PathComponent> parts{{"Program Files", true, 0, 0x10, kTime, kTime, kTime},
                                   {"App", true, 0, 0x10, kTime, kTime, kTime},
                                   {"app.exe", false, 12345, 0x20, kTime, kTime, kTime}};
  VolumeId volume;
  volume.serial = 0x1234ABCD;
  volume.label = "System";
  ShellLink link = makeFileLink('C', parts, volume);
  link.name = "My app";
  link.relativePath = "..\\App\\app.exe";
  link.workingDir = "C:\\Program Files\\App";
  link.arguments = "-x \"y\"";
  link.iconLocation = "C:\\Program Files\\App\\app.exe";
  link.iconIndex = 2;
  link.showCommand = kShowMinNoActive;
  return link;
}

// Runs lnkinfo on a file and answers its output.
std::string lnkinfo(const std::filesystem::path& file) {
  // The quotes let the path hold spaces. Error output is joined to the normal output, so a failed
  // check prints what the tool complained about.
  return test::commandOutput("lnkinfo '" + file.string() + "' 2>&1");
}

// The shell's command -v exits with 0 when it finds the program, so a machine without the tool
// skips the checks instead of failing them.
bool haveLnkinfo() { return std::system("command -v lnkinfo >/dev/null 2>&1") == 0; }

TEST(ShellLink, FileLinkRoundTripsAndLnkinfoAgrees) {
  ShellLink link = sampleLink();
  std::string bytes = serializeShellLink(link);
  std::string error;
  auto back = parseShellLink(bytes, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->name, "My app");
  EXPECT_EQ(back->relativePath, link.relativePath);
  EXPECT_EQ(back->workingDir, link.workingDir);
  EXPECT_EQ(back->arguments, link.arguments);
  EXPECT_EQ(back->iconLocation, link.iconLocation);
  EXPECT_EQ(back->iconIndex, 2);
  EXPECT_EQ(back->showCommand, kShowMinNoActive);
  // The header's size, attributes and write time are those of the last component, app.exe, and not
  // of the folders above it.
  EXPECT_EQ(back->fileSize, 12345u);
  EXPECT_EQ(back->fileAttributes, 0x20u);
  EXPECT_EQ(back->writeTime, kTime);
  ASSERT_TRUE(back->linkInfo && back->linkInfo->volume);
  EXPECT_EQ(back->linkInfo->volume->serial, 0x1234ABCDu);
  EXPECT_EQ(back->linkInfo->volume->label, "System");
  EXPECT_EQ(back->targetPath(), "C:\\Program Files\\App\\app.exe");
  ASSERT_TRUE(back->idList);
  // The path is stored twice, in LinkInfo and in the ID list. targetPath prefers LinkInfo, so the
  // ID list needs a check of its own.
  EXPECT_EQ(idListPath(*back->idList), "C:\\Program Files\\App\\app.exe");
  auto parts = idListComponents(*back->idList);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(parts[0].directory);
  EXPECT_EQ(parts[2].size, 12345u);
  EXPECT_EQ(parts[2].writeTime, kTime);
  // Writing what was read gives the same bytes.
  EXPECT_EQ(serializeShellLink(*back), bytes);

  // Leaves the test at once and marks it as skipped, although the round trip above has already
  // been checked.
  if (!haveLnkinfo()) GTEST_SKIP() << "lnkinfo is not installed";
  test::TempDir dir;
  ASSERT_FALSE(writeShellLinkFile(dir / "app.lnk", link));
  std::string info = lnkinfo(dir / "app.lnk");
  // The tabs are part of the tool's layout and must match exactly. The first lines come from
  // LinkInfo and the strings, while the shell folder, volume and long names come from the items of
  // the ID list.
  for (const char* line :
       {"Local path\t\t\t: C:\\Program Files\\App\\app.exe", "Description\t\t\t: My app",
        "Relative path\t\t\t: ..\\App\\app.exe", "Working directory\t\t: C:\\Program Files\\App",
        "Command line arguments\t\t: -x \"y\"",
        "Icon location\t\t\t: C:\\Program Files\\App\\app.exe",
        "Drive serial number\t\t: 0x1234abcd", "Volume label\t\t\t: System",
        "Shell folder name\t: My Computer", "Volume name\t\t: C:\\", "Long name\t\t: Program Files",
        "Long name\t\t: app.exe", "Class type indicator\t: 0x32 (File entry: File)"}) {
    EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
  }
}

TEST(ShellLink, NamesOutsideTheCodePageUseUnicodeForms) {
  // The Western code page has no Cyrillic or Greek letters, so these names would be lost if the
  // ANSI fields were the only ones written. Components left without attributes and times are valid
  // too.
  std::vector<PathComponent> parts{{"Документы", true}, {"отчёт.txt", false, 5}};
  ShellLink link = makeFileLink('D', parts, VolumeId{});
  link.name = "Ελληνικά";
  auto back = parseShellLink(serializeShellLink(link));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->linkInfo);
  // LinkInfo has an ANSI path and an optional Unicode one. The Unicode one must be present here,
  // and targetPath must prefer it.
  EXPECT_EQ(back->linkInfo->localBasePathUnicode, "D:\\Документы\\отчёт.txt");
  EXPECT_EQ(back->targetPath(), "D:\\Документы\\отчёт.txt");
  EXPECT_EQ(idListPath(*back->idList), "D:\\Документы\\отчёт.txt");
  EXPECT_EQ(back->name, "Ελληνικά");

  if (!haveLnkinfo()) GTEST_SKIP() << "lnkinfo is not installed";
  test::TempDir dir;
  ASSERT_FALSE(writeShellLinkFile(dir / "u.lnk", link));
  std::string info = lnkinfo(dir / "u.lnk");
  EXPECT_NE(info.find("Local path\t\t\t: D:\\Документы\\отчёт.txt"), std::string::npos) << info;
  EXPECT_NE(info.find("Name\t\t\t: отчёт.txt"), std::string::npos) << info;
}

TEST(ShellLink, AnsiStringDataUsesTheCodePage) {
  ShellLink link;
  // Switches the strings from UTF-16 to ANSI text. The flag is part of the bytes, so the parser
  // learns from them how to decode.
  link.unicode = false;
  link.name = "Café €";
  link.arguments = "ünïcode?";
  std::string bytes = serializeShellLink(link);
  // In Windows-1252 é is E9 and € is 80, one byte each, while the strings in memory are UTF-8. The
  // search proves that the bytes were converted, which a round trip alone would not show.
  EXPECT_NE(bytes.find("Caf\xE9 \x80"), std::string::npos);
  auto back = parseShellLink(bytes);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->unicode);
  EXPECT_EQ(back->name, "Café €");
  EXPECT_EQ(back->arguments, "ünïcode?");
  EXPECT_FALSE(back->idList);
  EXPECT_FALSE(back->linkInfo);
  // With no LinkInfo, ID list or environment block, nothing names a target, and the answer is an
  // empty path rather than an error.
  EXPECT_EQ(back->targetPath(), "");
}

TEST(ShellLink, ExtraDataBlocksAreReadAndUnknownOnesKept) {
  ShellLink link = sampleLink();
  link.setEnvironmentPath({"%ProgramFiles%\\App\\app.exe", "%ProgramFiles%\\App\\app.exe"});
  link.setIconEnvironmentPath({"", "%SystemRoot%\\icon.ico"});
  // No setter covers this signature, so the block goes in raw. The explicit length of 4 is needed
  // because the data holds a NUL, which would otherwise end the string after two bytes.
  link.extraData.push_back({0xA0000042, std::string("\x01\x02\x00\x03", 4)});
  TrackerData tracker;
  tracker.machineId = "desktop";
  // The first byte of one id and the last byte of another are set, so a field read at a shifted
  // offset would show up.
  tracker.volumeId[0] = 7;
  tracker.birthObjectId[15] = 9;
  link.setTracker(tracker);
  auto programFiles = guidFromString("{905E63B6-C1BF-494E-B29C-65B732D3D21A}");
  ASSERT_TRUE(programFiles);
  EXPECT_EQ(guidToString(*programFiles), "{905E63B6-C1BF-494E-B29C-65B732D3D21A}");
  link.setKnownFolder({*programFiles, 14});
  link.setSpecialFolder({0x26, 14});

  std::string bytes = serializeShellLink(link);
  auto back = parseShellLink(bytes);
  ASSERT_TRUE(back);
  // Setting these two blocks must also raise their header flags, which tell a reader to use them.
  EXPECT_NE(back->flags & linkflag::HasExpString, 0u);
  EXPECT_NE(back->flags & linkflag::HasExpIcon, 0u);
  ASSERT_TRUE(back->environmentPath());
  EXPECT_EQ(back->environmentPath()->path(), "%ProgramFiles%\\App\\app.exe");
  EXPECT_EQ(back->environmentPath()->ansi, "%ProgramFiles%\\App\\app.exe");
  EXPECT_EQ(back->iconEnvironmentPath()->unicode, "%SystemRoot%\\icon.ico");
  auto t = back->tracker();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->machineId, "desktop");
  EXPECT_EQ(t->volumeId[0], 7);
  EXPECT_EQ(t->birthObjectId[15], 9);
  EXPECT_EQ(back->knownFolder()->folderId, *programFiles);
  EXPECT_EQ(back->knownFolder()->offset, 14u);
  EXPECT_EQ(back->specialFolder()->folderId, 0x26u);
  const ExtraDataBlock* unknown = back->findBlock(0xA0000042);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->data, std::string("\x01\x02\x00\x03", 4));
  // Environment, icon, unknown, tracker, known folder and special folder make six. The terminal
  // block that ends the list is not counted as one.
  EXPECT_EQ(back->extraData.size(), 6u);
  EXPECT_EQ(serializeShellLink(*back), bytes);

  // Without LinkInfo and ID list the environment path names the target.
  back->linkInfo.reset();
  back->idList.reset();
  EXPECT_EQ(back->targetPath(), "%ProgramFiles%\\App\\app.exe");

  if (!haveLnkinfo()) GTEST_SKIP() << "lnkinfo is not installed";
  test::TempDir dir;
  ASSERT_FALSE(writeShellLinkFile(dir / "x.lnk", link));
  std::string info = lnkinfo(dir / "x.lnk");
  EXPECT_NE(info.find("Environment variables location\t: %ProgramFiles%\\App\\app.exe"),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("Machine identifier\t\t: desktop"), std::string::npos) << info;
}

// The tracker's machine id is ANSI text of the link's code page, like the other ANSI parts: bytes
// above 0x7F come back as the characters they stand for, never as raw bytes.
TEST(ShellLink, TrackerMachineIdIsDecodedThroughTheCodePage) {
  ShellLink link = sampleLink();
  TrackerData tracker;
  tracker.machineId = "PC-\xC3\x84\xC3\x96\xE2\x82\xAC";  // "PC-ÄÖ€"
  link.setTracker(tracker);
  const ExtraDataBlock* block = link.findBlock(blocksig::Tracker);
  ASSERT_TRUE(block);
  // The machine id is a field of 16 bytes at offset 8 of the block's data. Three ASCII letters and
  // three converted ones leave ten NULs of padding.
  EXPECT_EQ(block->data.substr(8, 16), std::string("PC-\xC4\xD6\x80\0\0\0\0\0\0\0\0\0\0", 16));
  auto back = parseShellLink(serializeShellLink(link));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->tracker());
  EXPECT_EQ(back->tracker()->machineId, tracker.machineId);

  // Sixteen bytes without a NUL, as a damaged or foreign writer may leave them.
  std::string data = block->data;
  // The literal is split because a hex escape takes every hex digit that follows: joined up, \xAA
  // would swallow abcd. The twelve escaped bytes and four letters fill the field, so decoding has
  // to stop at its end and not run on into the ids after it.
  data.replace(8, 16,
               "\xE9\xE8\xE7\xE0\xF9\xFC\xDF\xA3\x9C\x8A\xFF\xAA"
               "abcd");
  back->setBlock(blocksig::Tracker, data);
  EXPECT_EQ(back->tracker()->machineId, "éèçàùüß£œŠÿªabcd");
}

TEST(ShellLink, NetworkLinkInfo) {
  ShellLink link;
  LinkInfo info;
  // A network LinkInfo has no local base path. The target is the share name, a backslash and the
  // common suffix; the device name Z: is kept but takes no part in the path.
  info.network = NetworkLink{3, "\\\\server\\share", "Z:", 0x20000};
  info.commonPathSuffix = "dir\\file.doc";
  link.linkInfo = info;
  auto back = parseShellLink(serializeShellLink(link));
  ASSERT_TRUE(back && back->linkInfo && back->linkInfo->network);
  EXPECT_EQ(back->linkInfo->network->deviceName, "Z:");
  EXPECT_EQ(back->linkInfo->network->providerType, 0x20000u);
  EXPECT_EQ(back->targetPath(), "\\\\server\\share\\dir\\file.doc");
}

TEST(ShellLink, NetworkLinkOfAUncPath) {
  // Server and share become the network name, and what follows the share becomes the suffix. There
  // is no ID list, so LinkInfo alone carries the target.
  ShellLink link = makeNetworkLink("\\\\nas\\Public\\Tools\\backup.exe");
  EXPECT_FALSE(link.idList);
  auto back = parseShellLink(serializeShellLink(link));
  ASSERT_TRUE(back && back->linkInfo && back->linkInfo->network);
  EXPECT_EQ(back->linkInfo->network->netName, "\\\\nas\\Public");
  EXPECT_EQ(back->linkInfo->commonPathSuffix, "Tools\\backup.exe");
  EXPECT_EQ(back->targetPath(), "\\\\nas\\Public\\Tools\\backup.exe");
  // A bare share has an empty suffix and must not gain a trailing backslash.
  EXPECT_EQ(makeNetworkLink("\\\\nas\\Public").targetPath(), "\\\\nas\\Public");
}

TEST(ShellLink, RelativePathsFromTheLinkFolder) {
  struct Case {
    const char* folder;
    const char* target;
    std::optional<std::string> relative;
  };
  const Case cases[] = {
      {"C:\\Users\\User\\Desktop", "C:\\Users\\User\\Desktop\\a.exe", ".\\a.exe"},
      {"C:\\Users\\User\\Desktop", "C:\\Program Files\\App\\a.exe",
       "..\\..\\..\\Program Files\\App\\a.exe"},
      {"C:\\users\\USER\\Desktop", "C:\\Users\\User\\Documents\\b.doc", "..\\Documents\\b.doc"},
      {"C:\\", "C:\\a.exe", ".\\a.exe"},
      {"C:\\Tools", "C:\\a.exe", "..\\a.exe"},
      {"C:\\Tools\\a.exe", "C:\\Tools\\a.exe\\x", ".\\x"},
      {"C:\\Users", "D:\\a.exe", std::nullopt},
      {"C:\\Users", "\\\\server\\share\\a.exe", std::nullopt},
      {"C:\\Users", "C:\\", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relativeLinkPath(c.folder, c.target), c.relative) << c.folder << " " << c.target;
  }
}

TEST(ShellLink, RetargetChangesWhereTheLinkPointsOnly) {
  ShellLink link = sampleLink();
  link.hotKey = 0x0652;  // Ctrl+Alt+R
  link.flags |= linkflag::RunAsUser;
  link.setEnvironmentPath({"%ProgramFiles%\\App\\app.exe", "%ProgramFiles%\\App\\app.exe"});
  link.setIconEnvironmentPath({"", "%SystemRoot%\\icon.ico"});
  link.setTracker(TrackerData{"desktop", {}, {}, {}, {}});
  link.setKnownFolder({{}, 14});
  link.setSpecialFolder({0x26, 14});
  link.setBlock(blocksig::VistaAndAboveIDList, std::string("\x04\x00\x00\x00", 4));
  link.setBlock(blocksig::PropertyStore, std::string("\x01\x02\x03", 3));
  link.setBlock(blocksig::Console, std::string(196, '\x07'));

  // Drive, depth, size, attributes and volume serial all differ from the sample's, so a value left
  // over from the old target cannot pass unnoticed.
  std::vector<PathComponent> parts{{"Tools", true, 0, 0x10, kTime, kTime, kTime},
                                   {"new.exe", false, 777, 0x21, kTime, kTime, kTime}};
  VolumeId volume;
  volume.serial = 0xBEEF;
  const ShellLink target = makeFileLink('D', parts, volume);
  // Taken before the call because retargetShellLink changes the link in place. The list of blocks
  // expected to stay is drawn from these bytes further down.
  const std::string before = serializeShellLink(link);
  retargetShellLink(link, target, std::string("..\\..\\Tools\\new.exe"));

  auto back = parseShellLink(serializeShellLink(link));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->targetPath(), "D:\\Tools\\new.exe");
  EXPECT_EQ(idListPath(*back->idList), "D:\\Tools\\new.exe");
  EXPECT_EQ(back->linkInfo->volume->serial, 0xBEEFu);
  EXPECT_EQ(back->fileSize, 777u);
  EXPECT_EQ(back->fileAttributes, 0x21u);
  EXPECT_EQ(back->relativePath, "..\\..\\Tools\\new.exe");
  // What the link does and shows stays.
  EXPECT_EQ(back->name, "My app");
  EXPECT_EQ(back->arguments, "-x \"y\"");
  EXPECT_EQ(back->workingDir, "C:\\Program Files\\App");
  EXPECT_EQ(back->iconLocation, "C:\\Program Files\\App\\app.exe");
  EXPECT_EQ(back->iconIndex, 2);
  EXPECT_EQ(back->showCommand, kShowMinNoActive);
  EXPECT_EQ(back->hotKey, 0x0652);
  EXPECT_NE(back->flags & linkflag::RunAsUser, 0u);
  // The blocks that locate the old target go; the others stay byte for byte, in order.
  EXPECT_FALSE(back->tracker());
  EXPECT_FALSE(back->knownFolder());
  EXPECT_FALSE(back->specialFolder());
  EXPECT_FALSE(back->findBlock(blocksig::VistaAndAboveIDList));
  auto original = parseShellLink(before);
  ASSERT_TRUE(original);
  // Eight blocks were set above. Four kinds are filtered out here, which leaves four to compare.
  std::vector<ExtraDataBlock> kept;
  for (const ExtraDataBlock& b : original->extraData) {
    if (b.signature != blocksig::Tracker && b.signature != blocksig::KnownFolder &&
        b.signature != blocksig::SpecialFolder && b.signature != blocksig::VistaAndAboveIDList) {
      kept.push_back(b);
    }
  }
  // Has to be fatal: the loop below indexes both lists by the same number.
  ASSERT_EQ(back->extraData.size(), kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(back->extraData[i].signature, kept[i].signature) << i;
    EXPECT_EQ(back->extraData[i].data, kept[i].data) << i;
  }

  // A link without a relative path gets none; nullopt drops one.
  ShellLink plain = sampleLink();
  // Having a relative path is a property of the link being changed. The value passed in replaces
  // one that exists but never adds one.
  plain.relativePath.reset();
  retargetShellLink(plain, target, std::string(".\\new.exe"));
  EXPECT_FALSE(plain.relativePath);
  ShellLink relative = sampleLink();
  retargetShellLink(relative, target, std::nullopt);
  EXPECT_FALSE(relative.relativePath);
}

TEST(ShellLink, DamagedBytesAreRefused) {
  std::string good = serializeShellLink(sampleLink());
  // Every truncation either parses or fails cleanly (the sanitizers watch the reads).
  for (size_t n = 0; n < good.size(); ++n) (void)parseShellLink(good.substr(0, n));
  // The header takes 0x4C bytes, so this is one byte short of it.
  EXPECT_FALSE(parseShellLink(good.substr(0, 0x4B)));

  struct Case {
    const char* what;
    size_t offset;
    std::string bytes;
  };
  // The ID list follows the header directly and starts with its own size in two bytes, low byte
  // first. LinkInfo begins after those two bytes and the list, so its place depends on the sample
  // and is computed, not fixed.
  const size_t idListAt = 0x4C;
  // The cast to uint8_t matters where char is signed: a byte of 0x80 or more would turn negative
  // and spoil the sum.
  const size_t idListSize = static_cast<uint8_t>(good[idListAt]) |
                            (static_cast<size_t>(static_cast<uint8_t>(good[idListAt + 1])) << 8);
  const size_t linkInfoAt = idListAt + 2 + idListSize;
  // Each case overwrites one little-endian field and leaves the rest intact. The sizes and offsets
  // are far larger than what follows them: F0 7F reads as 0x7FF0 and F0 0F as 0x0FF0, which would
  // point a careless reader outside the link.
  const Case cases[] = {
      {"header size", 0, std::string("\x4D", 1)},
      {"class id", 4, std::string("\x02", 1)},
      {"ID list size", idListAt, std::string("\xFF\xFF", 2)},
      {"first item size", idListAt + 2, std::string("\xF0\x7F", 2)},
      {"LinkInfo size", linkInfoAt, std::string("\xFF\xFF\x00\x00", 4)},
      {"LinkInfo header size", linkInfoAt + 4, std::string("\xFF\x00\x00\x00", 4)},
      {"VolumeID offset", linkInfoAt + 12, std::string("\xF0\x0F\x00\x00", 4)},
      {"local base path offset", linkInfoAt + 16, std::string("\xF0\x0F\x00\x00", 4)},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    bad.replace(c.offset, c.bytes.size(), c.bytes);
    std::string error;
    EXPECT_FALSE(parseShellLink(bad, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }

  // A string count beyond the end and an extra block beyond the end.
  ShellLink onlyName;
  // This link has no ID list or LinkInfo, so the name's character count sits right after the
  // header. It changes from 3 to 0x50, or 80 characters, far more than the bytes left.
  onlyName.name = "abc";
  std::string s = serializeShellLink(onlyName);
  s[0x4C] = '\x50';
  EXPECT_FALSE(parseShellLink(s));
  ShellLink withBlock;
  // Without strings the first extra block takes the place after the header, and its size comes
  // first. The block is 16 bytes long but now claims 64.
  withBlock.setSpecialFolder({1, 2});
  s = serializeShellLink(withBlock);
  s[0x4C] = '\x40';
  EXPECT_FALSE(parseShellLink(s));
  // A link without the terminal block still reads.
  s = serializeShellLink(withBlock);
  // The last four bytes are the zero size that ends the list of blocks. Without them the end of
  // the bytes ends it.
  s.resize(s.size() - 4);
  EXPECT_TRUE(parseShellLink(s));
}

// A listing reads only a link's target and arguments, but refuses exactly what the whole parse
// refuses, and names the same target: LinkInfo's path, else the ID list's, else the environment
// block's.
TEST(ShellLink, TargetAndArgumentsAgreeWithTheWholeParse) {
  // Six copies of the sample, each then changed so that its target comes from another source or
  // its strings take another form. The expected paths below are in the same order.
  std::vector<ShellLink> links(6, sampleLink());
  links[1].linkInfo.reset();              // the ID list names the target
  links[2].linkInfo->localBasePath = "";  // a LinkInfo that names nothing: the ID list again
  links[3].linkInfo.reset();
  links[3].idList.reset();
  links[3].setEnvironmentPath({"%ProgramFiles%\\App\\app.exe", "%ProgramFiles%\\App\\app.exe"});
  // A block of another kind stands behind the environment block, so the light reader has to pick
  // the right one by its signature.
  links[3].setSpecialFolder({0x26, 14});
  links[4] = makeNetworkLink("\\\\nas\\Public\\Tools\\backup.exe");
  links[4].unicode = false;
  links[4].arguments = "/quiet";
  links[5].arguments.reset();
  const char* const expected[] = {
      "C:\\Program Files\\App\\app.exe",    "C:\\Program Files\\App\\app.exe",
      "C:\\Program Files\\App\\app.exe",    "%ProgramFiles%\\App\\app.exe",
      "\\\\nas\\Public\\Tools\\backup.exe", "C:\\Program Files\\App\\app.exe"};
  // Compares the two parsers with each other and not with fixed values, so it also serves damaged
  // bytes whose right answer is not known beforehand. The assertion leaves just the lambda, and
  // when both refuse the bytes there is nothing further to compare.
  const auto agree = [](const std::string& bytes, const char* what) {
    auto whole = parseShellLink(bytes);
    auto target = parseShellLinkTarget(bytes);
    ASSERT_EQ(whole.has_value(), target.has_value()) << what;
    if (!whole) return;
    EXPECT_EQ(target->path, whole->targetPath()) << what;
    EXPECT_EQ(target->arguments, whole->arguments.value_or("")) << what;
  };
  for (size_t i = 0; i < links.size(); ++i) {
    const std::string good = serializeShellLink(links[i]);
    auto target = parseShellLinkTarget(good);
    ASSERT_TRUE(target) << i;
    EXPECT_EQ(target->path, expected[i]) << i;
    // A link without arguments gives an empty string here, while the whole parser keeps an empty
    // optional.
    EXPECT_EQ(target->arguments, links[i].arguments.value_or("")) << i;
    // Every truncation and every byte made 0xFF or 0x00 gives the same answer both ways.
    for (size_t n = 0; n < good.size(); ++n) agree(good.substr(0, n), "truncated");
    // Covers each size, offset, count and flag byte at both extremes without having to know where
    // they are. The work grows with the square of the link's length, so the samples should stay
    // small.
    for (size_t at = 0; at < good.size(); ++at) {
      for (char value : {'\xFF', '\0'}) {
        std::string bad = good;
        bad[at] = value;
        agree(bad, "changed byte");
      }
    }
  }
}

// A link listed in its folder is read relative to the folder: a regular file only, into a buffer
// that serves every link in turn.
TEST(ShellLink, TargetOfALinkInAnOpenFolder) {
  test::TempDir dir;
  ShellLink longer = sampleLink();
  // The 600 characters make this file much larger than app.lnk. It is read first, so the buffer
  // still holds its bytes when the shorter link arrives, and none of them may count as part of
  // that link.
  longer.name = std::string(600, 'n');
  ASSERT_FALSE(writeShellLinkFile(dir / "long.lnk", longer));
  ASSERT_FALSE(writeShellLinkFile(dir / "app.lnk", sampleLink()));
  {
    // Written with plain stdio, since writeShellLinkFile produces well-formed links.
    std::FILE* f = std::fopen((dir / "broken.lnk").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a link", f);
    std::fclose(f);
  }
  // A plain open for reading waits until a pipe gets a writer. None ever comes here, so a reader
  // that did so would hang the test.
  ASSERT_EQ(::mkfifo((dir / "piped.lnk").c_str(), 0600), 0);
  // Points at a link that reads well, so following it would succeed. The refusal can come from the
  // symbolic link alone.
  std::filesystem::create_symlink(dir / "app.lnk", dir / "pointer.lnk");
  std::filesystem::create_directory(dir / "folder.lnk");
  // The names below are looked up relative to this descriptor, which has to stay open until the
  // last of them is read.
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  std::string buffer;
  for (const char* name : {"long.lnk", "app.lnk"}) {
    auto target = readShellLinkTargetAt(folder, name, buffer);
    ASSERT_TRUE(target) << name;
    EXPECT_EQ(target->path, "C:\\Program Files\\App\\app.exe") << name;
    EXPECT_EQ(target->arguments, "-x \"y\"") << name;
  }
  // Neither read as a link: a damaged file, a pipe without a writer (not waited on), a symbolic
  // link (not followed), a folder, a name that is not there.
  for (const char* name : {"broken.lnk", "piped.lnk", "pointer.lnk", "folder.lnk", "gone.lnk"})
    EXPECT_FALSE(readShellLinkTargetAt(folder, name, buffer)) << name;
  ::close(folder);
}

TEST(ShellLink, DosDateTimes) {
  EXPECT_EQ(fileTimeFromDosDateTime(dosDateTimeFromFileTime(kTime)), kTime);
  // Zero stands for no time in both forms and has to map to zero, not to the first day either form
  // can express.
  EXPECT_EQ(dosDateTimeFromFileTime(0), 0u);
  EXPECT_EQ(fileTimeFromDosDateTime(0), 0u);
  // One hex digit short, and below it a letter where the first hyphen belongs: the length and the
  // separators are both checked.
  EXPECT_FALSE(guidFromString("{905E63B6-C1BF-494E-B29C-65B732D3D21}"));
  EXPECT_FALSE(guidFromString("{905E63B6xC1BF-494E-B29C-65B732D3D21A}"));
}

}  // namespace
}  // namespace nimbrel::platform::shell
