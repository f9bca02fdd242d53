// What other users did with a startup program: the share that turned it off, kept it, or left
// the decision for later, per program of the file-information database (by its item ID). The
// figures come from pellicor.xml, a member of a password-protected zip archive that is the RCDATA
// resource "STARTUPOPTIMIZERINFO" of the outside data library pellicor.dll in the program's
// temporary folder. Without that library (this system does not ship it) the list is empty.
//
//   TtalvoArchiveTool      extracts one XML member of a zip archive (a file, or a library's
//                          resource) into an XML document, with or without a password and an
//                          extra Rijndael layer over the whole archive; libzip does the zip part
//   TCrowdSourceInfoList   the process's list of TCrowdSourceInfo, read once on first use
//
// The library is read as data through the PE reader; nothing of it runs. Every failure (no
// library, no resource, a wrong password, bytes that are no archive, a missing member, a member
// that is no XML) makes the extraction answer false; nothing raises.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace nimbrel {

//! Progress of an extraction: position, maximum, message.
using TOnArchiveExtractProgress =
    std::function<void(int32_t position, int32_t max, const std::string& msg)>;
//! The begin and end callbacks of ExtractXMLFromArchiveResource.
using TOnArchiveExtractNotify = std::function<void()>;

//! How often the extraction of one member is tried again after a failure.
inline constexpr int kArchiveMemberRetries = 2;

//! The bytes of the RCDATA resource resName of the library (a Windows path, read as data);
//! nullopt when the library cannot be read or has no such resource.
std::optional<std::string> LoadResourceFromLibrary(std::string_view libraryPath,
                                                   std::string_view resName);

//! Raised inside the archive tool for a failed archive step.
class EArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TtalvoArchiveTool {
 public:
  TtalvoArchiveTool() = default;

  //! The member fileName of the zip file archiveName (a Windows path) into xmlDoc.
  bool ExtractArchive(std::string_view archiveName, std::string_view fileName,
                      pugi::xml_document* xmlDoc, const TOnArchiveExtractProgress& onProgress);
  //! The same with the archive's password; only when it opens the member.
  bool ExtractArchiveWithPassword(std::string_view archiveName, std::string_view fileName,
                                  std::string_view password, pugi::xml_document* xmlDoc,
                                  const TOnArchiveExtractProgress& onProgress);
  //! The member, deciphered after extraction (Rijndael, 128-bit key from decryptKey); kept only
  //! when it looks like XML.
  bool ExtractArchiveWithPasswordAndEncripted(std::string_view archiveName,
                                              std::string_view fileName, std::string_view password,
                                              std::string_view decryptKey,
                                              pugi::xml_document* xmlDoc,
                                              const TOnArchiveExtractProgress& onProgress);
  //! The archive is the resource resName of the library archiveName, else the file itself;
  //! with a decryptKey the whole archive is deciphered first. The member is kept only when it
  //! looks like XML. A failure is logged to the debugger output.
  bool ExtractEncriptedArchiveWithPassword(std::string_view archiveName, std::string_view resName,
                                           std::string_view fileName, std::string_view password,
                                           std::string_view decryptKey, pugi::xml_document* xmlDoc,
                                           const TOnArchiveExtractProgress& onProgress);

  //! The extraction of member fileName from archive bytes (in memory) into the tool's stream;
  //! empty password: none. Raises EArchiveError.
  void ExtractMember(std::string_view archiveBytes, std::string_view fileName,
                     std::string_view password);
  //! The last member extracted (empty after a failure).
  const std::string& Stream() const { return fStream; }

  //! True when the first 255 bytes, read up to a zero byte and lower-cased, hold "xml version".
  static bool LooksLikeXML(std::string_view bytes);

 private:
  //! The member of the zip file archiveName into xmlDoc, afterExtraction run on the tool's
  //! stream before it is read.
  bool ExtractFromFile(std::string_view archiveName, std::string_view fileName,
                       std::string_view password, pugi::xml_document* xmlDoc,
                       const TOnArchiveExtractProgress& onProgress,
                       const std::function<void()>& afterExtraction);
  bool LoadDocument(pugi::xml_document* xmlDoc);
  bool Run(const std::function<void()>& steps, pugi::xml_document* xmlDoc);

  std::string fStream;
  TOnArchiveExtractProgress fOnProgress;
};

//! Extracts as ExtractEncriptedArchiveWithPassword does, between the begin and end callbacks.
bool ExtractXMLFromArchiveResource(std::string_view archiveName, std::string_view resName,
                                   std::string_view fileName, std::string_view password,
                                   std::string_view decryptKey, pugi::xml_document* xmlDoc,
                                   const TOnArchiveExtractNotify& onBegin = {},
                                   const TOnArchiveExtractProgress& onProgress = {},
                                   const TOnArchiveExtractNotify& onEnd = {});

class TCrowdSourceInfo {
 public:
  //! From an element's attributes id, disabled, kept and deferred; a missing one is -1. Raises
  //! std::invalid_argument for an attribute that is not a number.
  explicit TCrowdSourceInfo(pugi::xml_node element);
  int64_t BVAItemID() const { return fBVAItemID; }
  double DisabledPct() const { return fDisabledPct; }
  double KeptPct() const { return fKeptPct; }
  double DeferredPct() const { return fDeferredPct; }

 private:
  int64_t fBVAItemID = -1;
  double fDisabledPct = -1;
  double fKeptPct = -1;
  double fDeferredPct = -1;
};

class TCrowdSourceInfoList {
 public:
  //! The process's list, read on first use from ProgramTempFolder2 + "pellicor.dll".
  static TCrowdSourceInfoList& Instance();
  //! An empty list (tests, and the reading of one).
  TCrowdSourceInfoList() = default;

  //! Empties the list, then reads the library: nothing when it is missing or unreadable.
  void LoadFromLibrary(std::string_view libraryPath);
  //! Appends an entry per child of the root's "values"; an element that does not make one is
  //! skipped.
  void LoadFromDocument(const pugi::xml_document& doc);

  int32_t Count() const { return static_cast<int32_t>(fItems.size()); }
  //! The entry at index; nullptr outside 0 .. Count() - 1.
  const TCrowdSourceInfo* GetItem(int32_t index) const;
  //! The first entry of that item ID, in file order; nullptr when none.
  const TCrowdSourceInfo* GetItemByBVAItemID(int64_t id) const;

 private:
  std::vector<std::unique_ptr<TCrowdSourceInfo>> fItems;
};

//! The member and resource names of the crowd-source data.
inline constexpr std::string_view kCrowdSourceLibrary = "pellicor.dll";
inline constexpr std::string_view kCrowdSourceResource = "STARTUPOPTIMIZERINFO";
inline constexpr std::string_view kCrowdSourceMember = "pellicor.xml";

}  // namespace nimbrel
