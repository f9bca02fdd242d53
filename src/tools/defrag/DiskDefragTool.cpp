/*
 * Routes callbacks from analysis and defragmentation worker threads to whichever client is
 * currently registered. A start call removes finished threads, stores the client's interface
 * pointers, adds a new thread to the list of its kind and starts it with relay pointers. When the
 * thread calls a relay, the relay looks up the matching stored pointer at that moment and passes
 * the call on through Forward. Those stored pointers are the state shared by the start calls, the
 * relays and Finalize, so replacing or clearing one redirects even threads that are already
 * running. The relays must therefore live at least as long as any thread that holds them.
 */
#include "tools/defrag/DiskDefragTool.h"

#include <algorithm>

#include "platform/main_loop.h"
#include "tools/defrag/AnalyzeFilesThread.h"
#include "tools/defrag/DefragFilesThread.h"
#include "tools/defrag/EngineThreadSupport.h"

namespace nimbrel {

using dunmere::HRESULT;
using dunmere::S_OK;
using dunmere::WordBool;

namespace {

//! Calls the client when there is one; what it raises becomes the callback's error result.
template <typename Intf, typename Fn>
HRESULT Forward(Intf* client, Fn&& call) {
  // A missing client counts as success, so the engine carries on as if the callback had been
  // handled. Nothing is written to output parameters on this path, which is why relay methods with
  // an output set a default before they call Forward.
  if (client == nullptr) return S_OK;
  try {
    // The client's own result, including a failure code, goes back to the caller unchanged.
    return call(client);
  } catch (...) {
    // The exception stops here instead of unwinding into the calling thread code. An output
    // parameter keeps its default unless the client wrote to it before throwing.
    return enginethread::kUnexpected;
  }
}

}  // namespace

//! The six map slots of one kind, forwarded to the client's map interfaces of that kind; the
//! kind's other interfaces (Intfs) are the derived relay's.
template <class MapIntf, class MapExtIntf, class... Intfs>
class TMapRelay : public enginethread::TEngineInterfaces<Intfs..., MapIntf, MapExtIntf> {
 public:
  // The slots arrive as pointers to members, not as the interface pointers themselves, so each
  // callback reads the facade's current value. They also let this template reach private fields it
  // could not name: the derived relays, nested in the facade, have the access needed to form them.
  TMapRelay(TDiskDefragTool& owner, MapIntf* TDiskDefragTool::*bitmap,
            MapExtIntf* TDiskDefragTool::*bitmapExt)
      : o_(owner), bitmap_(bitmap), bitmapExt_(bitmapExt) {}
  HRESULT SetBitmap(const char16_t* Bitmap) override {
    return Forward(o_.*bitmap_, [&](auto* c) { return c->SetBitmap(Bitmap); });
  }
  HRESULT GetBitmapChunkCount(int32_t* Count) override {
    // Preset for the case where no client answers: the count is then 0 with a success result, not
    // whatever the caller's variable held. The null check guards only this write; the pointer
    // itself is still passed on.
    if (Count != nullptr) *Count = 0;
    return Forward(o_.*bitmap_, [&](auto* c) { return c->GetBitmapChunkCount(Count); });
  }
  HRESULT SetDataBitmap(const char16_t* Bitmap) override {
    return Forward(o_.*bitmap_, [&](auto* c) { return c->SetDataBitmap(Bitmap); });
  }
  HRESULT GetDataBitmapChunkCount(int32_t* Count) override {
    if (Count != nullptr) *Count = 0;
    return Forward(o_.*bitmap_, [&](auto* c) { return c->GetDataBitmapChunkCount(Count); });
  }
  // Chunk updates use the extended map slot, while the bitmap and its chunk count use the plain
  // one. A client that gave only the plain interface is still asked for counts, but updates
  // arriving here are dropped with S_OK.
  HRESULT UpdateBitmapChunk(int32_t Index, int16_t NewValue) override {
    return Forward(o_.*bitmapExt_, [&](auto* c) { return c->UpdateBitmapChunk(Index, NewValue); });
  }
  HRESULT UpdateDataBitmapChunk(int32_t Index, int16_t NewValue) override {
    return Forward(o_.*bitmapExt_,
                   [&](auto* c) { return c->UpdateDataBitmapChunk(Index, NewValue); });
  }

