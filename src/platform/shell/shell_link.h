// The Shell Link binary format (.lnk files): a reader and a writer of our own.
//
//   ShellLinkHeader     76 bytes: flags, target attributes, times, size, icon, show command, hot
//   key LinkTargetIDList    shell items naming the target (root, volume and file-entry items)
//   LinkInfo            volume facts and the local base path (ANSI and optionally UTF-16), or a
//                       network share
//   StringData          name, relative path, working folder, arguments, icon location
//   ExtraData           signed blocks: environment paths, known and special folders, link tracker;
//                       blocks of other kinds are kept byte for byte
//
// Links come from the examined machine: every length and offset is checked against the bytes
// that are there; a damaged file yields nullopt with a reason, never a read past its end.
// Text is UTF-8; ANSI parts use the machine's code page (1252 unless given).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nimbrel::platform::shell {

using Guid = std::array<uint8_t, 16>;

//! LinkFlags of the header.
namespace linkflag {
constexpr uint32_t HasLinkTargetIDList = 0x1;
constexpr uint32_t HasLinkInfo = 0x2;
constexpr uint32_t HasName = 0x4;
constexpr uint32_t HasRelativePath = 0x8;
constexpr uint32_t HasWorkingDir = 0x10;
constexpr uint32_t HasArguments = 0x20;
constexpr uint32_t HasIconLocation = 0x40;
constexpr uint32_t IsUnicode = 0x80;
constexpr uint32_t ForceNoLinkInfo = 0x100;
constexpr uint32_t HasExpString = 0x200;
constexpr uint32_t RunInSeparateProcess = 0x400;
constexpr uint32_t HasDarwinID = 0x1000;
constexpr uint32_t RunAsUser = 0x2000;
constexpr uint32_t HasExpIcon = 0x4000;
constexpr uint32_t NoPidlAlias = 0x8000;
constexpr uint32_t RunWithShimLayer = 0x20000;
constexpr uint32_t ForceNoLinkTrack = 0x40000;
constexpr uint32_t EnableTargetMetadata = 0x80000;
//! The flags the writer derives from the parts that are present.
constexpr uint32_t Derived = HasLinkTargetIDList | HasLinkInfo | HasName | HasRelativePath |
                             HasWorkingDir | HasArguments | HasIconLocation | IsUnicode |
                             HasExpString | HasExpIcon;
}  // namespace linkflag

//! ShowCommand values.
constexpr uint32_t kShowNormal = 1;
constexpr uint32_t kShowMaximized = 3;
constexpr uint32_t kShowMinNoActive = 7;

//! ExtraData block signatures.
namespace blocksig {
constexpr uint32_t EnvironmentVariable = 0xA0000001;
constexpr uint32_t Console = 0xA0000002;
constexpr uint32_t Tracker = 0xA0000003;
constexpr uint32_t ConsoleFE = 0xA0000004;
constexpr uint32_t SpecialFolder = 0xA0000005;
constexpr uint32_t Darwin = 0xA0000006;
constexpr uint32_t IconEnvironment = 0xA0000007;
constexpr uint32_t Shim = 0xA0000008;
constexpr uint32_t PropertyStore = 0xA0000009;
constexpr uint32_t KnownFolder = 0xA000000B;
constexpr uint32_t VistaAndAboveIDList = 0xA000000C;
}  // namespace blocksig

//! The VolumeID of LinkInfo.
struct VolumeId {
  uint32_t driveType = 3;  // DRIVE_FIXED
  uint32_t serial = 0;
  std::string label;
  bool unicodeLabel = false;  // the label is stored as UTF-16 (VolumeLabelOffsetUnicode)
};

//! CommonNetworkRelativeLink of LinkInfo.
struct NetworkLink {
  uint32_t flags = 0;  // 1 ValidDevice, 2 ValidNetType
  std::string netName;
  std::string deviceName;
  uint32_t providerType = 0;
};

struct LinkInfo {
  std::optional<VolumeId> volume;  // with localBasePath (VolumeIDAndLocalBasePath)
  std::string localBasePath;       // ANSI form, as UTF-8
  std::optional<std::string> localBasePathUnicode;
  std::optional<NetworkLink> network;  // CommonNetworkRelativeLinkAndPathSuffix
  std::string commonPathSuffix;
  std::optional<std::string> commonPathSuffixUnicode;

