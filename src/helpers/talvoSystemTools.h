// Rights and accounts of the process on the examined machine, the shell's system image list and
// the Windows drive.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

//! The process runs under a system account (set by InitSystemTools, fixed afterwards).
bool RunningAsSystemAccount();
//! Sets RunningAsSystemAccount from IsSystemAccount(); InitSystemInfo calls it.
void InitSystemTools();

//! True on the Windows 9x family; otherwise true when the user is in the Administrators group.
bool HasAdminRights();
//! The Administrators membership alone (false on any failure).
bool IsUserAdmin();
//! On Vista and later: the process runs in session 0 (the machine's runningAsSystem flag); before
//! Vista: the user's SID is "S-1-5-18" or "S-1-5-19" (case ignored).
bool IsSystemAccount();

//! SECURITY_DESCRIPTOR with its access list (DACL) state.
struct TSecurityDescriptor {
  bool initialised = false;
  bool daclPresent = false;
  bool nullDacl = false;  //!< no access list at all: everyone has full access
};
//! SECURITY_ATTRIBUTES.
struct TSecurityAttributes {
  uint32_t nLength = 0;
  TSecurityDescriptor* lpSecurityDescriptor = nullptr;
  bool bInheritHandle = false;
};
//! Makes descriptor a descriptor without an access list and fills attributes (length 12, that
//! descriptor, handles inherited); true when the access list could be set.
bool MakeNullDaclSecurityAttributes(TSecurityAttributes& attributes,
                                    TSecurityDescriptor& descriptor);

//! Raised when the shell gives no system image list.
class EInvalidSysImageListHandle : public std::runtime_error {
 public:
  EInvalidSysImageListHandle() : std::runtime_error("Invalid handle to system image list") {}
};

//! What AssignSystemImageList attaches the shell's list to.
struct TSystemImageListRef {
  bool shareImages = false;  //!< the component must only share the shell's images
  uintptr_t handle = 0;      //!< the list attached (0 none)
  bool large = false;
};
//! The handles of the two system image lists.
constexpr uintptr_t kLargeSystemImageList = 1;
constexpr uintptr_t kSmallSystemImageList = 2;

//! Attaches the shell's system image list (large or small icons). A list that does not share
//! its images is a programming error (raises EAssertionFailed "Assertion failure").
void AssignSystemImageList(TSystemImageListRef& list, bool large);

//! System image-list indexes of the stand-in list: stable for the same kind of item in every
//! run. 0 an unknown document, 2 a program, 3 a folder, 5 and up one per file extension.
constexpr int kIconDocument = 0;
constexpr int kIconProgram = 2;
constexpr int kIconFolder = 3;
//! The number of icons in each stand-in list: the fixed ones, then one per extension hash.
constexpr int kSystemImageListCount = 5 + 4096;
//! The icon index of a file or folder, asked by attributes only (folder attributes when the path
//! is an existing folder, else normal-file attributes).
int GetFileIconIndex(std::string_view path);
//! The same with the given attributes (FILE_ATTRIBUTE_DIRECTORY makes it a folder).
int GetFileIconIndexByAttributes(std::string_view path, uint32_t attributes);
//! The icon index the shell answers for an existing file or folder itself (SHGetFileInfo with
//! SHGFI_SYSICONINDEX); -1 when the path names nothing, as the shell then answers no icon.
int GetFileSysIconIndex(std::string_view path);

//! An icon of the system image list: size x size pixels, 0xAARRGGBB, row by row from the top.
struct TIconImage {
  int32_t size = 0;
  std::vector<uint32_t> pixels;
};
//! The picture of an icon of a system image list (kSmallSystemImageList: 16 x 16 pixels,
//! kLargeSystemImageList: 32 x 32): a page for a document, a page with its type's colour for an
//! extension's icon, a window for a program, a folder for a folder. nullopt for another handle
//! or an index the list does not hold.
std::optional<TIconImage> SystemImageListIcon(uintptr_t list, int index);
//! An icon as the bytes of an .ico file (one 32-bit image with its alpha channel).
std::string IconFileBytes(const TIconImage& icon);

//! The drive of the Windows folder with a backslash ("C:\").
std::string GetWindowsDrive();

}  // namespace nimbrel
