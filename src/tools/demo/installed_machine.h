// A machine folder over a real Windows installation: the system drive of a dual-boot partition,
// a disk image's partition or a backup copy of C:, given as a Linux folder. The drive folders
// link to the installation (never a copy), and machine.json is derived from its hives and files
// (see docs/machine.md, "Examining your own Windows").
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine.h"

namespace nimbrel::demo {

struct InstallationOptions {
  //! The root of the Windows system drive: the folder that holds Windows\ and Users\ (or
  //! Documents and Settings\).
  std::filesystem::path systemDrive;
  //! The partition's device or image file, as drive C's sector view; empty: none.
  std::filesystem::path image;
  //! The machine's user: a profile folder name or a SID; empty: the first interactive profile.
  std::string user;
  //! Further volumes, each a letter and its folder (--drive D=DIR).
  std::vector<std::pair<char, std::filesystem::path>> drives;
  //! Lets repairs change the installation; without it the machine is read-only.
  bool writable = false;
};

//! The live state of the installation as machine.json keeps it, read from its hives (SOFTWARE,
//! SYSTEM) and files. The installation is only read. Throws std::runtime_error saying what is
//! missing when the folder is no Windows system drive (no Windows folder, no hives, no version
//! record) or the user asked for has no profile.
platform::MachineState deriveInstallationState(const std::filesystem::path& machineRoot,
                                               const InstallationOptions& options);

//! Makes the machine folder at root over the installation: drives/<L> link to the folders,
//! machine.json from deriveInstallationState, run/ for the program's own files. root must not
//! exist yet or be empty; a folder left half-made by a failure is removed again (never what the
//! links lead to). With writable, a volume the host has mounted read-only (ntfs-3g mounts a
//! hibernated or unclean NTFS volume so) or one that holds a hibernation image is refused.
//! Throws std::runtime_error.
void makeInstallationMachine(const std::filesystem::path& root, const InstallationOptions& options);

}  // namespace nimbrel::demo
