/*
 * Reads each tool's score ranges and repair credit defaults from one XML document and, separately,
 * estimates the time a running job still needs. The shared cache is loaded from a resource by the
 * first tool-state object that finds it invalid, or again when one asks for a reload. The
 * constructors copy their tool's numbers out of the cache, so a later reload does not change the
 * numbers of objects already built. In the estimator, Recalculate stores a result and GetETA only
 * formats it.
 */
#include "tools/common/talvoToolStatesXML.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "platform/files.h"
#include "platform/text.h"
#include "resources/toolscommon.h"
#include "tools/common/talvoToolsConfig.h"

namespace nimbrel {

namespace {
constexpr const char* kRootName = "ToolCreditsAndQuotients";

int64_t parseInt64(const std::string& text) {
  std::string_view s = text;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  // std::from_chars accepts a minus sign but no plus, so the plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "12a" and an empty text both throw.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    throw std::invalid_argument("'" + text + "' is not a valid integer value");
  }
  return v;
}

int32_t parseInt32(const std::string& text) {
  int64_t v = parseInt64(text);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("'" + text + "' is not a valid integer value");
  }
  return static_cast<int32_t>(v);
}

//! A bound: a number, "MaxInt", "MaxInt64" or "Undefined" (no bound).
void parseBound(const std::string& text, int64_t& value, bool& check) {
  check = true;
  if (platform::iequals(text, "MaxInt")) {
    value = std::numeric_limits<int32_t>::max();
  } else if (platform::iequals(text, "MaxInt64")) {
    value = std::numeric_limits<int64_t>::max();
  } else if (platform::iequals(text, "Undefined")) {
    value = 0;
    check = false;
  } else {
    value = parseInt64(text);
  }
}

// False means the child is missing or does not begin with text. An empty element gives true with
// empty text, so callers that need a value test for that too.
bool readChildText(pugi::xml_node node, std::string_view name, std::string& text) {
  auto child = FindChildNoCase(node, name);
  if (!child) return false;
  auto first = child.first_child();
  if (!first) {
    text.clear();
    return true;
  }
  if (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata) return false;
  text = first.value();
  return true;
}
}  // namespace

// ---- Ranges ---------------------------------------------------------------------------------

TToolStateRange* TToolStateRanges::Insert(int32_t index, const TToolStateRange& range) {
  index = std::clamp(index, 0, Count());
  return &*ranges_.insert(ranges_.begin() + index, range);
}

int32_t TToolStateRanges::Estimate(int64_t value) const {
  // The first range that fits wins, so the order of the list matters where ranges overlap. A range
  // with neither bound fits nothing, and 0 is returned when no range fits.
  for (const auto& r : ranges_) {
    bool contains = false;
    if (r.CheckMin && r.CheckMax) {
      // The upper bound is excluded, so ranges 0 to 10 and 10 to 20 can meet: 10 belongs to the
      // second.
      contains = r.Min <= value && value < r.Max;
    } else if (r.CheckMin) {
      contains = r.Min <= value;
    } else if (r.CheckMax) {
      contains = value < r.Max;
    }
    if (contains) return r.Value;
  }
  return 0;
}

// ---- Cache ----------------------------------------------------------------------------------

std::shared_ptr<TToolStatesXMLCache> TToolStatesXMLCache::Instance() {
  static std::mutex m;
  static std::shared_ptr<TToolStatesXMLCache> instance;
  // The lock covers creating the instance and copying the pointer. The cache's methods here take
  // no lock of their own.
  std::lock_guard lock(m);
  if (!instance) instance = std::make_shared<TToolStatesXMLCache>();
  return instance;
}

std::shared_ptr<TToolStatesXMLCache> TToolStatesXMLCache::CreateAndLoadFromFile(
    std::string_view fileName, std::string_view password) {
  auto cache = std::make_shared<TToolStatesXMLCache>();
  // The result of the load is not passed on: the returned pointer is never null, and a failed load
  // leaves valid_ false.
  cache->LoadFromFile(fileName, password);
  return cache;
}

std::shared_ptr<TToolStatesXMLCache> TToolStatesXMLCache::CreateAndLoadFromResource(
    std::string_view resourceName, std::string_view password) {
  auto cache = std::make_shared<TToolStatesXMLCache>();
  cache->LoadFromResource(resourceName, password);
  return cache;
}

void TToolStatesXMLCache::Clear() {
  doc_.reset();
  valid_ = false;
  fileName_.clear();
  lastOptimizationDateScores_.Clear();
}

