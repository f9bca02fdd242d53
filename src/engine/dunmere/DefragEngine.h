// The engine's six operations over the callback interfaces of DefragEngineIntf.h: analysis of a
// volume or of some of its files, defragmentation, the SSD scan and TRIM. Each call blocks until
// its operation has ended and sends exactly one terminal callback (docs/engine.md).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/dunmere/DefragEngineIntf.h"
#include "helpers/disk/SectorDevice.h"

namespace dunmere {

//! The error codes of AnalyzeError, DefragError, ScanError and TrimError.
namespace errors {
constexpr int32_t NoVolume = 1;     //!< no such drive, or no image or device behind it
constexpr int32_t FileSystem = 2;   //!< no FAT or NTFS volume, or damaged structures
constexpr int32_t Read = 3;         //!< a sector could not be read
constexpr int32_t NeedsCheck = 4;   //!< dirty, or the allocation damaged: run a drive check
constexpr int32_t NotWritable = 5;  //!< the volume cannot be taken for writing
constexpr int32_t Write = 6;        //!< a write failed
constexpr int32_t NoTrim = 7;       //!< the drive is not trim-capable
constexpr int32_t NoMachine = 8;    //!< the loader passed no machine folder
constexpr int32_t Cancelled = 9;    //!< cancelled before anything was written
}  // namespace errors

//! The status of VolumeDefragged and FilesDefragged.
namespace status {
constexpr int32_t Complete = 0;
constexpr int32_t Cancelled = 1;
}  // namespace status

//! The item types of the per-file reports.
namespace itemtype {
constexpr int32_t File = 0;
constexpr int32_t Folder = 1;
constexpr int32_t SystemFile = 2;
constexpr int32_t PageFile = 3;
}  // namespace itemtype

void AnalyzeFiles(const TEngineRequest& request);
void AnalyzeVolume(const TEngineRequest& request);
void DefragFiles(const TEngineRequest& request);
void DefragVolume(const TEngineRequest& request);
void ScanSSD(const TSSDRequest& request);
void TrimSSD(const TSSDRequest& request);

//! Set by the library's set-up entry: true when it was handed no machine folder, or one that could
//! not be opened. Every call then ends with error 8, never working on another machine (the
//! platform's default one). Until a hand-over the process's current machine is used.
void SetNoMachine(bool none);

//! Opens a drive's sectors. The default reads the current machine's drive table; a test may put
//! its own device in (one that fails after some writes).
using TDeviceOpener = std::function<std::unique_ptr<nimbrel::TSectorDevice>(char letter)>;
void SetDeviceOpener(TDeviceOpener opener);

}  // namespace dunmere
