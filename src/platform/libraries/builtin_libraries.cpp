#include "platform/libraries/builtin_libraries.h"

#include "platform/libraries/system_libraries.h"
#include "platform/libraries/ulib_messages.h"
#include "platform/network/icmp_library.h"
#include "platform/process.h"
#include "platform/wininet/url_cache.h"

namespace nimbrel::platform {

void registerBuiltinLibraries() {
  // One registration per stand-in; the entry points live in the units of the state they work on.

  // The process-status library, which the 9x family does not have.
  registerSystemLibrary({
      .name = "PSAPI.dll",
      .families = WindowsFamily::NT,
      .entryPoints = {entryPoint("EmptyWorkingSet", &emptyWorkingSet)},
      .messages = {},
  });

  // The Internet Explorer cache functions, over the user's index.dat.
  registerSystemLibrary({
      .name = "wininet.dll",
      .families = WindowsFamily::All,
      .entryPoints = {entryPoint("FindFirstUrlCacheEntryExW", &wininet::findFirstUrlCacheEntryEx),
                      entryPoint("FindNextUrlCacheEntryExW", &wininet::findNextUrlCacheEntryEx),
                      entryPoint("FindCloseUrlCache", &wininet::findCloseUrlCache),
                      entryPoint("DeleteUrlCacheEntryW", &wininet::deleteUrlCacheEntry)},
      .messages = {},
  });

  // The file-system utility library: a message table only (the system checker's texts).
  registerSystemLibrary({
      .name = "ulib.dll",
      .families = WindowsFamily::NT,
      .entryPoints = {},
      .messages = ulibMessageTable(),
  });

  // fmifs.dll, whose Chkdsk is the system checker, needs the disk layer's volume readers: it is
  // registered there (helpers/disk/SystemChecker.h, RegisterSystemCheckerLibrary), by the drive
  // checker's start-up.

  // The ICMP echo of the MTU probe.
  network::registerIcmpLibrary();
}

}  // namespace nimbrel::platform
