/*
 * Builds, reads, writes and retargets Windows shortcut files, and keeps a shortcut object in step
 * with the folders it should appear in. MakeShellLinkForTarget describes a target, and both
 * BuildLink and RetargetShellLinkTo start from its result. The object's setters store a value and
 * report it through Changed. Synchronize then brings the disk in line, writing the link into the
 * chosen places and deleting it from the others; it runs on activation, from Loaded, and when the
 * places of an active object change.
 */
#include "helpers/Shortcts.h"

#include <stdexcept>

#include "helpers/talvoCommonRes.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/shell_folders.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

using platform::shell::ShellLink;

// Counted in UTF-16 units, not in bytes of the UTF-8 text; a name of exactly 512 units still
// passes in SaveToFile.
constexpr size_t kMaxLinkFileName = 512;

uint32_t machineCodePage() {
  return platform::Machine::current()->inspect(
      [](const platform::MachineState& s) { return s.ansiCodePage; });
}

// True when name can stand alone as one file name: no separators, no "..", nothing Windows
// forbids in names.
bool isPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // Without the cast, the bytes of non-ASCII UTF-8 characters would be negative where char is
    // signed and would be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// A place folder: the value of that name under HKCU "...\Explorer\Shell Folders", else the
// shell's folder of the CSIDL.
std::string shellFolder(std::string_view valueName, int csidl) {
  std::string folder;
  ReadRegistryString("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                     valueName, HKEY_CURRENT_USER, folder, false, "");
  // A missing or empty registry value falls back to the shell's folder, and an unknown folder
  // stays empty. The trailing backslashes are cut afterwards, but not below three characters, so
  // that "C:\" remains a root.
  if (folder.empty()) folder = platform::specialFolderPath(csidl).value_or("");
  while (folder.size() > 3 && folder.back() == '\\') folder.pop_back();
  return folder;
}

// True only below folder, not for folder itself. The added backslash keeps "C:\Apps" from counting
// as inside "C:\App", and the strictness is what stops the folder removal in Synchronize at the
// base.
bool isInside(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  std::string prefix(folder);
  if (prefix.back() != '\\') prefix += '\\';
  return platform::istartsWith(path, prefix);
}

uint32_t showCommandOf(TShowCmd cmd) {
  switch (cmd) {
    case TShowCmd::cmdShowMinimized:
      return platform::shell::kShowMinNoActive;
    case TShowCmd::cmdShowMaximized:
      return platform::shell::kShowMaximized;
    case TShowCmd::cmdShowNormal:
      break;
  }
  return platform::shell::kShowNormal;
}

// Several window commands fold into one value, so a load and save can change the number: 2, 6 and
// 11 load as minimized and are written back in the no-activate form. Unlisted numbers count as
// normal.
TShowCmd showCmdOf(uint32_t value) {
  switch (value) {
    case 3:  // SW_SHOWMAXIMIZED
      return TShowCmd::cmdShowMaximized;
    case 2:   // SW_SHOWMINIMIZED
    case 6:   // SW_MINIMIZE
    case 7:   // SW_SHOWMINNOACTIVE
    case 11:  // SW_FORCEMINIMIZE
      return TShowCmd::cmdShowMinimized;
    default:
      return TShowCmd::cmdShowNormal;
  }
}

}  // namespace

