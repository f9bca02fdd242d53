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

// The request reader builds no JSON document; it must read every text as the document does:
// the same requests, or both refusing the text.
TEST(NBLProtocol, TheRequestReaderAgreesWithTheJsonDocument) {
  const std::string texts[] = {
      R"([{"type":1,"args":[{"department":"d","partner":"p","channel":"c","campaign":"x","browser":"b","browserver":"1","language":"en","querystr":"http://a/?b"}]}])",
      R"( [ {"type":3, "args":[{"type":1}], "sessionID":"{S}"} , {"type":4,"sessionID":"{S}"} ] )",
      // Escapes, surrogate pairs and names written with escapes.
      R"([{"type":1,"args":[{"querystr":"\"q\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00\u0000"}]}])",
      R"([{"t\u0079pe":1,"args":[{"query\u0073tr":"q"}]}])",
      // A name given twice counts with its last value; other values of every kind.
      R"([{"type":3,"type":"3"},{"type":"3","type":3,"args":[{"type":2,"type":null}]},{"type":4,"sessionID":"a","sessionID":7}])",
      R"([{"type":1,"args":[{"browser":"x","browser":5}],"args":[{"browser":"y"}]},{"type":1,"args":[{}],"args":7}])",
      R"([{"type":-0},{"type":-2147483648},{"type":2147483647},{"type":2147483648},{"type":1.0},{"type":1e2},{"type":123456789012345678901}])",
      R"([5,true,false,null,"s",[],{},[{"type":1}],{"x":{"type":1,"args":[{"querystr":"nested"}]}}])",
      R"([{"type":3,"args":[[{"type":1}],{"type":2}]},{"type":3,"args":[5,{"type":1}]}])",
      R"([{"type":1e400}])",
      R"([0.5e-400])",
      R"([1.])",
      R"([.5])",
      R"([01])",
      R"([-])",
      R"([+1])",
      // Malformed texts, refused by both.
      R"([{"type":1,"args":[{"querystr":"\ud800x"}]}])",
      R"(["\udc00"])",
      R"(["\ud800\u0041"])",
      R"(["\x"])",
      R"(["\u12G4"])",
      R"(["\u12"])",
      "[\"a\x01\"]",
      R"([{"type":4},])",
      R"([,])",
      R"([{"type" 4}])",
      R"([{type:4}])",
      R"([{"type":4}]])",
      R"([{"type":4}] x)",
      R"([tru])",
      R"({"type":4})",
      "",
      " ",
      "[",
      "[\"",
      "[\"\\",
      R"([{"type":4,"sessionID":"{S}"})",
      // Bytes beyond ASCII, a byte order mark, a NUL byte after the text.
      "[{\"type\":1,\"args\":[{\"querystr\":\"caf\xc3\xa9\"}]}]",
      "[\"\xff\"]",
      "[\"\xed\xa0\x80\"]",
      "\xef\xbb\xbf[{\"type\":4}]",
      "\xef\xbb[]",
      std::string("[]\0x", 4),
      std::string("[\0]", 3),
      std::string("[]\0[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", 34),
  };
  for (const auto& text : texts) {
    EXPECT_EQ(ParsePageRequests(text), ParsePageRequestsByDocument(text)) << text;
  }
  auto escaped = ParsePageRequests(texts[2]);
  ASSERT_TRUE(escaped);
  EXPECT_EQ((*escaped)[0].registration->querystr,
            std::string("\"q\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80") + '\0');
  // A lone surrogate is refused, as the JSON document refuses it.
  EXPECT_FALSE(ParsePageRequests(R"([{"type":4},"\ud800x"])"));
}

}  // namespace
}  // namespace nimbrel
