// What the engine's two worker threads share: the hand-over to the main thread, the reading of
// the engine's texts, and the data directory they pass.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/dunmere/DefragEngineIntf.h"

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

}  // namespace nimbrel::enginethread
