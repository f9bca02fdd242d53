// nimbrel-startup-items [FOLDER]: prints every startup entry of every source of a machine folder
// (NIMBREL_MACHINE or the default machine when no folder is given) in the XML form of the
// entries: one <Item> per entry below <StartupItems>, in the order of the sources. The machine is
// only read (the program's data folders are made when missing, as at every start).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include <pugixml.hpp>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoRegistryHooks.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/machine.h"
#include "tools/startup/talvoStartupSources.h"

int main(int argc, char** argv) {
  using namespace nimbrel;
  if (argc > 2 ||
      (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h"))) {
    std::cerr << "usage: nimbrel-startup-items [FOLDER]\n";
    return argc > 2 ? 2 : 0;
  }
  try {
    std::filesystem::path folder =
        argc == 2 ? std::filesystem::path(argv[1]) : platform::Machine::defaultFolder();
    if (!std::filesystem::exists(folder / "machine.json")) {
      std::cerr << "nimbrel-startup-items: no machine in " << folder << "\n";
      return 1;
    }
    platform::Machine::setCurrent(platform::Machine::open(folder));
    InitSystemInfo();
    InstallRegistryHooks();
    InitCommonPaths();
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("StartupItems");
    ScanAllStartupSources([&](std::unique_ptr<TtalvoStartupItemBase> item, bool&) {
      item->SaveToXMLNode(root.append_child("Item"));
    });
    doc.save(std::cout, "  ");
    platform::Machine::setCurrent(nullptr);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "nimbrel-startup-items: " << e.what() << "\n";
    return 1;
  }
}
