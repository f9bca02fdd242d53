/*
 * Carries the engine's callbacks over to the main thread and brings the answers back. The relay
 * helpers go through RelayToMainThread, which holds the calling thread until the main loop has run
 * the lambda, so the lambdas may capture locals by reference. The count that RelayChunkCount
 * stores is the limit TEngineWorker later gives RelayMapText; it starts at 0, so a map sent before
 * the count was asked for arrives empty. WaitPumping is the other side: it keeps the main loop
 * turning while a worker is awaited.
 */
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
  // The count is tested first, so text[i] is not read at i == count. With count 3, "abcd" gives
  // "abc"; a count of 0 or less gives an empty map.
  for (int32_t i = 0; i < count && text[i] != 0; ++i) map.push_back(text[i]);
  return map;
}

std::u16string DataDirectory() {
  std::string folder = CommonDataFolder();
  while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  return platform::toUtf16(folder);
}

dunmere::HRESULT RelayQuestion(const std::function<dunmere::HRESULT(dunmere::WordBool*)>& ask,
                               dunmere::WordBool* answer) {
  dunmere::WordBool value = dunmere::kFalse;
  const dunmere::HRESULT result = RelayToMainThread([&] { return ask(&value); });
  // Written even after a failed relay, so the engine does not read an unset variable; a non-zero
  // value becomes kTrue.
  if (answer != nullptr) *answer = value != 0 ? dunmere::kTrue : dunmere::kFalse;
  return result;
}

dunmere::HRESULT RelayMapText(dunmere::IBitmapSlots* target, bool data, const char16_t* text,
                              int32_t count) {
  const std::u16string map = MapText(text, count);
  return RelayToMainThread([&] {
    if (target == nullptr) return dunmere::S_OK;
    return data ? target->SetDataBitmap(map.c_str()) : target->SetBitmap(map.c_str());
  });
}

dunmere::HRESULT RelayChunkCount(dunmere::IBitmapSlots* target, bool data, int32_t& stored,
                                 int32_t* count) {
  int32_t answer = 0;
  const dunmere::HRESULT result = RelayToMainThread([&] {
    if (target == nullptr) return dunmere::S_OK;
    return data ? target->GetDataBitmapChunkCount(&answer) : target->GetBitmapChunkCount(&answer);
  });
  stored = answer > 0 ? answer : 0;
  if (count != nullptr) *count = stored;
  return result;
}

dunmere::HRESULT RelayChunk(dunmere::IBitmapExtSlots* target, bool data, int32_t index,
                            int16_t value) {
  return RelayToMainThread([&] {
    if (target == nullptr) return dunmere::S_OK;
    return data ? target->UpdateDataBitmapChunk(index, value)
                : target->UpdateBitmapChunk(index, value);
  });
}

void WaitPumping(const std::function<bool()>& finished) {
  auto& loop = platform::mainLoop();
  const bool onMain = loop.isMainThread();
  while (!finished()) {
    if (onMain) {
      loop.processPending();
      // Asked again because the work just processed may have ended the wait.
      if (!finished()) loop.waitForWork(std::chrono::milliseconds(1));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace nimbrel::enginethread
