// The startup entries of the demo machine (Windows 7 and XP) against a peer: the Run keys,
// KnownDLLs, Winlogon and the services as hivex reads them from the committed hive files (the
// 32-bit view's paths on Windows 7), the Startup folders as a directory listing. Only what the
// sources skip by rule differs.
#include <hivex.h>

#include <map>
#include <set>

#include "platform/text.h"
#include "platform/winpath.h"
#include "startup_support.h"
#include "tools/demo/demo_machine.h"
#include "tools/startup/talvoStartupItemsFiles.h"
#include "tools/startup/talvoStartupItemsRegistry.h"
#include "tools/startup/talvoStartupItemsServices.h"
#include "tools/startup/talvoStartupItemsWinlogon.h"
#include "tools/startup/talvoStartupSources.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

//! A hive file read through hivex.
class Hive {
 public:
  // On failure hivex_open returns null, so callers must check ok() before reading: the lookups use
  // the handle unchecked.
  explicit Hive(const fs::path& file) : h_(hivex_open(file.c_str(), 0)) {}
  ~Hive() {
    if (h_) hivex_close(h_);
  }
  // A copy would share the handle, and both destructors would close it.
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;
  bool ok() const { return h_ != nullptr; }

  // Walks from the root one path component at a time. For "A\B" it looks up A, moves to offset 2,
  // looks up B and stops at offset 4. A missing key gives 0, which ends the loop and is returned;
  // an empty path gives the root.
  hive_node_h node(const std::string& path) const {
    hive_node_h n = hivex_root(h_);
    size_t from = 0;
    while (n && from < path.size()) {
      size_t end = path.find('\\', from);
      if (end == std::string::npos) end = path.size();
      n = hivex_node_get_child(h_, n, path.substr(from, end - from).c_str());
      from = end + 1;
    }
    return n;
  }
  //! Name to text of the string values of a key (the others left out).
  std::map<std::string, std::string> strings(const std::string& path) const {
    std::map<std::string, std::string> out;
    hive_node_h n = node(path);
    if (!n) return out;
    // hivex returns a zero-terminated array that the caller must free, or null on error, hence the
    // double condition in the loop.
    hive_value_h* values = hivex_node_values(h_, n);
    for (hive_value_h* v = values; v && *v; ++v) {
      hive_type t;
      size_t len = 0;
      if (hivex_value_type(h_, *v, &t, &len) != 0 ||
          (t != hive_t_string && t != hive_t_expand_string))
        continue;
      char* key = hivex_value_key(h_, *v);
      char* text = hivex_value_string(h_, *v);
      // Either text is null if hivex cannot convert it; such a value is left out, and free accepts
      // the null.
      if (key && text) out[key] = text;
      free(key);
      free(text);
    }
    free(values);
    return out;
  }
  //! The names of the subkeys whose DWORD "Type" has one of the bits.
  std::set<std::string> servicesOfType(const std::string& path, int32_t bits) const {
    std::set<std::string> out;
    hive_node_h n = node(path);
    if (!n) return out;
    hive_node_h* children = hivex_node_children(h_, n);
    for (hive_node_h* c = children; c && *c; ++c) {
      hive_value_h type = hivex_node_get_value(h_, *c, "Type");
      if (!type) continue;
      int32_t t = hivex_value_dword(h_, type);
      char* name = hivex_node_name(h_, *c);
      // One common bit is enough: with bits 0x30, a type of 0x110 is taken for its 0x10, while 0x2
      // is not.
      if ((t & bits) != 0 && name) out.insert(name);
      free(name);
    }
    free(children);
    return out;
  }

 private:
  hive_h* h_;
};

// The path is either empty or ends in a backslash, so a test can put it directly in front of a
// key's path.
struct Variant {
  demo::Variant variant;
  const char* software;  // the SOFTWARE hive's path of what the program sees as SOFTWARE
};

