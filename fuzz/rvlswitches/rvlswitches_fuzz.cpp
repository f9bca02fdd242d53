// The installer's command line comes from whoever starts it: arguments separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "products/ravelininstall/talvoRVLInstallUninstallHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  // Starting with one empty argument keeps back() valid for the first byte, and empty input still
  // yields one argument. Each NUL opens another, even at the end: "a" then NUL gives "a" and an
  // empty argument.
  std::vector<std::string> arguments(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      arguments.emplace_back();
    else
      arguments.back() += static_cast<char>(data[i]);
  }
  SetRVLCommandLine(arguments);
  TDownloadConfigInfo config;
  TRVLInstallUninstallHelper::GetDownloaderConfigInfo("C:\\Setup\\ravelininstall.exe", config);
  std::string value;
  (void)TRVLInstallUninstallHelper::CommandLineSwitchExists("/bi=", value, false);
  return 0;
}
