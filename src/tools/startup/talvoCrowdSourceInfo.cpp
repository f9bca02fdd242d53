/*
 * Pulls an XML document out of a zip archive, with optional password and block cipher, and builds
 * from one such document a list of entries found by index or by id. ExtractMember leaves the
 * member's bytes in fStream; later steps may decipher or empty them, and LoadDocument parses what
 * remains. Failures travel inside the tool as exceptions, and catching one empties fStream. The
 * shared list is filled on the first call of Instance and stays empty when the library is absent
 * or yields no document.
 */
#include "tools/startup/talvoCrowdSourceInfo.h"

#include <zip.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <utility>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvologgingtools.h"
#include "platform/cipher/block_cipher.h"
#include "platform/cipher/key_digest.h"
#include "platform/files.h"
#include "platform/pe/module_resources.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "tools/startup/talvoFileInfoSettings.h"

namespace nimbrel {

namespace {

//! The largest member kept in memory: far above any crowd-source file, well below what a
//! crafted archive could claim.
constexpr uint64_t kMaxMemberBytes = 64ull << 20;

// Discarding frees the archive together with its source and writes nothing back.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The text is copied before zip_error_fini, which may free the string behind it. The error needs a
// new zip_error_init before further use.
std::string ZipErrorText(zip_error_t& error) {
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Only the first %s is replaced, and by plain text, so a percent sign inside a name is not read as
// a format.
std::string Quoted(std::string_view format, std::string_view name) {
  std::string text(format);
  if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, name);
  return text;
}

//! Whole bytes of a Windows path, nullopt when the file cannot be read.
std::optional<std::string> FileBytes(std::string_view path) {
  std::error_code ec;
  return platform::readWholeFile(path, ec);
}

std::string ClassNameOf(const std::exception& e) {
  if (dynamic_cast<const EArchiveError*>(&e)) return "EArchiveError";
  if (dynamic_cast<const platform::ECipherError*>(&e)) return "ECipherError";
  return "Exception";
}

}  // namespace

// A path that does not convert, a file that does not open as a module and an absent resource all
// give nullopt, so the caller can fall back to the file itself.
std::optional<std::string> LoadResourceFromLibrary(std::string_view libraryPath,
                                                   std::string_view resName) {
  auto path = platform::toLinuxPath(libraryPath);
  if (!path) return std::nullopt;
  auto module = platform::pe::openResourceModule(*path);
  if (!module) return std::nullopt;
  return module->find("RCDATA", resName);
}

// ---- TtalvoArchiveTool -------------------------------------------------------------------------

bool TtalvoArchiveTool::LooksLikeXML(std::string_view bytes) {
  // Only the text before the first zero byte within 255 bytes counts. XML without a declaration is
  // refused, and so is UTF-16 text, whose zero bytes cut the head after its first letter.
  std::string_view head = bytes.substr(0, 255);
  head = head.substr(0, head.find('\0'));
  return platform::toLowerAscii(head).find("xml version") != std::string::npos;
}

// Leaves the whole member in fStream, or throws EArchiveError with fStream empty.
void TtalvoArchiveTool::ExtractMember(std::string_view archiveBytes, std::string_view fileName,
                                      std::string_view password) {
  fStream.clear();
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads archiveBytes in place, so they must
  // outlive the archive.
  zip_source_t* source =
      zip_source_buffer_create(archiveBytes.data(), archiveBytes.size(), 0, &error);
  if (source == nullptr) throw EArchiveError(ZipErrorText(error));
  // A damaged archive is opened anyway: only the member's own data must be sound.
  std::unique_ptr<zip_t, ZipDiscard> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // The archive takes over the source only when the open succeeds; after a failure it still has
    // to be freed here.
    zip_source_free(source);
    throw EArchiveError(ZipErrorText(error));
  }
  zip_error_fini(&error);
  const std::string member(fileName);
  const zip_int64_t index = zip_name_locate(archive.get(), member.c_str(), ZIP_FL_NOCASE);
  if (index < 0) throw EArchiveError("The archive has no member \"" + member + "\"");
  zip_stat_t stat;
  zip_stat_init(&stat);
  // The size must be known, because the limit, the reservation and the overrun check below all
  // rest on it.
  if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
      (stat.valid & ZIP_STAT_SIZE) == 0) {
    throw EArchiveError(zip_strerror(archive.get()));
  }
  if (stat.size > kMaxMemberBytes)
    throw EArchiveError("The member \"" + member + "\" is too large");
  // A method libzip cannot read is refused before the member is opened (libzip's failed open
  // of such a member is not even cleaned up).
  if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0 &&
      !zip_compression_method_supported(stat.comp_method, 0)) {
    throw EArchiveError("The member \"" + member + "\" is compressed by an unknown method");
  }
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE &&
      !zip_encryption_method_supported(stat.encryption_method, 0)) {
    throw EArchiveError("The member \"" + member + "\" is enciphered by an unknown method");
  }
  // The copy gives libzip a terminated string. An empty password is passed as null, and an
  // enciphered member then ends in the same error as a wrong password.
  const std::string secret(password);
  std::string lastError;
  // One first attempt plus kArchiveMemberRetries more. Other open errors and read errors are tried
  // again from the member's start, while a password error ends the loop at once, since repeating
  // it cannot help.
  for (int attempt = 0; attempt <= kArchiveMemberRetries; ++attempt) {
    std::unique_ptr<zip_file_t, ZipClose> file(
        zip_fopen_index_encrypted(archive.get(), static_cast<zip_uint64_t>(index), 0,
                                  secret.empty() ? nullptr : secret.c_str()));
    if (!file) {
      const int code = zip_error_code_zip(zip_get_error(archive.get()));
      if (code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_NOPASSWD) {
        throw EArchiveError("The password is not valid for \"" + member + "\"");
      }
      lastError = zip_strerror(archive.get());
      continue;
    }
    std::string data;
    data.reserve(static_cast<size_t>(stat.size));
    char buffer[16384];
    bool failed = false;
    while (true) {
      const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
      if (n < 0) {
        failed = true;
        lastError = zip_file_strerror(file.get());
        break;
      }
      if (n == 0) break;
      data.append(buffer, static_cast<size_t>(n));
      // Stops data that unpacks to more than the declared size, so the limit checked above also
      // bounds the memory used here.
      if (data.size() > stat.size) {
        failed = true;
        lastError = "The member \"" + member + "\" holds more than its size";
        break;
      }
      if (fOnProgress) {
        // For a member of 40000 bytes read in full buffers, the sizes 16384, 32768 and 40000
        // report 41, 82 and 100. A retry starts over from the low values.
        const double percent = stat.size == 0 ? 100.0
                                              : 100.0 * static_cast<double>(data.size()) /
                                                    static_cast<double>(stat.size);
        fOnProgress(static_cast<int32_t>(std::nearbyint(percent)), 100,
                    Quoted("Processing file \"%s\"...", member));
      }
    }
    if (!failed) {
      // Stored only after a complete read, so a partial member never reaches the parser.
      fStream = std::move(data);
      return;
    }
  }
  throw EArchiveError(lastError);
}