// Builds a demo machine for the variant, makes it the current one and scans it once; the tests
// then compare the collected items with what an independent reader finds in the same files.
class DemoPeerTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    demo::MakeOptions options;
    options.variant = GetParam().variant;
    options.plantDamage = false;
    // A fatal failure here leaves SetUp before the machine is opened, and googletest then skips
    // the test body.
    ASSERT_TRUE(demo::makeDemoMachine(dir_ / "machine", options));
    // This has to come before the scan and the drive lookup, since both work on the current
    // machine.
    platform::Machine::setCurrent(platform::Machine::open(dir_ / "machine"));
    InitFoundation();
    drive_ = platform::Machine::current()->driveFolder('C');
    // The scan hands over ownership of each item. The items stay in items_ for the whole test, and
    // the flag is left untouched.
    ScanAllStartupSources([&](std::unique_ptr<TtalvoStartupItemBase> item, bool&) {
      items_.push_back(std::move(item));
    });
  }
  // The current machine is process-wide and refers to files under dir_, so it is let go before the
  // fixture's members are destroyed.
  void TearDown() override { platform::Machine::setCurrent(nullptr); }

  fs::path hive(const std::string& name) const {
    if (name == "NTUSER.DAT") {
      auto profile = platform::toLinuxPath(platform::Machine::current()->state().userProfile);
      return *profile / "NTUSER.DAT";
    }
    return drive_ / "Windows" / "System32" / "config" / name;
  }
  //! Value name to full command line of the entries of one class.
  std::map<std::string, std::string> entriesOf(TtalvoStartupItemClass cls, bool disabled) const {
    // Only for classes derived from TtalvoStartupItemRegistry: the reference cast below throws
    // std::bad_cast for others. Entries with the same value name would collapse into one.
    std::map<std::string, std::string> out;
    for (const auto& i : items_) {
      if (i->ClassType() != cls || i->Has(TtalvoStartupItemStatus::isDisabled) != disabled)
        continue;
      out[dynamic_cast<const TtalvoStartupItemRegistry&>(*i).RegProperName()] =
          i->FileSummary().FullCommandLine();
    }
    return out;
  }
  //! The peer's view of a key: the values a Run key lists (non-empty strings, the skipped names
  //! left out), each parsed as the entries are.
  static std::map<std::string, std::string> peerEntries(const Hive& h, const std::string& key,
                                                        bool skipEmpty) {
    std::map<std::string, std::string> out;
    for (const auto& [name, text] : h.strings(key)) {
      if (name == "talvoDelayModule" || name == "CVNRequiresRestart" || name == "DllDirectory" ||
          name == "BootEventQueryFailed")
        continue;
      // The live keys are read with this on, the copies of disabled entries with it off, so an
      // empty value counts only among the latter.
      if (skipEmpty && platform::trimText(text).empty()) continue;
      // The text goes through the same parser as the entries. The comparison therefore tests which
      // values are read, not whether a command line is split correctly.
      TtalvoFileSummary parsed;
      parsed.SetFullCommandLine(text);
      out[name] = parsed.FullCommandLine();
    }
    return out;
  }

  test::TempDir dir_;
  fs::path drive_;
  test::Items items_;
};

