// A reader of Windows PE files (PE32 and PE32+) as data: headers, sections, data directories, the
// resource tree (with version information and string tables) and the certificate table. Nothing
// of a PE file is ever mapped or run. Every offset and length read from the file is checked
// against the bytes that are there; a damaged file yields nullopt or an empty part, never a read
// past its end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::platform::pe {

//! The bytes of a PE file, read by offset and length (a buffer, a file, a fuzzer's input).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  //! Total size in bytes.
  virtual uint64_t size() const = 0;
  //! Copies up to length bytes at offset into buffer; returns how many were copied.
  virtual size_t read(uint64_t offset, void* buffer, size_t length) const = 0;

  //! Exactly length bytes at offset, or nullopt when the source does not hold them all.
  std::optional<std::string> readExact(uint64_t offset, uint64_t length) const;
};

//! A source over bytes held in memory (copied).
std::shared_ptr<const ByteSource> bufferSource(std::string bytes);
//! A source over a view of bytes that the caller keeps alive for the source's lifetime.
std::shared_ptr<const ByteSource> viewSource(std::string_view bytes);
//! A source over a file opened read-only; nullptr when it cannot be opened.
std::shared_ptr<const ByteSource> fileSource(const std::filesystem::path& path);
//! A source over a read(offset, buffer, length) callback of a given size.
std::shared_ptr<const ByteSource> callbackSource(
    uint64_t size, std::function<size_t(uint64_t, void*, size_t)> read);

// Resource types by number, as Windows numbers them.
inline constexpr uint16_t kRtCursor = 1;
inline constexpr uint16_t kRtBitmap = 2;
inline constexpr uint16_t kRtIcon = 3;
inline constexpr uint16_t kRtMenu = 4;
inline constexpr uint16_t kRtDialog = 5;
inline constexpr uint16_t kRtString = 6;
inline constexpr uint16_t kRtRcData = 10;
inline constexpr uint16_t kRtGroupIcon = 14;
inline constexpr uint16_t kRtVersion = 16;
inline constexpr uint16_t kRtManifest = 24;

//! A resource type, name or language: an integer id or a name (UTF-8).
struct ResourceId {
  bool isName = false;
  uint16_t id = 0;
  std::string name;

  static ResourceId number(uint16_t n) { return ResourceId{false, n, {}}; }
  static ResourceId named(std::string s) { return ResourceId{true, 0, std::move(s)}; }
  //! The id a program passes as text: "#10" or "10" is the number 10, a well-known type name
  //! ("RCDATA", "VERSION", "RT_RCDATA", ...) is its number when isType, anything else a name.
  static ResourceId parse(std::string_view text, bool isType);
  //! "10" for numbers, the name otherwise.
  std::string text() const;
  //! Names compare without regard to case, as Windows compares them.
  bool matches(const ResourceId& other) const;
};

//! One leaf of the resource tree.
struct ResourceEntry {
  ResourceId type;
  ResourceId name;
  uint16_t language = 0;
  uint32_t dataRva = 0;
  uint32_t size = 0;
  uint32_t codePage = 0;
};

struct Section {
  std::string name;  // up to 8 characters, trailing nulls removed
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t rawSize = 0;
  uint32_t rawPointer = 0;
  uint32_t characteristics = 0;
};

struct DataDirectory {
  uint32_t rva = 0;  // for the certificate table: a file offset
  uint32_t size = 0;
};

// Data directory indexes.
inline constexpr size_t kDirExport = 0;
inline constexpr size_t kDirImport = 1;
inline constexpr size_t kDirResource = 2;
inline constexpr size_t kDirSecurity = 4;

//! One WIN_CERTIFICATE of the certificate table.
struct WinCertificate {
  uint16_t revision = 0;         // 0x0200 for WIN_CERT_REVISION_2_0
  uint16_t certificateType = 0;  // 0x0002 for WIN_CERT_TYPE_PKCS_SIGNED_DATA
  uint64_t fileOffset = 0;       // of the entry's header
  std::string data;              // bCertificate: the bytes after the 8-byte header
};
inline constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;

//! VS_FIXEDFILEINFO.
struct FixedFileInfo {
  uint32_t signature = 0xFEEF04BD;
  uint32_t strucVersion = 0x00010000;
  uint32_t fileVersionMS = 0;
  uint32_t fileVersionLS = 0;
  uint32_t productVersionMS = 0;
  uint32_t productVersionLS = 0;
  uint32_t fileFlagsMask = 0x3F;
  uint32_t fileFlags = 0;
  uint32_t fileOS = 0x00040004;  // VOS_NT_WINDOWS32
  uint32_t fileType = 2;         // VFT_DLL
  uint32_t fileSubtype = 0;
  uint32_t fileDateMS = 0;
  uint32_t fileDateLS = 0;
};

//! One StringTable of StringFileInfo: its "040904B0" key split into language and code page.
struct VersionStringTable {
  std::string key;
  uint16_t language = 0;
  uint16_t codePage = 0;
  std::vector<std::pair<std::string, std::string>> strings;  // in file order
};

