/*
 * Runs an analysis of files or of a volume on a worker and passes the engine's reports on to the
 * caller's interfaces. AnalyzeFiles and AnalyzeVolume store the request and the clients, then
 * start Execute, which hands the engine this object in place of those interfaces. The engine's
 * calls arrive at the methods below, which relay them; the final outcomes also set fEnded. The
 * Keep calls must precede StartWorker, because Execute reads what they store.
 */
#include "tools/defrag/AnalyzeFilesThread.h"

#include "tools/defrag/EngineThreadSupport.h"

namespace nimbrel {

using dunmere::HRESULT;
using dunmere::S_OK;
using dunmere::WordBool;
using enginethread::RelayToMainThread;
using enginethread::Text;
using enginethread::Word;

// Execute and the engine's callbacks use this object's fields, so the wait has to happen here,
// before those fields are destroyed.
TAnalyzeFilesThread::~TAnalyzeFilesThread() { WaitFor(); }

void TAnalyzeFilesThread::AnalyzeFiles(std::u16string toAnalyze, std::u16string dataToAnalyze,
                                       bool dataDefrag, bool includeSubfolders,
                                       bool useFileContentAsInput, bool includeFreeSpace,
                                       dunmere::IAnalyzeIntf* analyzeIntf,
                                       dunmere::IAnalyzeExtIntf* analyzeExtIntf,
                                       dunmere::IAnalyzeBitmapIntf* analyzeBitmapIntf,
                                       dunmere::IAnalyzeBitmapExtIntf* analyzeBitmapExtIntf) {
  KeepFiles(std::move(toAnalyze), std::move(dataToAnalyze), dataDefrag, includeSubfolders,
            useFileContentAsInput, includeFreeSpace);
  // The clients must be in place before the worker starts: Execute tests them to decide which
  // interfaces the engine gets.
  KeepClients(TAnalyzeOperation::aoFiles, analyzeIntf, analyzeExtIntf);
  StartWorker(analyzeBitmapIntf, analyzeBitmapExtIntf, [this] { Execute(); });
}

void TAnalyzeFilesThread::AnalyzeVolume(char16_t volume, bool dataDefrag, bool includeFreeSpace,
                                        dunmere::IAnalyzeIntf* analyzeIntf,
                                        dunmere::IAnalyzeExtIntf* analyzeExtIntf,
                                        dunmere::IAnalyzeBitmapIntf* analyzeBitmapIntf,
                                        dunmere::IAnalyzeBitmapExtIntf* analyzeBitmapExtIntf) {
  KeepVolume(volume, dataDefrag, includeFreeSpace);
  KeepClients(TAnalyzeOperation::aoVolume, analyzeIntf, analyzeExtIntf);
  StartWorker(analyzeBitmapIntf, analyzeBitmapExtIntf, [this] { Execute(); });
}

void TAnalyzeFilesThread::KeepClients(TAnalyzeOperation operation,
                                      dunmere::IAnalyzeIntf* analyzeIntf,
                                      dunmere::IAnalyzeExtIntf* analyzeExtIntf) {
  FAnalyzeIntf = analyzeIntf;
  FAnalyzeExtIntf = analyzeExtIntf;
  // Execute later turns this into the engine's operation code.
  FAnalyzeOperation = operation;
}

void TAnalyzeFilesThread::Execute() {
  // The engine gets this thread's own interfaces where the caller gave one.
  dunmere::TEngineRequest request = Request();
  request.Analyze = FAnalyzeIntf != nullptr ? this : nullptr;
  request.AnalyzeExt = FAnalyzeExtIntf != nullptr ? this : nullptr;
  request.AnalyzeBitmap = FMapIntf != nullptr ? this : nullptr;
  request.AnalyzeBitmapExt = FMapExtIntf != nullptr ? this : nullptr;
  // Code 1 analyses files and 2 a volume, so a run begun by AnalyzeVolume stores aoVolume and
  // passes 2. The callback sends errors through AnalyzeError, so they set fEnded and reach the
  // client by the same path as errors the engine reports itself.
  CallEngine(FAnalyzeOperation == TAnalyzeOperation::aoFiles ? 1 : 2, request,
             "The defragmentation engine ended the analysis without a result.",
             [this](int32_t code, const char16_t* text) { AnalyzeError(code, text); });
  // Cleared only after CallEngine returns, since the callbacks need the clients during the run.
  // The IAnalyzeIntf relays test for null, so without a client they answer S_OK.
  FAnalyzeIntf = nullptr;
  FAnalyzeExtIntf = nullptr;
  Finish();
}

HRESULT TAnalyzeFilesThread::AnalyzeBegin() {
  // The null test sits inside the lambda, so the pointer is read when the relayed call runs, not
  // when the engine makes its call. The other relays do the same.
  return RelayToMainThread(
      [this] { return FAnalyzeIntf != nullptr ? FAnalyzeIntf->AnalyzeBegin() : S_OK; });
}

HRESULT TAnalyzeFilesThread::AnalyzeProgress(int32_t OverallPct, int32_t CurOperation,
                                             int32_t CurOperPct, const char16_t* Msg) {
  // Dropped while neither percentage grows; the engine's phases each count from 0 again, so a
  // new operation code starts the memory over.
  const bool newPhase = fCurrOperation >= 0 && CurOperation != fCurrOperation;
  // Growth in either percentage is enough. With operation 1 at 40 and 20 overall stored, a repeat
  // of 1, 40, 20 is dropped, 1, 41, 20 passes, and 2, 0, 20 passes as a new phase. A dropped
  // report still answers S_OK, so the engine sees no failure.
  if (!newPhase && CurOperPct <= fCurrOperPct && OverallPct <= fCurrPct) return S_OK;
  // Stored before relaying, and all three together: a report that passes on one percentage also
  // replaces the other, even with a lower value.
  fCurrOperation = CurOperation;
  fCurrOperPct = CurOperPct;
  fCurrPct = OverallPct;
  // The client gets a string held here, not the engine's pointer. The lambda captures it and the
  // arguments by reference, so it must have run before this method returns.
  const std::u16string msg = Text(Msg);
  return RelayToMainThread([&] {
    return FAnalyzeIntf != nullptr
               ? FAnalyzeIntf->AnalyzeProgress(OverallPct, CurOperation, CurOperPct, msg.c_str())
               : S_OK;
  });
}

HRESULT TAnalyzeFilesThread::FilesAnalyzed(
    const char16_t* FileSystem, int64_t TotalFoldersAnalyzed, int64_t TotalFilesAnalyzed,
    int64_t TotalAnalyzed, int64_t TotalSizeOfFilesAnalyzed, int64_t FragmentedFolders,
    int64_t FragmentedFiles, int64_t TotalFragmented, int64_t TotalExcessFragments,
    int64_t TotalSizeofFragmentedFiles, int64_t DataFragmentedFolders, int64_t DataFragmentedFiles,
    int64_t TotalSizeofDataFragmentedFiles) {
  // Set before the relay, so the outcome is noted even when there is no client or the client
  // returns a failure.
  fEnded = true;
  const std::u16string fileSystem = Text(FileSystem);
  return RelayToMainThread([&] {
    return FAnalyzeIntf != nullptr
               ? FAnalyzeIntf->FilesAnalyzed(
                     fileSystem.c_str(), TotalFoldersAnalyzed, TotalFilesAnalyzed, TotalAnalyzed,
                     TotalSizeOfFilesAnalyzed, FragmentedFolders, FragmentedFiles, TotalFragmented,
                     TotalExcessFragments, TotalSizeofFragmentedFiles, DataFragmentedFolders,
                     DataFragmentedFiles, TotalSizeofDataFragmentedFiles)
               : S_OK;
  });
}

HRESULT TAnalyzeFilesThread::AnalyzeCancelled() {
  // Cancelling is a final outcome too, like a result or an error.
  fEnded = true;
  return RelayToMainThread(
      [this] { return FAnalyzeIntf != nullptr ? FAnalyzeIntf->AnalyzeCancelled() : S_OK; });
}

HRESULT TAnalyzeFilesThread::QueryCancel(WordBool* Cancel) {
  // Without a client the lambda returns S_OK and leaves the answer unwritten, so the value the
  // engine then sees is up to RelayQuestion.
  return enginethread::RelayQuestion(
      [this](WordBool* a) { return FAnalyzeIntf != nullptr ? FAnalyzeIntf->QueryCancel(a) : S_OK; },
      Cancel);
}

// The volume counterpart of FilesAnalyzed. The figures are all int64_t, so the compiler does not
// notice two in the wrong order; the free-space and page-file figures sit between the excess
// fragments and the size of the fragmented files.
HRESULT TAnalyzeFilesThread::VolumeAnalyzed(
    const char16_t* FileSystem, int64_t VolumeSize, int64_t VolumeFreeSpace,
    int64_t TotalFoldersAnalyzed, int64_t TotalFilesAnalyzed, int64_t TotalAnalyzed,
    int64_t TotalSizeOfFilesAnalyzed, int64_t FragmentedFolders, int64_t FragmentedFiles,
    int64_t TotalFragmented, int64_t TotalExcessFragments, int64_t FreeSpaceFragmentCount,
    int64_t PageFileSize, int64_t PageFileFragmentCount, int64_t TotalSizeofFragmentedFiles,
    int64_t DataFragmentedFolders, int64_t DataFragmentedFiles,
    int64_t TotalSizeofDataFragmentedFiles) {
  fEnded = true;
  const std::u16string fileSystem = Text(FileSystem);
  return RelayToMainThread([&] {
    return FAnalyzeIntf != nullptr
               ? FAnalyzeIntf->VolumeAnalyzed(
                     fileSystem.c_str(), VolumeSize, VolumeFreeSpace, TotalFoldersAnalyzed,
                     TotalFilesAnalyzed, TotalAnalyzed, TotalSizeOfFilesAnalyzed, FragmentedFolders,
                     FragmentedFiles, TotalFragmented, TotalExcessFragments, FreeSpaceFragmentCount,
                     PageFileSize, PageFileFragmentCount, TotalSizeofFragmentedFiles,
                     DataFragmentedFolders, DataFragmentedFiles, TotalSizeofDataFragmentedFiles)
               : S_OK;
  });
}

// Reached from the engine and from the callback that Execute gives CallEngine. The latter runs
// before the clients are cleared, so the client can still be told.
HRESULT TAnalyzeFilesThread::AnalyzeError(int32_t ErrorCode, const char16_t* ErrorMsg) {
  fEnded = true;
  const std::u16string msg = Text(ErrorMsg);
  return RelayToMainThread([&] {
    return FAnalyzeIntf != nullptr ? FAnalyzeIntf->AnalyzeError(ErrorCode, msg.c_str()) : S_OK;
  });
}

HRESULT TAnalyzeFilesThread::FolderFragmented(const char16_t* Name, int64_t Fragments,
                                              WordBool Unmovable, int32_t ItemType) {
  // RelayItem takes the interface and the member to call, so folder and file reports differ only
  // in that member. Name goes on as the engine's own pointer, without the copy made in the methods
  // above.
  return enginethread::RelayItem(FAnalyzeExtIntf, &dunmere::IAnalyzeExtIntf::FolderFragmented, Name,
                                 Fragments, Unmovable, ItemType);
}

HRESULT TAnalyzeFilesThread::FileFragmented(const char16_t* Name, int64_t Fragments,
                                            WordBool Unmovable, int32_t ItemType) {
  // Item reports come during the run and leave fEnded alone; only the closing calls set it.
  return enginethread::RelayItem(FAnalyzeExtIntf, &dunmere::IAnalyzeExtIntf::FileFragmented, Name,
                                 Fragments, Unmovable, ItemType);
}

}  // namespace nimbrel
