/*
 * Builds small PE images with the project's own writer and reads them back through PeImage,
 * comparing headers, resources, strings, version data, icons and certificates with what went in.
 * The sample functions supply the input, and the expected values in the tests are tied to it, so a
 * change there has to be carried into the checks. Other tests patch the built bytes at known PE
 * offsets to see damage refused or survived. The last ones cover module lookups, which must agree
 * between a PE file and an embedded table, and the parsing of resource ids.
 */
#include "platform/pe/pe_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "platform/pe/language_names.h"
#include "platform/pe/module_resources.h"
#include "platform/pe/pe_writer.h"
#include "resources/test_resources.h"
#include "support/test_support.h"

namespace nimbrel::platform::pe {
namespace {

// versionWords packs 5, 2, 3, 14 into 0x00050002 and 0x0003000E, which serve as both file and
// product version. The Comments text has letters beyond ASCII so that a faulty conversion to or
// from the stored UTF-16 shows.
VersionResource sampleVersion() {
  VersionResource v;
  auto [ms, ls] = versionWords(5, 2, 3, 14);
  v.fixed.fileVersionMS = ms;
  v.fixed.fileVersionLS = ls;
  v.fixed.productVersionMS = ms;
  v.fixed.productVersionLS = ls;
  v.strings = {{"CompanyName", "Talvo"},
               {"FileDescription", "Corvane Update"},
               {"ProductName", "Ruthmere"},
               {"FileVersion", "5.2.3.14"},
               {"Comments", "Grüße — ünïcode"}};
  return v;
}

// Covers the lookup cases: a mixed-case name, one id in two languages, a type that is a name, and
// a string block. Id 7 is given with 0x0409 before 0x0407, so a reader that kept the input order
// would be noticed.
std::vector<ResourceData> sampleResources() {
  return {{ResourceId::number(kRtRcData), ResourceId::named("EmbeddedHtm"), 0x0409, "<html/>"},
          {ResourceId::number(kRtRcData), ResourceId::number(7), 0x0409, std::string("\0\1\2", 3)},
          {ResourceId::number(kRtRcData), ResourceId::number(7), 0x0407, "deutsch"},
          {ResourceId::named("PNG"), ResourceId::named("logo"), 0, "png-bytes"},
          {ResourceId::number(kRtString), ResourceId::number(1), 0x0409,
           buildStringBlock({"", "first", "", "third"})}};
}

// The parameter picks the image format: true for PE32+ and false for PE32.
class PeRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(PeRoundTrip, WrittenDllReadsBackWithEveryResource) {
  ResourceDllOptions options;
  options.pe32plus = GetParam();
  std::string dll = buildResourceDll(sampleResources(), sampleVersion(), options);
  auto image = PeImage::parse(bufferSource(dll));
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->is64(), GetParam());
  EXPECT_EQ(image->machine(), GetParam() ? 0x8664 : 0x014C);
  EXPECT_TRUE(image->characteristics() & 0x2000);  // a DLL
  ASSERT_EQ(image->sections().size(), 1U);
  EXPECT_EQ(image->sections()[0].name, ".rsrc");
  // The checksum field cannot count towards its own value, so the function is told where it lies;
  // run over the finished bytes it must give the stored number.
  EXPECT_EQ(image->checkSum(), computePeChecksum(dll, image->checkSumOffset()));
  EXPECT_TRUE(image->certificates().empty());
  EXPECT_FALSE(image->certificateTableDamaged());

  // Names are found in any case; languages pick their own data, else the first one.
  auto html = image->findResource(ResourceId::parse("RCDATA", true),
                                  ResourceId::parse("embeddedhtm", false));
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(image->resourceData(*html), "<html/>");
  auto de = image->findResource(ResourceId::number(10), ResourceId::number(7), 0x0407);
  ASSERT_TRUE(de.has_value());
  EXPECT_EQ(image->resourceData(*de), "deutsch");
  auto fr = image->findResource(ResourceId::number(10), ResourceId::number(7), 0x040C);
  ASSERT_TRUE(fr.has_value());
  EXPECT_EQ(fr->language, 0x0407);  // the first language present: directories are sorted
  // The true flag lets parse turn known type names into numbers, as with RCDATA above. "png" is no
  // such name, so it stays a name and matches "PNG" without regard to case.
  auto png = image->findResource(ResourceId::parse("png", true), ResourceId::parse("LOGO", false));
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(image->resourceData(*png), "png-bytes");
  EXPECT_FALSE(image->findResource(ResourceId::number(10), ResourceId::named("NONE")));

  // A string block holds 16 ids, and block 1 covers 0 to 15, so the index in the block is the id
  // here. Id 2 is an empty slot in a block that exists and gives "", while id 40 would be in block
  // 40 / 16 + 1 = 3, which is absent, and gives no value.
  EXPECT_EQ(image->loadString(1), "first");
  EXPECT_EQ(image->loadString(3), "third");
  EXPECT_EQ(image->loadString(2), "");
  EXPECT_FALSE(image->loadString(40).has_value());

