// Two registry tests that look for no file: empty program keys directly under the SOFTWARE keys,
// and file-name extensions whose association leads nowhere (an HKEY_CLASSES_ROOT extension
// naming a program ID that has no key, a user's FileExts entry without any valid association).
#pragma once

#include <string>

#include "tools/registry/talvoRegistryTests.h"

namespace nimbrel {

//! True when path (not empty) opens below HKEY_CLASSES_ROOT; reg's root is kept, its open key
//! closed.
bool HKCRKeyExists(TtalvoRegistry& reg, const std::string& path);

class TUnusedSoftwareKeys : public TtalvoRegistryTest {
 public:
  TUnusedSoftwareKeys();
  std::string ClassName() const override { return "TUnusedSoftwareKeys"; }

 protected:
  void TestItem(TRegistryItem& item, bool& cancel) override;
};

class TInvalidFileAssoc : public TtalvoRegistryTest {
 public:
  TInvalidFileAssoc();
  std::string ClassName() const override { return "TInvalidFileAssoc"; }

 protected:
  void TestItem(TRegistryItem& item, bool& cancel) override;

 private:
  void JudgeClassesExtension(TRegistryItem& item);
  void JudgeUserExtension(TRegistryItem& item);
};

}  // namespace nimbrel
