// The system checker: the stand-in of Chkdsk, the disk check that fmifs.dll exports, run on the
// machine's volume images (a drive's image or device of the drive table).
//
//   FAT   fsck.fat -n reads the volume. With CorrectErrors, on a volume the checker can lock,
//         fsck.fat -a repairs it and fsck.fat -n reads it again.
//   NTFS  ntfsfix -n, and the disk layer's own check of the file records, the cluster
//         allocations and the volume bitmap (NTFSCheck.h); with ScanDrive also a read of every
//         cluster. NTFS volumes are never written.
//
// The checker reports through its callback on the calling thread, as the system's does: command
// 0 with a percentage, command 14 with output text (one line, in the machine's OEM code page) and
// at the end command 11 with whether it finished its work. A false answer stops it and no further
// callback follows; a running repair is let finish first, so that a volume is never left half
// written. The output is the file-system type, one line per finding, and a verdict from ulib.dll's
// message table: 1125 when nothing was found; the line with "/F" (26068) while problems remain;
// 1126 when a repair left the volume clean; 1128 when it is still damaged.
//
// Only a volume the checker can lock is written: not the system drive (Windows runs from it), not
// an image the host has mounted, not one whose volume lock (platform/volume_lock.h) another
// writer holds. Such a volume is only read, and the output says why.
#pragma once

#include <cstdint>

namespace nimbrel {

namespace fmifs {
//! Callback commands.
constexpr uint8_t Progress = 0;            //!< actionInfo: uint32_t percentage, 0-100
constexpr uint8_t InsufficientRights = 6;  //!< no data
constexpr uint8_t Done = 11;               //!< actionInfo: a Boolean byte, true when finished
constexpr uint8_t Output = 14;             //!< actionInfo: TTextOutput

//! The data of an output callback: the number of lines and the text (OEM code page).
struct TTextOutput {
  uint32_t Lines;
  const char* Output;
};

//! The callback: answers true to let the checker go on.
using TCallback = uint8_t (*)(uint8_t command, uint32_t subAction, void* actionInfo);

//! Chkdsk (DriveRoot "D:\", FileSystem "FAT32", CorrectErrors, Verbose, CheckOnlyIfDirty,
//! ScanDrive, two reserved pointers, Callback); the Booleans are 32-bit.
using TChkdsk = void(const char16_t* driveRoot, const char16_t* fileSystem, int32_t correctErrors,
                     int32_t verbose, int32_t checkOnlyIfDirty, int32_t scanDrive, void* reserved1,
                     void* reserved2, TCallback callback);
}  // namespace fmifs

//! The system checker, fmifs.dll's Chkdsk.
void Chkdsk(const char16_t* driveRoot, const char16_t* fileSystem, int32_t correctErrors,
            int32_t verbose, int32_t checkOnlyIfDirty, int32_t scanDrive, void* reserved1,
            void* reserved2, fmifs::TCallback callback);

//! Makes fmifs.dll (the Windows NT family's library) known to the system-library lookup, with
//! Chkdsk. The lookup's own stand-ins cannot hold it, since it needs the disk layer; whoever
//! loads fmifs.dll calls this first (the drive checker's start-up does). Calling it again does
//! nothing.
void RegisterSystemCheckerLibrary();

}  // namespace nimbrel
