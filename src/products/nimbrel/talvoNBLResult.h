// Result posting: one request of the result-posting thread sent to the maker's result service.
// The request's member "type" is the queue's message type and stays here; the rest travels as
// compact JSON, enciphered with the ANSI form and the program's pass phrase, and the answer comes
// back enciphered the same way.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "helpers/NBLDefinitions.h"
#include "products/nimbrel/NBLCoreIntf.h"

namespace nimbrel {

//! The path of the result service on the maker's service host.
inline constexpr std::string_view kNBLResultServicePath = "/__svc/Ravelin/PostResult.ashx";

struct TNBLResultPostOptions {
  std::chrono::milliseconds ConnectTimeout{45000};
  std::chrono::milliseconds ReadTimeout{45000};
  //! Empty: ProgramPassPhrase().
  std::string PassPhrase;
  //! Asked while the post waits; true ends it with an exception.
  TNBLCancelCheck Cancelled;
};

//! The options of the program's result post: the time limits of the configuration value
//! "resultPostTimeoutMs" (connect and read alike; 45000 when it is missing or no positive
//! number of milliseconds) and the program's pass phrase.
TNBLResultPostOptions NBLResultPostOptions();

//! Posts request to url and returns the deciphered answer object with "type" set to the
//! request's type. Throws (with the failure's text) when there is no connection, a time-out, an
//! HTTP error status, an answer that does not decipher, or one that is no JSON object.
TNBLMessage NBLPostResultRequest(const TNBLMessage& request, const std::string& url,
                                 const TNBLResultPostOptions& options = {});

//! NBLPostResultRequest with NBLResultPostOptions and the cancel check: the core's
//! TNBLPostRequestFn.
TNBLMessage NBLPostRequest(const TNBLMessage& request, const std::string& url,
                           const TNBLCancelCheck& cancelled);

//! The URL of the result service on the service host.
std::string NBLResultServiceURL();

}  // namespace nimbrel
