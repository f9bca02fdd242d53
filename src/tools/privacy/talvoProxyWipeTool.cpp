/*
 * Turns lists of paths into one wipe run and carries its events back to a caller. A client takes a
 * server object from a replaceable source and registers itself as a sink; a request then travels
 * as newline-separated text, is split and stripped of duplicates by TWipeServer, and runs in
 * TFileWipeTool. Events return through ServerEvents, which logs each finished file, then through
 * the client to the caller's sink. Sinks are held as plain pointers, so each must outlive its
 * registration. The mutex guards the server source and nothing else.
 */
#include "tools/privacy/talvoProxyWipeTool.h"

#include <mutex>
#include <set>
#include <sstream>

#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/text.h"

namespace nimbrel {
namespace {

// Guards serverSource(); both are function-local statics, built on first use, so the order in
// which globals are set up does not matter.
std::mutex& sourceMutex() {
  static std::mutex m;
  return m;
}
TWipeServerSource& serverSource() {
  static TWipeServerSource source;
  return source;
}

// One path a line (CR LF or LF); blank lines are dropped.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Strip the CR before the emptiness test: a blank CR LF line arrives here as a lone CR and
    // would otherwise count as a path.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The files, then the folders; a path in both lists is wiped once.
std::vector<std::string> wipeItems(const std::vector<std::string>& files,
                                   const std::vector<std::string>& folders) {
  std::vector<std::string> items;
  // Paths are compared in lower-case ASCII but kept as first spelled: C:\A.txt in files and
  // c:\a.TXT in folders give the one item C:\A.txt.
  std::set<std::string> seen;
  for (const auto* list : {&files, &folders})
    for (const std::string& path : *list)
      if (seen.insert(platform::toLowerAscii(path)).second) items.push_back(path);
  return items;
}

std::string joinLines(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& s : list) text += s + "\r\n";
  return text;
}

// The server's events to every sink; counts the passes each file went through for the log.
class ServerEvents : public IWipeToolEvents {
 public:
  explicit ServerEvents(std::vector<IWipeToolEvents*> sinks) : sinks_(std::move(sinks)) {}
  void Start(int32_t passes, int32_t files) override {
    for (auto* s : sinks_) s->Start(passes, files);
  }
  // cancel is one shared variable: each sink gets the same reference and sees what an earlier one
  // stored in it.
  void Progress(int32_t overallPercent, int32_t filePercent, int16_t& cancel,
                const std::string& displayName, int32_t pass, int32_t fileNumber) override {
    for (auto* s : sinks_)
      s->Progress(overallPercent, filePercent, cancel, displayName, pass, fileNumber);
  }
  void End() override {
    for (auto* s : sinks_) s->End();
  }
  void FileStart(const std::string& displayName, int32_t pass, int32_t fileIndex) override {
    // Counts starts per display name; FileEnd logs this number, so a name without a start would be
    // logged with 0.
    ++passes_[displayName];
    for (auto* s : sinks_) s->FileStart(displayName, pass, fileIndex);
  }
  void FileEnd(const std::string& displayName, int32_t pass, int32_t fileIndex) override {
    LogLine("Shredder: " + displayName + " overwritten " + std::to_string(passes_[displayName]) +
            " times");
    for (auto* s : sinks_) s->FileEnd(displayName, pass, fileIndex);
  }

 private:
  std::vector<IWipeToolEvents*> sinks_;
  std::map<std::string, int32_t> passes_;
};

}  // namespace

void SetWipeServerSource(TWipeServerSource source) {
  std::lock_guard lock(sourceMutex());
  serverSource() = std::move(source);
}

// ---- TWipeServer -------------------------------------------------------------------------------

int32_t TWipeServer::WipeFiles(const std::string& files1, const std::string& files2,
                               int16_t deleteFiles, int32_t overwrites) {
  std::vector<std::string> items = wipeItems(lines(files1), lines(files2));
  if (items.empty()) return 0;
  std::vector<IWipeToolEvents*> sinks;
  // The run works on a copy of the sinks in cookie order, so Advise and Unadvise take effect with
  // the next call and a sink must stay alive until this one returns.
  for (const auto& [cookie, sink] : sinks_) sinks.push_back(sink);
  TFileWipeTool wipe(std::make_shared<ServerEvents>(std::move(sinks)));
  return wipe.WipeFileList(items, items, overwrites, deleteFiles != 0);
}

uint32_t TWipeServer::Advise(IWipeToolEvents* sink) {
  // Numbering starts at 1, which leaves 0 for a client without a connection.
  const uint32_t cookie = nextCookie_++;
  sinks_[cookie] = sink;
  return cookie;
}

