// nimbrel: opens the examined machine and runs the program on it.
#include <cstdio>
#include <exception>

#include "platform/machine.h"

int main(int /*argc*/, char** /*argv*/) {
  try {
    auto machine = nimbrel::platform::Machine::current();
    std::printf("Nimbrel: machine %s\n", machine->root().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nimbrel: %s\n", e.what());
    return 1;
  }
}
