// The crowd-source data: password-protected zip archives read through libzip, from a file or
// from a library's RCDATA resource, with or without the Rijndael layer, and the list of
// percentages read from pellicor.dll.
#include "tools/startup/talvoCrowdSourceInfo.h"

#include <zip.h>

#include <filesystem>

#include "helpers/talvologgingtools.h"
#include "platform/cipher/block_cipher.h"
#include "platform/cipher/key_digest.h"
#include "platform/pe/pe_writer.h"
#include "platform/text.h"
#include "startup_support.h"
#include "tools/startup/talvoFileInfoProxy.h"
#include "tools/startup/talvoFileInfoSettings.h"

namespace nimbrel {
namespace {

// The same text encrypts the archives built here and is handed to the reader, so only the match
// between the two matters to these tests.
constexpr const char* kPassword = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
// Six entries, each for a different rule: ID 7 occurs twice, 8 has fractions, 9 a value that is
// not a number, 10 no percentages at all, and 11 an empty and a blank one. Changing a row changes
// the counts and positions expected below.
constexpr const char* kXml = R"(<?xml version="1.0" encoding="utf-8"?><crowd><values>)"
                             R"(<v id="7" disabled="30" deferred="5"/>)"
                             R"(<v id="8" disabled="10.5" kept="80" deferred="9.5"/>)"
                             R"(<v id="7" disabled="99" kept="1" deferred="0"/>)"
                             R"(<v id="9" disabled="lots"/>)"
                             R"(<v id="10"/>)"
                             R"(<v id="11" disabled="" kept=" "/>)"
                             R"(</values></crowd>)";

class CrowdSourceTest : public test::StartupTest {
 protected:
  //! A zip archive (its bytes) holding members, each encrypted under password when one is given.
  std::string Zip(const std::vector<std::pair<std::string, std::string>>& members,
                  const char* password) {
    const std::filesystem::path path = dir_.path() / "archive.zip";
    // The path is the same for every call, and a test may call this several times, so the previous
    // archive is removed first.
    std::filesystem::remove(path);
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& [name, bytes] : members) {
      // The last argument, 0, leaves the buffer with the caller. libzip reads it only when the
      // archive is closed, so the members must outlive zip_close; they do, being held by the
      // caller's vector.
      zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
      const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
      EXPECT_GE(index, 0);
      if (password != nullptr) {
        // Without a password the member stays unencrypted, which the unknown-method case below
        // relies on.
        EXPECT_EQ(zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_AES_128,
                                          password),
                  0);
      }
    }
    // Compression, encryption and writing happen in zip_close, so the file can be read back only
    // after it.
    EXPECT_EQ(zip_close(archive), 0);
    return test::readFile(path);
  }
  //! A data library with the archive as its RCDATA resource.
  std::string Library(const std::string& archive,
                      const std::string& resource = "STARTUPOPTIMIZERINFO") {
    // The type is given by number and the name by text. The default name is the one
    // LoadFromLibrary finds; a test passes another to show that the name decides.
    platform::pe::ResourceData data;
    data.type = platform::pe::ResourceId::number(platform::pe::kRtRcData);
    data.name = platform::pe::ResourceId::named(resource);
    data.bytes = archive;
    return platform::pe::buildResourceDll({data});
  }
  test::TempDir dir_;
};

