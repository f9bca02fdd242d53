// NTFS on-disk structures read through a sector device: the boot sector, master file table
// records with their update-sequence fixups, attributes, run lists (virtual to logical cluster
// maps) and the B-tree index of a directory, with a depth-first walk over directories.
//
// Every read is bounded by the record, attribute, run list or index block it lies in; damaged
// structures end in EAssertionFailed (the assertion texts below), never in a read outside them.
// Records are 1024 bytes on 512-byte sectors.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helpers/disk/FATUtils.h"
#include "helpers/disk/SectorDevice.h"

namespace nimbrel {

using TMFTNumber = int64_t;
using TNTFSSize = int64_t;
using TNTFSClusterNumber = int64_t;
using TNTFSSectorNumber = int64_t;

namespace ntfsattr {
constexpr uint32_t StandardInformation = 0x10;
constexpr uint32_t AttributeList = 0x20;
constexpr uint32_t FileName = 0x30;
constexpr uint32_t Data = 0x80;
constexpr uint32_t IndexRoot = 0x90;
constexpr uint32_t IndexAllocation = 0xA0;
constexpr uint32_t Bitmap = 0xB0;
constexpr uint32_t End = 0xFFFFFFFF;
}  // namespace ntfsattr

constexpr uint32_t kMFTRecordSize = 1024;
//! The record number of a file reference (its low 48 bits).
constexpr TMFTNumber RecordNumberOf(uint64_t fileRef) {
  return static_cast<TMFTNumber>(fileRef & 0x0000FFFFFFFFFFFFULL);
}

#pragma pack(push, 1)
struct TNTFSBootRecord {
  uint8_t BootJump[3];
  char SystemID[8];
  uint16_t BytesPerSector;
  uint8_t SectorsPerCluster;
  uint8_t Unused1[7];
  uint8_t MediaDescriptor;
  uint16_t Unused2;
  uint16_t SectorsPerTrack;
  uint16_t NumberOfHeads;
  uint8_t Unused3[8];  // hidden sectors (4) and 4 unused bytes
  uint32_t Marker;
  int64_t SectorsInVolume;
  int64_t LCNofVCN0;
  int64_t LCNofVCN0Mirror;
  int32_t ClusterPerMFTRecord;
  int32_t ClusterPerIndexRecord;
  uint64_t VolumeSerial;
  uint8_t BootCode[432];
};
struct TNTFSFileRecord {
  char MagicNumber[4];
  uint16_t OffsetToUpdateSeq;
  uint16_t SizeOfUSNA;
  uint64_t LogFileSeqNumber;
  uint16_t SequenceNumber;
  uint16_t HardLinkCount;
  uint16_t OffsetToAttribList;
  uint16_t Flags;
  uint32_t RealSize;
  uint32_t AllocatedSize;
  uint64_t BaseFileRecord;
  uint16_t NextAttributeID;
  uint16_t Allignment;
  uint32_t MFTRecordNumber;
};
struct TNTFSAttributeHeader {
  uint32_t AttributeType;
  uint32_t Length;
  uint8_t NonResidentFlag;
  uint8_t NameLength;
};
struct TNTFSFilenameAttr {
  uint64_t ParentDirectory;
  int64_t _CreationTime;
  int64_t _ModificationTime;
  int64_t _MFTChangedTime;
  int64_t _ReadTime;
  int64_t _AllocatedSize;
  int64_t _RealSize;
  uint32_t _Flags;
  uint32_t _EA;
  uint8_t FilenameLength;
  uint8_t FilenameNamespace;
  char16_t Filename[255];
};
struct TNTFSIndexHeaderAttr {
  uint32_t EntriesOffset;
  uint32_t IndexLength;
  uint32_t AllocatedSize;
  uint8_t flags;
  uint8_t reserved[3];
};
struct TNTFSIndexRootAttr {
  uint32_t AttrType;
  uint32_t CollationRule;
  uint32_t IndexBlockSize;
  uint8_t ClustersPerIndexBlock;
  uint8_t Reserved[3];
  TNTFSIndexHeaderAttr IndexHeader;
};
struct TNTFSIndexEntry {
  uint64_t FileRef;
  uint16_t Length;
  uint16_t StreamLength;
  uint16_t Flags;
  uint16_t Reserved;
  // the stream (a TNTFSFilenameAttr of StreamLength bytes) follows
};
#pragma pack(pop)
static_assert(sizeof(TNTFSBootRecord) == 512);
static_assert(sizeof(TNTFSFileRecord) == 48);
static_assert(sizeof(TNTFSFilenameAttr) == 576);
static_assert(sizeof(TNTFSIndexRootAttr) == 32);
static_assert(sizeof(TNTFSIndexEntry) == 16);

class TMFT;

//! Reads sector 0; false (and buffer empty) on any failure.
bool ReadNTFSBootSector(uint8_t drive, std::unique_ptr<TNTFSBootRecord>& buffer);
bool ReadNTFSBootSector(TSectorDevice& device, std::unique_ptr<TNTFSBootRecord>& buffer);

//! The sectors of one cluster. The boot sector's byte n holds them up to 128 (0x80: 64 KiB on
//! 512-byte sectors); above, n stands for 2^(256 - n) sectors (0xFF to 0xF4: clusters of 1 KiB to
//! 2 MiB, which Windows 10 formats). 0 for a byte that gives no cluster Windows formats (0, or
//! more than 2 MiB); whether it is a power of two is left to the reader.
uint32_t SectorsPerCluster(const TNTFSBootRecord& boot);
//! True when SectorsPerCluster is a power of two from 1 to 4096.
bool SupportedClusterSize(const TNTFSBootRecord& boot);

//! Cluster x SectorsPerCluster + Offset.
TNTFSSectorNumber ClusterToSector(const TNTFSBootRecord& boot, uint16_t offset,
                                  TNTFSClusterNumber cluster);

//! Applies the update-sequence fixups of a record or index block in place (array offset and
//! count at 4 and 6, 512-byte strides, bounded by size). False when a sector's last word does not
//! hold the update sequence number (a torn write); the words are replaced either way.
bool ApplyFixups(uint8_t* buffer, size_t size);

//! The first attribute of a type in a record, or nullptr. The attribute found lies wholly in the
//! record (its Length checked against what is left).
const uint8_t* FindAttribute(const TMFT& mft, const uint8_t* record, uint32_t attrType);
//! Calls visit for each whole attribute of a record, in order. True when the walk reached the end
//! marker; false when it stopped at an attribute whose length does not fit the record (or the
//! record is no file record).
bool ForEachAttribute(const TMFT& mft, const uint8_t* record,
                      const std::function<void(const uint8_t* attribute)>& visit);
//! The preferred $FILE_NAME attribute (a Win32 name first), or nullptr.
const uint8_t* FindFileNameAttribute(const TMFT& mft, const uint8_t* record);
//! Start of a resident attribute's value (nullptr for a non-resident one or a value that does
//! not fit its attribute); length receives the value's length. nullptr is an assertion failure.
const uint8_t* GetResidentValue(const uint8_t* attribute);
const uint8_t* GetResidentValue(const uint8_t* attribute, uint32_t& length);
//! Size of the record's first $DATA attribute (0 without one).
TNTFSSize GetDataSize(const TMFT& mft, const uint8_t* record);
bool IsFileRecordFree(const uint8_t* record);
bool IsFileRecordDirectory(const uint8_t* record);

//! A decoded run list: per run its first logical cluster (kSparse for a sparse run) and length.
class TRunList {
 public:
  static constexpr TNTFSClusterNumber kSparse = -1;

