// The JSON messages between the pages and the program: page requests, server answers, scan
// events and the core's queue messages. On the wire every message is compact JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel {

using Json = nlohmann::json;

//! Message numbers, as the pages' constant table names them.
enum TPageMessage : int {
  MSG_NONE = 0,
  MSG_REGISTER_VIEW = 1,
  MSG_UNREGISTER_VIEW = 2,
  MSG_COMMAND = 3,
  MSG_LONGPOLL = 4,
  MSG_NOTIFIY_VIEW_REGISTERED = 5,
  MSG_NOTIFIY_VIEW_UNREGISTERED = 6,
  MSG_NOTIFIY_LONG_POLL_TIMEOUT = 7,
  MSG_ANALYSIS_BEGIN = 8,
  MSG_ANALYSIS_PROGRESS = 9,
  MSG_ANALYSIS_END = 10,
  MSG_ANALYSIS_TOOL_BEGIN = 11,
  MSG_ANALYSIS_TOOL_PROGRESS = 12,
  MSG_ANALYSIS_TOOL_END = 13,
  MSG_REPAIR_BEGIN = 14,
  MSG_REPAIR_PROGRESS = 15,
  MSG_REPAIR_END = 16,
  MSG_REPAIR_TOOL_BEGIN = 17,
  MSG_REPAIR_TOOL_PROGRESS = 18,
  MSG_REPAIR_TOOL_END = 19,
  MSG_NOTIFY_LONG_POLL_UKNOWN_ERROR = 20,
  MSG_NOTIFIY_LONG_POLL_VIEW_NOT_REGISTERED = 21,
  MSG_NOTIFIY_LONG_POLL_INIT_SUCCESSFUL = 22,
  MSG_NOTIFY_RESTART_SCAN = 23,
  MSG_SECOND_VIEW_REFUSED = 24,
};

//! The campaign fields a page registers with.
struct TPageRegistration {
  std::string department, partner, channel, campaign, browser, browserver, language, querystr;
  bool operator==(const TPageRegistration&) const = default;
};

//! One request of a page, as far as the server acts on it.
struct TPageRequest {
  int type = MSG_NONE;
  std::optional<TPageRegistration> registration;  // type 1 with an object in args[0]
  std::optional<int> command;                     // type 3: the command's type
  std::optional<std::string> sessionID;           // HTTP commands and long polls
  bool operator==(const TPageRequest&) const = default;
};

//! How deeply arrays and objects of a request text may nest; a page's requests nest three deep.
inline constexpr size_t kMaxRequestNesting = 16;

//! Parses a page's request text: a JSON array of request objects. Elements that are not objects
//! with an integer type are skipped; text that is no JSON array (a single object included), or
//! nests deeper than kMaxRequestNesting, gives nullopt. Never throws. The text is read without
//! building a JSON document (the fields a request is acted on by are kept as they are read);
//! what that reading leaves open (bytes beyond ASCII, type numbers of more than 18 digits) goes
//! to ParsePageRequestsByDocument.
std::optional<std::vector<TPageRequest>> ParsePageRequests(std::string_view text);
//! The same through a JSON document: the reference ParsePageRequests agrees with.
std::optional<std::vector<TPageRequest>> ParsePageRequestsByDocument(std::string_view text);

// Server answers.
Json MakeViewRegistered(std::string_view sessionID);
Json MakeViewUnregistered(std::string_view sessionID);
Json MakeSecondViewRefused();
Json MakeLongPollTimeout();
Json MakeLongPollUnknownError();
Json MakeLongPollNotRegistered();
Json MakeLongPollInitSuccessful();

// Scan events; repair selects the repair numbers instead of the analysis ones.
Json MakeScanBegin(bool repair, std::string_view offerUrl);
Json MakeScanProgress(bool repair, int position);
Json MakeToolBegin(bool repair, std::string_view toolName, int toolID);
Json MakeToolProgress(bool repair, int position, int toolID);
Json MakeToolEnd(bool repair, int toolID, int problemCount, int securityQuotient,
                 int healthQuotient, bool skipped, bool failed);
Json MakeScanEnd(bool repair);
Json MakeRestartScan();

// Core queue messages.
Json MakeCoreMessage(int type);
Json MakeScanTask(std::string_view title, int toolType);

//! The compact wire text of a message.
std::string ToWire(const Json& message);

}  // namespace nimbrel
