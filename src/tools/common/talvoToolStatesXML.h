// Credits and quotients: the built-in table (resource "CREDITANDQUOTIENTS", enciphered XML) that
// maps each tool's measured numbers to scores through ordered ranges, and gives each tool its
// repair-credit deltas. Also the remaining-time estimator TtalvoETA.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/talvoRegistryTools.h"
#include "platform/datetime.h"
#include "tools/common/talvoXMLDoc.h"

namespace nimbrel {

struct TToolStateRange {
  int64_t Min = 0;
  bool CheckMin = true;
  int64_t Max = 0;
  bool CheckMax = true;
  int32_t Value = 0;
};

class TToolStateRanges {
 public:
  TToolStateRange* Add() { return &ranges_.emplace_back(); }
  TToolStateRange* Insert(int32_t index, const TToolStateRange& range);
  int32_t Count() const { return static_cast<int32_t>(ranges_.size()); }
  TToolStateRange& Items(int32_t index) { return ranges_.at(static_cast<size_t>(index)); }
  TToolStateRange& First() { return ranges_.front(); }
  TToolStateRange& Last() { return ranges_.back(); }
  void Clear() { ranges_.clear(); }
  //! The Value of the first range containing value (Min <= value < Max; an undefined bound is
  //! open, a range with both bounds undefined contains nothing); 0 when none does.
  int32_t Estimate(int64_t value) const;

 private:
  std::vector<TToolStateRange> ranges_;
};

//! The loaded table, shared by the tools of the process.
class TToolStatesXMLCache {
 public:
  TToolStatesXMLCache() = default;
  //! The one cache of the process (created on first use, empty until loaded).
  static std::shared_ptr<TToolStatesXMLCache> Instance();
  static std::shared_ptr<TToolStatesXMLCache> CreateAndLoadFromFile(std::string_view fileName,
                                                                    std::string_view password);
  static std::shared_ptr<TToolStatesXMLCache> CreateAndLoadFromResource(
      std::string_view resourceName, std::string_view password);

  bool LoadFromFile(std::string_view fileName, std::string_view password);
  bool LoadFromResource(std::string_view resourceName, std::string_view password);
  //! Loads table bytes (enciphered or plain); true when the root is "ToolCreditsAndQuotients".
  bool LoadFromBytes(std::string_view bytes, std::string_view password);
  void Clear();
  bool IsValid() const { return valid_; }
  const std::string& FileName() const { return fileName_; }
  TToolStateRanges& LastOptimizationDateScores() { return lastOptimizationDateScores_; }

  //! Fills found with the tool's "QuotientScores" ranges; true when at least one was read.
  bool GetToolRanges(std::string_view toolNodeName, TToolStateRanges* found);
  //! Both deltas start as 168 hours; each present, non-empty value replaces its default. True
  //! only when both were present. A bad number raises std::invalid_argument.
  bool GetToolRepairCreditDeltas(std::string_view toolNodeName, int32_t& autoDelta,
                                 int32_t& manualDelta);
  //! The tool's element under the root; empty when absent or the cache is not valid.
  pugi::xml_node ToolNode(std::string_view toolNodeName) const;

 private:
  std::unique_ptr<TXMLDocument2> doc_;
  bool valid_ = false;
  std::string fileName_;
  TToolStateRanges lastOptimizationDateScores_;
};

//! The built-in table's password (a setting of the tools' config).
std::string CreditAndQuotientsPassword();

class TtalvoToolStatesXMLBase {
 public:
  //! Takes the process's cache, loading the built-in table into it when it is not valid or
  //! reloadXMLCache is set; reads the tool's deltas (168 hours each when absent). xmlFileName is
  //! not used: the table always comes from the built-in resource.
  TtalvoToolStatesXMLBase(std::string toolRootNodeName, std::string_view xmlFileName = {},
                          bool reloadXMLCache = false);
  virtual ~TtalvoToolStatesXMLBase() = default;

  virtual HKEY GetToolRegRootKey() { return HKEY_CURRENT_USER; }
  virtual void SetAutoRepairCreditDefaultDelta(int32_t value) {
    AutoRepairCreditDefaultDelta = value;
  }
  virtual void SetManualRepairCreditDefaultDelta(int32_t value) {
    ManualRepairCreditDefaultDelta = value;
  }
  const std::string& StatesXMLFileName() const { return cache_->FileName(); }
  TToolStateRanges& LastOptimizationDateScores() { return cache_->LastOptimizationDateScores(); }
  //! The cache is valid and its root has the tool's element.
  bool IsValid() const;

  std::string ToolRootNodeName;
  int32_t AutoRepairCreditDefaultDelta = 168;
  int32_t ManualRepairCreditDefaultDelta = 168;

 protected:
  std::shared_ptr<TToolStatesXMLCache> cache_;
};

class TtalvoToolStatesXMLRanges : public TtalvoToolStatesXMLBase {
 public:
  explicit TtalvoToolStatesXMLRanges(std::string toolRootNodeName,
                                     std::string_view xmlFileName = {},
                                     bool reloadXMLCache = false);
  TToolStateRanges Ranges;
};

//! Remaining-time estimate of a long search.
class TtalvoETA {
 public:
  TtalvoETA() { Reset(); }
  void Reset();
  void Recalculate(int32_t position, int32_t max);
  //! "1 hrs 2 min 3 sec" style text; "Calculating ETA..." below the start point.
  std::string GetETA() const;
  uint8_t StartPoint = 5;
  //! The remaining time as a time of day.
  TDateTime ETA() const { return eta_; }
  uint32_t SecondsLeft() const { return secondsLeft_; }
  //! The clock, replaceable by tests.
  std::function<TDateTime()> Clock = [] { return Now(); };

 private:
  int32_t max_ = 0;
  int32_t lastPosition_ = 0;
  TDateTime timeStarted_ = 0;
  TDateTime eta_ = 0;
  uint32_t secondsLeft_ = 0;
};

}  // namespace nimbrel
