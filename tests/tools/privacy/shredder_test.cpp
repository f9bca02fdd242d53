#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "helpers/talvoRegistryTools.h"
#include "privacy_test_support.h"
#include "support/test_support.h"
#include "tools/privacy/talvoProxyWipeTool.h"
#include "tools/privacy/talvoPyrelockWizardTool.h"

namespace nimbrel {
namespace {

constexpr size_t kMiB = 1 << 20;
constexpr size_t kBlock = 4096;

// A file whose every 4,096-byte block differs from every other.
std::string distinctBlocks(size_t size) {
  std::string bytes(size, '\0');
  for (size_t b = 0; b * kBlock < size; ++b) {
    std::string head = "original block " + std::to_string(b) + " ";
    for (size_t i = b * kBlock; i < std::min(size, (b + 1) * kBlock); ++i)
      bytes[i] = head[(i - b * kBlock) % head.size()];
  }
  return bytes;
}

// The caller's sink: records the shredder's calls and, at the end of each pass over a file (the
// wipe counts a file's per-cent over all its passes: 100 after the first, 200 after the second),
// what the file holds (read through its name, which it keeps until the passes are done).
class Sink : public IWipeToolEvents {
 public:
  void Start(int32_t a, int32_t b) override {
    calls.push_back("start " + std::to_string(a) + " " + std::to_string(b));
  }
  void Progress(int32_t position, int32_t filePercent, int16_t&, const std::string&, int32_t,
                int32_t) override {
    lastPosition = position;
    if (filePercent > 0 && filePercent % 100 == 0 && filePercent != lastPercent && !watched.empty())
      passImages.push_back(test::readFile(watched));
    lastPercent = filePercent;
  }
  void End() override { calls.push_back("end"); }
  void FileStart(const std::string&, int32_t, int32_t index) override {
    calls.push_back("file " + std::to_string(index));
    if (onFileStart) onFileStart();
  }
  void FileEnd(const std::string&, int32_t, int32_t) override { calls.push_back("file end"); }

  std::vector<std::string> calls;
  std::filesystem::path watched;
  std::vector<std::string> passImages;
  int32_t lastPercent = 0;
  int32_t lastPosition = -1;
  std::function<void()> onFileStart;
};

class Shredder : public test::PrivacyMachine {
 protected:
  void TearDown() override {
    TtalvoPyrelockWizardTool::FreeInstance();
    SetWipeServerSource(nullptr);
  }
};

TEST_F(Shredder, OverwritesInPlaceEveryPassThenTheNameIsGone) {
  const std::string original = distinctBlocks(kMiB);
  write("C:\\Shred\\secret.bin", original);
  Sink sink;
  sink.watched = linuxPath("C:\\Shred\\secret.bin");
  TtalvoPyrelockWizardTool tool(&sink);
  ASSERT_EQ(tool.Overwrites(), 7);
  ASSERT_NE(tool.AddFile("C:\\Shred\\secret.bin"), nullptr);
  tool.BuildStatusCollection();
  tool.PyresealFiles();

  EXPECT_EQ(tool.StatusItems().Item(0)->Status(), TPyresealStatus::isPyresealed);
  EXPECT_FALSE(platform::pathExists("C:\\Shred\\secret.bin"));
  std::vector<platform::FindData> left;
  (void)platform::findFiles("C:\\Shred\\*", left);
  EXPECT_TRUE(left.empty()) << left.front().name;  // nor under a renamed name
  ASSERT_EQ(sink.passImages.size(), 7u);
  std::set<std::string> originalBlocks;
  for (size_t at = 0; at < original.size(); at += kBlock)
    originalBlocks.insert(original.substr(at, kBlock));
  for (size_t p = 0; p < sink.passImages.size(); ++p) {
    const std::string& image = sink.passImages[p];
    SCOPED_TRACE("pass " + std::to_string(p + 1));
    ASSERT_GE(image.size(), original.size());
    for (size_t at = 0; at < original.size(); at += kBlock) {
      ASSERT_EQ(originalBlocks.count(image.substr(at, kBlock)), 0u) << "block at " << at;
      // Each pass wrote the whole file anew.
      if (p > 0) {
        ASSERT_NE(image.substr(at, kBlock), sink.passImages[p - 1].substr(at, kBlock));
      }
    }
  }
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"start 0 1224", "file 0", "file end", "end"}));
  EXPECT_EQ(sink.lastPosition, 1200);  // 100 per-cent of Round(1224 / 100) = 12 each
  EXPECT_FALSE(tool.Pyresealing());
  EXPECT_EQ(tool.FilesRemaining(), 0);
}

