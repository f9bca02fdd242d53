/*
 * Reads, writes and edits .lnk files and removes pinned taskbar links, with TShellLinkInfo as the
 * plain record exchanged with callers. Reading goes through TShortCut and fillInfo. Writing takes
 * two ways: SetShellLinkInfo and CreateShortcut build a new link and write it whole, while
 * SetShortcutTarget reads the existing link and patches the fields that differ. WriteShellLink and
 * deleteFile answer with an error code, so success is its negation.
 */
#include "helpers/talvoFileToolShortcutHelpers.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include "helpers/Shortcts.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/shell/shell_link.h"
#include "platform/shell_folders.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

bool hasLinkExtension(std::string_view fileName) {
  return platform::hasWinExtension(fileName, ".lnk");
}

// The reverse of showCmdFromValue. The normal case leaves the switch by break, so a value outside
// the enumeration also ends as 1.
int32_t showValue(TShowCmd cmd) {
  switch (cmd) {
    case TShowCmd::cmdShowMinimized:
      return 7;
    case TShowCmd::cmdShowMaximized:
      return 3;
    case TShowCmd::cmdShowNormal:
      break;
  }
  return 1;
}

// 1 normal, 3 maximised, 7 minimised; other values keep current.
TShowCmd showCmdFromValue(int32_t value, TShowCmd current) {
  switch (value) {
    case 1:
      return TShowCmd::cmdShowNormal;
    case 3:
      return TShowCmd::cmdShowMaximized;
    case 7:
      return TShowCmd::cmdShowMinimized;
    default:
      return current;
  }
}

void fillInfo(const TShortCut& link, TShellLinkInfo& info) {
  info.PathName = link.Path();
  info.Arguments = link.Arguments();
  info.Description = link.Description();
  info.WorkingDirectory = link.WorkingDirectory();
  info.IconLocation = link.IconPath();
  info.IconIndex = link.IconIndex();
  info.ShowCmd = showValue(link.ShowCmd());
  // The hot key is not taken from the link, so an info read here and written back by
  // SetShellLinkInfo clears the link's hot key.
  info.HotKey = 0;
}

void applyInfo(TShortCut& link, const TShellLinkInfo& info) {
  link.SetPath(info.PathName);
  link.SetArguments(info.Arguments);
  link.SetDescription(info.Description);
  link.SetWorkingDirectory(info.WorkingDirectory);
  link.SetIconPath(info.IconLocation);
  link.SetIconIndex(info.IconIndex);
  // The link's present command is the fallback, so a value such as 5 changes nothing. HotKey is
  // not applied here; SetShellLinkInfo puts it into the built link.
  link.SetShowCmd(showCmdFromValue(info.ShowCmd, link.ShowCmd()));
}

bool isWindows7OrLater() {
  auto os = platform::Machine::current()->state().os;
  // Windows 7 is version 6.1, so 6.0 fails while 6.1 and 10.0 pass.
  return os.major > 6 || (os.major == 6 && os.minor >= 1);
}

}  // namespace

bool TtalvoFileToolShortcutHelpers::GetShortcutInformation(std::string_view linkFileName,
                                                           TShellLinkInfo& info) {
  if (!hasLinkExtension(linkFileName)) return false;
  TShortCut link;
  try {
    link.LoadFromFile(linkFileName);
  } catch (const std::exception&) {
    return false;  // a damaged link is one answer of a scan over many, not its end
  }
  // Filling starts after a complete load, so a failed read leaves the caller's info as it was.
  fillInfo(link, info);
  return true;
}

// The link is taken by value so that its texts can be moved out, and a path without '%' skips the
// expansion.
void TtalvoFileToolShortcutHelpers::ShortcutTarget(platform::shell::ShellLinkTarget link,
                                                   std::string& pathName, std::string& arguments) {
  // As TShortCut::LoadFromFile gives the target: its variables expanded.
  pathName = link.path.find('%') != std::string::npos
                 ? platform::expandEnvironmentStrings(link.path)
                 : std::move(link.path);
  arguments = std::move(link.arguments);
}

bool TtalvoFileToolShortcutHelpers::SetShortcutTarget(std::string_view linkFileName,
                                                      const TShellLinkInfo& info) {
  if (!hasLinkExtension(linkFileName)) return false;
  // The properties as the link object reads them, to see what changes; the link itself is
  // changed in place, so that what the properties do not name (the hot key, the header's other
  // flags, the extra data blocks) stays as it was.
  TShortCut current;
  // This load is outside any try block, so an exception from it reaches the caller, unlike in
  // GetShortcutInformation.
  current.LoadFromFile(linkFileName);
  auto link = ReadShellLink(linkFileName);
  if (!link) return false;
  // The comparison ignores case, so a target that differs in case alone is not rewritten. Path()
  // has its variables expanded, so an info read earlier and passed back also leaves a target
  // written with variables alone.
  if (!platform::iequals(current.Path(), info.PathName))
    RetargetShellLinkTo(*link, linkFileName, info.PathName);
  // An unchanged value leaves the field untouched, and an empty new value removes the field
  // instead of storing an empty text.
  const auto setText = [](std::optional<std::string>& field, const std::string& was,
                          const std::string& value) {
    if (value != was) field = value.empty() ? std::nullopt : std::optional<std::string>(value);
  };
  setText(link->arguments, current.Arguments(), info.Arguments);
  setText(link->name, current.Description(), info.Description);
  setText(link->workingDir, current.WorkingDirectory(), info.WorkingDirectory);
  // Either difference enters the block, but setText compares the path again, so a new index alone
  // keeps the stored icon path.
  if (info.IconLocation != current.IconPath() || info.IconIndex != current.IconIndex()) {
    setText(link->iconLocation, current.IconPath(), info.IconLocation);
    link->iconIndex = info.IconIndex;
  }
  // An unsupported show value resolves to the current command, compares equal on the next line and
  // leaves the stored value alone.
  const TShowCmd show = showCmdFromValue(info.ShowCmd, current.ShowCmd());
  if (show != current.ShowCmd()) link->showCommand = static_cast<uint32_t>(showValue(show));
  // A failed write raises, whereas false from this method means a wrong extension or a link that
  // ReadShellLink could not read.
  if (WriteShellLink(linkFileName, *link)) {
    throw std::runtime_error("IPersistFile.Save - Link creation error!\rFile Name \"" +
                             std::string(linkFileName) + "\"");
  }
  return true;
}

