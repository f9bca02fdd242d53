#include "tools/defrag/EngineThreadSupport.h"

#include <chrono>
#include <exception>
#include <thread>

#include "helpers/talvoCommonPaths.h"
#include "platform/main_loop.h"
#include "platform/text.h"

namespace nimbrel::enginethread {

dunmere::HRESULT RelayToMainThread(const std::function<dunmere::HRESULT()>& relay) {
  dunmere::HRESULT answer = kUnexpected;
  try {
    platform::mainLoop().send([&] { answer = relay(); });
  } catch (...) {
    return kUnexpected;
  }
  return answer;
}

std::u16string Text(const char16_t* text) { return text != nullptr ? std::u16string(text) : u""; }

std::u16string MapText(const char16_t* text, int32_t count) {
  std::u16string map;
  if (text == nullptr) return map;
  for (int32_t i = 0; i < count && text[i] != 0; ++i) map.push_back(text[i]);
  return map;
}

std::u16string DataDirectory() {
  std::string folder = CommonDataFolder();
  while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  return platform::toUtf16(folder);
}

void WaitPumping(const std::function<bool()>& finished) {
  auto& loop = platform::mainLoop();
  const bool onMain = loop.isMainThread();
  while (!finished()) {
    if (onMain) {
      loop.processPending();
      if (!finished()) loop.waitForWork(std::chrono::milliseconds(1));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace nimbrel::enginethread
