// A restart of the machine, as far as it changes the machine folder: what Windows does between
// shutting down and starting again.
//
//  - The renames and deletes queued in PendingFileRenameOperations (of the key
//    HKLM\SYSTEM\CurrentControlSet\Control\Session Manager; pairs of "\??\<source>" and
//    "\??\<target>", an empty target deleting the source, a target starting with "!" replacing an
//    existing one) are carried out in order, and the value is removed. A folder is deleted only
//    when it is empty by then; an entry that fails is skipped, as Windows skips it.
//  - Volatile keys (created with REG_OPTION_VOLATILE) and everything below them are dropped from
//    every hive.
//  - The processes of machine.json end; its process list is emptied.
#pragma once

#include <string>
#include <vector>

namespace nimbrel::platform {

struct RestartReport {
  std::vector<std::string> carriedOut;  //!< the sources whose rename or delete worked
  std::vector<std::string> failed;      //!< the sources whose entry failed
  size_t volatileKeysDropped = 0;
};

//! Restarts the current machine.
RestartReport restartMachine();

}  // namespace nimbrel::platform
