// The broken-shortcut items and their list: repair, candidates, the row drawing and the stored
// table "BrokenShortcuts" with its two XML fields.
#include <charconv>
#include <sstream>

#include <pugixml.hpp>

#include "helpers/md5.h"
#include "helpers/talvoFileTools.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "tools/common/talvoXMLDoc.h"
#include "tools/registry/talvoShortcutsCleanupTool.h"

namespace nimbrel {
namespace {

// Implements the broken-shortcut item and its list: rewriting or deleting a link, keeping its
// replacement candidates, drawing its row and storing it as a table record. A repair first checks
// the file against a folder guard, then retargets to the selected candidate or deletes the link
// when it has no candidates. The list works as a cursor: a record is made current by position, and
// its fields are then read or written by index. Two of those fields are XML texts, which the items
// build and parse with the small helpers at the top. The candidate list and the repair index are
// separate state, so the index is checked whenever it is used.
constexpr TItemColor kWindowText = static_cast<TItemColor>(0xFF000008u);  // COLOR_WINDOWTEXT
constexpr TItemColor kGrayText = 0x808080;
constexpr uint32_t kNoPrefix = 0x800;  // DT_NOPREFIX

// Hash converts its text with this code page, so keys of names with non-ASCII letters can differ
// between machines with different ANSI code pages.
uint32_t machineCodePage() {
  return platform::Machine::current()->inspect(
      [](const platform::MachineState& s) { return s.ansiCodePage; });
}

std::string withBackslash(std::string path) {
  // "C:\Tools" becomes "C:\Tools\" and "C:\" stays as it is; an empty path becomes a single
  // backslash.
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

// Decimal text as a number; nullopt for anything else.
template <typename T>
std::optional<T> number(std::string_view text) {
  text = platform::trimBlanks(text);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: " 12 " gives 12, while "12a", an empty text and a number too
  // large for T give nullopt. For an unsigned T a minus sign is refused too, so "-1" doesn't wrap
  // to a huge value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> boolean(std::string_view text) {
  text = platform::trimBlanks(text);
  if (platform::iequals(text, "true")) return true;
  if (platform::iequals(text, "false")) return false;
  // Numbers count as well: "0" is false and "-1" or "2" is true. Other words, such as "yes", give
  // nullopt, and the caller then keeps the value it had.
  if (auto n = number<int64_t>(text)) return *n != 0;
  return std::nullopt;
}

void appendText(pugi::xml_node parent, const char* name, const std::string& text) {
  // set_value takes a C string, so text after an embedded NUL would not be stored. The markup
  // characters are escaped by pugixml on saving.
  parent.append_child(name).append_child(pugi::node_pcdata).set_value(text.c_str());
}

std::string documentText(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

pugi::xml_node newDocument(pugi::xml_document& doc, const char* rootName) {
  // pugixml writes a declaration of its own, without an encoding, only when the document has none.
  // Adding the node here makes the stored text name the UTF-8 that documentText writes.
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  return doc.append_child(rootName);
}

// The document element of an XML text when its name is rootName (any case).
pugi::xml_node parseRoot(pugi::xml_document& doc, std::string_view text,
                         std::string_view rootName) {
  // load_buffer parses a copy of the text, but the returned node belongs to doc, so the caller
  // must keep doc alive while it reads. A text that fails to parse gives a null node, which the
  // callers test.
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return {};
  }
  pugi::xml_node root = doc.document_element();
  return platform::iequals(root.name(), rootName) ? root : pugi::xml_node{};
}

// The number goes into the stored XML, so reordering TShowCmd would change the meaning of records
// already saved.
int32_t showCmdOrdinal(TShowCmd cmd) { return static_cast<int32_t>(cmd); }

}  // namespace

// ---- Retargeting --------------------------------------------------------------------------------

bool RetargetShortcutFile(std::string_view linkFileName, std::string_view newTarget) {
  if (!platform::fileExists(linkFileName)) return false;
  auto link = ReadShellLink(linkFileName);
  if (!link) return false;
  // The link is changed in memory only. It needs its own file name as well, because the relative
  // path is worked out from the link's folder.
  RetargetShellLinkTo(*link, linkFileName, newTarget);
  // WriteShellLink answers with something that tests true on failure, hence the negation.
  return !WriteShellLink(linkFileName, *link);
}

// ---- TBrokenShortcutItem ------------------------------------------------------------------------

TBrokenShortcutItem::TBrokenShortcutItem(TtalvoItemsFound* collection)
    : TtalvoExtendedItem(collection) {}

TBrokenShortcuts* TBrokenShortcutItem::Shortcuts() const {
  // Gives nullptr when the item belongs to no collection or to one of another type; Repair then
  // keeps no undo information.
  return dynamic_cast<TBrokenShortcuts*>(Collection());
}

void TBrokenShortcutItem::Assign(const TtalvoItemFound& source) {
  // A source of another type skips the shortcut fields but still gets the base copy below.
  if (const auto* other = dynamic_cast<const TBrokenShortcutItem*>(&source)) {
    FileName = other->FileName;
    FileSize = other->FileSize;
    // Only description and path are taken from the shortcut data. Candidates, repair index and
    // status stay behind, and so do arguments and folders, so the copy's Hash can differ from the
    // source's.
    FShortcutData.SetDescription(other->FShortcutData.Description());
    FShortcutData.SetPath(other->FShortcutData.Path());
  }
  TtalvoExtendedItem::Assign(source);
}

void TBrokenShortcutItem::SetRepairIndex(int32_t value) {
  // The value is stored unchecked, since a stored record may set it before the candidates are
  // there. SelectedTarget does the range check.
  fRepairIndex = value;
  DoItemChangedVisual();
}

TtalvoFileDetails* TBrokenShortcutItem::SelectedTarget() {
  // Checked on every call because the index can outlive its candidate: ClearTargets empties the
  // candidates without resetting it.
  if (fRepairIndex < 0 || fRepairIndex >= FAvailableTargets.Count()) return nullptr;
  return FAvailableTargets.Items(fRepairIndex);
}

std::string TBrokenShortcutItem::TargetFullName(const TtalvoFileDetails& target) {
  return withBackslash(target.FilePath) + target.FileName;
}

std::string TBrokenShortcutItem::Hash() const {
  // These five parts and their order make up the stored key. Changing either would stop new keys
  // from matching saved rows, and a change to any part's value gives the item a new key.
  const std::string text = FileName + FShortcutData.Path() + FShortcutData.WorkingDirectory() +
                           FShortcutData.Arguments() + FShortcutData.ExactFolder();
  return MD5Print(MD5String(platform::toAnsi(text, machineCodePage())));
}

std::string TBrokenShortcutItem::DisplayName() const {
  std::string name = platform::winFileName(FileName);
  const std::string lower = platform::toLowerAscii(name);
  const size_t at = lower.find(".lnk");
  // Lowering ASCII letters keeps the length, so a position found in the lowered copy also fits the
  // name. "Notes.LNK" is shown as "Notes", while "Notes.lnk.bak" keeps its full name.
  if (at != std::string::npos && at + 4 == lower.size()) name.resize(at);
  return name;
}

void TBrokenShortcutItem::Repair(const TShortcutRepairMethod& repairMode,
                                 const platform::TreeGuard* guard, const platform::FileId& seen) {
  auto& facade = ProgramSettings().ChangeTool();
  // Reset before the first return, so a failed or skipped repair doesn't report the bytes of an
  // earlier one.
  BytesFreed = 0;
  // Without a caller's guard, the shortcut's own folder is the limit. With one, this object is
  // built on an empty path and goes unused.
  const platform::TreeGuard ownFolder(guard != nullptr ? std::string()
                                                       : platform::winParentPath(FileName));
  const platform::TreeGuard& below = guard != nullptr ? *guard : ownFolder;
  // A result that tests true means the check failed. The item is then marked failed before the
  // link is read, rewritten or deleted.
  if (below.check(FileName, seen)) {
    RepairStatus = TShortcutRepairStatus::srsFailed;
    return;
  }
  if (repairMode.contains(TShortcutRepairMethodFlag::srmAssignNewTarget)) {
    // Without a selected candidate nothing happens here and the status stays as it was, leaving
    // the deletion step below to decide.
    if (TtalvoFileDetails* target = SelectedTarget()) {
      // The change facade is shared program-wide, so its method is saved, switched for this one
      // write and put back afterwards.
      const TtalvoChangeMethod saved = facade.ChangeMethod();
      // Undo needs a collection, a callback that is set and a true answer from it; if one is
      // missing, the retarget runs with rmNone.
      const bool saveUndo = Shortcuts() != nullptr && Shortcuts()->SaveUndoInformation &&
                            Shortcuts()->SaveUndoInformation();
      facade.SetChangeMethod(saveUndo ? TtalvoChangeMethod::rmSaveUndoInformation
                                      : TtalvoChangeMethod::rmNone);
      bool done = false;
      try {
        // An exception counts as a failed repair. Catching it here also makes sure the line that
        // restores the facade's method is reached.
        done = RetargetShortcutFile(FileName, TargetFullName(*target));
      } catch (const std::exception&) {
        done = false;
      }
      facade.SetChangeMethod(saved);
      RepairStatus = done ? TShortcutRepairStatus::srsRepaired : TShortcutRepairStatus::srsFailed;
    }
  }
  // Retargeting and deleting exclude each other, because a selected candidate means the count is
  // above zero. With two candidates and a repair index of -1, neither step acts and RepairStatus
  // keeps its value.
  if (repairMode.contains(TShortcutRepairMethodFlag::srmDeleteIfNoTarget) &&
      FAvailableTargets.Count() == 0) {
    // Deletion passes the same guard and file identity as the check above and runs under the
    // facade's own change method, since the temporary one has been undone.
    RepairStatus = facade.DeleteFileBelow(below, FileName, seen, &BytesFreed)
                       ? TShortcutRepairStatus::srsDeleted
                       : TShortcutRepairStatus::srsFailed;
  }
}

int32_t TBrokenShortcutItem::TargetExists(std::string_view fileName) {
  for (int32_t i = 0; i < FAvailableTargets.Count(); ++i) {
    if (platform::iequals(TargetFullName(*FAvailableTargets.Items(i)), fileName)) return i;
  }
  return -1;
}

void TBrokenShortcutItem::AddTarget(const std::string& fileName) {
  // A file already among the candidates is only selected, so adding it twice leaves one entry.
  int32_t index = TargetExists(fileName);
  if (index < 0) {
    std::error_code ec;
    // A failed lookup adds nothing and leaves index at -1; the error code itself is not used.
    if (auto found = platform::fileInfo(fileName, ec)) {
      TtalvoFileDetails* target = FAvailableTargets.Add();
      target->Attributes = found->attributes;
      target->CreationTime = FileTimeToLocalDateTime(found->creationTime);
      target->LastAccessTime = FileTimeToLocalDateTime(found->lastAccessTime);
      target->LastWriteTime = FileTimeToLocalDateTime(found->lastWriteTime);
      target->SetSize(static_cast<int64_t>(found->size));
      // The name is taken from the lookup, but the folder comes from the argument, with the
      // trailing backslash added.
      target->FileName = found->name;
      target->FilePath = withBackslash(platform::winParentPath(fileName));
      index = FAvailableTargets.Count() - 1;
    }
  }
  // Runs in every case, so a file that could not be found also drops an earlier choice.
  SetRepairIndex(index);
}

// ---- Stored forms -------------------------------------------------------------------------------

std::string TBrokenShortcutItem::ShortcutDataXML() const {
  pugi::xml_document doc;
  pugi::xml_node root = newDocument(doc, "ShortcutData");
  const TShortCut& s = FShortcutData;
  int32_t places = 0;
  // Each place sets the bit of its ordinal: places 0 and 2 are stored as 1 + 4 = 5.
  // LoadShortcutDataXML takes the number apart the same way.
  for (TPlace place : s.Place()) places |= 1 << static_cast<int>(place);
  appendText(root, "Active", ShortcutActive ? "True" : "False");
  appendText(root, "Description", s.Description());
  appendText(root, "IconPath", s.IconPath());
  appendText(root, "IconIndex", std::to_string(s.IconIndex()));
  appendText(root, "Path", s.Path());
  appendText(root, "WorkingDirectory", s.WorkingDirectory());
  appendText(root, "Arguments", s.Arguments());
  appendText(root, "ShowCmd", std::to_string(showCmdOrdinal(s.ShowCmd())));
  appendText(root, "Places", std::to_string(places));
  appendText(root, "ExactFolderBase", std::to_string(static_cast<int>(s.ExactFolderBase())));
  appendText(root, "ExactFolder", s.ExactFolder());
  return documentText(doc);
}

void TBrokenShortcutItem::LoadShortcutDataXML(std::string_view text) {
  pugi::xml_document doc;
  pugi::xml_node root = parseRoot(doc, text, "ShortcutData");
  // From here on each element is optional. One that is absent, or a number or flag that can't be
  // read, leaves its property as it was, so loading does not reset the item.
  if (!root) return;
  TShortCut& s = FShortcutData;
  std::string v;
  if (ReadNodeText(root, "Active", v)) {
    if (auto b = boolean(v)) ShortcutActive = *b;
  }
  if (GetXMLChildText(root, "Description", v)) s.SetDescription(v);
  if (GetXMLChildText(root, "IconPath", v)) s.SetIconPath(v);
  if (ReadNodeText(root, "IconIndex", v)) {
    if (auto n = number<int32_t>(v)) s.SetIconIndex(*n);
  }
  if (GetXMLChildText(root, "Path", v)) s.SetPath(v);
  if (GetXMLChildText(root, "WorkingDirectory", v)) s.SetWorkingDirectory(v);
  if (GetXMLChildText(root, "Arguments", v)) s.SetArguments(v);
  if (ReadNodeText(root, "ShowCmd", v)) {
    // The range is tested before the cast, so a damaged record can't produce a value outside the
    // enum.
    if (auto n = number<int32_t>(v); n && *n >= 0 && *n <= 2)
      s.SetShowCmd(static_cast<TShowCmd>(*n));
  }
  if (ReadNodeText(root, "Places", v)) {
    if (auto n = number<int32_t>(v)) {
      TPlaces places;
      // Only bits 0 to 5 are read. A stored 69 (64 + 4 + 1) gives places 0 and 2, and the 64 is
      // ignored. The result replaces the whole set, so 0 empties it.
      for (int bit = 0; bit <= 5; ++bit) {
        if ((*n & (1 << bit)) != 0) places.insert(static_cast<TPlace>(bit));
      }
      s.SetPlace(std::move(places));
    }
  }
  if (ReadNodeText(root, "ExactFolderBase", v)) {
    if (auto n = number<int32_t>(v); n && *n >= 0 && *n <= 5) {
      s.SetExactFolderBase(static_cast<TFolderBase>(*n));
    }
  }
  if (GetXMLChildText(root, "ExactFolder", v)) s.SetExactFolder(v);
}

std::string TBrokenShortcutItem::AvailableTargetsXML() {
  pugi::xml_document doc;
  pugi::xml_node root = newDocument(doc, "AvailableTargets");
  for (int32_t i = 0; i < FAvailableTargets.Count(); ++i) {
    const TtalvoFileDetails& t = *FAvailableTargets.Items(i);
    pugi::xml_node node = root.append_child("Targets");
    appendText(node, "FilePath", t.FilePath);
    appendText(node, "FileName", t.FileName);
    appendText(node, "AltFileName", t.AlternateFileName);
    appendText(node, "Size", std::to_string(t.Size()));
    appendText(node, "Attributes", std::to_string(t.Attributes));
    // The times are written with StatDateTimeToStr and read back with StatStrToDateTime, so the
    // two must stay a matching pair.
    appendText(node, "CreationTime", StatDateTimeToStr(t.CreationTime));
    appendText(node, "LastAccessTime", StatDateTimeToStr(t.LastAccessTime));
    appendText(node, "LastWriteTime", StatDateTimeToStr(t.LastWriteTime));
    appendText(node, "CRC", std::to_string(t.CRC));
    appendText(node, "Reserved0", std::to_string(t.Reserved0));
    appendText(node, "Reserved1", std::to_string(t.Reserved1));
    appendText(node, "GroupID", std::to_string(t.GroupID()));
  }
  return documentText(doc);
}

void TBrokenShortcutItem::LoadAvailableTargetsXML(std::string_view text) {
  // Cleared before parsing, so an unreadable text leaves no candidates. This differs from
  // LoadShortcutDataXML, which then changes nothing. The repair index is not touched; it has a
  // field of its own.
  FAvailableTargets.Clear();
  pugi::xml_document doc;
  pugi::xml_node root = parseRoot(doc, text, "AvailableTargets");
  if (!root) return;
  for (pugi::xml_node node : root.children()) {
    if (node.type() != pugi::node_element || !platform::iequals(node.name(), "Targets")) continue;
    std::string v;
    // The name is required before Add is called, so an element without one leaves no half-filled
    // candidate behind.
    if (!ReadNodeText(node, "FileName", v) || v.empty()) continue;
    TtalvoFileDetails* t = FAvailableTargets.Add();
    t->FileName = v;
    if (GetXMLChildText(node, "FilePath", v)) t->FilePath = v;
    if (GetXMLChildText(node, "AltFileName", v)) t->AlternateFileName = v;
    if (ReadNodeText(node, "Size", v)) {
      if (auto n = number<int64_t>(v)) t->SetSize(*n);
    }
    if (ReadNodeText(node, "Attributes", v)) {
      if (auto n = number<uint32_t>(v)) t->Attributes = *n;
    }
    if (ReadNodeText(node, "CreationTime", v)) t->CreationTime = StatStrToDateTime(v);
    if (ReadNodeText(node, "LastAccessTime", v)) t->LastAccessTime = StatStrToDateTime(v);
    if (ReadNodeText(node, "LastWriteTime", v)) t->LastWriteTime = StatStrToDateTime(v);
    if (ReadNodeText(node, "CRC", v)) {
      if (auto n = number<int32_t>(v)) t->CRC = *n;
    }
    if (ReadNodeText(node, "Reserved0", v)) {
      if (auto n = number<uint32_t>(v)) t->Reserved0 = *n;
    }
    if (ReadNodeText(node, "Reserved1", v)) {
      if (auto n = number<uint32_t>(v)) t->Reserved1 = *n;
    }
    if (ReadNodeText(node, "GroupID", v)) {
      if (auto n = number<int32_t>(v)) t->SetGroupID(*n);
    }
  }
}

// ---- Presentation -------------------------------------------------------------------------------

void TBrokenShortcutItem::DrawItem(IItemCanvas& canvas, const TItemRect& itemRect,
                                   const TItemRect& /*textRect*/, bool /*fullWidth*/,
                                   int32_t column) {
  if (column != 0) return;
  const int32_t cellWidth = itemRect.Right - itemRect.Left;
  TOutputTextArgs a;
  a.TextOutFlags = drawtext::VCenter | drawtext::ExpandTabs | kNoPrefix;
  a.BaseY = itemRect.Top;
  a.CellRight = itemRect.Right;
  a.Selected = GetSelected();
  a.DrawingAsUnfocused = Collection() != nullptr && Collection()->DrawingAsUnfocused();
  // OutputText moves y on after each piece. Pieces that share a line therefore set y back to that
  // line's saved start before they are drawn.
  int32_t y = 2, height = 0, width = 0;
  auto out = [&](std::string text, int32_t x, uint8_t size, bool bold, TItemColor color,
                 TItemRect* link) {
    a.ItemToPrint = std::move(text);
    a.BaseX = itemRect.Left + x;
    a.OffsetLeft = x;
    a.FontSize = size;
    a.PlusStyle = bold ? fontstyle::Bold : 0;
    // Bold is named in one of the two masks, so the piece drawn before can't pass its weight on.
    // Underline is taken off each time.
    a.MinusStyle = static_cast<uint8_t>((bold ? 0 : fontstyle::Bold) | fontstyle::Underline);
    a.Color = color;
    // A non-null rectangle does two jobs: it marks the text as a link and receives the area that
    // WithinAction later returns.
    a.StringIsLink = link != nullptr;
    a.LinkRect = link;
    TtalvoItemFound::OutputText(canvas, a, y, height, width);
    return width;
  };
  // The width of a text in the small regular font.
  auto measure = [&canvas](std::string_view text) {
    // Measuring changes the canvas font and does not restore it. The size must stay 7, as used for
    // the second and third lines, or the shortened paths would not fit their room.
    TItemFont& font = canvas.Font();
    font.Name = "Tahoma";
    font.Size = 7;
    font.Style = 0;
    return static_cast<int>(canvas.TextExtent(text).cx);
  };

  // 1. The shortcut's name.
  out(DisplayName(), 2, 8, true, kWindowText, nullptr);

  // 2. The original target: its folder as a link, then its file name.
  const int32_t line2 = y;
  const int32_t labelWidth = out("Original Target:", 2, 7, false, kWindowText, nullptr);
  // The repair action on the third line starts at the same x, so both values line up. A label 80
  // wide puts them at 84.
  const int32_t linkX = 4 + labelWidth;
  const std::string& path = FShortcutData.Path();
  std::string folder = platform::winParentPath(path);
  // A drive root such as "C:\" keeps its backslash, because "C:" alone means the current folder of
  // that drive. Longer paths lose it, since fileText brings its own.
  if (folder.size() > 3 && folder.back() == '\\') folder.pop_back();
  const std::string fileText = "\\" + platform::winFileName(path);
  y = line2;
  // Only the folder is shortened; the file name's width is set aside first so that it is shown
  // whole.
  const int32_t folderWidth =
      out(CompactPathToWidth(measure, cellWidth - measure(fileText) - 8, folder), linkX, 7, false,
          kItemLinkColor, &fTargetDirLink);
  y = line2;
  out(fileText, linkX + folderWidth, 7, false, kGrayText, nullptr);

  // 3. The repair action and 4. the Options link.
  const int32_t line3 = y;
  out("Repair Action:", 2, 7, false, kWindowText, nullptr);
  std::string action = "Remove shortcut";
  if (TtalvoFileDetails* target = SelectedTarget()) {
    // Room left for the path after the fixed texts and gaps: a cell 400 wide, with "Options" 40
    // and the wording 110, leaves 400 - 40 - 110 - 16 = 234.
    const int32_t room = cellWidth - measure("Options") - measure("Replace target with \"\" ") - 16;
    action = "Replace target with \"" + CompactPathToWidth(measure, room, TargetFullName(*target)) +
             "\" ";
  }
  y = line3;
  const int32_t actionWidth = out(action, linkX, 7, false, kWindowText, nullptr);
  y = line3;
  out("Options", linkX + actionWidth + 6, 7, false, kItemLinkColor, &fOptionsLink);
}

TItemRect TBrokenShortcutItem::WithinAction(IItemCanvas& canvas, const TItemRect& itemRect,
                                            int32_t actionNo, int32_t column) {
  // Both rectangles date from the last DrawItem and are empty until the row has been drawn once.
  if (column == 0 && actionNo == 0) return fTargetDirLink;
  if (column == 0 && actionNo == 1) return fOptionsLink;
  return TtalvoExtendedItem::WithinAction(canvas, itemRect, actionNo, column);
}

int32_t TBrokenShortcutItem::GetImageIndex(int32_t column, int32_t imageListNo) {
  if (column != 0 || imageListNo != 0) return -1;
  // The icon is looked up for the link file itself, so it does not depend on the missing target.
  return GetFileIconIndex(FileName);
}

// ---- TBrokenShortcuts ---------------------------------------------------------------------------

TBrokenShortcuts::TBrokenShortcuts()
    : TtalvoExtendedItems(ItemClass<TBrokenShortcutItem>()), fImages(true) {
  // The shell's list of file icons, shared: the collection never frees it.
  Images = &fImages;
}

std::string TBrokenShortcuts::GetColumnName(int32_t column) {
  if (column == 0) return "Shortcut Filename";
  if (column == 1) return "Original Target";
  return {};
}

int32_t TBrokenShortcuts::TargetsCount() {
  int32_t n = 0;
  for (int32_t i = 0; i < Count(); ++i) n += Items(i)->AvailableTargets().Count();
  return n;
}

void TBrokenShortcuts::ClearTargets() {
  UpdateScope update(*this);
  for (int32_t i = 0; i < Count(); ++i) Items(i)->AvailableTargets().Clear();
}

int32_t TBrokenShortcuts::IndexOfFilename(std::string_view fileName) {
  for (int32_t i = 0; i < Count(); ++i) {
    // Compared byte for byte, so letter case matters here, unlike in TargetExists.
    if (Items(i)->FileName == fileName) return i;
  }
  return -1;
}

int32_t TBrokenShortcuts::IndexOfShortcutPath(std::string_view path) {
  for (int32_t i = 0; i < Count(); ++i) {
    if (Items(i)->ShortcutData().Path() == path) return i;
  }
  return -1;
}

// ---- The stored table ---------------------------------------------------------------------------

namespace {

struct FieldDef {
  const char* name;
  TFieldType type;
  int32_t size;
};
// A row's position is its field index. The switches in GetFieldValue and SetFieldValue, the count
// of 8 and the key index 6 (ItemID) all depend on this order and must change with it.
constexpr FieldDef kFields[] = {
    {"FileName", TFieldType::ftWideString, 2048}, {"FileSize", TFieldType::ftLargeint, 8},
    {"ShortcutData", TFieldType::ftBlob, 8},      {"AvailTargets", TFieldType::ftBlob, 8},
    {"RepairStatus", TFieldType::ftInteger, 4},   {"RepairIndex", TFieldType::ftInteger, 4},
    {"ItemID", TFieldType::ftWideString, 64},     {"GroupID", TFieldType::ftInteger, 4}};

const FieldDef& field(int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(std::size(kFields))) {
    // The raise must not return, because the array is read with the same index right after it.
    RaiseFieldIndexOutOfBounds(index);
  }
  return kFields[index];
}

}  // namespace

std::string TBrokenShortcuts::GetFieldName(int32_t index) { return field(index).name; }
TFieldType TBrokenShortcuts::GetFieldType(int32_t index) { return field(index).type; }
int32_t TBrokenShortcuts::GetFieldSize(int32_t index) { return field(index).size; }

TBrokenShortcutItem& TBrokenShortcuts::Current() {
  // Also raised at position -1, which is where the cursor stands on an empty list and before the
  // first positioning.
  if (fCurrentRecordNo < 0 || fCurrentRecordNo >= Count()) {
    RaiseCurrentItemOutOfBounds(fCurrentRecordNo);
  }
  return *Items(fCurrentRecordNo);
}

TtalvoVariant TBrokenShortcuts::GetFieldValue(int32_t index) {
  TBrokenShortcutItem& it = Current();
  // Called only for its range check. Without it, an index such as 9 would reach the default branch
  // and answer with the group ID.
  field(index);
  switch (index) {
    case 0:
      return it.FileName;
    case 1:
      return static_cast<int64_t>(it.FileSize);
    case 2:
      return it.ShortcutDataXML();
    case 3:
      return it.AvailableTargetsXML();
    case 4:
      return static_cast<int64_t>(it.RepairStatus);
    case 5:
      return static_cast<int64_t>(it.RepairIndex());
    case 6:
      return it.Hash();
    default:
      return static_cast<int64_t>(it.GroupID());
  }
}

void TBrokenShortcuts::SetFieldValue(int32_t index, const TtalvoVariant& value) {
  TBrokenShortcutItem& it = Current();
  field(index);
  switch (index) {
    case 0:
      it.FileName = VarToStr(value);
      break;
    case 1:
      it.FileSize = VarToInt(value);
      break;
    case 2:
      it.LoadShortcutDataXML(VarToStr(value));
      break;
    case 3:
      it.LoadAvailableTargetsXML(VarToStr(value));
      break;
    case 4: {
      const int64_t status = VarToInt(value);
      // A number outside the four known states is ignored and the item keeps its status.
      if (status >= 0 && status <= 3) it.RepairStatus = static_cast<TShortcutRepairStatus>(status);
      break;
    }
    case 5:
      it.SetRepairIndex(static_cast<int32_t>(VarToInt(value)));
      break;
    case 6:
      break;  // the key is computed
    default:
      it.SetGroupID(static_cast<int32_t>(VarToInt(value)));
      break;
  }
}

void TBrokenShortcuts::SetCurrentRecordNo(int32_t value) {
  const int32_t count = Count();
  // Judged before the clamp, since the clamped position can never reach count. With three records,
  // Next from 2 asks for 3: fEof turns true while the position stays at 2. On an empty list First
  // gives -1 and fEof true.
  fEof = value >= count;
  fCurrentRecordNo = std::clamp(value, -1, count - 1);
}

void TBrokenShortcuts::AppendRecord() {
  Add();
  // The new, still empty item becomes current, so the SetFieldValue calls that follow fill it.
  SetCurrentRecordNo(Count() - 1);
}

}  // namespace nimbrel
