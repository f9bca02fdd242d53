// nimbrel: opens the examined machine and runs the program on it.
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "products/nimbrel/NBLMain.h"
#include "resources/nimbrel_config.h"

int main(int argc, char** argv) {
  using namespace nimbrel;
  try {
    platform::Machine::current();  // NIMBREL_MACHINE, created from the template when missing
    InitFoundation();              // system information, well-known folders, logging
    platform::registerProgramResources(resources::nimbrel_config());
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) platform::registerOwnProgram("Nimbrel.exe", self);
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return RunNimbrelMainBlock(std::move(arguments));
  } catch (...) {
    // The program ends normally whatever reached its main block.
    return 0;
  }
}