TEST_P(DemoPeerTest, RunKeysKnownLibrariesAndWinlogonAreWhatTheHivesHold) {
  Hive software(hive("SOFTWARE")), user(hive("NTUSER.DAT")), system(hive("SYSTEM"));
  ASSERT_TRUE(software.ok() && user.ok() && system.ok());
  // Applies to the SOFTWARE hive only; paths in the user's hive start with "Software\" and those
  // in SYSTEM with the control set.
  const std::string sw = GetParam().software;
  const std::string run = "Microsoft\\Windows\\CurrentVersion\\";
  // The copies of disabled entries are looked up in the user's hive for all classes, including
  // those whose live key belongs to the local machine.
  const std::string disabled =
      "software\\talvo\\Corvane\\Startup Manager\\Configuration\\Disabled\\Registry\\";
  struct Key {
    TtalvoStartupItemClass cls;
    const Hive* hive;
    std::string path;
  };
  // KnownDLLs is addressed through ControlSet001 because CurrentControlSet is a link that Windows
  // makes at run time and a hive file does not contain it.
  const std::vector<Key> keys = {
      {TtalvoStartupItemCURun::Class(), &user, "Software\\" + run + "Run"},
      {TtalvoStartupItemCURunOnce::Class(), &user, "Software\\" + run + "RunOnce"},
      {TtalvoStartupItemLMRun::Class(), &software, sw + run + "Run"},
      {TtalvoStartupItemLMRunOnce::Class(), &software, sw + run + "RunOnce"},
      {TtalvoStartupItemLMRunOnceEx::Class(), &software, sw + run + "RunOnceEx"},
      {TtalvoStartupItemLMRunServices::Class(), &software, sw + run + "RunServices"},
      {TtalvoStartupItemLMRunServicesOnce::Class(), &software, sw + run + "RunServicesOnce"},
      {TtalvoStartupItemLibraries::Class(), &system,
       "ControlSet001\\Control\\Session Manager\\KnownDLLs"},
  };
  // Two empty maps compare equal, so the number of values is added up and checked after the loop;
  // otherwise a wrong path on both sides could pass.
  size_t compared = 0;
  for (const Key& k : keys) {
    auto peer = peerEntries(*k.hive, k.path, true);
    EXPECT_EQ(entriesOf(k.cls, false), peer) << k.path;
    compared += peer.size();
    const auto& proto = dynamic_cast<const TtalvoStartupItemRegistry&>(k.cls->Proto());
    // The path of a copy is the prefix, the name of the root key and the key's own path, the last
    // two taken from the class's prototype.
    std::string copy = disabled + StartupRootKeyName(proto.GetRootKey()) + proto.GetInternalName();
    EXPECT_EQ(entriesOf(k.cls, true), peerEntries(user, copy, false)) << copy;
  }
  EXPECT_GE(compared, 10u);
  EXPECT_EQ(entriesOf(TtalvoStartupItemLMRun::Class(), true).size(), 1u);  // the demo's copy

  // Winlogon: one entry per value that holds a command line, its commas removed.
  auto winlogon = software.strings(sw + "Microsoft\\Windows NT\\CurrentVersion\\Winlogon");
  for (TtalvoStartupItemClass cls :
       {TtalvoStartupItemWinlogonShell::Class(), TtalvoStartupItemWinlogonUIHost::Class(),
        TtalvoStartupItemWinlogonUserInit::Class()}) {
    std::string name =
        dynamic_cast<const TtalvoStartupItemWinlogon&>(cls->Proto()).GetWinlogonValueName();
    auto listed = entriesOf(cls, false);
    auto it = winlogon.find(name);
    // A missing or empty value must produce no entry, and continuing here also keeps the code
    // below from using the end iterator.
    if (it == winlogon.end() || it->second.empty()) {
      EXPECT_TRUE(listed.empty()) << name;
      continue;
    }
    std::string data = it->second;
    // Every comma goes, not just a last one: "userinit.exe," becomes "userinit.exe", the form in
    // which the entry lists it.
    std::erase(data, ',');
    TtalvoFileSummary parsed;
    parsed.SetFullCommandLine(data);
    EXPECT_EQ(listed, (std::map<std::string, std::string>{{name, parsed.FullCommandLine()}}));
  }
  // Ensures that the loop compared at least one real entry and did not take the empty branch for
  // all the classes.
  EXPECT_EQ(entriesOf(TtalvoStartupItemWinlogonShell::Class(), false).size(), 1u);
}

