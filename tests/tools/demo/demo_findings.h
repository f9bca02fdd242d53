// What the demo machine's tests share: a program runner, the findings table of
// docs/demo-machine.md and the check of one of its rows against a machine folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/registry/registry.h"

namespace nimbrel::demo::test {

struct RunResult {
  int status = -1;
  std::string output;  // stdout, and stderr unless it was kept apart
  std::string errors;  // stderr when it was kept apart
};

//! Runs a program (no shell) with input on its stdin and collects what it prints; with
//! separateErrors its stderr is kept apart in errors.
RunResult runProgram(const std::vector<std::string>& args, const std::string& input = {},
                     bool separateErrors = false);

//! nimbrel-check of the build on the machine folder at root: the check's analysis, or its repair,
//! with its result (JSON) in output and its report lines in errors.
RunResult runCheck(const std::filesystem::path& root, const std::string& check, bool repair);

//! One row of the findings table of docs/demo-machine.md.
struct Finding {
  std::string check, kind, where, expect, finding;
};
//! The rows of the first findings table in docs/demo-machine.md, or of the first one after the
//! heading "## <section>".
std::vector<Finding> findingsTable(std::string_view section = {});

//! A value of the current machine's registry ("HKLM\..." or "HKCU\..." key path, 64-bit view).
std::optional<platform::RegValue> registryValue(std::string_view keyPath, std::string_view name);
//! The data of a value as the table writes it: text, or dword:N.
std::string valueText(const platform::RegValue& v);

//! How many runs of consecutive clusters a chain has.
size_t fragments(const std::vector<uint32_t>& chain);

//! Checks (EXPECT_...) that a row holds on the machine at root, which is current; state is its
//! machine.json.
void expectFinding(const Finding& f, const std::filesystem::path& root,
                   const nlohmann::json& state);

}  // namespace nimbrel::demo::test
