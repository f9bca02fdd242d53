// Broken-shortcut items and their list: candidates and the choice among them, the key, the
// repair's cases, the stored table with its two XML fields, and the row a grid draws.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/md5.h"
#include "shortcuts_fixture.h"
#include "tools/common/talvoToolDBStatistics.h"

namespace nimbrel {
namespace {

using platform::shell::ShellLink;

class BrokenShortcutItems : public test::ShortcutsTest {
 protected:
  TBrokenShortcuts list_;
};

//! Records the texts drawn and the font each had; a character is 6 pixels wide, a line 12 high.
class TextCanvas : public IItemCanvas {
 public:
  struct Drawn {
    int32_t x, y;
    std::string text;
    TItemFont font;
  };
  TItemFont& Font() override { return font_; }
  uint32_t TextFlags() const override { return flags_; }
  void SetTextFlags(uint32_t flags) override { flags_ = flags; }
  void TextOut(int32_t x, int32_t y, std::string_view text) override {
    drawn.push_back({x, y, std::string(text), font_});
  }
  TItemSize TextExtent(std::string_view text) override {
    return {static_cast<int32_t>(text.size()) * 6, 12};
  }
  uint32_t TabbedTextOut(int32_t x, int32_t y, std::string_view text, int32_t stop) override {
    TextOut(x, y, text);
    return TabbedTextExtent(text, stop);
  }
  uint32_t TabbedTextExtent(std::string_view text, int32_t) override {
    return static_cast<uint32_t>(text.size() * 6) | (12u << 16);
  }
  int32_t DrawText(std::string_view text, TItemRect& rect, uint32_t) override {
    TextOut(rect.Left, rect.Top, text);
    return 12;
  }
  const Drawn* Find(std::string_view prefix) const {
    for (const Drawn& d : drawn) {
      if (d.text.rfind(prefix, 0) == 0) return &d;
    }
    return nullptr;
  }
  std::vector<Drawn> drawn;

