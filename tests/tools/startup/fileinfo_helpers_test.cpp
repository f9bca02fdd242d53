// The lookup helpers over a file-information database (a fake one: the real one is an outside
// service's), the local answer of TtalvoFileInfoProxy, the resource lookup of the item cards, the
// classification names and the debug privilege.
#include "tools/startup/talvoFileInfoProxy.h"

#include <map>
#include <stdexcept>

#include <pugixml.hpp>

#include "helpers/talvoLocaleTools.h"
#include "platform/cipher/block_cipher.h"
#include "platform/pe/pe_writer.h"
#include "startup_support.h"
#include "tools/startup/talvoResourceCache.h"

namespace nimbrel {
namespace {

// Answers from two maps that the tests fill. With failing set, both lookups throw, which stands
// for a database that has gone away.
class FakeFileInfoList : public IFileInfoList {
 public:
  void LookupStatus(int32_t statusID, std::string& name, std::string& description,
                    TFileInfoStatusFlags& flags) override {
    if (failing) throw std::runtime_error("the database is gone");
    auto it = statuses.find(statusID);
    // An unknown ID leaves the three outputs as they were, so the caller has to give them their
    // starting values.
    if (it == statuses.end()) return;
    name = "status " + std::to_string(statusID);
    description = "about status " + std::to_string(statusID);
    flags = it->second;
  }
  TFileInfoLookup LookupFile(const std::string& file, bool, int32_t) override {
    if (failing) throw std::runtime_error("the database is gone");
    // The path is compared exactly, so blanks or another case would miss the entry. The local
    // answer test relies on this.
    auto it = files.find(file);
    return it == files.end() ? TFileInfoLookup{} : it->second;
  }
  int32_t GetCategoryCount() override { return 0; }
  int32_t GetCategoryIDByIndex(int32_t) override { return -1; }
  bool GetCategoryImage(int32_t, const std::string&, int32_t&, int32_t&, std::string&) override {
    return false;
  }
  void PrepareStoredResults(int32_t) override {}

  bool failing = false;
  std::map<int32_t, TFileInfoStatusFlags> statuses;
  std::map<std::string, TFileInfoLookup> files;
};

class FileInfoHelpersTest : public test::StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    TFileInfoStatusFlags none;
    TFileInfoStatusFlags system;
    system.System = true;
    system.Unnecessary = true;  // the first set flag in the order decides
    TFileInfoStatusFlags unknownOnly;
    unknownOnly.Unknown = true;
    // Status 1 has no flag, 4 has two and 6 only Unknown. They cover the fallback, the order of
    // the flags and the explicit unknown.
    list_.statuses = {{1, none}, {4, system}, {6, unknownOnly}};
    TFileInfoLookup found;
    found.Found = true;
    found.ItemID = 42;
    found.Name = "Tool";
    found.FileName = "tool.exe";
    found.Location = "C:\\Tools\\";
    found.Description = "a tool";
    // Status 3 is not in the status map, so a lookup by this ID would find no flags. The dangerous
    // category expected for this file can come only from the flags stored with it.
    found.StatusID = 3;
    found.Flags.Dangerous = true;
    list_.files["C:\\Tools\\tool.exe"] = found;
  }
  FakeFileInfoList list_;
};