TEST_F(CrowdSourceTest, TheListReadsPellicorFromTheLibrarysArchive) {
  const std::string library = "C:\\Temp\\pellicor.dll";
  file(library, Library(Zip({{"pellicor.xml", kXml}}, kPassword)));
  TCrowdSourceInfoList list;
  // LoadFromLibrary takes no password and uses the one in these shared settings, so they have to
  // be set before the load.
  SetFileInfoServiceSettings({{}, {}, std::chrono::seconds(1), kPassword});
  list.LoadFromLibrary(library);
  // Six entries minus ID 9 gives 5: both entries of ID 7 are counted, although a lookup by ID
  // reaches only the first.
  ASSERT_EQ(list.Count(), 5) << "the entry with a non-numeric attribute is left out";
  EXPECT_EQ(list.GetItemByBVAItemID(7)->DisabledPct(), 30.0) << "the first of an ID";
  // The first entry of ID 7 has no kept value, and the 1 of the second is not merged into it, so
  // it stays unknown, which is -1.
  EXPECT_EQ(list.GetItemByBVAItemID(7)->KeptPct(), -1.0);
  EXPECT_EQ(list.GetItemByBVAItemID(8)->DeferredPct(), 9.5);
  EXPECT_EQ(list.GetItemByBVAItemID(10)->DisabledPct(), -1.0);
  ASSERT_NE(list.GetItemByBVAItemID(11), nullptr) << "empty attributes are unknown, as missing";
  EXPECT_EQ(list.GetItemByBVAItemID(11)->DisabledPct(), -1.0);
  EXPECT_EQ(list.GetItemByBVAItemID(11)->KeptPct(), -1.0);
  EXPECT_EQ(list.GetItemByBVAItemID(9), nullptr);
  EXPECT_EQ(list.GetItem(-1), nullptr);
  EXPECT_EQ(list.GetItem(list.Count()), nullptr);
  // Positions follow the order of the XML: 0 is ID 7 and 1 is ID 8.
  EXPECT_EQ(list.GetItem(1)->BVAItemID(), 8);

  // What the helper reports: kept is 100 minus turned off when only that is known.
  double off = 0, kept = 0, deferred = 0;
  // The item itself still says -1 for kept; the helper derives it as 100 - 30 = 70.
  TtalvoFileInfoListHelper::GetSOCrowdSourceData(list, 7, off, kept, deferred);
  EXPECT_EQ(off, 30.0);
  EXPECT_EQ(kept, 70.0);
  EXPECT_EQ(deferred, 5.0);
  // The variables still hold 30, 70 and 5 from the call before, so the -1 values show that the
  // helper overwrites all three for an unknown ID.
  TtalvoFileInfoListHelper::GetSOCrowdSourceData(list, 12345, off, kept, deferred);
  EXPECT_EQ(off, -1.0);
  EXPECT_EQ(kept, -1.0);
  EXPECT_EQ(deferred, -1.0);

  // The wrong password, no library, or a library without the resource: no entries.
  SetFileInfoServiceSettings({{}, {}, std::chrono::seconds(1), "wrong"});
  // The list holds five entries at this point, so a count of 0 also shows that a failed load drops
  // the earlier ones.
  list.LoadFromLibrary(library);
  EXPECT_EQ(list.Count(), 0);
  // The right password is put back first, so that the missing library is the only cause of the
  // empty list.
  SetFileInfoServiceSettings({{}, {}, std::chrono::seconds(1), kPassword});
  list.LoadFromLibrary("C:\\Temp\\missing.dll");
  EXPECT_EQ(list.Count(), 0);
  file(library, Library(Zip({{"pellicor.xml", kXml}}, kPassword), "OTHER"));
  list.LoadFromLibrary(library);
  EXPECT_EQ(list.Count(), 0);
  // The settings outlive the test, so they are reset here to keep the password from reaching later
  // ones.
  SetFileInfoServiceSettings({});
}

