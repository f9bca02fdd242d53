// TShortCut: one shell link (.lnk file) with its properties. It loads from and saves to a file
// (the Shell Link format of platform/shell/shell_link.h) and, while Active, keeps copies of
// itself in the chosen shell folders (Start Menu, Programs, Desktop, StartUp, Recent, or an exact
// folder below a chosen base).
//
// The link file in each place is named after Description; a description that is not a plain file
// name (a path separator, "..", a character Windows forbids in names) places no link anywhere, so
// a description read from a foreign link can never make the component write or delete outside
// its place folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/shell/shell_link.h"

namespace nimbrel {

enum class TShowCmd { cmdShowNormal, cmdShowMinimized, cmdShowMaximized };
enum class TPlace { plExactFolder, plStartMenu, plProgramsMenu, plDesktop, plStartUp, plRecent };
using TPlaces = std::set<TPlace>;
enum class TFolderBase {
  fbNone,
  fbWindows,
  fbStartMenu,
  fbProgramsMenu,
  fbDesktop,
  fbApplicationPath
};

//! The icon object a shortcut owns: the icon file and index it was last given.
struct TShortCutIcon {
  std::string fileName;
  int32_t index = 0;
};

class TShortCut {
 public:
  using TEvent = std::function<void(TShortCut& sender)>;

  explicit TShortCut(void* owner = nullptr);
  ~TShortCut();
  TShortCut(const TShortCut&) = delete;
  TShortCut& operator=(const TShortCut&) = delete;

  //! Copies every property from another shortcut, Active last.
  void Assign(const TShortCut& source);
  //! Ends loading: an Active shortcut is synchronised with its places now.
  void Loaded();

  //! Writes the link: description, target (the running program when Path is empty), icon
  //! location (the target when IconPath is empty) and index, working folder, arguments and show
  //! command. Raises std::runtime_error "IPersistFile.Save - Link creation error!\rFile Name
  //! "<name>"" when the file cannot be written (or the name is longer than 512 characters).
  void SaveToFile(std::string_view fileName);
  //! Reads target, description, working folder, arguments, show command and icon location and
  //! index of an existing link. Raises std::runtime_error "IPersistFile.Load - Link loading
  //! error!\rFile Name "<name>"" when the file cannot be read as a link.
  void LoadFromFile(std::string_view fileName);

  bool Active() const { return FActive; }
  void SetActive(bool value);
  const std::string& Description() const { return FDescription; }
  void SetDescription(std::string value);
  const std::string& IconPath() const { return FIconPath; }
  void SetIconPath(std::string value);
  int32_t IconIndex() const { return FIconIndex; }
  void SetIconIndex(int32_t value);
  const std::string& Path() const { return FPath; }
  void SetPath(std::string value);
  const std::string& WorkingDirectory() const { return FWorkDir; }
  void SetWorkingDirectory(std::string value);
  const std::string& Arguments() const { return FArguments; }
  void SetArguments(std::string value);
  TShowCmd ShowCmd() const { return FShowCmd; }
  void SetShowCmd(TShowCmd value);
  const TPlaces& Place() const { return FPlace; }
  void SetPlace(TPlaces value);
  const std::string& ExactFolder() const { return FFolder; }
  void SetExactFolder(std::string value);
  TFolderBase ExactFolderBase() const { return FFolderBase; }
  void SetExactFolderBase(TFolderBase value);
  TShortCutIcon& Icon() { return *FIcon; }
  void* Owner() const { return FOwner; }

  TEvent OnChanged;
  TEvent OnActivate;
  TEvent OnDeactivate;
  TEvent OnSynchronized;

  //! The folder of a place (Windows path, no trailing backslash); empty when the machine has
  //! none (or, for the exact folder, when the base is fbNone).
  std::string PlaceFolder(TPlace place) const;
  //! The link file of a place: its folder, a backslash and Description + ".lnk"; empty when the
  //! place has no folder or Description is not a plain file name.
  std::string PlaceFileName(TPlace place) const;

  //! The shell link these properties make (without writing it).
  platform::shell::ShellLink BuildLink() const;

 private:
  void Changed();
  void Synchronize();
  std::string BaseFolder(TFolderBase base) const;

  void* FOwner;
  bool FActive = false;
  std::string FDescription;
  std::string FIconPath;
  int32_t FIconIndex = 1;
  std::string FPath;
  std::string FWorkDir;
  std::string FArguments;
  TShowCmd FShowCmd = TShowCmd::cmdShowNormal;
  std::unique_ptr<TShortCutIcon> FIcon;
  TPlaces FPlace{TPlace::plProgramsMenu};
  std::string FFolder;
  TFolderBase FFolderBase = TFolderBase::fbProgramsMenu;

  void Load(const std::optional<platform::shell::ShellLink>& link, std::string_view fileName);
};

//! The link of a Windows target path as the shell's link object writes one: ID list and
//! LinkInfo from the machine's files and drive table (a target that does not exist yet is a
//! file), a network LinkInfo for a UNC path, and an environment block for a path with
//! %VARIABLES% (the expanded path is the target).
platform::shell::ShellLink MakeShellLinkForTarget(std::string_view target);

//! Reads a link file (Windows path) of the machine; nullopt when it cannot be read or parsed.
std::optional<platform::shell::ShellLink> ReadShellLink(std::string_view fileName);
//! Reads a link file of the Linux file system (a symbolic link or any other file that is not a
//! regular one is not read) with one open; nullopt when it cannot be read or parsed.
std::optional<platform::shell::ShellLink> ReadShellLinkOfLinuxFile(
    const std::filesystem::path& linuxFile);
//! Writes a link file (Windows path) through a temporary file and a rename.
std::error_code WriteShellLink(std::string_view fileName, const platform::shell::ShellLink& link);
//! Points a link that lives at linkFileName at newTarget (retargetShellLink with the link made
//! for newTarget, and the path relative to the link's folder); an environment block that named
//! the old target names the new one. Everything else of the link stays as it is.
void RetargetShellLinkTo(platform::shell::ShellLink& link, std::string_view linkFileName,
                         std::string_view newTarget);

}  // namespace nimbrel
