// The writing side of the brander: the brand document, resources written into copies of program
// files (resource-only PE images, as the machine's programs are), the branding configuration,
// and the files it refuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "helpers/talvologgingtools.h"
#include "platform/pe/module_resources.h"
#include "platform/pe/pe_writer.h"
#include "products/ravelininstall/talvoResourceBrandingHelper.h"
#include "rvl_test_support.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using B = TtalvoResourceBrander;
using platform::pe::ResourceId;

//! A program image holding a version note, a string table and an icon-less RCDATA resource.
std::string programImage() {
  platform::pe::VersionResource version;
  version.fixed.fileVersionMS = platform::pe::versionWords(2, 3, 0, 0).first;
  version.strings = {{"FileVersion", "2.3.0.0"}, {"ProductName", "Tool"}};
  platform::pe::ResourceDllOptions options;
  options.program = true;
  // The stamp is fixed so that every call gives the same bytes. The copy test builds the image a
  // second time and compares it with the file SetUp wrote, which a running clock would break.
  options.timeDateStamp = 0x5E000000;
  // Type 6 is a string table and type 10 is RCDATA. A string's id is (block - 1) * 16 + its place
  // in the block, so in block 1 the empty string has id 0 and "Hello" has id 1, the id that
  // loadString(1) asks for later.
  return platform::pe::buildResourceDll(
      {{ResourceId::number(6), ResourceId::number(1), 0x0409,
        platform::pe::buildStringBlock({"", "Hello"})},
       {ResourceId::number(10), ResourceId::named("DATA"), 0x0409, "data bytes"}},
      version, options);
}

// The fixture puts a fresh program at kSource and leaves kTarget absent. It does not make the
// folder Out either; a test that needs it before branding creates it.
class RVLBranderTest : public test::RVLTest {
 protected:
  void SetUp() override {
    RVLTest::SetUp();
    fs::create_directories(host(R"(C:\Brand)"));
    test::writeFile(host(kSource), programImage());
  }
  // The result can be null when the file cannot be opened as a module, so the tests check it
  // before they look up a resource.
  std::unique_ptr<platform::pe::ModuleResources> open(const std::string& windowsPath) {
    return platform::pe::openResourceModule(host(windowsPath));
  }
  // Both are Windows paths, the form the brander takes. A test that touches the file directly has
  // to pass them through host() first.
  static constexpr const char* kSource = R"(C:\Brand\tool.exe)";
  static constexpr const char* kTarget = R"(C:\Brand\Out\tool.exe)";
};

TEST_F(RVLBranderTest, TheBrandDocumentFromPairs) {
  // The text is split at ";" and each part at "=". The empty part between the two semicolons is
  // passed over, so BrandID, Model and Note still come through.
  const std::string xml = B::MakeResValXML("BrandID=B7;Model=2;;Note=a<b", ";");
  EXPECT_NE(xml.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), std::string::npos) << xml;
  const TBrandInfo info = ParseBrandInfo(xml);
  EXPECT_EQ(info.brandID, "B7");
  EXPECT_EQ(info.model, 2);
  // The "<" of the value has to be escaped, since written as it is it would open a tag and the
  // document would no longer parse.
  EXPECT_NE(xml.find("<Note>a&lt;b</Note>"), std::string::npos) << xml;
  // A name that is no element name makes no document.
  for (const char* bad : {"a b=1", "1x=2", "<x>=3", "=4"})
    EXPECT_EQ(B::MakeResValXML(bad, ";"), "") << bad;
}

