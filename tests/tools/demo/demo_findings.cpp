/*
 * Runs outside programs with their output captured, reads the findings table from
 * docs/demo-machine.md and tests its rows against a demo machine. A row goes from findingsTable to
 * expectFinding, which branches on the row's kind. File, registry, certificate and link rows use
 * the platform layer and need a current machine; process and state rows use the JSON passed in;
 * image rows find a disk image through the drive table and examine it with outside tools or the
 * FAT chain reader. An unknown kind or image fact counts as a failure, so a misspelled row cannot
 * pass unnoticed.
 */
#include "demo_findings.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/shell/shell_link.h"
#include "platform/text.h"
#include "platform/trust/certificate_store.h"
#include "platform/trust/system_store.h"
#include "platform/winpath.h"
#include "support/test_support.h"
#include "tools/demo/demo_machine.h"

// POSIX leaves this declaration to the program. It hands the child this process's environment.
extern char** environ;

namespace nimbrel::demo::test {

namespace fs = std::filesystem;
using namespace nimbrel::platform;
using nimbrel::test::readFile;
using nimbrel::test::sourceDir;

namespace {

// The reason for a failed read is dropped; the caller sees just an empty optional.
std::optional<std::string> readWinFile(std::string_view path) {
  std::error_code ec;
  return readWholeFile(path, ec);
}

std::vector<uint32_t> chainOf(const fs::path& image, const std::string& name83) {
  return fat32RootFileChain(image, name83);
}

}  // namespace

// The child gets one pipe as stdin and one as stdout. The parent closes its copies of the child's
// ends, sends the input, reads until the output ends and then collects the exit status. args must
// hold at least the program's name.
RunResult runProgram(const std::vector<std::string>& args, const std::string& input,
                     bool separateErrors) {
  RunResult r;
  int out[2];
  int in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return r;
  // Kept-apart errors go to a file: reading two pipes one after the other could block.
  std::string errorFile = (fs::temp_directory_path() / "nimbrel-stderr-XXXXXX").string();
  // mkstemp writes the final name into the string itself, so the string has to be modifiable.
  int errors = separateErrors ? mkstemp(errorFile.data()) : -1;
  // The open descriptor keeps the file usable after its name is removed, so nothing stays behind
  // in the temporary folder.
  if (errors >= 0) unlink(errorFile.c_str());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Without a separate error file, whether not asked for or not created, stderr joins stdout in
  // the same pipe.
  posix_spawn_file_actions_adddup2(&fa, errors >= 0 ? errors : out[1], 2);
  // If the child kept the write end of its own stdin open, it would never see the end of its
  // input.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which outlive the call; the null pointer added
  // afterwards ends the list.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // A bare name such as "fsck.fat" is looked up in PATH, while a name with a slash is used as it
  // is.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // The read loop below ends when no write end is left open, so the parent's own copy has to go
  // first.
  close(out[1]);
  if (rc == 0 && !input.empty()) {
    ssize_t w = write(in[1], input.data(), input.size());
    (void)w;
  }
  close(in[1]);
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Waiting comes after reading, because a child blocked on a full pipe would not exit. A program
  // that could not be started or that a signal ended leaves the status at -1, which no exit code
  // (0 to 255) can equal.
  if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  if (errors >= 0) {
    // The child wrote through the same open file, so the shared position stands at the end of its
    // text.
    lseek(errors, 0, SEEK_SET);
    while ((n = read(errors, buf, sizeof buf)) > 0) r.errors.append(buf, static_cast<size_t>(n));
    close(errors);
  }
  return r;
}

RunResult runCheck(const fs::path& root, const std::string& check, bool repair) {
  std::vector<std::string> args = {
      (nimbrel::test::binaryDir() / "src/tools/demo/nimbrel-check").string()};
  if (repair) args.push_back("--repair");
  // The name is passed as one argument without a shell, so the blank in "system clutter" needs no
  // quoting.
  args.push_back(check);
  args.push_back(root.string());
  return runProgram(args, {}, true);
}

std::vector<Finding> findingsTable(std::string_view section) {
  std::istringstream in(readFile(sourceDir() / "docs" / "demo-machine.md"));
  std::vector<Finding> rows;
  std::string line;
  bool inSection = section.empty();
  bool inTable = false;
  while (std::getline(in, line)) {
    if (!inSection) {
      // The heading has to match to the end of the line. If none does, the result is empty.
      inSection = line == "## " + std::string(section);
      continue;
    }
    if (line.rfind("| Check | Kind |", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable || line.rfind("|---", 0) == 0) continue;
    // The first line after the table that is not a row ends the search, so later tables are not
    // read.
    if (line.rfind("| ", 0) != 0) break;
    std::vector<std::string> cells;
    std::string cur;
    // Starting at 1 skips the leading bar. A cell is stored when its closing bar is reached, so "|
    // a | b |" gives "a" and "b".
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '|') {
        cells.emplace_back(trimBlanks(cur));
        cur.clear();
      } else {
        cur += line[i];
      }
    }
    // A row with another number of cells is left out, which is why the callers check how many rows
    // they got.
    if (cells.size() == 5) rows.push_back({cells[0], cells[1], cells[2], cells[3], cells[4]});
  }
  return rows;
}

