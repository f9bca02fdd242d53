// The startup optimizer's two lookups over the file-information cache, for 1,000 startup programs
// and a cache of 20,000 entries (--smoke: 50 and 1,000): the request (which programs the cache
// knows, sent by ID and version, and which not) and the answer matching (which entry each of the
// answer's items rates). Each runs beside a hash-indexed lookup of the same data in the same run
// (the index built in the timed part); both must give the same results. Every tenth program is
// in the cache, under a folder written with %ProgramFiles%; each entry lists two folders. Times
// and ratios are medians of five runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "tools/startup/talvoFileInfoServerProxy.h"
#include "tools/startup/talvoFileInfoSettings.h"
#include "tools/startup/talvoStartupOptimizer3Tool.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace {

using namespace nimbrel;
namespace fs = std::filesystem;

constexpr int kRuns = 5;

struct Sizes {
  int programs, cache;
};

std::string programName(int i) { return "prog" + std::to_string(i) + ".exe"; }
std::string vendor(int i) { return "Vendor" + std::to_string(i % 97); }

//! A machine in a temporary folder, current while the benchmark runs.
class Machine {
 public:
  Machine() {
    std::string pattern = (fs::temp_directory_path() / "nimbrel-bench-fileinfo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    platform::Machine::setCurrent(platform::Machine::open(dir_ / "machine"));
    InitFoundation();
  }
  ~Machine() {
    platform::Machine::setCurrent(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

 private:
  fs::path dir_;
};

//! The cache: entry i rates program i * 10 (the rest of the names no program has).
std::string cacheXml(const Sizes& sizes) {
  pugi::xml_document doc;
  pugi::xml_node items = doc.append_child("Response").append_child("FileInfoItems");
  items.append_attribute("Version") = "7";
  for (int i = 0; i < sizes.cache; ++i) {
    const int program = i * 10;
    pugi::xml_node item = items.append_child("FileInfoItem");
    item.append_attribute("ID") = i + 1;
    item.append_attribute("Name") = ("Program " + std::to_string(program)).c_str();
    item.append_attribute("Status") = i % 5;
    item.append_attribute("Version") = i % 3 + 1;
    item.append_child("FileName").text().set(programName(program).c_str());
    pugi::xml_node folders = item.append_child("FoldersList");
    folders.append_child("FolderItem").text().set(("C:\\Old\\" + vendor(program) + "\\").c_str());
    folders.append_child("FolderItem").text().set(("%ProgramFiles%\\" + vendor(program)).c_str());
  }
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

//! The rated files of the scan's entries: the program names mixed in case.
std::vector<std::string> ratedFiles(const Sizes& sizes) {
  std::vector<std::string> files;
  for (int i = 0; i < sizes.programs; ++i) {
    std::string name = programName(i);
    if (i % 2) name = platform::toUpperAscii(name);
    files.push_back("C:\\Program Files\\" + vendor(i) + "\\" + name);
  }
  return files;
}

std::string queryXml(const std::vector<std::string>& files) {
  std::string text = "<Items>";
  for (const std::string& f : files) {
    text += "<Item><FileName>" + f.substr(f.find_last_of('\\') + 1) + "</FileName><Path>" + f +
            "</Path></Item>";
  }
  return text + "</Items>";
}

//! What a request says of each program: "ID/Version" when the cache knows it, "?Name|Folder"
//! when not.
std::vector<std::string> requestOutcome(const std::string& request) {
  pugi::xml_document doc;
  if (!doc.load_string(request.c_str())) std::abort();
  std::vector<std::string> out;
  pugi::xml_node root = doc.document_element();
  for (pugi::xml_node k : root.child("FileInfoItems").children("FileInfoItem"))
    out.push_back(std::string(k.attribute("ID").value()) + "/" + k.attribute("Version").value());
  for (pugi::xml_node u : root.child("UnknownItems").children("UnknownItem"))
    out.push_back("?" + std::string(u.child_value("Command")) + "|" + u.child_value("Path"));
  return out;
}

std::string lowerFolderOf(const std::string& path) {
  return platform::toLowerAscii(path.substr(0, path.find_last_of('\\') + 1));
}

//! The folders a listed folder matches, lowered with a trailing backslash (on 64-bit Windows a
//! %ProgramFiles% folder also as its 64-bit form).
std::vector<std::string> listedKeys(std::string_view listed) {
  std::vector<std::string> keys;
  auto add = [&](std::string folder) {
    folder = platform::toLowerAscii(ExpandSystemRoot(platform::trimText(folder)));
    if (folder.empty() || folder.back() != '\\') folder += '\\';
    keys.push_back(std::move(folder));
  };
  add(std::string(listed));
  std::string lower = platform::toLowerAscii(listed);
  if (IsWindows64Bit() && lower.find("%programfiles%") != std::string::npos) {
    lower.replace(lower.find("%programfiles%"), 14, "%programw6432%");
    add(lower);
  }
  return keys;
}

std::string key(std::string_view name, std::string_view lowerFolder) {
  return platform::toLowerAscii(platform::trimText(name)) + '\n' + std::string(lowerFolder);
}

//! The request's outcome through a hash index of the cache.
std::vector<std::string> indexedRequest(const std::string& cache,
                                        const std::vector<std::string>& files) {
  pugi::xml_document doc;
  if (!doc.load_string(cache.c_str())) std::abort();
  std::unordered_map<std::string, std::string> index;
  for (pugi::xml_node item : doc.document_element().child("FileInfoItems").children()) {
    const std::string id =
        std::string(item.attribute("ID").value()) + "/" + item.attribute("Version").value();
    for (pugi::xml_node f : item.child("FoldersList").children()) {
      for (const std::string& folder : listedKeys(f.child_value()))
        index.emplace(key(item.child_value("FileName"), folder), id);
    }
  }
  std::vector<std::string> known, unknown;
  for (const std::string& f : files) {
    const std::string name = f.substr(f.find_last_of('\\') + 1);
    auto it = index.find(key(name, lowerFolderOf(f)));
    if (it != index.end()) {
      known.push_back(it->second);
    } else {
      unknown.push_back("?" + name + "|" + f.substr(0, f.find_last_of('\\') + 1));
    }
  }
  known.insert(known.end(), unknown.begin(), unknown.end());
  return known;
}

//! The answer matching through a hash index of the entries: per name and folder, the entries
//! in their order, taken from the front.
std::vector<int32_t> indexedMatch(const pugi::xml_document& answer,
                                  const std::vector<std::string>& files) {
  struct Queue {
    std::vector<int32_t> entries;
    size_t next = 0;
  };
  std::unordered_map<std::string, Queue> index;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& f = files[i];
    index[key(f.substr(f.find_last_of('\\') + 1), lowerFolderOf(f))].entries.push_back(
        static_cast<int32_t>(i));
  }
  std::vector<int32_t> matched;
  for (pugi::xml_node item : answer.document_element().children()) {
    Queue* best = nullptr;
    for (pugi::xml_node f : item.child("FoldersList").children()) {
      for (const std::string& folder : listedKeys(f.child_value())) {
        auto it = index.find(key(item.child_value("FileName"), folder));
        if (it == index.end() || it->second.next >= it->second.entries.size()) continue;
        Queue& q = it->second;
        if (!best || q.entries[q.next] < best->entries[best->next]) best = &q;
      }
    }
    matched.push_back(best ? best->entries[best->next++] : -1);
  }
  return matched;
}

template <typename F>
double seconds(F&& f) {
  const auto begin = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_RequestAndAnswerMatching(benchmark::State& state) {
  const Sizes sizes = bench::smoke ? Sizes{50, 1000} : Sizes{1000, 20000};
  Machine machine;
  TFileInfoServiceSettings settings;
  settings.PassPhrase = "the benchmark's own pass phrase";
  SetFileInfoServiceSettings(settings);
  TFileInfoServerProxy proxy("C:\\Program Files\\Nimbrel\\nimbrel.exe", "bench", "bench",
                             "C:\\ProgramData\\talvo\\NBL");
  const std::string cache = cacheXml(sizes);
  proxy.SaveFileInfoCache(cache);
  const std::vector<std::string> files = ratedFiles(sizes);
  const std::string query = queryXml(files);
  pugi::xml_document answer;
  const std::string answerText = TFileInfoServerProxy::FormatFileInfoAnswer(cache);
  if (!answer.load_string(answerText.c_str())) std::abort();
  const bool windows64 = IsWindows64Bit();

  std::vector<double> request, requestIndexed, match, matchIndexed;
  std::vector<std::string> outcome, outcomeIndexed;
  std::vector<int32_t> matched, matchedIndexed;
  int run = 0;
  for (auto _ : state) {
    std::string cacheText;
    // Alternate which goes first, so neither always meets a warm cache.
    auto one = [&](bool indexed) {
      if (indexed) {
        requestIndexed.push_back(seconds([&] {
          if (!proxy.LoadFileInfoCache(cacheText)) std::abort();
          outcomeIndexed = indexedRequest(cacheText, files);
        }));
        matchIndexed.push_back(seconds([&] { matchedIndexed = indexedMatch(answer, files); }));
      } else {
        request.push_back(
            seconds([&] { outcome = requestOutcome(proxy.BuildFileInfoRequest(query)); }));
        match.push_back(seconds([&] { matched = MatchFileInfoAnswer(answer, files, windows64); }));
      }
    };
    one(run % 2 == 1);
    one(run % 2 == 0);
    ++run;
  }
  if (outcome != outcomeIndexed) state.SkipWithError("the request differs from the indexed one");
  if (matched != matchedIndexed) state.SkipWithError("the matching differs from the indexed one");
  const auto knownCount = std::count_if(outcome.begin(), outcome.end(),
                                        [](const std::string& s) { return s[0] != '?'; });
  const auto matchedCount =
      std::count_if(matched.begin(), matched.end(), [](int32_t i) { return i >= 0; });
  std::vector<double> requestRatio, matchRatio;
  for (size_t i = 0; i < request.size(); ++i) {
    requestRatio.push_back(request[i] / requestIndexed[i]);
    matchRatio.push_back(match[i] / matchIndexed[i]);
  }
  state.counters["programs"] = sizes.programs;
  state.counters["cache_entries"] = sizes.cache;
  state.counters["known"] = static_cast<double>(knownCount);
  state.counters["matched"] = static_cast<double>(matchedCount);
  state.counters["request_ms"] = median(request) * 1000.0;
  state.counters["request_index_ms"] = median(requestIndexed) * 1000.0;
  state.counters["request_vs_index"] = median(requestRatio);
  state.counters["answer_ms"] = median(match) * 1000.0;
  state.counters["answer_index_ms"] = median(matchIndexed) * 1000.0;
  state.counters["answer_vs_index"] = median(matchRatio);
}

}  // namespace

BENCHMARK(BM_RequestAndAnswerMatching)->Unit(benchmark::kMillisecond)->Iterations(kRuns);
