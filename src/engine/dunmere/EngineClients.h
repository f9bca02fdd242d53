// Bases for clients of the engine that want only some of an interface's callbacks: every method
// answers S_OK and does nothing, a question answers no, and the object counts no references.
#pragma once

#include "engine/dunmere/DefragEngineIntf.h"

namespace dunmere {

// Derive from it and override just the callbacks of interest. Mark them override: with one
// parameter too few the method would become a new overload, and the engine's call would quietly
// end in the empty body here.
class TAnalyzeClient : public IAnalyzeIntf {
 public:
  // Refuses even the interface's own GUID and leaves the out pointer unwritten, so a caller must
  // go by the result code.
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  // The constant 1 means that no Release ever frees the object. Its owner does, after the engine
  // call has returned.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT AnalyzeBegin() override { return S_OK; }
  HRESULT AnalyzeProgress(int32_t, int32_t, int32_t, const char16_t*) override { return S_OK; }
  HRESULT FilesAnalyzed(const char16_t*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                        int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) override {
    return S_OK;
  }
  HRESULT AnalyzeCancelled() override { return S_OK; }
  // The answer has to be written: returning S_OK alone would leave the caller reading whatever its
  // variable held before.
  HRESULT QueryCancel(WordBool* Cancel) override {
    *Cancel = kFalse;
    return S_OK;
  }
  HRESULT VolumeAnalyzed(const char16_t*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                         int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                         int64_t, int64_t, int64_t) override {
    return S_OK;
  }
  HRESULT AnalyzeError(int32_t, const char16_t*) override { return S_OK; }

 protected:
  ~TAnalyzeClient() = default;
};

// The defragmentation counterpart of TAnalyzeClient, with the same ownership rule. Errors and a
// cancelled status are swallowed too unless DefragError and the result callbacks are overridden.
class TDefragClient : public IDefragIntf {
 public:
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT DefragBegin() override { return S_OK; }
  HRESULT DefragProgress(int32_t, int32_t, int32_t, const char16_t*) override { return S_OK; }
  HRESULT FilesDefragged(int32_t, const char16_t*, int64_t, int64_t, int64_t, int64_t, int64_t,
                         int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                         int64_t) override {
    return S_OK;
  }
  // Without an override a run cannot be cancelled through this client.
  HRESULT QueryCancel(WordBool* Cancel) override {
    *Cancel = kFalse;
    return S_OK;
  }
  HRESULT VolumeDefragged(int32_t, const char16_t*, int64_t, int64_t, int64_t, int64_t, int64_t,
                          int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                          int64_t, int64_t, int64_t, int64_t) override {
    return S_OK;
  }
  HRESULT DefragError(int32_t, const char16_t*) override { return S_OK; }
  HRESULT PreDefragAnalysis(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                            int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                            int64_t) override {
    return S_OK;
  }

 protected:
  // Protected and not virtual, so a derived object is destroyed as its own type, for example as a
  // local variable around the call.
  ~TDefragClient() = default;
};

}  // namespace dunmere