TEST_F(RVLBranderTest, ACopyOfTheProgramCarriesTheResourcesTheRestStays) {
  // These bytes are the yardstick for the source file after three calls have run.
  const std::string source = programImage();
  ASSERT_TRUE(B::AddFileResourceBrand(kSource, kTarget, "BrandID=P1|Model=3", "|"));
  // A second brand replaces the first; the main program goes in beside it.
  test::writeFile(host(R"(C:\Brand\main.exe)"), "MZ the main program");
  // Source and target are the same file here and in the next call, so the brander has to work in
  // place: each call adds to the result of the one before it. Were the target started afresh, the
  // later lookups would miss DATA or the brand.
  ASSERT_TRUE(B::AddFileResourceBrand(kTarget, kTarget, "BrandID=P2", "|"));
  ASSERT_TRUE(B::AddFileResourceMainEXE(kTarget, kTarget, R"(C:\Brand\main.exe)"));
  EXPECT_EQ(test::readFile(host(kSource)), source) << "the source stays as it was";

  const auto module = open(kTarget);
  ASSERT_TRUE(module);
  const auto brand = module->find("XML", "PARTNER.XML");
  ASSERT_TRUE(brand);
  EXPECT_EQ(ParseBrandInfo(*brand).brandID, "P2");
  EXPECT_EQ(module->find("RCDATA", "MAINFILEEXE"), "MZ the main program");
  EXPECT_EQ(module->find("RCDATA", "DATA"), "data bytes");
  // A lookup by name gives one answer even if P1 were still there beside P2. Counting the names in
  // the whole list is what shows a leftover duplicate.
  size_t brands = 0;
  for (const auto& [type, name] : module->list()) brands += name == "PARTNER.XML";
  EXPECT_EQ(brands, 1u);
  // The parsed image gives the string table, the version note and the header fields, which must
  // survive the rewriting of the resources.
  const auto image = platform::pe::PeImage::parseFile(host(kTarget));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->loadString(1), "Hello");
  ASSERT_TRUE(image->versionInfo());
  EXPECT_EQ(image->versionInfo()->value("FileVersion"), "2.3.0.0");
  // 0x2000 is the DLL flag in the PE header's characteristics. It must stay clear, because the
  // source was built with options.program set.
  EXPECT_EQ(image->characteristics() & 0x2000, 0) << "still a program, not a library";
  EXPECT_EQ(image->timeDateStamp(), 0x5E000000u);

  // The plural forms: each source to its target.
  ASSERT_TRUE(B::AddFileResourceBrands({kSource, kSource},
                                       {R"(C:\Brand\a.exe)", R"(C:\Brand\b.exe)"},
                                       {"BrandID=A", "BrandID=B"}, ";"));
  // The second target is the telling one: it would be missing if the call stopped after the first
  // file, and would hold "A" if the lists were paired wrongly.
  EXPECT_EQ(ParseBrandInfo(*open(R"(C:\Brand\b.exe)")->find("XML", "PARTNER.XML")).brandID, "B");
  // One source with no target and no main program is refused, as the lists must match in length.
  EXPECT_FALSE(B::AddFileResourceMainEXEs({kSource}, {}, {}));
}

