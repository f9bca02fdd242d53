// "NT Native Test" and the FAT test's system-checker path, over a scripted stand-in of fmifs.dll's
// Chkdsk: what each callback command turns into, cancellation, and the end of a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "helpers/disk/FATUtils.h"
#include "helpers/disk/SystemChecker.h"
#include "helpers/disk/disk_fixtures.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/libraries/system_libraries.h"
#include "tools/scandisk/ScanDiskFatVolume.h"
#include "tools/scandisk/ScanDiskTestFat.h"
#include "tools/scandisk/ScanDiskTestNtNaitive.h"

namespace nimbrel {
namespace {

// One callback the scripted checker makes.
struct TCall {
  uint8_t command;
  uint32_t percent = 0;   // command 0
  bool done = false;      // command 11
  const char* text = "";  // command 14
};

std::vector<TCall> gScript;
std::vector<uint8_t> gAnswers;
std::u16string gRoot;

// Plays the script until the callback answers false.
void ScriptedChkdsk(const char16_t* root, const char16_t*, int32_t, int32_t, int32_t, int32_t,
                    void*, void*, fmifs::TCallback callback) {
  gRoot = root;
  for (const TCall& call : gScript) {
    uint32_t percent = call.percent;
    uint8_t done = call.done ? 1 : 0;
    fmifs::TTextOutput output{1, call.text};
    void* data = call.command == fmifs::Progress ? static_cast<void*>(&percent)
                 : call.command == fmifs::Done   ? static_cast<void*>(&done)
                 : call.command == fmifs::Output ? static_cast<void*>(&output)
                                                 : nullptr;
    gAnswers.push_back(callback(call.command, 0, data));
    if (gAnswers.back() == 0) return;
  }
}

class CheckerTests : public ::testing::Test {
 protected:
  void SetUp() override {
    InitFoundation();
    gScript.clear();
    gAnswers.clear();
    RegisterSystemCheckerLibrary();  // the real one first, so that it is not put in later
    platform::registerSystemLibrary(
        {.name = "fmifs.dll",
         .families = platform::WindowsFamily::NT,
         .entryPoints = {platform::entryPoint("Chkdsk", &ScriptedChkdsk)},
         .messages = {}});
    // A new machine: the start-up registers the tests again, now with the scripted checker.
    EnsureScanDiskStartup();
    manager_ = std::make_unique<TScandiskManager>();
    manager_->OnInfo = [this](TCustomTest*, const std::string& line, bool&) {
      infos_.push_back(line);
      if (throwInfo_) throw std::runtime_error("handler failed");
    };
    manager_->OnProgress = [this](TCustomTest*, float p, const std::string& status, bool&) {
      progress_.push_back(p);
      statuses_.push_back(status);
    };
    manager_->OnError = [this](TCustomTest*, const std::string& text, bool&) {
      errors_.push_back(text);
    };
    manager_->OnStep = [this](TCustomTest*, bool& cancel) { cancel = cancelSteps_; };
  }
  void TearDown() override {
    platform::registerSystemLibrary({.name = "fmifs.dll",
                                     .families = platform::WindowsFamily::NT,
                                     .entryPoints = {platform::entryPoint("Chkdsk", &Chkdsk)},
                                     .messages = {}});
  }

  // Runs a test of the registry on a FAT volume of D: with the script; its Execute answer.
  bool Run(const char* testName, std::vector<TCall> script) {
    gScript = std::move(script);
    auto test = TestCaseManager().Instantiate(manager_.get(), testName, "test...", &volume_,
                                              nullptr, TLogLevel::llError);
    bool completed = false;
    manager_->OnComplete = [&completed](TCustomTest*, const std::string&, bool done) {
      completed = done;
    };
    test->Start(false);
    EXPECT_EQ(test->State(), TTestState::tsComplete);
    return completed;
  }

  // The machine turns Windows 98, and the tests are registered for it: the FAT test runs the
  // own checker.
  void BecomeWindows98() {
    machine_.machine().update([](platform::MachineState& s) {
      s.os.platformId = 1;
      s.os.major = 4;
      s.os.minor = 10;
    });
    platform::Machine::setCurrent(platform::Machine::open(machine_.root()));
    InitSystemInfo();
    EnsureScanDiskStartup();
  }