TEST_F(FileInfoHelpersTest, StatusCategoriesTextsAndAFailingDatabase) {
  using H = TtalvoFileInfoListHelper;
  std::string name, description;
  // The type starts with a value that no call here should return, so an output left untouched
  // would show.
  TStatusCatType type = TStatusCatType::stDangerous;
  EXPECT_TRUE(H::GetStatusInfoByID(list_, 1, name, description, type));
  EXPECT_EQ(type, TStatusCatType::stUnknown) << "no flag of the first five";
  EXPECT_EQ(name, "status 1");
  H::GetStatusInfoByID(list_, 4, name, description, type);
  // Both System and Unnecessary are set; System is tested first and wins.
  EXPECT_EQ(type, TStatusCatType::stSystem);
  H::GetStatusInfoByID(list_, 6, name, description, type);
  EXPECT_EQ(type, TStatusCatType::stUnknown);
  EXPECT_TRUE(H::IsStatusNecessaryOrSystem(4, list_));
  EXPECT_FALSE(H::IsStatusUnknown(4, list_));
  EXPECT_EQ(H::GetStatusValueByID(4, list_, TStatusValue::svDescription), "about status 4");

  list_.failing = true;
  // A failing database does not reach the caller here: the call still answers true, with an empty
  // name and the unknown category.
  EXPECT_TRUE(H::GetStatusInfoByID(list_, 4, name, description, type));
  EXPECT_EQ(type, TStatusCatType::stUnknown);
  EXPECT_EQ(name, "");
  EXPECT_TRUE(H::IsStatusUnknown(4, list_));
  for (bool v : {H::IsStatusDangerous(4, list_), H::IsStatusNecessary(4, list_),
                 H::IsStatusUnnecessary(4, list_), H::IsStatusUserChoice(4, list_),
                 H::IsStatusNecessaryOrSystem(4, list_)})
    EXPECT_FALSE(v);
  EXPECT_EQ(H::GetStatusValueByID(4, list_, TStatusValue::svName), "Unknown");
  EXPECT_EQ(H::GetStatusValueByID(4, list_, TStatusValue::svDescription), "Unknown");
  // The identifier is made from the number passed in, so it is right even when the database cannot
  // be asked.
  EXPECT_EQ(H::GetStatusValueByID(4, list_, TStatusValue::svIdentifier), "4");

  // A file lookup that fails passes to the caller; an unknown program answers false.
  TFileInfoLookup found;
  TStatusCatType status = TStatusCatType::stSystem;
  EXPECT_THROW(H::GetFileInfo3(list_, "C:\\Tools\\tool.exe", true, 3, found, status),
               std::runtime_error);
  list_.failing = false;
  // A miss must also reset the outputs. The status held stSystem before and has to come back as
  // stUnknown, with empty texts.
  EXPECT_FALSE(H::GetFileInfo3(list_, "C:\\Other\\x.exe", true, 3, found, status));
  EXPECT_EQ(status, TStatusCatType::stUnknown);
  EXPECT_EQ(found.Name, "");
  EXPECT_EQ(found.Description, "");
  EXPECT_TRUE(H::GetFileInfo3(list_, "C:\\Tools\\tool.exe", true, 3, found, status));
  EXPECT_EQ(status, TStatusCatType::stDangerous);
  EXPECT_EQ(found.ItemID, 42);
}

TEST_F(FileInfoHelpersTest, TheLocalAnswerAndTheProxyKinds) {
  // The list is a member of the fixture, so the shared pointer gets a deleter that does nothing;
  // the default one would delete an object that was not made with new.
  auto local = std::shared_ptr<FakeFileInfoList>(&list_, [](FakeFileInfoList*) {});
  TtalvoFileInfoProxy proxy(TFileInfoProxyType::fiptLocal, local, "", "", "", "NBL");
  EXPECT_EQ(proxy.ServerProxy(), nullptr);
  const std::string none = proxy.LocalAnswer(
      "<Items><Item><FileName>x.exe</FileName><Path>C:\\Other\\x.exe</Path></Item></Items>");
  EXPECT_EQ(none, R"(<Items Count="0"/>)");
  pugi::xml_document doc;
  // The path in the query has blanks around it while the map holds it without them, so it is found
  // only if the proxy trims it. The second item is unknown and is left out, hence a count of 1.
  ASSERT_TRUE(doc.load_string(
      proxy
          .LocalAnswer("<Items><Item><FileName>tool.exe</FileName><Path> C:\\Tools\\tool.exe "
                       "</Path></Item><Item><FileName>x.exe</FileName><Path>C:\\Other\\x.exe"
                       "</Path></Item></Items>")
          .c_str()));
  pugi::xml_node items = doc.child("Items");
  EXPECT_STREQ(items.attribute("Count").value(), "1");
  pugi::xml_node item = items.child("Item");
  EXPECT_STREQ(item.child_value("id"), "42");
  EXPECT_STREQ(item.child_value("StatusID"), "3");
  EXPECT_STREQ(item.child("FolderList").child_value("FolderItem"), "C:\\Tools\\");
  // An unknown kind answers nothing and holds nothing.
  TtalvoFileInfoProxy nothing(TFileInfoProxyType::fiptUnknown, local, "", "", "", "NBL");
  // The null caller shows that this kind of proxy returns before it would answer anybody.
  EXPECT_NO_THROW(nothing.QueryFileInfo(nullptr, "<Items/>"));
  EXPECT_EQ(GetFileInfoListObject(), nullptr) << "no background service in this system";
}

