// What the engine knows of a volume: its clusters, its files and folders with their extents,
// and, for FAT, the means to move a file. Read through a sector device of the disk layer (a drive
// of the machine, or bytes in memory); every length read from the volume is checked against what
// the volume holds, and a damaged structure ends in EVolumeFormat, never in a read outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers/disk/SectorDevice.h"

namespace dunmere {

//! A volume that is no FAT or NTFS volume, or whose structures are damaged.
class EVolumeFormat : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! A run of consecutive clusters.
struct TExtent {
  uint64_t start = 0;
  uint64_t count = 0;
};

//! One file or folder of a volume.
struct TVolumeItem {
  std::string path;  // "D:\folder\name"
  std::string name;  // the long name, for ordering within the folder
  bool folder = false;
  bool system = false;    // a structure of the file system: never moved, drawn as system
  bool pageFile = false;  // pagefile.sys in the root
  bool root = false;      // the root folder (not counted)
  bool unmovable = false;
  uint64_t size = 0;
  std::vector<TExtent> extents;
  int64_t parent = -1;     // index of the folder item that lists it
  uint64_t entryByte = 0;  // FAT: the byte of its directory entry in the volume
  int64_t record = -1;     // NTFS: its file record
  bool misaligned = false;

  uint64_t fragments() const { return extents.size(); }
  uint64_t clusters() const;
};

//! Cluster owners in the volume's cluster map.
enum class TClusterUse : uint8_t { Free = 0, Used = 1, System = 2 };

//! The volume as the analysis reads it.
class TVolume {
 public:
  virtual ~TVolume() = default;

  std::string fileSystem;        // "FAT12", "FAT16", "FAT32", "NTFS"
  uint64_t volumeBytes = 0;      // the whole volume
  uint64_t clusterBytes = 0;     // one cluster
  uint64_t firstCluster = 0;     // number of the first cluster of the map (2 on FAT)
  uint64_t clusterCount = 0;     // clusters in the map
  uint64_t dataStartByte = 0;    // the byte where cluster firstCluster begins
  bool dirty = false;            // the file system's dirty flag is set
  bool claimedTwice = false;     // a cluster belongs to two files (or twice to one)
  std::string damage;            // the first fault of the allocation met ("" when none)
  std::vector<TClusterUse> use;  // per cluster of the map
  std::vector<TVolumeItem> items;

  uint64_t freeClusters() const;
  //! The first run of free clusters at or after cluster from; nullopt when none is left.
  std::optional<TExtent> NextFreeRun(uint64_t from) const;
  //! The lowest free cluster (the end of the map when none is free): below it every cluster is
  //! in use. Kept as the moves take and free clusters, so a search for the lowest free run
  //! starts there instead of at the first cluster.
  uint64_t LowestFree() const;
  //! The runs of free clusters, in cluster order.
  std::vector<TExtent> freeRuns() const;
  //! Byte offset of a cluster in the volume.
  uint64_t clusterByte(uint64_t cluster) const {
    return dataStartByte + (cluster - firstCluster) * clusterBytes;
  }

  //! Reads the structures: the boot sector, the allocation data and the directory tree.
  //! progress(done, total) is called as the walk advances and may throw to stop it.
  virtual void Load(const std::function<void(uint64_t, uint64_t)>& progress) = 0;

  //! Whether the engine can move item i, and why not ("" when it can).
  virtual std::string WhyUnmovable(const TVolumeItem& item) const = 0;
  //! Whether the item can go to the free run from target ("" when it can): the new place may not
  //! fit what the file system records of it.
  virtual std::string WhyNotTo(const TVolumeItem& item, uint64_t target) const;
  //! The items that move with item index, itself first: on FAT a folder takes the folders below
  //! it along, so that every "." and ".." is right at every write. They are laid out in this
  //! order, each one whole.
  virtual std::vector<size_t> MovesWith(size_t index) const { return {index}; }
  //! The clusters a move of item index takes: those of MovesWith.
  uint64_t ClustersToMove(size_t index) const;
  //! Whether the item's move is written alone, never in a batch with others.
  virtual bool MovesAlone(const TVolumeItem& item) const { return item.folder; }

  //! Plans the move of item index, whole, to the free run from target: the run is taken at once
  //! (no later plan gets it) and nothing is written until Commit.
  void Plan(size_t index, uint64_t target);
  //! The moves planned and not yet written, and their clusters.
  size_t Planned() const { return planned_.size(); }
  uint64_t PlannedClusters() const { return plannedClusters_; }
  //! The lowest cluster the planned moves free once written (UINT64_MAX without plans).
  uint64_t PlannedFreesFrom() const { return plannedFreesFrom_; }
  //! Writes the planned moves in the file system's crash-safe order: each step is on the disk
  //! for every move before the next step begins, so a crash at any write leaves lost clusters at
  //! most. The old clusters are free afterwards.
  void Commit();
  //! After the last Commit of a run (also of a cancelled one): takes away the file system's mark
  //! of a volume being written, which the first write of the run set (NTFS: the dirty flag of
  //! $Volume). A run that ends in a failed write never gets here: the volume stays marked, so
  //! that a drive check comes first.
  virtual void EndWrites() {}

  //! Clusters kept free for the master file table to grow into (empty on FAT): a target only
  //! when the caller allows it.
  TExtent reservedZone;

 protected:
  //! One planned move: the item and the first cluster of its new run.
  struct TMove {
    size_t index = 0;
    uint64_t target = 0;
  };
  //! Writes the moves in the crash-safe order and updates the items (extents, entries); Commit
  //! then frees the old clusters in the map.
  virtual void writeMoves(const std::vector<TMove>& moves) = 0;
  //! Copies the clusters of extents, in order, to the run from target (no flush).
  void copyClusters(nimbrel::TSectorDevice& device, const std::vector<TExtent>& extents,
                    uint64_t target) const;
  //! Throws unless the count clusters from target lie in the map and are free.
  void checkFree(uint64_t target, uint64_t count) const;
  //! Marks the clusters of an extent as used; a cluster met twice sets claimedTwice, one beyond
  //! the volume is noted in damage and not marked.
  void claim(const TExtent& extent, TClusterUse how);

 private:
  mutable uint64_t lowestFree_ = 0;  // a cluster index of the map no free one lies below
  std::vector<TMove> planned_;
  std::vector<std::vector<TExtent>> plannedOld_;  // per planned move, the clusters it frees
  uint64_t plannedClusters_ = 0;
  uint64_t plannedFreesFrom_ = UINT64_MAX;
};

//! Opens a FAT or NTFS volume on device by its boot sector; EVolumeFormat for anything else.
//! letter names the drive in the items' paths.
std::unique_ptr<TVolume> OpenVolume(nimbrel::TSectorDevice& device, char letter);

//! Appends the extents of the clusters of a cluster list in order (consecutive ones joined).
void AppendCluster(std::vector<TExtent>& extents, uint64_t cluster);

}  // namespace dunmere