  //! The run list of record MFTNo's unnamed $DATA, through its $ATTRIBUTE_LIST when it has one.
  TRunList(TMFT& mft, TMFTNumber MFTNo);
  //! The same for a record already in memory (a 1024-byte copy).
  TRunList(const uint8_t* fileRecord, TMFT& mft);
  //! The runs of one non-resident attribute (which must lie wholly in memory); a resident one
  //! is refused: "Resident attribute cannot have a runlist!".
  explicit TRunList(const uint8_t* attribHeader);

  //! The logical cluster of a virtual cluster; kSparse inside a sparse run. "VCN exceeds
  //! VCNCount" at or beyond VCNCount.
  TNTFSClusterNumber VCN2LCN(int64_t VCN) const;
  TNTFSClusterNumber GetStartLCN(int index) const;
  int64_t GetRunLength(int index) const;
  bool IsSparse(int index) const { return GetStartLCN(index) == kSparse; }
  int Count() const { return static_cast<int>(FStartLCNs.size()); }
  int64_t VCNCount() const { return FVCNCount; }
  bool IsMFTRunList() const { return FIsMFTRunList; }
  //! "Run %d: clusters %d - %d" per run (from 1); a sparse run reads "Run %d: sparse, %d clusters".
  void Dump(std::vector<std::string>& S) const;

