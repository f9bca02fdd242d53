// Result posting: one request of the result-posting thread sent to the maker's result service.
// The request's member "type" is the queue's message type and stays here; the rest travels as
// compact JSON, enciphered with the ANSI form and the program's pass phrase, and the answer comes
// back enciphered the same way.
#pragma once

#include <chrono>
#include <string>

#include "helpers/NBLDefinitions.h"

namespace nimbrel {

struct TNBLResultPostOptions {
  std::chrono::milliseconds ConnectTimeout{45000};
  std::chrono::milliseconds ReadTimeout{45000};
  //! Empty: ProgramPassPhrase().
  std::string PassPhrase;
};

//! Posts request to url and returns the deciphered answer object with "type" set to the
//! request's type. Throws (with the failure's text) when there is no connection, a time-out, an
//! HTTP error status, an answer that does not decipher, or one that is no JSON object.
TNBLMessage NBLPostResultRequest(const TNBLMessage& request, const std::string& url,
                                 const TNBLResultPostOptions& options = {});

//! NBLPostResultRequest with the default options: the core's TNBLPostRequestFn.
TNBLMessage NBLPostRequest(const TNBLMessage& request, const std::string& url);

//! The URL of the result service on the service host.
std::string NBLResultServiceURL();

}  // namespace nimbrel
