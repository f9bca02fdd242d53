// A registry tree held in memory: the store of unit tests and of keys no hive backs.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry/registry_store.h"
#include "platform/registry/security.h"

namespace nimbrel::platform {

// Every call finds its key anew from the path, so no handle to a node leaves the class. There is
// no lock here: callers on several threads have to take turns.
class MemoryRegistryStore final : public RegistryStore {
 public:
  // rootName is what keyName answers for the empty path; it is not part of any path.
  explicit MemoryRegistryStore(std::string rootName = {});

  long keyExists(std::string_view path) override;
  long keyName(std::string_view path, std::string& name) override;
  long keyInfo(std::string_view path, RegKeyInfo& info) override;
  long subKeyNames(std::string_view path, std::vector<std::string>& names) override;
  long valueNames(std::string_view path, std::vector<std::string>& names) override;
  long getValue(std::string_view path, std::string_view name, RegValue& value) override;
  long createKey(std::string_view path, bool* created = nullptr) override;
  long setValue(std::string_view path, std::string_view name, const RegValue& value) override;
  long deleteValue(std::string_view path, std::string_view name) override;
  long deleteKey(std::string_view path) override;
  std::optional<RegKeySecurity> explicitSecurity(std::string_view path) override;
  long setSecurity(std::string_view path, const RegKeySecurity& security) override;
  bool hasExplicitSecurity() override;
  bool isVolatile(std::string_view path) override;
  long setVolatile(std::string_view path) override;
  // There is no file behind the tree, so a flush has nothing to write and the store never counts
  // as dirty.
  long flush() override { return regerr::Success; }
  bool dirty() const override { return false; }

 private:
  struct Node {
    std::string name;
    uint64_t lastWrite = 0;
    // Held by pointer, so that a Node* stays valid when the vector grows or shifts.
    std::vector<std::unique_ptr<Node>> children;  // in upper-case name order, as hives keep them
    // In the order they were first set; setValue keeps names unique without regard to case.
    std::vector<std::pair<std::string, RegValue>> values;
  };
  Node* find(std::string_view path);

  Node root_;
  // Keyed by path and not by node, so deleteKey has to report each key it removes.
  KeyMetadata meta_;
};

//! The current time as a FILETIME.
uint64_t currentFileTime();

}  // namespace nimbrel::platform
