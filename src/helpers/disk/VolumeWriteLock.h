// Taking a volume of the machine for writing its sectors: what every writer of a volume image
// (the system checker's repair, the defragmenter) does before it writes, and holds until it has
// written.
//
// A volume is taken when the host has not mounted its image (the host's file system would see
// sectors change under it) and no other writer, in this process or another, holds its volume lock
// (platform/volume_lock.h); a writer that needs the volume to itself is also refused the system
// drive (Windows runs from it and keeps it open). Otherwise the writer only reads, and says why.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/volume_lock.h"

namespace nimbrel {

//! Why a volume was not taken for writing.
enum class TVolumeWriteRefusal {
  None,
  SystemDrive,    //!< the drive of the machine's Windows folder
  HostMounted,    //!< the host has the image (or a loop device over it) mounted
  HeldElsewhere,  //!< another writer holds the volume lock
  Unusable,       //!< the lock cannot be taken at all (no run folder, no drive letter)
};

//! How a writer changes a volume.
enum class TVolumeWriter {
  Exclusive,  //!< needs the volume to itself, as a file-system repair does
  Online,     //!< moves what Windows lets move while it runs from the volume (the defragmenter)
};

//! Takes drive letter's volume, whose image or device is image, for writing: the held lock, or
//! nullptr with why set. The lock is released when the result is destroyed.
std::unique_ptr<platform::VolumeLock> LockVolumeForWriting(
    char letter, const std::filesystem::path& image, TVolumeWriteRefusal& why,
    TVolumeWriter writer = TVolumeWriter::Exclusive);

}  // namespace nimbrel