  //! The path this LinkInfo names: the local base path (the UTF-16 form when present) followed by
  //! the common path suffix, or the network name and the suffix; empty when it names nothing.
  std::string path() const;
};

//! One ExtraData block: its signature and the bytes after the 8-byte size and signature.
struct ExtraDataBlock {
  uint32_t signature = 0;
  std::string data;
};

//! EnvironmentVariableDataBlock and IconEnvironmentDataBlock: a path with %VARIABLES%.
struct EnvironmentPath {
  std::string ansi;
  std::string unicode;
  //! The UTF-16 form when it holds anything, else the ANSI form.
  const std::string& path() const { return unicode.empty() ? ansi : unicode; }
};

struct TrackerData {
  std::string machineId;  // NetBIOS name, at most 15 characters, stored in the ANSI code page
  Guid volumeId{};
  Guid objectId{};
  Guid birthVolumeId{};
  Guid birthObjectId{};
};

struct KnownFolderData {
  Guid folderId{};
  uint32_t offset = 0;  // of the item in the ID list that the known folder stands for
};

struct SpecialFolderData {
  uint32_t folderId = 0;  // CSIDL
  uint32_t offset = 0;
};

//! A whole shell link. Each optional part is written when present; header flags that follow from
//! the parts (linkflag::Derived) are set by the writer, the others are kept as given.
struct ShellLink {
  uint32_t flags = 0;
  uint32_t fileAttributes = 0;
  uint64_t creationTime = 0;  // FILETIME
  uint64_t accessTime = 0;
  uint64_t writeTime = 0;
  uint32_t fileSize = 0;
  int32_t iconIndex = 0;
  uint32_t showCommand = kShowNormal;
  uint16_t hotKey = 0;

  //! The ItemIDs of LinkTargetIDList, each without its 2-byte size.
  std::optional<std::vector<std::string>> idList;
  std::optional<LinkInfo> linkInfo;
  //! StringData. Stored as UTF-16 when unicode is true, else in the ANSI code page.
  bool unicode = true;
  std::optional<std::string> name;  // the description
  std::optional<std::string> relativePath;
  std::optional<std::string> workingDir;
  std::optional<std::string> arguments;
  std::optional<std::string> iconLocation;
  //! ExtraData in file order.
  std::vector<ExtraDataBlock> extraData;

  const ExtraDataBlock* findBlock(uint32_t signature) const;
  //! Replaces the block of that signature, or appends it.
  void setBlock(uint32_t signature, std::string data);
  void removeBlock(uint32_t signature);

  //! Typed views of the blocks that matter; nullopt when absent or malformed.
  std::optional<EnvironmentPath> environmentPath() const;
  std::optional<EnvironmentPath> iconEnvironmentPath() const;
  //! The tracker block, its machine id decoded from codePage as the other ANSI parts are.
  std::optional<TrackerData> tracker(uint32_t codePage = 1252) const;
  std::optional<KnownFolderData> knownFolder() const;
  std::optional<SpecialFolderData> specialFolder() const;
  void setEnvironmentPath(const EnvironmentPath& path, uint32_t codePage = 1252);
  void setIconEnvironmentPath(const EnvironmentPath& path, uint32_t codePage = 1252);
  void setTracker(const TrackerData& tracker, uint32_t codePage = 1252);
  void setKnownFolder(const KnownFolderData& folder);
  void setSpecialFolder(const SpecialFolderData& folder);

  //! The target's Windows path: from LinkInfo, else from the ID list, else the environment
  //! block's path (unexpanded); empty when the link names no file-system target.
  std::string targetPath() const;
};

//! Parses a .lnk file's bytes; nullopt (with a reason in error when given) when they are not a
//! well-formed shell link. Bytes after the terminal block are ignored.
std::optional<ShellLink> parseShellLink(std::string_view bytes, std::string* error = nullptr,
                                        uint32_t codePage = 1252);
//! What a listing needs of a link: its target's Windows path (ShellLink::targetPath, variables
//! not expanded) and its arguments.
struct ShellLinkTarget {
  std::string path;
  std::string arguments;
};
//! The target and arguments of a .lnk file's bytes, with every check parseShellLink makes:
//! nullopt exactly where parseShellLink gives nullopt. Nothing else of the link is copied.
std::optional<ShellLinkTarget> parseShellLinkTarget(std::string_view bytes,
                                                    uint32_t codePage = 1252);
