// The disk layer's own check of an NTFS volume, which the system checker runs beside ntfsfix
// (ntfsfix looks at the master file table's mirror, the boot sectors and the journal only):
//
//   1. file records: every record of the master file table is read with its update-sequence
//      fixups; a record whose fixups do not match (a torn write) or whose attributes run past
//      the record is damaged;
//   2. cluster allocations: the run list of every non-resident attribute of every record in use
//      must decode and stay inside the volume, and no cluster may belong to two attributes;
//   3. the volume bitmap: every cluster an attribute uses must be marked in $Bitmap, and every
//      cluster $Bitmap marks must belong to an attribute.
//
// The check only reads. Each finding is one line of text; a volume whose structures cannot be
// read at all (its boot sector, the master file table, $Bitmap) gets a finding that says so.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "helpers/disk/SectorDevice.h"

namespace nimbrel {

struct TNTFSCheckReport {
  //! One line per problem, in the order found.
  std::vector<std::string> findings;
  int64_t recordsExamined = 0;
  int64_t recordsInUse = 0;
  int64_t totalClusters = 0;
  //! Clusters the attributes of the records in use own.
  int64_t clustersInUse = 0;
  //! Clusters $Bitmap marks free.
  int64_t clustersFree = 0;
  uint32_t bytesPerCluster = 0;
  //! False when the walk stopped early (a progress answer, or structures that cannot be read).
  bool complete = false;
};

//! Progress of the check: the stage (1 to 3 as above) and the fraction done in it, 0 to 1.
//! False stops the check.
using TNTFSCheckProgress = std::function<bool(int stage, double fraction)>;

//! The most findings of one kind that are listed one by one; the rest are counted in one line.
constexpr size_t kNTFSCheckFindingsPerKind = 20;

//! Checks the NTFS volume on device, which holds deviceBytes bytes.
TNTFSCheckReport CheckNTFSVolume(TSectorDevice& device, uint64_t deviceBytes,
                                 const TNTFSCheckProgress& progress = {});

}  // namespace nimbrel
