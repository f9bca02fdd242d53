#include "products/nimbrel/NBLProtocol.h"

namespace nimbrel {

namespace {

std::string textMember(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int> intMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  auto value = it->get<int64_t>();
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int>(value);
}

// The first element of "args" when it is an object.
const Json* firstArg(const Json& request) {
  auto it = request.find("args");
  if (it == request.end() || !it->is_array() || it->empty() || !(*it)[0].is_object()) {
    return nullptr;
  }
  return &(*it)[0];
}

Json withData(int type, Json data) { return Json{{"type", type}, {"data", std::move(data)}}; }

// True when no array or object of the JSON text lies deeper than limit (texts in quotes do not
// count). Checked before parsing: a deeply nested body would cost the server thread dearly.
bool nestingWithin(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<TPageRequest>> ParsePageRequests(std::string_view text) {
  if (!nestingWithin(text, kMaxRequestNesting)) return std::nullopt;
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  if (!parsed.is_array()) return std::nullopt;

  std::vector<TPageRequest> requests;
  for (const auto& element : parsed) {
    if (!element.is_object()) continue;
    auto type = intMember(element, "type");
    if (!type) continue;
    TPageRequest request;
    request.type = *type;
    if (element.contains("sessionID") && element["sessionID"].is_string()) {
      request.sessionID = element["sessionID"].get<std::string>();
    }
    const Json* arg = firstArg(element);
    if (*type == MSG_REGISTER_VIEW && arg != nullptr) {
      request.registration =
          TPageRegistration{textMember(*arg, "department"), textMember(*arg, "partner"),
                            textMember(*arg, "channel"),    textMember(*arg, "campaign"),
                            textMember(*arg, "browser"),    textMember(*arg, "browserver"),
                            textMember(*arg, "language"),   textMember(*arg, "querystr")};
    } else if (*type == MSG_COMMAND && arg != nullptr) {
      request.command = intMember(*arg, "type");
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

Json MakeViewRegistered(std::string_view sessionID) {
  return withData(MSG_NOTIFIY_VIEW_REGISTERED, Json{{"sessionID", sessionID}});
}

Json MakeViewUnregistered(std::string_view sessionID) {
  return withData(MSG_NOTIFIY_VIEW_UNREGISTERED, Json{{"sessionID", sessionID}});
}

Json MakeSecondViewRefused() { return MakeCoreMessage(MSG_SECOND_VIEW_REFUSED); }
Json MakeLongPollTimeout() { return MakeCoreMessage(MSG_NOTIFIY_LONG_POLL_TIMEOUT); }
Json MakeLongPollUnknownError() { return MakeCoreMessage(MSG_NOTIFY_LONG_POLL_UKNOWN_ERROR); }
Json MakeLongPollNotRegistered() {
  return MakeCoreMessage(MSG_NOTIFIY_LONG_POLL_VIEW_NOT_REGISTERED);
}
Json MakeLongPollInitSuccessful() { return MakeCoreMessage(MSG_NOTIFIY_LONG_POLL_INIT_SUCCESSFUL); }

Json MakeScanBegin(bool repair, std::string_view offerUrl) {
  return Json{{"type", repair ? MSG_REPAIR_BEGIN : MSG_ANALYSIS_BEGIN}, {"OfferUrl", offerUrl}};
}

Json MakeScanProgress(bool repair, int position) {
  return withData(repair ? MSG_REPAIR_PROGRESS : MSG_ANALYSIS_PROGRESS,
                  Json{{"position", position}, {"total", 100}});
}

Json MakeToolBegin(bool repair, std::string_view toolName, int toolID) {
  return withData(repair ? MSG_REPAIR_TOOL_BEGIN : MSG_ANALYSIS_TOOL_BEGIN,
                  Json{{"toolName", toolName}, {"toolID", toolID}});
}

Json MakeToolProgress(bool repair, int position, int toolID) {
  return withData(repair ? MSG_REPAIR_TOOL_PROGRESS : MSG_ANALYSIS_TOOL_PROGRESS,
                  Json{{"position", position}, {"total", 100}, {"toolID", toolID}});
}

Json MakeToolEnd(bool repair, int toolID, int problemCount, int securityQuotient,
                 int healthQuotient, bool skipped, bool failed) {
  return withData(repair ? MSG_REPAIR_TOOL_END : MSG_ANALYSIS_TOOL_END,
                  Json{{"toolID", toolID},
                       {"results",
                        {{"problemCount", problemCount},
                         {"securityQuotient", securityQuotient},
                         {"healthQuotient", healthQuotient}}},
                       {"skipped", skipped},
                       {"failed", failed}});
}

Json MakeScanEnd(bool repair) {
  return MakeCoreMessage(repair ? MSG_REPAIR_END : MSG_ANALYSIS_END);
}
Json MakeRestartScan() { return MakeCoreMessage(MSG_NOTIFY_RESTART_SCAN); }

Json MakeCoreMessage(int type) { return Json{{"type", type}}; }

Json MakeScanTask(std::string_view title, int toolType) {
  return Json{{"title", title}, {"type", toolType}};
}

std::string ToWire(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace nimbrel