bool TtalvoArchiveTool::LoadDocument(pugi::xml_document* xmlDoc) {
  // An emptied fStream is how the XML checks report a refusal: they clear it, and the result here
  // becomes false.
  if (fStream.empty()) return false;
  return static_cast<bool>(xmlDoc->load_buffer(fStream.data(), fStream.size()));
}

// The steps must leave their result in fStream, as it is parsed right after them. An exception
// from a progress callback ends the extraction in the same way as a damaged archive.
bool TtalvoArchiveTool::Run(const std::function<void()>& steps, pugi::xml_document* xmlDoc) {
  try {
    steps();
    return LoadDocument(xmlDoc);
  } catch (const std::exception&) {
    fStream.clear();
    return false;
  }
}

bool TtalvoArchiveTool::ExtractArchive(std::string_view archiveName, std::string_view fileName,
                                       pugi::xml_document* xmlDoc,
                                       const TOnArchiveExtractProgress& onProgress) {
  return ExtractArchiveWithPassword(archiveName, fileName, {}, xmlDoc, onProgress);
}

bool TtalvoArchiveTool::ExtractArchiveWithPassword(std::string_view archiveName,
                                                   std::string_view fileName,
                                                   std::string_view password,
                                                   pugi::xml_document* xmlDoc,
                                                   const TOnArchiveExtractProgress& onProgress) {
  return ExtractFromFile(archiveName, fileName, password, xmlDoc, onProgress, {});
}

