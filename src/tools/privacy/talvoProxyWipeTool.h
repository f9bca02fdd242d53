// The wipe server and its client. The maker's wipe server (an outside COM local server) is not
// part of this system: in its place stands TWipeServer, an in-process object behind the same
// interface (IWipeTool), which overwrites with TFileWipeTool (helpers/talvoFileWipeTool.h): in
// place, the given number of passes, never through a link, then renamed and deleted.
//
// TProxyWipeTool is the program's client: it connects to a server object, registers itself as
// the object's event sink and forwards one wipe request at a time; the server's events reach the
// sink its creator gave. Overwriting cannot promise that old data is gone: a copy-on-write or
// journaling file system, or a solid-state drive's own block mapping, may keep earlier blocks.
// The log says how often a file was overwritten, nothing more.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers/talvoFileWipeTool.h"

namespace nimbrel {

//! The wipe server's object.
class IWipeTool {
 public:
  virtual ~IWipeTool() = default;
  //! Overwrites the files of files1 and the folders of files2 (one path a line; a path may stand
  //! in both) overwrites times and, when deleteFiles is non-zero, deletes them. A result above 0
  //! means the wipe succeeded.
  virtual int32_t WipeFiles(const std::string& files1, const std::string& files2,
                            int16_t deleteFiles, int32_t overwrites) = 0;
  //! The connection point of the events: registers a sink and answers its cookie.
  virtual uint32_t Advise(IWipeToolEvents* sink) = 0;
  virtual void Unadvise(uint32_t cookie) = 0;
};

//! The in-process wipe server. Events go to every registered sink, in registration order. For
//! each file whose wipe ends it logs "&Shredder: <path> overwritten <n> times" to Common.log.
class TWipeServer : public IWipeTool {
 public:
  int32_t WipeFiles(const std::string& files1, const std::string& files2, int16_t deleteFiles,
                    int32_t overwrites) override;
  uint32_t Advise(IWipeToolEvents* sink) override;
  void Unadvise(uint32_t cookie) override;

 private:
  std::map<uint32_t, IWipeToolEvents*> sinks_;
  uint32_t nextCookie_ = 1;
};

//! What connecting fails with when no server object can be had.
class EWipeServerError : public std::runtime_error {
 public:
  EWipeServerError() : std::runtime_error("Server execution failed") {}
};

//! Where Connect gets its server object: by default a new TWipeServer. Tests replace it; a source
//! that answers nullptr plays a server that cannot be reached. nullptr restores the default.
using TWipeServerSource = std::function<std::shared_ptr<IWipeTool>()>;
void SetWipeServerSource(TWipeServerSource source);

class TProxyWipeTool : public IWipeToolEvents {
 public:
  //! Keeps events (not owned; may be null) and connects; EWipeServerError when the server cannot
  //! be reached.
  explicit TProxyWipeTool(IWipeToolEvents* events);
  ~TProxyWipeTool() override;
  TProxyWipeTool(const TProxyWipeTool&) = delete;
  TProxyWipeTool& operator=(const TProxyWipeTool&) = delete;

  //! Obtains a server object when not connected and registers this client as its sink.
  void Connect();
  //! Disconnects, then uses server (registering this client on it).
  void ConnectTo(std::shared_ptr<IWipeTool> server);
  void Disconnect();
  //! The server object, connecting first when needed; EAssertionFailed ("DefaultInterface is
  //! NULL. ...") when there is none.
  IWipeTool& DefaultInterface();

  //! The server's WipeFiles with deleteFiles as 0xFFFF or 0.
  int32_t WipeFiles(const std::string& files1, const std::string& files2, bool deleteFiles,
                    int32_t overwrites);
  //! Wipes and deletes one file with a client of its own (no sink); true when the server answers
  //! exactly 1.
  static bool WipeFile(const std::string& fileName, int32_t overwrites);
  //! Windows NT 4 and 2000 wipe with TFileWipeTool directly, every later version through a
  //! client of the server; answers the wipe's result.
  static int32_t WipeFileList(const std::vector<std::string>& fileList1,
                              const std::vector<std::string>& fileList2, bool deleteFiles,
                              int32_t overwrites, IWipeToolEvents* events);

  // The server's events, forwarded unchanged to the creator's sink (dropped without one).
  void Start(int32_t passes, int32_t files) override;
  void Progress(int32_t overallPercent, int32_t filePercent, int16_t& cancel,
                const std::string& displayName, int32_t pass, int32_t fileNumber) override;
  void End() override;
  void FileStart(const std::string& displayName, int32_t pass, int32_t fileIndex) override;
  void FileEnd(const std::string& displayName, int32_t pass, int32_t fileIndex) override;

 private:
  std::shared_ptr<IWipeTool> fIntf;
  IWipeToolEvents* fEvents;
  uint32_t fEventsConnection = 0;
};

}  // namespace nimbrel
