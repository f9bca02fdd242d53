/*
 * Shreds chosen files and folders one entry at a time and reports one continuous progress for the
 * whole run. Paths gather in FFiles; BuildStatusCollection expands them from disk into
 * FStatusItems, and PyresealFiles walks that list, sending each waiting entry through a wipe
 * client. The client calls back into Progress, which maps the entry's per cent onto a position
 * measured in weights and feeds the time-left estimate. The run reads the status list alone, so
 * BuildStatusCollection has to come before PyresealFiles and again after the chosen list changes.
 */
#include "tools/privacy/talvoPyrelockWizardTool.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <exception>
#include <optional>
#include <set>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemTools.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "tools/privacy/talvoProxyWipeTool.h"

namespace nimbrel {
namespace {

constexpr std::string_view kPyrelockKey = "\\Software\\talvo\\Corvane\\Pyrelock";
// The low byte is red and the high byte blue, as in a Windows COLORREF.
constexpr TItemColor kGreen = 0x008000;
constexpr TItemColor kRed = 0x0000FF;

// Nearest integer, halves to even.
int32_t roundHalfEven(double value) {
  // nearbyint follows the current rounding mode, by default to nearest even: 2.5 gives 2 and 3.5
  // gives 4. Just the upper end is clamped, so a caller must not pass values below INT32_MIN.
  const double r = std::nearbyint(value);
  return r >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(r);
}

// A link to a folder does not count as a folder, so it is listed as a single entry and its target
// is not walked.
bool isFolder(const std::string& path) {
  const uint32_t a = platform::fileAttributes(path);
  return a != platform::fileattr::Invalid && (a & platform::fileattr::Directory) != 0 &&
         (a & platform::fileattr::ReparsePoint) == 0;
}

// The entries of a folder, sorted by name (case ignored); links are entries, never entered.
std::vector<platform::FindData> folderEntries(const std::string& folder) {
  std::vector<platform::FindData> entries;
  (void)platform::findFiles(platform::joinWinPath(folder, "*.*"), entries);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return platform::icompare(a.name, b.name) < 0; });
  return entries;
}

uint64_t folderSize(const std::string& folder) {
  uint64_t total = 0;
  for (const platform::FindData& e : folderEntries(folder)) {
    // Skipping links keeps the walk inside the folder and stops a link to a parent from looping.
    if ((e.attributes & platform::fileattr::ReparsePoint) != 0) continue;
    if ((e.attributes & platform::fileattr::Directory) != 0)
      total += folderSize(platform::joinWinPath(folder, e.name));
    else
      total += e.size;
  }
  return total;
}

// PathIsPrefix: prefix names path or a folder above it.
bool pathIsPrefix(std::string_view prefix, std::string_view path) {
  while (!prefix.empty() && prefix.back() == '\\') prefix.remove_suffix(1);
  if (!platform::istartsWith(path, prefix)) return false;
  // The character after the prefix must be a separator: C:\data covers C:\data\x but not
  // C:\database.
  return path.size() == prefix.size() || path[prefix.size()] == '\\';
}

std::unique_ptr<TtalvoPyrelockWizardTool>& instance() {
  static std::unique_ptr<TtalvoPyrelockWizardTool> tool;
  return tool;
}

}  // namespace

const std::string& PyresealStatusText(TPyresealStatus status) {
  // Same order as the enumerators of TPyresealStatus; the modulo keeps an out-of-range value
  // inside the array, so 4 would read as Pending.
  static const std::array<std::string, 4> texts = {"Pending", "Pyresealing...", "Pyresealed",
                                                   "Pyresealment Failed"};
  return texts[static_cast<size_t>(status) % texts.size()];
}

// ---- TtalvoPyrlWizItem -----------------------------------------------------------------------

void TtalvoPyrlWizItem::SetFileName(const std::string& value) {
  // SetIsFolder has to come first, because the size fields below depend on it. RefreshFiles passes
  // the item's own FFileName, which this self-assignment leaves intact.
  FFileName = value;
  FFileType = GetFileTypeName(value, true);
  TDateTime created = 0;
  uint64_t size = 0;
  GetFileCreationTimeAndSize(value, created, size);
  FLastModifiedStr.clear();
  // A time still at 0 means none was read, and the date text stays empty.
  if (created != 0) {
    const TDateTimeParts parts = DecodeDateTime(created);
    const TFormatSettings fs = UserFormatSettings();
    FLastModifiedStr = FormatRegistryTime(parts, fs.ShortDateFormat) + " " +
                       FormatRegistryTime(parts, fs.LongTimeFormat);
  }
  // A folder counts as 0 in Bytes(), as its entries carry their own sizes in the status list; its
  // text still shows the total, found by walking the whole tree on each call.
  FFileSize = FIsFolder ? 0 : size;
  FFileSizeStr = FormatByteSize(2, static_cast<int64_t>(FIsFolder ? folderSize(value) : size));
}