TEST_F(RVLBranderTest, RefusedInputsWriteNothing) {
  std::string withCode = programImage();
  // A section name fills 8 bytes padded with zeros, so both strings are built with an explicit
  // length; without it they would end at the first zero. Equal lengths keep every later offset in
  // place, and the image differs from a good one only in its section name.
  withCode.replace(withCode.find(std::string(".rsrc\0\0\0", 8)), 8, std::string(".text\0\0\0", 8));
  test::writeFile(host(R"(C:\Brand\code.exe)"), withCode);
  test::writeFile(host(R"(C:\Brand\text.exe)"), "no program");
  test::writeFile(host(R"(C:\Brand\empty.bin)"), "");
  test::writeFile(host(R"(C:\Brand\data.bin)"), "bytes");
  struct Case {
    const char* source;
    const char* dataFile;
    const char* logged;
  };
  // Each row spoils one input and keeps the other good, so the logged reason can come only from
  // the spoilt one. The folder row shows that a path that exists but is no file counts as missing.
  const Case cases[] = {
      {R"(C:\Brand\missing.exe)", R"(C:\Brand\data.bin)",
       R"(Resource source file C:\Brand\missing.exe does not exist)"},
      {kSource, R"(C:\Brand\missing.bin)",
       R"(Resource data file C:\Brand\missing.bin does not exist)"},
      {kSource, R"(C:\Brand\empty.bin)", "Resource data length is zero"},
      {kSource, R"(C:\Brand)", "Resource data file C:\\Brand does not exist"},  // a folder
      {R"(C:\Brand\text.exe)", R"(C:\Brand\data.bin)", "The file is no program file"},
      {R"(C:\Brand\code.exe)", R"(C:\Brand\data.bin)",
       "The file holds more than resources (section .text)"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(B::AddFileResource(c.source, kTarget, "RCDATA", "X", c.dataFile)) << c.source;
    EXPECT_FALSE(fs::exists(host(kTarget))) << c.source;
    // Each expected text names its own path or cause, so a line logged for an earlier row cannot
    // satisfy a later one.
    EXPECT_NE(test::readFile(host(LogFileName())).find(c.logged), std::string::npos) << c.logged;
  }
  // The space makes "bad name" no element name, as with "a b" in the first test, so there is no
  // document to write and the target must not appear.
  EXPECT_FALSE(B::AddFileResourceBrand(kSource, kTarget, "bad name=1", ";"));
  EXPECT_FALSE(fs::exists(host(kTarget)));
}

TEST_F(RVLBranderTest, ALinkUnderTheTargetsNameIsReplacedNeverFollowed) {
  test::TempDir outside;
  const fs::path victim = outside.path() / "victim.exe";
  test::writeFile(victim, "outside");
  // The folder has to exist before the link can be planted in it.
  fs::create_directories(host(kTarget).parent_path());
  fs::create_symlink(victim, host(kTarget));
  ASSERT_TRUE(B::AddFileResourceBrand(kSource, kTarget, "BrandID=L", ";"));
  // Writing through the link would have changed these bytes. The next check shows that the name
  // now belongs to a file of its own.
  EXPECT_EQ(test::readFile(victim), "outside");
  EXPECT_FALSE(fs::is_symlink(host(kTarget)));
  // A target folder that is a link out of the drive is refused.
  fs::create_directory_symlink(outside.path(), host(R"(C:\Brand\Linked)"));
  // Here the link is the folder and not the last name. Replacing the last name would still put the
  // file outside the drive, so the call has to fail as a whole.
  EXPECT_FALSE(B::AddFileResourceBrand(kSource, R"(C:\Brand\Linked\tool.exe)", "BrandID=L", ";"));
  EXPECT_FALSE(fs::exists(outside.path() / "tool.exe"));
}

TEST_F(RVLBranderTest, TheBrandingConfigurationItemByItem) {
  test::writeFile(host(R"(C:\Brand\main.exe)"), "MZ main");
  // This text is no program image, so opening one.exe as a module later proves that the old file
  // was replaced and not added to.
  test::writeFile(host(R"(C:\Brand\Out\one.exe)"), "an older build");
  // The two items cover both ways to give a resource: ResourceData holds pairs that become an XML
  // document, ResSourceTemp names a file whose bytes go in unchanged. The second item is complete
  // apart from Active, so only that flag can keep two.exe from being written.
  const std::string config = R"(<?xml version="1.0"?>
<FileBrandRequest>
  <FileBrandInfo>
    <BrandName>One</BrandName><Active>True</Active>
    <Source>C:\Brand\tool.exe</Source><Target>C:\Brand\Out\one.exe</Target>
    <ResourceInfo>
      <Resource><IsXML>True</IsXML><ResourceName>PARTNER.XML</ResourceName>
        <ResourceType>XML</ResourceType><ResourceData>BrandID=ONE;Model=1</ResourceData></Resource>
      <Resource><IsXML>False</IsXML><ResourceName>MAINFILEEXE</ResourceName>
        <ResourceType>RCDATA</ResourceType><ResSourceTemp>C:\Brand\main.exe</ResSourceTemp></Resource>
    </ResourceInfo>
  </FileBrandInfo>
  <FileBrandInfo>
    <BrandName>Two</BrandName><Active>False</Active>
    <Source>C:\Brand\tool.exe</Source><Target>C:\Brand\Out\two.exe</Target>
    <ResourceInfo><Resource><IsXML>True</IsXML><ResourceName>PARTNER.XML</ResourceName>
      <ResourceType>XML</ResourceType><ResourceData>BrandID=TWO</ResourceData></Resource>
    </ResourceInfo>
  </FileBrandInfo>
</FileBrandRequest>)";
  test::writeFile(host(R"(C:\Brand\brand.xml)"), config);
  // The parser keeps inactive items and only marks them. Leaving them out is the work of
  // AddFileResources.
  const auto items = ParseFileBrandRequest(config);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].resources.size(), 2u);
  EXPECT_FALSE((*items)[1].active);

  ASSERT_TRUE(B::AddFileResources(R"(C:\Brand\brand.xml)"));
  const auto one = open(R"(C:\Brand\Out\one.exe)");
  ASSERT_TRUE(one);
  // With value_or a missing resource becomes an empty text and fails the brand check below,
  // instead of an empty optional being read.
  const TBrandInfo info = ParseBrandInfo(one->find("XML", "PARTNER.XML").value_or(""));
  EXPECT_EQ(info.brandID, "ONE");
  EXPECT_EQ(info.model, 1);
  EXPECT_EQ(one->find("RCDATA", "MAINFILEEXE"), "MZ main");
  EXPECT_FALSE(fs::exists(host(R"(C:\Brand\Out\two.exe)"))) << "an inactive item is skipped";

  // The three are a wrong root element, a root that is never closed and an empty file.
  for (const char* bad : {"<Other/>", "<FileBrandRequest>", ""}) {
    test::writeFile(host(R"(C:\Brand\bad.xml)"), bad);
    EXPECT_FALSE(B::AddFileResources(R"(C:\Brand\bad.xml)")) << bad;
  }
  EXPECT_FALSE(B::AddFileResources(R"(C:\Brand\none.xml)"));
}

}  // namespace
}  // namespace nimbrel