TEST_F(FileInfoHelpersTest, BitmapsFromData) {
  // Empty data is no error: it gives a bitmap of the size asked for without any bytes.
  auto empty = TtalvoFileInfoListHelper::CreateBitmapFromData(16, 8, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Width, 16);
  EXPECT_EQ(empty->Height, 8);
  EXPECT_TRUE(empty->Bytes.empty());
  EXPECT_FALSE(TtalvoFileInfoListHelper::CreateBitmapFromData(16, 8, "not base64!"));
  // Valid base64 is not enough; the decoded bytes must be a bitmap too.
  EXPECT_FALSE(TtalvoFileInfoListHelper::CreateBitmapFromData(16, 8, platform::base64Encode("MZ")));
  // A 2 x 1 BMP of 24 bits.
  std::string bmp = "BM";
  // Appends the lowest byte first, as BMP headers need it: put(54, 4) adds the bytes 54, 0, 0, 0.
  auto put = [&bmp](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // File header 14, info header 40 and 8 bytes of pixels make 62. The pixels start at 14 + 40 =
  // 54, which is the third value written.
  put(14 + 40 + 8, 4);
  put(0, 4);
  put(54, 4);
  put(40, 4);
  put(2, 4);
  put(1, 4);
  put(1, 2);
  put(24, 2);
  for (int i = 0; i < 6; ++i) put(0, 4);
  // Two pixels of 3 bytes are 6 bytes, and BMP rows are padded to a multiple of 4, so the single
  // row takes 8.
  bmp += std::string(8, '\x7f');
  auto bitmap = TtalvoFileInfoListHelper::CreateBitmapFromData(32, 32, platform::base64Encode(bmp));
  ASSERT_TRUE(bitmap);
  // The width is the one asked for, not the 2 in the image's own header; ItemBitmapFromBytes below
  // reads that header instead.
  EXPECT_EQ(bitmap->Width, 32);
  EXPECT_EQ(bitmap->Bytes, bmp);
  // A resource's DIB (no file header) gets one.
  TItemBitmap dib;
  // Cutting the first 14 bytes leaves the info header and pixels. The file header has to be
  // rebuilt byte for byte for the result to equal the first image.
  ASSERT_TRUE(ItemBitmapFromBytes(bmp.substr(14), dib));
  EXPECT_EQ(dib.Bytes, bmp);
  EXPECT_EQ(dib.Width, 2);
  // Twenty bytes do not even cover the info header of 40, so the data is refused.
  EXPECT_FALSE(ItemBitmapFromBytes(bmp.substr(0, 20), dib));
}

TEST_F(FileInfoHelpersTest, ResourceNamesStatusNamesAndThePrivilege) {
  platform::pe::ResourceData button;
  button.type = platform::pe::ResourceId::number(platform::pe::kRtBitmap);
  button.name = platform::pe::ResourceId::named("RSS_BUTTON_GRAY_L");
  button.bytes = "x";
  file("C:\\Lib\\theme.dll", platform::pe::buildResourceDll({button}));
  file("C:\\Lib\\text.dll", "not a program");
  TtalvoResourceCache& cache = ResourceCache();
  // The resource was stored in upper case and is asked for in lower case; names are compared
  // without regard to case.
  EXPECT_TRUE(cache.ResourceNameExists("C:\\Lib\\theme.dll", "rss_button_gray_l"));
  EXPECT_FALSE(cache.ResourceNameExists("C:\\Lib\\theme.dll", "RSS_BUTTON_GRAY_M"));
  EXPECT_FALSE(cache.ResourceNameExists("C:\\Lib\\gone.dll", "RSS_BUTTON_GRAY_L"));
  EXPECT_FALSE(cache.ResourceNameExists("", "RSS_BUTTON_GRAY_L"));
  // A missing file or an empty name just answers false, but a file that is there and is no program
  // image raises. Callers have to expect both.
  EXPECT_THROW(cache.ResourceNameExists("C:\\Lib\\text.dll", "X"), std::runtime_error);

  // A name registered already keeps its first translation.
  CultureInfo()->RegisterLocalizedString("Homepage", "Startseite");
  // Runs after the test has registered its own text for "Homepage", so an overwrite would show in
  // the next check.
  RegisterStartupStatusNames();
  EXPECT_EQ(CultureInfo()->TranslateNativeString("Homepage"), "Startseite");
  EXPECT_EQ(CultureInfo()->TranslateNativeString("User Choice"), "User Choice");

  setAdmin(true);
  EXPECT_TRUE(EnablePrivilege("SeDebugPrivilege"));
  // Administrator rights alone are not enough; the privilege must also be one the system knows.
  EXPECT_FALSE(EnablePrivilege("SeMadeUpPrivilege"));
  setAdmin(false);
  EXPECT_FALSE(EnablePrivilege("SeDebugPrivilege")) << "without administrator rights";
}

}  // namespace
}  // namespace nimbrel
