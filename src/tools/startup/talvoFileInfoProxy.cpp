/*
 * Reduces the flags of a file-information database to categories, texts, percentages and bitmaps,
 * and answers file-information queries. The helper methods keep no state: each works on the list
 * and arguments it is given, and the status lookups absorb a failed call while the program lookup
 * lets it through. The proxy's kind is fixed at construction and decides the path of a query. A
 * local query is parsed, looked up item by item and answered before the call returns; a remote one
 * is handed to the shared server proxy, which answers later from a thread of its own.
 */
#include "tools/startup/talvoFileInfoProxy.h"

#include <exception>
#include <sstream>

#include <pugixml.hpp>

#include "platform/cipher/block_cipher.h"
#include "platform/text.h"
#include "tools/startup/talvoCrowdSourceInfo.h"

namespace nimbrel {

// Callers have to cope with the null: a local proxy built on it finds no program and answers with
// a Count of 0.
IFileInfoListPtr GetFileInfoListObject() {
  // The running object table of this system never holds the background service's database.
  return nullptr;
}

TStatusCatType StatusCategoryOf(const TFileInfoStatusFlags& flags, bool withUnknown,
                                TStatusCatType fallback) {
  // The order of the tests is the precedence when several flags are set: System together with
  // Unnecessary gives stSystem, because the test for System returns first.
  if (flags.Dangerous) return TStatusCatType::stDangerous;
  if (flags.System) return TStatusCatType::stSystem;
  if (flags.Necessary) return TStatusCatType::stNecessary;
  if (flags.Unnecessary) return TStatusCatType::stUnnecessary;
  if (flags.UserChoice) return TStatusCatType::stUserChoice;
  if (withUnknown && flags.Unknown) return TStatusCatType::stUnknown;
  return fallback;
}

// ---- TtalvoFileInfoListHelper -----------------------------------------------------------------

bool TtalvoFileInfoListHelper::GetFileInfo3(IFileInfoList& list, const std::string& fileNameOrMD5,
                                            bool parseBrackets, int32_t requestSource,
                                            TFileInfoLookup& found, TStatusCatType& status) {
  // If LookupFile raises, the caller is left with these defaults and not with the result of an
  // earlier lookup.
  found = TFileInfoLookup{};
  found = list.LookupFile(fileNameOrMD5, parseBrackets, requestSource);
  if (!found.Found) {
    status = TStatusCatType::stUnknown;
    return false;
  }
  // The incoming status is its own fallback: a program that is found but carries no flag leaves
  // the caller's value as it was, so the caller has to set it beforehand.
  status = StatusCategoryOf(found.Flags, true, status);
  return true;
}

void TtalvoFileInfoListHelper::GetSOCrowdSourceData(int64_t bvaItemID, double& disabledPct,
                                                    double& keptPct, double& deferredPct) {
  GetSOCrowdSourceData(TCrowdSourceInfoList::Instance(), bvaItemID, disabledPct, keptPct,
                       deferredPct);
}

void TtalvoFileInfoListHelper::GetSOCrowdSourceData(const TCrowdSourceInfoList& list,
                                                    int64_t bvaItemID, double& disabledPct,
                                                    double& keptPct, double& deferredPct) {
  // An item ID without an entry in the list leaves all three at -1, the mark for unknown.
  disabledPct = -1.0;
  keptPct = -1.0;
  deferredPct = -1.0;
  if (const TCrowdSourceInfo* info = list.GetItemByBVAItemID(bvaItemID)) {
    disabledPct = info->DisabledPct();
    keptPct = info->KeptPct();
    deferredPct = info->DeferredPct();
  }
  // A turned-off share of 37.5 with an unknown kept share gives 62.5. The second test matters when
  // both are unknown: without it, kept would become 100 - (-1) = 101. Comparing with == works
  // because -1 is assigned and stored exactly, not computed.
  if (keptPct == -1.0 && disabledPct != -1.0) keptPct = 100.0 - disabledPct;
}

std::optional<TItemBitmap> TtalvoFileInfoListHelper::CreateBitmapFromData(
    int32_t width, int32_t height, const std::string& bitmapData) {
  TItemBitmap bitmap;
  if (!bitmapData.empty()) {
    std::string bytes;
    try {
      bytes = platform::base64Decode(platform::trimText(bitmapData));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!ItemBitmapFromBytes(bytes, bitmap)) return std::nullopt;
  }
  // Set after decoding, so the caller's size replaces whatever size the decoded data brought
  // along.
  bitmap.Width = width;
  bitmap.Height = height;
  return bitmap;
}

bool TtalvoFileInfoListHelper::GetStatusInfoByID(IFileInfoList& list, int32_t statusID,
                                                 std::string& name, std::string& description,
                                                 TStatusCatType& type) {
  name.clear();
  description.clear();
  TFileInfoStatusFlags flags;
  try {
    list.LookupStatus(statusID, name, description, flags);
  } catch (const std::exception&) {
    // LookupStatus writes through references and may have filled some of them before it raised, so
    // the texts and flags are reset together.
    name.clear();
    description.clear();
    flags = {};
  }
  // The Unknown flag needs no test of its own here, since the fallback is stUnknown as well.
  type = StatusCategoryOf(flags, false, TStatusCatType::stUnknown);
  return true;
}

bool TtalvoFileInfoListHelper::GetStatusTypeByID(int32_t statusID, IFileInfoList& list,
                                                 TStatusCatType type) {
  std::string name;
  std::string description;
  TFileInfoStatusFlags flags;
  // Set before the lookup, so a database that leaves the flags untouched also counts as unknown.
  flags.Unknown = true;
  try {
    list.LookupStatus(statusID, name, description, flags);
  } catch (const std::exception&) {
    flags = TFileInfoStatusFlags{};
    flags.Unknown = true;
  }
  // Each flag is tested by itself, without the precedence of StatusCategoryOf: a status with both
  // Dangerous and Necessary answers true for either category.
  switch (type) {
    case TStatusCatType::stDangerous:
      return flags.Dangerous;
    case TStatusCatType::stSystem:
      return flags.System;
    case TStatusCatType::stNecessary:
      return flags.Necessary;
    case TStatusCatType::stUnnecessary:
      return flags.Unnecessary;
    case TStatusCatType::stUserChoice:
      return flags.UserChoice;
    case TStatusCatType::stUnknown:
      return flags.Unknown;
  }
  return false;
}

bool TtalvoFileInfoListHelper::IsStatusDangerous(int32_t statusID, IFileInfoList& list) {
  return GetStatusTypeByID(statusID, list, TStatusCatType::stDangerous);
}
bool TtalvoFileInfoListHelper::IsStatusNecessary(int32_t statusID, IFileInfoList& list) {
  return GetStatusTypeByID(statusID, list, TStatusCatType::stNecessary);
}
bool TtalvoFileInfoListHelper::IsStatusUnnecessary(int32_t statusID, IFileInfoList& list) {
  return GetStatusTypeByID(statusID, list, TStatusCatType::stUnnecessary);
}
bool TtalvoFileInfoListHelper::IsStatusUserChoice(int32_t statusID, IFileInfoList& list) {
  return GetStatusTypeByID(statusID, list, TStatusCatType::stUserChoice);
}
bool TtalvoFileInfoListHelper::IsStatusUnknown(int32_t statusID, IFileInfoList& list) {
  return GetStatusTypeByID(statusID, list, TStatusCatType::stUnknown);
}
bool TtalvoFileInfoListHelper::IsStatusNecessaryOrSystem(int32_t statusID, IFileInfoList& list) {
  // A status that is not necessary costs a second lookup; a necessary one ends after the first.
  return IsStatusNecessary(statusID, list) ||
         GetStatusTypeByID(statusID, list, TStatusCatType::stSystem);
}

std::string TtalvoFileInfoListHelper::GetStatusValueByID(int32_t statusID, IFileInfoList& list,
                                                         TStatusValue kind) {
  std::string name = "Unknown";
  std::string description = "Unknown";
  TFileInfoStatusFlags flags;
  try {
    list.LookupStatus(statusID, name, description, flags);
  } catch (const std::exception&) {
    // Drops texts that the failed call may already have written. The identifier below does not
    // depend on the lookup and is answered even after a failure.
    name = "Unknown";
    description = "Unknown";
  }
  switch (kind) {
    case TStatusValue::svIdentifier:
      return std::to_string(statusID);
    case TStatusValue::svName:
      return name;
    case TStatusValue::svDescription:
      return description;
  }
  return {};
}

// ---- TtalvoFileInfoProxy -----------------------------------------------------------------------

TtalvoFileInfoProxy::TtalvoFileInfoProxy(TFileInfoProxyType proxyType, IFileInfoListPtr localIntf,
                                         const std::string& applicationPath,
                                         const std::string& productID, const std::string& brandID,
                                         const std::string& dataFolder)
    : fType(proxyType) {
  if (fType == TFileInfoProxyType::fiptLocal) {
    fLocalIntf = std::move(localIntf);
  } else if (fType == TFileInfoProxyType::fiptRemote) {
    // The instance is not owned here. It is created by the first call of Instance, so the four
    // texts of a later proxy have no effect on it.
    fServerProxy = &TFileInfoServerProxy::Instance(applicationPath, productID, brandID, dataFolder);
  }
}

std::string TtalvoFileInfoProxy::LocalAnswer(const std::string& queryXml) {
  pugi::xml_document answer;
  pugi::xml_node items = answer.append_child("Items");
  items.append_attribute("Count") = 0;
  pugi::xml_document query;
  // A query without a root element has no children to visit, so the answer is an Items element
  // with a Count of 0.
  query.load_buffer(queryXml.data(), queryXml.size());
  long long count = 0;
  for (pugi::xml_node item : query.document_element().children()) {
    if (item.type() != pugi::node_element) continue;
    const std::string path(platform::trimText(item.child("Path").child_value()));
    if (!fLocalIntf) continue;
    TFileInfoLookup found = fLocalIntf->LookupFile(path, true, 3);
    // Programs the database does not know are left out of the answer: three queried paths with one
    // unknown give a Count of 2.
    if (!found.Found) continue;
    pugi::xml_node out = items.append_child("Item");
    out.append_child("Name").text().set(found.Name.c_str());
    out.append_child("FileName").text().set(found.FileName.c_str());
    out.append_child("Description").text().set(found.Description.c_str());
    // MD5, Hash and MemAddress are written empty, as the remote answer does too.
    out.append_child("MD5");
    out.append_child("id").text().set(static_cast<long long>(found.ItemID));
    out.append_child("StatusID").text().set(found.StatusID);
    out.append_child("Hash");
    out.append_child("MemAddress");
    pugi::xml_node folders = out.append_child("FolderList");
    if (!found.Location.empty())
      folders.append_child("FolderItem").text().set(found.Location.c_str());
    ++count;
  }
  // The attribute was created with 0 before the loop; the real number is known only now.
  items.attribute("Count") = count;
  std::ostringstream out;
  answer.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

void TtalvoFileInfoProxy::QueryFileInfo(const std::shared_ptr<IFileInfoInterface>& callback,
                                        const std::string& queryXml) {
  if (fType == TFileInfoProxyType::fiptLocal) {
    std::string answer;
    try {
      answer = LocalAnswer(queryXml);
    } catch (const std::exception& e) {
      if (callback) callback->OnFileInfoError(e.what());
      return;
    }
    // Called outside the try block, so an exception from the callback itself reaches the caller
    // and is not reported to the callback as a failed query.
    if (callback) callback->OnFileInfoAnswer(answer);
  } else if (fType == TFileInfoProxyType::fiptRemote && fServerProxy != nullptr) {
    fServerProxy->GetFileInfoXml(callback, queryXml);
  }
}

}  // namespace nimbrel