 private:
  TItemFont font_;
  uint32_t flags_ = 0;
};

TEST_F(BrokenShortcutItems, CandidatesAreFoundOnceAndTheChoiceNamesOneOrNone) {
  File("C:\\Apps\\New\\app.exe", "12345");
  TBrokenShortcutItem* item = list_.Add();
  item->AddTarget("C:\\Apps\\New\\app.exe");
  ASSERT_EQ(item->AvailableTargets().Count(), 1);
  const TtalvoFileDetails& t = *item->AvailableTargets().Items(0);
  EXPECT_EQ(t.FilePath, "C:\\Apps\\New\\");
  EXPECT_EQ(t.FileName, "app.exe");
  EXPECT_EQ(t.Size(), 5);
  EXPECT_GT(t.LastWriteTime, 0);
  EXPECT_EQ(item->RepairIndex(), 0);

  // The same file in other letter case is the same candidate.
  item->SetRepairIndex(-1);
  item->AddTarget("c:\\APPS\\new\\APP.EXE");
  EXPECT_EQ(item->AvailableTargets().Count(), 1);
  EXPECT_EQ(item->RepairIndex(), 0);
  EXPECT_EQ(item->TargetExists("C:\\apps\\NEW\\app.exe"), 0);
  EXPECT_EQ(item->TargetExists("C:\\Apps\\New\\other.exe"), -1);
  EXPECT_EQ(item->SelectedTarget(), item->AvailableTargets().Items(0));

  // A file that is not there selects nothing.
  item->AddTarget("C:\\Apps\\New\\gone.exe");
  EXPECT_EQ(item->AvailableTargets().Count(), 1);
  EXPECT_EQ(item->RepairIndex(), -1);
  EXPECT_EQ(item->SelectedTarget(), nullptr);

  // An index past the candidates names none.
  item->AvailableTargets().Add()->FileName = "b.exe";
  item->SetRepairIndex(3);
  EXPECT_EQ(item->SelectedTarget(), nullptr);

  TBrokenShortcutItem* other = list_.Add();
  other->AvailableTargets().Add();
  EXPECT_EQ(list_.TargetsCount(), 3);
  list_.ClearTargets();
  EXPECT_EQ(list_.TargetsCount(), 0);
}

TEST_F(BrokenShortcutItems, TheKeyFollowsFileAndTargetAndTheNameDropsOnlyALinkEnding) {
  auto make = [this](const std::string& file, const std::string& target, const std::string& desc) {
    TBrokenShortcutItem* item = list_.Add();
    item->FileName = file;
    item->ShortcutData().SetPath(target);
    item->ShortcutData().SetDescription(desc);
    return item;
  };
  TBrokenShortcutItem* a = make("C:\\Links\\Report.LNK", "C:\\a.exe", "one");
  TBrokenShortcutItem* b = make("C:\\Links\\Report.LNK", "C:\\b.exe", "one");
  TBrokenShortcutItem* c = make("C:\\Links\\Report.LNK", "C:\\a.exe", "two");
  EXPECT_NE(a->Hash(), b->Hash());
  EXPECT_EQ(a->Hash(), c->Hash());
  EXPECT_EQ(a->Hash().size(), 32u);
  EXPECT_EQ(a->Hash(), MD5Print(MD5String("C:\\Links\\Report.LNKC:\\a.exe")));

  const std::pair<const char*, const char*> names[] = {{"C:\\Links\\Report.LNK", "Report"},
                                                       {"C:\\Links\\a.lnk.txt", "a.lnk.txt"},
                                                       {"C:\\Links\\x.lnk.lnk", "x.lnk.lnk"},
                                                       {"C:\\Links\\plain", "plain"}};
  for (const auto& [file, shown] : names) {
    a->FileName = file;
    EXPECT_EQ(a->DisplayName(), shown) << file;
  }

  TBrokenShortcutItem* copy = list_.Add();
  copy->Assign(*b);
  EXPECT_EQ(copy->FileName, b->FileName);
  EXPECT_EQ(copy->ShortcutData().Path(), "C:\\b.exe");
  EXPECT_EQ(copy->ShortcutData().Description(), "one");
}

TEST_F(BrokenShortcutItems, RepairActsOnlyWhereItsFlagsAndCandidatesSay) {
  using F = TShortcutRepairMethodFlag;
  const TShortcutRepairMethod both{F::srmAssignNewTarget, F::srmDeleteIfNoTarget};
  struct Case {
    const char* what;
    int candidates;
    int repairIndex;
    TShortcutRepairMethod method;
    TShortcutRepairStatus status;
    bool linkKept;
    bool retargeted;
  };
  const Case cases[] = {
      {"candidates, none chosen, both flags", 1, -1, both, TShortcutRepairStatus::srsNone, true,
       false},
      {"no candidates, assign only",
       0,
       -1,
       {F::srmAssignNewTarget},
       TShortcutRepairStatus::srsNone,
       true,
       false},
      {"no candidates, delete",
       0,
       -1,
       {F::srmDeleteIfNoTarget},
       TShortcutRepairStatus::srsDeleted,
       false,
       false},
      {"a chosen candidate, both flags", 1, 0, both, TShortcutRepairStatus::srsRepaired, true,
       true},
      {"a chosen candidate, delete only",
       1,
       0,
       {F::srmDeleteIfNoTarget},
       TShortcutRepairStatus::srsNone,
       true,
       false},
      {"no flags", 0, -1, {}, TShortcutRepairStatus::srsNone, true, false},
  };
  File("C:\\Apps\\New\\app.exe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Link("C:\\Links\\x.lnk", "C:\\Apps\\Old\\app.exe");
    const std::string before = Bytes("C:\\Links\\x.lnk");
    TBrokenShortcutItem* item = list_.Add();
    item->FileName = "C:\\Links\\x.lnk";
    for (int i = 0; i < c.candidates; ++i) item->AddTarget("C:\\Apps\\New\\app.exe");
    item->SetRepairIndex(c.repairIndex);
    item->Repair(c.method);
    EXPECT_EQ(item->RepairStatus, c.status);
    EXPECT_EQ(platform::fileExists("C:\\Links\\x.lnk"), c.linkKept);
    if (c.linkKept && !c.retargeted) {
      EXPECT_EQ(Bytes("C:\\Links\\x.lnk"), before);
    }
    if (c.retargeted) {
      auto link = ReadShellLink("C:\\Links\\x.lnk");
      ASSERT_TRUE(link);
      EXPECT_EQ(link->targetPath(), "C:\\Apps\\New\\app.exe");
    }
  }

  // A link that cannot be written or read fails; so does one that is gone.
  TBrokenShortcutItem* item = list_.Add();
  item->FileName = "C:\\Links\\gone.lnk";
  item->Repair({F::srmDeleteIfNoTarget});
  EXPECT_EQ(item->RepairStatus, TShortcutRepairStatus::srsFailed);
  File("C:\\Links\\text.lnk", "not a link");
  item->FileName = "C:\\Links\\text.lnk";
  item->AddTarget("C:\\Apps\\New\\app.exe");
  item->Repair({F::srmAssignNewTarget});
  EXPECT_EQ(item->RepairStatus, TShortcutRepairStatus::srsFailed);
  EXPECT_EQ(Bytes("C:\\Links\\text.lnk"), "not a link");
}

TEST_F(BrokenShortcutItems, StoredTableFieldsCursorAndErrors) {
  EXPECT_EQ(list_.GetTableName(), "BrokenShortcuts");
  const std::vector<std::tuple<std::string, TFieldType, int32_t>> fields = {
      {"FileName", TFieldType::ftWideString, 2048}, {"FileSize", TFieldType::ftLargeint, 8},
      {"ShortcutData", TFieldType::ftBlob, 8},      {"AvailTargets", TFieldType::ftBlob, 8},
      {"RepairStatus", TFieldType::ftInteger, 4},   {"RepairIndex", TFieldType::ftInteger, 4},
      {"ItemID", TFieldType::ftWideString, 64},     {"GroupID", TFieldType::ftInteger, 4}};
  ASSERT_EQ(list_.GetFieldCount(), 8);
  EXPECT_EQ(list_.GetKeyFieldIndex(), 6);
  for (int32_t i = 0; i < 8; ++i) {
    const auto& [name, type, size] = fields[static_cast<size_t>(i)];
    EXPECT_EQ(list_.GetFieldName(i), name);
    EXPECT_EQ(list_.GetFieldType(i), type);
    EXPECT_EQ(list_.GetFieldSize(i), size);
  }
  try {
    list_.GetFieldName(8);
    FAIL();
  } catch (const EDBEnumeratorError& e) {
    EXPECT_STREQ(e.what(), "Collection field index out of bounds (8)");
  }
  EXPECT_TRUE(list_.Eof());
  EXPECT_TRUE(list_.IsEmpty());
  try {
    list_.GetFieldValue(0);
    FAIL();
  } catch (const EDBEnumeratorError& e) {
    EXPECT_STREQ(e.what(), "Collection current item index out of bounds (-1)");
  }

  // A record written field by field reads back.
  TBrokenShortcuts source;
  TBrokenShortcutItem* it = source.Add();
  it->FileName = "C:\\Links\\a.lnk";
  it->FileSize = 5000000000;
  it->ShortcutData().SetPath("C:\\Old\\a.exe");
  it->ShortcutData().SetArguments("/x");
  it->AvailableTargets().Add()->FileName = "a.exe";
  it->SetRepairIndex(0);
  it->RepairStatus = TShortcutRepairStatus::srsFailed;
  it->SetGroupID(3);
  source.First();
  list_.AppendRecord();
  EXPECT_EQ(list_.GetCurrentRecordNo(), 0);
  for (int32_t i = 0; i < 8; ++i) list_.SetFieldValue(i, source.GetFieldValue(i));
  TBrokenShortcutItem* back = list_.Items(0);
  EXPECT_EQ(back->FileName, "C:\\Links\\a.lnk");
  EXPECT_EQ(back->FileSize, 5000000000);
  EXPECT_EQ(back->ShortcutData().Arguments(), "/x");
  EXPECT_EQ(back->AvailableTargets().Count(), 1);
  EXPECT_EQ(back->RepairIndex(), 0);
  EXPECT_EQ(back->RepairStatus, TShortcutRepairStatus::srsFailed);
  EXPECT_EQ(back->GroupID(), 3);
  EXPECT_EQ(VarToStr(list_.GetFieldValue(6)), it->Hash());
  try {
    list_.SetFieldValue(9, TtalvoVariant{});
    FAIL();
  } catch (const EDBEnumeratorError& e) {
    EXPECT_STREQ(e.what(), "Collection field index out of bounds (9)");
  }

  // The cursor stops at the last item.
  list_.Add();
  list_.Add();
  list_.SetCurrentRecordNo(5);
  EXPECT_EQ(list_.GetCurrentRecordNo(), 2);
  EXPECT_TRUE(list_.Eof());
  list_.First();
  EXPECT_FALSE(list_.Eof());
  list_.SetCurrentRecordNo(-4);
  EXPECT_EQ(list_.GetCurrentRecordNo(), -1);
  list_.Clear();
  EXPECT_TRUE(list_.Eof());
}

TEST_F(BrokenShortcutItems, ShortcutDataXmlReadsWhatItWritesAndOnlyItsOwnRoot) {
  TBrokenShortcutItem* a = list_.Add();
  TShortCut& s = a->ShortcutData();
  s.SetDescription("Scan <documents> & more");
  s.SetIconPath("C:\\Apps\\icon.ico");
  s.SetIconIndex(4);
  s.SetPath("C:\\Apps\\scan.exe");
  s.SetWorkingDirectory("C:\\Apps");
  s.SetArguments("/a \"b\"");
  s.SetShowCmd(TShowCmd::cmdShowMaximized);
  s.SetPlace({TPlace::plDesktop, TPlace::plStartUp});
  s.SetExactFolderBase(TFolderBase::fbDesktop);
  s.SetExactFolder("Tools");
  a->ShortcutActive = true;
  const std::string xml = a->ShortcutDataXML();
  EXPECT_NE(xml.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), std::string::npos);
  EXPECT_NE(xml.find("<Places>24</Places>"), std::string::npos);
  EXPECT_NE(xml.find("<ShowCmd>2</ShowCmd>"), std::string::npos);
  EXPECT_NE(xml.find("<Active>True</Active>"), std::string::npos);

