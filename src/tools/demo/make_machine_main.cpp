// nimbrel-make-machine: builds the demo machine folder (see docs/demo-machine.md), or a machine
// folder over a real Windows installation (docs/machine.md, "Examining your own Windows").
//
//   nimbrel-make-machine [--variant win7|xp|win10] [--template DIR] [--recreate] [--no-damage]
//                        [FOLDER]
//   nimbrel-make-machine --from DIR [--image FILE] [--user NAME|SID] [--drive L=DIR]...
//                        [--writable] [FOLDER]
//
// FOLDER defaults to the program's default machine folder (NIMBREL_MACHINE, else
// ~/.local/share/nimbrel/machine). An existing machine is kept unless --recreate is given.
#include <cctype>
#include <cstdio>
#include <exception>
#include <string>

#include "platform/machine.h"
#include "tools/demo/demo_machine.h"
#include "tools/demo/installed_machine.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: nimbrel-make-machine [--variant win7|xp|win10] [--template DIR] "
               "[--recreate] [--no-damage] [FOLDER]\n"
               "       nimbrel-make-machine --from DIR [--image FILE] [--user NAME|SID] "
               "[--drive L=DIR]... [--writable] [FOLDER]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  nimbrel::demo::MakeOptions options;
  nimbrel::demo::InstallationOptions installation;
  bool fromInstallation = false;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--from" && i + 1 < argc) {
      installation.systemDrive = argv[++i];
      fromInstallation = true;
    } else if (a == "--image" && i + 1 < argc) {
      installation.image = argv[++i];
    } else if (a == "--user" && i + 1 < argc) {
      installation.user = argv[++i];
    } else if (a == "--drive" && i + 1 < argc) {
      std::string spec = argv[++i];
      if (spec.size() < 3 || spec[1] != '=' || !std::isalpha(static_cast<unsigned char>(spec[0])))
        return usage();
      installation.drives.emplace_back(
          static_cast<char>(std::toupper(static_cast<unsigned char>(spec[0]))), spec.substr(2));
    } else if (a == "--writable") {
      installation.writable = true;
    } else if (a == "--variant" && i + 1 < argc) {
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
  // The folder as an absolute path: the machine's files are placed and named relative to it.
  std::filesystem::path root =
      std::filesystem::absolute(folder.empty() ? nimbrel::platform::Machine::defaultFolder()
                                               : std::filesystem::path(folder))
          .lexically_normal();
  if (root.has_parent_path() && root.filename().empty()) root = root.parent_path();
  if (fromInstallation) {
    try {
      nimbrel::demo::makeInstallationMachine(root, installation);
      std::printf("created %s over %s (%s)\n", root.c_str(), installation.systemDrive.c_str(),
                  installation.writable ? "writable" : "read-only");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "nimbrel-make-machine: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  if (!installation.image.empty() || installation.writable || !installation.user.empty() ||
      !installation.drives.empty())
    return usage();  // these name an installation (--from)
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
