// One engine defragmentation on a worker thread, answered as TAnalyzeFilesThread answers an
// analysis (AnalyzeFilesThread.h): every callback relayed to the given interface on the main
// thread through the main loop's send, questions answered from there (false or 0 without an
// interface), exactly one end (DefragError relayed by the thread itself when the library, its
// ordinal or the call fails, or the call returns without an end).
//
// While the engine runs, the thread asks the Windows layer to keep the system awake
// (SetThreadExecutionState with ES_CONTINUOUS | ES_AWAYMODE_REQUIRED | ES_SYSTEM_REQUIRED) and
// resets the request afterwards. Every progress call is relayed, and each writes one debug line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "engine/dunmere/DefragEngineIntf.h"
#include "tools/defrag/EngineThreadSupport.h"

namespace nimbrel {

enum class TDefragOperation : uint8_t { doFiles, doVolume };

//! SetThreadExecutionState's flags around a defragmentation.
inline constexpr uint32_t kDefragExecutionState = 0x80000041;  //!< continuous, away mode, system
inline constexpr uint32_t kContinuousExecutionState = 0x80000000;

class TDefragFilesThread final
    : public enginethread::TEngineWorker<dunmere::IDefragBitmapIntf, dunmere::IDefragBitmapExtIntf,
                                         dunmere::IDefragIntf, dunmere::IDefragExtIntf,
                                         dunmere::IDefragPauseIntf> {
 public:
  TDefragFilesThread() = default;
  ~TDefragFilesThread();
  TDefragFilesThread(const TDefragFilesThread&) = delete;
  TDefragFilesThread& operator=(const TDefragFilesThread&) = delete;

  //! Stores the request and starts the worker (ordinal 3). Any interface may be nullptr.
  void DefragFiles(std::u16string toDefrag, std::u16string dataToDefrag, bool dataDefrag,
                   bool dataDefragChunk, bool includeSubfolders, bool useMFTZone,
                   bool backgroundMode, bool useFileContentAsInput, bool includeFreeSpace,
                   dunmere::IDefragIntf* defragIntf, dunmere::IDefragExtIntf* defragExtIntf,
                   dunmere::IDefragPauseIntf* defragPauseIntf,
                   dunmere::IDefragBitmapIntf* defragBitmapIntf,
                   dunmere::IDefragBitmapExtIntf* defragBitmapExtIntf);
  //! The same for a volume (ordinal 4); the data text stays empty.
  void DefragVolume(char16_t volumeLetter, bool dataDefrag, bool dataDefragChunk, bool useMFTZone,
                    bool backgroundMode, bool includeFreeSpace, dunmere::IDefragIntf* defragIntf,
                    dunmere::IDefragExtIntf* defragExtIntf,
                    dunmere::IDefragPauseIntf* defragPauseIntf,
                    dunmere::IDefragBitmapIntf* defragBitmapIntf,
                    dunmere::IDefragBitmapExtIntf* defragBitmapExtIntf);

  // OnTerminate, Finished, WaitFor, DataDirectory, IUnknown and the map slots: TEngineWorker.
  // IDefragIntf
  dunmere::HRESULT DefragBegin() override;
  dunmere::HRESULT DefragProgress(int32_t OverallPct, int32_t CurOperation, int32_t CurOperationPct,
                                  const char16_t* Path) override;
  dunmere::HRESULT FilesDefragged(int32_t DefragStatus, const char16_t* FileSystem,
                                  int64_t TotalFoldersAnalyzed, int64_t TotalFilesAnalyzed,
                                  int64_t TotalAnalyzed, int64_t TotalSizeOfFilesAnalyzed,
                                  int64_t FoldersDefragged, int64_t FilesDefragged,
                                  int64_t TotalDefragged, int64_t ExcessFragmentsEliminated,
                                  int64_t FreeSpaceFragmentsEliminated, int64_t TotalFilesMoved,
                                  int64_t TotalSizeofFragmentedFilesEliminated,
                                  int64_t FoldersDataDefragged, int64_t FilesDataDefragged,
                                  int64_t TotalSizeofDataFragmentedFilesEliminated) override;
  dunmere::HRESULT QueryCancel(dunmere::WordBool* Cancel) override;
  dunmere::HRESULT VolumeDefragged(
      int32_t DefragStatus, const char16_t* FileSystem, int64_t VolumeSize, int64_t VolumeFreeSpace,
      int64_t TotalFoldersAnalyzed, int64_t TotalFilesAnalyzed, int64_t TotalAnalyzed,
      int64_t TotalSizeOfFilesAnalyzed, int64_t FoldersDefragged, int64_t FilesDefragged,
      int64_t TotalDefragged, int64_t ExcessFragmentsEliminated, int64_t FreeSpaceFragmentCount,
      int64_t FreeSpaceFragmentsEliminated, int64_t TotalFilesMoved,
      int64_t TotalSizeofFragmentedFilesEliminated, int64_t FoldersDataDefragged,
      int64_t FilesDataDefragged, int64_t TotalSizeofDataFragmentedFilesEliminated) override;
  dunmere::HRESULT DefragError(int32_t ErrorCode, const char16_t* ErrorMsg) override;
  dunmere::HRESULT PreDefragAnalysis(int64_t TotalFoldersAnalyzed, int64_t TotalFilesAnalyzed,
                                     int64_t TotalAnalyzed, int64_t TotalSizeOfFilesAnalyzed,
                                     int64_t FragmentedFolders, int64_t FragmentedFiles,
                                     int64_t TotalFragmented, int64_t TotalExcessFragments,
                                     int64_t FreeSpaceFragmentCount, int64_t PageFileSize,
                                     int64_t PageFileFragmentCount,
                                     int64_t TotalSizeofFragmentedFiles,
                                     int64_t DataFragmentedFolders, int64_t DataFragmentedFiles,
                                     int64_t TotalSizeofDataFragmentedFiles) override;
  // IDefragExtIntf
  dunmere::HRESULT MovingFile(int32_t MovingFilePct, int32_t ExtentNumber, int64_t FromLocation,
                              int64_t ToLocation, int64_t ClustersToMove) override;
  dunmere::HRESULT FolderNotMoved(const char16_t* Name, int64_t Fragments,
                                  dunmere::WordBool Unmovable, int32_t ItemType) override;
  dunmere::HRESULT FileNotMoved(const char16_t* Name, int64_t Fragments,
                                dunmere::WordBool Unmovable, int32_t ItemType) override;
  // IDefragPauseIntf
  dunmere::HRESULT DefragPaused() override;
  dunmere::HRESULT DefragResumed() override;
  dunmere::HRESULT QueryPause(dunmere::WordBool* Pause) override;
  dunmere::HRESULT QueryResume(dunmere::WordBool* Resume) override;

 private:
  void Start(TDefragOperation operation, dunmere::IDefragIntf* defragIntf,
             dunmere::IDefragExtIntf* defragExtIntf, dunmere::IDefragPauseIntf* defragPauseIntf,
             dunmere::IDefragBitmapIntf* defragBitmapIntf,
             dunmere::IDefragBitmapExtIntf* defragBitmapExtIntf);
  void Execute();

  // Request (its shared part: TEngineWorker)
  dunmere::WordBool FDataDefragChunk = dunmere::kFalse;
  dunmere::WordBool FUseMFTZone = dunmere::kFalse;
  dunmere::WordBool FBackgroundMode = dunmere::kFalse;
  TDefragOperation FDefragOperation = TDefragOperation::doVolume;
  dunmere::IDefragIntf* FDefragIntf = nullptr;
  dunmere::IDefragExtIntf* FDefragExtIntf = nullptr;
  dunmere::IDefragPauseIntf* FDefragPauseIntf = nullptr;
  int32_t FCurOperation = -1;
  int32_t FCurOperationPct = -1;
  int32_t fCurrPct = 0;
  int32_t fCurrOverallPct = -1;
};

}  // namespace nimbrel