TEST_F(Shredder, AFileWithASecondNameLosesThisNameNotItsData) {
  // One twin inside the machine folder, one outside it.
  test::TempDir outside;
  write("C:\\Shred\\inside.bin", "kept inside");
  write("C:\\Shred\\outside.bin", "kept outside");
  ASSERT_FALSE(platform::createDirectories("C:\\Keep"));
  ASSERT_EQ(::link(linuxPath("C:\\Shred\\inside.bin").c_str(),
                   (linuxPath("C:\\Keep") / "twin.bin").c_str()),
            0);
  ASSERT_EQ(::link(linuxPath("C:\\Shred\\outside.bin").c_str(), (outside / "twin.bin").c_str()), 0);
  Sink sink;
  TtalvoPyrelockWizardTool tool(&sink);
  ASSERT_NE(tool.AddFile("C:\\Shred\\inside.bin"), nullptr);
  ASSERT_NE(tool.AddFile("C:\\Shred\\outside.bin"), nullptr);
  tool.BuildStatusCollection();
  tool.PyresealFiles();
  for (int32_t i = 0; i < 2; ++i)
    EXPECT_NE(tool.StatusItems().Item(i)->Status(), TPyresealStatus::isPyresealed) << i;
  EXPECT_EQ(test::readFile(linuxPath("C:\\Keep") / "twin.bin"), "kept inside");
  EXPECT_EQ(test::readFile(outside / "twin.bin"), "kept outside");
  EXPECT_FALSE(platform::pathExists("C:\\Shred\\inside.bin"));
  EXPECT_FALSE(platform::pathExists("C:\\Shred\\outside.bin"));
}

TEST_F(Shredder, WeightsAreKilobytesRoundedHalfToEvenPlus200) {
  struct Case {
    uint64_t bytes;
    int32_t weight;
  };
  for (const Case& c : {Case{0, 200}, Case{511, 200}, Case{512, 200}, Case{1536, 202},
                        Case{2560, 202}, Case{3584, 204}, Case{kMiB, 1224}})
    EXPECT_EQ(TtalvoPyrelockWizardTool::Weight(c.bytes), c.weight) << c.bytes;
  // A folder counts 200 whatever it holds.
  write("C:\\W\\big.bin", std::string(kMiB, 'x'));
  Sink sink;
  TtalvoPyrelockWizardTool tool(&sink);
  tool.AddFile("C:\\W");
  tool.BuildStatusCollection();
  ASSERT_EQ(tool.StatusItems().Count(), 2);
  EXPECT_EQ(tool.StatusItems().Item(1)->Bytes(), 0u);
  EXPECT_EQ(tool.StatusItems().Item(1)->FileSize(), "1 MB");
  tool.PyresealFiles();
  EXPECT_EQ(sink.calls.front(), "start 0 1424");
}

TEST_F(Shredder, AddFileKeepsOneEntryPerTree) {
  for (const char* f : {"C:\\A\\B\\C\\f.txt", "C:\\A\\x.txt", "C:\\AB\\y.txt"}) write(f, "x");
  TtalvoPyrelockWizardTool tool(nullptr);
  auto names = [&] {
    std::vector<std::string> out;
    for (int32_t i = 0; i < tool.Files().Count(); ++i)
      out.push_back(tool.Files().Item(i)->FileName());
    return out;
  };
  EXPECT_NE(tool.AddFile("C:\\A\\B\\C"), nullptr);
  EXPECT_NE(tool.AddFile("C:\\A\\B"), nullptr);  // replaces its subfolder
  EXPECT_EQ(names(), std::vector<std::string>{"C:\\A\\B"});
  EXPECT_EQ(tool.AddFile("C:\\A\\B\\C"), nullptr);         // inside a listed folder
  EXPECT_EQ(tool.AddFile("c:\\a\\b"), nullptr);            // the same path in another case
  EXPECT_NE(tool.AddFile("C:\\A\\B\\C\\f.txt"), nullptr);  // a file inside is its own entry
  EXPECT_NE(tool.AddFile("C:\\AB"), nullptr);              // "C:\A" is no prefix of "C:\AB"
  EXPECT_NE(tool.AddFile("C:\\A"), nullptr);
  EXPECT_EQ(names(), (std::vector<std::string>{"C:\\A\\B\\C\\f.txt", "C:\\AB", "C:\\A"}));
  EXPECT_TRUE(tool.Files().Item(2)->IsFolder());
  EXPECT_FALSE(tool.Files().Item(0)->IsFolder());
  // The status list: sorted, a folder after everything in it, each path once.
  tool.BuildStatusCollection();
  std::vector<std::string> status;
  for (int32_t i = 0; i < tool.StatusItems().Count(); ++i)
    status.push_back(tool.StatusItems().Item(i)->FileName());
  EXPECT_EQ(status, (std::vector<std::string>{"C:\\A\\B\\C\\f.txt", "C:\\A\\B\\C", "C:\\A\\B",
                                              "C:\\A\\x.txt", "C:\\A", "C:\\AB\\y.txt", "C:\\AB"}));
  EXPECT_EQ(tool.FilesRemaining(), 7);
  EXPECT_EQ(tool.StatusItems().GetColumnName(4), "Status");
  EXPECT_EQ(tool.StatusItems().Item(0)->GetTextData(4), "Pending");
  EXPECT_EQ(tool.Files().Item(0)->GetTextData(4), "");
}

