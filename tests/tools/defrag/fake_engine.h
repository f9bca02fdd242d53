// The test side of the fake engine library (fake_engine/fake_dunmere.cpp): the test plays the
// engine through a script that runs on the engine's calling thread.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "engine/dunmere/DefragEngineIntf.h"
#include "tools/defrag/DefragEngineLoader.h"

namespace nimbrel::test {

//! What the engine does for one call: ordinal and arguments; its answer.
using EngineScript = std::function<int32_t(int32_t ordinal, const void* arguments)>;

class FakeEngine {
 public:
  FakeEngine() {
    TDefragEngineLoader::Instance().SetLibraryFolder({});
    const std::string path = TDefragEngineLoader::Instance().LibraryPath().string();
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << ::dlerror();
    if (handle_ == nullptr) return;
    setHandler_ = reinterpret_cast<void (*)(int32_t(*)(int32_t, const void*))>(
        ::dlsym(handle_, "FakeEngineSetHandler"));
    machineFolder_ =
        reinterpret_cast<const char* (*)(int*)>(::dlsym(handle_, "FakeEngineMachineFolder"));
    setHandler_(&Trampoline);
  }
  ~FakeEngine() {
    if (setHandler_ != nullptr) setHandler_(nullptr);
    Set(nullptr);
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  //! The engine's behaviour from now on.
  static void Set(EngineScript script) {
    std::lock_guard lock(mutex());
    script_() = std::move(script);
  }
  std::string MachineFolder(int* setups = nullptr) const {
    return machineFolder_ != nullptr ? machineFolder_(setups) : std::string();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static EngineScript& script_() {
    static EngineScript s;
    return s;
  }
  static int32_t Trampoline(int32_t ordinal, const void* arguments) {
    EngineScript script;
    {
      std::lock_guard lock(mutex());
      script = script_();
    }
    return script ? script(ordinal, arguments) : dunmere::E_NOINTERFACE;
  }

  void* handle_ = nullptr;
  void (*setHandler_)(int32_t (*)(int32_t, const void*)) = nullptr;
  const char* (*machineFolder_)(int*) = nullptr;
};

//! The request of ordinals 1-4.
inline const dunmere::TEngineRequest& Request(const void* arguments) {
  return *static_cast<const dunmere::TEngineRequest*>(arguments);
}

}  // namespace nimbrel::test
