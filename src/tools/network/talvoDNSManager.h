// The DNS server manager TDNSManager: the computer's current DNS server and whether the adapters
// obtain it automatically, the server in use before the optimizer first switched it
// ("OriginalDNSToSwitch" of HKEY_CURRENT_USER "Software\talvo\Corvane\Wavelift\Original", written
// once), and the switch: the new server as "NameServer" of every adapter interface key, then each
// network connection disabled and enabled again ("netsh interface set interface <name>
// DISABLED|ENABLED") so that Windows takes it, and a refresh.
//
// netsh, ipconfig and schtasks run with an argument vector, never through the command
// interpreter. A connection name with a quote or a control character is not passed on, and a new
// server must be a dotted IPv4 address or empty (obtain automatically). The restore task (the
// shortcut brisquel.lnk in the Windows folder and the logon task "talvo DNS Fix" that runs it
// with the highest run level) is made only when brisquel.exe lies in the program's folder and is
// signed by the maker (a verified Authenticode signature); schtasks' exit code is checked.
//
// The waits between the steps of a switch (4000 ms each, the main loop's messages pumped after
// each) can be switched off for tests (SetWaitsEnabled).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

//! The value that keeps the server in use before the first switch.
constexpr std::string_view kOriginalDNSToSwitch = "OriginalDNSToSwitch";

class TDNSManager {
 public:
  //! Refreshes, then stores the original server when none is stored: empty when the adapters
  //! obtain their server automatically, else the current one.
  TDNSManager();

  //! The current server, read anew.
  std::string PrimaryDNSServer();
  //! The stored original server (empty: automatic); the key is created when missing.
  std::string OriginalDNSServer();
  //! The primary adapter's interface key has no "NameServer" of its own.
  bool isCurrentDNSAutomatic();
  bool isOriginalDNSAutomatic() const { return fOriginalDNSServer.empty(); }
  //! False when the original and the current server are both automatic; otherwise whether the
  //! original differs from the current one.
  bool isDNSNotOriginal();
  const std::vector<std::string>& NetworkConnectionNames() const { return fConn_names; }
  int32_t OperationDelay() const { return fOperationDelay; }
  void SetOperationDelay(int32_t value) { fOperationDelay = value; }
  //! The Windows folder + "brisquel.lnk".
  std::string ShortcutLocation();

  //! Writes the server (a dotted IPv4 address, or empty for automatic) into every adapter
  //! interface key, restarts every connection and refreshes. False, with nothing changed, for any
  //! other text; false also when a connection could not be restarted (the rest still are).
  bool SwitchDNSServer(const std::string& newDNSServer);
  //! Writes the original server into every adapter interface key (no restart).
  void RestoreOriginalDNS();
  //! SwitchDNSServer with the original server.
  bool RestoreOriginalDNSAndReload();
  //! Enables every connection, 2000 ms apart.
  void EnableCurrentConnection();
  //! "ipconfig /flushdns", "/release", "/renew" (hidden, not waited for); false when it did not
  //! start.
  bool FlushDNSCache();
  bool ReleaseIPLease();
  bool RenewIPLease();
  //! The shortcut to brisquel.exe and the logon task that runs it; false when brisquel.exe is
  //! missing or not signed by the maker, or the shortcut or the task could not be made.
  bool CreateDNSRestoreScheduledTask();

  //! The current server, the automatic flag and the connection names, read anew.
  void Refresh();

  //! The 4000 ms and 2000 ms waits (tests switch them off).
  static void SetWaitsEnabled(bool enabled);

 private:
  //! Runs "netsh interface set interface <name> ENABLED|DISABLED"; false when the name is refused
  //! or the command fails.
  bool SetConnectionEnabled(const std::string& connectionName, bool enabled);
  //! Writes NameServer into every adapter interface key that can be opened.
  void WriteNameServer(const std::string& server);
  bool RunIpconfig(const char* parameters);

  std::string fPrimaryDNSServer;
  std::string fOriginalDNSServer;
  bool fDNSObtainAutomatic = false;
  std::vector<std::string> fConn_names;
  int32_t fOperationDelay = 2000;
  std::string fWinDir;
};

//! A connection name netsh may be given: not empty, no quote and no control character.
bool IsAcceptableConnectionName(std::string_view name);

}  // namespace nimbrel