  TBrokenShortcutItem* b = list_.Add();
  b->LoadShortcutDataXML(xml);
  EXPECT_EQ(b->ShortcutDataXML(), xml);
  EXPECT_FALSE(b->ShortcutData().Active()) << "the shortcut object is never switched on";
  EXPECT_FALSE(platform::fileExists(b->ShortcutData().PlaceFileName(TPlace::plDesktop)));

  // The root in other letter case is read; another root and absent elements change nothing.
  TBrokenShortcutItem* c = list_.Add();
  c->ShortcutData().SetArguments("kept");
  c->LoadShortcutDataXML("<shortcutdata><Path>C:\\x.exe</Path><Places>1</Places></shortcutdata>");
  EXPECT_EQ(c->ShortcutData().Path(), "C:\\x.exe");
  EXPECT_EQ(c->ShortcutData().Arguments(), "kept");
  EXPECT_EQ(c->ShortcutData().Place(), TPlaces{TPlace::plExactFolder});
  c->LoadShortcutDataXML("<Other><Path>C:\\y.exe</Path></Other>");
  c->LoadShortcutDataXML("not xml");
  c->LoadShortcutDataXML(
      "<ShortcutData><IconIndex>many</IconIndex><ShowCmd>9</ShowCmd>"
      "</ShortcutData>");
  EXPECT_EQ(c->ShortcutData().Path(), "C:\\x.exe");
  EXPECT_EQ(c->ShortcutData().IconIndex(), 1);
  EXPECT_EQ(c->ShortcutData().ShowCmd(), TShowCmd::cmdShowNormal);
}

TEST_F(BrokenShortcutItems, CandidatesXmlReadsEveryTargetThatNamesAFile) {
  TBrokenShortcutItem* a = list_.Add();
  TtalvoFileDetails* t = a->AvailableTargets().Add();
  t->FilePath = "C:\\Apps\\";
  t->FileName = "app.exe";
  t->AlternateFileName = "APP.EXE";
  t->SetSize(5000000000);
  t->Attributes = 0x21;
  t->CreationTime = StatStrToDateTime("01/02/2012 03:04:05");
  t->LastAccessTime = StatStrToDateTime("02/03/2012");
  t->LastWriteTime = StatStrToDateTime("03/04/2012 10:00:00");
  t->CRC = -7;
  t->Reserved0 = 1;
  t->Reserved1 = 1002;
  t->SetGroupID(2);
  a->AvailableTargets().Add()->FileName = "second.exe";
  const std::string xml = a->AvailableTargetsXML();
  EXPECT_NE(xml.find("<LastAccessTime>02/03/2012</LastAccessTime>"), std::string::npos);

  TBrokenShortcutItem* b = list_.Add();
  b->LoadAvailableTargetsXML(xml);
  ASSERT_EQ(b->AvailableTargets().Count(), 2);
  EXPECT_EQ(b->AvailableTargetsXML(), xml);

  // Candidates are emptied first; "Targets" in any case counts, one without a name does not.
  b->LoadAvailableTargetsXML(
      "<availabletargets><TARGETS><FileName>x.exe</FileName><Size>9</Size></TARGETS>"
      "<Targets><FilePath>C:\\</FilePath></Targets><Targets><FileName></FileName></Targets>"
      "<Other><FileName>y.exe</FileName></Other></availabletargets>");
  ASSERT_EQ(b->AvailableTargets().Count(), 1);
  EXPECT_EQ(b->AvailableTargets().Items(0)->FileName, "x.exe");
  EXPECT_EQ(b->AvailableTargets().Items(0)->Size(), 9);
  b->LoadAvailableTargetsXML("<Something/>");
  EXPECT_EQ(b->AvailableTargets().Count(), 0);
}

TEST_F(BrokenShortcutItems, TheRowShowsNameTargetActionAndItsTwoLinks) {
  EXPECT_EQ(list_.GetColumnCount(), 1);
  EXPECT_EQ(list_.GetColumnName(0), "Shortcut Filename");
  EXPECT_EQ(list_.GetColumnType(0), 997);
  EXPECT_EQ(list_.GetColumnWidth(0), 98);
  EXPECT_FALSE(list_.voHeaderVisible());

  TBrokenShortcutItem* item = list_.Add();
  item->FileName = "C:\\Users\\User\\Desktop\\Old Scanner.lnk";
  item->ShortcutData().SetPath("C:\\Program Files\\OldScanner\\scanner.exe");
  EXPECT_EQ(item->GetHeight(), 65);
  EXPECT_EQ(item->GetVerticalAlignment(), 14);
  EXPECT_EQ(item->DefinedActionsCount(), 2);
  EXPECT_GE(item->GetImageIndex(0, 0), 0);
  EXPECT_EQ(item->GetImageIndex(1, 0), -1);
  EXPECT_EQ(item->GetImageIndex(0, 1), -1);

  const TItemRect cell{10, 100, 610, 165};
  TextCanvas canvas;
  item->DrawItem(canvas, cell, cell, true, 0);
  const auto* name = canvas.Find("Old Scanner");
  ASSERT_TRUE(name);
  EXPECT_NE(name->font.Style & fontstyle::Bold, 0);
  EXPECT_EQ(name->font.Size, 8);
  const auto* folder = canvas.Find("C:\\Program Files\\OldScanner");
  ASSERT_TRUE(folder) << "the folder, without its trailing backslash";
  EXPECT_EQ(folder->text, "C:\\Program Files\\OldScanner");
  EXPECT_NE(folder->font.Style & fontstyle::Underline, 0);
  ASSERT_TRUE(canvas.Find("\\scanner.exe"));
  EXPECT_EQ(canvas.Find("\\scanner.exe")->font.Color, 0x808080);
  ASSERT_TRUE(canvas.Find("Remove shortcut"));
  const auto* options = canvas.Find("Options");
  ASSERT_TRUE(options);
  EXPECT_GT(options->x, canvas.Find("Remove shortcut")->x);

  // The link rectangles are relative to the cell and are what WithinAction answers.
  const TItemRect dirLink = item->TargetDirLinkRect();
  EXPECT_EQ(dirLink.Left, folder->x - cell.Left);
  EXPECT_EQ(dirLink.Top, folder->y - cell.Top);
  EXPECT_EQ(dirLink.Right - dirLink.Left, static_cast<int32_t>(folder->text.size()) * 6);
  EXPECT_EQ(item->WithinAction(canvas, cell, 0, 0), dirLink);
  EXPECT_EQ(item->WithinAction(canvas, cell, 1, 0), item->OptionsLinkRect());
  EXPECT_EQ(item->WithinAction(canvas, cell, 2, 0), kNoActionRect);
  EXPECT_EQ(item->WithinAction(canvas, cell, 0, 1), kNoActionRect);

  // With a chosen candidate the action names it; a choice past the candidates removes.
  File("C:\\Program Files\\Scanner 2\\scanner.exe");
  item->AddTarget("C:\\Program Files\\Scanner 2\\scanner.exe");
  canvas.drawn.clear();
  item->DrawItem(canvas, cell, cell, true, 0);
  ASSERT_TRUE(canvas.Find("Replace target with \"C:\\Program Files\\Scanner 2\\scanner.exe\" "));
  item->AvailableTargets().Add()->FileName = "second.exe";
  item->SetRepairIndex(3);
  canvas.drawn.clear();
  item->DrawItem(canvas, cell, cell, true, 0);
  EXPECT_TRUE(canvas.Find("Remove shortcut"));

  // A narrow cell shortens the folder, never the file name.
  canvas.drawn.clear();
  item->DrawItem(canvas, {0, 0, 150, 65}, {0, 0, 150, 65}, true, 0);
  ASSERT_TRUE(canvas.Find("\\scanner.exe"));
  EXPECT_EQ(canvas.Find("C:\\Program Files\\OldScanner"), nullptr);
}

}  // namespace
}  // namespace nimbrel
