// The startup optimizer's settings in the registry (the three options, the search areas, the
// exclusions and how they match entries) and its statistics record.
#include "tools/startup/talvoStartupOptimizerOptions.h"

#include <pugixml.hpp>

#include "platform/text.h"
#include "startup_support.h"
#include "tools/startup/talvoStartupItemsRegistry.h"

namespace nimbrel {
namespace {

using platform::HKEY_CURRENT_USER;

// The options object takes the key with a leading backslash, while the registry helpers take the
// same path without it. The two constants must be changed together.
constexpr const char* kKey = "\\software\\talvo\\Corvane\\Startup Optimizer\\Advanced";
constexpr const char* kRegKey = "software\\talvo\\Corvane\\Startup Optimizer\\Advanced";

class OptimizerSettingsTest : public test::StartupTest {};

TEST_F(OptimizerSettingsTest, AFreshProfileAndStoredAreas) {
  TStartupOptimizerOptions options(kKey);
  EXPECT_EQ(options.OptionsKey(), std::string(kKey) + "\\");
  options.Load();
  // Load creates the missing keys itself, before anything has been saved.
  EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, kRegKey));
  EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, std::string(kRegKey) + "\\Exclusions"));
  EXPECT_TRUE(options.SaveUndoInformation);
  EXPECT_FALSE(options.EstimateOptimizationResults);
  EXPECT_FALSE(options.AutomaticallyDownloadUpdates);
  // The change method is not stored separately but follows SaveUndoInformation: true gives
  // rmSaveUndoInformation, and false gives rmDelete, as checked further down.
  EXPECT_EQ(options.ChangeMethod(), TtalvoChangeMethod::rmSaveUndoInformation);
  // The count is checked fatally because the loop and the lines below index items 0 to 6.
  ASSERT_EQ(options.Tests().Count(), 7);
  for (int32_t i = 0; i < 7; ++i) EXPECT_TRUE(options.Tests().Items(i)->GetChecked()) << i;
  EXPECT_EQ(options.Tests().Items(0)->Name, "Registry: Startup settings for current user");
  EXPECT_EQ(options.Tests().Items(6)->Name, "Services");
  EXPECT_EQ(options.Exclusions().Count(), 0);

  // Area 3 stored without "Checked" is off; a stored name replaces the built-in one; a value of
  // another type than DWORD reads as the default.
  reg(std::string("[HKEY_CURRENT_USER\\") + kRegKey +
      "]\n"
      "\"Save undo information\"=\"no\"\n\"Automatically download available updates\"=dword:1\n"
      "[HKEY_CURRENT_USER\\" +
      kRegKey +
      "\\Tests\\Test #3]\n\"Name\"=\"x\"\n"
      "[HKEY_CURRENT_USER\\" +
      kRegKey +
      "\\Tests\\Test #5]\n\"Checked\"=dword:1\n"
      "\"Name\"=\"Renamed\"\n"
      "[HKEY_CURRENT_USER\\" +
      kRegKey + "\\Tests\\Test #9]\n\"Checked\"=dword:0\n");
  // Stored areas are numbered from 1 and items from 0, so "Test #3" is Items(2) and "Test #5" is
  // Items(4).
  options.Load();
  // The stored text "no" is not taken as false: it has the wrong type, so the default, true,
  // applies.
  EXPECT_TRUE(options.SaveUndoInformation);
  EXPECT_TRUE(options.AutomaticallyDownloadUpdates);
  EXPECT_FALSE(options.Tests().Items(2)->GetChecked());
  EXPECT_EQ(options.Tests().Items(2)->Name, "x");
  EXPECT_TRUE(options.Tests().Items(4)->GetChecked());
  EXPECT_EQ(options.Tests().Items(4)->Name, "Renamed");
  // Area 6 does not appear in the text above and stays on.
  EXPECT_TRUE(options.Tests().Items(5)->GetChecked());

  options.SaveUndoInformation = false;
  options.Tests().Items(1)->SetChecked(false);
  options.Save(false);
  // A second object is used so that the values checked must have come from the registry and not
  // from memory.
  TStartupOptimizerOptions reread(kKey);
  reread.Load();
  EXPECT_FALSE(reread.SaveUndoInformation);
  EXPECT_EQ(reread.ChangeMethod(), TtalvoChangeMethod::rmDelete);
  EXPECT_FALSE(reread.Tests().Items(1)->GetChecked());
  // Saving also removes stored areas that match none of the seven, such as number 9.
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, std::string(kRegKey) + "\\Tests\\Test #9"));
  reread.SaveUndoInformation = true;
  // Refresh reads the stored values again and drops the unsaved change, so the option returns to
  // false.
  reread.Refresh();
  EXPECT_FALSE(reread.SaveUndoInformation);
}

