#include "helpers/talvoSystemTools.h"

#include <atomic>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {

namespace {
std::atomic<bool> gRunningAsSystemAccount{false};
}  // namespace

bool RunningAsSystemAccount() { return gRunningAsSystemAccount.load(); }

void InitSystemTools() { gRunningAsSystemAccount = IsSystemAccount(); }

bool HasAdminRights() {
  if (GetOSVersion() < TOSVersion::osWinNT351) return true;
  return IsUserAdmin();
}

bool IsUserAdmin() {
  try {
    return platform::Machine::current()->state().isAdmin;
  } catch (const std::exception&) {
    return false;
  }
}

bool IsSystemAccount() {
  const platform::MachineState state = platform::Machine::current()->state();
  if (IsVistaOrLater()) return state.runningAsSystem;
  return platform::iequals(state.userSid, "S-1-5-18") ||
         platform::iequals(state.userSid, "S-1-5-19");
}

bool MakeNullDaclSecurityAttributes(TSecurityAttributes& attributes,
                                    TSecurityDescriptor& descriptor) {
  descriptor = TSecurityDescriptor{true, true, true};
  attributes.nLength = 12;
  attributes.lpSecurityDescriptor = &descriptor;
  attributes.bInheritHandle = true;
  return true;
}

void AssignSystemImageList(TSystemImageListRef& list, bool large) {
  Assert(list.shareImages, "Assertion failure");
  list.handle = large ? kLargeSystemImageList : kSmallSystemImageList;
  list.large = large;
  if (list.handle == 0) throw EInvalidSysImageListHandle();
}

int GetFileIconIndexByAttributes(std::string_view path, uint32_t attributes) {
  if ((attributes & platform::fileattr::Directory) != 0) return kIconFolder;
  const std::string name = platform::winFileName(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return kIconDocument;
  const std::string ext = platform::toUpper(name.substr(dot));
  if (ext == ".EXE" || ext == ".COM") return kIconProgram;
  // FNV-1a of the upper-cased extension: the same index for the same type in every run.
  uint32_t hash = 2166136261u;
  for (char c : ext) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return 5 + static_cast<int>(hash % 4096u);
}

int GetFileIconIndex(std::string_view path) {
  const uint32_t attributes =
      platform::directoryExists(path) ? platform::fileattr::Directory : platform::fileattr::Normal;
  return GetFileIconIndexByAttributes(path, attributes);
}

std::string GetWindowsDrive() {
  const std::string windows = GetWindowsFolder();
  return windows.substr(0, 2) + "\\";
}

}  // namespace nimbrel