TEST_F(Shredder, EveryEntryReportsItsOwnOutcomeBeforeItsFolder) {
  write("C:\\F\\a.txt", "a");
  write("C:\\F\\sub\\b.txt", "b");
  write("C:\\Outside\\keep.txt", "keep");
  symlink(linuxPath("C:\\Outside\\keep.txt"), "C:\\F\\link.txt");
  TtalvoPyrelockWizardTool tool(nullptr);
  tool.AddFile("C:\\F");
  tool.BuildStatusCollection();
  tool.PyresealFiles();
  std::vector<std::string> outcome;
  for (int32_t i = 0; i < tool.StatusItems().Count(); ++i) {
    auto* item = tool.StatusItems().Item(i);
    outcome.push_back(platform::winFileName(item->FileName()) + " " +
                      PyresealStatusText(item->Status()));
  }
  // The link is never written through, so it stays, and with it the folder.
  EXPECT_EQ(outcome, (std::vector<std::string>{"a.txt Pyresealed", "link.txt Pyresealment Failed",
                                               "b.txt Pyresealed", "sub Pyresealed",
                                               "F Pyresealment Failed"}));
  EXPECT_EQ(test::readFile(linuxPath("C:\\Outside\\keep.txt")), "keep");
  EXPECT_FALSE(platform::pathExists("C:\\F\\sub"));
  // A second run retries only the failed entries.
  ASSERT_FALSE(platform::deleteFile("C:\\F\\link.txt"));
  tool.PyresealFiles();
  EXPECT_EQ(tool.StatusItems().Item(4)->Status(), TPyresealStatus::isPyresealed);
  EXPECT_FALSE(platform::pathExists("C:\\F"));
}

TEST_F(Shredder, CancelEndsTheRunAfterTheEntryInProgress) {
  for (const char* f : {"C:\\C\\1.txt", "C:\\C\\2.txt", "C:\\C\\3.txt"}) write(f, "data");
  Sink sink;
  TtalvoPyrelockWizardTool tool(&sink);
  sink.onFileStart = [&] { tool.Cancel(); };
  for (const char* f : {"C:\\C\\1.txt", "C:\\C\\2.txt", "C:\\C\\3.txt"}) tool.AddFile(f);
  tool.BuildStatusCollection();
  tool.PyresealFiles();
  EXPECT_TRUE(tool.Canceled());
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"start 0 600", "file 0", "file end", "end"}));
  EXPECT_EQ(tool.StatusItems().Item(0)->Status(), TPyresealStatus::isPyresealed);
  EXPECT_EQ(tool.StatusItems().Item(1)->Status(), TPyresealStatus::isPending);
  EXPECT_EQ(tool.StatusItems().Item(2)->Status(), TPyresealStatus::isPending);
  EXPECT_EQ(tool.FilesRemaining(), 2);
  EXPECT_TRUE(platform::fileExists("C:\\C\\2.txt"));
  EXPECT_EQ(tool.ETA(), "");
}

TEST_F(Shredder, ShredCountIsReadWhenItIsAnInteger) {
  const std::string key = "\\Software\\talvo\\Corvane\\Pyrelock";
  struct Case {
    const char* name;
    std::function<void()> set;
    int32_t passes;
  };
  const std::vector<Case> cases = {
      {"no value", [] {}, 7},
      {"a number", [&] { WriteRegistryInteger(key, "ShredCount", 3, false, HKEY_CURRENT_USER); },
       3},
      {"zero", [&] { WriteRegistryInteger(key, "ShredCount", 0, false, HKEY_CURRENT_USER); }, 0},
      {"a text", [&] { WriteRegistryString(key, "ShredCount", "3", false, HKEY_CURRENT_USER); }, 7},
  };
  for (const Case& c : cases) {
    c.set();
    EXPECT_EQ(TtalvoPyrelockWizardTool(nullptr).Overwrites(), c.passes) << c.name;
  }
  // The instance is made once; later calls ignore their sink.
  Sink a, b;
  TtalvoPyrelockWizardTool& one = TtalvoPyrelockWizardTool::CreateInstance(&a);
  EXPECT_EQ(&TtalvoPyrelockWizardTool::CreateInstance(&b), &one);
}

