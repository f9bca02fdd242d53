/*
 * Converts stored or transmitted numbers into enumeration values and keeps the table of check
 * titles in the UI language. InitNBLDefinitions fills the table, the title getters hand out
 * copies, and FinalizeNBLDefinitions empties it. One mutex guards the table, so a reader on
 * another thread sees either the old titles or the new ones.
 */
#include "helpers/NBLDefinitions.h"

#include <mutex>

namespace nimbrel {

namespace {

template <typename E>
std::optional<E> fromOrdinal(int64_t ordinal, int count) {
  // The test uses the full 64-bit number, before the cast to a one-byte enumeration could wrap it:
  // 256 would otherwise turn into 0.
  if (ordinal < 0 || ordinal >= count) return std::nullopt;
  return static_cast<E>(ordinal);
}

std::mutex gTitlesMutex;
std::array<std::string, kNBLToolTypeCount> gTitles;

}  // namespace

std::optional<TtalvoNBLCommType> NBLCommTypeFromOrdinal(int64_t ordinal) {
  return fromOrdinal<TtalvoNBLCommType>(ordinal, kNBLCommTypeCount);
}
std::optional<TtalvoNBLToolType> NBLToolTypeFromOrdinal(int64_t ordinal) {
  return fromOrdinal<TtalvoNBLToolType>(ordinal, kNBLToolTypeCount);
}
std::optional<TtalvoNBLLaunchType> NBLLaunchTypeFromOrdinal(int64_t ordinal) {
  return fromOrdinal<TtalvoNBLLaunchType>(ordinal, kNBLLaunchTypeCount);
}
std::optional<TtalvoToasterState> ToasterStateFromOrdinal(int64_t ordinal) {
  return fromOrdinal<TtalvoToasterState>(ordinal, kToasterStateCount);
}

void InitNBLDefinitions(const TNBLTranslateFn& translate) {
  std::array<std::string, kNBLToolTypeCount> titles;
  titles[0] = std::string(kNBLToolTitlesEnglish[0]);  // never translated
  for (size_t i = 1; i < titles.size(); ++i) {
    titles[i] =
        translate ? translate(kNBLToolTitlesEnglish[i]) : std::string(kNBLToolTitlesEnglish[i]);
  }
  // The translations are finished by now, so a slow translate function, or one that reads titles
  // itself, never runs under the lock.
  std::lock_guard lock(gTitlesMutex);
  gTitles = std::move(titles);
}

void FinalizeNBLDefinitions() {
  std::lock_guard lock(gTitlesMutex);
  gTitles = {};
}

std::string NBLToolTitle(TtalvoNBLToolType tool) {
  const auto index = static_cast<size_t>(tool);
  std::lock_guard lock(gTitlesMutex);
  return index < gTitles.size() ? gTitles[index] : std::string();
}

std::array<std::string, kNBLToolTypeCount> NBLToolTitles() {
  std::lock_guard lock(gTitlesMutex);
  return gTitles;
}

}  // namespace nimbrel