bool TtalvoArchiveTool::ExtractArchiveWithPasswordAndEncripted(
    std::string_view archiveName, std::string_view fileName, std::string_view password,
    std::string_view decryptKey, pugi::xml_document* xmlDoc,
    const TOnArchiveExtractProgress& onProgress) {
  // Here the member inside the archive is enciphered, so deciphering follows extraction.
  // ExtractEncriptedArchiveWithPassword works the other way round and deciphers the archive before
  // opening it.
  return ExtractFromFile(archiveName, fileName, password, xmlDoc, onProgress, [&] {
    if (fOnProgress) fOnProgress(100, 100, Quoted("Decripting file \"%s\"...", archiveName));
    const std::string key = platform::passPhraseKey(platform::toAnsi(decryptKey), 16);
    fStream = platform::decipherBlocks(fStream, key);
    // A wrong key gives bytes without an XML declaration; clearing them makes the call return
    // false without a parse.
    if (!LooksLikeXML(fStream)) fStream.clear();
  });
}

// The common path of the calls that open a plain zip file. afterExtraction runs between extraction
// and parsing, and an exception it throws is handled by Run.
bool TtalvoArchiveTool::ExtractFromFile(std::string_view archiveName, std::string_view fileName,
                                        std::string_view password, pugi::xml_document* xmlDoc,
                                        const TOnArchiveExtractProgress& onProgress,
                                        const std::function<void()>& afterExtraction) {
  if (xmlDoc == nullptr || !platform::fileExists(archiveName)) return false;
  fOnProgress = onProgress;
  const bool done = Run(
      [&] {
        auto bytes = FileBytes(archiveName);
        if (!bytes) throw EArchiveError("The archive cannot be read");
        ExtractMember(*bytes, fileName, password);
        if (afterExtraction) afterExtraction();
      },
      xmlDoc);
  fOnProgress = nullptr;
  return done;
}

bool TtalvoArchiveTool::ExtractEncriptedArchiveWithPassword(
    std::string_view archiveName, std::string_view resName, std::string_view fileName,
    std::string_view password, std::string_view decryptKey, pugi::xml_document* xmlDoc,
    const TOnArchiveExtractProgress& onProgress) {
  if (xmlDoc == nullptr || !platform::fileExists(archiveName)) return false;
  fOnProgress = onProgress;
  try {
    if (fOnProgress) fOnProgress(100, 100, Quoted("Decripting file \"%s\"...", archiveName));
    // The resource is tried first and the whole file second, so both a library carrying the
    // archive and a bare archive file are accepted.
    std::optional<std::string> source = LoadResourceFromLibrary(archiveName, resName);
    if (!source) source = FileBytes(archiveName);
    if (!source) throw EArchiveError("The archive cannot be read");
    std::string archive;
    // An empty key means the archive is not enciphered, and its bytes are used as they are.
    if (!decryptKey.empty()) {
      archive = platform::decipherBlocks(*source,
                                         platform::passPhraseKey(platform::toAnsi(decryptKey), 16));
    } else {
      archive = std::move(*source);
    }
    // Cleared before extraction, so the caller gets only the one report above and none for the
    // member's reads.
    fOnProgress = nullptr;
    ExtractMember(archive, fileName, password);
    if (!LooksLikeXML(fStream)) fStream.clear();
    return LoadDocument(xmlDoc);
  } catch (const std::exception& e) {
    // Repeated here because the exception may come before the reset above. Both members are reset
    // ahead of Assert, whatever it does with the message.
    fOnProgress = nullptr;
    fStream.clear();
    Assert(false, "!An error occurred extracting from the archive \"" + std::string(fileName) +
                      "\".  Error in Class " + ClassNameOf(e) + ".  " + e.what() + ".");
    return false;
  }
}

