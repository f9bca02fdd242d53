// One engine analysis on a worker thread. The thread itself answers the engine's callbacks: each
// copies its arguments into the thread's fields and hands them, through the main loop's send, to
// the same method of the interface the thread was given (the facade), so everything the caller
// sees happens on the main thread while the engine waits in the callback. Questions (cancel,
// chunk counts) are asked the same way; a nil interface answers false or 0.
//
// The run always ends with one end callback: when the library, its ordinal or the call fails,
// or the call returns without an end, the thread relays AnalyzeError (code, text) itself.
//
// Progress calls are dropped while neither percentage grows within one operation (phase); a new
// phase starts over. Map texts are read for at most the chunk count last answered and never
// beyond the text's own length.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "engine/dunmere/DefragEngineIntf.h"
#include "tools/defrag/EngineThreadSupport.h"

namespace nimbrel {

enum class TAnalyzeOperation : uint8_t { aoFiles, aoVolume };

class TAnalyzeFilesThread final
    : public enginethread::TEngineWorker<dunmere::IAnalyzeBitmapIntf,
                                         dunmere::IAnalyzeBitmapExtIntf, dunmere::IAnalyzeIntf,
                                         dunmere::IAnalyzeExtIntf> {
 public:
  //! Takes the common data folder (without its trailing backslash) as the data directory.
  TAnalyzeFilesThread() = default;
  //! Waits for the worker.
  ~TAnalyzeFilesThread();
  TAnalyzeFilesThread(const TAnalyzeFilesThread&) = delete;
  TAnalyzeFilesThread& operator=(const TAnalyzeFilesThread&) = delete;

  //! Stores the request and starts the worker (ordinal 1). Any interface may be nullptr.
  void AnalyzeFiles(std::u16string toAnalyze, std::u16string dataToAnalyze, bool dataDefrag,
                    bool includeSubfolders, bool useFileContentAsInput, bool includeFreeSpace,
                    dunmere::IAnalyzeIntf* analyzeIntf, dunmere::IAnalyzeExtIntf* analyzeExtIntf,
                    dunmere::IAnalyzeBitmapIntf* analyzeBitmapIntf,
                    dunmere::IAnalyzeBitmapExtIntf* analyzeBitmapExtIntf);
  //! The same for a volume (ordinal 2); the data text stays empty.
  void AnalyzeVolume(char16_t volume, bool dataDefrag, bool includeFreeSpace,
                     dunmere::IAnalyzeIntf* analyzeIntf, dunmere::IAnalyzeExtIntf* analyzeExtIntf,
                     dunmere::IAnalyzeBitmapIntf* analyzeBitmapIntf,
                     dunmere::IAnalyzeBitmapExtIntf* analyzeBitmapExtIntf);

  // OnTerminate, Finished, WaitFor, DataDirectory and the map slots: TEngineWorker.
  int32_t BitmapChunkCount() const { return FBitmapChunkCount; }
  int32_t DataBitmapChunkCount() const { return FDataBitmapChunkCount; }

  // IUnknown: no reference counting (TEngineInterfaces); the thread lives as its owner keeps it.
  // IAnalyzeIntf
  dunmere::HRESULT AnalyzeBegin() override;
  dunmere::HRESULT AnalyzeProgress(int32_t OverallPct, int32_t CurOperation, int32_t CurOperPct,
                                   const char16_t* Msg) override;
  dunmere::HRESULT FilesAnalyzed(const char16_t* FileSystem, int64_t TotalFoldersAnalyzed,
                                 int64_t TotalFilesAnalyzed, int64_t TotalAnalyzed,
                                 int64_t TotalSizeOfFilesAnalyzed, int64_t FragmentedFolders,
                                 int64_t FragmentedFiles, int64_t TotalFragmented,
                                 int64_t TotalExcessFragments, int64_t TotalSizeofFragmentedFiles,
                                 int64_t DataFragmentedFolders, int64_t DataFragmentedFiles,
                                 int64_t TotalSizeofDataFragmentedFiles) override;
  dunmere::HRESULT AnalyzeCancelled() override;
  dunmere::HRESULT QueryCancel(dunmere::WordBool* Cancel) override;
  dunmere::HRESULT VolumeAnalyzed(const char16_t* FileSystem, int64_t VolumeSize,
                                  int64_t VolumeFreeSpace, int64_t TotalFoldersAnalyzed,
                                  int64_t TotalFilesAnalyzed, int64_t TotalAnalyzed,
                                  int64_t TotalSizeOfFilesAnalyzed, int64_t FragmentedFolders,
                                  int64_t FragmentedFiles, int64_t TotalFragmented,
                                  int64_t TotalExcessFragments, int64_t FreeSpaceFragmentCount,
                                  int64_t PageFileSize, int64_t PageFileFragmentCount,
                                  int64_t TotalSizeofFragmentedFiles, int64_t DataFragmentedFolders,
                                  int64_t DataFragmentedFiles,
                                  int64_t TotalSizeofDataFragmentedFiles) override;
  dunmere::HRESULT AnalyzeError(int32_t ErrorCode, const char16_t* ErrorMsg) override;
  // IAnalyzeExtIntf
  dunmere::HRESULT FolderFragmented(const char16_t* Name, int64_t Fragments,
                                    dunmere::WordBool Unmovable, int32_t ItemType) override;
  dunmere::HRESULT FileFragmented(const char16_t* Name, int64_t Fragments,
                                  dunmere::WordBool Unmovable, int32_t ItemType) override;

 private:
  //! Keeps the operation and the caller's main interfaces (the map ones: StartWorker).
  void KeepClients(TAnalyzeOperation operation, dunmere::IAnalyzeIntf* analyzeIntf,
                   dunmere::IAnalyzeExtIntf* analyzeExtIntf);
  void Execute();

  // Request (its shared part: TEngineWorker)
  TAnalyzeOperation FAnalyzeOperation = TAnalyzeOperation::aoVolume;
  // The interfaces given (targets of the relays; the map ones: TEngineWorker)
  dunmere::IAnalyzeIntf* FAnalyzeIntf = nullptr;
  dunmere::IAnalyzeExtIntf* FAnalyzeExtIntf = nullptr;
  // Progress memory
  int32_t fCurrPct = 0;
  int32_t fCurrOperPct = 0;
  int32_t fCurrOperation = -1;
};

}  // namespace nimbrel
