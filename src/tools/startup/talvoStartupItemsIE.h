// The add-ons Internet Explorer loads whenever it starts: browser extensions, toolbars of the
// user and of the machine, browser helper objects and context-menu extensions. Each entry is
// one add-on (a subkey, or for toolbars a value, normally named by a CLSID); its file is the
// add-on's program or in-process server (HKCR\CLSID\{...}\InprocServer32). Subkey sources are
// disabled by moving the whole subkey into the disabled copies, toolbars as registry values.
#pragma once

#include <string>
#include <string_view>

#include "tools/startup/talvoStartupItemsRegistry.h"

namespace nimbrel {

class TtalvoStartupItemIE : public TtalvoStartupItemRegistry {
 public:
  TtalvoStartupItemIE();
  std::string GetInternalName() const override { return "talvoStartupItemIE"; }
  TStartupReferenceType GetReferenceType() const override { return TStartupReferenceType::stRefIE; }
  void SaveToXMLNode(pugi::xml_node node) override;
};

//! The sources whose add-ons are subkeys: disabling moves the subkey with everything below it.
class TtalvoStartupItemIESubKey : public TtalvoStartupItemIE {
 public:
  void Enable() override;
  void Disable() override;
  void Delete() override;
};

class TtalvoStartupItemIEBrowserExtensions : public TtalvoStartupItemIESubKey {
  NIMBREL_STARTUP_ITEM_CLASS(TtalvoStartupItemIEBrowserExtensions)
 public:
  std::string GetInternalName() const override {
    return "SOFTWARE\\Microsoft\\Internet Explorer\\Extensions";
  }
  TStartupReferenceType GetReferenceType() const override {
    return TStartupReferenceType::stRefIEBrowserExtension;
  }
  std::string GetSourceName() const override { return "IE: EXT"; }
  std::string GetSourceDisplayName() const override { return "Internet Explorer extension"; }
  std::string GetDescription() const override { return "Browser Extensions"; }
  bool IsValue() const override { return false; }
  void Scan(const TtalvoStartupNewItemEvent& onNewItem,
            std::string_view remoteMachineName) const override;
};

class TtalvoStartupItemIEToolbars : public TtalvoStartupItemIE {
  NIMBREL_STARTUP_ITEM_CLASS(TtalvoStartupItemIEToolbars)
 public:
  std::string GetInternalName() const override { return "talvoStartupItemIEToolbars"; }
  TStartupReferenceType GetReferenceType() const override {
    return TStartupReferenceType::stRefIEToolbar;
  }
  std::string GetSourceName() const override { return "IE: Toolbars"; }
  std::string GetSourceDisplayName() const override { return "Internet Explorer toolbar"; }
  std::string GetDescription() const override { return "Browser Toolbars"; }
  void SaveToXMLNode(pugi::xml_node node) override;
  //! The toolbar scan, making entries of the class it runs on.
  void Scan(const TtalvoStartupNewItemEvent& onNewItem,
            std::string_view remoteMachineName) const override;
};

class TtalvoStartupItemIEToolbarsCU : public TtalvoStartupItemIEToolbars {
  NIMBREL_STARTUP_ITEM_CLASS(TtalvoStartupItemIEToolbarsCU)
 public:
  HKEY GetRootKey() const override;
  std::string GetInternalName() const override {
    return "Software\\Microsoft\\Internet Explorer\\Toolbar\\WebBrowser";
  }
  TStartupReferenceType GetReferenceType() const override {
    return TStartupReferenceType::stRefIEToolbarCU;
  }
  std::string GetSourceName() const override { return "IE: Toolbar[CU-WEB]"; }
  std::string GetSourceDisplayName() const override {
    return "Internet Explorer toolbar (curent user)";
  }
};

class TtalvoStartupItemIEToolbarsLM : public TtalvoStartupItemIEToolbars {
  NIMBREL_STARTUP_ITEM_CLASS(TtalvoStartupItemIEToolbarsLM)
 public:
  std::string GetInternalName() const override {
    return "Software\\Microsoft\\Internet Explorer\\Toolbar";
  }
  TStartupReferenceType GetReferenceType() const override {
    return TStartupReferenceType::stRefIEToolbarLM;
  }
  std::string GetSourceName() const override { return "IE: Toolbar[LM-TB]"; }
  std::string GetSourceDisplayName() const override {
    return "Internet Explorer toolbar (all users)";
  }
};

class TtalvoStartupItemIEBrowserHelperObjects : public TtalvoStartupItemIESubKey {
  NIMBREL_STARTUP_ITEM_CLASS(TtalvoStartupItemIEBrowserHelperObjects)
 public:
  std::string GetInternalName() const override {
    return "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";
  }
  TStartupReferenceType GetReferenceType() const override {
    return TStartupReferenceType::stRefIEBHO;
  }
  std::string GetSourceName() const override { return "IE: BHO"; }
  std::string GetSourceDisplayName() const override {
    return "Internet Explorer Browser Helper Object";
  }
  std::string GetDescription() const override { return "Browser Helper Objects"; }
  void Scan(const TtalvoStartupNewItemEvent& onNewItem,
            std::string_view remoteMachineName) const override;
};

class TtalvoStartupItemIEMenuExtensions : public TtalvoStartupItemIESubKey {
  NIMBREL_STARTUP_ITEM_CLASS(TtalvoStartupItemIEMenuExtensions)
 public:
  HKEY GetRootKey() const override;
  std::string GetInternalName() const override {
    return "Software\\Microsoft\\Internet Explorer\\MenuExt";
  }
  TStartupReferenceType GetReferenceType() const override {
    return TStartupReferenceType::stRefIEMenuExt;
  }
  std::string GetSourceName() const override { return "IE: MenuExt"; }
  std::string GetSourceDisplayName() const override { return "Internet Explorer menu extension"; }
  std::string GetDescription() const override { return "Browser Menu Extensions"; }
  bool IsValue() const override { return false; }
  void Scan(const TtalvoStartupNewItemEvent& onNewItem,
            std::string_view remoteMachineName) const override;
};

//! The in-process server of a CLSID (the default value of HKCR\CLSID\<clsid>\InprocServer32, as
//! stored); empty when there is none.
std::string InprocServerOf(std::string_view clsid);
//! Moves the subkey keyName (with its subkeys and values, types and bytes unchanged) from
//! sourcePath under sourceRoot to destinationPath under destinationRoot; true when it moved.
bool MoveRegistryKey(std::string_view remoteMachineName, HKEY sourceRoot,
                     std::string_view sourcePath, HKEY destinationRoot,
                     std::string_view destinationPath, std::string_view keyName);

}  // namespace nimbrel