//! The bytes of a shell link. Throws std::length_error when a part does not fit its field (a text
//! of more than 65,535 characters, an ID list over 65,535 bytes).
std::string serializeShellLink(const ShellLink& link, uint32_t codePage = 1252);

//! Reads a .lnk file of the Linux file system with one open; nullopt when it cannot be read or
//! parsed, or is no regular file (a symbolic link is not followed, a named pipe not waited on).
std::optional<ShellLink> readShellLinkFile(const std::filesystem::path& path,
                                           std::string* error = nullptr, uint32_t codePage = 1252);
//! parseShellLinkTarget of the entry name of the folder open as folderFd (named as a listing of
//! the folder names it), read as readShellLinkFile reads a file but opened relative to the
//! folder, so its path is not walked again. buffer keeps its room from one call to the next.
std::optional<ShellLinkTarget> readShellLinkTargetAt(int folderFd, const char* name,
                                                     std::string& buffer, uint32_t codePage = 1252);
//! Writes a .lnk file through a temporary file and a rename.
std::error_code writeShellLinkFile(const std::filesystem::path& path, const ShellLink& link,
                                   uint32_t codePage = 1252);

// --- shell items of file-system paths ---

//! What a file-entry item records of one path component.
struct PathComponent {
  std::string name;
  bool directory = false;
  uint32_t size = 0;
  uint32_t attributes = 0;  // FILE_ATTRIBUTE_*, low 16 bits stored
  uint64_t writeTime = 0;   // FILETIME, stored as a DOS date and time
  uint64_t creationTime = 0;
  uint64_t accessTime = 0;
};

//! The ItemIDs of a drive path: the My Computer root item, the volume item ("C:\") and one
//! file-entry item per component (with the long name in its 0xBEEF0004 extension).
std::vector<std::string> buildIdList(char drive, const std::vector<PathComponent>& components,
                                     uint32_t codePage = 1252);
//! The Windows path an ID list names ("C:\dir\file"), when it is a drive path made of a root,
//! a volume and file-entry items; nullopt otherwise.
std::optional<std::string> idListPath(const std::vector<std::string>& items,
                                      uint32_t codePage = 1252);
//! The components of a file-entry item list, as far as they parse (names, sizes, attributes).
std::vector<PathComponent> idListComponents(const std::vector<std::string>& items,
                                            uint32_t codePage = 1252);

//! FILETIME to a DOS date (high word) and time (low word), UTC; 0 for times outside 1980-2107.
uint32_t dosDateTimeFromFileTime(uint64_t fileTime);
//! The inverse; 0 for a zero or invalid DOS date.
uint64_t fileTimeFromDosDateTime(uint32_t dosDateTime);

//! A link to a local file or folder as the shell writes one: the ID list and LinkInfo for path,
//! the header's attributes, times and size from the last component.
ShellLink makeFileLink(char drive, const std::vector<PathComponent>& components,
                       const VolumeId& volume, uint32_t codePage = 1252);

//! A link to a network path ("\\server\share\rest"): a LinkInfo with the share in its network
//! part and the rest as the common path suffix; no ID list.
ShellLink makeNetworkLink(std::string_view uncPath);

//! The relative path a link file in linkFolder records for target: ".\name" in the same folder,
//! "..\..\dir\name" elsewhere on the drive. Letter case of the shared part is ignored. nullopt
//! when either is not a drive path or the two lie on different drives.
std::optional<std::string> relativeLinkPath(std::string_view linkFolder, std::string_view target);

//! Points link at the target that `target` names (a link made for the new target, as
//! makeFileLink makes one): its ID list, LinkInfo and the header's target attributes, times and
//! size replace link's. A relative path that link holds becomes relativePath (is dropped when
//! that is nullopt). The blocks that locate the old target through its ID list or its file
//! object go: tracker, known folder, special folder and the Vista ID list. Everything else stays
//! as it is: description, arguments, working folder, icon, show command, hot key, the other
//! flags and every other block byte for byte (the caller decides about the environment block).
void retargetShellLink(ShellLink& link, const ShellLink& target,
                       const std::optional<std::string>& relativePath);

//! "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (upper case) of a GUID stored as Windows stores one.
std::string guidToString(const Guid& guid);
//! The inverse; nullopt when text is not a braced GUID.
std::optional<Guid> guidFromString(std::string_view text);

}  // namespace nimbrel::platform::shell