std::optional<RegValue> registryValue(std::string_view keyPath, std::string_view name) {
  HKEY root = 0;
  std::string_view rest;
  // Both accepted prefixes are five characters long, backslash included. Another root gives an
  // empty result, the same as a missing key or value.
  if (keyPath.rfind("HKLM\\", 0) == 0) {
    root = HKEY_LOCAL_MACHINE;
    rest = keyPath.substr(5);
  } else if (keyPath.rfind("HKCU\\", 0) == 0) {
    root = HKEY_CURRENT_USER;
    rest = keyPath.substr(5);
  } else {
    return std::nullopt;
  }
  HKEY key = 0;
  if (regOpenKey(root, rest, 0, keyaccess::Read | keyaccess::Wow64_64Key, &key) != 0)
    return std::nullopt;
  RegKeyHandle handle(key);
  RegValue v;
  if (regQueryValue(key, name, v) != 0) return std::nullopt;
  return v;
}

std::string valueText(const RegValue& v) {
  // The data is little-endian: the bytes 02 00 00 00 give "dword:2". The inner cast to uint8_t
  // keeps a byte of 0x80 or more from being sign-extended into the higher bits.
  if (v.type == regtype::Dword && v.data.size() == 4) {
    uint32_t n = 0;
    for (size_t i = 0; i < 4; ++i)
      n |= static_cast<uint32_t>(static_cast<uint8_t>(v.data[i])) << (8 * i);
    return "dword:" + std::to_string(n);
  }
  // Every other type is read as UTF-16 text. Registry strings usually store their terminator,
  // which is cut off so that the text can equal a table cell.
  std::string s = utf16leToUtf8(reinterpret_cast<const uint8_t*>(v.data.data()), v.data.size());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// A new run starts where a cluster does not directly follow the one before: 3, 4, 5 is one run, 3,
// 5 is two, and an empty chain has none.
size_t fragments(const std::vector<uint32_t>& chain) {
  size_t n = chain.empty() ? 0 : 1;
  for (size_t i = 1; i < chain.size(); ++i)
    if (chain[i] != chain[i - 1] + 1) ++n;
  return n;
}

namespace {

//! The subjects' common names of the certificates of one store location ("HKCU\<store>" or
//! "HKLM\<store>").
std::vector<std::string> storeCommonNames(const std::string& where) {
  const bool machine = where.rfind("HKLM", 0) == 0;
  const trust::StoreKey key = trust::storeKeyOf(
      machine ? trust::StoreLocation::LocalMachine : trust::StoreLocation::CurrentUser,
      where.substr(5));
  std::vector<std::string> names;
  RegKeyHandle folder;
  // A store without this key has no names, so a "nocertificate" row holds for it and a
  // "certificate" row fails.
  if (regOpenKey(key.root, key.path + "\\Certificates", 0, keyaccess::Read | keyaccess::Wow64_64Key,
                 folder.put()) != 0)
    return names;
  std::vector<std::string> thumbprints;
  regEnumKeys(folder.get(), thumbprints);
  for (const std::string& thumbprint : thumbprints) {
    RegKeyHandle element;
    if (regOpenKey(folder.get(), thumbprint, 0, keyaccess::Read | keyaccess::Wow64_64Key,
                   element.put()) != 0)
      continue;
    RegValue blob;
    if (regQueryValue(element.get(), "Blob", blob) != 0) continue;
    // The blob is a series of properties, and the certificate itself is one of them. An entry
    // without it, or one that does not parse, is passed over.
    auto der = trust::serializedProperty(blob.data, trust::kCertPropCertificate);
    auto cert = der ? trust::X509Certificate::fromDer(*der) : std::nullopt;
    if (!cert) continue;
    for (const std::string& cn :
         trust::X509Certificate::values(cert->subject(), trust::NameAttribute::CommonName))
      names.push_back(cn);
  }
  return names;
}

}  // namespace

// A failed ASSERT leaves just this function, so a caller looping over the table still gets to the
// rows that follow.
void expectFinding(const Finding& f, const fs::path& root, const nlohmann::json& state) {
  SCOPED_TRACE(f.check + " | " + f.kind + " | " + f.where + " | " + f.expect);
  if (f.kind == "file") {
    EXPECT_TRUE(fileExists(f.where));
  } else if (f.kind == "missing") {
    EXPECT_FALSE(pathExists(f.where));
  } else if (f.kind == "dir") {
    EXPECT_TRUE(directoryExists(f.where));
  } else if (f.kind == "contains") {
    auto text = readWinFile(f.where);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(f.expect), std::string::npos);
  } else if (f.kind == "value" || f.kind == "novalue") {
    // The cell is split at its first equals sign, so the data may contain more of them:
    // "Start=dword:2" gives the name "Start" and the data "dword:2".
    size_t eq = f.expect.find('=');
    std::string name = f.kind == "value" ? f.expect.substr(0, eq) : f.expect;
    auto v = registryValue(f.where, name);
    if (f.kind == "novalue") {
      // An empty result could also mean that the key is missing, so the key is opened separately
      // below.
      EXPECT_FALSE(v);
      // the key itself is there
      HKEY k = 0;
      EXPECT_EQ(regOpenKey(f.where.rfind("HKLM", 0) == 0 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                           f.where.substr(5), 0, keyaccess::Read | keyaccess::Wow64_64Key, &k),
                0);
      RegKeyHandle h(k);
    } else {
      // Without an equals sign eq + 1 would wrap to 0 and the whole cell would be compared as
      // data.
      ASSERT_NE(eq, std::string::npos);
      ASSERT_TRUE(v);
      EXPECT_EQ(valueText(*v), f.expect.substr(eq + 1));
    }
  } else if (f.kind == "certificate" || f.kind == "nocertificate") {
    const std::vector<std::string> names = storeCommonNames(f.where);
    // One comparison serves both kinds: the name must be found for "certificate" and must be
    // absent for "nocertificate".
    EXPECT_EQ(std::find(names.begin(), names.end(), f.expect) != names.end(),
              f.kind == "certificate");
  } else if (f.kind == "nokey") {
    HKEY k = 0;
    EXPECT_NE(regOpenKey(f.where.rfind("HKLM", 0) == 0 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                         f.where.substr(5), 0, keyaccess::Read | keyaccess::Wow64_64Key, &k),
              0);
    RegKeyHandle h(k);
  } else if (f.kind == "lnk" || f.kind == "lnk-broken") {
    auto path = toLinuxPath(f.where);
    ASSERT_TRUE(path);
    auto link = shell::readShellLinkFile(*path);
    ASSERT_TRUE(link);
    EXPECT_TRUE(iequals(link->targetPath(), f.expect)) << link->targetPath();
    // A broken link still has to parse and name the expected target; what differs is that nothing
    // exists there.
    EXPECT_EQ(pathExists(f.expect), f.kind == "lnk");
  } else if (f.kind == "process") {
    // Every process of that image name (the last part of its path) has that working set.
    size_t found = 0;
    // Counting the matches keeps a row from passing when no process has that name.
    for (const nlohmann::json& p : state.value("processes", nlohmann::json::array())) {
      if (!iequals(winFileName(p.value("imagePath", "")), f.where)) continue;
      ++found;
      EXPECT_EQ(std::to_string(p.value("workingSet", uint64_t{0})), f.expect) << p.dump();
    }
    EXPECT_GT(found, 0u) << "no such process";
  } else if (f.kind == "noprocess") {
    // No process of that image name runs.
    for (const nlohmann::json& p : state.value("processes", nlohmann::json::array()))
      EXPECT_FALSE(iequals(winFileName(p.value("imagePath", "")), f.where)) << p.dump();
  } else if (f.kind == "state") {
    // where is a JSON pointer: "/openFiles/0/pid" would name the first open file's process. It is
    // tested first because at() throws on a missing member. dump() keeps the quotes around a
    // string, so the table must have them too.
    ASSERT_TRUE(state.contains(nlohmann::json::json_pointer(f.where)));
    EXPECT_EQ(state.at(nlohmann::json::json_pointer(f.where)).dump(), f.expect);
  } else if (f.kind == "image") {
    // "<letter>: <fact>": the image the drive table names for that drive.
    ASSERT_GE(f.where.size(), 4u);
    ASSERT_EQ(f.where[1], ':') << f.where;
    // The stream stays in use after the fact is read: in "D: fragmented 2" the number is taken
    // from it further down.
    std::istringstream words(f.where.substr(2));
    std::string fact;
    words >> fact;
    // The state passed in may lack the drive table, in which case the machine.json under root
    // supplies it.
    const nlohmann::json drives = state.contains("drives")
                                      ? state["drives"]
                                      : nlohmann::json::parse(readFile(root / "machine.json"))
                                            .value("drives", nlohmann::json::array());
    const nlohmann::json* row = nullptr;
    for (const nlohmann::json& d : drives)
      if (iequals(d.value("letter", ""), f.where.substr(0, 1))) row = &d;
    ASSERT_TRUE(row && !row->value("image", "").empty()) << f.where << ": no image in the table";
    const fs::path image = root / row->value("image", "");
    const bool ntfs = row->value("fileSystem", "") == "NTFS";
    if (fact == "fragmented") {
      // The file (an 8.3 name in the root of a FAT image, a path in an NTFS one) and its count.
      size_t count = 0;
      words >> count;
      // ntfsinfo counts the fragments of an NTFS file; for FAT they are counted from the file's
      // cluster chain.
      if (ntfs) {
        auto r = runProgram({"ntfsinfo", "-v", "-F", f.expect, image.string()});
        static const std::regex runs("Total runs: [0-9]+ \\(fragments: ([0-9]+)\\)");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.output, m, runs)) << r.output;
        EXPECT_EQ(std::stoul(m[1]), count) << f.expect;
      } else {
        EXPECT_EQ(fragments(chainOf(image, f.expect)), count) << f.expect;
      }
    } else if (fact == "clean") {
      // With -n both tools report without changing the image, so later rows still see the same
      // one.
      auto r = ntfs ? runProgram({"ntfsfix", "-n", image.string()})
                    : runProgram({"fsck.fat", "-n", image.string()});
      EXPECT_EQ(r.status, 0) << r.output;
    } else if (fact == "lost" || fact == "dirty") {
      auto r = runProgram({"fsck.fat", "-n", image.string()});
      // fsck.fat exits with 1 when it has found errors that can be repaired.
      EXPECT_EQ(r.status, 1) << r.output;
      if (fact == "lost") {
        // The cell holds the first lost cluster and the number of them; the tool's message is
        // matched on the number.
        std::istringstream numbers(f.expect);
        uint32_t first = 0, count = 0;
        numbers >> first >> count;
        EXPECT_NE(r.output.find("Reclaimed " + std::to_string(count) + " unused clusters"),
                  std::string::npos)
            << r.output;
        // A name that is not in the root has to give an empty chain. It is written in directory
        // form, eleven characters with the padding blank and without a dot.
        EXPECT_TRUE(chainOf(image, "NOSUCHFILE ").empty());
      } else {
        EXPECT_NE(r.output.find("Dirty bit is set"), std::string::npos) << r.output;
      }
    } else {
      ADD_FAILURE() << "unknown image finding";
    }
  } else {
    ADD_FAILURE() << "unknown kind";
  }
}

}  // namespace nimbrel::demo::test
