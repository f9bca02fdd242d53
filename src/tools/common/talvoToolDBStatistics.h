// A tool's statistics record: last analysis and repair dates by mode, the modes, the number of
// items found and tool-specific values, kept as fields and serialised lazily to an XML text
// (CustomData) that the change-tracking facade would store under the tool's name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "platform/datetime.h"
#include "tools/common/CVNCommonTypes.h"
#include "tools/common/talvoVariant.h"

namespace nimbrel {

//! Date-times as text in fixed US settings, whatever the user's locale: "mm/dd/yyyy hh:mm:ss",
//! the date alone at exactly midnight; "n/a" for a value that is no date.
std::string StatDateTimeToStr(TDateTime value);
//! The inverse; text that does not parse reads as 0.
TDateTime StatStrToDateTime(std::string_view text);

//! Hooks of a tool that keeps extra values in its statistics.
class IToolDBStatisticsHandlers {
 public:
  virtual ~IToolDBStatisticsHandlers() = default;
  //! Called with the root after the base elements were read.
  virtual void LoadFromXMLNode(pugi::xml_node root) = 0;
  //! Called with the root after the base elements were written.
  virtual void SaveToXMLNode(pugi::xml_node root) = 0;
};

class TToolDBStatistics {
 public:
  TToolDBStatistics();
  virtual ~TToolDBStatistics() = default;
  TToolDBStatistics(const TToolDBStatistics&) = delete;
  TToolDBStatistics& operator=(const TToolDBStatistics&) = delete;

  virtual void LoadFromCustomData();
  virtual void SaveToCustomData();
  virtual void LoadFromXMLNode(pugi::xml_node root);
  virtual void SaveToXMLNode(pugi::xml_node root);
  //! The root element's name ("Statistics").
  virtual std::string RootName() const { return "Statistics"; }

  virtual bool GetAvailable() { return FAvailable; }
  virtual void SetAvailable(bool value);
  virtual int32_t GetCount() { return FCount; }
  virtual void SetCount(int32_t value) { FCount = value; }
  virtual std::string GetCustomData();
  virtual void SetCustomData(const std::string& value);
  //! RecordDate when Available, else now.
  virtual TDateTime GetRecordDate();
  virtual void SetRecordDate(TDateTime value) { FRecordDate = value; }
  IToolDBStatisticsHandlers* GetHandlers() const { return FHandlers; }
  void SetHandlers(IToolDBStatisticsHandlers* value);
  virtual TtalvoVariant GetPropertyByName(const std::string& name);
  virtual void SetPropertyByName(const std::string& name, const TtalvoVariant& value);
  TDateTime GetLastQuickAnalysis();
  TDateTime GetLastDeepAnalysis();
  TDateTime GetLastQuickRepair();
  TDateTime GetLastDeepRepair();
  void SetLastQuickAnalysis(TDateTime value);
  void SetLastDeepAnalysis(TDateTime value);
  void SetLastQuickRepair(TDateTime value);
  void SetLastDeepRepair(TDateTime value);
  TOperationMode GetLastAnalysisOperationMode();
  TOperationMode GetLastRepairOperationMode();
  void SetLastAnalysisOperationMode(TOperationMode value);
  void SetLastRepairOperationMode(TOperationMode value);
  //! A quick analysis within 1 day, a deep one within 3 days, either within 1 day.
  bool GetValidQuickAnalysisExists();
  bool GetValidDeepAnalysisExists();
  bool GetValidAnalysisExists();
  bool GetReparse() const { return FReparse; }
  //! Any value sets the flag.
  void SetReparse(bool /*value*/) { TextToBeReadAgain(); }
  bool GetRepack() const { return FRepack; }
  void SetRepack() { FRepack = true; }

