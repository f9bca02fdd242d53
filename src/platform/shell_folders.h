// Shell special folders (CSIDL numbers) and the Windows, System and temporary folders, as
// Windows 7 derives them for the machine's user. Defaults follow from machine.json (system root,
// user profile, bitness); once a shell-folder source is installed (the registry layer reads the
// User Shell Folders and Shell Folders keys of the hives) its answers come first.
// Paths are Windows paths without a trailing backslash, except tempPath().
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace nimbrel::platform {

//! CSIDL numbers of the shell's special folders.
namespace csidl {
constexpr int Desktop = 0x00;
constexpr int Internet = 0x01;
constexpr int Programs = 0x02;
constexpr int Controls = 0x03;
constexpr int Printers = 0x04;
constexpr int Personal = 0x05;  // My Documents
constexpr int Favorites = 0x06;
constexpr int Startup = 0x07;
constexpr int Recent = 0x08;
constexpr int SendTo = 0x09;
constexpr int BitBucket = 0x0A;
constexpr int StartMenu = 0x0B;
constexpr int MyMusic = 0x0D;
constexpr int MyVideo = 0x0E;
constexpr int DesktopDirectory = 0x10;
constexpr int Drives = 0x11;
constexpr int Network = 0x12;
constexpr int NetHood = 0x13;
constexpr int Fonts = 0x14;
constexpr int Templates = 0x15;
constexpr int CommonStartMenu = 0x16;
constexpr int CommonPrograms = 0x17;
constexpr int CommonStartup = 0x18;
constexpr int CommonDesktopDirectory = 0x19;
constexpr int AppData = 0x1A;
constexpr int PrintHood = 0x1B;
constexpr int LocalAppData = 0x1C;
constexpr int AltStartup = 0x1D;
constexpr int CommonAltStartup = 0x1E;
constexpr int CommonFavorites = 0x1F;
constexpr int InternetCache = 0x20;
constexpr int Cookies = 0x21;
constexpr int History = 0x22;
constexpr int CommonAppData = 0x23;
constexpr int Windows = 0x24;
constexpr int System = 0x25;
constexpr int ProgramFiles = 0x26;
constexpr int MyPictures = 0x27;
constexpr int Profile = 0x28;
constexpr int SystemX86 = 0x29;
constexpr int ProgramFilesX86 = 0x2A;
constexpr int ProgramFilesCommon = 0x2B;
constexpr int ProgramFilesCommonX86 = 0x2C;
constexpr int CommonTemplates = 0x2D;
constexpr int CommonDocuments = 0x2E;
constexpr int CommonAdminTools = 0x2F;
constexpr int AdminTools = 0x30;
constexpr int Connections = 0x31;
constexpr int CommonMusic = 0x35;
constexpr int CommonPictures = 0x36;
constexpr int CommonVideo = 0x37;
constexpr int Resources = 0x38;
constexpr int CdBurnArea = 0x3B;
constexpr int FlagCreate = 0x8000;  //!< create the folder when it is missing
constexpr int FlagMask = 0xFF00;
}  // namespace csidl

//! The file-system path of a special folder (SHGetSpecialFolderPath); nullopt for virtual folders
//! (Control Panel, Printers, Recycle Bin, ...) and numbers Windows 7 does not know. With
//! csidl::FlagCreate the folder is created when missing. The program plays a 32-bit process, so
//! on 64-bit Windows ProgramFiles names "Program Files (x86)" and System stays "system32".
std::optional<std::string> specialFolderPath(int csidl);

//! The folder Windows 7 derives for a CSIDL from the machine state alone (no shell-folder
//! source consulted); nullopt as above.
std::optional<std::string> defaultSpecialFolderPath(int csidl);

//! A source of special folders consulted before the defaults: answers the folder of a CSIDL
//! (already expanded), or nullopt to fall back to the default. The registry layer installs one
//! that reads "User Shell Folders" / "Shell Folders" of HKCU and HKLM.
using ShellFolderSource = std::function<std::optional<std::string>(int csidl)>;
void setShellFolderSource(ShellFolderSource source);

//! GetWindowsDirectory: the machine's system root ("C:\Windows").
std::string windowsDirectory();
//! GetSystemDirectory: "C:\Windows\system32".
std::string systemDirectory();
//! GetSystemWow64Directory: "C:\Windows\SysWOW64" on 64-bit Windows, empty on 32-bit Windows.
std::string systemWow64Directory();

//! GetTempPath: TMP, else TEMP, else USERPROFILE, else the Windows folder; always with a
//! trailing backslash. The folder need not exist.
std::string tempPath();

}  // namespace nimbrel::platform