std::string TtalvoPyrlWizItem::FileSize() const {
  return FIsFolder && !FShowFolderSize ? std::string(" ") : FFileSizeStr;
}

void TtalvoPyrlWizItem::SetStatus(TPyresealStatus value) {
  FStatus = value;
  DoItemChangedVisual();
}

std::string TtalvoPyrlWizItem::GetTextData(int32_t column) {
  switch (column) {
    case 0:
      return FFileName;
    case 1:
      return FileSize();
    case 2:
      return FFileType;
    case 3:
      return FLastModifiedStr;
    case 4: {
      // Both lists share this item class, so the owning list decides whether there is a status to
      // show.
      auto* list = dynamic_cast<TtalvoPyrlWizItems*>(Collection());
      return list && list->HasStatusColumn() ? PyresealStatusText(FStatus) : std::string();
    }
    default:
      return {};
  }
}

int32_t TtalvoPyrlWizItem::GetImageIndex(int32_t column, int32_t /*imageListNo*/) {
  if (column != 0) return -1;
  // -1 marks an icon not looked up yet; the result is kept, so repaints do not ask again.
  if (FImageIndex == -1) FImageIndex = GetFileIconIndex(FFileName);
  return FImageIndex;
}

void TtalvoPyrlWizItem::CustomizeFont(IItemCanvas& canvas, int32_t column) {
  TItemFont& font = canvas.Font();
  font.Name = "Tahoma";
  font.Size = 8;
  // Selected rows and the other columns keep the colour and style they had before this call.
  if (column != 4 || GetSelected()) return;
  switch (FStatus) {
    case TPyresealStatus::isPyresealing:
      font.Style |= fontstyle::Bold;
      break;
    case TPyresealStatus::isPyresealed:
      font.Color = kGreen;
      break;
    case TPyresealStatus::isFailed:
      font.Color = kRed;
      break;
    case TPyresealStatus::isPending:
      break;
  }
}

// ---- the lists ---------------------------------------------------------------------------------

std::string TtalvoPyrlWizItems::GetColumnName(int32_t column) {
  static const std::array<std::string, 4> names = {"Name", "Size", "Type", "Date Modified"};
  return column >= 0 && column < 4 ? names[static_cast<size_t>(column)] : std::string();
}

int32_t TtalvoPyrlWizItems::GetColumnWidth(int32_t column) {
  static constexpr std::array<int32_t, 4> widths = {40, 15, 19, 23};
  return column >= 0 && column < 4 ? widths[static_cast<size_t>(column)] : 0;
}

std::string TtalvoPyrlWizStatusItems::GetColumnName(int32_t column) {
  return column == 4 ? "Status" : TtalvoPyrlWizItems::GetColumnName(column);
}

int32_t TtalvoPyrlWizStatusItems::GetColumnWidth(int32_t column) {
  static constexpr std::array<int32_t, 5> widths = {36, 15, 11, 17, 17};
  return column >= 0 && column < 5 ? widths[static_cast<size_t>(column)] : 0;
}

// ---- TtalvoPyrelockWizardTool ------------------------------------------------------------------

TtalvoPyrelockWizardTool& TtalvoPyrelockWizardTool::CreateInstance(IWipeToolEvents* events) {
  auto& tool = instance();
  if (!tool) tool = std::make_unique<TtalvoPyrelockWizardTool>(events);
  return *tool;
}

// References handed out by CreateInstance dangle after this.
void TtalvoPyrelockWizardTool::FreeInstance() { instance().reset(); }

TtalvoPyrelockWizardTool::TtalvoPyrelockWizardTool(IWipeToolEvents* events) : fEvents(events) {
  FOverwrites = ReadRegistryInteger(kPyrelockKey, "ShredCount", HKEY_CURRENT_USER, false, 7);
}

TtalvoPyrelockWizardTool::~TtalvoPyrelockWizardTool() = default;

int32_t TtalvoPyrelockWizardTool::Weight(uint64_t bytes) {
  // 1536 bytes are 1.5 KB, rounded to 2, so the weight is 202. An empty file or a folder weighs
  // 200 and still moves the position. The limit is tested before the addition to avoid signed
  // overflow.
  const int32_t kilobytes = roundHalfEven(static_cast<double>(bytes) / 1024.0);
  return kilobytes > INT32_MAX - 200 ? INT32_MAX : kilobytes + 200;
}