//! The parsed RT_VERSION resource.
struct VersionInfo {
  std::optional<FixedFileInfo> fixed;
  std::vector<VersionStringTable> stringTables;
  //! VarFileInfo\Translation pairs (language, code page).
  std::vector<std::pair<uint16_t, uint16_t>> translations;

  //! A string of the first table holding it (names compared without regard to case), looking
  //! first at the tables of the translations in their order, then at the rest.
  std::optional<std::string> value(std::string_view name) const;
};

//! Parses the bytes of a RT_VERSION resource; nullopt when the root block is malformed.
std::optional<VersionInfo> parseVersionInfo(std::string_view bytes);

//! Parses one RT_STRING block (16 counted UTF-16 strings) into its texts; missing ones are empty.
std::vector<std::string> parseStringBlock(std::string_view bytes);

class PeImage {
 public:
  //! Reads the headers, section table, resource tree and certificate table. nullopt (with a
  //! reason in error when given) when the bytes are not a PE file.
  static std::optional<PeImage> parse(std::shared_ptr<const ByteSource> source,
                                      std::string* error = nullptr);
  static std::optional<PeImage> parseFile(const std::filesystem::path& path,
                                          std::string* error = nullptr);

  bool is64() const { return is64_; }
  uint16_t machine() const { return machine_; }
  uint16_t characteristics() const { return characteristics_; }
  uint32_t timeDateStamp() const { return timeDateStamp_; }
  uint16_t subsystem() const { return subsystem_; }
  uint16_t dllCharacteristics() const { return dllCharacteristics_; }
  uint64_t imageBase() const { return imageBase_; }
  uint32_t sizeOfHeaders() const { return sizeOfHeaders_; }
  uint32_t checkSum() const { return checkSum_; }
  //! File offsets of the optional header's CheckSum field and of the certificate table's
  //! data-directory entry (0 when the header has fewer directories).
  uint64_t checkSumOffset() const { return checkSumOffset_; }
  uint64_t securityDirectoryOffset() const { return securityDirOffset_; }

  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<DataDirectory>& dataDirectories() const { return directories_; }
  DataDirectory directory(size_t index) const;

  //! The file offset of a relative virtual address, when a section (or the headers) holds it.
  std::optional<uint64_t> rvaToOffset(uint32_t rva) const;

  //! Every leaf of the resource tree, in directory order (type, name, language).
  const std::vector<ResourceEntry>& resources() const { return resources_; }
  //! The first leaf of that type and name; of that language when one is given (with no match
  //! for the language, the first language present).
  std::optional<ResourceEntry> findResource(const ResourceId& type, const ResourceId& name,
                                            std::optional<uint16_t> language = {}) const;
  //! The bytes of a resource; nullopt when they lie outside the file.
  std::optional<std::string> resourceData(const ResourceEntry& entry) const;

  //! The version resource (type 16, first name, first language), parsed.
  std::optional<VersionInfo> versionInfo() const;
  //! A string of the string table (RT_STRING), by id.
  std::optional<std::string> loadString(uint32_t id, std::optional<uint16_t> language = {}) const;
  //! The icon group at that position of the resource tree (RT_GROUP_ICON, first language) as the
  //! bytes of an .ico file, its images taken from the RT_ICON resources it names; nullopt when
  //! there is no such group or an image it names is missing or lies outside the file.
  std::optional<std::string> iconFile(size_t groupIndex = 0) const;

  //! The certificate table's entries; empty for an unsigned file.
  const std::vector<WinCertificate>& certificates() const { return certificates_; }
  //! The certificate table's directory entry as the header gives it.
  DataDirectory certificateTable() const { return directory(kDirSecurity); }
  //! True when the certificate table directory points outside the file or at a table that
  //! is not well formed.
  bool certificateTableDamaged() const { return certTableDamaged_; }

  const ByteSource& source() const { return *source_; }
  uint64_t fileSize() const { return source_->size(); }

 private:
  PeImage() = default;
  void readResourceTree();
  void readCertificateTable();

  std::shared_ptr<const ByteSource> source_;
  bool is64_ = false;
  uint16_t machine_ = 0;
  uint16_t characteristics_ = 0;
  uint32_t timeDateStamp_ = 0;
  uint16_t subsystem_ = 0;
  uint16_t dllCharacteristics_ = 0;
  uint64_t imageBase_ = 0;
  uint32_t sizeOfHeaders_ = 0;
  uint32_t checkSum_ = 0;
  uint64_t checkSumOffset_ = 0;
  uint64_t securityDirOffset_ = 0;
  std::vector<Section> sections_;
  std::vector<DataDirectory> directories_;
  std::vector<ResourceEntry> resources_;
  std::vector<WinCertificate> certificates_;
  bool certTableDamaged_ = false;
};

//! The version resource of a PE file (a Linux path); nullopt when the file cannot be read, is
//! not a PE file or has no well-formed version resource.
std::optional<VersionInfo> readFileVersionInfo(const std::filesystem::path& path);

}  // namespace nimbrel::platform::pe