bool TToolStatesXMLCache::LoadFromBytes(std::string_view bytes, std::string_view password) {
  // Emptied first, so a failed load leaves an empty cache and not the previous document.
  Clear();
  auto doc = std::make_unique<TXMLDocument2>(std::string(password));
  try {
    if (!doc->LoadFromBytes(bytes)) return false;
  } catch (const std::exception&) {
    return false;
  }
  // XML that parses but has another root is refused before doc_ is set, so valid_ is true only
  // with a document of the expected kind.
  if (!platform::iequals(doc->DocumentElement().name(), kRootName)) return false;
  doc_ = std::move(doc);
  valid_ = true;
  return true;
}

bool TToolStatesXMLCache::LoadFromFile(std::string_view fileName, std::string_view password) {
  std::error_code ec;
  auto bytes = platform::readWholeFile(fileName, ec);
  if (!bytes) {
    Clear();
    return false;
  }
  if (!LoadFromBytes(*bytes, password)) return false;
  // Set after the load, because LoadFromBytes clears the name.
  fileName_ = std::string(fileName);
  return true;
}

bool TToolStatesXMLCache::LoadFromResource(std::string_view resourceName,
                                           std::string_view password) {
  auto bytes = resources::toolscommon().find("RCDATA", resourceName);
  // The program's own resources are searched only when the tools' table lacks the name.
  if (!bytes) bytes = platform::findProgramResource("RCDATA", resourceName);
  if (!bytes) {
    Clear();
    return false;
  }
  if (!LoadFromBytes(*bytes, password)) return false;
  fileName_ = std::string(resourceName);
  return true;
}

// The node points into doc_ and must not be kept past the next Clear or load.
pugi::xml_node TToolStatesXMLCache::ToolNode(std::string_view toolNodeName) const {
  if (!valid_ || !doc_) return {};
  return FindChildNoCase(doc_->DocumentElement(), toolNodeName);
}

bool TToolStatesXMLCache::GetToolRanges(std::string_view toolNodeName, TToolStateRanges* found) {
  if (found == nullptr) return false;
  auto tool = ToolNode(toolNodeName);
  if (!tool) return false;
  auto scores = FindChildNoCase(tool, "QuotientScores");
  if (!scores) return false;
  // Cleared only once the section is found, so the earlier failures leave the caller's ranges
  // alone.
  found->Clear();
  for (auto child : scores.children()) {
    if (child.type() != pugi::node_element || !platform::iequals(child.name(), "Range")) continue;
    std::string minText;
    std::string maxText;
    std::string valueText;
    if (!readChildText(child, "Min", minText) || !readChildText(child, "Max", maxText) ||
        !readChildText(child, "Value", valueText)) {
      continue;
    }
    TToolStateRange r;
    try {
      parseBound(minText, r.Min, r.CheckMin);
      parseBound(maxText, r.Max, r.CheckMax);
      r.Value = parseInt32(valueText);
    } catch (const std::invalid_argument&) {
      // One malformed number drops only its own range. The range is filled in a local first, so a
      // half-read one never reaches the list.
      continue;
    }
    *found->Add() = r;
  }
  return found->Count() > 0;
}

bool TToolStatesXMLCache::GetToolRepairCreditDeltas(std::string_view toolNodeName,
                                                    int32_t& autoDelta, int32_t& manualDelta) {
  // Both outputs are set before anything can fail, so the caller has values even when the result
  // is false.
  autoDelta = 168;
  manualDelta = 168;
  auto tool = ToolNode(toolNodeName);
  if (!tool) return false;
  auto credits = FindChildNoCase(tool, "RepairCredits");
  if (!credits) return false;
  std::string text;
  bool gotAuto = false;
  bool gotManual = false;
  if (readChildText(credits, "AutoRepairCreditDefaultDelta", text) && !text.empty()) {
    autoDelta = parseInt32(text);
    gotAuto = true;
  }
  if (readChildText(credits, "ManualRepairCreditDefaultDelta", text) && !text.empty()) {
    manualDelta = parseInt32(text);
    gotManual = true;
  }
  // True only when the document gives both numbers. With one missing, that one stays at 168 and
  // the other is still passed out.
  return gotAuto && gotManual;
}

std::string CreditAndQuotientsPassword() { return ToolsSetting("creditAndQuotientsPassword"); }

// ---- Tool states ----------------------------------------------------------------------------