 private:
  TRunList() = default;
  void build(TMFT& mft, TMFTNumber MFTNo, const uint8_t* record);
  void decode(const uint8_t* attribute, int64_t& vcnCount);

  std::vector<TNTFSClusterNumber> FStartLCNs;
  std::vector<int64_t> FLengths;
  int64_t FVCNCount = 0;
  bool FIsMFTRunList = false;
};

//! The visitor of TMFT::DepthFirst.
class TDepthFirstAction {
 public:
  virtual ~TDepthFirstAction() = default;
  virtual void Visit(TMFT& aMFT, TMFTNumber MFTNb) = 0;
  virtual void StepIn(TMFT& /*aMFT*/, TMFTNumber /*MFTNb*/) {}
  virtual void StepOut(TMFT& /*aMFT*/, TMFTNumber /*MFTNb*/) {}
};

//! The reader of the master file table.
class TMFT {
 public:
  //! Reads record 0 and builds the MFT's own run list. "Oops: FSBR.BytesPerSector is 0" for a
  //! zero sector size; sector sizes other than 512 are refused.
  TMFT(TSectorDevice& device, const TNTFSBootRecord& aFSBR);
  ~TMFT();
  TMFT(const TMFT&) = delete;
  TMFT& operator=(const TMFT&) = delete;

  //! Record Index, read and fixed up into the record buffer (valid until the next read). A
  //! record whose fixups fail reads with the magic "BAAD".
  const uint8_t* GetFilerecord(TMFTNumber index);
  //! The same, located through PartialRunList (nullptr: the MFT's own run list).
  const uint8_t* ReadMFTRecord(const TRunList* PartialRunList, TMFTNumber index);
  TNTFSSectorNumber CalcSectorOfMFTRecord(TMFTNumber index,
                                          const TRunList* PartialRunList = nullptr) const;
  //! Walks the directory tree below record MFTNb, visiting each file once (names in the DOS
  //! namespace only and repeated references are passed over; a directory met again is not
  //! walked again).
  void DepthFirst(TMFTNumber MFTNb, TDepthFirstAction* Action);
  //! Rereads record MFTNb until it reads as free; false after TimeOut ms (0: no limit).
  bool WaitForDeleteFlagToBeSet(TMFTNumber MFTNb, uint32_t TimeOut);
  //! Overwrites a free record (never 0..12, never one in use) with zeros.
  void CleanMFTNumber(TMFTNumber nb);
  void SanityCheck(std::vector<std::string>& S) const;

  const uint8_t* FileRecord() const { return FFileRecord.data(); }
  uint8_t Drive() const { return device_.Drive(); }
  TSectorDevice& Device() const { return device_; }
  TNTFSSectorNumber StartSector() const { return FStartSector; }
  const TNTFSBootRecord& FSBR() const { return FFSBR; }
  int32_t SectorsPerMFT() const { return FSectorsPerMFT; }
  int64_t Count() const { return FCount; }
  uint16_t BytesPerSector() const { return FFSBR.BytesPerSector; }
  const TRunList& RunList() const { return *FRunList; }
  //! BytesPerSector x SectorsPerMFT.
  uint32_t RecordSize() const;

 private:
  void depthFirst(TMFTNumber MFTNb, TDepthFirstAction& action, std::vector<TMFTNumber>& walked,
                  int depth);
  void readRecordSectors(const TRunList* PartialRunList, TMFTNumber index, uint8_t* out);