TtalvoPyrlWizItem* TtalvoPyrelockWizardTool::AddFile(const std::string& fileName) {
  const bool folder = isFolder(fileName);
  // Runs backwards, so that Delete(i) does not shift entries still to be visited. No listed folder
  // holds another one: adding C:\a drops a listed C:\a\b, and C:\a\c is then refused. A file
  // inside a listed folder is accepted; AddStatusEntry removes that overlap later.
  for (int32_t i = FFiles.Count(); i-- > 0;) {
    TtalvoPyrlWizItem* existing = FFiles.Item(i);
    if (platform::iequals(existing->FileName(), fileName)) return nullptr;
    if (!folder || !existing->IsFolder()) continue;
    if (pathIsPrefix(fileName, existing->FileName())) {
      FFiles.Delete(i);  // the new folder holds the listed one
    } else if (pathIsPrefix(existing->FileName(), fileName)) {
      return nullptr;  // a listed folder holds the new one
    }
  }
  TtalvoPyrlWizItem* item = FFiles.AddFileItem();
  item->SetIsFolder(folder);
  item->SetFileName(fileName);
  return item;
}

void TtalvoPyrelockWizardTool::AddFiles(const std::vector<std::string>& files) {
  for (const std::string& f : files) AddFile(f);
}

void TtalvoPyrelockWizardTool::RemoveSelectedFiles() {
  // Backwards for the same reason as in AddFile.
  for (int32_t i = FFiles.Count(); i-- > 0;)
    if (FFiles.Item(i)->GetSelected()) FFiles.Delete(i);
}

void TtalvoPyrelockWizardTool::RefreshFiles() {
  for (int32_t i = FFiles.Count(); i-- > 0;) {
    TtalvoPyrlWizItem* item = FFiles.Item(i);
    if (!platform::pathExists(item->FileName())) {
      FFiles.Delete(i);
    } else {
      item->SetFileName(item->FileName());
    }
  }
}

void TtalvoPyrelockWizardTool::AddStatusEntry(const std::string& path) {
  // Everything in a folder first, so that the folder is shredded last and each of its entries
  // reports its own outcome; a path is listed once (a chosen file may lie in a chosen folder).
  if (isFolder(path)) {
    for (const platform::FindData& e : folderEntries(path))
      AddStatusEntry(platform::joinWinPath(path, e.name));
  }
  // The check follows the recursion: a folder met twice is walked again, but whatever is already
  // listed stops here.
  for (int32_t i = 0; i < FStatusItems.Count(); ++i)
    if (platform::iequals(FStatusItems.Item(i)->FileName(), path)) return;
  TtalvoPyrlWizItem* item = FStatusItems.AddFileItem();
  item->SetIsFolder(isFolder(path));
  item->SetFileName(path);
  item->SetShowFolderSize(true);
}

void TtalvoPyrelockWizardTool::BuildStatusCollection() {
  FStatusItems.BeginUpdate();
  FStatusItems.Clear();
  FFilesRemaining = 0;
  // Sorting copies of the paths leaves FFiles in its own order.
  std::vector<std::string> paths;
  for (int32_t i = 0; i < FFiles.Count(); ++i)
    if (platform::pathExists(FFiles.Item(i)->FileName()))
      paths.push_back(FFiles.Item(i)->FileName());
  std::sort(paths.begin(), paths.end(),
            [](const auto& a, const auto& b) { return platform::icompare(a, b) < 0; });
  for (const std::string& p : paths) AddStatusEntry(p);
  FStatusItems.EndUpdate();
  // Folders count too, as each is an entry of its own.
  FFilesRemaining = FStatusItems.Count();
}

