// Run states of services in a machine's machine.json, as the tests set them and read them back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "platform/machine.h"

namespace nimbrel::test {

//! Gives the services named these run states; the other services keep theirs.
inline void setServiceStates(platform::Machine& machine,
                             const std::map<std::string, platform::ServiceRunState>& states) {
  ASSERT_FALSE(machine.update([&](platform::MachineState& s) {
    for (const auto& [name, rs] : states) s.serviceStates[name] = rs;
  }));
}

//! The run state machine.json of the machine folder root holds for the service, read afresh;
//! 0 where it holds none.
inline uint32_t serviceStateInJson(const std::filesystem::path& root, const std::string& name) {
  auto again = platform::Machine::open(root);
  auto states = again->state().serviceStates;
  auto it = states.find(name);
  return it == states.end() ? 0 : it->second.state;
}

}  // namespace nimbrel::test
