/*
 * Asks a web service about programs and keeps its replies merged in an enciphered cache file. A
 * query is first turned into a request on the caller's thread, using the cache to separate known
 * from unknown programs; a thread per query then enciphers and posts it, deciphers the reply,
 * merges it into the cache, saves that and hands the formatted answer to the callback. Callbacks
 * for these queries therefore run on worker threads. fQueriesLock guards the list of queries and
 * the latest caller, while fCacheLock keeps the load, merge and save of one reply together.
 * Destruction cancels the queries and waits for their threads.
 */
#include "tools/startup/talvoFileInfoServerProxy.h"

#include <charconv>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helpers/talvoCryptTools.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/downloads/http_client.h"
#include "platform/files.h"
#include "platform/pe/pe_image.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "tools/startup/talvoFileInfoSettings.h"

namespace nimbrel {

namespace {

using platform::trimText;

// Put in front of requests and answers by hand, because documentText saves without a declaration.
// The cache text goes without one.
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";
constexpr unsigned kRaw = pugi::format_raw | pugi::format_no_declaration;

std::string documentText(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", kRaw);
  return out.str();
}

//! An attribute or text read as an integer: 0 when it is not one.
int64_t toInteger(std::string_view text) {
  text = trimText(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text has to be the number: "12" gives 12, while "12a", an empty text and a
  // value beyond 64 bits give 0.
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

std::string withBackslash(std::string text) {
  // A text that already ends in a backslash stays as it is; an empty one becomes a single
  // backslash.
  if (text.empty() || text.back() != '\\') text += '\\';
  return text;
}

//! The folder part of a path: up to and including the last "\" or ":".
std::string folderOf(std::string_view path) {
  // "C:\Tools\a.exe" gives "C:\Tools\", and "C:a.exe" gives "C:". A bare file name has no folder
  // part and gives an empty text.
  size_t at = path.find_last_of("\\:");
  return at == std::string_view::npos ? std::string() : std::string(path.substr(0, at + 1));
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // cannot make the loop endless.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

//! The "FileVersion" text of a program file's version resource; empty when it has none.
std::string FileVersionOf(const std::string& fileName) {
  // Each step can fail by itself: a path that cannot be mapped, a file that is no PE image, or an
  // image without version data. BuildFileInfoRequest puts the program's own version in place of
  // the empty text.
  auto path = platform::toLinuxPath(fileName);
  if (!path) return {};
  auto image = platform::pe::PeImage::parseFile(*path);
  if (!image) return {};
  auto info = image->versionInfo();
  if (!info) return {};
  return info->value("FileVersion").value_or("");
}

bool LoadXml(pugi::xml_document& doc, std::string_view text) {
  // pugixml reports a text without a root element as a failure, so an empty text answers false.
  // Code that accepts an empty cache has to test for that before calling.
  return doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
}

//! Copies the folders of a reply entry's FolderList into a fresh FoldersList of the cache entry.
void CopyFolders(pugi::xml_node from, pugi::xml_node to) {
  for (pugi::xml_node folder : from.children()) {
    if (folder.type() != pugi::node_element) continue;
    to.append_child("FolderItem").text().set(folder.child_value());
  }
}

pugi::xml_node FindByID(pugi::xml_node items, int64_t id) {
  // A linear search that gives the first match, or a null node when there is none. Entries without
  // an ID attribute are passed over, so they do not match an ID of 0.
  for (pugi::xml_node item : items.children("FileInfoItem")) {
    pugi::xml_attribute a = item.attribute("ID");
    if (a && toInteger(a.value()) == id) return item;
  }
  return {};
}

void AddReplyItems(pugi::xml_node items, pugi::xml_node group) {
  for (pugi::xml_node entry : group.children()) {
    if (entry.type() != pugi::node_element) continue;
    pugi::xml_attribute idAttr = entry.attribute("ID");
    // An ID that is already cached is left untouched; new values for it have to arrive in a Chg
    // group. An entry without an ID is looked up as 0.
    if (FindByID(items, idAttr ? toInteger(idAttr.value()) : 0)) continue;
    pugi::xml_node item = items.append_child("FileInfoItem");
    for (const char* name : {"ID", "Name", "Status", "Version"}) {
      // Only attributes the entry has are copied, so a missing Version stays missing and
      // FindInIndex can tell it from a version of 0.
      if (pugi::xml_attribute a = entry.attribute(name)) item.append_attribute(name) = a.value();
    }
    for (const char* name : {"FileName", "Description"}) {
      if (pugi::xml_node child = entry.child(name))
        item.append_child(name).text().set(child.child_value());
    }
    if (pugi::xml_node folders = entry.child("FolderList"))
      CopyFolders(folders, item.append_child("FoldersList"));
  }
}

void ChangeReplyItems(pugi::xml_node items, pugi::xml_node group) {
  for (pugi::xml_node entry : group.children()) {
    if (entry.type() != pugi::node_element) continue;
    pugi::xml_attribute idAttr = entry.attribute("ID");
    if (!idAttr) continue;
    pugi::xml_node item = FindByID(items, toInteger(idAttr.value()));
    // A change for an ID that is not cached is dropped, not added.
    if (!item) continue;
    for (const char* name : {"Name", "Status", "Version"}) {
      pugi::xml_attribute a = entry.attribute(name);
      // Parts the entry does not mention keep their cached value: an entry with only ID and Status
      // changes nothing but the status.
      if (!a) continue;
      pugi::xml_attribute target = item.attribute(name);
      if (!target) target = item.append_attribute(name);
      target = a.value();
    }
    for (const char* name : {"FileName", "Description"}) {
      pugi::xml_node child = entry.child(name);
      if (!child) continue;
      pugi::xml_node target = item.child(name);
      if (!target) target = item.append_child(name);
      target.text().set(child.child_value());
    }
    // The folder list is replaced as a whole. With A and B cached and C in the reply, only C
    // remains; without emptying the old list first, all three would. An entry without a FolderList
    // leaves the cached folders alone.
    if (pugi::xml_node folders = entry.child("FolderList")) {
      pugi::xml_node target = item.child("FoldersList");
      if (target) {
        while (target.first_child()) target.remove_child(target.first_child());
      } else {
        target = item.append_child("FoldersList");
      }
      CopyFolders(folders, target);
    }
  }
}

void DeleteReplyItems(pugi::xml_node items, pugi::xml_node group) {
  for (pugi::xml_node entry : group.children()) {
    if (entry.type() != pugi::node_element) continue;
    pugi::xml_attribute idAttr = entry.attribute("ID");
    if (!idAttr) continue;
    // The loop runs over the reply's group, so removing a node from the cache's items does not
    // disturb it.
    if (pugi::xml_node item = FindByID(items, toInteger(idAttr.value()))) items.remove_child(item);
  }
}

}  // namespace

// ---- Folders ---------------------------------------------------------------------------------

std::string ExpandSystemRoot(std::string_view text) {
  std::string expanded = ExpandEnvironmentVars(text);
  // An expansion of more than 2047 bytes counts as failed and gives an empty text.
  if (expanded.size() > 2047) return {};
  return expanded;
}

// Comparisons of names and folders ignore case by folding both sides to upper case; a key or
// folder that skips this does not match reliably.
std::string FoldFileName(std::string_view name) { return platform::toUpper(name); }

bool FileInfoFolderMatches(std::string_view listedFolder, std::string_view foldedFolder,
                           bool windows64) {
  const std::string folder(trimText(listedFolder));
  // The given folder must already be folded and end in a backslash, since only the listed one is
  // brought into that form here.
  if (withBackslash(FoldFileName(ExpandSystemRoot(folder))) == foldedFolder) return true;
  if (!windows64) return false;
  // The second try is for 64-bit Windows, where %ProgramFiles% may expand to "C:\Program Files
  // (x86)". For a program in "C:\Program Files\Abc\" the first comparison then fails, and the one
  // with %ProgramW6432% matches. The text is folded before the search so that the variable is
  // found in any spelling of its case.
  std::string folded = FoldFileName(folder);
  if (folded.find("%PROGRAMFILES%") != std::string::npos) {
    folded = replaceAll(std::move(folded), "%PROGRAMFILES%", "%PROGRAMW6432%");
  } else if (folded.find("%COMMONPROGRAMFILES%") != std::string::npos) {
    folded = replaceAll(std::move(folded), "%COMMONPROGRAMFILES%", "%COMMONPROGRAMW6432%");
  } else {
    return false;
  }
  return withBackslash(FoldFileName(ExpandSystemRoot(folded))) == foldedFolder;
}

// ---- The proxy -------------------------------------------------------------------------------

struct TFileInfoServerProxy::Query {
  std::string request;
  // Shared ownership keeps the callback alive while Execute works with a plain pointer to it.
  std::shared_ptr<IFileInfoInterface> caller;
  // Set by CancelQueries and read by the worker, also in the middle of the HTTP request.
  std::atomic<bool> cancelled{false};
  // Set as the worker's last step under fQueriesLock; from then on joining the thread takes no
  // noticeable wait.
  std::atomic<bool> finished{false};
  bool last = true;  // guarded by fQueriesLock: the proxy's latest query
  std::thread thread;
};

TFileInfoServerProxy& TFileInfoServerProxy::Instance(const std::string& applicationPath,
                                                     const std::string& productID,
                                                     const std::string& brandID,
                                                     const std::string& dataFolder) {
  // A function-local static: the first call creates the proxy with its arguments, and the
  // arguments of later calls are ignored.
  static TFileInfoServerProxy proxy(applicationPath, productID, brandID,
                                    withBackslash(GetCommonDataFolder()) + dataFolder);
  return proxy;
}

TFileInfoServerProxy::TFileInfoServerProxy(std::string applicationPath, std::string productID,
                                           std::string brandID, std::string cacheFolder)
    : fBrandID(std::move(brandID)),
      fDynPath(withBackslash(std::move(cacheFolder))),
      fAppPath(std::move(applicationPath)),
      fProductID(std::move(productID)) {
  // A failure is not reported here; it shows when SaveFileInfoCache cannot write its file.
  if (!platform::directoryExists(fDynPath)) (void)platform::createDirectories(fDynPath);
}

// The workers use this object's members, so they have to end before the members go. Destroying a
// std::thread that is still joinable would also terminate the process.
TFileInfoServerProxy::~TFileInfoServerProxy() { CancelQueries(); }

void TFileInfoServerProxy::GetFileInfoXml(std::shared_ptr<IFileInfoInterface> intf,
                                          const std::string& fileInfoXml) {
  // Clears away the threads of finished queries without waiting for running ones. A callback may
  // therefore start a new query: its own query is not marked finished yet and is not joined here.
  JoinFinished(false);
  std::string request;
  {
    std::lock_guard lock(fQueriesLock);
    fIntf = intf;
    fileInfo = fileInfoXml;
  }
  fQueryComplete = false;
  // A request that cannot be built raises to the caller: no query runs, and none completed.
  request = BuildFileInfoRequest(fileInfoXml);
  auto query = std::make_unique<Query>();
  query->request = std::move(request);
  query->caller = std::move(intf);
  // Taken before the unique_ptr moves into the list. The Query itself stays at its address on the
  // heap, so the thread's pointer remains valid until the query is joined and released.
  Query* q = query.get();
  // Held until the query is in the list. The worker needs the same lock for its last step, so it
  // cannot mark itself finished before then.
  std::lock_guard lock(fQueriesLock);
  // Only the newest query may report completion; an older one that ends late must not set
  // fQueryComplete while the newer still runs.
  for (auto& older : fQueries) older->last = false;
  q->thread = std::thread([this, q] { Execute(*q); });
  fQueries.push_back(std::move(query));
}

void TFileInfoServerProxy::CancelQueries() {
  std::vector<std::unique_ptr<Query>> queries;
  {
    std::lock_guard lock(fQueriesLock);
    // The list is taken over under the lock, but the joins happen without it: each worker takes
    // fQueriesLock at its end, and joining while holding it would deadlock.
    queries.swap(fQueries);
    fIntf = nullptr;
  }
  // All flags are set before the first join, so the queries wind down side by side and not one
  // after another. Since a thread cannot join itself, this method must not be called from a
  // callback that runs on a worker.
  for (auto& q : queries) q->cancelled = true;
  for (auto& q : queries) {
    if (q->thread.joinable()) q->thread.join();
  }
  fQueryComplete = true;
}

void TFileInfoServerProxy::JoinFinished(bool all) {
  std::vector<std::unique_ptr<Query>> done;
  {
    std::lock_guard lock(fQueriesLock);
    for (auto it = fQueries.begin(); it != fQueries.end();) {
      if (all || (*it)->finished) {
        // Finished queries are moved out under the lock and joined after it is released, as in
        // CancelQueries.
        done.push_back(std::move(*it));
        it = fQueries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& q : done) {
    if (q->thread.joinable()) q->thread.join();
  }
}

void TFileInfoServerProxy::Execute(Query& query) {
  IFileInfoInterface* caller = query.caller.get();
  auto fail = [&](const std::string& message) {
    // A cancelled query stays silent: its caller gets neither an error nor an answer for a request
    // that was broken off.
    if (caller && !query.cancelled) caller->OnFileInfoError(message);
  };
  // Without a caller nobody would receive the answer, so nothing is sent and the query only
  // completes.
  if (caller != nullptr) {
    const TFileInfoServiceSettings settings = FileInfoServiceSettings();
    const std::string url = FileInfoServiceURL(settings);
    std::string reply;
    bool received = false;
    try {
      // Raised inside the try block so that a missing address reaches the caller the same way as a
      // network failure.
      if (url.empty()) throw std::runtime_error("no address of the service is set");
      std::string body;
      EncryptTextAnsi(query.request, settings.PassPhrase, body);
      platform::http::RequestOptions options;
      options.method = "POST";
      options.connectTimeout = settings.Timeout;
      options.readTimeout = settings.Timeout;
      options.totalTimeout = settings.Timeout;
      // The reference stays valid because a Query is released only after its thread has been
      // joined.
      options.cancelled = [&query] { return query.cancelled.load(); };
      platform::http::Response response = platform::http::request(url, body, options);
      // Any status from 200 to 299 is accepted; 304 or 404, for example, becomes an error message
      // with the number.
      if (response.status < 200 || response.status > 299) {
        throw std::runtime_error("the service answered with HTTP status " +
                                 std::to_string(response.status));
      }
      try {
        DecryptTextAnsi(response.body, settings.PassPhrase, reply);
      } catch (const std::exception& e) {
        // Caught separately so that the message tells a reply that cannot be deciphered from a
        // failed transfer.
        throw std::runtime_error(std::string("the reply could not be deciphered (") + e.what() +
                                 ")");
      }
      received = true;
    } catch (const std::exception& e) {
      fail(e.what());
    }
    // Outside the try block, because HandleReply reports its own failures to the caller. The flag
    // is checked again since the query may have been cancelled after the reply arrived.
    if (received && !query.cancelled) HandleReply(caller, reply);
  }
  std::lock_guard lock(fQueriesLock);
  // The last flag is read under the lock that GetFileInfoXml holds when it clears it.
  if (query.last) fQueryComplete = true;
  query.finished = true;
}

void TFileInfoServerProxy::HandleReply(IFileInfoInterface* caller, const std::string& reply) {
  std::string answer;
  try {
    {
      // One lock spans load, merge and save. Otherwise two replies could start from the same cache
      // text, and the later save would lose the changes of the earlier one.
      std::lock_guard lock(fCacheLock);
      std::string cache = ParseFileInfoResponse(reply);
      // Saved before the answer is formatted, so the merged data stays on disk even when
      // formatting fails.
      SaveFileInfoCache(cache);
      answer = FormatFileInfoAnswer(cache);
    }
  } catch (const std::exception& e) {
    if (caller) caller->OnFileInfoError(e.what());
    return;
  }
  // The cache lock is already released, so a slow callback does not hold up the replies of other
  // queries.
  if (caller) caller->OnFileInfoAnswer(answer);
}

std::shared_ptr<IFileInfoInterface> TFileInfoServerProxy::LastCaller() {
  // The copy is made under the lock, and its share of ownership keeps the callback alive after the
  // lock is gone.
  std::lock_guard lock(fQueriesLock);
  return fIntf;
}

void TFileInfoServerProxy::OnFileInfoAnswer(const std::string& xml) {
  // The text is taken as an already deciphered reply and merged like one from the service. The
  // temporary pointer lives until the end of this statement, which covers the whole call.
  HandleReply(LastCaller().get(), xml);
}

void TFileInfoServerProxy::OnFileInfoError(const std::string& message) {
  if (auto caller = LastCaller()) caller->OnFileInfoError(message);
}

// ---- Request ---------------------------------------------------------------------------------

void TFileInfoServerProxy::GetQueryItemFileNameAndPath(pugi::xml_node queryItem, bool folderOnly,
                                                       std::string& fileName, std::string& path) {
  fileName = std::string(trimText(queryItem.child("FileName").child_value()));
  path = std::string(trimText(queryItem.child("Path").child_value()));
  // Everything behind the last separator is dropped, so a folder has to be given with its closing
  // backslash: "C:\Tools\a.exe" gives "C:\Tools\", but "C:\Tools" gives "C:\".
  if (folderOnly) path = withBackslash(folderOf(path));
}

namespace {

//! The cache entries of each folded file name, in the cache's order.
using CacheIndex = std::unordered_map<std::string, std::vector<pugi::xml_node>>;

CacheIndex IndexCache(const pugi::xml_document& cache) {
  // Built in one pass, so that each program of a query costs a hash lookup and not a walk through
  // the cache. The nodes are handles into the cache document, which has to outlive the index.
  CacheIndex index;
  for (pugi::xml_node item :
       cache.document_element().child("FileInfoItems").children("FileInfoItem")) {
    if (pugi::xml_node name = item.child("FileName"))
      index[FoldFileName(trimText(name.child_value()))].push_back(item);
  }
  return index;
}

//! The first entry of a file name that lists the folder (and has an ID and a Version).
bool FindInIndex(const CacheIndex& index, pugi::xml_node queryItem, bool windows64, int64_t& id,
                 int64_t& version) {
  std::string fileName;
  std::string folder;
  TFileInfoServerProxy::GetQueryItemFileNameAndPath(queryItem, true, fileName, folder);
  if (fileName.empty() || folder.empty()) return false;
  auto named = index.find(FoldFileName(fileName));
  if (named == index.end()) return false;
  const std::string foldedFolder = FoldFileName(folder);
  // Several entries can share a file name and differ in their folders, so the folder decides among
  // them.
  for (pugi::xml_node item : named->second) {
    pugi::xml_attribute idAttr = item.attribute("ID");
    pugi::xml_attribute versionAttr = item.attribute("Version");
    for (pugi::xml_node f : item.child("FoldersList").children()) {
      if (f.type() != pugi::node_element) continue;
      if (!FileInfoFolderMatches(f.child_value(), foldedFolder, windows64)) continue;
      // An entry that cannot be named by ID and version is passed over. If no other entry fits,
      // BuildFileInfoRequest sends the program as unknown.
      if (!idAttr || !versionAttr) continue;
      id = toInteger(idAttr.value());
      version = toInteger(versionAttr.value());
      return true;
    }
  }
  return false;
}

}  // namespace

bool TFileInfoServerProxy::FindCachedFileInfo(const pugi::xml_document& cache,
                                              pugi::xml_node queryItem, int64_t& id,
                                              int64_t& version) {
  // Indexes the whole cache on each call. For many programs it is cheaper to build the index once,
  // as BuildFileInfoRequest does.
  return FindInIndex(IndexCache(cache), queryItem, IsWindows64Bit(), id, version);
}

std::string TFileInfoServerProxy::BuildFileInfoRequest(const std::string& fileInfoXml) {
  try {
    pugi::xml_document cache;
    std::string cacheText;
    std::string cacheVersion;
    // A cache that is missing or cannot be deciphered leaves the document empty: no cache version
    // is sent, and each program counts as unknown. A text that was deciphered but is no XML makes
    // the request fail.
    if (LoadFileInfoCache(cacheText) && !cacheText.empty()) {
      if (!LoadXml(cache, cacheText)) throw std::runtime_error("cache");
      cacheVersion = cache.document_element().child("FileInfoItems").attribute("Version").value();
    }
    pugi::xml_document query;
    if (!LoadXml(query, fileInfoXml)) throw std::runtime_error("query");

    pugi::xml_document doc;
    pugi::xml_node request = doc.append_child("Request");
    pugi::xml_node info = request.append_child("ProductInfo");
    pugi::xml_node product = info.append_child("Product");
    std::string version = FileVersionOf(fAppPath);
    // The program file of this build carries no Windows version resource: its own version
    // stands in for it.
    if (version.empty()) version = NIMBREL_PROGRAM_VERSION;
    product.append_attribute("Version") = version.c_str();
    product.append_attribute("ID") = fProductID.c_str();
    info.append_child("Brand").append_attribute("ID") = fBrandID.c_str();
    pugi::xml_node known = request.append_child("FileInfoItems");
    if (!cacheVersion.empty()) known.append_attribute("Version") = cacheVersion.c_str();
    pugi::xml_node unknown = request.append_child("UnknownItems");
    const CacheIndex index = IndexCache(cache);
    const bool windows64 = IsWindows64Bit();
    for (pugi::xml_node item : query.document_element().children()) {
      if (item.type() != pugi::node_element) continue;
      int64_t id = 0;
      int64_t itemVersion = 0;
      // A cached program is sent only as ID and version, so the service can compare them with its
      // own data. For any other, the file name goes into Command and the folder into Path.
      if (FindInIndex(index, item, windows64, id, itemVersion)) {
        pugi::xml_node k = known.append_child("FileInfoItem");
        k.append_attribute("ID") = static_cast<long long>(id);
        k.append_attribute("Version") = static_cast<long long>(itemVersion);
      } else {
        std::string fileName;
        std::string folder;
        GetQueryItemFileNameAndPath(item, true, fileName, folder);
        pugi::xml_node u = unknown.append_child("UnknownItem");
        u.append_child("Command").text().set(fileName.c_str());
        u.append_child("Path").text().set(folder.c_str());
      }
    }
    return std::string(kDeclaration) + documentText(doc);
  } catch (...) {
    // Whatever went wrong above, the caller sees this one message.
    throw std::runtime_error(kFileInfoRequestFailed);
  }
}

// ---- Reply and answer ------------------------------------------------------------------------

void TFileInfoServerProxy::MergeReply(pugi::xml_document& cache, const std::string& reply) {
  pugi::xml_node items = cache.document_element().child("FileInfoItems");
  // Created before the reply is looked at, so even an empty reply leaves a cache with the element
  // that FormatFileInfoAnswer needs.
  if (!items) items = cache.document_element().append_child("FileInfoItems");
  // A blank reply means no changes, not an error.
  if (trimText(reply).empty()) return;
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(reply.data(), reply.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    throw std::runtime_error(
        std::string("The reply of the file information service is not well-formed XML: ") +
        parsed.description());
  }
  pugi::xml_node replyItems = doc.document_element().child("FileInfoItems");
  if (!replyItems) return;
  // The reply's version replaces the cached one, and the next request sends it back to the
  // service.
  if (pugi::xml_attribute v = replyItems.attribute("Version")) {
    pugi::xml_attribute target = items.attribute("Version");
    if (!target) target = items.append_attribute("Version");
    target = v.value();
  }
  // Groups take effect in the order of the reply. A Del followed by an Add of the same ID replaces
  // the entry; in the opposite order the entry ends up removed. Groups with other names are
  // ignored.
  for (pugi::xml_node group : replyItems.children()) {
    const std::string_view name = group.name();
    if (name == "Add") {
      AddReplyItems(items, group);
    } else if (name == "Chg") {
      ChangeReplyItems(items, group);
    } else if (name == "Del") {
      DeleteReplyItems(items, group);
    }
  }
}

std::string TFileInfoServerProxy::ParseFileInfoResponse(const std::string& reply) {
  pugi::xml_document cache;
  std::string text;
  if (!LoadFileInfoCache(text) || text.empty() || !LoadXml(cache, text) ||
      !cache.document_element()) {
    // A cache that is unusable for any of these reasons is started anew, so the reply is still
    // merged. The reset removes what a failed parse may have left in the document.
    cache.reset();
    cache.append_child("Response").append_child("FileInfoItems");
  }
  MergeReply(cache, reply);
  return documentText(cache);
}

std::string TFileInfoServerProxy::FormatFileInfoAnswer(const std::string& cacheXml) {
  try {
    pugi::xml_document cache;
    if (!LoadXml(cache, cacheXml)) throw std::runtime_error("cache");
    pugi::xml_node items = cache.document_element().child("FileInfoItems");
    // A cache without this element gives an empty text and not an Items element with a Count of 0.
    if (!items) return {};
    pugi::xml_document doc;
    pugi::xml_node answer = doc.append_child("Items");
    pugi::xml_attribute count = answer.append_attribute("Count");
    int64_t n = 0;
    // The answer lists every entry of the cache, not only the programs of the query, so the
    // receiver has to pick out its own.
    for (pugi::xml_node item : items.children("FileInfoItem")) {
      pugi::xml_node out = answer.append_child("Item");
      out.append_child("Name").text().set(item.attribute("Name").value());
      out.append_child("FileName").text().set(item.child("FileName").child_value());
      out.append_child("Description").text().set(item.child("Description").child_value());
      out.append_child("MD5");
      out.append_child("id").text().set(item.attribute("ID").value());
      out.append_child("StatusID").text().set(item.attribute("Status").value());
      out.append_child("Hash");
      out.append_child("MemAddress");
      pugi::xml_node folders = out.append_child("FoldersList");
      for (pugi::xml_node f : item.child("FoldersList").children()) {
        if (f.type() == pugi::node_element)
          folders.append_child("FolderItem").text().set(f.child_value());
      }
      ++n;
    }
    // The attribute was placed before the loop and gets its number now that the entries are
    // counted.
    count = static_cast<long long>(n);
    return std::string(kDeclaration) + documentText(doc);
  } catch (...) {
    throw std::runtime_error(kFileInfoAnswerFailed);
  }
}

// ---- The cache file ----------------------------------------------------------------------------

bool TFileInfoServerProxy::LoadFileInfoCache(std::string& text) {
  text.clear();
  std::error_code ec;
  auto bytes = platform::readWholeFile(CacheFileName(), ec);
  // False means only that the file could not be read. A file that cannot be deciphered answers
  // true with an empty text, so callers test both.
  if (!bytes) return false;
  try {
    DecryptTextAnsi(*bytes, FileInfoServiceSettings().PassPhrase, text);
  } catch (const std::exception&) {
    text.clear();
  }
  return true;
}

void TFileInfoServerProxy::SaveFileInfoCache(const std::string& text) {
  std::string cipher;
  // Uses the same pass phrase that LoadFileInfoCache deciphers with; the two have to stay in step.
  EncryptTextAnsi(text, FileInfoServiceSettings().PassPhrase, cipher);
  if (auto ec = platform::writeWholeFile(CacheFileName(), cipher)) {
    // HandleReply turns this into an error for the caller, who then gets no answer although the
    // reply itself was merged.
    throw std::runtime_error("The file information cache could not be written: " + ec.message());
  }
}

}  // namespace nimbrel