TEST_F(OptimizerSettingsTest, ExclusionsAreRenumberedAndReadInTheRegistrysOrder) {
  TStartupOptimizerOptions options(kKey);
  options.Load();
  // Eleven items are needed to tell the order of names from the order of numbers: as text,
  // "Exclusion #10" comes before "Exclusion #2".
  for (int i = 1; i <= 11; ++i) {
    TStartupOptimizerExclusionItem* e = options.Exclusions().Add();
    e->Hash = "h" + std::to_string(i);
    e->SetFilePath("C:\\Tools");
    e->FileName = "p" + std::to_string(i) + ".exe";
    // Items 2 and 3 each get one setting of their own, so that after the reordering it can be seen
    // that settings moved along with their hash: h2 is then at index 3 and h3 at index 4.
    e->SetPartialMatching(i == 2);
    e->ExclusionType = i == 3 ? TStartupOptimizerExclusionType::etToBeDecidedLater
                              : TStartupOptimizerExclusionType::etKeptOn;
  }
  // SetFilePath adds the closing backslash when it is missing.
  EXPECT_EQ(options.Exclusions().Items(0)->FilePath(), "C:\\Tools\\");
  options.Save(true);
  EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, std::string(kRegKey) + "\\Exclusions\\Exclusion #11"));
  // This key has a name outside the numbering and holds only a hash. It is still read as an
  // exclusion, with its other texts empty.
  reg("[HKEY_CURRENT_USER\\" + std::string(kRegKey) + "\\Exclusions\\Mine]\n\"Hash\"=\"m\"\n");
  TStartupOptimizerOptions reread(kKey);
  reread.Load();
  ASSERT_EQ(reread.Exclusions().Count(), 12);
  std::vector<std::string> hashes;
  for (int32_t i = 0; i < reread.Exclusions().Count(); ++i)
    hashes.push_back(reread.Exclusions().Items(i)->Hash);
  // Subkeys come in the registry's order of their names, whatever they are called.
  EXPECT_EQ(hashes, (std::vector<std::string>{"h1", "h10", "h11", "h2", "h3", "h4", "h5", "h6",
                                              "h7", "h8", "h9", "m"}));
  EXPECT_TRUE(reread.Exclusions().Items(3)->PartialMatching());
  EXPECT_EQ(reread.Exclusions().Items(4)->ExclusionType,
            TStartupOptimizerExclusionType::etToBeDecidedLater);
  EXPECT_EQ(reread.Exclusions().Items(11)->FileName, "");
  // Saving writes the list under new numbers in its present order, so the twelfth item, read from
  // "Mine", becomes "Exclusion #12" and its old key goes away.
  reread.Save(true);
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, std::string(kRegKey) + "\\Exclusions\\Mine"));
  EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, std::string(kRegKey) + "\\Exclusions\\Exclusion #12"));
}

