// The COM references test: type libraries whose files are all missing, interfaces that name
// such a type library, classes whose server file is missing together with the program IDs and
// application IDs that belong to them (one linked group when there are several), and program IDs
// whose class does not exist. All type libraries are judged before the first interface: the
// interfaces rely on what the type libraries left in FLIBIDList.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tools/registry/talvoRegistryTests.h"

namespace nimbrel {

//! 38 characters "{...}" or 36 without braces, with the dashes of a GUID in their places.
bool IsGuidText(std::string_view text);
//! The text begins with "{000" (the system's base interfaces), ignoring case.
bool HasZeroPrefix(std::string_view text);

class TInvalidCOM : public TtalvoRegistryTest {
 public:
  //! An invalid type library: the key to report and the last missing file it named.
  struct TpLib {
    HKEY Root = 0;
    std::string Key;
    std::string FileName;
  };

  TInvalidCOM();
  std::string ClassName() const override { return "TInvalidCOM"; }

 protected:
  void DoTestBegin() override;
  void TestItem(TRegistryItem& item, bool& cancel) override;
  void DoTestDone() override;

 private:
  // The verdicts of the four stages; key is the item's key, open.
  void JudgeTypeLibrary(TRegistryItem& item, const std::string& name, TtalvoRegistry& key,
                        bool readOnly);
  void JudgeInterface(TRegistryItem& item, const std::string& name);
  void JudgeClass(TRegistryItem& item, const std::string& name, TtalvoRegistry& key);
  void JudgeProgramID(TRegistryItem& item, const std::string& name);
  //! The default text of a key (absolute path), "" when it does not open; the open key closes.
  std::string DefaultText(const std::string& path, bool& opened);

  std::map<std::string, TpLib> FTypeLibs;  //!< by LIBID as spelled in the registry
  std::map<std::string, bool> FLIBIDList;  //!< by upper-cased LIBID: every version invalid
  int32_t FInvalidItemIdx = 1;
};

}  // namespace nimbrel