  TSectorDevice& device_;
  TNTFSSectorNumber FStartSector = 0;
  const TNTFSBootRecord& FFSBR;
  std::array<uint8_t, kMFTRecordSize> FFileRecord{};
  int32_t FSectorsPerMFT = 0;
  int64_t FCount = 0;
  std::unique_ptr<TRunList> FRunList;
};

//! One index entry of a directory, with the entries after it (Sibling) and before it (Child).
class TNTFSDirectoryNode {
 public:
  explicit TNTFSDirectoryNode(std::vector<uint8_t> entry) : FIndexEntry(std::move(entry)) {}
  ~TNTFSDirectoryNode();
  TNTFSDirectoryNode* Sibling() const { return FSibling.get(); }
  TNTFSDirectoryNode* Child() const { return FChild.get(); }
  const TNTFSIndexEntry& IndexEntry() const;
  //! The entry's file-name value; nullptr for an entry without one (the last entry of a node).
  const TNTFSFilenameAttr* FileName() const;
  //! The file name as UTF-8 (empty without one).
  std::string Name() const;
  bool IsLast() const { return (IndexEntry().Flags & 0x02) != 0; }

 private:
  friend class TNTFSDirectory;
  std::vector<uint8_t> FIndexEntry;
  std::unique_ptr<TNTFSDirectoryNode> FSibling;
  std::unique_ptr<TNTFSDirectoryNode> FChild;
};

class TNTFSDirNodeStack {
 public:
  void Push(TNTFSDirectoryNode* node) { L.push_back(node); }
  void Pop() {
    if (!L.empty()) L.pop_back();
  }
  void Clear() { L.clear(); }
  TNTFSDirectoryNode* Top() const { return L.empty() ? nullptr : L.back(); }
  int Count() const { return static_cast<int>(L.size()); }

 private:
  std::vector<TNTFSDirectoryNode*> L;  // the top is the last
};

//! A directory's index as a tree of private entry copies; complete after construction.
class TNTFSDirectory {
 public:
  TNTFSDirectory(TMFT& MFT, TMFTNumber MFTNb);
  ~TNTFSDirectory();

  TNTFSDirectoryNode* GetFirst();
  TNTFSDirectoryNode* GetNext();
  TNTFSDirectoryNode* Find(const std::string& Filename);

  const TRunList* RunList() const { return FRunList.get(); }
  const TNTFSIndexRootAttr& IndexRoot() const { return FIndexRoot; }
  TNTFSDirectoryNode* Top() const { return FTop.get(); }
  uint32_t SectorsPerIndexBlock() const { return FSectorsPerIndexBlock; }

 private:
  void takeRoot(const uint8_t* record);
  void takeAllocation(const uint8_t* record);
  std::unique_ptr<TNTFSDirectoryNode> buildChain(const uint8_t* buffer, size_t headerPos,
                                                 size_t limit, int depth);
  std::unique_ptr<TNTFSDirectoryNode> readChild(uint64_t vcn, int depth);
  TNTFSDirectoryNode* descend(TNTFSDirectoryNode* node);

  TMFT& FMFT;
  std::unique_ptr<TNTFSDirectoryNode> FTop;
  TNTFSDirectoryNode* FCurr = nullptr;
  TNTFSIndexRootAttr FIndexRoot{};
  std::vector<uint8_t> rootValue_;  // the whole $INDEX_ROOT value while the tree is built
  std::unique_ptr<TRunList> FRunList;
  uint32_t FSectorsPerIndexBlock = 0;
  TNTFSDirNodeStack FNodeStack;
  std::vector<uint64_t> readBlocks_;  // index blocks read so far (a block met twice is a cycle)
};

//! The volume bitmap ($Bitmap, record 6): one bit per cluster, at least clusters bits (a shorter
//! stream reads as zeros past its end). Raises the reader's exceptions when it cannot be read.
std::vector<uint8_t> ReadVolumeBitmap(TMFT& mft, int64_t clusters);

//! The bytes of a record's $ATTRIBUTE_LIST (resident value, or its clusters); empty without one.
//! Asserts on a named list.
std::vector<uint8_t> ReadAttributeList(TMFT& mft, const uint8_t* attribute);

}  // namespace nimbrel
