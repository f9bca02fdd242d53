// The startup optimizer's local lookups: the file-information database of the maker's background
// service (IFileInfoList), which a program would take from the running object table, and the
// helpers that turn its answers into status categories, texts, crowd percentages and bitmaps;
// and TtalvoFileInfoProxy, which answers a file-information query either locally from the
// database or remotely through TFileInfoServerProxy.
//
// The background service is not part of this system: GetFileInfoListObject answers none, so the
// optimizer rates through the web service alone. The helpers work on any IFileInfoList given to
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/common/talvoItemCanvas.h"
#include "tools/startup/talvoFileInfoServerProxy.h"

namespace nimbrel {

class TCrowdSourceInfoList;

enum class TStatusCatType : uint8_t {
  stDangerous,
  stSystem,
  stNecessary,
  stUnnecessary,
  stUserChoice,
  stUnknown
};
enum class TStatusValue : uint8_t { svIdentifier, svName, svDescription };
enum class TFileInfoProxyType : uint8_t { fiptUnknown, fiptLocal, fiptRemote };

//! The flags a status carries.
struct TFileInfoStatusFlags {
  bool Dangerous = false;
  bool System = false;
  bool Necessary = false;
  bool Unnecessary = false;
  bool UserChoice = false;
  bool Unknown = false;
};

//! What LookupFile answers about a program.
struct TFileInfoLookup {
  int64_t ItemID = -1;
  std::string GroupName, Name, Location, FileName, ExpandedName, Description;
  int32_t StatusID = -1;
  std::string StatusName, StatusDescription;
  TFileInfoStatusFlags Flags;
  bool Found = false;
};

//! The outside file-information database. A failed call raises.
class IFileInfoList {
 public:
  virtual ~IFileInfoList() = default;
  //! The name, description and flags of a status ID.
  virtual void LookupStatus(int32_t statusID, std::string& name, std::string& description,
                            TFileInfoStatusFlags& flags) = 0;
  //! What the database knows of a file name, path or MD5.
  virtual TFileInfoLookup LookupFile(const std::string& fileNameOrMD5, bool parseBrackets,
                                     int32_t requestSource) = 0;
  virtual int32_t GetCategoryCount() = 0;
  //! The category ID at an index; -1 for none.
  virtual int32_t GetCategoryIDByIndex(int32_t index) = 0;
  //! A category's image: width, height, Base64 bitmap data; false when it has none.
  virtual bool GetCategoryImage(int32_t categoryID, const std::string& number, int32_t& width,
                                int32_t& height, std::string& data) = 0;
  //! Told before stored results are loaded.
  virtual void PrepareStoredResults(int32_t value) = 0;
};
using IFileInfoListPtr = std::shared_ptr<IFileInfoList>;

//! The database object that the maker's background service registers; none in this system.
IFileInfoListPtr GetFileInfoListObject();

//! The category a set of flags gives: the first set of dangerous, system, necessary,
//! unnecessary, user choice (and, with withUnknown, unknown); fallback when none is set.
TStatusCatType StatusCategoryOf(const TFileInfoStatusFlags& flags, bool withUnknown,
                                TStatusCatType fallback);

class TtalvoFileInfoListHelper {
 public:
  TtalvoFileInfoListHelper() = delete;

  //! Looks a program up; Status is stUnknown when it is not found. A failed lookup raises.
  static bool GetFileInfo3(IFileInfoList& list, const std::string& fileNameOrMD5,
                           bool parseBrackets, int32_t requestSource, TFileInfoLookup& found,
                           TStatusCatType& status);
  //! The crowd percentages of an item ID, each -1 when unknown; kept is 100 minus turned off
  //! when only that is known.
  static void GetSOCrowdSourceData(int64_t bvaItemID, double& disabledPct, double& keptPct,
                                   double& deferredPct);
  //! The same from a given list (the process's list above).
  static void GetSOCrowdSourceData(const TCrowdSourceInfoList& list, int64_t bvaItemID,
                                   double& disabledPct, double& keptPct, double& deferredPct);
  //! A bitmap from Base64 bitmap data, then sized; an empty bitmap of that size for empty
  //! data; nullopt when the data cannot be decoded or is no bitmap.
  static std::optional<TItemBitmap> CreateBitmapFromData(int32_t width, int32_t height,
                                                         const std::string& bitmapData);
  //! Always true; texts empty and stUnknown when the lookup fails or sets no flag.
  static bool GetStatusInfoByID(IFileInfoList& list, int32_t statusID, std::string& name,
                                std::string& description, TStatusCatType& type);
  //! Whether the status carries the category's flag; after a failed lookup only stUnknown
  //! answers true.
  static bool GetStatusTypeByID(int32_t statusID, IFileInfoList& list, TStatusCatType type);
  static bool IsStatusDangerous(int32_t statusID, IFileInfoList& list);
  static bool IsStatusNecessary(int32_t statusID, IFileInfoList& list);
  static bool IsStatusUnnecessary(int32_t statusID, IFileInfoList& list);
  static bool IsStatusUserChoice(int32_t statusID, IFileInfoList& list);
  static bool IsStatusUnknown(int32_t statusID, IFileInfoList& list);
  static bool IsStatusNecessaryOrSystem(int32_t statusID, IFileInfoList& list);
  //! The status's ID in decimal, name or description; "Unknown" when the lookup fails.
  static std::string GetStatusValueByID(int32_t statusID, IFileInfoList& list, TStatusValue kind);
};

//! Answers file-information queries locally or through the web service.
class TtalvoFileInfoProxy {
 public:
  //! fiptLocal keeps localIntf; fiptRemote takes the TFileInfoServerProxy instance made with the
  //! four texts; other kinds keep neither.
  TtalvoFileInfoProxy(TFileInfoProxyType proxyType, IFileInfoListPtr localIntf,
                      const std::string& applicationPath, const std::string& productID,
                      const std::string& brandID, const std::string& dataFolder);

  //! The local answer, or the server proxy's query; nothing for other kinds. The remote form
  //! raises when the request cannot be built.
  void QueryFileInfo(const std::shared_ptr<IFileInfoInterface>& callback,
                     const std::string& queryXml);
  //! The local answer of a query (Items with the programs the database found).
  std::string LocalAnswer(const std::string& queryXml);

  TFileInfoProxyType Type() const { return fType; }
  TFileInfoServerProxy* ServerProxy() const { return fServerProxy; }

 private:
  TFileInfoProxyType fType;
  TFileInfoServerProxy* fServerProxy = nullptr;
  IFileInfoListPtr fLocalIntf;
};

}  // namespace nimbrel
