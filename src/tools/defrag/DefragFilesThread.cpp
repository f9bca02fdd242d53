/*
 * Runs one defragmentation on a worker thread and stands between the engine and the caller's
 * interfaces. The two public entry methods store the request, and Start keeps the interfaces and
 * launches Execute, which hands the engine this object in place of each interface the caller
 * supplied. Callbacks arrive here, copy their texts and relay to the caller's interface on the
 * main thread, whose answer goes back to the engine. The callbacks that report an end also set
 * fEnded. Once the engine has returned, Execute drops the interfaces and finishes.
 */
#include "tools/defrag/DefragFilesThread.h"

#include <cstdio>

#include "helpers/talvologgingtools.h"
#include "platform/power.h"
#include "tools/defrag/EngineThreadSupport.h"

namespace nimbrel {

using dunmere::HRESULT;
using dunmere::S_OK;
using dunmere::WordBool;
using enginethread::RelayToMainThread;
using enginethread::Text;
using enginethread::Word;

// The worker uses this class's fields and overrides, so the wait has to happen here; by the time
// the base destructor runs they are already gone.
TDefragFilesThread::~TDefragFilesThread() { WaitFor(); }

// Both texts are moved into the kept request. The options must be stored before Start, because the
// worker reads them as soon as it runs.
void TDefragFilesThread::DefragFiles(
    std::u16string toDefrag, std::u16string dataToDefrag, bool dataDefrag, bool dataDefragChunk,
    bool includeSubfolders, bool useMFTZone, bool backgroundMode, bool useFileContentAsInput,
    bool includeFreeSpace, dunmere::IDefragIntf* defragIntf, dunmere::IDefragExtIntf* defragExtIntf,
    dunmere::IDefragPauseIntf* defragPauseIntf, dunmere::IDefragBitmapIntf* defragBitmapIntf,
    dunmere::IDefragBitmapExtIntf* defragBitmapExtIntf) {
  KeepFiles(std::move(toDefrag), std::move(dataToDefrag), dataDefrag, includeSubfolders,
            useFileContentAsInput, includeFreeSpace);
  FDataDefragChunk = Word(dataDefragChunk);
  FUseMFTZone = Word(useMFTZone);
  FBackgroundMode = Word(backgroundMode);
  Start(TDefragOperation::doFiles, defragIntf, defragExtIntf, defragPauseIntf, defragBitmapIntf,
        defragBitmapExtIntf);
}

// Follows the same order as DefragFiles: request first, Start last. Subfolders and file content as
// input have no counterpart for a volume, so KeepVolume is not given them.
void TDefragFilesThread::DefragVolume(char16_t volumeLetter, bool dataDefrag, bool dataDefragChunk,
                                      bool useMFTZone, bool backgroundMode, bool includeFreeSpace,
                                      dunmere::IDefragIntf* defragIntf,
                                      dunmere::IDefragExtIntf* defragExtIntf,
                                      dunmere::IDefragPauseIntf* defragPauseIntf,
                                      dunmere::IDefragBitmapIntf* defragBitmapIntf,
                                      dunmere::IDefragBitmapExtIntf* defragBitmapExtIntf) {
  KeepVolume(volumeLetter, dataDefrag, includeFreeSpace);
  FDataDefragChunk = Word(dataDefragChunk);
  FUseMFTZone = Word(useMFTZone);
  FBackgroundMode = Word(backgroundMode);
  Start(TDefragOperation::doVolume, defragIntf, defragExtIntf, defragPauseIntf, defragBitmapIntf,
        defragBitmapExtIntf);
}

// The interfaces and the operation are stored before StartWorker, as Execute reads them on the
// worker. The two map interfaces are handed to the base class, and Execute finds them as FMapIntf
// and FMapExtIntf.
void TDefragFilesThread::Start(TDefragOperation operation, dunmere::IDefragIntf* defragIntf,
                               dunmere::IDefragExtIntf* defragExtIntf,
                               dunmere::IDefragPauseIntf* defragPauseIntf,
                               dunmere::IDefragBitmapIntf* defragBitmapIntf,
                               dunmere::IDefragBitmapExtIntf* defragBitmapExtIntf) {
  FDefragIntf = defragIntf;
  FDefragExtIntf = defragExtIntf;
  FDefragPauseIntf = defragPauseIntf;
  FDefragOperation = operation;
  StartWorker(defragBitmapIntf, defragBitmapExtIntf, [this] {
    // -1 means that no progress has arrived yet; 0 would look like a real percentage.
    FCurOperation = -1;
    FCurOperationPct = -1;
    fCurrOverallPct = -1;
    Execute();
  });
}

// Builds the request, blocks in the engine call and then cleans up. The order at the end matters:
// the interfaces may be dropped only after CallEngine, and Finish comes last so that the run does
// not count as finished while they are still set.
void TDefragFilesThread::Execute() {
  // Applies while the engine works; the second call, with kContinuousExecutionState, replaces it
  // after the engine has returned.
  platform::SetThreadExecutionState(kDefragExecutionState);
  dunmere::TEngineRequest request = Request();
  request.DataDefragChunk = FDataDefragChunk;
  request.UseMFTZone = FUseMFTZone;
  request.BackgroundMode = FBackgroundMode;
  // An interface the caller left out stays null in the request, so the engine can tell which
  // callbacks are wanted. Without a pause interface, for instance, DefragPause is null while
  // Defrag still points here. Each assignment converts this to the matching base class, which may
  // shift the address, so it must not go through a void pointer.
  request.Defrag = FDefragIntf != nullptr ? this : nullptr;
  request.DefragExt = FDefragExtIntf != nullptr ? this : nullptr;
  request.DefragPause = FDefragPauseIntf != nullptr ? this : nullptr;
  request.DefragBitmap = FMapIntf != nullptr ? this : nullptr;
  request.DefragBitmapExt = FMapExtIntf != nullptr ? this : nullptr;
  // Files run as ordinal 3, a volume as ordinal 4. The lambda sends a failure through DefragError,
  // the same path the engine's own errors take. FDefragIntf must still be set at that moment, or
  // the caller would not hear of it.
  CallEngine(FDefragOperation == TDefragOperation::doFiles ? 3 : 4, request,
             "The defragmentation engine ended the defragmentation without a result.",
             [this](int32_t code, const char16_t* text) { DefragError(code, text); });
  FDefragIntf = nullptr;
  FDefragExtIntf = nullptr;
  FDefragPauseIntf = nullptr;
  platform::SetThreadExecutionState(kContinuousExecutionState);
  Finish();
}

// The null test sits inside the lambda and is therefore made on the main thread, right before the
// call. A missing interface counts as success, so the engine goes on.
HRESULT TDefragFilesThread::DefragBegin() {
  return RelayToMainThread(
      [this] { return FDefragIntf != nullptr ? FDefragIntf->DefragBegin() : S_OK; });
}

// Passes on each call, even when no percentage has grown, and keeps the latest values in the
// fields before the relay.
HRESULT TDefragFilesThread::DefragProgress(int32_t OverallPct, int32_t CurOperation,
                                           int32_t CurOperationPct, const char16_t* Path) {
  // The fixed text takes 48 characters and three int32 values at most 11 each, so 48 + 33 + 1 for
  // the terminator = 82 bytes fit.
  char line[96];
  std::snprintf(line, sizeof line, "-> CurOperation %d  OverallPct %d  CurOperationPct %d ",
                CurOperation, OverallPct, CurOperationPct);
  OutputDebugText(line);
  fCurrPct = CurOperationPct;
  fCurrOverallPct = OverallPct;
  FCurOperation = CurOperation;
  FCurOperationPct = CurOperationPct;
  const std::u16string path = Text(Path);
  // The lambda captures the parameters and the copied path by reference, so the relay must not
  // return before it has run. The text lives no longer than this call; an interface that wants to
  // keep it has to copy it.
  return RelayToMainThread([&] {
    return FDefragIntf != nullptr ? FDefragIntf->DefragProgress(OverallPct, CurOperation,
                                                                CurOperationPct, path.c_str())
                                  : S_OK;
  });
}

// Reports the end of a run over files. The parameter FilesDefragged hides the method of the same
// name in this body; the call below still reaches the method because it goes through FDefragIntf.
HRESULT TDefragFilesThread::FilesDefragged(
    int32_t DefragStatus, const char16_t* FileSystem, int64_t TotalFoldersAnalyzed,
    int64_t TotalFilesAnalyzed, int64_t TotalAnalyzed, int64_t TotalSizeOfFilesAnalyzed,
    int64_t FoldersDefragged, int64_t FilesDefragged, int64_t TotalDefragged,
    int64_t ExcessFragmentsEliminated, int64_t FreeSpaceFragmentsEliminated,
    int64_t TotalFilesMoved, int64_t TotalSizeofFragmentedFilesEliminated,
    int64_t FoldersDataDefragged, int64_t FilesDataDefragged,
    int64_t TotalSizeofDataFragmentedFilesEliminated) {
  // Set before the relay, so the end counts even when there is no interface or it answers with a
  // failure.
  fEnded = true;
  const std::u16string fileSystem = Text(FileSystem);
  return RelayToMainThread([&] {
    return FDefragIntf != nullptr
               ? FDefragIntf->FilesDefragged(
                     DefragStatus, fileSystem.c_str(), TotalFoldersAnalyzed, TotalFilesAnalyzed,
                     TotalAnalyzed, TotalSizeOfFilesAnalyzed, FoldersDefragged, FilesDefragged,
                     TotalDefragged, ExcessFragmentsEliminated, FreeSpaceFragmentsEliminated,
                     TotalFilesMoved, TotalSizeofFragmentedFilesEliminated, FoldersDataDefragged,
                     FilesDataDefragged, TotalSizeofDataFragmentedFilesEliminated)
               : S_OK;
  });
}

// The lambda writes no answer when there is no interface, so the value then comes from
// RelayQuestion and not from here.
HRESULT TDefragFilesThread::QueryCancel(WordBool* Cancel) {
  return enginethread::RelayQuestion(
      [this](WordBool* a) { return FDefragIntf != nullptr ? FDefragIntf->QueryCancel(a) : S_OK; },
      Cancel);
}

// Reports the end of a run over a volume, with the 14 counters of FilesDefragged plus the volume's
// size, its free space and the free space fragment count.
HRESULT TDefragFilesThread::VolumeDefragged(
    int32_t DefragStatus, const char16_t* FileSystem, int64_t VolumeSize, int64_t VolumeFreeSpace,
    int64_t TotalFoldersAnalyzed, int64_t TotalFilesAnalyzed, int64_t TotalAnalyzed,
    int64_t TotalSizeOfFilesAnalyzed, int64_t FoldersDefragged, int64_t FilesDefragged,
    int64_t TotalDefragged, int64_t ExcessFragmentsEliminated, int64_t FreeSpaceFragmentCount,
    int64_t FreeSpaceFragmentsEliminated, int64_t TotalFilesMoved,
    int64_t TotalSizeofFragmentedFilesEliminated, int64_t FoldersDataDefragged,
    int64_t FilesDataDefragged, int64_t TotalSizeofDataFragmentedFilesEliminated) {
  fEnded = true;
  const std::u16string fileSystem = Text(FileSystem);
  return RelayToMainThread([&] {
    return FDefragIntf != nullptr
               ? FDefragIntf->VolumeDefragged(
                     DefragStatus, fileSystem.c_str(), VolumeSize, VolumeFreeSpace,
                     TotalFoldersAnalyzed, TotalFilesAnalyzed, TotalAnalyzed,
                     TotalSizeOfFilesAnalyzed, FoldersDefragged, FilesDefragged, TotalDefragged,
                     ExcessFragmentsEliminated, FreeSpaceFragmentCount,
                     FreeSpaceFragmentsEliminated, TotalFilesMoved,
                     TotalSizeofFragmentedFilesEliminated, FoldersDataDefragged, FilesDataDefragged,
                     TotalSizeofDataFragmentedFilesEliminated)
               : S_OK;
  });
}

// Reached from two sides: as the engine's callback, and from the lambda in Execute when the call
// brings no result.
HRESULT TDefragFilesThread::DefragError(int32_t ErrorCode, const char16_t* ErrorMsg) {
  fEnded = true;
  const std::u16string msg = Text(ErrorMsg);
  return RelayToMainThread([&] {
    return FDefragIntf != nullptr ? FDefragIntf->DefragError(ErrorCode, msg.c_str()) : S_OK;
  });
}

// Reports the state found before the defragmentation and leaves fEnded alone, because the run goes
// on afterwards. Setting it here would make an interim report count as the end.
HRESULT TDefragFilesThread::PreDefragAnalysis(
    int64_t TotalFoldersAnalyzed, int64_t TotalFilesAnalyzed, int64_t TotalAnalyzed,
    int64_t TotalSizeOfFilesAnalyzed, int64_t FragmentedFolders, int64_t FragmentedFiles,
    int64_t TotalFragmented, int64_t TotalExcessFragments, int64_t FreeSpaceFragmentCount,
    int64_t PageFileSize, int64_t PageFileFragmentCount, int64_t TotalSizeofFragmentedFiles,
    int64_t DataFragmentedFolders, int64_t DataFragmentedFiles,
    int64_t TotalSizeofDataFragmentedFiles) {
  return RelayToMainThread([&] {
    return FDefragIntf != nullptr
               ? FDefragIntf->PreDefragAnalysis(
                     TotalFoldersAnalyzed, TotalFilesAnalyzed, TotalAnalyzed,
                     TotalSizeOfFilesAnalyzed, FragmentedFolders, FragmentedFiles, TotalFragmented,
                     TotalExcessFragments, FreeSpaceFragmentCount, PageFileSize,
                     PageFileFragmentCount, TotalSizeofFragmentedFiles, DataFragmentedFolders,
                     DataFragmentedFiles, TotalSizeofDataFragmentedFiles)
               : S_OK;
  });
}

// Goes to the extended interface, which is optional separately from the main one. It carries
// numbers alone, so there is no text to copy first.
HRESULT TDefragFilesThread::MovingFile(int32_t MovingFilePct, int32_t ExtentNumber,
                                       int64_t FromLocation, int64_t ToLocation,
                                       int64_t ClustersToMove) {
  return RelayToMainThread([&] {
    return FDefragExtIntf != nullptr
               ? FDefragExtIntf->MovingFile(MovingFilePct, ExtentNumber, FromLocation, ToLocation,
                                            ClustersToMove)
               : S_OK;
  });
}

// RelayItem gets the method as a member pointer. A call through it is still virtual, so the
// caller's override runs although the interface class is named here.
HRESULT TDefragFilesThread::FolderNotMoved(const char16_t* Name, int64_t Fragments,
                                           WordBool Unmovable, int32_t ItemType) {
  return enginethread::RelayItem(FDefragExtIntf, &dunmere::IDefragExtIntf::FolderNotMoved, Name,
                                 Fragments, Unmovable, ItemType);
}

// Differs from FolderNotMoved only in the method it names; both share one argument list, so a
// wrong name here would still compile.
HRESULT TDefragFilesThread::FileNotMoved(const char16_t* Name, int64_t Fragments,
                                         WordBool Unmovable, int32_t ItemType) {
  return enginethread::RelayItem(FDefragExtIntf, &dunmere::IDefragExtIntf::FileNotMoved, Name,
                                 Fragments, Unmovable, ItemType);
}

// A notice without an answer value, unlike QueryPause, which asks whether to pause.
HRESULT TDefragFilesThread::DefragPaused() {
  return RelayToMainThread(
      [this] { return FDefragPauseIntf != nullptr ? FDefragPauseIntf->DefragPaused() : S_OK; });
}

HRESULT TDefragFilesThread::DefragResumed() {
  return RelayToMainThread(
      [this] { return FDefragPauseIntf != nullptr ? FDefragPauseIntf->DefragResumed() : S_OK; });
}

// Asks the pause interface, not the main one that QueryCancel uses, so a caller can offer
// cancelling without pausing.
HRESULT TDefragFilesThread::QueryPause(WordBool* Pause) {
  return enginethread::RelayQuestion(
      [this](WordBool* a) {
        return FDefragPauseIntf != nullptr ? FDefragPauseIntf->QueryPause(a) : S_OK;
      },
      Pause);
}

// The counterpart of QueryPause, with its own method on the interface: the wish to resume is asked
// for separately and not derived from a changed pause answer.
HRESULT TDefragFilesThread::QueryResume(WordBool* Resume) {
  return enginethread::RelayQuestion(
      [this](WordBool* a) {
        return FDefragPauseIntf != nullptr ? FDefragPauseIntf->QueryResume(a) : S_OK;
      },
      Resume);
}

}  // namespace nimbrel