  auto info = image->versionInfo();
  ASSERT_TRUE(info && info->fixed);
  EXPECT_EQ(info->fixed->fileVersionMS, 0x00050002U);
  EXPECT_EQ(info->fixed->fileVersionLS, 0x0003000EU);
  ASSERT_EQ(info->stringTables.size(), 1U);
  // The key is language and code page as hex digits: 0409, then 04B0, which is 1200.
  EXPECT_EQ(info->stringTables[0].key, "040904B0");
  EXPECT_EQ(info->stringTables[0].language, 0x0409);
  EXPECT_EQ(info->stringTables[0].codePage, 1200);
  EXPECT_EQ(info->stringTables[0].strings.size(), 5U);
  EXPECT_EQ(info->value("productname"), "Ruthmere");
  EXPECT_EQ(info->value("Comments"), "Grüße — ünïcode");
  EXPECT_FALSE(info->value("LegalCopyright").has_value());
  ASSERT_EQ(info->translations.size(), 1U);
  EXPECT_EQ(info->translations[0], std::make_pair(uint16_t{0x0409}, uint16_t{1200}));
}

INSTANTIATE_TEST_SUITE_P(Pe32AndPe32Plus, PeRoundTrip, ::testing::Bool());

// objdump serves as a second, independent reader: a mistake that the writer and PeImage share
// would pass the round trip above but not this test.
TEST(PeWriter, BinutilsReadsTheDllAsAPeImage) {
  test::TempDir dir;
  for (bool wide : {false, true}) {
    auto path = dir / (wide ? "w64.dll" : "w32.dll");
    ASSERT_FALSE(writeResourceDll(path, sampleResources(), sampleVersion(), {wide, 0}));
    // Error output is joined in so that complaints reach the search for "corrupt" and the failure
    // message.
    std::string cmd = "objdump -p '" + path.string() + "' 2>&1";
    std::string out;
    // If the pipe cannot be opened, out stays empty and the first search below fails.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ASSERT_EQ(::pclose(p), 0) << out;
    }
    EXPECT_NE(out.find(wide ? "pei-x86-64" : "pei-i386"), std::string::npos) << out;
    EXPECT_NE(out.find("Resource Directory"), std::string::npos) << out;
    EXPECT_EQ(out.find("corrupt"), std::string::npos) << out;
    auto info = readFileVersionInfo(path);
    ASSERT_TRUE(info && info->fixed);
    EXPECT_EQ(info->fixed->fileVersionLS, 0x0003000EU);
  }
}

TEST(PeImage, IconGroupBecomesAnIcoFile) {
  // GRPICONDIR with two images (ids 5 and 6), the first group; a second group follows.
  auto group = [](uint16_t first) {
    // The group header is three 16-bit numbers, low byte first: reserved 0, type 1 for icons, and
    // a count of 2.
    std::string g("\0\0\1\0\2\0", 6);
    for (uint16_t id : {first, static_cast<uint16_t>(first + 1)}) {
      // An entry takes 14 bytes: these 8 say 16 by 16 pixels, one plane and 32 bits, then come a
      // 4-byte size and the 2-byte id of the icon resource.
      g += std::string("\x10\x10\0\0\1\0\x20\0", 8);
      g += std::string("\x04\0\0\0", 4);  // bytes in the image
      g += static_cast<char>(id);
      g += '\0';
    }
    return g;
  };
  std::vector<ResourceData> res = {
      {ResourceId::number(kRtIcon), ResourceId::number(5), 0x0409, "AAAA"},
      {ResourceId::number(kRtIcon), ResourceId::number(6), 0x0409, "BBBB"},
      {ResourceId::number(kRtGroupIcon), ResourceId::named("MAINICON"), 0x0409, group(5)},
      {ResourceId::number(kRtGroupIcon), ResourceId::named("OTHER"), 0x0409, group(7)}};
  ResourceDllOptions program;
  program.program = true;
  auto image = PeImage::parse(bufferSource(buildResourceDll(res, sampleVersion(), program)));
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->characteristics() & 0x2000);  // a program, not a DLL
  auto ico = image->iconFile();
  ASSERT_TRUE(ico.has_value());
  // The header takes 6 bytes and the pixel data 2 * 4. An entry grows from 14 to 16 bytes because
  // an .ico file has a 4-byte file offset where the group has a 2-byte id, so the total is 46.
  ASSERT_EQ(ico->size(), 6u + 2 * 16 + 8);
  EXPECT_EQ(ico->substr(0, 6), std::string("\0\0\1\0\2\0", 6));
  EXPECT_EQ(static_cast<uint8_t>((*ico)[6 + 12]), 6 + 32);  // the first image's offset
  EXPECT_EQ(ico->substr(38), "AAAABBBB");
  // The second group names images that are not there.
  EXPECT_FALSE(image->iconFile(1).has_value());
  // Index 2 is past the two groups, and the image on the next line has no icon group at all.
  EXPECT_FALSE(image->iconFile(2).has_value());
  EXPECT_FALSE(PeImage::parse(bufferSource(buildResourceDll(sampleResources())))->iconFile());
}

