// One-call operations on shell links (.lnk files of the machine, named by Windows paths).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/shell/shell_link.h"

namespace nimbrel {

//! A link's properties. ShowCmd is the Windows show value (1 normal, 7 minimised, 3 maximised);
//! HotKey is always 0 when read.
struct TShellLinkInfo {
  std::string PathName;
  std::string Arguments;
  std::string Description;
  std::string WorkingDirectory;
  std::string IconLocation;
  int32_t IconIndex = 0;
  int32_t ShowCmd = 1;
  int32_t HotKey = 0;
};

class TtalvoFileToolShortcutHelpers {
 public:
  //! For a file whose extension is ".lnk" in any case: loads it and fills Info; false (Info
  //! untouched) for any other extension. A file that cannot be read as a link raises (as
  //! TShortCut::LoadFromFile does).
  static bool GetShortcutInformation(std::string_view linkFileName, TShellLinkInfo& info);
  //! The PathName and Arguments GetShortcutInformation gives of a link whose target and
  //! arguments platform::shell::readShellLinkTargetAt read (the target's variables expanded).
  static void ShortcutTarget(platform::shell::ShellLinkTarget link, std::string& pathName,
                             std::string& arguments);
  //! For a ".lnk" file: replaces target, arguments, description, working folder, icon path and
  //! index and show command (1, 3 or 7; other values keep the old one) where they differ from
  //! the link's, and saves it back; true when saved. The rest of the link (hot key, flags, extra
  //! data) stays byte for byte. Raises as TShortCut does.
  static bool SetShortcutTarget(std::string_view linkFileName, const TShellLinkInfo& info);
  //! Writes a link to target with the working folder, and the icon and arguments when given;
  //! true when the file was written.
  static bool CreateShortcut(std::string_view shortcutFileName, std::string_view targetName,
                             std::string_view workFolder, std::string_view targetArgs,
                             std::string_view targetIconName, int32_t targetIconIndex);
  //! On Windows 7 and later removes the item from the taskbar's pinned list (the links in the
  //! user's "User Pinned\TaskBar" folder that are the item or point at the same target); true
  //! when one was removed. Before Windows 7 deletes the file when it exists and returns false.
  static bool RemoveQuicklaunchItem(std::string_view quickLaunchItemName);
  //! Writes every field of Info into the link file (created when missing); true when saved.
  static bool SetShellLinkInfo(std::string_view linkFile, const TShellLinkInfo& info);
  //! Reads every field of a link file into Info (HotKey 0); false when it cannot be read.
  //! timeOutMs is accepted for the callers' sake: targets are never resolved.
  static bool GetShellLinkInfo(std::string_view linkFile, TShellLinkInfo& info,
                               uint32_t timeOutMs = 0);
};

}  // namespace nimbrel