// A network path gives a network link, and a drive path is described component by component. A
// path that parses as neither leaves the link empty, except for the environment path of a target
// with variables.
ShellLink MakeShellLinkForTarget(std::string_view target) {
  const uint32_t codePage = machineCodePage();
  const bool hasVariables = target.find('%') != std::string_view::npos;
  const std::string path =
      hasVariables ? platform::expandEnvironmentStrings(target) : std::string(target);
  ShellLink link;
  if (platform::isUncPath(path)) {
    link = platform::shell::makeNetworkLink(path);
  } else {
    std::error_code ec;
    auto parsed = platform::parseWinPath(path, ec);
    if (parsed) {
      std::vector<platform::shell::PathComponent> parts;
      platform::WinPath prefix{parsed->drive, {}};
      // For "C:\Tools\app.exe" prefix is first "C:\Tools", then the whole path. A component that
      // exists takes its spelling from the disk, which also goes into prefix for the deeper
      // lookups.
      for (size_t i = 0; i < parsed->components.size(); ++i) {
        prefix.components.push_back(parsed->components[i]);
        platform::shell::PathComponent part;
        part.name = parsed->components[i];
        // The assumption for a component that is not found: everything before the last one is a
        // folder, the last one is a file.
        part.directory = i + 1 < parsed->components.size();
        if (auto found = platform::fileInfo(prefix.str())) {
          part.name = found->name;
          prefix.components.back() = found->name;
          part.directory = (found->attributes & platform::fileattr::Directory) != 0;
          // Only the low 32 bits are kept, so a file of 5 GiB is recorded as 1 GiB.
          part.size = static_cast<uint32_t>(found->size & 0xFFFFFFFF);
          part.attributes = found->attributes;
          part.writeTime = found->lastWriteTime;
          part.creationTime = found->creationTime;
          part.accessTime = found->lastAccessTime;
        }
        parts.push_back(std::move(part));
      }
      platform::shell::VolumeId volume;
      if (auto drive = platform::Machine::current()->drive(parsed->drive)) {
        volume.driveType = static_cast<uint32_t>(drive->type);
        volume.serial = drive->serial;
        volume.label = drive->label;
      }
      link = platform::shell::makeFileLink(parsed->drive, parts, volume, codePage);
    }
  }
  // The description above was made from the expanded path; here the target is added with its
  // variables as written.
  if (hasVariables) link.setEnvironmentPath({std::string(target), std::string(target)}, codePage);
  return link;
}

std::optional<ShellLink> ReadShellLink(std::string_view fileName) {
  auto path = platform::toLinuxPath(fileName);
  if (!path) return std::nullopt;
  return ReadShellLinkOfLinuxFile(*path);
}

std::optional<ShellLink> ReadShellLinkOfLinuxFile(const std::filesystem::path& linuxFile) {
  // Never read through a symbolic link: the reader opens without following one.
  return platform::shell::readShellLinkFile(linuxFile, nullptr, machineCodePage());
}

// Returns an empty error code on success, which SaveToFile relies on when it tests the result as a
// condition.
std::error_code WriteShellLink(std::string_view fileName, const ShellLink& link) {
  std::error_code ec;
  auto path = platform::toLinuxPath(fileName, ec);
  if (!path) return ec;
  return platform::shell::writeShellLinkFile(*path, link, machineCodePage());
}

void RetargetShellLinkTo(ShellLink& link, std::string_view linkFileName,
                         std::string_view newTarget) {
  // The old target and the environment path must be read before retargetShellLink changes the
  // link, because the comparison at the end needs the old state.
  std::string oldTarget = link.targetPath();
  if (oldTarget.find('%') != std::string::npos) oldTarget = ExpandEnvironmentVars(oldTarget);
  const auto environment = link.environmentPath();
  const ShellLink fresh = MakeShellLinkForTarget(newTarget);
  platform::shell::retargetShellLink(
      link, fresh,
      platform::shell::relativeLinkPath(platform::winParentPath(linkFileName), newTarget));
  // The environment path follows only if it expanded to the old target, compared without regard to
  // case. One that named something else is not set here.
  if (environment && platform::iequals(ExpandEnvironmentVars(environment->path()), oldTarget)) {
    link.setEnvironmentPath({std::string(newTarget), std::string(newTarget)}, machineCodePage());
  }
}

// --- TShortCut ---

TShortCut::TShortCut(void* owner) : FOwner(owner), FIcon(std::make_unique<TShortCutIcon>()) {}

TShortCut::~TShortCut() = default;

// The order matters when this object is already active: SetPlace synchronizes at once, so the
// description, target and folder fields must be in place before it. SetActive comes last, so that
// an inactive object writes its files with all values copied. OnChanged fires for each setter on
// the way.
void TShortCut::Assign(const TShortCut& source) {
  if (&source == this) return;
  SetDescription(source.FDescription);
  SetIconPath(source.FIconPath);
  SetIconIndex(source.FIconIndex);
  SetPath(source.FPath);
  SetWorkingDirectory(source.FWorkDir);
  SetArguments(source.FArguments);
  SetShowCmd(source.FShowCmd);
  SetExactFolderBase(source.FFolderBase);
  SetExactFolder(source.FFolder);
  SetPlace(source.FPlace);
  *FIcon = *source.FIcon;
  SetActive(source.FActive);
}

// Needed for an object whose active flag is already set, since SetActive(true) would return early
// and write nothing.
void TShortCut::Loaded() {
  if (FActive) Synchronize();
}

