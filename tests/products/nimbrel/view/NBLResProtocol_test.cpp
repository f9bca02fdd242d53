/*
 * Takes a res: URL through its two stages: ParseResURL splits and decodes the text into module,
 * type and name, and TNBLResLibraries reads the matching resource from a library. Parsing looks
 * only at the form of the URL; whether a module may be read is decided later, by what was passed
 * to Add. The second test therefore writes real DLLs to the test machine's drive and reads them
 * through parsed URLs.
 */
#include "products/nimbrel/view/NBLResProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/HTMLHomepageHelpers.h"
#include "platform/current_machine.h"
#include "platform/pe/pe_writer.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

TEST(NBLResProtocolTest, ParsesTheURLsGetResourceURLBuilds) {
  struct Case {
    std::string url;
    bool ok;
    std::string module, type, name;
  };
  // The first two rows are round trips through GetResourceURL; a numeric type comes back as "#23".
  // Query and fragment are dropped, and a third slash after the scheme is accepted. Names are
  // judged after decoding: %2F, %5C and %0A turn into a slash, a backslash and a line break, and
  // each is refused.
  const std::vector<Case> cases = {
      {GetResourceURL("C:\\Data\\lib.dll", std::string("TOASTER.HTM")), true, "C:\\Data\\lib.dll",
       "", "TOASTER.HTM"},
      {GetResourceURL("C:\\Data\\lib.dll", std::string("A.PNG"), uint32_t{23}), true,
       "C:\\Data\\lib.dll", "#23", "A.PNG"},
      {"res://C%3A%5Cx.dll/TOASTER.CSS?v=1#top", true, "C:\\x.dll", "", "TOASTER.CSS"},
      {"RES://C%3A%5Cx.dll/A", true, "C:\\x.dll", "", "A"},
      {"res:///C%3A%5Cx.dll/A", true, "C:\\x.dll", "", "A"},
      {"res://C%3A%5Cx.dll", false, "", "", ""},
      {"res://C%3A%5Cx.dll/", false, "", "", ""},
      {"res:///A", false, "", "", ""},
      {"res://C%3A%5Cx.dll/a/b/c", false, "", "", ""},
      {"res://C%3A%5Cx.dll/..%2F..%2Fetc", false, "", "", ""},
      {"res://C%3A%5Cx.dll/a%5Cb", false, "", "", ""},
      {"res://C%3A%5Cx.dll/a%0Ab", false, "", "", ""},
      {"http://C%3A%5Cx.dll/a", false, "", "", ""},
  };
  for (const Case& c : cases) {
    auto parsed = ParseResURL(c.url);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.url;
    if (!parsed) continue;
    EXPECT_EQ(parsed->Module, c.module) << c.url;
    EXPECT_EQ(parsed->Type, c.type) << c.url;
    EXPECT_EQ(parsed->Name, c.name) << c.url;
  }
  // The added slash leaves the host part empty, so the module sits in the path. A URL already in
  // that form, or of another scheme, stays unchanged.
  EXPECT_EQ(EngineURLText("res://C%3A%5Cx.dll/A"), "res:///C%3A%5Cx.dll/A");
  EXPECT_EQ(EngineURLText("res:///C%3A%5Cx.dll/A"), "res:///C%3A%5Cx.dll/A");
  EXPECT_EQ(EngineURLText("http://h.invalid/"), "http://h.invalid/");
  EXPECT_EQ(ResMimeType("TOASTER.HTM"), "text/html");
  EXPECT_EQ(ResMimeType("library.js"), "text/javascript");
  EXPECT_EQ(ResMimeType("G_BUTTON_1.GIF"), "image/gif");
  EXPECT_EQ(ResMimeType("README"), "application/octet-stream");
}

TEST(NBLResProtocolTest, ServesOnlyItsLibrariesResources) {
  test::CurrentMachine machine;
  namespace pe = platform::pe;
  // Two types tell the default apart: a URL without a type finds TOASTER.HTM under 23, but DATA
  // under 10 only when it says %2310, which decodes to "#10".
  std::vector<pe::ResourceData> resources = {
      {pe::ResourceId::number(23), pe::ResourceId::named("TOASTER.HTM"), 0x0409, "<p>hi</p>"},
      {pe::ResourceId::number(10), pe::ResourceId::named("DATA"), 0x0409, "raw"},
  };
  auto library = machine.driveC() / "lib.dll";
  // The writer's result is false on success.
  ASSERT_FALSE(pe::writeResourceDll(library, resources));
  auto other = machine.driveC() / "other.dll";
  ASSERT_FALSE(pe::writeResourceDll(other, resources));

  TNBLResLibraries libraries;
  libraries.Add("C:\\LIB.DLL");
  EXPECT_TRUE(libraries.Holds("c:\\lib.dll"));
  EXPECT_FALSE(libraries.Holds("C:\\other.dll"));
  EXPECT_EQ(libraries.Read(*ParseResURL("res://C%3A%5Clib.dll/toaster.htm")), "<p>hi</p>");
  EXPECT_EQ(libraries.Read(*ParseResURL("res://C%3A%5Clib.dll/%2310/DATA")), "raw");
  EXPECT_EQ(libraries.Read(*ParseResURL("res://C%3A%5Clib.dll/DATA")), std::nullopt);
  EXPECT_EQ(libraries.Read(*ParseResURL("res://C%3A%5Clib.dll/MISSING.HTM")), std::nullopt);
  // This file exists with the same resources, so the empty result comes from its not having been
  // added.
  EXPECT_EQ(libraries.Read(*ParseResURL("res://C%3A%5Cother.dll/TOASTER.HTM")), std::nullopt);
  // Resolved, this path would lead to the added C:\lib.dll, yet spelling it with parent steps
  // gives nothing.
  EXPECT_EQ(libraries.Read(*ParseResURL("res://C%3A%5Cx%5C..%5C..%5Clib.dll/TOASTER.HTM")),
            std::nullopt);
}

}  // namespace
}  // namespace nimbrel