  test::DiskMachine machine_;
  TFatVolume volume_{"FAT32", 3, 3, "DATA", 0, 0};
  std::unique_ptr<TScandiskManager> manager_;
  std::vector<std::string> infos_, errors_, statuses_;
  std::vector<float> progress_;
  bool cancelSteps_ = false, throwInfo_ = false;
};

TEST_F(CheckerTests, TheNtNativeTestTurnsTheCallbacksIntoEvents) {
  struct Case {
    const char* name;
    std::vector<TCall> script;
    bool completed;
  };
  const std::vector<Case> cases = {
      {"done", {{fmifs::Done, 0, true}}, true},
      {"a false done never clears a true one",
       {{fmifs::Done, 0, false}, {fmifs::Done, 0, true}, {fmifs::Done, 0, false}},
       true},
      {"never done", {{fmifs::Output, 0, false, "checking"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run("NT Native Test", c.script), c.completed);
  }
  EXPECT_EQ(gRoot, u"D:\\");

  infos_.clear();
  EXPECT_TRUE(Run("NT Native Test", {{fmifs::Progress, 37},
                                     {fmifs::Output, 0, false, "  two trailing blanks  \r\n"},
                                     {fmifs::Done, 0, true}}));
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_FLOAT_EQ(progress_[0], 0.37f);
  EXPECT_EQ(statuses_[0], "");
  EXPECT_EQ(infos_, (std::vector<std::string>{"  two trailing blanks"})) << "trimmed on the right";
}

TEST_F(CheckerTests, EarlyEndsOfTheNtNativeTestAreNoVerdict) {
  // An "unspecified" error: progress jumps to the end, the checker is stopped, the line is still
  // reported, and the run does not count as finished (the tool takes its failure path).
  EXPECT_FALSE(Run("NT Native Test", {{fmifs::Output, 0, false, "An UNSPECIFIED error occurred."},
                                      {fmifs::Done, 0, true}}));
  EXPECT_EQ(infos_, (std::vector<std::string>{"An UNSPECIFIED error occurred."}));
  EXPECT_EQ(progress_, (std::vector<float>{1.0f}));
  EXPECT_EQ(gAnswers, (std::vector<uint8_t>{0}));

  // A handler that raises: the error stays in the test, the checker is stopped.
  throwInfo_ = true;
  gAnswers.clear();
  EXPECT_FALSE(Run("NT Native Test", {{fmifs::Output, 0, false, "x"}, {fmifs::Done, 0, true}}));
  EXPECT_EQ(gAnswers, (std::vector<uint8_t>{0}));
  throwInfo_ = false;

  // Low memory.
  machine_.machine().update([](platform::MachineState& s) { s.memory.availVirtual = 1 << 20; });
  EXPECT_FALSE(Run("NT Native Test", {{fmifs::Progress, 5}, {fmifs::Done, 0, true}}));

  // A cancel at the first step check stops the checker at once.
  machine_.machine().update([](platform::MachineState& s) { s.memory.availVirtual = 3ULL << 30; });
  cancelSteps_ = true;
  gAnswers.clear();
  EXPECT_FALSE(Run("NT Native Test", {{fmifs::Progress, 1}, {fmifs::Done, 0, true}}));
  EXPECT_EQ(gAnswers, (std::vector<uint8_t>{0}));
}

TEST_F(CheckerTests, TheFatTestOnTheNtFamilyUsesItsOwnCallback) {
  EXPECT_TRUE(Run("FAT Test", {{fmifs::InsufficientRights},
                               {fmifs::Output, 0, false, "  both ends trimmed  "},
                               {fmifs::Progress, 50},
                               {fmifs::Done, 0, true}}));
  EXPECT_EQ(errors_, (std::vector<std::string>{"Insufficient Rights: Must be an Administrator"}));
  EXPECT_EQ(infos_, (std::vector<std::string>{"both ends trimmed"}));
  EXPECT_EQ(progress_, (std::vector<float>{0.5f}));

  // A cancel: nothing else of that callback happens and the checker is stopped.
  cancelSteps_ = true;
  infos_.clear();
  gAnswers.clear();
  EXPECT_FALSE(Run("FAT Test", {{fmifs::Output, 0, false, "ignored"}, {fmifs::Done, 0, true}}));
  EXPECT_TRUE(infos_.empty());
  EXPECT_EQ(gAnswers, (std::vector<uint8_t>{0}));
}

TEST_F(CheckerTests, OnWindows98AnInteractiveOwnCheckAsksOnPromptAndTakesItsAnswer) {
  // A FAT32 drive D whose second FAT marks a free cluster used: the copies differ, both intact.
  const auto image = machine_.addImageDrive('D', "D.img", "FAT32");
  test::makeFatImage(image, 32, 40960, "-s 1");
  const auto boot = test::readBytes(image, 0, 512);
  const uint64_t fat = uint64_t{LoadLE<uint16_t>(&boot[14])} * 512;
  const uint64_t fatSize = uint64_t{LoadLE<uint32_t>(&boot[36])} * 512;
  test::patchBytes(image, fat + fatSize + 1000 * 4, {0xFF, 0xFF, 0xFF, 0x0F});
  BecomeWindows98();

  struct Prompt {
    TCustomTest* sender;
    std::string text;
    std::vector<std::string> options;
    int32_t preset;
  };
  std::vector<Prompt> prompts;
  std::vector<std::string> warnings;
  manager_->OnPrompt = [&](TCustomTest* sender, const std::string& text,
                           const std::vector<std::string>& options, int32_t& choice) {
    prompts.push_back({sender, text, options, choice});
    choice = 2;  // "Leave as is (no action)"
  };
  manager_->OnWarning = [&](TCustomTest*, const std::string& text, bool&) {
    warnings.push_back(text);
  };
  const std::string using1st = "FATs differ but appear to be intact. Using first FAT.";
  for (const bool interactive : {true, false}) {
    SCOPED_TRACE(interactive ? "Interactive" : "not Interactive");
    prompts.clear();
    warnings.clear();
    auto test = TestCaseManager().Instantiate(manager_.get(), "FAT Test", "test...", &volume_,
                                              nullptr, TLogLevel::llError);
    test->Params().ParamByName("Interactive").SetBoolean(interactive);
    test->Params().ParamByName("No Write").SetBoolean(true);
    test->Params().ParamByName("Read Test").SetBoolean(false);
    test->Start(false);
    EXPECT_EQ(test->State(), TTestState::tsComplete);
    if (interactive) {
      const auto asked = std::find_if(prompts.begin(), prompts.end(), [](const Prompt& p) {
        return p.text == "FATs differ but appear to be intact. Use which FAT?";
      });
      ASSERT_NE(asked, prompts.end());
      EXPECT_EQ(asked->sender, test.get());
      EXPECT_EQ(asked->options, (std::vector<std::string>{"Use first FAT", "Use second FAT",
                                                          "Leave as is (no action)"}));
      EXPECT_EQ(asked->preset, 0) << "the choice comes preset to the default";
      // The answer counts: the first FAT is not taken over the second.
      EXPECT_EQ(std::count(warnings.begin(), warnings.end(), using1st), 0);
    } else {
      EXPECT_TRUE(prompts.empty()) << "the choice parameters answer";
      EXPECT_EQ(std::count(warnings.begin(), warnings.end(), using1st), 1);
    }
  }
}

TEST_F(CheckerTests, TheTestsAreRegisteredOnlyWhereTheirCheckerIs) {
  EXPECT_EQ(TestCaseManager().Count(), 2);
  // Windows 98: no fmifs.dll; the FAT test runs the own checker, and goes when that is taken out.
  BecomeWindows98();
  EXPECT_EQ(TestCaseManager().Count(), 1);
  EXPECT_EQ(TestCaseManager().Strings(0), "FAT TEST");
  SetFatOwnChecker(nullptr);
  platform::Machine::setCurrent(platform::Machine::open(machine_.root()));
  EnsureScanDiskStartup();
  EXPECT_EQ(TestCaseManager().Count(), 0);
  SetFatOwnChecker(DefaultFatOwnChecker());
}

}  // namespace
}  // namespace nimbrel
