// The eight registry tests that look for entries naming a file or folder that is gone:
// application paths, uninstall entries and installer folders, help files, shared libraries,
// fonts, sound events, programs started with Windows, and services. Each sets its name,
// description and search keys and judges one walked item at a time; whether a file exists is
// always RegistryPathExists's answer. An item whose key the user may not change is never
// reported.
#pragma once

#include <string>

#include "tools/registry/talvoRegistryTests.h"

namespace nimbrel {

//! "Key is empty".
extern const char* const kKeyIsEmptyText;
//! File "<text>" does not exist.
std::string FileDoesNotExistText(const std::string& text);

class TInvalidApplicationFolders : public TtalvoRegistryTest {
 public:
  TInvalidApplicationFolders();
  std::string ClassName() const override { return "TInvalidApplicationFolders"; }

 protected:
  void TestItem(TRegistryItem& item, bool& cancel) override;
};

class TInvalidUninstallers : public TtalvoRegistryTest {
 public:
  TInvalidUninstallers();
  std::string ClassName() const override { return "TInvalidUninstallers"; }

 protected:
  void TestItem(TRegistryItem& item, bool& cancel) override;
};

class TInvalidHelpFiles : public TtalvoRegistryTest {
 public:
  TInvalidHelpFiles();
  std::string ClassName() const override { return "TInvalidHelpFiles"; }

 protected:
  void TestItem(TRegistryItem& item, bool& cancel) override;
};

class TInvalidSharedDLL : public TtalvoRegistryTest {
 public:
  TInvalidSharedDLL();
  std::string ClassName() const override { return "TInvalidSharedDLL"; }

 protected:
  void TestItem(TRegistryItem& item, bool& cancel) override;
};

class TInvalidFonts : public TtalvoRegistryTest {
 public:
  TInvalidFonts();
  std::string ClassName() const override { return "TInvalidFonts"; }

 protected:
  void TestItem(TRegistryItem& item, bool& cancel) override;

 private:
  std::string fFontPath;  //!< the system's Fonts folder
};

class TInvalidSounds : public TtalvoRegistryTest {
 public:
  TInvalidSounds();
  std::string ClassName() const override { return "TInvalidSounds"; }

 protected:
  void TestItem(TRegistryItem& item, bool& cancel) override;
};

class TInvalidAutoRun : public TtalvoRegistryTest {
 public:
  TInvalidAutoRun();
  std::string ClassName() const override { return "TInvalidAutoRun"; }

 protected:
  void TestItem(TRegistryItem& item, bool& cancel) override;
};

class TInvalidServices : public TtalvoRegistryTest {
 public:
  TInvalidServices();
  std::string ClassName() const override { return "TInvalidServices"; }

 protected:
  void TestItem(TRegistryItem& item, bool& cancel) override;
};

}  // namespace nimbrel