void TtalvoPyrelockWizardTool::PyresealFiles() {
  // Cleared at the start, so Cancel has an effect just when called during the run, for instance
  // from the sink.
  FCanceled = false;
  FPyresealing = true;
  FETAObject.Reset();
  std::optional<TProxyWipeTool> client;
  try {
    // Connecting comes before the first event: if it fails, the sink has seen no Start and is owed
    // no End.
    client.emplace(this);
  } catch (...) {
    FPyresealing = false;
    throw;
  }
  // Entries already Pyresealed are passed over, so a second run over the same list retries the
  // failed ones.
  auto waiting = [](TtalvoPyrlWizItem* item) {
    return item->Status() == TPyresealStatus::isPending ||
           item->Status() == TPyresealStatus::isFailed;
  };
  fETACur = fETAMax = fPosCur = fPosMax = 0;
  // The weights are added in 64 bits and capped at INT32_MAX, so a huge list cannot overflow the
  // position.
  for (int32_t i = 0; i < FStatusItems.Count(); ++i) {
    TtalvoPyrlWizItem* item = FStatusItems.Item(i);
    if (waiting(item))
      fPosMax = static_cast<int32_t>(
          std::min<int64_t>(INT32_MAX, int64_t{fPosMax} + Weight(item->Bytes())));
  }
  fETAMax = fPosMax;
  std::exception_ptr error;
  try {
    // The sink gets the highest position where the interface names a file count, because Progress
    // sends it positions and not per cents.
    if (fEvents) fEvents->Start(0, fPosMax);
    for (int32_t i = 0; i < FStatusItems.Count(); ++i) {
      TtalvoPyrlWizItem* item = FStatusItems.Item(i);
      if (!waiting(item)) continue;
      const int32_t weight = Weight(item->Bytes());
      // Position units for one per cent of this entry: 1 MB weighs 1224 and gives 12. The rounding
      // error lasts for one entry, since fPosCur then grows by the full 1224.
      fPosDelta = roundHalfEven(weight / 100.0);
      std::exception_ptr entryError;
      try {
        if (fEvents) fEvents->FileStart("", 0, i);
        item->SetStatus(TPyresealStatus::isPyresealing);
        const int32_t result =
            client->WipeFiles(item->FileName(), item->FileName(), true, FOverwrites);
        item->SetStatus(result > 0 ? TPyresealStatus::isPyresealed : TPyresealStatus::isFailed);
        fPosCur = static_cast<int32_t>(std::min<int64_t>(INT32_MAX, int64_t{fPosCur} + weight));
      } catch (...) {
        // Held back so that the remaining count and FileEnd are still served for this entry; the
        // rethrow below then ends the run.
        entryError = std::current_exception();
        // A status that is already settled is kept; an entry still in progress turns to failed, so
        // the next run picks it up.
        if (item->Status() == TPyresealStatus::isPyresealing)
          item->SetStatus(TPyresealStatus::isFailed);
      }
      --FFilesRemaining;
      if (fEvents) fEvents->FileEnd("", 0, 0);
      if (entryError) std::rethrow_exception(entryError);
      if (FCanceled) break;
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Disconnecting before End keeps server events from following it. FPyresealing is false by then,
  // so ETA() is empty while the sink handles End.
  client.reset();
  FPyresealing = false;
  if (fEvents) fEvents->End();
  if (error) std::rethrow_exception(error);
}

std::string TtalvoPyrelockWizardTool::ETA() const {
  return FPyresealing ? FETAObject.GetETA() : std::string();
}

// These server events belong to a single WipeFiles call, one per entry. Passing them on would mix
// them with the run-wide Start, End, FileStart and FileEnd that PyresealFiles sends.
void TtalvoPyrelockWizardTool::Start(int32_t, int32_t) {}
void TtalvoPyrelockWizardTool::End() {}
void TtalvoPyrelockWizardTool::FileStart(const std::string&, int32_t, int32_t) {}
void TtalvoPyrelockWizardTool::FileEnd(const std::string&, int32_t, int32_t) {}

// With fPosCur at 1224 and fPosDelta at 12, 50 per cent gives 600 + 1224 = 1824, capped at
// INT32_MAX. cancel goes on by reference, so a value set by the caller's sink reaches the server.
void TtalvoPyrelockWizardTool::Progress(int32_t overallPercent, int32_t filePercent,
                                        int16_t& cancel, const std::string& displayName,
                                        int32_t pass, int32_t fileNumber) {
  // The first argument is the per-cent done of the entry being shredded.
  const int32_t pos = static_cast<int32_t>(std::min<int64_t>(
      INT32_MAX,
      int64_t{roundHalfEven(static_cast<double>(overallPercent) * fPosDelta)} + fPosCur));
  // The estimate is renewed after more than a hundredth of the whole has passed: with fETAMax
  // 5000, first at a position above 50.
  if (static_cast<double>(pos - fETACur) > fETAMax / 100.0) {
    fETACur = pos;
    FETAObject.Recalculate(pos, fETAMax);
  }
  if (fEvents) fEvents->Progress(pos, filePercent, cancel, displayName, pass, fileNumber);
}

}  // namespace nimbrel
