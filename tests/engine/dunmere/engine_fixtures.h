// Fixtures of the engine suites: a client that records every callback the engine makes, FAT and
// NTFS images with fragmented files, and what the host's tools read of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/dunmere/DefragEngineIntf.h"
#include "helpers/disk/disk_fixtures.h"

namespace nimbrel::test {

//! Implements every callback interface of the engine and keeps what it was told.
class TRecorder final : public dunmere::IAnalyzeIntf,
                        public dunmere::IAnalyzeExtIntf,
                        public dunmere::IAnalyzeBitmapIntf,
                        public dunmere::IAnalyzeBitmapExtIntf,
                        public dunmere::IDefragIntf,
                        public dunmere::IDefragExtIntf,
                        public dunmere::IDefragPauseIntf,
                        public dunmere::IDefragBitmapIntf,
                        public dunmere::IDefragBitmapExtIntf,
                        public dunmere::IScanSSDIntf,
                        public dunmere::ISSDTrimIntf {
 public:
  using HRESULT = dunmere::HRESULT;
  using WordBool = dunmere::WordBool;

  // What the client answers.
  int32_t chunkCount = 392;
  int32_t dataChunkCount = 392;
  int cancelAtQuery = -1;  //!< answer QueryCancel true from this question on (-1: never)
  int pauseAtQuery = -1;   //!< answer QueryPause true once, at this question
  int resumeAfter = 2;     //!< QueryResume answers true at this question after a pause

  // What the client was told.
  std::vector<std::string> events;                    //!< the name of each callback, in order
  std::vector<std::pair<int32_t, int32_t>> progress;  //!< (phase, percent)
  std::vector<int64_t> figures;  //!< the counts of the last terminal or pre-analysis callback
  std::vector<int64_t> preDefrag;
  std::u16string fileSystem;
  std::u16string bitmap, dataBitmap;
  int32_t dataBitmapPhase = -1;  //!< the phase of the last progress before SetDataBitmap
  std::map<std::string, int64_t> fragmented;                 //!< FileFragmented / FolderFragmented
  std::map<std::string, std::pair<int64_t, bool>> notMoved;  //!< name -> (fragments, unmovable)
  std::map<std::string, int32_t>
      types;  //!< the item type of each file reported (fragmented, not moved)
  std::vector<int32_t> movedClusters;
  int32_t errorCode = 0;
  std::string errorMessage;
  int32_t defragStatus = -1;
  std::string drivesXml;
  uint64_t clustersTrimmed = 0;
  int queries = 0;

  //! The terminal callbacks received.
  int terminals() const;
  bool saw(const std::string& event) const;

  HRESULT QueryInterface(const dunmere::GUID&, void**) override { return dunmere::E_NOINTERFACE; }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }

