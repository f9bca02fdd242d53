/*
 * Runs one check of a FAT volume from opening to closing and supplies the settings, message
 * formatting, memory and event reporting that the phases share. Run calls the phases in order;
 * they report through FatInfo, FatWarning, FatError and FatFatal, which record findings and turn a
 * cancel into an EFatAbort. That exception unwinds to Run, which abandons the subject instead of
 * closing it. Repairs collect in changes_, so its size also serves as evidence that a pass found
 * something. Table and tree memory comes from one arena that is cleared before the FAT is read
 * again.
 */
#include "tools/scandisk/fat/FatChecker.h"

#include <algorithm>
#include <cstring>

#include "tools/scandisk/ScanDiskManager.h"

namespace nimbrel::fatcheck {

namespace {

constexpr size_t kArenaBlock = 1 << 20;

// A missing parameter reads as false, so ReadRunSettings overwrites the true defaults of
// TFatRunSettings: with empty params, Verify and ReadTest end up off.
bool boolParam(const TParams& params, std::string_view name) {
  const TParam* p = params.FindParam(name);
  return p != nullptr && p->AsBoolean();
}

// The first true choice of a group answers its index (or the one given); none answers last.
int32_t choice(const TParams& params, std::string_view group,
               std::initializer_list<std::pair<const char*, int32_t>> rows, int32_t otherwise) {
  for (const auto& [suffix, answer] : rows) {
    // Choices are stored as group@suffix, so a true "Check File Dates@Ask User" answers 1.
    if (boolParam(params, std::string(group) + "@" + suffix)) return answer;
  }
  return otherwise;
}

}  // namespace

namespace {

struct TSpec {
  bool zero = false;
  int width = 0;
  char kind = 'd';
};

// A leading 0 is taken as the fill flag before the width is read: "02x" gives zero fill, width 2,
// kind x, while "10" gives width 10 with spaces. An empty spec leaves plain decimal.
TSpec parseSpec(std::string_view spec) {
  TSpec s;
  size_t i = 0;
  if (i < spec.size() && spec[i] == '0') {
    s.zero = true;
    ++i;
  }
  while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9')
    s.width = s.width * 10 + (spec[i++] - '0');
  if (i < spec.size()) s.kind = spec[i];
  return s;
}

std::string pad(std::string text, const TSpec& s) {
  if (static_cast<int>(text.size()) < s.width) {
    text.insert(0, static_cast<size_t>(s.width) - text.size(), s.zero ? '0' : ' ');
  }
  return text;
}

std::string digits(uint64_t value, char kind) {
  const unsigned base = kind == 'x' ? 16 : kind == 'o' ? 8 : 10;
  std::string out;
  // The body runs once even for 0, which therefore prints as "0" and not as an empty string.
  do {
    out.insert(out.begin(), "0123456789abcdef"[value % base]);
    value /= base;
  } while (value != 0);
  return out;
}

}  // namespace

std::string FormatArg(std::string_view spec, uint64_t value) {
  const TSpec s = parseSpec(spec);
  return pad(digits(value, s.kind), s);
}

std::string FormatArg(std::string_view spec, int64_t value) {
  const TSpec s = parseSpec(spec);
  // Negative numbers in hex or octal show their 64-bit two's complement form, so -1 with x gives
  // sixteen f digits. A minus sign appears only in decimal.
  if (value >= 0 || s.kind != 'd') return pad(digits(static_cast<uint64_t>(value), s.kind), s);
  // Subtracting in unsigned arithmetic gives the magnitude without signed overflow, even for the
  // smallest int64_t.
  return pad("-" + digits(0 - static_cast<uint64_t>(value), s.kind), s);
}

std::string FormatArg(std::string_view spec, std::string_view value) {
  return pad(std::string(value), parseSpec(spec));
}

// Takes one value per closed brace pair: "FSCK{:04}REC" with 7 gives "FSCK0007REC". An unclosed
// brace, or a placeholder left over when the values run out, is copied as it stands; surplus
// values are ignored.
std::string FatFormatValues(std::string_view pattern, std::span<const TFormatValue> values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const size_t close = pattern[i] == '{' ? pattern.find('}', i) : std::string_view::npos;
    if (close == std::string_view::npos || next >= values.size()) {
      out += pattern[i];
      continue;
    }
    std::string_view spec = pattern.substr(i + 1, close - i - 1);
    if (!spec.empty() && spec.front() == ':') spec.remove_prefix(1);
    out += std::visit([spec](const auto& v) { return FormatArg(spec, v); }, values[next++]);
    i = close;
  }
  return out;
}