void TShortCut::Changed() {
  if (OnChanged) OnChanged(*this);
}

// OnActivate runs before Synchronize, so its handler can still adjust the values that go to disk.
// Deactivating calls OnDeactivate but does not itself delete or write link files.
void TShortCut::SetActive(bool value) {
  if (value == FActive) return;
  FActive = value;
  Changed();
  if (FActive) {
    if (OnActivate) OnActivate(*this);
    Synchronize();
  } else if (OnDeactivate) {
    OnDeactivate(*this);
  }
}

void TShortCut::SetDescription(std::string value) {
  FDescription = std::move(value);
  Changed();
}
// FIcon repeats the icon path and index, so this setter and SetIconIndex update both copies
// together.
void TShortCut::SetIconPath(std::string value) {
  FIconPath = std::move(value);
  FIcon->fileName = FIconPath;
  Changed();
}
void TShortCut::SetIconIndex(int32_t value) {
  FIconIndex = value;
  FIcon->index = value;
  Changed();
}
void TShortCut::SetPath(std::string value) {
  FPath = std::move(value);
  Changed();
}
void TShortCut::SetWorkingDirectory(std::string value) {
  FWorkDir = std::move(value);
  Changed();
}
void TShortCut::SetArguments(std::string value) {
  FArguments = std::move(value);
  Changed();
}
void TShortCut::SetShowCmd(TShowCmd value) {
  FShowCmd = value;
  Changed();
}
// Unlike the setters that only store a value, this one updates the files of an active object at
// once. A new target or argument text waits for the next Synchronize.
void TShortCut::SetPlace(TPlaces value) {
  FPlace = std::move(value);
  Changed();
  if (FActive) Synchronize();
}
void TShortCut::SetExactFolder(std::string value) {
  FFolder = std::move(value);
  Changed();
}
void TShortCut::SetExactFolderBase(TFolderBase value) {
  FFolderBase = value;
  Changed();
}

std::string TShortCut::BaseFolder(TFolderBase base) const {
  switch (base) {
    case TFolderBase::fbWindows:
      return platform::windowsDirectory();
    case TFolderBase::fbStartMenu:
      return shellFolder("Start Menu", platform::csidl::StartMenu);
    case TFolderBase::fbProgramsMenu:
      return shellFolder("Programs", platform::csidl::Programs);
    case TFolderBase::fbDesktop:
      return shellFolder("Desktop", platform::csidl::DesktopDirectory);
    case TFolderBase::fbApplicationPath:
      return platform::winParentPath(RunningProgramFileName());
    case TFolderBase::fbNone:
      break;
  }
  // Empty means that there is no base; PlaceFolder then gives no exact folder, whatever FFolder
  // holds.
  return {};
}

std::string TShortCut::PlaceFolder(TPlace place) const {
  switch (place) {
    case TPlace::plStartMenu:
      return shellFolder("Start Menu", platform::csidl::StartMenu);
    case TPlace::plProgramsMenu:
      return shellFolder("Programs", platform::csidl::Programs);
    case TPlace::plDesktop:
      return shellFolder("Desktop", platform::csidl::DesktopDirectory);
    case TPlace::plStartUp:
      return shellFolder("StartUp", platform::csidl::Startup);
    case TPlace::plRecent:
      return shellFolder("Recent", platform::csidl::Recent);
    case TPlace::plExactFolder:
      break;
  }
  std::string base = BaseFolder(FFolderBase);
  if (base.empty()) return {};
  if (FFolder.empty()) return base;
  // The exact folder stays below its base: ".." that would climb out names no folder.
  auto joined = platform::normalizeWinPath(platform::joinWinPath(base, FFolder));
  // Both paths are normalized before they are compared. With the base "C:\Base", "x\..\y" gives
  // "C:\Base\y", while "..\Other" gives "C:\Other" and is refused.
  auto normalBase = platform::normalizeWinPath(base);
  if (!joined || !normalBase || !isInside(*joined, *normalBase)) return {};
  return *joined;
}

// The description doubles as the file name: "My Tool" gives "My Tool.lnk" in the folder of the
// place. An empty result, for an unknown folder or an unusable description, makes Synchronize skip
// the place.
std::string TShortCut::PlaceFileName(TPlace place) const {
  std::string folder = PlaceFolder(place);
  if (folder.empty() || !isPlainFileName(FDescription)) return {};
  return platform::joinWinPath(folder, FDescription + ".lnk");
}

