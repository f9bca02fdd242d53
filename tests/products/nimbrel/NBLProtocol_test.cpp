#include "products/nimbrel/NBLProtocol.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(NBLProtocol, EventsHaveTheirWireShapes) {
  struct Case {
    Json message;
    const char* wire;
  } cases[] = {
      {MakeScanBegin(false, "http://x/"), R"({"OfferUrl":"http://x/","type":8})"},
      {MakeScanProgress(true, 42), R"({"data":{"position":42,"total":100},"type":15})"},
      {MakeToolBegin(false, "Registry Errors", 5),
       R"({"data":{"toolID":5,"toolName":"Registry Errors"},"type":11})"},
      {MakeToolProgress(false, 7, 5),
       R"({"data":{"position":7,"toolID":5,"total":100},"type":12})"},
      {MakeToolEnd(true, 3, 12, 80, 90, true, false),
       R"({"data":{"failed":false,"results":{"healthQuotient":90,"problemCount":12,"securityQuotient":80},"skipped":true,"toolID":3},"type":19})"},
      {MakeScanEnd(false), R"({"type":10})"},
      {MakeRestartScan(), R"({"type":23})"},
      {MakeViewRegistered("{A}"), R"({"data":{"sessionID":"{A}"},"type":5})"},
      {MakeSecondViewRefused(), R"({"type":24})"},
      {MakeScanTask("complete", 0), R"({"title":"complete","type":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToWire(c.message), c.wire);
}

TEST(NBLProtocol, RequestsAreParsedLeniently) {
  auto requests = ParsePageRequests(
      R"([{"type":1,"args":[{"department":"d","partner":"p","language":"fr","querystr":"q"}]},
          {"type":1},{"type":1,"args":[]},{"type":3,"args":[{"type":8}],"sessionID":"{S}"},
          {"type":3,"args":[{"type":"1"}]},{"type":4,"sessionID":"{S}"},"junk",{"type":"x"},
          {"type":99999999999}])");
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 6u);
  EXPECT_EQ((*requests)[0].registration->department, "d");
  EXPECT_EQ((*requests)[0].registration->language, "fr");
  EXPECT_EQ((*requests)[0].registration->channel, "");
  EXPECT_FALSE((*requests)[1].registration);  // no args: still a register, nothing stored
  EXPECT_FALSE((*requests)[2].registration);
  EXPECT_EQ((*requests)[3].command, 8);
  EXPECT_EQ((*requests)[3].sessionID, "{S}");
  EXPECT_FALSE((*requests)[4].command);  // a text is no command number
  EXPECT_EQ((*requests)[5].type, MSG_LONGPOLL);

  EXPECT_FALSE(ParsePageRequests(R"({"type":2})"));  // one object is no array of requests
  EXPECT_FALSE(ParsePageRequests("[{"));
  EXPECT_FALSE(ParsePageRequests("42"));
  EXPECT_TRUE(ParsePageRequests("[]")->empty());
}

TEST(NBLProtocol, DeeplyNestedRequestsAreMalformed) {
  auto nested = [](size_t depth, const std::string& inner) {
    // A register request whose args nest: [{"type":1,"args":[[...inner...]]}] is depth + 2 deep.
    return R"([{"type":1,"args":)" + std::string(depth, '[') + inner + std::string(depth, ']') +
           "}]";
  };
  struct Case {
    std::string text;
    bool parses;
  } cases[] = {
      {nested(kMaxRequestNesting - 2, "1"), true},
      {nested(kMaxRequestNesting - 1, "1"), false},
      {std::string(60000, '[') + std::string(60000, ']'), false},
      // Brackets inside texts are no nesting, escaped quotes do not end a text.
      {R"([{"type":1,"args":[{"querystr":"[[[[[[[[[[[[[[[[[[[[\"[[[[[[[[[[[[[[[["}]}])", true},
      // Unbalanced closers do not make room for deeper openers.
      {"]]]]]]]]]]]]]]]]]]]]]]" + nested(kMaxRequestNesting - 1, "1"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsePageRequests(c.text).has_value(), c.parses) << c.text.substr(0, 80);
  }
  auto inText = ParsePageRequests(cases[3].text);
  ASSERT_TRUE(inText);
  EXPECT_EQ((*inText)[0].registration->querystr, R"([[[[[[[[[[[[[[[[[[[["[[[[[[[[[[[[[[[[)");
}

}  // namespace
}  // namespace nimbrel