TtalvoToolStatesXMLBase::TtalvoToolStatesXMLBase(std::string toolRootNodeName,
                                                 std::string_view /*xmlFileName*/,
                                                 bool reloadXMLCache)
    : ToolRootNodeName(std::move(toolRootNodeName)), cache_(TToolStatesXMLCache::Instance()) {
  // A reload replaces the document in the shared cache, so the other objects holding that cache
  // see the new one too.
  if (!cache_->IsValid() || reloadXMLCache) {
    cache_->LoadFromResource("CREDITANDQUOTIENTS", CreditAndQuotientsPassword());
  }
  int32_t autoDelta = 168;
  int32_t manualDelta = 168;
  cache_->GetToolRepairCreditDeltas(ToolRootNodeName, autoDelta, manualDelta);
  AutoRepairCreditDefaultDelta = autoDelta;
  ManualRepairCreditDefaultDelta = manualDelta;
}

bool TtalvoToolStatesXMLBase::IsValid() const {
  return cache_->IsValid() && cache_->ToolNode(ToolRootNodeName);
}

TtalvoToolStatesXMLRanges::TtalvoToolStatesXMLRanges(std::string toolRootNodeName,
                                                     std::string_view xmlFileName,
                                                     bool reloadXMLCache)
    : TtalvoToolStatesXMLBase(std::move(toolRootNodeName), xmlFileName, reloadXMLCache) {
  // When the tool has no readable ranges, the list stays empty and Estimate gives 0.
  cache_->GetToolRanges(ToolRootNodeName, &Ranges);
}

// ---- ETA ------------------------------------------------------------------------------------

void TtalvoETA::Reset() {
  eta_ = 0;
  timeStarted_ = Clock();
  secondsLeft_ = 0;
  lastPosition_ = 0;
}

void TtalvoETA::Recalculate(int32_t position, int32_t max) {
  max_ = max;
  // Position 0 restarts the clock, so a job reports it once at its start. It also keeps the
  // division by pos below from meeting zero.
  if (position == 0 || max == 0) {
    Reset();
    return;
  }
  int32_t pos = std::min(position, max);
  if (pos == lastPosition_) return;
  // Stored before the one-second test, so the percentage in GetETA advances even while no estimate
  // is made.
  lastPosition_ = pos;
  double elapsed = (Clock() - timeStarted_) * 86400.0;
  if (elapsed < 1.0) return;
  // Assumes a steady pace: 25 of 100 after 10 seconds gives 75 * 10 / 25 = 30 seconds left.
  double remaining = (static_cast<double>(max) - pos) * elapsed / pos;
  remaining = std::round(remaining * 1000.0) / 1000.0;  // clock noise below a millisecond
  if (!std::isfinite(remaining) || remaining < 0) return;
  // Small changes keep the old estimate so that the display stays calm: with 30 stored, 30.4 is
  // ignored and 31 is taken.
  if (secondsLeft_ != 0 && std::fabs(static_cast<double>(secondsLeft_) - remaining) <= 0.5) return;
  secondsLeft_ = static_cast<uint32_t>(std::min(std::llround(remaining), 0xFFFFFFFFll));
  // Hours are kept whole (no wrap at 24); minutes and seconds are parts of the hour.
  double h = std::floor(remaining / 3600.0);
  double m = std::floor((remaining - 3600.0 * h) / 60.0);
  double s = std::floor(remaining - 3600.0 * h - 60.0 * m + 1.0);
  s = std::fmod(s, 60.0);
  eta_ = (h * 3600.0 + m * 60.0 + s) / 86400.0;
}

std::string TtalvoETA::GetETA() const {
  // Rounded, because dividing by 86400 and multiplying back can end just below the whole second,
  // which truncation would turn into one second less.
  auto total = static_cast<int64_t>(std::llround(eta_ * 86400.0));
  int64_t h = total / 3600;
  int64_t m = (total % 3600) / 60;
  int64_t s = total % 60;
  std::string text;
  // Hours and minutes of zero are left out, but seconds are written: 3605 gives "1 hrs 5 sec". A
  // total of zero gives empty text.
  if (h != 0 || m != 0 || s != 0) {
    if (h != 0) text += std::to_string(h) + " hrs ";
    if (m != 0) text += std::to_string(m) + " min ";
    text += std::to_string(s) + " sec";
  }
  // max_ is tested first to avoid dividing by zero. Below StartPoint percent the estimate is
  // replaced by the waiting text.
  if (max_ == 0 || static_cast<double>(lastPosition_) / max_ * 100.0 < StartPoint) {
    text = "Calculating ETA...";
  }
  return text;
}

}  // namespace nimbrel