 protected:
  // Protected and not virtual, so a relay can't be deleted through this base. The facade deletes
  // each one through its own final type.
  ~TMapRelay() = default;

 private:
  TDiskDefragTool& o_;
  MapIntf* TDiskDefragTool::*bitmap_;
  MapExtIntf* TDiskDefragTool::*bitmapExt_;
};

// Adds the analysis callbacks to the map slots. Progress, results, errors and cancel questions go
// to FAnalyzeIntf; reports of single fragmented items go to FAnalyzeExtIntf, which a client may
// leave out.
class TDiskDefragTool::TAnalyzeRelay final
    : public TMapRelay<dunmere::IAnalyzeBitmapIntf, dunmere::IAnalyzeBitmapExtIntf,
                       dunmere::IAnalyzeIntf, dunmere::IAnalyzeExtIntf> {
 public:
  // The base gets the two analysis map slots, so map calls made on this relay can't end up at a
  // defragmentation client.
  explicit TAnalyzeRelay(TDiskDefragTool& owner)
      : TMapRelay(owner, &TDiskDefragTool::FAnalyzeBitmapIntf,
                  &TDiskDefragTool::FAnalyzeBitmapExtIntf),
        o_(owner) {}

  HRESULT AnalyzeBegin() override {
    return Forward(o_.FAnalyzeIntf, [](auto* c) { return c->AnalyzeBegin(); });
  }
  HRESULT AnalyzeProgress(int32_t OverallPct, int32_t CurOperation, int32_t CurOperPct,
                          const char16_t* Msg) override {
    return Forward(o_.FAnalyzeIntf, [&](auto* c) {
      return c->AnalyzeProgress(OverallPct, CurOperation, CurOperPct, Msg);
    });
  }
  // The twelve figures are passed on by position. They all share one type, so a swapped pair would
  // still compile and the client would show wrong numbers; keep the order identical in the
  // signature and in the call.
  HRESULT FilesAnalyzed(const char16_t* FileSystem, int64_t a1, int64_t a2, int64_t a3, int64_t a4,
                        int64_t a5, int64_t a6, int64_t a7, int64_t a8, int64_t a9, int64_t a10,
                        int64_t a11, int64_t a12) override {
    return Forward(o_.FAnalyzeIntf, [&](auto* c) {
      return c->FilesAnalyzed(FileSystem, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12);
    });
  }
  HRESULT AnalyzeCancelled() override {
    return Forward(o_.FAnalyzeIntf, [](auto* c) { return c->AnalyzeCancelled(); });
  }
  HRESULT QueryCancel(WordBool* Cancel) override {
    // With no client left to ask, the answer is "don't cancel", so clearing the interfaces does
    // not by itself stop a running analysis.
    if (Cancel != nullptr) *Cancel = dunmere::kFalse;
    return Forward(o_.FAnalyzeIntf, [&](auto* c) { return c->QueryCancel(Cancel); });
  }
  HRESULT VolumeAnalyzed(const char16_t* FileSystem, int64_t a1, int64_t a2, int64_t a3, int64_t a4,
                         int64_t a5, int64_t a6, int64_t a7, int64_t a8, int64_t a9, int64_t a10,
                         int64_t a11, int64_t a12, int64_t a13, int64_t a14, int64_t a15,
                         int64_t a16, int64_t a17) override {
    return Forward(o_.FAnalyzeIntf, [&](auto* c) {
      return c->VolumeAnalyzed(FileSystem, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13,
                               a14, a15, a16, a17);
    });
  }
  HRESULT AnalyzeError(int32_t ErrorCode, const char16_t* ErrorMsg) override {
    return Forward(o_.FAnalyzeIntf, [&](auto* c) { return c->AnalyzeError(ErrorCode, ErrorMsg); });
  }
  // Goes to the extended interface, as does FileFragmented. If a later start supplies no extended
  // interface, an earlier thread that still holds this relay gets S_OK and its report is dropped.
  HRESULT FolderFragmented(const char16_t* Name, int64_t Fragments, WordBool Unmovable,
                           int32_t ItemType) override {
    return Forward(o_.FAnalyzeExtIntf, [&](auto* c) {
      return c->FolderFragmented(Name, Fragments, Unmovable, ItemType);
    });
  }
  HRESULT FileFragmented(const char16_t* Name, int64_t Fragments, WordBool Unmovable,
                         int32_t ItemType) override {
    return Forward(o_.FAnalyzeExtIntf, [&](auto* c) {
      return c->FileFragmented(Name, Fragments, Unmovable, ItemType);
    });
  }

 private:
  // A second reference to the facade, needed because the one in TMapRelay is private to that base.
  TDiskDefragTool& o_;
};

// The defragmentation counterpart, with three targets besides the map slots: FDefragIntf for
// progress, results, errors and cancelling, FDefragExtIntf for moves and items left in place, and
// FDefragPauseIntf for pausing and resuming.
class TDiskDefragTool::TDefragRelay final
    : public TMapRelay<dunmere::IDefragBitmapIntf, dunmere::IDefragBitmapExtIntf,
                       dunmere::IDefragIntf, dunmere::IDefragExtIntf, dunmere::IDefragPauseIntf> {
 public:
  explicit TDefragRelay(TDiskDefragTool& owner)
      : TMapRelay(owner, &TDiskDefragTool::FDefragBitmapIntf,
                  &TDiskDefragTool::FDefragBitmapExtIntf),
        o_(owner) {}

  HRESULT DefragBegin() override {
    return Forward(o_.FDefragIntf, [](auto* c) { return c->DefragBegin(); });
  }
  HRESULT DefragProgress(int32_t OverallPct, int32_t CurOperation, int32_t CurOperationPct,
                         const char16_t* Path) override {
    return Forward(o_.FDefragIntf, [&](auto* c) {
      return c->DefragProgress(OverallPct, CurOperation, CurOperationPct, Path);
    });
  }
  HRESULT FilesDefragged(int32_t DefragStatus, const char16_t* FileSystem, int64_t a1, int64_t a2,
                         int64_t a3, int64_t a4, int64_t a5, int64_t a6, int64_t a7, int64_t a8,
                         int64_t a9, int64_t a10, int64_t a11, int64_t a12, int64_t a13,
                         int64_t a14) override {
    return Forward(o_.FDefragIntf, [&](auto* c) {
      return c->FilesDefragged(DefragStatus, FileSystem, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10,
                               a11, a12, a13, a14);
    });
  }
  HRESULT QueryCancel(WordBool* Cancel) override {
    if (Cancel != nullptr) *Cancel = dunmere::kFalse;
    return Forward(o_.FDefragIntf, [&](auto* c) { return c->QueryCancel(Cancel); });
  }
  // Status and file system come first, then seventeen figures in unchanged order; FilesDefragged
  // carries fourteen and PreDefragAnalysis fifteen, so the lists are not interchangeable.
  HRESULT VolumeDefragged(int32_t DefragStatus, const char16_t* FileSystem, int64_t a1, int64_t a2,
                          int64_t a3, int64_t a4, int64_t a5, int64_t a6, int64_t a7, int64_t a8,
                          int64_t a9, int64_t a10, int64_t a11, int64_t a12, int64_t a13,
                          int64_t a14, int64_t a15, int64_t a16, int64_t a17) override {
    return Forward(o_.FDefragIntf, [&](auto* c) {
      return c->VolumeDefragged(DefragStatus, FileSystem, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10,
                                a11, a12, a13, a14, a15, a16, a17);
    });
  }
  HRESULT DefragError(int32_t ErrorCode, const char16_t* ErrorMsg) override {
    return Forward(o_.FDefragIntf, [&](auto* c) { return c->DefragError(ErrorCode, ErrorMsg); });
  }
  HRESULT PreDefragAnalysis(int64_t a1, int64_t a2, int64_t a3, int64_t a4, int64_t a5, int64_t a6,
                            int64_t a7, int64_t a8, int64_t a9, int64_t a10, int64_t a11,
                            int64_t a12, int64_t a13, int64_t a14, int64_t a15) override {
    return Forward(o_.FDefragIntf, [&](auto* c) {
      return c->PreDefragAnalysis(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15);
    });
  }
  HRESULT MovingFile(int32_t MovingFilePct, int32_t ExtentNumber, int64_t FromLocation,
                     int64_t ToLocation, int64_t ClustersToMove) override {
    return Forward(o_.FDefragExtIntf, [&](auto* c) {
      return c->MovingFile(MovingFilePct, ExtentNumber, FromLocation, ToLocation, ClustersToMove);
    });
  }
  HRESULT FolderNotMoved(const char16_t* Name, int64_t Fragments, WordBool Unmovable,
                         int32_t ItemType) override {
    return Forward(o_.FDefragExtIntf, [&](auto* c) {
      return c->FolderNotMoved(Name, Fragments, Unmovable, ItemType);
    });
  }
  HRESULT FileNotMoved(const char16_t* Name, int64_t Fragments, WordBool Unmovable,
                       int32_t ItemType) override {
    return Forward(o_.FDefragExtIntf,
                   [&](auto* c) { return c->FileNotMoved(Name, Fragments, Unmovable, ItemType); });
  }
  HRESULT DefragPaused() override {
    return Forward(o_.FDefragPauseIntf, [](auto* c) { return c->DefragPaused(); });
  }
  HRESULT DefragResumed() override {
    return Forward(o_.FDefragPauseIntf, [](auto* c) { return c->DefragResumed(); });
  }
  HRESULT QueryPause(WordBool* Pause) override {
    // Defaults to "no pause", so a run whose client has gone is not told to stop and wait for
    // someone who can no longer resume it.
    if (Pause != nullptr) *Pause = dunmere::kFalse;
    return Forward(o_.FDefragPauseIntf, [&](auto* c) { return c->QueryPause(Pause); });
  }
  HRESULT QueryResume(WordBool* Resume) override {
    if (Resume != nullptr) *Resume = dunmere::kFalse;
    return Forward(o_.FDefragPauseIntf, [&](auto* c) { return c->QueryResume(Resume); });
  }

 private:
  TDiskDefragTool& o_;
};

// The local static is built once, on the first call, and destroyed at normal process exit, which
// is when the destructor's wait takes place.
TDiskDefragTool& TDiskDefragTool::Instance() {
  static TDiskDefragTool facade;
  return facade;
}

// The relays receive *this while the facade is still being built. That works because they only
// store the reference and the member pointers; they read no field until a callback arrives.
// Constructor and destructor are defined here because the unique_ptr members need the complete
// relay and thread types.
TDiskDefragTool::TDiskDefragTool()
    : fAnalyzeRelay(std::make_unique<TAnalyzeRelay>(*this)),
      fDefragRelay(std::make_unique<TDefragRelay>(*this)) {
  // The main loop outlives the facade, which waits for its threads through it.
  platform::mainLoop();
}

// The wait has to end before any member is destroyed, since the threads hold plain pointers to the
// relays owned by this object.
TDiskDefragTool::~TDiskDefragTool() { WaitForThreads(); }

// Removes finished threads without blocking on those still working. With three analysis threads of
// which the second has finished, the list shrinks to two and the others keep their order.
void TDiskDefragTool::Reap() {
  std::erase_if(fAnalyzeThreads, [](const auto& t) {
    if (!t->Finished()) return false;
    // Joins the finished thread before erase_if destroys its object.
    t->WaitFor();
    return true;
  });
  std::erase_if(fDefragThreads, [](const auto& t) {
    if (!t->Finished()) return false;
    t->WaitFor();
    return true;
  });
}

int32_t TDiskDefragTool::RunningThreads() {
  // Reaping first makes the list sizes equal the number of unfinished threads: one analysis thread
  // and two defragmentation threads, one of them finished, give 1 + 1 = 2.
  Reap();
  return static_cast<int32_t>(fAnalyzeThreads.size() + fDefragThreads.size());
}

// Leaves the stored interfaces alone, so callbacks can still reach clients during the wait. A
// client that is going away must call Finalize beforehand.
void TDiskDefragTool::WaitForThreads() {
  for (auto& t : fAnalyzeThreads) t->WaitFor();
  for (auto& t : fDefragThreads) t->WaitFor();
  fAnalyzeThreads.clear();
  fDefragThreads.clear();
}

// Clears pointers only. The threads keep running and the relays stay alive, because the threads
// still hold them; later callbacks then take the null path in Forward. Nothing is released here,
// so the interfaces remain the client's to manage.
void TDiskDefragTool::Finalize() {
  FAnalyzeIntf = nullptr;
  FAnalyzeExtIntf = nullptr;
  FAnalyzeBitmapIntf = nullptr;
  FAnalyzeBitmapExtIntf = nullptr;
  FDefragIntf = nullptr;
  FDefragExtIntf = nullptr;
  FDefragPauseIntf = nullptr;
  FDefragBitmapIntf = nullptr;
  FDefragBitmapExtIntf = nullptr;
}

void TDiskDefragTool::AnalyzeFiles(const std::u16string& toAnalyze,
                                   const std::u16string& dataToAnalyze, bool dataDefrag,
                                   bool includeSubfolders, bool useFileContentAsInput,
                                   bool includeFreeSpace, dunmere::IAnalyzeIntf* analyzeIntf,
                                   dunmere::IAnalyzeExtIntf* analyzeExtIntf,
                                   dunmere::IAnalyzeBitmapIntf* analyzeBitmapIntf,
                                   dunmere::IAnalyzeBitmapExtIntf* analyzeBitmapExtIntf) {
  Reap();
  // Stored before the thread starts, so its first callback already finds the new client. An
  // analysis still running from an earlier start uses the same relay, so its callbacks now reach
  // this client too.
  FAnalyzeIntf = analyzeIntf;
  FAnalyzeExtIntf = analyzeExtIntf;
  FAnalyzeBitmapIntf = analyzeBitmapIntf;
  FAnalyzeBitmapExtIntf = analyzeBitmapExtIntf;
  auto& thread = fAnalyzeThreads.emplace_back(std::make_unique<TAnalyzeFilesThread>());
  // The main relay is passed even when analyzeIntf is null; its callbacks then simply succeed. An
  // optional relay is passed only if the client gave that interface, so the thread sees null for
  // the kinds nobody wants.
  thread->AnalyzeFiles(toAnalyze, dataToAnalyze, dataDefrag, includeSubfolders,
                       useFileContentAsInput, includeFreeSpace, AnalyzeRelay(),
                       analyzeExtIntf != nullptr ? AnalyzeExtRelay() : nullptr,
                       analyzeBitmapIntf != nullptr ? AnalyzeBitmapRelay() : nullptr,
                       analyzeBitmapExtIntf != nullptr ? AnalyzeBitmapExtRelay() : nullptr);
}

// Same sequence as AnalyzeFiles, with a drive letter in place of the path strings. Both share the
// analysis slots and the thread list, so starting either one replaces the interfaces set by the
// other.
void TDiskDefragTool::AnalyzeVolume(char16_t volumeLetter, bool dataDefrag, bool includeFreeSpace,
                                    dunmere::IAnalyzeIntf* analyzeIntf,
                                    dunmere::IAnalyzeExtIntf* analyzeExtIntf,
                                    dunmere::IAnalyzeBitmapIntf* analyzeBitmapIntf,
                                    dunmere::IAnalyzeBitmapExtIntf* analyzeBitmapExtIntf) {
  Reap();
  FAnalyzeIntf = analyzeIntf;
  FAnalyzeExtIntf = analyzeExtIntf;
  FAnalyzeBitmapIntf = analyzeBitmapIntf;
  FAnalyzeBitmapExtIntf = analyzeBitmapExtIntf;
  auto& thread = fAnalyzeThreads.emplace_back(std::make_unique<TAnalyzeFilesThread>());
  thread->AnalyzeVolume(volumeLetter, dataDefrag, includeFreeSpace, AnalyzeRelay(),
                        analyzeExtIntf != nullptr ? AnalyzeExtRelay() : nullptr,
                        analyzeBitmapIntf != nullptr ? AnalyzeBitmapRelay() : nullptr,
                        analyzeBitmapExtIntf != nullptr ? AnalyzeBitmapExtRelay() : nullptr);
}

void TDiskDefragTool::DefragFiles(const std::u16string& toDefrag,
                                  const std::u16string& dataToDefrag, bool dataDefrag,
                                  bool dataDefragChunk, bool includeSubfolders, bool useMFTZone,
                                  bool backgroundMode, bool useFileContentAsInput,
                                  bool includeFreeSpace, dunmere::IDefragIntf* defragIntf,
                                  dunmere::IDefragExtIntf* defragExtIntf,
                                  dunmere::IDefragPauseIntf* defragPauseIntf,
                                  dunmere::IDefragBitmapIntf* defragBitmapIntf,
                                  dunmere::IDefragBitmapExtIntf* defragBitmapExtIntf) {
  Reap();
  // Only the five defragmentation slots change, so an analysis running at the same time keeps its
  // own client.
  FDefragIntf = defragIntf;
  FDefragExtIntf = defragExtIntf;
  FDefragPauseIntf = defragPauseIntf;
  FDefragBitmapIntf = defragBitmapIntf;
  FDefragBitmapExtIntf = defragBitmapExtIntf;
  auto& thread = fDefragThreads.emplace_back(std::make_unique<TDefragFilesThread>());
  thread->DefragFiles(toDefrag, dataToDefrag, dataDefrag, dataDefragChunk, includeSubfolders,
                      useMFTZone, backgroundMode, useFileContentAsInput, includeFreeSpace,
                      DefragRelay(), defragExtIntf != nullptr ? DefragExtRelay() : nullptr,
                      defragPauseIntf != nullptr ? DefragPauseRelay() : nullptr,
                      defragBitmapIntf != nullptr ? DefragBitmapRelay() : nullptr,
                      defragBitmapExtIntf != nullptr ? DefragBitmapExtRelay() : nullptr);
}

void TDiskDefragTool::DefragVolume(char16_t volumeLetter, bool dataDefrag, bool dataDefragChunk,
                                   bool useMFTZone, bool backgroundMode, bool includeFreeSpace,
                                   dunmere::IDefragIntf* defragIntf,
                                   dunmere::IDefragExtIntf* defragExtIntf,
                                   dunmere::IDefragPauseIntf* defragPauseIntf,
                                   dunmere::IDefragBitmapIntf* defragBitmapIntf,
                                   dunmere::IDefragBitmapExtIntf* defragBitmapExtIntf,
                                   std::function<void()> onTerminate) {
  Reap();
  FDefragIntf = defragIntf;
  FDefragExtIntf = defragExtIntf;
  FDefragPauseIntf = defragPauseIntf;
  FDefragBitmapIntf = defragBitmapIntf;
  FDefragBitmapExtIntf = defragBitmapExtIntf;
  auto& thread = fDefragThreads.emplace_back(std::make_unique<TDefragFilesThread>());
  // Set before the start, so that even a run which ends at once finds its handler in place.
  thread->OnTerminate = std::move(onTerminate);
  thread->DefragVolume(volumeLetter, dataDefrag, dataDefragChunk, useMFTZone, backgroundMode,
                       includeFreeSpace, DefragRelay(),
                       defragExtIntf != nullptr ? DefragExtRelay() : nullptr,
                       defragPauseIntf != nullptr ? DefragPauseRelay() : nullptr,
                       defragBitmapIntf != nullptr ? DefragBitmapRelay() : nullptr,
                       defragBitmapExtIntf != nullptr ? DefragBitmapExtRelay() : nullptr);
}

// These accessors return the same relay object converted to different base interfaces. The
// conversion needs the complete relay class, so they are defined after it. The facade keeps
// ownership; callers must not delete what they get.
dunmere::IAnalyzeIntf* TDiskDefragTool::AnalyzeRelay() { return fAnalyzeRelay.get(); }
dunmere::IAnalyzeExtIntf* TDiskDefragTool::AnalyzeExtRelay() { return fAnalyzeRelay.get(); }
dunmere::IAnalyzeBitmapIntf* TDiskDefragTool::AnalyzeBitmapRelay() { return fAnalyzeRelay.get(); }
dunmere::IAnalyzeBitmapExtIntf* TDiskDefragTool::AnalyzeBitmapExtRelay() {
  return fAnalyzeRelay.get();
}
dunmere::IDefragIntf* TDiskDefragTool::DefragRelay() { return fDefragRelay.get(); }
dunmere::IDefragExtIntf* TDiskDefragTool::DefragExtRelay() { return fDefragRelay.get(); }
dunmere::IDefragPauseIntf* TDiskDefragTool::DefragPauseRelay() { return fDefragRelay.get(); }
dunmere::IDefragBitmapIntf* TDiskDefragTool::DefragBitmapRelay() { return fDefragRelay.get(); }
dunmere::IDefragBitmapExtIntf* TDiskDefragTool::DefragBitmapExtRelay() {
  return fDefragRelay.get();
}

}  // namespace nimbrel
