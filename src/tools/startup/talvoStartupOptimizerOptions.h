// The startup optimizer's settings, statistics record and credits-and-quotients definitions.
//
// Settings live in HKEY_CURRENT_USER below "\software\talvo\Corvane\Startup Optimizer\Advanced\"
// (K): "Save undo information" (true when missing), "Automatically estimate optimization
// results" and "Automatically download available updates" (false when missing) as DWORD
// Booleans, and the subkeys of the search areas and exclusions (talvoStartupOptimizerTests.h).
// The statistics record adds DangerousCount, UnnecessaryCount and UserChoiceCount to the base's
// XML; the tool states are the "StartupOptimizerTool" element of the credits-and-quotients table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/common/CVNProgramSettings.h"
#include "tools/common/talvoToolDBStatistics.h"
#include "tools/common/talvoToolStatesXML.h"
#include "tools/startup/talvoStartupItems2.h"
#include "tools/startup/talvoStartupOptimizerTests.h"

namespace nimbrel {

//! The optimizer's identity of an entry: its identity hash with its reference kind, so that the
//! same command line under two roots (a Run value of HKCU and of HKLM) is two programs. 32
//! lower-case hexadecimal digits. Exclusions, stored items and the query use it.
std::string StartupOptimizerIDHash(const TtalvoStartupItemBase& item);

class TStartupOptimizerOptions {
 public:
  //! optionsKey gets a trailing backslash.
  explicit TStartupOptimizerOptions(std::string_view optionsKey);

  TStartupOptimizerTests& Tests() { return FTests; }
  TStartupOptimizerExclusions& Exclusions() { return FExclusions; }
  const std::string& OptionsKey() const { return FOptionsKey; }

  bool SaveUndoInformation = true;
  bool EstimateOptimizationResults = true;
  bool AutomaticallyDownloadUpdates = false;
  TtalvoChangeMethod ChangeMethod() const;
  void SetChangeMethod(TtalvoChangeMethod method);

  //! Reads the three values, the areas' check boxes and names and the exclusions (K and K +
  //! "Exclusions" are created when missing).
  void Load();
  //! Writes the values and the areas unless exclusionsOnly, then the exclusions, renumbered.
  void Save(bool exclusionsOnly);
  //! Re-reads "Save undo information".
  void Refresh();

  //! Adds a kept-on exclusion for the entry unless it has one (HasExclusionFor); true when added.
  //! The exclusion's Hash is the optimizer's identity (StartupOptimizerIDHash).
  bool AddExclusion(const TtalvoStartupItemBase* item);
  //! An exclusion has the entry's optimizer identity, or the entry's plain identity hash (an
  //! exclusion stored before the identity held the reference kind) and, when it names one, the
  //! entry's class as its test.
  bool HasExclusionFor(const TtalvoStartupItemBase& item) const;
  //! Exact (case-sensitive) comparison with each exclusion's Hash.
  bool ExclusionHashExists(std::string_view hashID) const;
  //! The first exclusion with the hash, else the first whose file name, folder, parameters and
  //! reference all equal without regard to case; -1 for an empty hash or no match.
  int32_t GetExclusionIndex(std::string_view hashID, std::string_view fileName,
                            std::string_view filePath, std::string_view fileParams,
                            std::string_view reference);
  //! The entry form: the exclusion of the entry's optimizer identity, else one of its plain
  //! identity hash as HasExclusionFor takes it, else one whose fields match the entry's.
  int32_t GetExclusionIndex(const TtalvoStartupItemBase& item);
  //! Deletes every exclusion of the entry; true when one was deleted.
  bool DeleteItemExclusions(const TtalvoStartupItemBase& item);

 private:
  std::string FOptionsKey;
  TStartupOptimizerTests FTests;
  TStartupOptimizerExclusions FExclusions;
};

class TStartupOptimizerToolDBStatistics : public TToolDBStatistics {
 public:
  //! The record keeps the counts last set: it never re-reads its stored text.
  void LoadFromCustomData() override {}
  //! The sum of the three counts.
  int32_t GetCount() override;
  TtalvoVariant GetPropertyByName(const std::string& name) override;
  void SetPropertyByName(const std::string& name, const TtalvoVariant& value) override;

  int32_t GetDangerousCount();
  int32_t GetUnnecessaryCount();
  int32_t GetUserChoiceCount();
  //! A different value marks the record for rebuilding its text.
  void SetDangerousCount(int32_t value);
  void SetUnnecessaryCount(int32_t value);
  void SetUserChoiceCount(int32_t value);

  // The base's elements, then, below a root named "Statistics", the three counts; a count text
  // that is not a number raises std::invalid_argument.
  void LoadFromXMLNode(pugi::xml_node root) override;
  void SaveToXMLNode(pugi::xml_node root) override;

 private:
  void SetCountField(int32_t& field, int32_t value);
  int32_t fDangerousCount = 0;
  int32_t fUnnecessaryCount = 0;
  int32_t fUserChoiceCount = 0;
};

class TStartupOptimizerToolStates : public TtalvoToolStatesXMLRanges {
 public:
  TStartupOptimizerToolStates() : TtalvoToolStatesXMLRanges("StartupOptimizerTool") {}
};

}  // namespace nimbrel
