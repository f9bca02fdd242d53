// The file-information proxy against the loopback peer: the request of a first run and of a run
// with a cache, the merge of Add, Chg and Del replies, the folder rules of the cache lookup, and
// each way a query can fail, which ends it with its reason.
#include "tools/startup/talvoFileInfoServerProxy.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>

#include <pugixml.hpp>

#include "helpers/talvoCryptTools.h"
#include "platform/files.h"
#include "startup_support.h"
#include "support/fileinfo_peer.h"
#include "tools/startup/talvoFileInfoSettings.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// The peer and the proxy's settings both take this phrase. If they differed, neither side could
// decipher the other's messages.
constexpr const char* kPassPhrase =
    "a pass phrase of the tests: sixty-four printable characters long!";
// Ends in a backslash because the cache's file name is appended directly.
constexpr const char* kCacheFolder = "C:\\ProgramData\\talvo\\NBL\\";

//! A caller that keeps what arrives.
class Recorder : public IFileInfoInterface {
 public:
  // Answers and errors go through the same locked path, so either of them wakes a waiting test.
  void OnFileInfoAnswer(const std::string& xml) override { Keep(answers, xml); }
  void OnFileInfoError(const std::string& message) override { Keep(errors, message); }
  //! Waits for the first outcome.
  bool Wait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex);
    // The condition is checked before sleeping, so an outcome that came before the call is not
    // missed. The result is false when the limit passes with nothing received.
    return cv.wait_for(lock, limit, [this] { return !answers.empty() || !errors.empty(); });
  }
  // Read by the tests without the lock, so they should be looked at only once the query has ended,
  // as Ask makes sure.
  std::vector<std::string> answers, errors;

 private:
  void Keep(std::vector<std::string>& into, const std::string& text) {
    std::lock_guard lock(mutex);
    into.push_back(text);
    // Notified after the text was added, so the waiter finds it when it checks its condition.
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
};

std::string Query(const std::vector<std::string>& paths) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Items>";
  for (const std::string& p : paths) {
    // The file name is what follows the last backslash: "C:\A\a.exe" gives "a.exe". Without a
    // backslash find_last_of returns npos, npos + 1 is 0, and the whole text is used. The path is
    // not escaped, so it must not contain characters that are special in XML.
    xml += "<Item><FileName>" + p.substr(p.find_last_of('\\') + 1) + "</FileName><Path>" + p +
           "</Path><Hash>h</Hash><MemAddress>1</MemAddress></Item>";
  }
  return xml + "</Items>";
}

// Runs one proxy against one loopback peer. Each test starts with settings that point at the peer;
// tests of failures change them before they ask.
class FileInfoProxyTest : public test::StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    Settings(peer_.host());
  }
  // The settings are held outside the fixture, so they are cleared for the tests that follow.
  void TearDown() override { SetFileInfoServiceSettings({}); }
  void Settings(const std::string& host, std::chrono::milliseconds timeout = 10s) {
    SetFileInfoServiceSettings({host, kPassPhrase, timeout, {}});
  }

  //! One query of the proxy; its caller once the query ended.
  std::shared_ptr<Recorder> Ask(TFileInfoServerProxy& proxy, const std::string& query) {
    auto caller = std::make_shared<Recorder>();
    proxy.GetFileInfoXml(caller, query);
    EXPECT_TRUE(caller->Wait());
    // The outcome can reach the caller before the proxy marks the query as complete. The loop
    // waits for that mark, for ten seconds at most, so that a test can start its next query or
    // read the cache file at once.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !proxy.QueryComplete() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(proxy.QueryComplete());
    return caller;
  }
  // Gives the deciphered cache, or an empty text when there is no cache file. The failure test
  // uses the empty text to show that nothing was written.
  std::string CacheText() {
    std::error_code ec;
    auto bytes = platform::readWholeFile(std::string(kCacheFolder) + "gullimer.dll", ec);
    if (!bytes) return {};
    std::string text;
    DecryptTextAnsi(*bytes, kPassPhrase, text);
    return text;
  }

  // The peer knows a.exe and c.exe but not b.exe, so b.exe stays unknown in each query. a.exe is
  // stored under a folder with a variable, so finding it in the cache later depends on the
  // expansion.
  test::FileInfoPeer peer_{
      {{"a.exe", {"C:\\Program Files\\A\\"}, 1, "A", "the a program", "%ProgramW6432%\\A"},
       {"c.exe", {"C:\\Program Files\\C\\"}, 3, "C", "the c program", ""}},
      kPassPhrase};
  TFileInfoServerProxy proxy_{"C:\\Program Files\\talvo\\Nimbrel\\Nimbrel.exe", "PRODUCT", "BRAND",
                              kCacheFolder};
};