TEST_F(OptimizerSettingsTest, HowExclusionsMatchAnEntry) {
  program("C:\\Tools\\app.exe");
  reg(R"([HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run]
"App"="C:\\Tools\\app.exe -min"
)");
  test::Items items = scan(TtalvoStartupItemCURun::Class());
  ASSERT_EQ(items.size(), 1u);
  // The entry stays owned by items, which must therefore outlive every use of this reference.
  const TtalvoStartupItemBase& entry = *items[0];
  TStartupOptimizerOptions options(kKey);
  options.Load();
  EXPECT_EQ(options.GetExclusionIndex(entry), -1);
  // The exclusion is filled from the entry's command line, split into the folder with its closing
  // backslash, the file name and the parameters.
  EXPECT_TRUE(options.AddExclusion(&entry));
  EXPECT_FALSE(options.AddExclusion(&entry)) << "one per hash";
  EXPECT_FALSE(options.AddExclusion(nullptr));
  // This refers to an item inside the list, so it must not be read after DeleteItemExclusions
  // removes that item below.
  const TStartupOptimizerExclusionItem& e = *options.Exclusions().Items(0);
  EXPECT_EQ(e.FilePath(), "C:\\Tools\\");
  EXPECT_EQ(e.FileName, "app.exe");
  EXPECT_EQ(e.FileParams, "-min");
  EXPECT_EQ(e.Reference, entry.GetReference());
  EXPECT_EQ(e.ExclusionType, TStartupOptimizerExclusionType::etKeptOn);

  struct Case {
    const char* what;
    std::string hash, name, path, params, reference;
    int32_t index;
  };
  // Exclusions name the optimizer's identity of the entry (its hash with the reference kind).
  const std::string h = StartupOptimizerIDHash(entry);
  EXPECT_EQ(e.Hash, h);
  EXPECT_NE(h, entry.IDHash());
  const std::string ref = entry.GetReference();
  // There are two ways to match. An exact hash is enough, even with nonsense in the other four
  // fields. Failing that, the hash and all four fields must agree without regard to case: the
  // third row fails only because "-max" is not "-min".
  const Case cases[] = {
      {"by hash", h, "x", "y", "z", "w", 0},
      {"a hash in other case, the fields without regard to case", platform::toUpper(h), "APP.EXE",
       "c:\\tools\\", "-MIN", platform::toUpper(ref), 0},
      {"a hash in other case and other fields", platform::toUpper(h), "app.exe", "C:\\Tools\\",
       "-max", ref, -1},
      {"an empty hash matches nothing", "", "app.exe", "C:\\Tools\\", "-min", ref, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(options.GetExclusionIndex(c.hash, c.name, c.path, c.params, c.reference), c.index)
        << c.what;
  EXPECT_TRUE(options.ExclusionHashExists(h));
  // Unlike GetExclusionIndex, this lookup has no second way to match: a hash in other case is not
  // found.
  EXPECT_FALSE(options.ExclusionHashExists(platform::toUpper(h)));
  // Adding straight to the list goes around the check in AddExclusion, which would refuse the
  // second hash.
  options.Exclusions().Add()->Hash = h;  // a second one for the same entry
  // ... and one stored before the identity held the reference kind.
  TStartupOptimizerExclusionItem* old = options.Exclusions().Add();
  old->Hash = entry.IDHash();
  // The older form holds the plain hash, so the class name in TestName is set as well to tie it to
  // this kind of entry.
  old->TestName = "TtalvoStartupItemCURun";
  // One call removes all three: the first exclusion, its duplicate and the older form. The result
  // tells whether anything was removed, so the second call returns false.
  EXPECT_TRUE(options.DeleteItemExclusions(entry));
  EXPECT_EQ(options.Exclusions().Count(), 0);
  EXPECT_FALSE(options.DeleteItemExclusions(entry));
}

TEST_F(OptimizerSettingsTest, TheStatisticsRecordAddsItsThreeCounts) {
  TStartupOptimizerToolDBStatistics stats;
  stats.SetAvailable(true);
  stats.SetDangerousCount(2);
  stats.SetUnnecessaryCount(3);
  // Property names are matched without regard to case.
  stats.SetPropertyByName("usERchoicecount", TtalvoVariant(int64_t{4}));
  // The total is worked out from the three counts: 2 + 3 + 4.
  EXPECT_EQ(stats.GetCount(), 9);
  EXPECT_EQ(VarToInt(stats.GetPropertyByName("UnnecessaryCount")), 3);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(stats.GetCustomData().c_str()));
  // The node points into doc, which must stay alive until LoadFromXMLNode has used it below.
  pugi::xml_node root = doc.child("Statistics");
  ASSERT_TRUE(root.child("LastDates"));
  std::vector<std::string> counts;
  // The walk goes on to the last sibling, so it fixes the order of the counts and also that
  // nothing follows them.
  for (pugi::xml_node n = root.child("DangerousCount"); n; n = n.next_sibling())
    counts.push_back(std::string(n.name()) + "=" + n.child_value());
  EXPECT_EQ(counts, (std::vector<std::string>{"DangerousCount=2", "UnnecessaryCount=3",
                                              "UserChoiceCount=4"}));
  // A stored text is not read back into the counts; reading a node is.
  stats.SetCustomData("<Statistics><DangerousCount>7</DangerousCount></Statistics>");
  // The count is still the 2 set above, not the 7 in the stored text.
  EXPECT_EQ(stats.GetDangerousCount(), 2);
  TStartupOptimizerToolDBStatistics other;
  other.LoadFromXMLNode(root);
  EXPECT_EQ(other.GetUserChoiceCount(), 4);
  pugi::xml_document bad;
  bad.load_string("<Statistics><DangerousCount>many</DangerousCount></Statistics>");
  // A count that is not a number throws instead of being read as 0.
  EXPECT_THROW(other.LoadFromXMLNode(bad.child("Statistics")), std::invalid_argument);
}

}  // namespace
}  // namespace nimbrel
