// How a pass of the memory optimizer's basic tool reports to the tool that runs it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel {

class IMemDefragProgress {
 public:
  static constexpr std::string_view kIID = "{1F96FD7C-098A-41CF-9248-8409B51714AE}";
  virtual ~IMemDefragProgress() = default;
  //! A pass begins.
  virtual void DefragBegin(void* sender) = 0;
  //! A pass ended (also after a cancel).
  virtual void DefragEnd(void* sender) = 0;
  //! Progress of the pass: position of max, with the step's text.
  virtual void DefragProgress(void* sender, int32_t position, int32_t max,
                              const std::string& msg) = 0;
};

}  // namespace nimbrel
