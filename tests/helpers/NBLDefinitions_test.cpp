/*
 * Pins the numeric values of the NBL enums and the limits of the conversions from ordinals, then
 * exercises the tool title table. That table is shared state: InitNBLDefinitions fills it,
 * optionally through a translating callback, and FinalizeNBLDefinitions empties it, so the test
 * that finalizes it fills it again before it ends.
 */
#include "helpers/NBLDefinitions.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(NBLDefinitions, OrdinalsAreTheWireValues) {
  using C = TtalvoNBLCommType;
  using T = TtalvoNBLToolType;
  EXPECT_EQ(Ord(C::nblctComplete), 0);
  EXPECT_EQ(Ord(C::nblctLaunch), 7);
  EXPECT_EQ(Ord(C::nblctInstallUpdate), 11);
  EXPECT_EQ(Ord(T::nblttRegistryErrors), 5);
  EXPECT_EQ(Ord(T::nblttShortcutsCheck), 10);
  EXPECT_EQ(Ord(TtalvoNBLLaunchType::nblltEmbedded), 2);
  EXPECT_EQ(Ord(TtalvoToasterState::nblmtsStandard), 1);
  static_assert(sizeof(TtalvoNBLToolType) == 1);

  EXPECT_EQ(NBLCommTypeFromOrdinal(11), C::nblctInstallUpdate);
  // One past the last value and a negative number both give an empty result, not a clamped one.
  EXPECT_FALSE(NBLCommTypeFromOrdinal(12));
  EXPECT_FALSE(NBLCommTypeFromOrdinal(-1));
  EXPECT_EQ(NBLToolTypeFromOrdinal(10), T::nblttShortcutsCheck);
  EXPECT_FALSE(NBLToolTypeFromOrdinal(11));
  EXPECT_FALSE(NBLLaunchTypeFromOrdinal(3));
  EXPECT_FALSE(ToasterStateFromOrdinal(2));
  EXPECT_EQ(ToasterStateFromOrdinal(0), TtalvoToasterState::nblmtsInit);
}

TEST(NBLDefinitions, TitleTableKeepsCompleteAndTranslatesTheChecks) {
  InitNBLDefinitions();
  auto titles = NBLToolTitles();
  ASSERT_EQ(titles.size(), 11u);
  EXPECT_EQ(titles[0], "complete");
  EXPECT_EQ(NBLToolTitle(TtalvoNBLToolType::nblttRegistryErrors), "Registry Issues");
  EXPECT_EQ(NBLToolTitle(TtalvoNBLToolType::nblttShortcutsCheck), "Shortcuts Check");

  InitNBLDefinitions([](std::string_view english) { return "DE:" + std::string(english); });
  // The callback would have made this "DE:complete", so entry 0 bypasses translation.
  EXPECT_EQ(NBLToolTitle(TtalvoNBLToolType::nblttComplete), "complete");
  EXPECT_EQ(NBLToolTitle(TtalvoNBLToolType::nblttInternetSpeed), "DE:Internet Speed");

  FinalizeNBLDefinitions();
  EXPECT_EQ(NBLToolTitle(TtalvoNBLToolType::nblttInternetSpeed), "");
  InitNBLDefinitions();
}

}  // namespace
}  // namespace nimbrel