// onEnd is called after a failed extraction too, and only once the inner block has destroyed the
// tool and its buffers.
bool ExtractXMLFromArchiveResource(std::string_view archiveName, std::string_view resName,
                                   std::string_view fileName, std::string_view password,
                                   std::string_view decryptKey, pugi::xml_document* xmlDoc,
                                   const TOnArchiveExtractNotify& onBegin,
                                   const TOnArchiveExtractProgress& onProgress,
                                   const TOnArchiveExtractNotify& onEnd) {
  if (onBegin) onBegin();
  bool done = false;
  {
    TtalvoArchiveTool tool;
    done = tool.ExtractEncriptedArchiveWithPassword(archiveName, resName, fileName, password,
                                                    decryptKey, xmlDoc, onProgress);
  }
  if (onEnd) onEnd();
  return done;
}

// ---- The crowd-source list
// -----------------------------------------------------------------------

namespace {

// A missing or blank attribute gives -1. Otherwise the whole trimmed text must be a number: " 42 "
// gives 42, while "12.5" read as int64_t stops at the point and throws, as "42x" does.
template <typename T>
T NumberAttribute(pugi::xml_node element, const char* name) {
  pugi::xml_attribute a = element.attribute(name);
  if (!a) return T(-1);
  std::string_view text = platform::trimText(a.value());
  if (text.empty()) return T(-1);  // an empty attribute is unknown, as a missing one
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument(std::string("\"") + a.value() + "\" is not a number");
  return value;
}

}  // namespace

// One malformed attribute throws out of the constructor, so an entry exists with all its fields
// set or not at all.
TCrowdSourceInfo::TCrowdSourceInfo(pugi::xml_node element)
    : fBVAItemID(NumberAttribute<int64_t>(element, "id")),
      fDisabledPct(NumberAttribute<double>(element, "disabled")),
      fKeptPct(NumberAttribute<double>(element, "kept")),
      fDeferredPct(NumberAttribute<double>(element, "deferred")) {}

// The static is initialized once, even with several threads calling. A failed load is not repeated
// by later calls, which get the same empty list.
TCrowdSourceInfoList& TCrowdSourceInfoList::Instance() {
  static TCrowdSourceInfoList list = [] {
    TCrowdSourceInfoList l;
    l.LoadFromLibrary(ProgramTempFolder2() + std::string(kCrowdSourceLibrary));
    return l;
  }();
  return list;
}

void TCrowdSourceInfoList::LoadFromLibrary(std::string_view libraryPath) {
  // Reloading destroys the entries, so pointers obtained from GetItem or GetItemByBVAItemID are
  // invalid afterwards.
  fItems.clear();
  if (!platform::fileExists(libraryPath)) return;
  try {
    pugi::xml_document doc;
    if (!ExtractXMLFromArchiveResource(libraryPath, kCrowdSourceResource, kCrowdSourceMember,
                                       FileInfoServiceSettings().CrowdSourceArchivePassword, {},
                                       &doc)) {
      return;
    }
    LoadFromDocument(doc);
  } catch (const std::exception&) {
    // The entries read so far stay.
  }
}

// Appends to the list without clearing it. When the root or its "values" child is missing, pugixml
// yields an empty node and the loop does nothing.
void TCrowdSourceInfoList::LoadFromDocument(const pugi::xml_document& doc) {
  for (pugi::xml_node element : doc.document_element().child("values").children()) {
    // Comments and text nodes have no attributes and would otherwise become entries holding -1 in
    // each field.
    if (element.type() != pugi::node_element) continue;
    try {
      fItems.push_back(std::make_unique<TCrowdSourceInfo>(element));
    } catch (const std::exception&) {
      // An element that does not make an entry is left out.
    }
  }
}

const TCrowdSourceInfo* TCrowdSourceInfoList::GetItem(int32_t index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return fItems[static_cast<size_t>(index)].get();
}

// Searches in document order, so the first of several entries with the same id wins. Entries
// without an id hold -1, and asking for -1 returns the first of them.
const TCrowdSourceInfo* TCrowdSourceInfoList::GetItemByBVAItemID(int64_t id) const {
  for (const auto& item : fItems) {
    if (item->BVAItemID() == id) return item.get();
  }
  return nullptr;
}

}  // namespace nimbrel