TEST_F(FileInfoProxyTest, AFirstRunSendsEveryProgramAsUnknownAndKeepsTheReplyAsTheCache) {
  const std::string query = Query({"C:\\Program Files\\A\\a.exe", "C:\\Program Files\\B\\b.exe",
                                   "C:\\Program Files\\C\\c.exe"});
  auto first = Ask(proxy_, query);
  // The message reads errors[0], which would be out of range on success. GoogleTest evaluates it
  // only when the check fails, and then there is an error to show.
  ASSERT_EQ(first->errors.size(), 0u) << first->errors[0];
  ASSERT_EQ(peer_.requests().size(), 1u);
  test::FileInfoPeerRequest request = peer_.requests()[0];
  EXPECT_EQ(request.target, "/__svc/fileinfo/handler.ashx");
  EXPECT_TRUE(request.deciphered);
  // A search with start position 0 that returns 0 means that the text begins with exactly this
  // declaration and root element.
  EXPECT_EQ(request.plain.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?><Request>", 0), 0u);
  EXPECT_FALSE(request.cacheVersion) << "no cache, no version";
  EXPECT_TRUE(request.known.empty());
  const std::vector<std::pair<std::string, std::string>> unknown = {
      {"a.exe", "C:\\Program Files\\A\\"},
      {"b.exe", "C:\\Program Files\\B\\"},
      {"c.exe", "C:\\Program Files\\C\\"}};
  EXPECT_EQ(request.unknown, unknown);
  EXPECT_EQ(request.productID, "PRODUCT");
  EXPECT_EQ(request.brandID, "BRAND");
  EXPECT_FALSE(request.productVersion.empty());

  // The answer is the whole cache: the two rated programs.
  ASSERT_EQ(first->answers.size(), 1u);
  pugi::xml_document answer;
  ASSERT_TRUE(answer.load_string(first->answers[0].c_str()));
  // Three programs were asked for and two are counted: b.exe is not rated by the peer and so does
  // not appear.
  EXPECT_STREQ(answer.child("Items").attribute("Count").value(), "2");
  pugi::xml_node a = answer.child("Items").child("Item");
  EXPECT_STREQ(a.child_value("FileName"), "a.exe");
  EXPECT_STREQ(a.child_value("StatusID"), "1");
  EXPECT_STREQ(a.child_value("id"), "1001");
  EXPECT_STREQ(a.child_value("Description"), "the a program");
  // The folder is passed on with its variable, not expanded; only the comparison with a path
  // expands it.
  EXPECT_STREQ(a.child("FoldersList").child_value("FolderItem"), "%ProgramW6432%\\A");
  std::vector<std::string> elements;
  for (pugi::xml_node e : a.children()) elements.emplace_back(e.name());
  // Fixes the names and the order of the elements, so a change in how the answer is written shows
  // up here.
  EXPECT_EQ(elements, (std::vector<std::string>{"Name", "FileName", "Description", "MD5", "id",
                                                "StatusID", "Hash", "MemAddress", "FoldersList"}));

  // gullimer.dll deciphers to the cache; the next query sends the known programs by ID.
  pugi::xml_document cache;
  ASSERT_TRUE(cache.load_string(CacheText().c_str()));
  EXPECT_STREQ(cache.child("Response").child("FileInfoItems").attribute("Version").value(), "1");
  // The same query again with the same proxy. What differs in the request can only come from the
  // cache that the first reply left.
  auto second = Ask(proxy_, query);
  ASSERT_EQ(peer_.requests().size(), 2u);
  request = peer_.requests()[1];
  EXPECT_EQ(request.cacheVersion, std::optional<std::string>("1"));
  // Pairs of ID and entry version. Known programs are sent as these numbers in place of their
  // names and folders.
  const std::vector<std::pair<int64_t, int64_t>> known = {{1001, 1}, {2001, 1}};
  EXPECT_EQ(request.known, known);
  ASSERT_EQ(request.unknown.size(), 1u);
  // b.exe was sent before without success. It has no cache entry, so it is sent as unknown again.
  EXPECT_EQ(request.unknown[0].first, "b.exe");
  ASSERT_EQ(second->answers.size(), 1u);
}

TEST_F(FileInfoProxyTest, RepliesAddChangeAndDeleteCacheEntries) {
  // ID 2 stands here twice on purpose, so that Del can be seen to take only the first. Entry 1 has
  // two folders, so that replacing them differs from adding to them.
  const std::string cache =
      R"(<Response><FileInfoItems Version="3">)"
      R"(<FileInfoItem ID="1" Name="one" Status="1" Version="1"><FileName>one.exe</FileName>)"
      R"(<FoldersList><FolderItem>C:\One</FolderItem><FolderItem>D:\One</FolderItem></FoldersList></FileInfoItem>)"
      R"(<FileInfoItem ID="2" Name="two" Status="2" Version="1"><FileName>two.exe</FileName></FileInfoItem>)"
      R"(<FileInfoItem ID="2" Name="twin" Status="2" Version="1"><FileName>twin.exe</FileName></FileInfoItem>)"
      R"(</FileInfoItems></Response>)";
  struct Case {
    const char* what;
    const char* reply;
    const char* expected;  // the cache's FileInfoItems afterwards
  };
  // IDs are compared as numbers, so "01" is the cached 1 and its Add does nothing. In the group
  // case Del removes 1 first, so the later Add finds it missing and appends a bare entry at the
  // end, while the lower-case "add" is skipped. A Chg may raise the cache's version (3 to 4) while
  // the entry's own stays 1.
  const Case cases[] = {
      {"an Add of a new ID appends it with what it has",
       R"(<R><FileInfoItems><Add><x ID="9" Status="3"><FileName>n.exe</FileName>)"
       R"(<FolderList><f>C:\N</f></FolderList></x></Add></FileInfoItems></R>)",
       R"(<FileInfoItems Version="3"><FileInfoItem ID="1" Name="one" Status="1" Version="1"><FileName>one.exe</FileName><FoldersList><FolderItem>C:\One</FolderItem><FolderItem>D:\One</FolderItem></FoldersList></FileInfoItem><FileInfoItem ID="2" Name="two" Status="2" Version="1"><FileName>two.exe</FileName></FileInfoItem><FileInfoItem ID="2" Name="twin" Status="2" Version="1"><FileName>twin.exe</FileName></FileInfoItem><FileInfoItem ID="9" Status="3"><FileName>n.exe</FileName><FoldersList><FolderItem>C:\N</FolderItem></FoldersList></FileInfoItem></FileInfoItems>)"},
      {"an Add of a cached ID changes nothing",
       R"(<R><FileInfoItems><Add><x ID="01" Name="other"/></Add></FileInfoItems></R>)",
       R"(<FileInfoItems Version="3"><FileInfoItem ID="1" Name="one" Status="1" Version="1"><FileName>one.exe</FileName><FoldersList><FolderItem>C:\One</FolderItem><FolderItem>D:\One</FolderItem></FoldersList></FileInfoItem><FileInfoItem ID="2" Name="two" Status="2" Version="1"><FileName>two.exe</FileName></FileInfoItem><FileInfoItem ID="2" Name="twin" Status="2" Version="1"><FileName>twin.exe</FileName></FileInfoItem></FileInfoItems>)"},
      {"a Chg with folders replaces them, with a Version the cache's version",
       R"(<R><FileInfoItems Version="4"><Chg><x ID="1" Status="0"><Description>d</Description>)"
       R"(<FolderList><f>E:\One</f></FolderList></x></Chg></FileInfoItems></R>)",
       R"(<FileInfoItems Version="4"><FileInfoItem ID="1" Name="one" Status="0" Version="1"><FileName>one.exe</FileName><FoldersList><FolderItem>E:\One</FolderItem></FoldersList><Description>d</Description></FileInfoItem><FileInfoItem ID="2" Name="two" Status="2" Version="1"><FileName>two.exe</FileName></FileInfoItem><FileInfoItem ID="2" Name="twin" Status="2" Version="1"><FileName>twin.exe</FileName></FileInfoItem></FileInfoItems>)"},
      {"a Chg without folders keeps them; one of an unknown ID is ignored",
       R"(<R><FileInfoItems><Chg><x ID="1" Name="uno"/><x ID="7" Name="seven"/></Chg></FileInfoItems></R>)", R"(<FileInfoItems Version="3"><FileInfoItem ID="1" Name="uno" Status="1" Version="1"><FileName>one.exe</FileName><FoldersList><FolderItem>C:\One</FolderItem><FolderItem>D:\One</FolderItem></FoldersList></FileInfoItem><FileInfoItem ID="2" Name="two" Status="2" Version="1"><FileName>two.exe</FileName></FileInfoItem><FileInfoItem ID="2" Name="twin" Status="2" Version="1"><FileName>twin.exe</FileName></FileInfoItem></FileInfoItems>)"},
      {"a Del removes the first entry of its ID only",
       R"(<R><FileInfoItems><Del><x ID="2"/></Del></FileInfoItems></R>)",
       R"(<FileInfoItems Version="3"><FileInfoItem ID="1" Name="one" Status="1" Version="1"><FileName>one.exe</FileName><FoldersList><FolderItem>C:\One</FolderItem><FolderItem>D:\One</FolderItem></FoldersList></FileInfoItem><FileInfoItem ID="2" Name="twin" Status="2" Version="1"><FileName>twin.exe</FileName></FileInfoItem></FileInfoItems>)"},
      {"groups run in document order; other names are ignored",
       R"(<R><FileInfoItems><Del><x ID="1"/></Del><add><x ID="5"/></add><Add><x ID="1"/></Add></FileInfoItems></R>)",
       R"(<FileInfoItems Version="3"><FileInfoItem ID="2" Name="two" Status="2" Version="1"><FileName>two.exe</FileName></FileInfoItem><FileInfoItem ID="2" Name="twin" Status="2" Version="1"><FileName>twin.exe</FileName></FileInfoItem><FileInfoItem ID="1"/></FileInfoItems>)"},
      {"an empty reply changes nothing", "  ",
       R"(<FileInfoItems Version="3"><FileInfoItem ID="1" Name="one" Status="1" Version="1"><FileName>one.exe</FileName><FoldersList><FolderItem>C:\One</FolderItem><FolderItem>D:\One</FolderItem></FoldersList></FileInfoItem><FileInfoItem ID="2" Name="two" Status="2" Version="1"><FileName>two.exe</FileName></FileInfoItem><FileInfoItem ID="2" Name="twin" Status="2" Version="1"><FileName>twin.exe</FileName></FileInfoItem></FileInfoItems>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pugi::xml_document doc;
    // Each case parses the cache anew because MergeReply changes the document in place; otherwise
    // the results would add up from case to case.
    ASSERT_TRUE(doc.load_string(cache.c_str()));
    TFileInfoServerProxy::MergeReply(doc, c.reply);
    std::ostringstream out;
    // Raw format writes no indentation or line breaks, which makes the text comparable with the
    // expected string.
    doc.child("Response").child("FileInfoItems").print(out, "", pugi::format_raw);
    EXPECT_EQ(out.str(), c.expected);
    // The answer covers the whole cache.
    std::ostringstream text;
    doc.save(text, "", pugi::format_raw);
    pugi::xml_document answer;
    ASSERT_TRUE(answer.load_string(TFileInfoServerProxy::FormatFileInfoAnswer(text.str()).c_str()));
    size_t count = 0;
    for (pugi::xml_node i : doc.child("Response").child("FileInfoItems").children()) {
      (void)i;
      ++count;
    }
    // The count has to include the twin of ID 2 and entries without a name or file, so nothing in
    // the cache may be dropped from the answer.
    EXPECT_EQ(answer.child("Items").attribute("Count").as_ullong(), count);
  }
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(cache.c_str()));
  // A reply that is cut off raises out of the merge; in a real query this becomes the error told
  // to the caller.
  EXPECT_THROW(TFileInfoServerProxy::MergeReply(doc, "<R><FileInfoItems>"), std::runtime_error);
}

TEST_F(FileInfoProxyTest, CachedFoldersMatchTheirExpansionAndOn64BitTheProgramW6432Folder) {
  pugi::xml_document cache;
  // The first name has blanks and mixed case and is expected to match all the same. The second
  // folder ends in a backslash and the first does not, and both have to match. The last entry has
  // no Version.
  ASSERT_TRUE(cache.load_string(
      R"(<Response><FileInfoItems>)"
      R"(<FileInfoItem ID="1" Version="2"><FileName> Tool.EXE </FileName><FoldersList>)"
      R"(<FolderItem>%programfiles%\Tool</FolderItem></FoldersList></FileInfoItem>)"
      R"(<FileInfoItem ID="3" Version="1"><FileName>lib.dll</FileName><FoldersList>)"
      R"(<FolderItem>%CommonProgramFiles%\Lib\</FolderItem></FoldersList></FileInfoItem>)"
      R"(<FileInfoItem ID="4"><FileName>half.exe</FileName><FoldersList>)"
      R"(<FolderItem>C:\Half</FolderItem></FoldersList></FileInfoItem>)"
      R"(</FileInfoItems></Response>)"));
  // Looks up a single path and returns whether it was found. The ID is compared only on a hit, so
  // for paths that must not be found the wanted ID has no effect.
  auto found = [&](const std::string& path, int64_t wantID) {
    pugi::xml_document q;
    q.load_string(Query({path}).c_str());
    int64_t id = 0;
    int64_t version = 0;
    const bool hit = TFileInfoServerProxy::FindCachedFileInfo(cache, q.child("Items").child("Item"),
                                                              id, version);
    if (hit) {
      EXPECT_EQ(id, wantID) << path;
    }
    return hit;
  };
  // Windows 7 64-bit: the 32-bit program's %ProgramFiles% is the x86 folder.
  EXPECT_TRUE(found("C:\\Program Files (x86)\\Tool\\tool.exe", 1));
  // The folder's variable gives the x86 folder, so this hit needs the second look in the 64-bit
  // one. The path is also written in another case.
  EXPECT_TRUE(found("c:\\program files\\tool\\TOOL.exe", 1)) << "the 64-bit folder";
  EXPECT_TRUE(found("C:\\Program Files\\Common Files\\Lib\\lib.dll", 3));
  EXPECT_FALSE(found("C:\\Other\\tool.exe", 1));
  EXPECT_FALSE(found("C:\\Half\\half.exe", 4)) << "an entry without Version is never found";
  // The same document is used after the change of system. The folders must therefore be expanded
  // at each lookup, not once when the cache is loaded.
  makeXp();
  EXPECT_TRUE(found("C:\\Program Files\\Tool\\tool.exe", 1));
  // On the 32-bit system the variable gives only C:\Program Files, so the x86 path no longer
  // matches.
  EXPECT_FALSE(found("C:\\Program Files (x86)\\Tool\\tool.exe", 1));
}

TEST_F(FileInfoProxyTest, EachFailureEndsTheQueryWithItsReasonAndKeepsTheCache) {
  std::string malformed;
  // The cut-off XML is enciphered with the right phrase, so it passes the deciphering step and
  // fails only when parsed. This keeps it apart from the case before it.
  EncryptTextAnsi("<Response><FileInfoItems>", kPassPhrase, malformed);
  struct Case {
    const char* what;
    std::function<std::optional<test::ServiceReply>(const test::FileInfoPeerRequest&)> reply;
    bool closedPort;
    std::chrono::milliseconds timeout;
    // A piece of the expected message. Some leave out the first letter ("onnect", "imed out") so
    // that they match with a capital or a small one.
    const char* reason;
  };
  using R = std::optional<test::ServiceReply>;
  // The cases follow a query from its start to its end: no connection, a bad status, a dropped
  // connection, a reply that cannot be deciphered and one that is no XML. The last is a peer that
  // answers after 1500 ms when only 200 ms are allowed.
  const Case cases[] = {
      {"a refused connection", nullptr, true, 10s, "onnect"},
      {"HTTP 500",
       [](const auto&) {
         return R(test::ServiceReply{500, "text/plain", "x"});
       },
       false, 10s, "HTTP status 500"},
      {"a dropped connection",
       [](const auto&) {
         test::ServiceReply r;
         r.drop = true;
         return R(r);
       },
       false, 10s, "reply"},
      {"an undecipherable reply",
       [](const auto&) {
         return R(test::ServiceReply{200, "text/plain", "AAAAAAAAAAAAAAAAAAAA"});
       },
       false, 10s, "could not be deciphered"},
      {"a malformed reply",
       [malformed](const auto&) {
         return R(test::ServiceReply{200, "text/plain", malformed});
       },
       false, 10s, "not well-formed XML"},
      {"a short time-out",
       [](const auto&) {
         test::ServiceReply r;
         r.delay = 1500ms;
         return R(r);
       },
       false, 200ms, "imed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the reply of the case before. The refused connection has none, as its query never
    // reaches the peer.
    peer_.SetRawReply(c.reply);
    // Settings are set for each case, so the short time-out and the closed port do not carry over
    // to the next one.
    Settings(c.closedPort ? "http://127.0.0.1:" + std::to_string(test::ClosedPort()) : peer_.host(),
             c.timeout);
    auto caller = Ask(proxy_, Query({"C:\\Program Files\\A\\a.exe"}));
    EXPECT_TRUE(caller->answers.empty());
    // Exactly one error and no answer: a failed query must not tell its caller twice.
    ASSERT_EQ(caller->errors.size(), 1u);
    EXPECT_NE(caller->errors[0].find(c.reason), std::string::npos) << caller->errors[0];
    EXPECT_EQ(CacheText(), "") << "no cache is written";
  }
  // Without an address the query fails too.
  Settings("");
  // The peer is still running, so this failure comes from the empty address alone.
  auto caller = Ask(proxy_, Query({"C:\\Program Files\\A\\a.exe"}));
  ASSERT_EQ(caller->errors.size(), 1u);
  EXPECT_NE(caller->errors[0].find("no address"), std::string::npos);
}

TEST_F(FileInfoProxyTest, AQueryThatIsNoXMLRaisesAndStartsNothing) {
  auto caller = std::make_shared<Recorder>();
  try {
    // The closing tag of Item is missing. The fault is found in the calling thread, so it is
    // raised here and does not go to the caller's OnFileInfoError.
    proxy_.GetFileInfoXml(caller, "<Items><Item><FileName>a.exe</FileName></Items>");
    ADD_FAILURE() << "no raise";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kFileInfoRequestFailed);
  }
  // QueryComplete is false until a first query has ended, so false does not mean that one is
  // running. Code that waits for it after a raise would wait in vain.
  EXPECT_FALSE(proxy_.QueryComplete()) << "no query ran, so none completed";
  EXPECT_TRUE(peer_.requests().empty());
}

}  // namespace
}  // namespace nimbrel