void TShortCut::Synchronize() {
  // The exact folder comes first. If it is not chosen but is the same folder as a chosen place,
  // its cleanup deletes the link before the later place writes it again.
  for (TPlace place : {TPlace::plExactFolder, TPlace::plStartMenu, TPlace::plProgramsMenu,
                       TPlace::plDesktop, TPlace::plStartUp, TPlace::plRecent}) {
    std::string file = PlaceFileName(place);
    if (file.empty()) continue;
    std::string folder = platform::winParentPath(file);
    if (FPlace.contains(place)) {
      (void)platform::createDirectories(folder);
      // A failed save throws out of the loop: the remaining places stay as they were and
      // OnSynchronized is not called. A failed deletion below is ignored.
      SaveToFile(file);
      continue;
    }
    if (platform::fileExists(file)) (void)platform::deleteFile(file);
    if (place == TPlace::plExactFolder) {
      // With the base "C:\Base" and the folder "C:\Base\a\b", b is removed first, then a, and the
      // loop ends at the base. It ends earlier at the first folder that cannot be removed.
      auto base = platform::normalizeWinPath(BaseFolder(FFolderBase));
      // Empty folders are removed upward, never the base itself.
      while (base && isInside(folder, *base) && !platform::removeDirectory(folder)) {
        folder = platform::winParentPath(folder);
      }
    }
  }
  if (OnSynchronized) OnSynchronized(*this);
}

// Substitutes the running program for an empty target, and the target for an empty icon path,
// without storing either. Empty description, folder and arguments leave the fields of the fresh
// link alone.
ShellLink TShortCut::BuildLink() const {
  const std::string target = FPath.empty() ? RunningProgramFileName() : FPath;
  ShellLink link = MakeShellLinkForTarget(target);
  if (!FDescription.empty()) link.name = FDescription;
  link.iconLocation = FIconPath.empty() ? target : FIconPath;
  link.iconIndex = FIconIndex;
  if (!FWorkDir.empty()) link.workingDir = FWorkDir;
  if (!FArguments.empty()) link.arguments = FArguments;
  link.showCommand = showCommandOf(FShowCmd);
  return link;
}

void TShortCut::SaveToFile(std::string_view fileName) {
  // Here the defaults are stored in the fields, so the object shows the paths that were written;
  // Changed is not called for them.
  if (FPath.empty()) FPath = RunningProgramFileName();
  if (FIconPath.empty()) FIconPath = FPath;
  const std::string error =
      "IPersistFile.Save - Link creation error!\rFile Name \"" + std::string(fileName) + "\"";
  if (platform::toUtf16(fileName).size() > kMaxLinkFileName) throw std::runtime_error(error);
  if (WriteShellLink(fileName, BuildLink())) throw std::runtime_error(error);
}

void TShortCut::LoadFromFile(std::string_view fileName) { Load(ReadShellLink(fileName), fileName); }

// Sets the fields directly instead of through the setters, so loading neither fires OnChanged nor
// writes files, even on an active object. The places and the exact folder keep their values. A
// missing link throws before any field is touched.
void TShortCut::Load(const std::optional<ShellLink>& link, std::string_view fileName) {
  if (!link) {
    throw std::runtime_error("IPersistFile.Load - Link loading error!\rFile Name \"" +
                             std::string(fileName) + "\"");
  }
  FPath = link->targetPath();
  // The variables are replaced by their current values, so a later save writes the expanded path
  // as the target.
  if (FPath.find('%') != std::string::npos) FPath = platform::expandEnvironmentStrings(FPath);
  FDescription = link->name.value_or("");
  FWorkDir = link->workingDir.value_or("");
  FArguments = link->arguments.value_or("");
  FShowCmd = showCmdOf(link->showCommand);
  FIconPath = link->iconLocation.value_or("");
  // The plain icon location wins; the environment form is used only when that is missing or empty,
  // and is then expanded like the target.
  if (FIconPath.empty()) {
    if (auto icon = link->iconEnvironmentPath()) FIconPath = icon->path();
  }
  if (FIconPath.find('%') != std::string::npos) {
    FIconPath = platform::expandEnvironmentStrings(FIconPath);
  }
  FIconIndex = link->iconIndex;
  FIcon->fileName = FIconPath;
  FIcon->index = FIconIndex;
}

}  // namespace nimbrel