TFatRunSettings ReadRunSettings(const TParams& params) {
  TFatRunSettings s;
  if (const TParam* p = params.FindParam("IO Retries")) {
    // Clamped before the narrowing cast, since 70000 would otherwise wrap to 4464 instead of
    // stopping at 65535.
    s.IoRetries = static_cast<uint16_t>(std::clamp(p->AsInteger(), 0, 65535));
  }
  s.Verify = boolParam(params, "Verify");
  s.ReadTest = boolParam(params, "Read Test");
  s.WriteTest = boolParam(params, "Write Test");
  s.Verbose = boolParam(params, "Verbose");
  s.Interactive = boolParam(params, "Interactive");
  s.ReclaimUnused = boolParam(params, "Reclaim Unused");
  s.ImmediateWrite = boolParam(params, "Immediate Write");
  s.NoWrite = boolParam(params, "No Write");
  if (const TParam* p = params.FindParam("Write Test@Pattern Chars"))
    s.PatternChars = p->AsString();
  s.CheckCompareFats = boolParam(params, "Check Compare Fats");
  s.CheckFileNames = boolParam(params, "Check File Names");
  s.CheckFileDates = boolParam(params, "Check File Dates");
  s.CheckDuplicateNames = boolParam(params, "Check Duplicate Names");
  s.CheckCrossLinks = boolParam(params, "Check Cross Links");
  s.CompareFatsChoice =
      choice(params, "Check Compare Fats", {{"Copy First", 0}, {"Copy Second", 1}}, 2);
  s.FileNamesChoice =
      choice(params, "Check File Names", {{"Drop", 0}, {"Ask User", 1}, {"Auto Rename", 2}}, 3);
  s.FileDatesChoice = choice(params, "Check File Dates", {{"Auto Correct", 0}, {"Ask User", 1}}, 2);
  s.DuplicateNamesChoice = choice(params, "Check Duplicate Names",
                                  {{"Drop First", 0},
                                   {"Drop Second", 1},
                                   {"Rename First", 2},
                                   {"Rename Second", 3},
                                   {"Auto Rename First", 4},
                                   {"Auto Rename Second", 5}},
                                  6);
  s.CrossLinksChoice = choice(params, "Check Cross Links",
                              {{"Truncate First", 0}, {"Truncate Second", 1}, {"Copy Data", 3}}, 2);
  // This must come before the next line: with both "No Write" and "Write Test" set, the write test
  // is dropped first and so does not force the read test on.
  if (s.NoWrite) s.WriteTest = false;
  if (s.WriteTest) s.ReadTest = true;
  return s;
}

// ---- the arena -------------------------------------------------------------------------------

void* TFatArena::Allocate(size_t size, size_t alignment) {
  // Bytes to skip to the next aligned address: for alignment 8 and an address ending in 5, (8 - 5)
  // % 8 = 3. The outer modulo turns a full step into 0 when the address is already aligned.
  const size_t pad = next_ == nullptr
                         ? 0
                         : (alignment - reinterpret_cast<uintptr_t>(next_) % alignment) % alignment;
  if (next_ == nullptr || pad + size > blockFree_) {
    // The extra alignment bytes make room for the skip at the block's start, so a request larger
    // than kArenaBlock still fits. What remained of the previous block is not used again.
    const size_t blockSize = std::max(size + alignment, kArenaBlock);
    blocks_.push_back(std::make_unique<std::byte[]>(blockSize));  // value-initialised: zero
    next_ = blocks_.back().get();
    blockFree_ = blockSize;
    const size_t start = (alignment - reinterpret_cast<uintptr_t>(next_) % alignment) % alignment;
    next_ += start;
    blockFree_ -= start;
  } else {
    next_ += pad;
    blockFree_ -= pad;
  }
  void* block = next_;
  next_ += size;
  blockFree_ -= size;
  // Counts requested bytes only, without alignment gaps or block remainders.
  used_ += size;
  return block;
}

