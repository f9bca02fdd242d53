// nimbrel-make-machine: builds the demo machine folder (see docs/demo-machine.md).
//
//   nimbrel-make-machine [--variant win7|xp|win10] [--template DIR] [--recreate] [--no-damage]
//                        [FOLDER]
//
// FOLDER defaults to the program's default machine folder (NIMBREL_MACHINE, else
// ~/.local/share/nimbrel/machine). An existing machine is kept unless --recreate is given.
#include <cstdio>
#include <exception>
#include <string>

#include "platform/machine.h"
#include "tools/demo/demo_machine.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: nimbrel-make-machine [--variant win7|xp|win10] [--template DIR] "
               "[--recreate] [--no-damage] [FOLDER]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  nimbrel::demo::MakeOptions options;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--variant" && i + 1 < argc) {
      auto v = nimbrel::demo::variantFromName(argv[++i]);
      if (!v) return usage();
      options.variant = *v;
    } else if (a == "--template" && i + 1 < argc) {
      options.templateDir = argv[++i];
    } else if (a == "--recreate") {
      options.recreate = true;
    } else if (a == "--no-damage") {
      options.plantDamage = false;
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (!a.empty() && a[0] != '-' && folder.empty()) {
      folder = a;
    } else {
      return usage();
    }
  }
  std::filesystem::path root =
      folder.empty() ? nimbrel::platform::Machine::defaultFolder() : std::filesystem::path(folder);
  try {
    bool made = nimbrel::demo::makeDemoMachine(root, options);
    std::printf("%s %s (%s)\n", made ? "created" : "kept existing machine", root.c_str(),
                nimbrel::demo::variantName(options.variant).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nimbrel-make-machine: %s\n", e.what());
    return 1;
  }
  return 0;
}
