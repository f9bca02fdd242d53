// The real installer on a fresh machine: install, report, start, reinstall, uninstall through the
// installed uninstaller with the survey page, and the machine after a restart, on fresh Windows 7
// and XP demo machines; the refusal to replace a newer program; the removal of an older
// stand-alone installation beside another product of the maker.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "helpers/md5.h"
#include "helpers/talvoFileToolShortcutHelpers.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/current_machine.h"
#include "platform/ipc/named_objects.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry/regf_writer.h"
#include "platform/registry/registry.h"
#include "platform/restart.h"
#include "rvl_test_support.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// A loopback stand-in for the install-report service: answers every request with 200 and keeps
// the request lines.
class ReportPeer {
 public:
  ReportPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReportPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  ReportPeer(const ReportPeer&) = delete;
  ReportPeer& operator=(const ReportPeer&) = delete;

  std::string endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/__svc/installer/record.aspx";
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request.substr(0, request.find("\r\n")));
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(client, answer.data(), answer.size());
      ::close(client);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A running program holds its file locked.
bool stillRunning(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Whether two files hold the same bytes (read in large blocks: the programs are big).
bool sameBytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  while (first && second) {
    first.read(x.data(), static_cast<std::streamsize>(x.size()));
    second.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (first.gcount() != second.gcount() ||
        !std::equal(x.begin(), x.begin() + first.gcount(), y.begin()))
      return false;
  }
  return first.eof() && second.eof();
}

