// A machine folder made from the template in a temporary folder and made current for the life of
// the fixture; the previous current machine is restored afterwards.
#pragma once

#include <memory>
#include <string>

#include "platform/machine.h"
#include "support/test_support.h"

namespace nimbrel::test {

class CurrentMachine {
 public:
  CurrentMachine() : machine_(platform::Machine::open(dir_ / "machine")) {
    platform::Machine::setCurrent(machine_);
  }
  ~CurrentMachine() { platform::Machine::setCurrent(nullptr); }
  CurrentMachine(const CurrentMachine&) = delete;
  CurrentMachine& operator=(const CurrentMachine&) = delete;

  platform::Machine& machine() { return *machine_; }
  std::filesystem::path root() const { return machine_->root(); }
  //! The Linux folder of drive C.
  std::filesystem::path driveC() const { return machine_->driveFolder('C'); }

 private:
  TempDir dir_;
  std::shared_ptr<platform::Machine> machine_;
};

}  // namespace nimbrel::test