std::string_view TFatArena::NewString(std::string_view text) {
  // The extra byte stays zero from the fresh block, so the text is null-terminated although the
  // returned view leaves the terminator out.
  auto chars = NewArray<char>(text.size() + 1);
  std::memcpy(chars.data(), text.data(), text.size());
  return {chars.data(), text.size()};
}

// Every pointer, span and view handed out before dangles after this. Blocks are released and not
// recycled, which is what keeps later allocations zero-filled.
void TFatArena::Clear() {
  blocks_.clear();
  next_ = nullptr;
  blockFree_ = 0;
  used_ = 0;
}

uint32_t& ReclaimNameCounter() {
  static uint32_t counter = 0;
  return counter;
}

// ---- the run ---------------------------------------------------------------------------------

TFatCheck::TFatCheck(TFatRunSettings settings, TFatEvents events)
    : settings_(std::move(settings)), events_(std::move(events)) {
  // Reads settings_, because the parameter has already been moved from.
  const bool read = settings_.ReadTest;
  const auto add = [this](std::string name, uint32_t weight, bool counted) {
    // Uncounted phases are still added, so phase indexes stay fixed whatever the settings. Start
    // is the weight sum before the phase: with the read test and verification on and no write
    // test, the directory scan starts at 2 and the total is 75.
    phases_.push_back({std::move(name), weight, total_});
    if (counted) total_ += weight;
  };
  add("Reading Boot Sector", 1, true);
  add("Reading FAT", 1, true);
  add(read ? "Scanning Directories and Files" : "Scanning Directories", read ? 45 : 5, true);
  add(read ? "Scanning Unallocated Clusters" : "?", read ? 20 : 0, true);
  add("Reclaiming Unused Clusters", 1, true);
  add("Reading FAT (Verification Pass)", 1, settings_.Verify);
  add("Scanning Directories (Verification Pass)", 5, settings_.Verify);
  add("Reclaiming Unused Clusters (Verification Pass)", 1, settings_.Verify);
  add("Performing Write Test", 50, settings_.WriteTest);
}

TFatCheck::~TFatCheck() = default;

bool TFatCheck::FatProgress(int phase, float fraction) {
  // Callers pass the same phase numbers in both passes; the second pass is mapped here to its own
  // entries, 1 to 5, 2 to 6 and 4 to 7.
  if (verificationPass_ && (phase == 1 || phase == 2 || phase == 4)) {
    phase = phase == 1 ? 5 : phase == 2 ? 6 : 7;
  }
  bool cancel = false;
  if (!events_.Progress || total_ == 0) return false;
  const TPhase& p = phases_.at(static_cast<size_t>(phase));
  // Half of phase 2 with weight 45, start 2 and total 75 reports 24.5 / 75, about 0.33. A cancel
  // is returned to the caller and does not abort here.
  events_.Progress((fraction * static_cast<float>(p.Weight) + static_cast<float>(p.Start)) /
                       static_cast<float>(total_),
                   p.Name, cancel);
  return cancel;
}

void TFatCheck::Abort(const std::string& text) { throw EFatAbort(text); }

void TFatCheck::FatInfo(const std::string& text) {
  bool cancel = false;
  if (events_.Info) events_.Info(text, cancel);
  if (cancel) Abort(text + ":Cancelled by user");
}