 protected:
  //! Marks the text to be read before the next field read (rebuilding it first from fields
  //! newer than it, so that the older text never overwrites them).
  void TextToBeReadAgain();
  void ReparseIfNeeded() {
    if (FReparse) LoadFromCustomData();
  }
  //! The setter of a field kept in CustomData: text not read yet is read first (so that it
  //! cannot later overwrite the value set now), then a changed value is stored and the text
  //! is rebuilt on its next read. Descendants use it for their own fields.
  template <typename T>
  void StoreField(T& field, const T& value) {
    ReparseIfNeeded();
    if (field == value) return;
    field = value;
    FRepack = true;
  }
  //! Parses CustomData; the document element or an empty node.
  pugi::xml_node ParseCustomData(pugi::xml_document& doc);

  bool FAvailable = false;
  TDateTime FRecordDate = 0;
  int32_t FCount = 0;
  TDateTime FLastQuickAnalysis = 0;
  TDateTime FLastDeepAnalysis = 0;
  TOperationMode FLastAnalysisOperationMode = TOperationMode::tomNone;
  TDateTime FLastQuickRepair = 0;
  TDateTime FLastDeepRepair = 0;
  TOperationMode FLastRepairOperationMode = TOperationMode::tomNone;
  std::string FCustomData;
  bool FReparse = true;
  bool FRepack = true;
  IToolDBStatisticsHandlers* FHandlers = nullptr;
};
using IToolDBStatistics = TToolDBStatistics;

class TToolDBStatItemBase {
 public:
  virtual ~TToolDBStatItemBase() = default;
  virtual void Assign(const TToolDBStatItemBase& source) {
    Name = source.Name;
    Tag = source.Tag;
  }
  std::string Name;
  int32_t Tag = 0;
};

class TToolDBStatCollection {
 public:
  using Factory = std::function<std::unique_ptr<TToolDBStatItemBase>()>;
  explicit TToolDBStatCollection(Factory factory) : factory_(std::move(factory)) {}
  TToolDBStatItemBase* Add();
  TToolDBStatItemBase* Insert(int32_t index);
  TToolDBStatItemBase* Items(int32_t index) const;
  void SetItem(int32_t index, const TToolDBStatItemBase& value) { Items(index)->Assign(value); }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  void Clear() { items_.clear(); }

 private:
  Factory factory_;
  std::vector<std::unique_ptr<TToolDBStatItemBase>> items_;
};

class IToolDBStatisticsItemHandlers {
 public:
  virtual ~IToolDBStatisticsItemHandlers() = default;
  virtual void LoadStatItem(pugi::xml_node node, int32_t index) = 0;
  virtual void SaveStatItem(pugi::xml_node node, int32_t index) = 0;
};

//! Statistics with a record per item (per drive, per removal tool, ...).
class TToolDBStatisticsCollection : public TToolDBStatistics {
 public:
  TToolDBStatisticsCollection(TToolDBStatCollection::Factory itemClass, std::string collectionName);

  void LoadFromCustomData() override;
  void LoadFromXMLNode(pugi::xml_node root) override;
  void SaveToXMLNode(pugi::xml_node root) override;
  std::string RootName() const override { return CollectionName + "Statistics"; }
  TtalvoVariant GetPropertyByName(const std::string& name) override;
  void SetPropertyByName(const std::string& name, const TtalvoVariant& value) override;

  TToolDBStatCollection& Collection();
  //! 0 when not Available, else the number of records.
  int32_t ItemsCount();
  //! Reads CustomData, rebuilding it up to three more times while it is empty and itemCount > 0.
  bool ValidateCustomData(int32_t itemCount);

  IToolDBStatisticsItemHandlers* ItemHandlers = nullptr;
  std::string CollectionName;

 private:
  TToolDBStatCollection collection_;
};

//! "Items[N].Prop": N and Prop; false when the path has no index.
bool ParseItemPath(std::string_view path, int32_t& index, std::string& property);
//! A record's tag from text or a number; outside the 32-bit range it raises std::invalid_argument.
int32_t StatTagOf(const TtalvoVariant& value);

}  // namespace nimbrel
