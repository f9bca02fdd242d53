// The startup optimizer's items and list: groups and decisions, descriptions, the stored record
// and its StartupItemData, the table cursor, what a repair may turn off, sorting, the cards and
// group rows as drawn, and the card actions.
#include "tools/startup/talvoStartupOptimizerItems.h"

#include <algorithm>
#include <set>

#include "startup_support.h"
#include "tools/startup/talvoStartupItemsRegistry.h"

namespace nimbrel {
namespace {

using G = TStartupItemGroupType;
using S = TStartupItemStatus;
using C = TStatusCatType;

//! Keeps the texts drawn, and measures each character 6 by 13 pixels.
class TextCanvas : public IItemCanvas {
 public:
  TItemFont& Font() override { return font; }
  uint32_t TextFlags() const override { return 0; }
  void SetTextFlags(uint32_t) override {}
  void TextOut(int32_t, int32_t, std::string_view text) override { texts.emplace_back(text); }
  TItemSize TextExtent(std::string_view text) override {
    // The width comes from bytes, not letters: a Cyrillic letter takes 12 pixels here, a Latin one
    // 6. Fixed metrics keep the layouts below independent of installed fonts.
    return {static_cast<int32_t>(6 * text.size()), 13};
  }
  uint32_t TabbedTextOut(int32_t, int32_t, std::string_view text, int32_t) override {
    texts.emplace_back(text);
    // As in the Win32 call of this name, the height sits in the high word of the result and the
    // width in the low word, which stays 0 here.
    return 13u << 16;
  }
  uint32_t TabbedTextExtent(std::string_view, int32_t) override { return 13u << 16; }
  int32_t DrawText(std::string_view text, TItemRect& rect, uint32_t flags) override {
    // With CalcRect the caller only measures, so the text is not kept; otherwise Drew would report
    // texts that were never painted.
    if ((flags & drawtext::CalcRect) == 0) texts.emplace_back(text);
    // The height is 13 pixels for each line the text needs at the width of rect. For example, 60
    // bytes are 360 pixels, which in a rect 100 wide gives 1 + 3 = 4 lines, or 52. The max keeps
    // an empty or inverted rect from dividing by zero or a negative number.
    return 13 * (1 + static_cast<int32_t>(6 * text.size()) / std::max(1, rect.Right - rect.Left));
  }
  void FillRect(const TItemRect&, TItemColor) override { ++fills; }
  void DrawBitmap(int32_t, int32_t, const TItemBitmap& bitmap, int32_t) override {
    bitmaps.push_back(bitmap);
  }
  // Only a whole text matches, never a part of a longer one, so a shortened text or one drawn in
  // pieces is not found under its full wording.
  bool Drew(const std::string& text) const {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  TItemFont font;
  std::vector<std::string> texts;
  int fills = 0;
  std::vector<TItemBitmap> bitmaps;
};

//! The number of code points of a text, or -1 when it is not valid UTF-8 (a character cut).
int CodePoints(std::string_view text) {
  int count = 0;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes the character has, tested from the highest range down:
    // 0xD0 fails the tests for 4 and 3 and gives 2. A continuation byte (0x80 to 0xBF) cannot
    // start a character and gives 0.
    const size_t length = lead < 0x80    ? 1
                          : lead >= 0xF0 ? 4
                          : lead >= 0xE0 ? 3
                          : lead >= 0xC0 ? 2
                                         : 0;
    // This must come before the loop below, which reads up to length bytes from i. A text that
    // ends right after 0xD0 has i + 2 > size and returns -1 here.
    if (length == 0 || i + length > text.size()) return -1;
    // Each following byte must have the form 10xxxxxx, or the character was cut and another one
    // begins inside it.
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return -1;
    i += length;
    ++count;
  }
  return count;
}

//! n Cyrillic letters (two bytes each in UTF-8).
std::string Cyrillic(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "\xD0\x94";  // U+0414
  return out;
}

// GoogleTest builds a new fixture for each test, so list_ starts empty every time, while the items
// added by Item() pile up within one test.
class OptimizerItemsTest : public test::StartupTest {
 protected:
  //! An item holding a Run entry of the program at path.
  TtalvoStartupOptimizerItem* Item(const std::string& path, C classification = C::stUnknown) {
    auto entry = std::make_unique<TtalvoStartupItemCURun>();
    // The last argument is made from the path, so entries for different programs differ in it and
    // entries for the same path share it.
    entry->SetProperties("", path, "HKEY_CURRENT_USER\\Run", -1, "", "",
                         TJclServiceStartType::sstAuto, {}, {}, "hash:" + path);
    TtalvoStartupOptimizerItem* item = list_.Add();
    // The entry moves into the item; from here on it is reached through item->ItemInfo().
    item->SetItemInfo(std::move(entry));
    item->SetProgramClassification(classification);
    return item;
  }
  TtalvoStartupOptimizerItems list_;
};

TEST_F(OptimizerItemsTest, GroupsFollowClassificationAndTheOriginalDecision) {
  TtalvoStartupOptimizerItem* item = list_.Add();
  EXPECT_EQ(item->GroupType(), G::sigUserChoice) << "unknown until classified";
  EXPECT_EQ(item->Hash(), "") << "no entry";
  EXPECT_EQ(item->GetHeight(), 150);
  item->SetProgramClassification(C::stDangerous);
  EXPECT_EQ(item->GroupType(), G::sigDangerous);
  EXPECT_EQ(item->GroupID(), static_cast<int32_t>(G::sigDangerous));
  // The status changes while the original status stays at its default, which separates the two:
  // the group reads only the original one.
  item->SetStatus(S::sisDisabled);
  EXPECT_EQ(item->GroupType(), G::sigDangerous) << "the decision alone does not move it";
  // A disabled original status outweighs the classification, which is still stDangerous at this
  // point.
  item->SetOriginalStatus(S::sisDisabled);
  EXPECT_EQ(item->GroupType(), G::sigDisabled);
  EXPECT_EQ(item->GroupID(), static_cast<int32_t>(G::sigDisabled));
  EXPECT_EQ(item->Status(), S::sisDisabled);
  for (C c : {C::stSystem, C::stNecessary, C::stUserChoice, C::stUnknown}) {
    // The original status has to go back first: left at sisDisabled from above, it would hold the
    // item in sigDisabled whatever the classification. The current status stays sisDisabled
    // throughout, and again has no effect.
    item->SetOriginalStatus(S::sisDefault);
    item->SetProgramClassification(c);
    EXPECT_EQ(item->GroupType(), G::sigUserChoice);
  }
  EXPECT_EQ(list_.GetGroupName(3), "Previously turned off");
}

TEST_F(OptimizerItemsTest, DescriptionsAndWhatARepairMayTurnOff) {
  // Sixty characters is the longest description shown. One more and the item shows the program's
  // file name instead, not a shortened description.
  program("C:\\Tools\\short.exe", "Vendor", std::string(60, 'd'));
  program("C:\\Tools\\long.exe", "Vendor", std::string(61, 'd'));
  EXPECT_EQ(Item("C:\\Tools\\short.exe")->Description(), std::string(60, 'd'));
  EXPECT_EQ(Item("C:\\Tools\\long.exe")->Description(), "long.exe");
  // The limit counts characters, not the bytes of their UTF-8 form.
  program("C:\\Tools\\ru.exe", "Vendor", Cyrillic(37));
  program("C:\\Tools\\ru60.exe", "Vendor", Cyrillic(60));
  program("C:\\Tools\\ru61.exe", "Vendor", Cyrillic(61));
  // Thirty-seven letters are 74 bytes, so a limit of 60 bytes would already refuse this one. Sixty
  // letters (120 bytes) still pass, and 61 fall back to the file name.
  EXPECT_EQ(Item("C:\\Tools\\ru.exe")->Description(), Cyrillic(37));
  EXPECT_EQ(Item("C:\\Tools\\ru60.exe")->Description(), Cyrillic(60));
  EXPECT_EQ(Item("C:\\Tools\\ru61.exe")->Description(), "ru61.exe");

  struct Case {
    C classification;
    S original, status;
    bool removed;
  };
  // In these rows an item may be turned off only when it is dangerous or unnecessary and both of
  // its statuses are still the default. Keeping it on or putting the decision off protects it, and
  // one that was already off is left alone.
  const Case cases[] = {
      {C::stDangerous, S::sisDefault, S::sisDefault, true},
      {C::stUnnecessary, S::sisDefault, S::sisDefault, true},
      {C::stUnnecessary, S::sisDefault, S::sisKeptOn, false},
      {C::stDangerous, S::sisDefault, S::sisToBeDecidedLater, false},
      {C::stDangerous, S::sisDisabled, S::sisDisabled, false},
      {C::stUserChoice, S::sisDefault, S::sisDefault, false},
      {C::stSystem, S::sisDefault, S::sisDefault, false},
  };
  for (const Case& c : cases) {
    // Each row adds one more item for the same path. That does no harm, as the question is asked
    // about the item itself and not about its path.
    TtalvoStartupOptimizerItem* item = Item("C:\\Tools\\x.exe", c.classification);
    item->SetOriginalStatus(c.original);
    item->SetStatus(c.status);
    EXPECT_EQ(list_.CanRemoveDangerousAndUnnecessary(item), c.removed)
        << static_cast<int>(c.classification) << " " << static_cast<int>(c.status);
  }
  // A plain found item has neither a classification nor a decision that could hold it back, so the
  // answer is true.
  TtalvoItemFound plain(nullptr);
  EXPECT_TRUE(list_.CanRemoveDangerousAndUnnecessary(&plain));
}

TEST_F(OptimizerItemsTest, TheStoredRecordReadsBackTheItemAndItsEntry) {
  program("C:\\Tools\\app.exe");
  reg(R"([HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run]
"App"="C:\\Tools\\app.exe"
)");
  test::Items scanned = scan(TtalvoStartupItemCURun::Class());
  // The check is fatal because scanned[0] is moved out just below and must exist.
  ASSERT_EQ(scanned.size(), 1u);
  TtalvoStartupOptimizerItem* item = list_.Add();
  item->SetItemInfo(std::move(scanned[0]));
  item->SetProgramClassification(C::stUnnecessary);
  // The original and the current status differ on purpose of the comparison below: if the record
  // swapped them, the copy would show it.
  item->SetOriginalStatus(S::sisDisabled);
  item->SetStatus(S::sisKeptOn);
  item->ProgramClassificationName = "Unnecessary";
  item->StartupType = "Run";
  // The three shares add up to 100. The first reads back as KeptOnPct and the last as DeferredPct.
  item->SocialData() = TtalvoStartupOptimizerItemSocialData(60.5, 30, 9.5);
  item->PIA.Score = 40;
  item->PIA.HasTrayItem = true;
  // This number does not fit in 32 bits (the limit is 4294967296), so it survives only if every
  // step of storing and reading keeps 64 bits.
  item->PIA.CurrentMEMLoad = 1234567890123;
  // GetFieldValue reads the record under the cursor, so the cursor must stand on the item before
  // the loop starts.
  list_.First();
  std::vector<TtalvoVariant> record;
  // The values are pushed in field order, so record[f] is the value of field f. The checks below
  // and the copying loop rely on that.
  for (int32_t f = 0; f < list_.GetFieldCount(); ++f) record.push_back(list_.GetFieldValue(f));
  // Field 2 holds the item's hash, and it is also the key field, as GetKeyFieldIndex confirms
  // below.
  EXPECT_EQ(VarToStr(record[2]), item->Hash());
  EXPECT_EQ(VarToStr(record[10]), "T");
  EXPECT_EQ(VarToStr(record[9]), "F");
  EXPECT_EQ(list_.GetFieldName(0), "ItemData");
  EXPECT_EQ(list_.GetFieldType(14), TFieldType::ftLargeint);
  EXPECT_EQ(list_.GetFieldSize(24), 1024);
  EXPECT_EQ(list_.GetKeyFieldIndex(), 2);
  EXPECT_EQ(list_.GetTableName(), "StartupOptimizer");

  TtalvoStartupOptimizerItems other;
  // No call to First is needed here: the appended record is already the one that SetFieldValue
  // writes to.
  other.AppendRecord();
  for (int32_t f = 0; f < other.GetFieldCount(); ++f)
    other.SetFieldValue(f, record[static_cast<size_t>(f)]);
  TtalvoStartupOptimizerItem* copy = other.Items(0);
  EXPECT_EQ(copy->OriginalStatus(), S::sisDisabled);
  EXPECT_EQ(copy->Status(), S::sisKeptOn);
  EXPECT_EQ(copy->ProgramClassification(), C::stUnnecessary);
  EXPECT_EQ(copy->ProgramClassificationName, "Unnecessary");
  EXPECT_EQ(copy->StartupType, "Run");
  // Exact comparison works here because 60.5 and 9.5 have exact binary forms and lose nothing on
  // the way.
  EXPECT_EQ(copy->SocialData().KeptOnPct, 60.5);
  EXPECT_EQ(copy->SocialData().DeferredPct, 9.5);
  EXPECT_EQ(copy->PIA.Score, 40);
  EXPECT_TRUE(copy->PIA.HasTrayItem);
  EXPECT_EQ(copy->PIA.CurrentMEMLoad, 1234567890123);
  // The second list was never given an entry, so this one was rebuilt from the record alone. The
  // check is fatal because the next line dereferences it.
  ASSERT_NE(copy->ItemInfo(), nullptr);
  EXPECT_EQ(copy->ItemInfo()->FileName(), "C:\\Tools\\app.exe");
  EXPECT_EQ(copy->Hash(), item->Hash());
  // Field 0 takes the item as XML text. A status that is not a number is reported to the caller as
  // std::invalid_argument, not replaced by a default.
  EXPECT_THROW(
      other.SetFieldValue(0, TtalvoVariant(std::string(
                                 "<StartupItemData><Status>many</Status></StartupItemData>"))),
      std::invalid_argument);
}

TEST_F(OptimizerItemsTest, TheTableCursorAndItsErrors) {
  EXPECT_TRUE(list_.Eof());
  EXPECT_TRUE(list_.IsEmpty());
  // The exception is caught by hand because its message is checked too; ADD_FAILURE marks the path
  // on which nothing was thrown. On an empty list the cursor stands at -1, the number in the
  // message.
  try {
    list_.GetFieldValue(0);
    ADD_FAILURE();
  } catch (const EDBEnumeratorError& e) {
    EXPECT_EQ(std::string(e.what()), "Collection current item index out of bounds (-1)");
  }
  for (int i = 0; i < 3; ++i) Item("C:\\Tools\\a.exe");
  // A position past the end is pulled back to the last record, here from 5 to 2, but Eof still
  // turns true. So Eof does not mean that the record number is invalid.
  list_.SetCurrentRecordNo(5);
  EXPECT_EQ(list_.GetCurrentRecordNo(), 2);
  EXPECT_TRUE(list_.Eof());
  // Below the start, every position becomes -1, which means no current record.
  list_.SetCurrentRecordNo(-7);
  EXPECT_EQ(list_.GetCurrentRecordNo(), -1);
  // First also clears the Eof left by the jump past the end.
  list_.First();
  EXPECT_FALSE(list_.Eof());
  list_.Next();
  EXPECT_EQ(list_.GetCurrentRecordNo(), 1);
  try {
    list_.GetFieldName(31);
    ADD_FAILURE();
  } catch (const EDBEnumeratorError& e) {
    EXPECT_EQ(std::string(e.what()), "Collection field index out of bounds (31)");
  }
  list_.Add();  // an item without entry
  // Record 3 exists, so the bounds check passes and the missing entry is what gets reported.
  // Hash() on such an item returns an empty text instead of throwing.
  list_.SetCurrentRecordNo(3);
  try {
    list_.GetFieldValue(1);
    ADD_FAILURE();
  } catch (const EDBEnumeratorError& e) {
    EXPECT_EQ(std::string(e.what()), "Collection current item info is nul (record no. 3)");
  }
}

TEST_F(OptimizerItemsTest, SortingByNameIgnoresCase) {
  TtalvoStartupOptimizerItem* a = Item("C:\\Tools\\Alpha.exe");
  TtalvoStartupOptimizerItem* b = Item("C:\\Tools\\beta.exe");
  // Neither the sort field nor the direction has been set, so this comparison shows the defaults:
  // by name, ascending.
  EXPECT_LT(a->DoCompare(*b, 0), 0);
  // The direction is applied inside DoCompare, so the same pair now gives the opposite sign.
  list_.SortDirection = TtalvoStartupOptimizerItemsSortDirection::sdDescending;
  EXPECT_GT(a->DoCompare(*b, 0), 0);
  // The direction must be restored before comparing by status, or the sign of the result would be
  // reversed.
  list_.SortDirection = TtalvoStartupOptimizerItemsSortDirection::sdAscending;
  list_.SortedBy = TtalvoStartupItemsSortBy::srtStatus;
  b->SetStatus(S::sisKeptOn);
  EXPECT_LT(a->DoCompare(*b, 0), 0);
}

TEST_F(OptimizerItemsTest, CardsGroupRowsAndActions) {
  TtalvoStartupOptimizerItem* item = Item("C:\\Tools\\app.exe", C::stDangerous);
  item->ProgramClassificationName = "Dangerous";
  const TItemRect rect{0, 0, 600, 150};
  TextCanvas canvas;
  item->DrawItem(canvas, rect, rect, true, 0);
  EXPECT_TRUE(canvas.Drew("Turn it off"));
  EXPECT_TRUE(canvas.Drew("Keep it on"));
  EXPECT_TRUE(canvas.Drew("(not measured)"));
  EXPECT_TRUE(canvas.Drew("Dangerous"));
  EXPECT_TRUE(canvas.Drew("Not specified")) << "no publisher";
  // WithinAction returns this off-screen rectangle for an action the card does not offer, so no
  // mouse position on the card can fall inside it.
  const TItemRect hidden{-9999, -9999, -9999, -9999};
  EXPECT_NE(item->WithinAction(canvas, rect, startupaction::kTurnItOff, 0), hidden);
  EXPECT_NE(item->WithinAction(canvas, rect, startupaction::kExpandResearch, 0), hidden);
  EXPECT_EQ(item->WithinAction(canvas, rect, startupaction::kResetStatus, 0), hidden);
  EXPECT_EQ(canvas.fills, 1) << "the research panel only";

  // Research text too long for its line is cut at a whole character.
  item->ItemInfo()->UpdateLookupInfo(3, -1, "Dangerous", "", Cyrillic(200), true);
  // The 200 letters are 400 bytes, or 2400 pixels on this canvas, four times the width of the
  // card. A new canvas keeps the texts of the first drawing out of the search.
  TextCanvas cut;
  item->DrawItem(cut, rect, rect, true, 0);
  const auto shortened = std::find_if(cut.texts.begin(), cut.texts.end(), [](const std::string& t) {
    return t.size() > 3 && t.compare(t.size() - 3, 3, "...") == 0;
  });
  ASSERT_NE(shortened, cut.texts.end());
  // CodePoints gives -1 if the cut split a two-byte letter. More than 3 means that at least one
  // whole letter stands before the three dots.
  EXPECT_GT(CodePoints(*shortened), 3);

  // This looks at the first canvas, which was drawn before any status was set.
  EXPECT_TRUE(std::none_of(canvas.bitmaps.begin(), canvas.bitmaps.end(), [](const TItemBitmap& b) {
    return b.Width == 32;
  })) << "no icon on a card without a decision";
  item->SetStatus(S::sisDisabled);
  TextCanvas off;
  item->DrawItem(off, rect, rect, true, 0);
  // A decided card shows the program's icon: a 32-pixel bitmap whose see-through part is magenta.
  const auto icon = std::find_if(off.bitmaps.begin(), off.bitmaps.end(),
                                 [](const TItemBitmap& b) { return b.Width == 32; });
  ASSERT_NE(icon, off.bitmaps.end());
  EXPECT_EQ(icon->Height, 32);
  // Magenta has equal red and blue parts, so the value is the same in RGB and BGR order.
  EXPECT_EQ(icon->TransparentColor, 0xFF00FF);
  TItemBitmap decoded;
  EXPECT_TRUE(ItemBitmapFromBytes(icon->Bytes, decoded));
  // The size is a 14-byte file header, a 40-byte info header and 32 rows of 32 pixels at 3 bytes
  // each, 3126 bytes in all. A row of 96 bytes is already a multiple of 4 and needs no padding.
  EXPECT_EQ(icon->Bytes.size(), 14u + 40u + 32u * 96u);
  EXPECT_TRUE(off.Drew("Turned off"));
  EXPECT_TRUE(off.Drew("Turn it back on"));
  EXPECT_FALSE(off.Drew("Turn it off"));
  EXPECT_EQ(item->WithinAction(off, rect, startupaction::kTurnItOff, 0), hidden)
      << "an action that is not drawn cannot be hit";
  EXPECT_NE(item->WithinAction(off, rect, startupaction::kResetStatus, 0), hidden);
  // Zero is a real score: it removes the "(not measured)" text, so an unmeasured item must hold
  // some other value.
  item->PIA.Score = 0;
  TextCanvas measured;
  item->DrawItem(measured, rect, rect, true, 0);
  EXPECT_FALSE(measured.Drew("(not measured)"));

  // The group row shows its title and description; its height is at least 66.
  TextCanvas header;
  // With -1 as the second argument the list draws a group's row instead of a card.
  list_.DrawItem(0, -1, 0, header, rect, rect, true, 0);
  EXPECT_TRUE(header.Drew("Dangerous"));
  EXPECT_TRUE(header.Drew(TtalvoStartupOptimizerItems::GroupDescription(0)));
  EXPECT_GE(list_.GetItemHeight(0, -1, 0), 66);

  // Without a handler only the expand action does something.
  list_.DoItemAction(item, startupaction::kExpandResearch, 0);
  EXPECT_TRUE(item->BVABoxExpanded());
  // The handler pointer is still null here, and the action is dropped quietly.
  EXPECT_NO_THROW(list_.DoItemAction(item, startupaction::kTurnItOff, 0));
  // The handler only notes which calls arrive. A set keeps neither their order nor how often each
  // came.
  struct Handler : IStartupOptimizerVTHandlerIntf {
    void KeepItemOn(TtalvoStartupOptimizerItem*) override { calls.insert("keep"); }
    void TurnItemOff(TtalvoStartupOptimizerItem*) override { calls.insert("off"); }
    void DecideItemLater(TtalvoStartupOptimizerItem*) override { calls.insert("later"); }
    void ResetItemStatus(TtalvoStartupOptimizerItem*) override { calls.insert("reset"); }
    void ShowSocialDataInfo(TtalvoStartupOptimizerItem*) override { calls.insert("social"); }
    std::set<std::string> calls;
  } handler;
  // The list only borrows this pointer. The handler dies with the test body, before list_, so no
  // action may be sent after that.
  list_.HandlerIntf = &handler;
  // Of the six actions five reach the handler. The sixth is the expand action, which the list
  // handles itself; as the box was opened above, this second call closes it again.
  for (int32_t a = 0; a < 6; ++a) list_.DoItemAction(item, a, 0);
  EXPECT_EQ(handler.calls, (std::set<std::string>{"keep", "off", "later", "reset", "social"}));
  EXPECT_FALSE(item->BVABoxExpanded());
}

}  // namespace
}  // namespace nimbrel
