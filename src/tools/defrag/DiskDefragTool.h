// The engine facade: the one object of the process between the disk defragmenter and the
// engine's worker threads. A start operation keeps the callback interfaces the client gives,
// starts a worker thread and hands it the facade's own relays instead (the main one always, the
// others only where the client gave one), so every callback the thread relays reaches the
// facade on the main thread and goes on to the client's interface of that kind.
//
// When the client goes away it calls Finalize: the stored interfaces are dropped, and a callback
// still in flight reaches no one (questions answer false or 0). Only one client at a time: a
// second start of the same kind replaces the first client's interfaces.
//
// The facade owns the threads it starts; a finished thread is reaped at the next start and the
// facade waits for the rest when the process ends (WaitForThreads).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/dunmere/DefragEngineIntf.h"

namespace nimbrel {

class TAnalyzeFilesThread;
class TDefragFilesThread;

//! The facade of the process. Its two relays (one per kind: analysis, defragmentation) are the
//! interfaces the threads get; both kinds share the map slots and QueryCancel by name, so each
//! kind has its own relay object.
class TDiskDefragTool {
 public:
  //! The facade of the process, made on first use.
  static TDiskDefragTool& Instance();

  void AnalyzeFiles(const std::u16string& toAnalyze, const std::u16string& dataToAnalyze,
                    bool dataDefrag, bool includeSubfolders, bool useFileContentAsInput,
                    bool includeFreeSpace, dunmere::IAnalyzeIntf* analyzeIntf,
                    dunmere::IAnalyzeExtIntf* analyzeExtIntf,
                    dunmere::IAnalyzeBitmapIntf* analyzeBitmapIntf,
                    dunmere::IAnalyzeBitmapExtIntf* analyzeBitmapExtIntf);
  void AnalyzeVolume(char16_t volumeLetter, bool dataDefrag, bool includeFreeSpace,
                     dunmere::IAnalyzeIntf* analyzeIntf, dunmere::IAnalyzeExtIntf* analyzeExtIntf,
                     dunmere::IAnalyzeBitmapIntf* analyzeBitmapIntf,
                     dunmere::IAnalyzeBitmapExtIntf* analyzeBitmapExtIntf);
  void DefragFiles(const std::u16string& toDefrag, const std::u16string& dataToDefrag,
                   bool dataDefrag, bool dataDefragChunk, bool includeSubfolders, bool useMFTZone,
                   bool backgroundMode, bool useFileContentAsInput, bool includeFreeSpace,
                   dunmere::IDefragIntf* defragIntf, dunmere::IDefragExtIntf* defragExtIntf,
                   dunmere::IDefragPauseIntf* defragPauseIntf,
                   dunmere::IDefragBitmapIntf* defragBitmapIntf,
                   dunmere::IDefragBitmapExtIntf* defragBitmapExtIntf);
  //! onTerminate runs on the main thread when the worker's engine call has returned.
  void DefragVolume(char16_t volumeLetter, bool dataDefrag, bool dataDefragChunk, bool useMFTZone,
                    bool backgroundMode, bool includeFreeSpace, dunmere::IDefragIntf* defragIntf,
                    dunmere::IDefragExtIntf* defragExtIntf,
                    dunmere::IDefragPauseIntf* defragPauseIntf,
                    dunmere::IDefragBitmapIntf* defragBitmapIntf,
                    dunmere::IDefragBitmapExtIntf* defragBitmapExtIntf,
                    std::function<void()> onTerminate);
  //! Drops all nine stored interfaces.
  void Finalize();
  //! Threads started and not yet finished.
  int32_t RunningThreads();
  //! Waits for every thread, running the main loop meanwhile on the main thread.
  void WaitForThreads();

  //! The relays as the threads get them (main thread; they answer for the stored interfaces).
  dunmere::IAnalyzeIntf* AnalyzeRelay();
  dunmere::IAnalyzeExtIntf* AnalyzeExtRelay();
  dunmere::IAnalyzeBitmapIntf* AnalyzeBitmapRelay();
  dunmere::IAnalyzeBitmapExtIntf* AnalyzeBitmapExtRelay();
  dunmere::IDefragIntf* DefragRelay();
  dunmere::IDefragExtIntf* DefragExtRelay();
  dunmere::IDefragPauseIntf* DefragPauseRelay();
  dunmere::IDefragBitmapIntf* DefragBitmapRelay();
  dunmere::IDefragBitmapExtIntf* DefragBitmapExtRelay();

  TDiskDefragTool(const TDiskDefragTool&) = delete;
  TDiskDefragTool& operator=(const TDiskDefragTool&) = delete;

 private:
  class TAnalyzeRelay;
  class TDefragRelay;
  friend class TAnalyzeRelay;
  friend class TDefragRelay;

  TDiskDefragTool();
  ~TDiskDefragTool();
  void Reap();

  dunmere::IAnalyzeIntf* FAnalyzeIntf = nullptr;
  dunmere::IAnalyzeExtIntf* FAnalyzeExtIntf = nullptr;
  dunmere::IAnalyzeBitmapIntf* FAnalyzeBitmapIntf = nullptr;
  dunmere::IAnalyzeBitmapExtIntf* FAnalyzeBitmapExtIntf = nullptr;
  dunmere::IDefragIntf* FDefragIntf = nullptr;
  dunmere::IDefragExtIntf* FDefragExtIntf = nullptr;
  dunmere::IDefragPauseIntf* FDefragPauseIntf = nullptr;
  dunmere::IDefragBitmapIntf* FDefragBitmapIntf = nullptr;
  dunmere::IDefragBitmapExtIntf* FDefragBitmapExtIntf = nullptr;
  std::unique_ptr<TAnalyzeRelay> fAnalyzeRelay;
  std::unique_ptr<TDefragRelay> fDefragRelay;
  std::vector<std::unique_ptr<TAnalyzeFilesThread>> fAnalyzeThreads;
  std::vector<std::unique_ptr<TDefragFilesThread>> fDefragThreads;
};

}  // namespace nimbrel
