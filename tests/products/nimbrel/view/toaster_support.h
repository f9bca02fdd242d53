// Helpers of the toaster tests: a core that answers the toaster window's questions and records
// what the window tells it, and the built toaster page library.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "helpers/NBLDefinitions.h"

namespace nimbrel::test {

class ToasterCore final : public INBLToaterIntf {
 public:
  std::string GetToasterPage() override { return page; }
  std::string GetToasterLibraryPath() override { return libraryPath; }
  void DismissToaster(bool silent) override { dismissals.push_back(silent); }
  void LaunchFromToaster() override { ++launches; }
  TtalvoToasterState GetToasterState() override { return state; }

  std::string page;
  std::string libraryPath;
  TtalvoToasterState state = TtalvoToasterState::nblmtsStandard;
  std::vector<bool> dismissals;
  int launches = 0;
};

//! The built toaster page library (nbltstr.dll); empty when it has not been built.
inline std::filesystem::path ToasterPageLibrary() {
  std::filesystem::path path = std::filesystem::path(NIMBREL_BINARY_DIR) / "web" / "nbltstr.dll";
  return std::filesystem::exists(path) ? path : std::filesystem::path();
}

}  // namespace nimbrel::test