bool TtalvoFileToolShortcutHelpers::CreateShortcut(
    std::string_view shortcutFileName, std::string_view targetName, std::string_view workFolder,
    std::string_view targetArgs, std::string_view targetIconName, int32_t targetIconIndex) {
  platform::shell::ShellLink link = MakeShellLinkForTarget(targetName);
  link.workingDir = std::string(workFolder);
  // The index has a meaning only together with an icon file, so it is ignored when no icon name is
  // given.
  if (!targetIconName.empty()) {
    link.iconLocation = std::string(targetIconName);
    link.iconIndex = targetIconIndex;
  }
  if (!targetArgs.empty()) link.arguments = std::string(targetArgs);
  return !WriteShellLink(shortcutFileName, link);
}

bool TtalvoFileToolShortcutHelpers::RemoveQuicklaunchItem(std::string_view quickLaunchItemName) {
  if (!isWindows7OrLater()) {
    if (platform::fileExists(quickLaunchItemName)) {
      (void)platform::deleteFile(quickLaunchItemName);
    }
    return false;
  }
  auto appData = platform::specialFolderPath(platform::csidl::AppData);
  if (!appData) return false;
  const std::string pinned = platform::joinWinPath(
      *appData, "Microsoft\\Internet Explorer\\Quick Launch\\User Pinned\\TaskBar");
  // The item stands for its target when it is a link itself.
  std::string target(quickLaunchItemName);
  if (hasLinkExtension(quickLaunchItemName)) {
    // If the link cannot be read, target stays the item's own path.
    if (auto link = ReadShellLink(quickLaunchItemName)) target = link->targetPath();
  }
  const auto itemPath = platform::normalizeWinPath(quickLaunchItemName);
  // The whole listing is gathered before the first deletion, so removing links cannot disturb the
  // enumeration.
  std::vector<platform::FindData> entries;
  (void)platform::findFiles(platform::joinWinPath(pinned, "*.lnk"), entries);
  bool removed = false;
  for (const auto& entry : entries) {
    // A folder or reparse point may also be named "*.lnk"; neither is opened or deleted.
    if ((entry.attributes & (platform::fileattr::Directory | platform::fileattr::ReparsePoint)) !=
        0) {
      continue;
    }
    const std::string file = platform::joinWinPath(pinned, entry.name);
    // The path test comes first because it spares reading the link. When the item's path cannot be
    // normalized, the target comparison alone decides.
    bool same = itemPath && platform::iequals(*itemPath, file);
    if (!same) {
      auto link = ReadShellLink(file);
      same = link && !target.empty() && platform::iequals(link->targetPath(), target);
    }
    // A failed deletion does not end the loop, and one success is enough for a true result.
    if (same && !platform::deleteFile(file)) removed = true;
  }
  return removed;
}

bool TtalvoFileToolShortcutHelpers::SetShellLinkInfo(std::string_view linkFile,
                                                     const TShellLinkInfo& info) {
  TShortCut link;
  applyInfo(link, info);
  platform::shell::ShellLink data = link.BuildLink();
  if (info.PathName.empty()) {
    // No target given: the link names none (BuildLink would name the running program).
    platform::shell::ShellLink bare;
    bare.name = data.name;
    bare.workingDir = data.workingDir;
    bare.arguments = data.arguments;
    bare.iconLocation = data.iconLocation;
    bare.iconIndex = data.iconIndex;
    bare.showCommand = data.showCommand;
    data = std::move(bare);
  }
  // The link stores the hot key in 16 bits, so higher bits are dropped: 0x10641 is written as
  // 0x0641.
  data.hotKey = static_cast<uint16_t>(info.HotKey & 0xFFFF);
  // An empty icon path must leave the link without an icon location, whatever BuildLink supplied.
  if (info.IconLocation.empty()) data.iconLocation.reset();
  return !WriteShellLink(linkFile, data);
}

bool TtalvoFileToolShortcutHelpers::GetShellLinkInfo(std::string_view linkFile,
                                                     TShellLinkInfo& info, uint32_t /*timeOutMs*/) {
  // The extension is not checked here, unlike in GetShortcutInformation, so a link under another
  // name can be read too.
  TShortCut link;
  try {
    link.LoadFromFile(linkFile);
  } catch (const std::exception&) {
    return false;
  }
  fillInfo(link, info);
  return true;
}

}  // namespace nimbrel