TEST_F(CrowdSourceTest, TheArchiveFormsAndWhatTheyRefuse) {
  const std::string zipFile = "C:\\Temp\\data.zip";
  // The length 6 is given because the second member contains zero bytes, and a plain C string
  // would end after the first character.
  file(zipFile,
       Zip({{"pellicor.xml", kXml}, {"wide.xml", std::string("<\0?\0x\0", 6)}}, kPassword));
  TtalvoArchiveTool tool;
  pugi::xml_document doc;
  std::vector<std::string> messages;
  auto progress = [&](int32_t p, int32_t m, const std::string& text) {
    messages.push_back(std::to_string(p) + "/" + std::to_string(m) + " " + text);
  };
  EXPECT_TRUE(tool.ExtractArchiveWithPassword(zipFile, "pellicor.xml", kPassword, &doc, progress));
  EXPECT_STREQ(doc.document_element().name(), "crowd");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "100/100 Processing file \"pellicor.xml\"...");
  // Each refusal from here on changes one thing of the successful call: the password, the member,
  // the document or the archive. The result is false, with no exception reaching the caller.
  EXPECT_FALSE(tool.ExtractArchiveWithPassword(zipFile, "pellicor.xml", "nope", &doc, {}));
  EXPECT_FALSE(tool.ExtractArchive(zipFile, "pellicor.xml", &doc, {})) << "no password given";
  EXPECT_FALSE(tool.ExtractArchiveWithPassword(zipFile, "absent.xml", kPassword, &doc, {}));
  EXPECT_FALSE(tool.ExtractArchiveWithPassword(zipFile, "pellicor.xml", kPassword, nullptr, {}));
  EXPECT_FALSE(
      tool.ExtractArchiveWithPassword("C:\\Temp\\none.zip", "pellicor.xml", kPassword, &doc, {}));
  // A member that does not look like XML (UTF-16 text, say) is not kept by the checking forms.
  std::vector<std::string> debug;
  // The sink refers to the local vector, so it must be taken away again before the vector goes out
  // of scope.
  SetDebugOutputSink([&](std::string_view text) { debug.emplace_back(text); });
  // The empty argument after the password is the layer's key; left empty, the archive is read as a
  // plain zip.
  EXPECT_FALSE(tool.ExtractEncriptedArchiveWithPassword(zipFile, "NONE", "wide.xml", kPassword, {},
                                                        &doc, {}));
  EXPECT_TRUE(tool.Stream().empty());
  // A failure is logged to the debugger output with the member, the class and the message.
  EXPECT_FALSE(tool.ExtractEncriptedArchiveWithPassword(zipFile, "NONE", "pellicor.xml", "nope", {},
                                                        &doc, {}));
  SetDebugOutputSink(nullptr);
  // Two calls failed but only one message was written: the refused wide.xml is not logged, the
  // wrong password is.
  ASSERT_EQ(debug.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this compares the
  // beginning and leaves the rest of the message open.
  EXPECT_EQ(debug[0].rfind("An error occurred extracting from the archive \"pellicor.xml\".  Error "
                           "in Class EArchiveError.  The password is not valid",
                           0),
            0u)
      << debug[0];

  // The Rijndael layer, over the whole archive or over the member.
  const std::string key = "layer key";
  // The tool is given the phrase itself and the test enciphers with the key derived from it, so
  // the reads below succeed only if both derive it alike.
  const std::string digest = platform::passPhraseKey(platform::toAnsi(key), 16);
  const std::string layered = "C:\\Temp\\layered.bin";
  file(layered, platform::encipherBlocks(Zip({{"pellicor.xml", kXml}}, kPassword), digest));
  // The first message is checked next, and without this it would be one from the earlier
  // extraction.
  messages.clear();
  EXPECT_TRUE(tool.ExtractEncriptedArchiveWithPassword(layered, "NONE", "pellicor.xml", kPassword,
                                                       key, &doc, progress));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "100/100 Decripting file \"C:\\Temp\\layered.bin\"...");
  EXPECT_FALSE(tool.ExtractEncriptedArchiveWithPassword(layered, "NONE", "pellicor.xml", kPassword,
                                                        "other key", &doc, {}));
  const std::string memberLayer = "C:\\Temp\\member.zip";
  // Here the XML is enciphered before it is zipped, so the archive opens with the password alone
  // and the layer comes off the extracted member.
  file(memberLayer, Zip({{"pellicor.xml", platform::encipherBlocks(kXml, digest)}}, kPassword));
  EXPECT_TRUE(tool.ExtractArchiveWithPasswordAndEncripted(memberLayer, "pellicor.xml", kPassword,
                                                          key, &doc, {}));
  EXPECT_STREQ(doc.document_element().name(), "crowd");
  EXPECT_FALSE(tool.ExtractArchiveWithPasswordAndEncripted(zipFile, "pellicor.xml", kPassword, key,
                                                           &doc, {}))
      << "a member without the layer does not decipher to XML";
  // Bytes that are no archive at all.
  file("C:\\Temp\\junk.zip", "not an archive");
  EXPECT_FALSE(
      tool.ExtractArchiveWithPassword("C:\\Temp\\junk.zip", "pellicor.xml", kPassword, &doc, {}));
  // A member of a compression method libzip does not know is refused before it is opened.
  std::string unknown = Zip({{"pellicor.xml", kXml}}, nullptr);
  // The method is a two-byte field at offset 8 of the local header and at offset 10 of the central
  // directory entry. Both are changed, so that the two records agree.
  for (auto [signature, at] : {std::pair{std::string("PK\3\4"), 8}, {"PK\1\2", 10}}) {
    const size_t header = unknown.find(signature);
    // The check must stop the test, since npos plus 8 would wrap round to 7 and the replacement
    // would damage the signature's record unnoticed.
    ASSERT_NE(header, std::string::npos);
    // The length 2 keeps the zero byte; little-endian, the field becomes 0x0042, or 66.
    unknown.replace(header + static_cast<size_t>(at), 2, "\x42\x00", 2);
  }
  try {
    // ExtractMember takes the bytes of the archive, not its path, and reports failure by throwing,
    // unlike the forms above.
    tool.ExtractMember(unknown, "pellicor.xml", "");
    ADD_FAILURE() << "an unknown method was read";
  } catch (const EArchiveError& e) {
    EXPECT_STREQ(e.what(), "The member \"pellicor.xml\" is compressed by an unknown method");
  }
}

TEST_F(CrowdSourceTest, LooksLikeXMLReadsTheFirst255BytesUpToAZero) {
  // The capitals show that the comparison ignores case.
  EXPECT_TRUE(TtalvoArchiveTool::LooksLikeXML("<?XML Version=\"1.0\"?><a/>"));
  // The 255 spaces fill the whole range that is looked at, so the declaration starts one byte too
  // late.
  EXPECT_FALSE(TtalvoArchiveTool::LooksLikeXML(std::string(255, ' ') + "<?xml version"));
  // All 14 bytes are passed, but reading ends at the zero, which leaves only "<".
  EXPECT_FALSE(TtalvoArchiveTool::LooksLikeXML(std::string("<\0?xml version", 14)));
  EXPECT_FALSE(TtalvoArchiveTool::LooksLikeXML(""));
}

}  // namespace
}  // namespace nimbrel