void TWipeServer::Unadvise(uint32_t cookie) { sinks_.erase(cookie); }

// ---- TProxyWipeTool ----------------------------------------------------------------------------

TProxyWipeTool::TProxyWipeTool(IWipeToolEvents* events) : fEvents(events) { Connect(); }

TProxyWipeTool::~TProxyWipeTool() { Disconnect(); }

void TProxyWipeTool::Connect() {
  if (fIntf) return;
  std::shared_ptr<IWipeTool> server;
  {
    // The source runs under the mutex, which is not recursive, so it must not call
    // SetWipeServerSource itself.
    std::lock_guard lock(sourceMutex());
    server = serverSource() ? serverSource()() : std::make_shared<TWipeServer>();
  }
  if (!server) throw EWipeServerError();
  // fIntf is set after Advise has succeeded; if Advise throws, the client still counts as
  // unconnected and Disconnect has nothing to undo.
  fEventsConnection = server->Advise(this);
  fIntf = std::move(server);
}

void TProxyWipeTool::ConnectTo(std::shared_ptr<IWipeTool> server) {
  // server is held by value, so it survives even when it is the very object being disconnected; a
  // null one leaves the client unconnected.
  Disconnect();
  fIntf = std::move(server);
  if (fIntf) fEventsConnection = fIntf->Advise(this);
}

void TProxyWipeTool::Disconnect() {
  if (!fIntf) return;
  // Unregister before letting go: other owners may keep the server alive, and it would go on
  // calling this client through a plain pointer.
  fIntf->Unadvise(fEventsConnection);
  fEventsConnection = 0;
  fIntf.reset();
}

IWipeTool& TProxyWipeTool::DefaultInterface() {
  if (!fIntf) Connect();
  if (!fIntf)
    Assert(false,
           "DefaultInterface is NULL. Component is not connected to Server. You must call "
           "'Connect' or 'ConnectTo' before this operation");
  return *fIntf;
}

int32_t TProxyWipeTool::WipeFiles(const std::string& files1, const std::string& files2,
                                  bool deleteFiles, int32_t overwrites) {
  // True travels as -1, all 16 bits set, the COM form of a Boolean; TWipeServer itself tests for
  // non-zero.
  return DefaultInterface().WipeFiles(files1, files2, deleteFiles ? int16_t{-1} : int16_t{0},
                                      overwrites);
}

bool TProxyWipeTool::WipeFile(const std::string& fileName, int32_t overwrites) {
  // The name fills both lists and TWipeServer merges them into one item. A failed connection
  // leaves as EWipeServerError, not as false.
  TProxyWipeTool client(nullptr);
  return client.WipeFiles(fileName, fileName, true, overwrites) == 1;
}

int32_t TProxyWipeTool::WipeFileList(const std::vector<std::string>& fileList1,
                                     const std::vector<std::string>& fileList2, bool deleteFiles,
                                     int32_t overwrites, IWipeToolEvents* events) {
  const TOSVersion os = GetOSVersion();
  // With the default server both branches merge the lists with wipeItems and report through
  // ServerEvents; this one does so directly and needs no connection.
  if (os == TOSVersion::osWinNT || os == TOSVersion::osWin2000) {
    std::vector<IWipeToolEvents*> sinks;
    if (events) sinks.push_back(events);
    TFileWipeTool wipe(std::make_shared<ServerEvents>(std::move(sinks)));
    std::vector<std::string> items = wipeItems(fileList1, fileList2);
    return wipe.WipeFileList(items, items, overwrites, deleteFiles);
  }
  TProxyWipeTool client(events);
  // Each path becomes one CR LF line, the form that lines() takes apart again in the server.
  return client.WipeFiles(joinLines(fileList1), joinLines(fileList2), deleteFiles, overwrites);
}

void TProxyWipeTool::Start(int32_t passes, int32_t files) {
  if (fEvents) fEvents->Start(passes, files);
}

void TProxyWipeTool::Progress(int32_t overallPercent, int32_t filePercent, int16_t& cancel,
                              const std::string& displayName, int32_t pass, int32_t fileNumber) {
  if (fEvents)
    fEvents->Progress(overallPercent, filePercent, cancel, displayName, pass, fileNumber);
}

void TProxyWipeTool::End() {
  if (fEvents) fEvents->End();
}

void TProxyWipeTool::FileStart(const std::string& displayName, int32_t pass, int32_t fileIndex) {
  if (fEvents) fEvents->FileStart(displayName, pass, fileIndex);
}

void TProxyWipeTool::FileEnd(const std::string& displayName, int32_t pass, int32_t fileIndex) {
  if (fEvents) fEvents->FileEnd(displayName, pass, fileIndex);
}

}  // namespace nimbrel