TEST(PeImage, LanguageNamesAsWindowsGivesThem) {
  EXPECT_EQ(languageName(0x0409), "English (United States)");
  EXPECT_EQ(languageName(0x0407), "German (Germany)");
  EXPECT_EQ(languageName(0x0000), "Language Neutral");
  // The low ten bits are the primary language and the upper six the sublanguage. 0x0407 splits
  // into 7 and 1, 0x7C07 into 7 and 31, and the latter is named without a country.
  EXPECT_EQ(languageName(0x7C07), "German");
  EXPECT_EQ(languageName(0x03FF), "Unknown language");
}

TEST(PeImage, RejectsWhatIsNotAPeFile) {
  EXPECT_FALSE(PeImage::parse(bufferSource("")));
  EXPECT_FALSE(PeImage::parse(bufferSource("MZ")));
  // Long enough to hold headers, so the content and not the size has to be what is refused.
  EXPECT_FALSE(PeImage::parse(bufferSource(std::string(4096, 'A'))));
  EXPECT_FALSE(PeImage::parseFile("/nonexistent/file.dll"));
  std::string dll = buildResourceDll(sampleResources());
  dll[0x3C] = '\x7F';  // e_lfanew past the end
  dll[0x3D] = '\x7F';
  EXPECT_FALSE(PeImage::parse(bufferSource(dll)));
}

TEST(PeImage, EveryTruncationAndByteFlipIsReadSafely) {
  std::string dll = buildResourceDll(sampleResources(), sampleVersion());
  for (size_t n = 0; n < dll.size(); n += 7) {
    auto image = PeImage::parse(viewSource(std::string_view(dll).substr(0, n)));
    // A cut may leave nothing that parses, which is a valid answer. Where an image does come back,
    // its resources and version are read through, and the results are dropped because just the
    // reading matters.
    if (!image) continue;
    for (const auto& e : image->resources()) (void)image->resourceData(e);
    (void)image->versionInfo();
  }
  // Flipping bytes of the resource directory must never read outside the file.
  for (size_t i = 0x200; i < 0x200 + 0x120 && i < dll.size(); ++i) {
    std::string bad = dll;
    bad[i] = static_cast<char>(bad[i] ^ 0xFF);
    auto image = PeImage::parse(bufferSource(bad));
    // The flipped byte lies at 0x200 or later, in the section's data and past the headers, so the
    // image itself must still parse.
    ASSERT_TRUE(image.has_value());
    for (const auto& e : image->resources()) (void)image->resourceData(e);
    (void)image->versionInfo();
  }
}

TEST(PeImage, ResourceDirectoryPointingAtItselfEnds) {
  std::string dll = buildResourceDll(sampleResources());
  auto image = PeImage::parse(bufferSource(dll));
  ASSERT_TRUE(image);
  // Make the first type entry's subdirectory the root itself.
  uint32_t selfLoop = 0x80000000U;
  // The root directory starts at 0x200 with a 16-byte header; the first entry follows, and its
  // target is the second 4-byte word. The high bit marks a subdirectory and the remaining bits are
  // its offset, here 0, the root.
  std::memcpy(dll.data() + 0x200 + 16 + 4, &selfLoop, 4);
  auto looped = PeImage::parse(bufferSource(dll));
  ASSERT_TRUE(looped);
  // Followed without a limit, the loop would list resources forever; the bound asks for an end,
  // not for an exact count.
  EXPECT_LT(looped->resources().size(), 100000U);
}

