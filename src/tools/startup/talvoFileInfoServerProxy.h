// The client of the maker's file-information service. TFileInfoServerProxy takes a query of the
// startup optimizer (one element per startup program, with its file name and path), splits it
// into the programs its cache already knows (sent by ID and version) and those it does not (sent
// by file name and folder), posts the request enciphered to the service on a thread of its own,
// merges the reply (entries to add, change and delete) into the cache, keeps the cache
// enciphered in the file gullimer.dll of the data folder, and hands the whole cache, as an
// answer XML, to the caller.
//
//   Request   <Request><ProductInfo><Product Version ID/><Brand ID/></ProductInfo>
//               <FileInfoItems [Version]><FileInfoItem ID Version/>...</FileInfoItems>
//               <UnknownItems><UnknownItem><Command/><Path/></UnknownItem>...</UnknownItems>
//             </Request>
//   Reply     <any><FileInfoItems [Version]><Add|Chg|Del><any ID Name Status Version>
//               <FileName/><Description/><FolderList><any>folder</any>...</FolderList>
//             </any>...</Add|Chg|Del>...</FileInfoItems></any>
//   Cache     <Response><FileInfoItems [Version]><FileInfoItem ID Name Status Version>
//               <FileName/><Description/><FoldersList><FolderItem/>...</FoldersList>
//             </FileInfoItem>...</FileInfoItems></Response>
//   Answer    <Items Count><Item><Name/><FileName/><Description/><MD5/><id/><StatusID/><Hash/>
//               <MemAddress/><FoldersList><FolderItem/>...</FoldersList></Item>...</Items>
//
// Every query ends: with the answer, or with the reason it failed (the request could not be
// built, no connection, a time-out, an HTTP status other than 2xx, a reply that cannot be
// deciphered or is not well-formed XML). Both reach the caller on the service thread; a caller
// that touches main-thread state hands them over itself. The cache is guarded by a lock, so
// overlapping queries merge one after the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pugixml.hpp>

namespace nimbrel {

//! The callback through which a query's outcome arrives.
class IFileInfoInterface {
 public:
  virtual ~IFileInfoInterface() = default;
  virtual void OnFileInfoAnswer(const std::string& xml) = 0;
  virtual void OnFileInfoError(const std::string& message) = 0;
};

//! The text a request raises when it cannot be built.
inline constexpr const char* kFileInfoRequestFailed = "Unable to create a file info server request";
//! The text a failed answer formatting reports.
inline constexpr const char* kFileInfoAnswerFailed = "Unable to format response to file info query";
//! The cache file's name in the data folder.
inline constexpr std::string_view kFileInfoCacheFileName = "gullimer.dll";

//! The text with its environment variables expanded (the machine's user); empty when the result
//! would be longer than 2047 characters.
std::string ExpandSystemRoot(std::string_view text);

//! A file or folder name in the form the lookups compare: upper-cased as Windows folds names,
//! beyond ASCII too ("Ä" and "ä", "Д" and "д" are the same letter).
std::string FoldFileName(std::string_view name);

//! The cache lookup's and the answer matching's folder rule for one listed folder: true when
//! the folder, expanded, with a trailing backslash and compared without regard to case, is
//! foldedFolder (FoldFileName, ending with a backslash). On 64-bit Windows a folder written
//! with "%programfiles%" (else "%commonprogramfiles%") is also tried as the 64-bit folder
//! ("%programw6432%", "%commonprogramw6432%").
bool FileInfoFolderMatches(std::string_view listedFolder, std::string_view foldedFolder,
                           bool windows64);

class TFileInfoServerProxy final : public IFileInfoInterface {
 public:
  //! The one proxy of the process; the first call's arguments make it (the data folder below
  //! the common data folder is created), later calls ignore theirs.
  static TFileInfoServerProxy& Instance(const std::string& applicationPath,
                                        const std::string& productID, const std::string& brandID,
                                        const std::string& dataFolder);
  //! A proxy of its own (tests and benchmarks); cacheFolder is a Windows folder.
  TFileInfoServerProxy(std::string applicationPath, std::string productID, std::string brandID,
                       std::string cacheFolder);
  ~TFileInfoServerProxy() override;
  TFileInfoServerProxy(const TFileInfoServerProxy&) = delete;
  TFileInfoServerProxy& operator=(const TFileInfoServerProxy&) = delete;

  //! Starts a query; the outcome arrives later through intf, on the service thread (the query
  //! keeps intf until then). Raises kFileInfoRequestFailed when the request cannot be built: no
  //! thread starts, and QueryComplete stays false (that query never completes).
  void GetFileInfoXml(std::shared_ptr<IFileInfoInterface> intf, const std::string& fileInfoXml);
  //! True once the service thread of the last query has ended.
  bool QueryComplete() const { return fQueryComplete.load(); }
  //! Ends every running query (their callers hear nothing more) and waits for the threads.
  void CancelQueries();

  // The steps of a query, each also on its own.
  //! The request for a query (declaration line and XML). Raises kFileInfoRequestFailed.
  std::string BuildFileInfoRequest(const std::string& fileInfoXml);
  //! The reply merged into the cache file's content; the new cache XML. Raises for a reply that
  //! is not well-formed XML.
  std::string ParseFileInfoResponse(const std::string& reply);
  //! The answer XML of a cache XML; empty when it has no FileInfoItems. Raises
  //! kFileInfoAnswerFailed.
  static std::string FormatFileInfoAnswer(const std::string& cacheXml);
  //! The merge of a reply into a cache document (the cache's root is Response).
  static void MergeReply(pugi::xml_document& cache, const std::string& reply);
  //! False (text empty) without a cache file; otherwise the deciphered content, empty when it
  //! cannot be deciphered.
  bool LoadFileInfoCache(std::string& text);
  //! Writes the cache enciphered, replacing the file atomically. Raises when it cannot.
  void SaveFileInfoCache(const std::string& text);
  //! The cache file (a Windows path).
  std::string CacheFileName() const { return fDynPath + std::string(kFileInfoCacheFileName); }

  //! Finds a query item in a cache document: its ID and Version.
  static bool FindCachedFileInfo(const pugi::xml_document& cache, pugi::xml_node queryItem,
                                 int64_t& id, int64_t& version);
  //! The trimmed FileName and Path of a query item; with folderOnly the path's folder with a
  //! trailing backslash.
  static void GetQueryItemFileNameAndPath(pugi::xml_node queryItem, bool folderOnly,
                                          std::string& fileName, std::string& path);

  // IFileInfoInterface: the service thread's side. A reply is merged, saved and answered to the
  // caller of the last query; a failure is passed on to it.
  void OnFileInfoAnswer(const std::string& xml) override;
  void OnFileInfoError(const std::string& message) override;

 private:
  struct Query;
  void Execute(Query& query);
  void HandleReply(IFileInfoInterface* caller, const std::string& reply);
  std::shared_ptr<IFileInfoInterface> LastCaller();
  void JoinFinished(bool all);

  std::shared_ptr<IFileInfoInterface> fIntf;  // the caller of the last query
  std::string fileInfo;
  std::string fBrandID;
  std::string fDynPath;
  std::string fAppPath;
  std::string fProductID;
  std::atomic<bool> fQueryComplete{true};

  std::mutex fCacheLock;  // the cache file and its merges
  std::mutex fQueriesLock;
  std::vector<std::unique_ptr<Query>> fQueries;
};

}  // namespace nimbrel