  HRESULT AnalyzeBegin() override;
  HRESULT AnalyzeProgress(int32_t OverallPct, int32_t CurOperation, int32_t CurOperPct,
                          const char16_t* Msg) override;
  HRESULT FilesAnalyzed(const char16_t* FileSystem, int64_t, int64_t, int64_t, int64_t, int64_t,
                        int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) override;
  HRESULT AnalyzeCancelled() override;
  HRESULT QueryCancel(WordBool* Cancel) override;
  HRESULT VolumeAnalyzed(const char16_t* FileSystem, int64_t, int64_t, int64_t, int64_t, int64_t,
                         int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                         int64_t, int64_t, int64_t, int64_t) override;
  HRESULT AnalyzeError(int32_t ErrorCode, const char16_t* ErrorMsg) override;
  HRESULT FolderFragmented(const char16_t* Name, int64_t Fragments, WordBool Unmovable,
                           int32_t ItemType) override;
  HRESULT FileFragmented(const char16_t* Name, int64_t Fragments, WordBool Unmovable,
                         int32_t ItemType) override;
  HRESULT SetBitmap(const char16_t* Bitmap) override;
  HRESULT GetBitmapChunkCount(int32_t* Count) override;
  HRESULT SetDataBitmap(const char16_t* Bitmap) override;
  HRESULT GetDataBitmapChunkCount(int32_t* Count) override;
  HRESULT UpdateBitmapChunk(int32_t Index, int16_t NewValue) override;
  HRESULT UpdateDataBitmapChunk(int32_t Index, int16_t NewValue) override;
  HRESULT DefragBegin() override;
  HRESULT DefragProgress(int32_t OverallPct, int32_t CurOperation, int32_t CurOperationPct,
                         const char16_t* Path) override;
  HRESULT FilesDefragged(int32_t DefragStatus, const char16_t* FileSystem, int64_t, int64_t,
                         int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                         int64_t, int64_t, int64_t, int64_t) override;
  HRESULT VolumeDefragged(int32_t DefragStatus, const char16_t* FileSystem, int64_t, int64_t,
                          int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                          int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) override;
  HRESULT DefragError(int32_t ErrorCode, const char16_t* ErrorMsg) override;
  HRESULT PreDefragAnalysis(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                            int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) override;
  HRESULT MovingFile(int32_t MovingFilePct, int32_t ExtentNumber, int64_t FromLocation,
                     int64_t ToLocation, int64_t ClustersToMove) override;
  HRESULT FolderNotMoved(const char16_t* Name, int64_t Fragments, WordBool Unmovable,
                         int32_t ItemType) override;
  HRESULT FileNotMoved(const char16_t* Name, int64_t Fragments, WordBool Unmovable,
                       int32_t ItemType) override;
  HRESULT DefragPaused() override;
  HRESULT DefragResumed() override;
  HRESULT QueryPause(WordBool* Pause) override;
  HRESULT QueryResume(WordBool* Resume) override;
  HRESULT ScanBegin() override;
  HRESULT ScanProgress(int32_t Pct, const char16_t* Msg) override;
  HRESULT SSDDrivesFound(const char16_t* DrivesData) override;
  HRESULT ScanEnd() override;
  HRESULT ScanError(int32_t ErrorCode, const char16_t* ErrorMsg) override;
  HRESULT TrimBegin() override;
  HRESULT TrimProgress(int32_t Pct, const char16_t* Msg) override;
  HRESULT TrimComplete(int32_t Status, const char16_t* FileSystem, uint64_t VolumeSize,
                       uint64_t VolumeFreeSpace, uint64_t ClustersTrimmed) override;
  HRESULT TrimError(int32_t ErrorCode, const char16_t* ErrorMsg) override;
  HRESULT TrimEnd() override;

 private:
  int pauseQueries_ = 0;
  int resumeQueries_ = 0;
};

//! A request for a volume operation with every interface of the recorder given.
dunmere::TEngineRequest RequestFor(TRecorder& r, char letter);

//! A FAT image (bits 16 or 32) whose root holds A1.BIN, A3.BIN, A5.BIN (one cluster each),
//! BIG.BIN spread over the holes A2, A4 and A6 left and the space after them, and the folder SUB
//! with SUB/NOTE.TXT. Clusters are one sector. The file contents stay in source.
void MakeFragmentedFat(const std::filesystem::path& image, int bits,
                       const std::filesystem::path& source);
//! A FAT image (bits 16 or 32) whose folder DIR is fragmented: it holds KID (with KID/NOTE.TXT)
//! and F01.TXT-F20.TXT, the files added after X.BIN took the clusters behind its first one.
//! Clusters are one sector.
void MakeFragmentedFolderFat(const std::filesystem::path& image, int bits,
                             const std::filesystem::path& source);