TEST(PeImage, CertificateTableEntriesAndDamage) {
  std::string dll = buildResourceDll(sampleResources());
  auto image = PeImage::parse(bufferSource(dll));
  ASSERT_TRUE(image);
  uint64_t dirOff = image->securityDirectoryOffset();
  ASSERT_NE(dirOff, 0U);
  // Appends the table and points the security directory at it. That directory holds a file offset
  // rather than a virtual address, so dll.size() goes in as it is. The claimed size is separate
  // from the real one so that a test can make them disagree.
  auto withTable = [&](const std::string& table, uint32_t claimedSize) {
    std::string out = dll + table;
    auto off = static_cast<uint32_t>(dll.size());
    std::memcpy(out.data() + dirOff, &off, 4);
    std::memcpy(out.data() + dirOff + 4, &claimedSize, 4);
    return out;
  };
  // A certificate entry is a 4-byte length, a 2-byte revision, a 2-byte type and the data, padded
  // to 8 bytes. The length counts the header but not the padding: "abc" gives 8 + 3 = 11 in an
  // entry of 16 bytes, which is why the second one starts at +16.
  auto entry = [](uint16_t type, const std::string& data) {
    std::string e(8, '\0');
    auto len = static_cast<uint32_t>(8 + data.size());
    std::memcpy(e.data(), &len, 4);
    uint16_t rev = 0x0200;
    std::memcpy(e.data() + 4, &rev, 2);
    std::memcpy(e.data() + 6, &type, 2);
    e += data;
    while (e.size() % 8) e.push_back('\0');
    return e;
  };
  std::string table = entry(2, "abc") + entry(1, "x509-bytes");
  auto signedImage = PeImage::parse(bufferSource(withTable(table, uint32_t(table.size()))));
  ASSERT_TRUE(signedImage);
  ASSERT_EQ(signedImage->certificates().size(), 2U);
  EXPECT_EQ(signedImage->certificates()[0].certificateType, kWinCertTypePkcsSignedData);
  EXPECT_EQ(signedImage->certificates()[0].data, "abc");
  EXPECT_EQ(signedImage->certificates()[1].data, "x509-bytes");
  EXPECT_EQ(signedImage->certificates()[1].fileOffset, dll.size() + 16);
  EXPECT_FALSE(signedImage->certificateTableDamaged());

  auto pastEnd = PeImage::parse(bufferSource(withTable(table, uint32_t(table.size() + 64))));
  ASSERT_TRUE(pastEnd);
  EXPECT_TRUE(pastEnd->certificateTableDamaged());
  EXPECT_TRUE(pastEnd->certificates().empty());
  std::string longEntry = table;
  // This is the low byte of the length, which becomes 0x70 = 112, while the table has 16 + 24 = 40
  // bytes.
  longEntry[0] = '\x70';  // first entry claims more than the table holds
  auto overlong = PeImage::parse(bufferSource(withTable(longEntry, uint32_t(table.size()))));
  ASSERT_TRUE(overlong);
  EXPECT_TRUE(overlong->certificateTableDamaged());
}

TEST(ModuleResources, EmbeddedTableAndPeFileAnswerTheSameLookups) {
  test::TempDir dir;
  auto path = dir / "res.dll";
  ASSERT_FALSE(writeResourceDll(path, {{ResourceId::number(kRtRcData), ResourceId::named("SAMPLE"),
                                        0x0409, "hello resource\n"}}));
  auto pe = openResourceModule(path);
  ASSERT_TRUE(pe);
  auto embedded = embeddedModule(resources::test_resources());
  // programModule below answers from the table registered here, so this has to come first.
  registerProgramResources(resources::test_resources());
  auto program = programModule();
  for (const ModuleResources* m : {pe.get(), embedded.get(), program.get()}) {
    EXPECT_EQ(m->find("RCDATA", "sample"), "hello resource\n");
    EXPECT_EQ(m->find("#10", "Sample"), "hello resource\n");
    EXPECT_EQ(m->find("10", "SAMPLE"), "hello resource\n");
    EXPECT_FALSE(m->find("RCDATA", "missing").has_value());
    EXPECT_FALSE(m->find("BITMAP", "SAMPLE").has_value());
    // The list gives a numbered type as plain digits and the name as it was stored, whatever
    // spelling the lookups used.
    auto all = m->list();
    EXPECT_NE(
        std::find(all.begin(), all.end(), std::make_pair(std::string("10"), std::string("SAMPLE"))),
        all.end());
  }
  EXPECT_FALSE(readFileVersionInfo(path).has_value());  // no version resource
  EXPECT_FALSE(openResourceModule(dir / "missing.dll"));
  test::writeFile(dir / "text.dll", "not a library");
  EXPECT_FALSE(openResourceModule(dir / "text.dll"));
}

TEST(ResourceIds, ParseNumbersTypeNamesAndNames) {
  EXPECT_TRUE(ResourceId::parse("RT_RCDATA", true).matches(ResourceId::number(10)));
  EXPECT_TRUE(ResourceId::parse("version", true).matches(ResourceId::number(16)));
  EXPECT_TRUE(ResourceId::parse("#16", false).matches(ResourceId::number(16)));
  // Without the type flag "VERSION" is an ordinary name and does not become number 16.
  EXPECT_TRUE(ResourceId::parse("VERSION", false).matches(ResourceId::named("version")));
  EXPECT_TRUE(ResourceId::parse("70000", false).isName);  // no 16-bit number
  // A name made of digits is still a name; the conversion to a number happens in parse.
  EXPECT_FALSE(ResourceId::named("1").matches(ResourceId::number(1)));
}

}  // namespace
}  // namespace nimbrel::platform::pe
