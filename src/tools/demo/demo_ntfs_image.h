// The sector view of a drive folder: an NTFS volume image written from the folder's files, so
// that the tools that read sectors (the defragmentation engine, the drive checker) see the same
// drive as the tools that read files (see docs/demo-machine.md).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace nimbrel::demo {

//! Writes every folder and regular file below folder into the NTFS volume image (freshly made by
//! mkntfs), byte for byte, with the modification times and the DOS attributes and creation times
//! the file layer keeps; a file with holes stays sparse, links are left out. Every file lies
//! in one run of clusters, except the fragmented ones (paths relative to folder): each of their
//! clusters lies in a fragment of its own, a free cluster after it. The free bytes of the volume
//! afterwards. Throws std::runtime_error naming what could not be written.
uint64_t fillNtfsImage(const std::filesystem::path& folder, const std::filesystem::path& image,
                       const std::vector<std::filesystem::path>& fragmented);

//! Sets the volume serial number of an NTFS image (its low 32 bits, as GetVolumeInformation
//! reports them; the high ones are cleared) in the boot sector and in its copy at the end.
void setNtfsSerial(const std::filesystem::path& image, uint32_t serial);

}  // namespace nimbrel::demo