//! A FAT16 image whose folder DIR holds N1.BIN-N4.BIN (two clusters each) laid out N2 N1 N4 N3,
//! and whose only free space is two holes of four clusters (G1.BIN and G2.BIN deleted): the
//! folder's files fit no free run together, but two by two. The root keeps H1.BIN and ZFILL.BIN.
void MakeMisalignedFat(const std::filesystem::path& image, const std::filesystem::path& source);
//! Every file of a FAT image (mdir) with its bytes as mtype reads them.
std::map<std::string, std::string> FatContents(const std::filesystem::path& image);
//! The fragment count of each file of the root of a FAT image, following its chain through the
//! disk layer's allocation-table reader.
std::map<std::string, int64_t> FatRootFragments(const std::filesystem::path& image, int bits);
//! fsck.fat -n's findings other than lost (unused) clusters and their consequences; empty when
//! it found nothing else.
std::vector<std::string> FsckFindingsBeyondLostClusters(const std::filesystem::path& image);

//! An NTFS image of 8 MiB with a.bin and b.bin, a.bin grown after b.bin was written (two
//! fragments), and small.txt (resident).
void MakeFragmentedNtfs(const std::filesystem::path& image);
//! An NTFS image of 8 MiB made through ntfs-3g holding one file of two fragments with 40 hard
//! links of long names, of which the four whose names lay in its base record were removed: its
//! names lie only in extension records. The names left.
std::vector<std::string> MakeNtfsWithNamesInExtensionRecords(const std::filesystem::path& image);
//! An NTFS image of 8 MiB made through ntfs-3g, whose master
//! file table lies in several pieces, some of an odd number of clusters: the volume is filled
//! with pairs of files (29 and 3 clusters), the small ones emptied, then G00-G(n-1) (7 clusters,
//! two fragments each) are written, whose records the table grows into the holes for, and every
//! fourth large file is deleted to make room. Every file left, with its bytes.
std::map<std::string, std::string> MakeFragmentedMftNtfs(const std::filesystem::path& image,
                                                         uint32_t clusterBytes, int files);
//! The bytes ntfscat reads of each named file ("<unreadable>" for one it cannot read); with
//! dirtyToo also on a volume flagged dirty (ntfscat -f), which it otherwise refuses.
std::map<std::string, std::string> NtfsContents(const std::filesystem::path& image,
                                                const std::map<std::string, std::string>& names,
                                                bool dirtyToo = false);
//! The dirty flag of $Volume in the master file table and in its mirror: "clean clean",
//! "dirty clean" (the table's copy dirty, the mirror's clean) and so on, with " and more" when the
//! two copies of the record differ in more than that flag (and its update sequence number);
//! "no $Volume" when a copy cannot be read.
std::string NtfsVolumeFlags(const std::filesystem::path& image);
//! Corrects the mirror as a drive check does: $Volume's record copied from the table.
void NtfsCorrectMirror(const std::filesystem::path& image);
//! The clusters ntfsresize's accounting finds marked in $Bitmap and used by nothing (lost
//! clusters); -1 when it could not account.
int64_t NtfsLostClusters(const std::filesystem::path& image);
//! The named files whose 1024-byte record begins in one piece of the master file table and ends
//! in the next (with 512-byte clusters only).
std::vector<std::string> NtfsRecordsAcrossPieces(const std::filesystem::path& image,
                                                 const std::vector<std::string>& names);
//! The names of the files whose bytes differ between two maps of files, each with how.
std::vector<std::string> FilesThatDiffer(const std::map<std::string, std::string>& actual,
                                         const std::map<std::string, std::string>& expected);
//! The pieces of the master file table.
int64_t NtfsMftPieces(const std::filesystem::path& image);
//! The clusters ntfsresize's accounting finds in use by a file but clear in $Bitmap, or claimed
//! twice: every finding other than an extra (lost) cluster marked in $Bitmap.
int64_t NtfsClustersInUseButNotMarked(const std::filesystem::path& image);
//! The fragment count ntfsinfo reports for a file of an NTFS image.
int64_t NtfsFragments(const std::filesystem::path& image, const std::string& name);

}  // namespace nimbrel::test