// A server that answers a fixed result and counts its requests.
class FixedServer : public IWipeTool {
 public:
  explicit FixedServer(int32_t result) : result_(result) {}
  int32_t WipeFiles(const std::string& files1, const std::string&, int16_t deleteFiles,
                    int32_t overwrites) override {
    ++requests;
    last = files1 + " " + std::to_string(deleteFiles) + " " + std::to_string(overwrites);
    for (auto& [cookie, sink] : sinks) {
      int16_t cancel = 0;
      sink->Progress(50, 50, cancel, files1, 1, 1);
    }
    return result_;
  }
  uint32_t Advise(IWipeToolEvents* sink) override {
    sinks[next] = sink;
    return next++;
  }
  void Unadvise(uint32_t cookie) override { sinks.erase(cookie); }
  int requests = 0;
  std::string last;
  std::map<uint32_t, IWipeToolEvents*> sinks;
  uint32_t next = 1;

 private:
  int32_t result_;
};

TEST_F(Shredder, PyresealingEndsOnEveryWayOut) {
  write("C:\\P\\a.txt", "a");
  TtalvoPyrelockWizardTool tool(nullptr);
  tool.AddFile("C:\\P\\a.txt");
  tool.BuildStatusCollection();
  SetWipeServerSource([] { return std::shared_ptr<IWipeTool>(); });
  EXPECT_THROW(tool.PyresealFiles(), EWipeServerError);
  EXPECT_FALSE(tool.Pyresealing());
  // A server that answers 0: the entry fails and the run goes on.
  auto server = std::make_shared<FixedServer>(0);
  SetWipeServerSource([server] { return server; });
  tool.PyresealFiles();
  EXPECT_FALSE(tool.Pyresealing());
  EXPECT_EQ(tool.StatusItems().Item(0)->Status(), TPyresealStatus::isFailed);
  EXPECT_EQ(server->last, "C:\\P\\a.txt -1 7");
  EXPECT_TRUE(server->sinks.empty());  // the client went and took its sink along
}

TEST_F(Shredder, WipeClientResultsSinksAndTheVersionChoice) {
  auto two = std::make_shared<FixedServer>(2);
  SetWipeServerSource([two] { return two; });
  EXPECT_FALSE(TProxyWipeTool::WipeFile("C:\\x.txt", 3));  // 2 is no success for WipeFile
  EXPECT_EQ(two->last, "C:\\x.txt -1 3");
  {
    // A client without a sink receives the server's events and drops them.
    TProxyWipeTool client(nullptr);
    EXPECT_EQ(client.WipeFiles("C:\\y.txt", "C:\\y.txt", false, 1), 2);
    EXPECT_EQ(two->last, "C:\\y.txt 0 1");
    Sink sink;
    TProxyWipeTool forwarding(&sink);
    forwarding.WipeFiles("C:\\y.txt", "", false, 1);
    EXPECT_EQ(sink.lastPosition, 50);
  }
  EXPECT_TRUE(two->sinks.empty());
  // Windows 2000 wipes in process; the server is never asked.
  windows(5, 0, false);
  write("C:\\old\\z.txt", "z");
  const int before = two->requests;
  EXPECT_EQ(TProxyWipeTool::WipeFileList({"C:\\old\\z.txt"}, {"C:\\old\\z.txt"}, true, 1, nullptr),
            1);
  EXPECT_EQ(two->requests, before);
  EXPECT_FALSE(platform::pathExists("C:\\old\\z.txt"));
  windows(6, 1);
  write("C:\\new\\z.txt", "z");
  EXPECT_EQ(TProxyWipeTool::WipeFileList({"C:\\new\\z.txt"}, {}, true, 1, nullptr), 2);
  EXPECT_EQ(two->requests, before + 1);
  // The default server really wipes.
  SetWipeServerSource(nullptr);
  EXPECT_TRUE(TProxyWipeTool::WipeFile("C:\\new\\z.txt", 1));
  EXPECT_FALSE(platform::pathExists("C:\\new\\z.txt"));
}

}  // namespace
}  // namespace nimbrel
