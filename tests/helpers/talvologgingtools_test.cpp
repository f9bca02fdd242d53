#include "helpers/talvologgingtools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "platform/current_machine.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

class Logging : public ::testing::Test {
 protected:
  void SetUp() override {
    InitFoundation();
    SetDebugOutputSink([this](std::string_view text) { debug.emplace_back(text); });
  }
  void TearDown() override {
    SetDebugOutputSink(nullptr);
    SetLogSeparators(SeparatorsForLocale(0x0409));
  }
  std::string commonLog() { return test::readFile(*platform::toLinuxPath(LogFileName())); }

  test::CurrentMachine machine;
  std::vector<std::string> debug;
};

TEST_F(Logging, CommonLogLinesCarryTheStamp) {
  EXPECT_EQ(LogFileName(), "C:\\ProgramData\\talvo\\logs\\Common.log");
  LogLine("first line");
  Assert(false, "&second");
  Assert(true, "&not logged");
  std::string log = commonLog();
  std::regex line(R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] first line\r\n)"
                  R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] second\r\n)");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
  EXPECT_TRUE(debug.empty());
}

TEST_F(Logging, StampUsesTheLocaleSeparators) {
  TDateTimeParts t{2026, 12, 15, 7, 4, 34, 5};
  SetLogSeparators({".", ":"});
  EXPECT_EQ(FormatLogStamp(t, false), "[12.15.26 07:04:34] ");
  EXPECT_EQ(FormatLogStamp(t, true), "[12.15.26 07:04:34.005] ");
  SetLogSeparators({"/", ":"});
  EXPECT_EQ(FormatLogStamp(t, false), "[12/15/26 07:04:34] ");
  EXPECT_EQ(SeparatorsForLocale(0x0407).date, ".");
  EXPECT_EQ(SeparatorsForLocale(0x0413).date, "-");
}

TEST_F(Logging, MarkersRouteTheText) {
  struct Case {
    const char* message;
    const char* toFile;   // nullptr: not written
    const char* toDebug;  // nullptr: not sent
  } cases[] = {
      {"&&twice", "&twice", nullptr}, {"!!twice", nullptr, "!twice"}, {"&!both", "both", "both"},
      {"!&both", "both", "both"},     {"a&bc", "&bc", nullptr},       {"!x", nullptr, "x"},
  };
  for (const auto& c : cases) {
    debug.clear();
    InitLoggingUnit();  // empties Common.log
    Assert(false, c.message);
    std::string log = commonLog();
    if (c.toFile != nullptr) {
      ASSERT_GE(log.size(), 22u) << c.message;
      EXPECT_EQ(log.substr(20), std::string(c.toFile) + "\r\n") << c.message;
    } else {
      EXPECT_EQ(log, "") << c.message;
    }
    if (c.toDebug != nullptr) {
      EXPECT_THAT(debug, ::testing::ElementsAre(c.toDebug)) << c.message;
    } else {
      EXPECT_TRUE(debug.empty()) << c.message;
    }
  }
}

TEST_F(Logging, UnmarkedAssertionsRaise) {
  EXPECT_THROW(Assert(false, "&"), EAssertionFailed);  // one character is never a log message
  EXPECT_THROW(Assert(false, "plain failure"), EAssertionFailed);
  EXPECT_THROW(Assert(false, ""), EAssertionFailed);
  try {
    Assert(false, "Library path is empty", "unit.cpp", 42);
  } catch (const EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "Library path is empty (unit.cpp, line 42)");
  }
  InitLoggingUnit();  // a second start keeps the raising hook behind the log hook
  EXPECT_THROW(Assert(false, "again"), EAssertionFailed);
  EXPECT_EQ(commonLog(), "");
}

TEST_F(Logging, EveryStartBeginsAnEmptyLogAndKeepsThePreviousOne) {
  LogLine("run one");
  InitFoundation();
  LogLine("run two");
  std::string log = commonLog();
  EXPECT_EQ(log.find("run one"), std::string::npos);
  EXPECT_NE(log.find("run two"), std::string::npos);
  const auto previous = [] { return test::readFile(*platform::toLinuxPath(LogFileName() + ".1")); };
  EXPECT_NE(previous().find("run one"), std::string::npos);
  InitFoundation();  // only the one run before is kept
  EXPECT_EQ(previous().find("run one"), std::string::npos);
  EXPECT_NE(previous().find("run two"), std::string::npos);
}

TEST_F(Logging, WriteLogLineWritesAnsiAndSwallowsFailures) {
  const std::string file = GetLogFilePath("net.log");
  EXPECT_EQ(file, "C:\\ProgramData\\talvo\\logs\\net.log");
  WriteLogLine(file, "caf\xC3\xA9", true);
  std::string text = test::readFile(*platform::toLinuxPath(file));
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d\] caf\xE9\r\n)")))
      << text;
  EXPECT_NO_THROW(WriteLogLine("", "x", false));
  EXPECT_NO_THROW(WriteLogLine("C:\\missing\\folder\\x.log", "x", false));
  EXPECT_NO_THROW(WriteLogLine("\\\\server\\share\\x.log", "x", false));
  EXPECT_FALSE(platform::toLinuxPath("C:\\missing").has_value() &&
               std::filesystem::exists(*platform::toLinuxPath("C:\\missing")));
  EXPECT_TRUE(HasLogPrefix("x&", '&'));
  EXPECT_FALSE(HasLogPrefix("xy&", '&'));
}

}  // namespace
}  // namespace nimbrel
