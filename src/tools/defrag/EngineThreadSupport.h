// What the engine's two worker threads share: the hand-over to the main thread, the reading of
// the engine's texts, the data directory they pass, and the worker itself (TEngineWorker).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/dunmere/DefragEngineIntf.h"
#include "platform/text.h"
#include "tools/defrag/DefragEngineLoader.h"

namespace nimbrel::enginethread {

inline constexpr dunmere::HRESULT kUnexpected = static_cast<dunmere::HRESULT>(0x8000FFFF);

//! Runs relay on the main thread and waits for it (the main loop's send). Its answer, or
//! E_UNEXPECTED when it or the hand-over raised: nothing raised reaches the engine.
dunmere::HRESULT RelayToMainThread(const std::function<dunmere::HRESULT()>& relay);
//! The engine's text, empty for nullptr.
std::u16string Text(const char16_t* text);
//! At most count characters of the engine's map text, never past its end.
std::u16string MapText(const char16_t* text, int32_t count);
//! The common data folder without its trailing backslash.
std::u16string DataDirectory();
//! Waits until finished() turns true, running the main loop meanwhile on the main thread (the
//! worker may be waiting in a hand-over).
void WaitPumping(const std::function<bool()>& finished);

inline dunmere::WordBool Word(bool value) { return value ? dunmere::kTrue : dunmere::kFalse; }

//! A question (cancel, pause, resume) asked on the main thread: ask fills the answer (false
//! when it does not); the engine gets it as a 16-bit Boolean.
dunmere::HRESULT RelayQuestion(const std::function<dunmere::HRESULT(dunmere::WordBool*)>& ask,
                               dunmere::WordBool* answer);
//! SetBitmap (data: SetDataBitmap) relayed to target with MapText(text, count); nil: nothing.
dunmere::HRESULT RelayMapText(dunmere::IBitmapSlots* target, bool data, const char16_t* text,
                              int32_t count);
//! GetBitmapChunkCount (data: GetDataBitmapChunkCount) asked of target: the answer (0 without a
//! target, never below 0) is kept in stored and given to the engine.
dunmere::HRESULT RelayChunkCount(dunmere::IBitmapSlots* target, bool data, int32_t& stored,
                                 int32_t* count);
//! UpdateBitmapChunk (data: UpdateDataBitmapChunk) relayed to target; nil: nothing.
dunmere::HRESULT RelayChunk(dunmere::IBitmapExtSlots* target, bool data, int32_t index,
                            int16_t value);

//! An item callback (name, fragments, unmovable, item type) relayed to target's method with the
//! name copied; nil: nothing.
template <class Intf>
dunmere::HRESULT RelayItem(Intf* target,
                           dunmere::HRESULT (Intf::*method)(const char16_t*, int64_t,
                                                            dunmere::WordBool, int32_t),
                           const char16_t* name, int64_t fragments, dunmere::WordBool unmovable,
                           int32_t itemType) {
  const std::u16string copy = Text(name);
  return RelayToMainThread([&] {
    return target != nullptr ? (target->*method)(copy.c_str(), fragments, unmovable, itemType)
                             : dunmere::S_OK;
  });
}

//! The engine's interfaces Intfs on one object that the engine never counts and never asks for
//! another interface: QueryInterface answers E_NOINTERFACE, AddRef and Release answer 1.
template <class... Intfs>
class TEngineInterfaces : public Intfs... {
 public:
  dunmere::HRESULT QueryInterface(const dunmere::GUID& /*iid*/, void** object) override {
    if (object != nullptr) *object = nullptr;
    return dunmere::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }

 protected:
  ~TEngineInterfaces() = default;
};

//! What both engine worker threads keep and do alike: the worker, its one end, the data
//! directory, and the six map slots of the run's kind (MapIntf, MapExtIntf), relayed to the
//! caller's map interfaces with the chunk counts last answered. Intfs: the run's other
//! interfaces, answered by the thread itself.
template <class MapIntf, class MapExtIntf, class... Intfs>
class TEngineWorker : public TEngineInterfaces<Intfs..., MapIntf, MapExtIntf> {
 public:
  //! Runs on the main thread once the engine call has returned (before Finished turns true).
  std::function<void()> OnTerminate;
  //! The worker has ended (its OnTerminate, if any, has run).
  bool Finished() const { return fFinished.load(); }
  //! Waits for the worker (joins it).
  void WaitFor() {
    if (!fThread.joinable()) return;
    WaitPumping([this] { return Finished(); });
    fThread.join();
  }
  const std::u16string& DataDirectory() const { return FDataDirectory; }