TEST_P(DemoPeerTest, ServicesFoldersAndMissingPrograms) {
  // The services are the Win32 services of the Services key.
  Hive system(hive("SYSTEM"));
  ASSERT_TRUE(system.ok());
  std::set<std::string> listed;
  for (const auto& i : items_)
    if (auto* s = dynamic_cast<const TtalvoStartupItemServices*>(i.get()))
      listed.insert(s->ServiceName());
  // 0x30 joins the bits 0x10 and 0x20, for services with a process of their own and those sharing
  // one; drivers have lower bits and stay out.
  std::set<std::string> peer = system.servicesOfType("ControlSet001\\Services", 0x30);
  EXPECT_EQ(listed, peer);
  EXPECT_GE(peer.size(), 10u);

  // The Startup folders' entries are the files of the folders.
  for (TtalvoStartupItemClass cls :
       {TtalvoStartupItemUserFolder::Class(), TtalvoStartupItemCommonFolder::Class()}) {
    const auto& proto = dynamic_cast<const TtalvoStartupItemFolder&>(cls->Proto());
    auto folder = platform::toLinuxPath(proto.StartupFolder());
    ASSERT_TRUE(folder);
    std::set<std::string> files;
    // Subfolders are not entered, and desktop.ini, which Windows keeps in such folders for its own
    // use, is no startup entry.
    for (const auto& e : fs::directory_iterator(*folder))
      if (e.is_regular_file() && !platform::iequals(e.path().filename().string(), "desktop.ini"))
        files.insert(e.path().filename().string());
    std::set<std::string> entries, disabled;
    for (const auto& i : items_) {
      // Entries of the class are sorted by status into two sets, as a disabled one is no longer in
      // the folder and would upset the comparison with its files.
      if (i->ClassType() != cls) continue;
      (i->Has(TtalvoStartupItemStatus::isDisabled) ? disabled : entries)
          .insert(platform::winFileName(i->ReferenceField()));
    }
    EXPECT_EQ(entries, files) << proto.StartupFolder();
    EXPECT_FALSE(files.empty());
    // The user's disabled entry waits in the program's own temporary folder.
    EXPECT_EQ(disabled, cls == TtalvoStartupItemUserFolder::Class()
                            ? std::set<std::string>{"Speedy Tray.lnk"}
                            : std::set<std::string>{});
  }

  // An entry whose program is missing is listed as invalid.
  size_t invalid = 0, valid = 0;
  for (const auto& i : items_) {
    if (dynamic_cast<const TtalvoStartupItemServices*>(i.get())) continue;
    // The file is looked up anew here, so the status set during the scan is checked against the
    // machine's files in both directions.
    bool missing = !platform::fileExists(i->FileName());
    EXPECT_EQ(i->Has(TtalvoStartupItemStatus::isInvalid), missing) << i->FileName();
    (missing ? invalid : valid)++;
  }
  // Both kinds must occur. If no path could be resolved, status and lookup would still agree on
  // every item, and only these counts would show it.
  EXPECT_GT(invalid, 0u);
  EXPECT_GT(valid, invalid);
}

TEST_P(DemoPeerTest, TheListingCommandPrintsEveryEntryInItsXmlForm) {
  // The quotes keep a path with spaces together in the shell. Error output is joined to the rest,
  // so it appears in the failure message, and stray text would also reach the XML parser.
  std::string cmd = (test::binaryDir() / "src/tools/startup/nimbrel-startup-items").string() +
                    " '" + (dir_ / "machine").string() + "' 2>&1";
  std::string out;
  // Stays -1 if the command cannot be started, so the check below fails then too; pclose gives 0
  // only for a normal exit with code 0.
  int status = -1;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = pclose(p);
  }
  ASSERT_EQ(status, 0) << out;
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(out.c_str())) << out;
  size_t printed = 0;
  std::set<std::string> sources;
  for (pugi::xml_node item : doc.child("StartupItems").children("Item")) {
    ++printed;
    sources.insert(item.child_value("Source"));
  }
  // The command scans the same machine folder in a process of its own, so its number of items must
  // equal that of the fixture's scan.
  EXPECT_EQ(printed, items_.size());
  EXPECT_TRUE(sources.count("IE: BHO"));
  EXPECT_TRUE(sources.count("Installed Services"));
}

// Each test runs once per variant. On Windows 7 the SOFTWARE keys are read below Wow6432Node, on
// XP directly below the hive's root.
INSTANTIATE_TEST_SUITE_P(Variants, DemoPeerTest,
                         ::testing::Values(Variant{demo::Variant::Win7, "Wow6432Node\\"},
                                           Variant{demo::Variant::WinXP, ""}),
                         [](const ::testing::TestParamInfo<Variant>& p) {
                           // The result becomes part of the test's name, so it must be unique and
                           // made of letters, digits or underscores.
                           return demo::variantName(p.param.variant);
                         });

}  // namespace
}  // namespace nimbrel