void TFatCheck::FatWarning(const std::string& text) {
  findings_ = true;
  bool cancel = false;
  if (events_.Warning) events_.Warning(text, cancel);
  if (cancel) Abort(text + ":Cancelled by user");
}

// The cancel argument is the preset answer: the handler may change it, and without a handler it
// decides alone whether the run aborts.
void TFatCheck::FatError(const std::string& text, bool cancel) {
  findings_ = true;
  if (events_.Error) events_.Error(text, cancel);
  if (cancel) Abort(text + ":Cancelled by user");
}

void TFatCheck::FatFatal(const std::string& text) {
  findings_ = true;
  fatal_ = true;
  // Preset for the handler's benefit; its answer is not read, as the run ends either way.
  bool cancel = true;
  if (events_.Fatal) events_.Fatal(text, cancel);
  Abort(text + ":Cancelled by user");
}

int32_t TFatCheck::FatPrompt(const std::string& text, const std::vector<std::string>& options,
                             int32_t defaultAnswer) {
  int32_t answer = defaultAnswer;
  // Without "Interactive" or a handler the default stands, so unattended runs follow the
  // configured choices.
  if (settings_.Interactive && events_.Prompt) events_.Prompt(text, options, answer);
  return answer;
}

void TFatCheck::FatCheckStep() {
  if (events_.Step && !events_.Step()) Abort("Cancelled by user");
}

bool TFatCheck::Run(const TFatSubject& subject) {
  outcome_ = {};
  fsInfoFresh_ = false;
  freeCountKept_ = false;
  fatal_ = false;
  bool completed = false;
  try {
    FsOpen(subject);
    ReadBootSector();
    // A false answer from ScanRoot asks for another round. The arena is emptied first because
    // table entries hold pointers to file nodes, and both must be built anew together.
    do {
      arena_.Clear();
      ReadFat();
    } while (!ScanRoot());
    if (settings_.ReadTest) ScanUnusedClusters();
    if (settings_.ReclaimUnused) {
      ReclaimUnusedChains();
    } else {
      FreeUnusedClusters();
    }
    outcome_.FreeClusters = UpdateFreeCount();
    // Stored before verification resets findings_. A queued change counts as a finding even if no
    // warning was raised.
    outcome_.Findings = findings_ || !changes_.empty();
    if (settings_.Verify) {
      verificationPass_ = true;
      findings_ = false;
      // Verification is clean only if it reports nothing and queues nothing beyond this count. The
      // comparison comes before RefreshFreeCount, whose own change must not count against it.
      const size_t queued = changes_.size();
      if (settings_.Verbose) FatInfo("Starting verification pass");
      arena_.Clear();
      ReadFat();
      ScanRoot();
      FreeUnusedClusters();
      outcome_.VerifyRan = true;
      outcome_.VerifyClean = !findings_ && changes_.size() == queued;
      verificationPass_ = false;
      RefreshFreeCount();
    }
    if (settings_.WriteTest) {
      FsFlush();
      WriteTest();
      outcome_.FreeClusters = UpdateFreeCount();
    }
    // A run whose reads failed repairs nothing: its picture of the volume may be wrong.
    if (transferFailed_) Abort("Read failed");
    arena_.Clear();
    // Set before FsClose and taken back below if closing throws.
    outcome_.Written = !settings_.NoWrite && !changes_.empty();
    FsClose();
    completed = true;
  } catch (const EFatAbort&) {
    completed = false;
  } catch (const std::exception&) {
    // An assertion of the checker: the run ends as an abort does.
    completed = false;
  }
  arena_.Clear();
  if (!completed) {
    // Keeps the first pass's result when the abort came during verification, where findings_ had
    // been reset.
    outcome_.Findings = outcome_.Findings || findings_;
    outcome_.Written = false;
    outcome_.FatalFinding = fatal_ && !transferFailed_;
    FsAbandon();
  }
  outcome_.Completed = completed;
  return completed;
}

}  // namespace nimbrel::fatcheck