  dunmere::HRESULT SetBitmap(const char16_t* Bitmap) override {
    return RelayMapText(FMapIntf, false, Bitmap, FBitmapChunkCount);
  }
  dunmere::HRESULT GetBitmapChunkCount(int32_t* Count) override {
    return RelayChunkCount(FMapIntf, false, FBitmapChunkCount, Count);
  }
  dunmere::HRESULT SetDataBitmap(const char16_t* Bitmap) override {
    return RelayMapText(FMapIntf, true, Bitmap, FDataBitmapChunkCount);
  }
  dunmere::HRESULT GetDataBitmapChunkCount(int32_t* Count) override {
    return RelayChunkCount(FMapIntf, true, FDataBitmapChunkCount, Count);
  }
  dunmere::HRESULT UpdateBitmapChunk(int32_t Index, int16_t NewValue) override {
    return RelayChunk(FMapExtIntf, false, Index, NewValue);
  }
  dunmere::HRESULT UpdateDataBitmapChunk(int32_t Index, int16_t NewValue) override {
    return RelayChunk(FMapExtIntf, true, Index, NewValue);
  }

 protected:
  //! Takes the common data folder (without its trailing backslash) as the data directory.
  TEngineWorker() : FDataDirectory(enginethread::DataDirectory()) {}
  //! Waits for the worker; a derived thread waits in its own destructor already.
  ~TEngineWorker() { WaitFor(); }
  TEngineWorker(const TEngineWorker&) = delete;
  TEngineWorker& operator=(const TEngineWorker&) = delete;

  //! Keeps the request's part both runs over files share.
  void KeepFiles(std::u16string targets, std::u16string dataTargets, bool dataDefrag,
                 bool includeSubfolders, bool useFileContentAsInput, bool includeFreeSpace) {
    FTargets = std::move(targets);
    FDataTargets = std::move(dataTargets);
    FDataDefrag = Word(dataDefrag);
    FIncludeSubfolders = Word(includeSubfolders);
    FUseFileContentAsInput = Word(useFileContentAsInput);
    FIncludeFreeSpace = Word(includeFreeSpace);
  }
  //! The same for a run over a volume; the data text stays empty.
  void KeepVolume(char16_t volume, bool dataDefrag, bool includeFreeSpace) {
    FVolume = volume;
    FDataTargets.clear();
    FDataDefrag = Word(dataDefrag);
    FIncludeFreeSpace = Word(includeFreeSpace);
  }
  //! The request with the part kept (its texts are the thread's, read while the engine runs).
  dunmere::TEngineRequest Request() const {
    return {.Targets = FTargets.c_str(),
            .DataTargets = FDataTargets.c_str(),
            .DataDirectory = FDataDirectory.c_str(),
            .Volume = FVolume,
            .DataDefrag = FDataDefrag,
            .IncludeSubfolders = FIncludeSubfolders,
            .UseFileContentAsInput = FUseFileContentAsInput,
            .IncludeFreeSpace = FIncludeFreeSpace};
  }
  //! Keeps the caller's map interfaces (either may be nullptr) and starts execute on the worker;
  //! a thread runs one operation only.
  void StartWorker(MapIntf* mapIntf, MapExtIntf* mapExtIntf, std::function<void()> execute) {
    FMapIntf = mapIntf;
    FMapExtIntf = mapExtIntf;
    if (fThread.joinable()) throw std::logic_error("An engine thread runs one operation only");
    fThread = std::thread(std::move(execute));
  }
  //! Calls the engine's ordinal with request. The caller always learns of the end: when the
  //! call failed, or returned without sending one, error (the run's end callback) gets the
  //! failure, or withoutEnd.
  void CallEngine(int32_t ordinal, const dunmere::TEngineRequest& request, const char* withoutEnd,
                  const std::function<void(int32_t, const char16_t*)>& error) {
    const TDefragEngineResult result = TDefragEngineLoader::Instance().Call(ordinal, request);
    if (fEnded) return;
    const int32_t code = result.Ok ? defragengine::kCallFailed : result.Code;
    const std::u16string text =
        platform::toUtf16(result.Ok ? std::string(withoutEnd) : result.Text);
    error(code, text.c_str());
  }
  //! The end of the worker: the map interfaces are dropped, OnTerminate runs on the main thread,
  //! and Finished turns true.
  void Finish() {
    FMapIntf = nullptr;
    FMapExtIntf = nullptr;
    if (OnTerminate) {
      RelayToMainThread([this] {
        OnTerminate();
        return dunmere::S_OK;
      });
    }
    fFinished = true;
  }

  MapIntf* FMapIntf = nullptr;
  MapExtIntf* FMapExtIntf = nullptr;
  int32_t FBitmapChunkCount = 0;
  int32_t FDataBitmapChunkCount = 0;
  std::u16string FDataDirectory;
  std::atomic<bool> fEnded{false};

 private:
  // The request's shared part (KeepFiles, KeepVolume)
  std::u16string FTargets;
  std::u16string FDataTargets;
  char16_t FVolume = 0;
  dunmere::WordBool FDataDefrag = dunmere::kFalse;
  dunmere::WordBool FIncludeSubfolders = dunmere::kFalse;
  dunmere::WordBool FUseFileContentAsInput = dunmere::kFalse;
  dunmere::WordBool FIncludeFreeSpace = dunmere::kFalse;
  std::atomic<bool> fFinished{false};
  std::thread fThread;
};

}  // namespace nimbrel::enginethread