std::map<std::string, std::string> queryOf(const std::string& requestLine) {
  std::map<std::string, std::string> values;
  const auto q = requestLine.find('?');
  const auto end = requestLine.find(' ', q);
  std::istringstream query(requestLine.substr(q + 1, end - q - 1));
  for (std::string pair; std::getline(query, pair, '&');) {
    const auto eq = pair.find('=');
    values[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
  }
  return values;
}

// The folders and keys of the installation on a machine: a 64-bit Windows 7 or a 32-bit XP.
struct Layout {
  std::string programFolder;  // Windows path, with a trailing backslash
  std::string dataFolder;     // the maker's common data folder, Windows path
  std::string programsMenu;   // the common Programs menu, Windows path
  std::string tempFolder;     // the user's temporary folder, Windows path
  std::string software;       // the installer's view of HKLM\Software in the hive
};

Layout layoutOf(const platform::Machine& machine) {
  if (machine.state().os.is64Bit)
    return {R"(C:\Program Files (x86)\talvo\Nimbrel\)", R"(C:\ProgramData\talvo)",
            R"(C:\ProgramData\Microsoft\Windows\Start Menu\Programs)",
            R"(C:\Users\User\AppData\Local\Temp)", "\\Wow6432Node"};
  return {R"(C:\Program Files\talvo\Nimbrel\)",
          R"(C:\Documents and Settings\All Users\Application Data\talvo)",
          R"(C:\Documents and Settings\All Users\Start Menu\Programs)",
          R"(C:\Documents and Settings\User\Local Settings\Temp)", ""};
}

// The rows of the whole run are demo machines made by the demo generator (its variant is the
// row's parameter); the other tests run on the template machine.
class InstallerEndToEnd : public ::testing::TestWithParam<const char*> {
 protected:
  InstallerEndToEnd() {
    configFile_ = dir_ / "installer.json";
    test::writeFile(configFile_, "{\"reportEndpoint\": \"" + peer_.endpoint() +
                                     "\", \"redirectEndpoint\": \"http://127.0.0.1:9/redirect\"}");
  }
  ~InstallerEndToEnd() override { closeCheckupProgram(); }

  void SetUp() override {
    if (::testing::UnitTest::GetInstance()->current_test_info()->value_param() == nullptr) return;
    const fs::path demo = dir_.path() / "demo";
    const auto made = test::runChild(
        {(test::binaryDir() / "src" / "tools" / "demo" / "nimbrel-make-machine").string(),
         "--variant", GetParam(), demo.string()},
        {}, std::chrono::seconds(120));
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    root_ = demo;
    reopenMachine();
  }
  fs::path driveC() const { return root_ / "drives" / "C"; }
  fs::path host(const std::string& windowsPath) {
    return platform::toLinuxPath(windowsPath).value();
  }

  static fs::path installer() {
    return test::binaryDir() / "src" / "products" / "ravelininstall" / "ravelininstall";
  }
  test::ChildResult run(const fs::path& program, std::vector<std::string> args = {}) {
    args.insert(args.begin(), program.string());
    return test::runChild(
        args,
        {{"NIMBREL_MACHINE", root_.string()}, {"NIMBREL_INSTALLER_CONFIG", configFile_.string()}},
        std::chrono::seconds(120));
  }
  // The started checkup program ends through its close event. With waitForStart, it must
  // have started (its single-instance semaphore appears) first.
  bool closeCheckupProgram(bool waitForStart = false) {
    constexpr const char* kSemaphore = "Global\\{5835D87C-99C8-49C9-B674-1610EF226C0B}";
    for (int i = 0; waitForStart && i < 600 && !platform::namedObjectExists(kSemaphore); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!platform::namedObjectExists(kSemaphore)) return !waitForStart;
    // The program may still be starting: the event is signalled again until it has ended.
    for (int i = 0; i < 600 && platform::namedObjectExists(kSemaphore); ++i) {
      if (i % 20 == 0) {
        auto event =
            platform::NamedEvent::openExisting("Global\\{76E666AB-6CCA-4618-B3C9-F689E7B9A6D0}");
        if (event) event->set();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The process ends a moment after it has let go of its semaphore.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return !platform::namedObjectExists(kSemaphore);
  }
  // The registry is read afresh after the programs changed the hives.
  void reopenMachine() { platform::Machine::setCurrent(platform::Machine::open(root_)); }
  bool commandLogged(std::string_view text) {
    for (const auto& entry : platform::readCommandLog())
      if (entry.commandLine.find(text) != std::string::npos) return true;
    return false;
  }
  std::string value(const std::string& key, const std::string& name) {
    const fs::path software = driveC() / "Windows" / "System32" / "config" / "SOFTWARE";
    std::string out = test::commandOutput("hivexget '" + software.string() + "' '" + key + "' '" +
                                          name + "' 2>&1");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // Every file of the machine (but run/ and the hives) with its bytes' digest, and every hive
  // as hivexml lists it without times.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> files;
    const fs::path root = root_;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string rel = fs::relative(it->path(), root).generic_string();
      if (rel.rfind("run", 0) == 0) continue;
      if (it->is_symlink() || !it->is_regular_file()) {
        // The uninstaller's temporary folder keeps the uninstall log.
        if (it->path().filename() == "talvoinstall") continue;
        files[rel] = "folder";
        continue;
      }
      const std::string name = it->path().filename().string();
      if (name == "SOFTWARE" || name == "SYSTEM" || name == "NTUSER.DAT" ||
          name == "UsrClass.dat") {
        std::string xml = test::commandOutput("hivexml -k '" + it->path().string() + "'");
        // Times and cell offsets change with every write; keys and values are what count.
        xml = std::regex_replace(xml, std::regex("<mtime>[^<]*</mtime>"), "");
        files[rel] = std::regex_replace(xml, std::regex("<byte_runs>[\\s\\S]*?</byte_runs>"), "");
        continue;
      }
      if (name.rfind("Uninstall Log", 0) == 0 || name.ends_with(".security.json")) continue;
      files[rel] = MD5Print(MD5LinuxFile(it->path().string()));
    }
    return files;
  }

  test::TempDir dir_;
  ReportPeer peer_;
  fs::path configFile_;
  test::CurrentMachine machine_;
  fs::path root_ = machine_.root();
};

TEST_P(InstallerEndToEnd, InstallReportStartReinstallUninstallAndRestart) {
  const Layout layout = layoutOf(*platform::Machine::current());
  const bool xp = !platform::Machine::current()->state().os.is64Bit;
  // A startup entry the user turned off earlier stays through it all (the demo machines hold one
  // turned off in the registry too, in the startup optimizer's store).
  const fs::path disabled =
      host(layout.tempFolder) / "Nimbrel" / "Disabled Entries" / "Current User";
  fs::create_directories(disabled);
  test::writeFile(disabled / "Tool.lnk", "a disabled startup entry");
  // The machine as a restart leaves it without the product: a restart of its own ends the
  // demo's processes and drops its volatile keys.
  platform::restartMachine();
  reopenMachine();
  const auto before = snapshot();
  const std::string kApp = layout.software + "\\talvo\\Nimbrel";
  const std::string kEntry = layout.software +
                             "\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                             "{918D30D3-AD9B-43A8-9EF7-463075DC93CD}_is1";

  // A first install.
  ASSERT_EQ(run(installer()).status, 0);
  const std::string programFolder = layout.programFolder;
  EXPECT_EQ(value(kApp, "AppPath"), programFolder + "Nimbrel.exe");
  EXPECT_EQ(value(kApp, "Version"), NIMBREL_TEST_FILE_VERSION);
  EXPECT_EQ(value(kApp, "sitype"), "1");
  EXPECT_EQ(value(kApp, "mlugn"), "en");
  EXPECT_EQ(
      value(layout.software + "\\talvo\\Installed Products\\{918D30D3-AD9B-43A8-9EF7-463075DC93CD}",
            "AppKey"),
      "\\Software\\talvo\\Nimbrel");
  const std::string version = NIMBREL_TEST_FILE_VERSION;
  EXPECT_EQ(value(kEntry, "DisplayName"),
            "Nimbrel " + version.substr(0, version.rfind('.', version.rfind('.') - 1)));
  EXPECT_EQ(value(kEntry, "UninstallString"),
            "\"" + layout.dataFolder + "\\uninstrvl.exe\" /uninstall");
  TShellLinkInfo link;
  ASSERT_TRUE(TtalvoFileToolShortcutHelpers::GetShortcutInformation(
      layout.programsMenu + "\\Nimbrel\\Nimbrel.lnk", link));
  EXPECT_EQ(link.PathName, programFolder + "Nimbrel.exe");
  EXPECT_EQ(link.Arguments, "/launch");
  // The engine library lies beside the program, as built.
  const fs::path program = host(programFolder);
  EXPECT_TRUE(sameBytes(program / "dunmere.dll", NIMBREL_TEST_ENGINE_LIBRARY));
  // One report, with the demo adapter's address as the machine.
  auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto query = queryOf(requests[0]);
  EXPECT_EQ(query["p"], "918D30D3-AD9B-43A8-9EF7-463075DC93CD");
  EXPECT_EQ(query["b"], "");
  const std::string mac = platform::Machine::current()->state().adapters.at(0).mac;
  EXPECT_EQ(query["m"], MD5Print(MD5String(mac)));
  EXPECT_EQ(query["t"], "1");
  EXPECT_EQ(query["v"], version);
  // The installed program ran from its folder and ends through its close event.
  bool started = false;
  for (const auto& entry : platform::readCommandLog())
    started = started || entry.commandLine.find(programFolder + "Nimbrel.exe") != std::string::npos;
  EXPECT_TRUE(started);
  EXPECT_TRUE(closeCheckupProgram(true));
  // On XP the program scheduled its jobs of the older scheduler.
  if (xp) {
    EXPECT_NE(platform::runCommand("at").output.find("nblststr.lnk"), std::string::npos);
  }

  // A reinstall reports an earlier installation.
  ASSERT_EQ(run(installer(), {"/bi=Q7"}).status, 0);
  EXPECT_TRUE(closeCheckupProgram(true));
  requests = peer_.requests();
  ASSERT_EQ(requests.size(), 2u);
  query = queryOf(requests[1]);
  EXPECT_EQ(query["t"], "2");
  EXPECT_EQ(query["b"], "Q7");

  // The program asked for the survey page.
  reopenMachine();
  WriteRegistryBool("\\Software\\talvo\\Nimbrel", "suis", true, false, HKEY_LOCAL_MACHINE);
  WriteRegistryString("\\Software\\talvo\\Nimbrel", "uispid", "PAGE-7", false, HKEY_LOCAL_MACHINE);
  ASSERT_EQ(platform::flushRegistry(), 0);

  // The uninstall starts from the installed uninstaller, which hands over to its copy in the
  // temporary folder.
  const fs::path data = host(layout.dataFolder);
  ASSERT_TRUE(fs::exists(data / "uninstrvl.exe"));
  const auto handOver = run(data / "uninstrvl.exe");
  EXPECT_EQ(handOver.status, 0);
  // The copy waits for the first process to end, then uninstalls.
  for (int i = 0; i < 600 && fs::exists(data); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // ... and ends: its file is no longer held.
  const fs::path copy = host(layout.tempFolder) / "talvoinstall" / "uninstrvl.exe";
  for (int k = 0; k < 600 && stillRunning(copy); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(program));
  EXPECT_EQ(value(kApp, "AppPath").find("Nimbrel.exe"), std::string::npos);
  bool survey = false;
  for (const auto& entry : platform::readCommandLog())
    survey = survey || (entry.commandLine.find("127.0.0.1:9/redirect") != std::string::npos &&
                        entry.commandLine.find("PAGE-7") != std::string::npos);
  EXPECT_TRUE(survey) << "the survey page was opened";
  // Every job of the program went, on XP too.
  reopenMachine();
  const std::string jobs = platform::runCommand("at").output;
  EXPECT_EQ(jobs.find("nblststr.lnk"), std::string::npos) << jobs;
  EXPECT_EQ(jobs.find("nbllnch.lnk"), std::string::npos) << jobs;

  const platform::RestartReport report = platform::restartMachine();
  // Only the uninstaller's folder may stay: its log was written after the wipe.
  for (const std::string& failed : report.failed)
    EXPECT_EQ(failed, layout.tempFolder + "\\talvoinstall");
  EXPECT_FALSE(fs::exists(copy));
  const auto after = snapshot();
  for (const auto& [path, digest] : before) {
    auto it = after.find(path);
    if (it == after.end())
      ADD_FAILURE() << "gone: " << path;
    else if (it->second != digest) {
      ADD_FAILURE() << "changed: " << path;
    }
  }
  for (const auto& [path, digest] : after)
    if (!before.count(path)) ADD_FAILURE() << "left: " << path;
}

// The rows' names are the variants' names (the generator's names too).
std::string variantRowName(const ::testing::TestParamInfo<const char*>& row) {
  return std::string(row.param);
}
INSTANTIATE_TEST_SUITE_P(Demo, InstallerEndToEnd, ::testing::Values("win7", "xp"), variantRowName);

TEST_F(InstallerEndToEnd, ADamagedPayloadIsNotInstalled) {
  // The installer with 64 KiB of its embedded program zeroed.
  std::string bytes = test::readFile(installer());
  const std::string program = test::readFile(installer().parent_path() / "Nimbrel.exe");
  ASSERT_GT(program.size(), 1u << 18);
  // The embedded copy whole (the installer's own code shares libraries with the program).
  const size_t at = bytes.find(program.substr(0, 4096));
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes.compare(at, program.size(), program), 0);
  bytes.replace(at + program.size() / 2, 1u << 16, std::string(1u << 16, '\0'));
  const fs::path damaged = dir_.path() / "ravelininstall";
  test::writeFile(damaged, bytes);
  fs::permissions(damaged, fs::perms::owner_all);
  const auto before = snapshot();

  EXPECT_EQ(run(damaged).status, 10);

  // Only the installer's own log and its folders were written (the start-up makes the empty
  // program folder); no file of the payload landed anywhere.
  auto after = snapshot();
  std::erase_if(after, [](const auto& entry) {
    return entry.first.find("ProgramData/talvo/logs") != std::string::npos ||
           entry.first.ends_with("ProgramData/talvo") ||
           (entry.first.find("Program Files (x86)/talvo") != std::string::npos &&
            entry.second == "folder");
  });
  EXPECT_EQ(after, before);
  EXPECT_TRUE(peer_.requests().empty());
  EXPECT_FALSE(commandLogged("Nimbrel.exe")) << "nothing was started";
}

TEST_F(InstallerEndToEnd, ANewerInstalledProgramIsLeftAsItWas) {
  const fs::path program = machine_.driveC() / "Program Files (x86)" / "talvo" / "Nimbrel";
  fs::create_directories(program);
  const std::string version = NIMBREL_TEST_FILE_VERSION;
  const auto major = static_cast<uint16_t>(std::stoi(version.substr(0, version.find('.'))));
  test::writeFile(program / "Nimbrel.exe", test::notedImage(static_cast<uint16_t>(major + 1), 0));
  const auto before = snapshot();

  EXPECT_EQ(run(installer()).status, 10);

  // Only the installer's own log and its folders were written.
  auto after = snapshot();
  std::erase_if(after, [](const auto& entry) {
    return entry.first.find("ProgramData/talvo/logs") != std::string::npos ||
           entry.first.ends_with("ProgramData/talvo");
  });
  EXPECT_EQ(after, before);
  EXPECT_TRUE(peer_.requests().empty());
  EXPECT_FALSE(commandLogged("Nimbrel.exe")) << "nothing was started";
}

TEST_F(InstallerEndToEnd, AnOlderStandaloneInstallationGoesAnotherMakerProductStays) {
  constexpr const char* kStandalone =
      "software\\talvo\\Installed Products\\{4AC7B4E7-59B7-4E48-A60D-263C486FC33A}";
  constexpr const char* kStandaloneEntry =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
      "{4AC7B4E7-59B7-4E48-A60D-263C486FC33A}_is1";
  constexpr const char* kOther =
      "software\\talvo\\Installed Products\\{BBD3F66B-1180-4785-B679-3F91572CD3B4}";
  constexpr const char* kStore =
      "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Compatibility "
      "Assistant\\Store";
  constexpr const char* kSHC = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\UFH\\SHC";
  const std::string programExe = R"(C:\Program Files (x86)\talvo\Nimbrel\Nimbrel.exe)";
  const fs::path drive = machine_.driveC();
  // The default user's hive beside the user's own, for the traces Windows keeps per user.
  ASSERT_FALSE(platform::writeEmptyHive(drive / "Windows" / "System32" / "config" / "DEFAULT"));
  reopenMachine();

  // The stand-alone product: its keys (the application key is the one the new installation
  // uses too), its program, data and task, and traces of it in two user hives.
  WriteRegistryString(kStandalone, "AppKey", "\\Software\\talvo\\Nimbrel", false,
                      HKEY_LOCAL_MACHINE);
  WriteRegistryString("\\Software\\talvo\\Nimbrel", "AppPath", programExe, false,
                      HKEY_LOCAL_MACHINE);
  WriteRegistryString("\\Software\\talvo\\Nimbrel", "scanhistory", "kept", false,
                      HKEY_LOCAL_MACHINE);
  WriteRegistryString(kStandaloneEntry, "DisplayName", "Nimbrel", false, HKEY_LOCAL_MACHINE);
  WriteRegistryString(kStore, programExe, "x", false, HKEY_CURRENT_USER);
  WriteRegistryString(std::string(".DEFAULT\\") + kStore, programExe, "x", false, HKEY_USERS);
  WriteRegistryString(std::string(".DEFAULT\\") + kSHC, "1", programExe, false, HKEY_USERS);
  // Another product of the maker with its keys and data.
  WriteRegistryString(kOther, "AppKey", "\\Software\\talvo\\Other", false, HKEY_LOCAL_MACHINE);
  WriteRegistryString("\\Software\\talvo\\Other", "AppPath", R"(C:\Tools\other.exe)", false,
                      HKEY_LOCAL_MACHINE);
  ASSERT_EQ(platform::flushRegistry(), 0);
  const fs::path program = drive / "Program Files (x86)" / "talvo" / "Nimbrel";
  const fs::path data = drive / "ProgramData" / "talvo";
  fs::create_directories(program);
  test::writeFile(program / "Nimbrel.exe", test::notedImage(0, 0));
  test::writeFile(program / "dunmere.dll", "old");
  test::writeFile(program / "readme.txt", "old");
  fs::create_directories(data / "NBL");
  test::writeFile(data / "NBL" / "settings.dat", "old");
  fs::create_directories(data / "Other");
  test::writeFile(data / "Other" / "data.dat", "theirs");
  ASSERT_EQ(
      platform::runCommand(R"(schtasks /create /tn "talvo Nimbrel" /tr "C:\n.exe" /sc onlogon)")
          .exitCode,
      0);
  ASSERT_EQ(platform::runCommand(R"(at 10:00 "C:\Tools\backup.exe")").exitCode, 0);
  ASSERT_EQ(platform::runCommand("at 11:00 \"" + programExe + "\"").exitCode, 0);

  ASSERT_EQ(run(installer()).status, 0);
  EXPECT_TRUE(closeCheckupProgram(true));

  reopenMachine();
  // The stand-alone product went ...
  EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, kStandalone, false));
  EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, kStandaloneEntry, false));
  EXPECT_FALSE(RegistryValueExists(HKEY_CURRENT_USER, kStore, programExe, false));
  EXPECT_FALSE(
      RegistryValueExists(HKEY_USERS, std::string(".DEFAULT\\") + kStore, programExe, false));
  EXPECT_FALSE(RegistryValueExists(HKEY_USERS, std::string(".DEFAULT\\") + kSHC, "1", false));
  EXPECT_FALSE(fs::exists(data / "NBL" / "settings.dat"));
  EXPECT_EQ(platform::runCommand(R"(schtasks /query /tn "talvo Nimbrel")").exitCode, 1);
  const std::string jobs = platform::runCommand("at").output;
  EXPECT_EQ(jobs.find("Nimbrel.exe"), std::string::npos);
  EXPECT_TRUE(commandLogged("at 2 /delete"));
  EXPECT_FALSE(commandLogged("/delete /YES"));
  // ... the new installation stands in its place and kept the shared application key's values ...
  // (the program folder they share loses only the files an installer writes there) ...
  EXPECT_TRUE(sameBytes(program / "Nimbrel.exe", installer().parent_path() / "Nimbrel.exe"));
  EXPECT_TRUE(sameBytes(program / "dunmere.dll", NIMBREL_TEST_ENGINE_LIBRARY));
  EXPECT_EQ(test::readFile(program / "readme.txt"), "old");
  std::string kept;
  ReadRegistryString("\\Software\\talvo\\Nimbrel", "scanhistory", HKEY_LOCAL_MACHINE, kept, false,
                     "");
  EXPECT_EQ(kept, "kept");
  EXPECT_TRUE(RegistryKeyExists(
      HKEY_LOCAL_MACHINE,
      "software\\talvo\\Installed Products\\{918D30D3-AD9B-43A8-9EF7-463075DC93CD}", false));
  // ... and the other product stayed whole, as did the other user's job.
  EXPECT_TRUE(RegistryKeyExists(HKEY_LOCAL_MACHINE, kOther, false));
  std::string otherPath;
  ReadRegistryString("\\Software\\talvo\\Other", "AppPath", HKEY_LOCAL_MACHINE, otherPath, false,
                     "");
  EXPECT_EQ(otherPath, R"(C:\Tools\other.exe)");
  EXPECT_EQ(test::readFile(data / "Other" / "data.dat"), "theirs");
  EXPECT_NE(jobs.find("backup.exe"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel
