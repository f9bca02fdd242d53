/*
 * Checks and serves page requests that arrive over HTTP or a WebSocket. HandleHttp puts the parsed
 * elements into a shared TRun; ProcessNext works through them in order, leaves when one needs the
 * main thread or a poll pause, and is entered again from the callback until the collected answers
 * go out as one reply. Socket messages are handled in a plain loop without such waiting.
 * DeliverEvent sends to a registered socket view or else fills the queue that LongPoll empties.
 * Callbacks that continue work on the server thread test alive_ first, so they do nothing once the
 * dispatcher is gone.
 */
#include "products/nimbrel/talvoNBLServerDispatcher.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "helpers/talvoVisitWebsiteHelpers.h"
#include "platform/text.h"

namespace nimbrel {

namespace {

constexpr int kCorsMaxAge = 3628800;  // 42 days
// How often, at most, refused launch URLs are logged.
constexpr auto kRefusalLogInterval = std::chrono::minutes(1);

// The -1 for other characters is what DecodeFormText tests before it computes a byte.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isFormEncoded(std::string_view contentType) {
  // Cuts off parameters, so "application/x-www-form-urlencoded; charset=UTF-8" still counts as a
  // form. Without a semicolon find gives npos and the whole text is taken.
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  if (type.size() != kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kForm[i]) return false;
  }
  return true;
}

// Equality with ASCII letters compared without regard to case.
bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// Whether a form-encoded text holds anything to decode ("+" or "%").
bool isFormEncoding(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c == '+' || c == '%'; });
}

// The methods whose requests the HTTP layer hands to the "get" handler.
bool isGetMethod(std::string_view method) {
  return method == "GET" || method == "POST" || method == "HEAD";
}

// Status 200 without headers or body, from the defaults of TNBLHttpAnswer.
TNBLHttpAnswer layerDefaultAnswer() { return TNBLHttpAnswer{}; }

// The text of a notification array ([{"type": n}]), made once for each.
template <Json (*make)()>
const std::string& notificationText() {
  static const std::string text = ToWire(Json::array({make()}));
  return text;
}

// Outside text for a log line: at most 200 bytes, control characters as "?".
std::string printable(std::string_view text) {
  std::string out(text.substr(0, 200));
  for (char& c : out) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be replaced
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> NBLCorsHeaders(const std::string& origin) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(4);  // and the answer's type
  // An empty origin, which CorsOrigin gives when no origins are configured, leaves this header
  // out.
  if (!origin.empty()) headers.emplace_back("Access-Control-Allow-Origin", origin);
  static const std::string maxAge = std::to_string(kCorsMaxAge);
  headers.emplace_back("Access-Control-Max-Age", maxAge);
  headers.emplace_back("Access-Control-Allow-Methods", "ILP");
  return headers;
}

bool IsLoopbackHost(std::string_view host, uint16_t port, std::string_view address) {
  std::string_view name;
  std::string_view rest;
  // An IPv6 address contains colons itself, so the closing bracket must be found before a port is
  // looked for. The brackets stay in the name: "[::1]:1086" splits into "[::1]" and ":1086".
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    rest = host.substr(close + 1);
  } else {
    size_t colon = host.find(':');
    name = host.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  bool known = equalsAsciiNoCase(name, "127.0.0.1") || equalsAsciiNoCase(name, "localhost") ||
               equalsAsciiNoCase(name, "[::1]") ||
               (!address.empty() && equalsAsciiNoCase(name, address));
  if (!known) return false;
  if (rest.empty()) return port == 80;
  // Allows the colon and one to five digits, so the number is at most 99999 and cannot overflow.
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  rest.remove_prefix(1);
  if (rest.front() == '0') return false;  // "01086" is no way of writing a port
  unsigned value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // The digits must reach the end of the text, so ":1086x" fails. The value is compared
  // unnarrowed: 66622, which is 1086 in 16 bits, does not pass for port 1086.
  return ec == std::errc() && end == rest.data() + rest.size() && value == port;
}

bool IsAllowedOrigin(std::string_view origin, const std::vector<std::string>& allowed) {
  // Refuses "null" even when a policy lists it, because browsers send that word for pages of quite
  // different sources.
  if (origin.empty() || origin == "null") return false;
  return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

bool IsAllowedPageURL(std::string_view url, const std::vector<std::string>& allowed) {
  if (!IsWebURL(url)) return false;
  const size_t scheme = url.find("://");
  // The compared part ends before the path, query or fragment. A user name or port belongs to it,
  // so a URL with either matches only an allowed origin written the same way.
  const size_t end = url.find_first_of("/?#", scheme + 3);
  const std::string origin = platform::toLowerAscii(url.substr(0, end));
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& page) {
    return page != "null" && platform::toLowerAscii(page) == origin;
  });
}

// Decodes in one pass, so decoded bytes are not decoded again: "%2541" becomes "%41", not "A".
std::string DecodeFormText(std::string_view body) {
  if (!isFormEncoding(body)) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '+') {
      // Both digits must lie inside the body; a "%" or "%4" at the very end is copied unchanged.
      out += ' ';
    } else if (c == '%' && i + 2 < body.size() && hexDigit(body[i + 1]) >= 0 &&
               hexDigit(body[i + 2]) >= 0) {
      // For "%5B" this is 5 * 16 + 11 = 91, the byte of "[".
      out += static_cast<char>(hexDigit(body[i + 1]) * 16 + hexDigit(body[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Keeps the order of the setting, which matters because CorsOrigin falls back to the first entry.
// Runs of separators give no empty entries.
std::vector<std::string> ParseOriginList(std::string_view setting) {
  std::vector<std::string> origins;
  std::string current;
  for (char c : setting) {
    if (c == ' ' || c == ',' || c == ';' || c == '\t') {
      if (!current.empty()) origins.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next origin is
      // collected.
      current.clear();
    } else {
      current += c;
    }
  }
  // The last origin has no separator behind it to push it.
  if (!current.empty()) origins.push_back(std::move(current));
  origins.erase(std::remove(origins.begin(), origins.end(), "null"), origins.end());
  return origins;
}

// One HTTP request being worked through, element by element.
struct TNBLServerDispatcher::TRun {
  std::vector<TPageRequest> elements;
  // Index of the next element. It moves on before the element is handled, so a resumed run
  // continues behind that element.
  size_t next = 0;
  std::optional<std::string> origin;
  // The answers of the elements in wire form, appended in request order.
  std::string body;
  bool wrote = false;
  // Set before reply is called, so that an exception thrown by reply does not lead to a second
  // answer from ProcessNext.
  bool replied = false;
  std::function<void(TNBLHttpAnswer)> reply;
  std::shared_ptr<const bool> peerGone;
  //! When the request's first long poll began; later ones wait no longer than it does.
  std::optional<std::chrono::steady_clock::time_point> pollStart;

  // Without a flag from the socket layer the peer counts as present.
  bool gone() const { return peerGone && *peerGone; }

  void write(const Json& answer) {
    body += ToWire(answer);
    wrote = true;
  }
  void write(const std::string& wire) {
    body += wire;
    wrote = true;
  }
};

TNBLServerDispatcher::TNBLServerDispatcher(INBLServerHost& host, TNBLServerHooks hooks,
                                           TNBLServerPolicy policy)
    : host_(host),
      hooks_(std::move(hooks)),
      policy_(std::move(policy)),
      alive_(std::make_shared<bool>(true)) {}

// Callbacks test both the value and the weak pointer: the value covers the time while the members
// are being destroyed, the expired pointer the time after.
TNBLServerDispatcher::~TNBLServerDispatcher() {
  *alive_ = false;
  fPollQueue.Clear();
}

bool TNBLServerDispatcher::IsRequestAllowed(std::string_view host,
                                            const std::optional<std::string>& origin,
                                            bool duplicateHeaders) const {
  // With repeated headers it is unclear which one holds, so neither is examined.
  if (duplicateHeaders) return false;
  // A page loaded under a foreign host name that resolves to this machine still sends that name in
  // Host and is refused here.
  if (!IsLoopbackHost(host, policy_.Port, policy_.Address)) return false;
  return !origin || IsAllowedOrigin(*origin, policy_.AllowedOrigins);
}

std::string TNBLServerDispatcher::CorsOrigin(const std::optional<std::string>& origin) const {
  if (origin && IsAllowedOrigin(*origin, policy_.AllowedOrigins)) return *origin;
  // Serves requests without an Origin; a present one has passed IsRequestAllowed before the
  // callers get here.
  return policy_.AllowedOrigins.empty() ? std::string() : policy_.AllowedOrigins.front();
}

void TNBLServerDispatcher::HandleHttp(const TNBLHttpRequest& request,
                                      std::function<void(TNBLHttpAnswer)> reply,
                                      std::shared_ptr<const bool> peerGone) {
  try {
    // Comes before the method and the body are looked at, so a refused request has no effect on
    // sessions or the core. The 403 carries no CORS headers.
    if (!IsRequestAllowed(request.Host, request.Origin, request.DuplicateHeaders)) {
      reply(TNBLHttpAnswer{403, {}, {}});
      return;
    }
    // ILP is not one of the methods a browser sends across origins unasked, so it first asks with
    // OPTIONS and goes on only if these headers permit it.
    if (request.Method == "OPTIONS") {
      reply(TNBLHttpAnswer{200, NBLCorsHeaders(CorsOrigin(request.Origin)), {}});
      return;
    }
    // The body is read where it is unless a form's encoding must be undone first.
    std::string decoded;
    std::string_view text = request.Body;
    if (request.Method == "ILP") {
      // Form decoding applies to ILP alone; GET, POST and HEAD bodies go to the parser as they
      // came.
      if (isFormEncoded(request.ContentType) && isFormEncoding(request.Body)) {
        decoded = DecodeFormText(request.Body);
        text = decoded;
      }
    } else if (!isGetMethod(request.Method) || request.Body.empty()) {
      reply(layerDefaultAnswer());
      return;
    }
    auto elements = ParsePageRequests(text);
    if (!elements) {
      reply(layerDefaultAnswer());
      return;
    }
    auto run = std::make_shared<TRun>();
    run->elements = std::move(*elements);
    run->origin = request.Origin;
    run->reply = std::move(reply);
    run->peerGone = std::move(peerGone);
    // The run owns reply now, and ProcessNext answers through it even when an element fails.
    ProcessNext(run);
  } catch (...) {
    // The request is dropped; the HTTP layer answers by itself.
    if (reply) reply(layerDefaultAnswer());
  }
}

// Handles elements until one has to wait, then returns without replying. The callback enters here
// again with the same run, so answers keep the order of the elements.
void TNBLServerDispatcher::ProcessNext(const std::shared_ptr<TRun>& run) {
  // Goes on with the request once the main thread's work is back.
  auto resume = [this, &run] {
    // The returned callback holds its own copy of the run pointer, which keeps the run alive while
    // the main thread works; the outer lambda borrows the reference and must not outlive this
    // call.
    return [this, run, alive = std::weak_ptr<bool>(alive_)](bool ok) {
      auto a = alive.lock();
      if (!a || !*a || run->gone()) return;
      // Work that threw on the main thread costs the request its collected answers too: the page
      // gets the empty default.
      if (!ok) {
        run->replied = true;
        run->reply(layerDefaultAnswer());
        return;
      }
      ProcessNext(run);
    };
  };
  if (run->gone()) return;
  try {
    while (run->next < run->elements.size()) {
      const TPageRequest& element = run->elements[run->next++];
      switch (element.type) {
        case MSG_REGISTER_VIEW: {
          std::string id = hooks_.NewSessionId ? hooks_.NewSessionId() : std::string();
          // Without an identifier the session in use stays valid, and the loop goes on with the
          // next element.
          if (id.empty()) {
            run->write(notificationText<&MakeLongPollUnknownError>());
            break;
          }
          // Replaces an earlier session, whose identifier is answered as not registered from now
          // on.
          fLPSession = id;
          std::string query = element.registration ? element.registration->querystr : "";
          run->write(MakeViewRegistered(id));
          // The query is captured by value because the work runs after this call has returned.
          host_.RunOnMain([this, query] { SaveQueryString(query); }, resume());
          return;
        }
        case MSG_COMMAND:
          // The test for an empty session is needed: before a registration an element with an
          // empty sessionID would otherwise match.
          if (!fLPSession.empty() && element.sessionID && *element.sessionID == fLPSession) {
            // Written before the command has run and whatever its number is, so it confirms the
            // session rather than the command's effect.
            run->write(notificationText<&MakeLongPollInitSuccessful>());
            host_.RunOnMain([this, command = element.command] { HandleCommand(command); },
                            resume());
            return;
          }
          run->write(notificationText<&MakeLongPollNotRegistered>());
          break;
        case MSG_LONGPOLL:
          if (!fLPSession.empty() && element.sessionID && *element.sessionID == fLPSession) {
            if (!run->pollStart) run->pollStart = std::chrono::steady_clock::now();
            LongPoll(run);
            return;
          }
          run->write(notificationText<&MakeLongPollNotRegistered>());
          break;
        // Other types, the unregistering of a view among them, add no answer over HTTP.
        default:
          break;
      }
    }
    if (run->replied) return;
    run->replied = true;
    // A request whose elements wrote nothing, such as an empty array, gets the default answer
    // without CORS headers.
    if (!run->wrote) {
      run->reply(layerDefaultAnswer());
      return;
    }
    TNBLHttpAnswer answer{200, NBLCorsHeaders(CorsOrigin(run->origin)), std::move(run->body)};
    answer.Headers.emplace_back("Content-Type", "text/javascript");
    run->reply(std::move(answer));
  } catch (...) {
    if (!run->replied) {
      run->replied = true;
      run->reply(layerDefaultAnswer());
    }
  }
}

// Looks at the queue once and either writes an answer and continues the run, or asks the host to
// come back after the pause. No thread is blocked while the page waits.
void TNBLServerDispatcher::LongPoll(const std::shared_ptr<TRun>& run) {
  Json events = Json::array();
  fPollQueue.TakeAllBegin();
  while (auto event = fPollQueue.Take(false, false)) events.push_back(std::move(*event));
  fPollQueue.TakeAllEnd();
  // Waiting events end the poll at once and travel together as one array.
  if (!events.empty()) {
    run->write(events);
    ProcessNext(run);
    return;
  }
  // A later long poll of the same request finds the time already spent: it answers at once.
  if (std::chrono::steady_clock::now() - *run->pollStart >= policy_.LongPollLimit) {
    run->write(notificationText<&MakeLongPollTimeout>());
    ProcessNext(run);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  // With the default 500 ms pause and 1000 ms limit the queue is looked at near 0 and 500 ms. The
  // callback near 1000 ms writes the timeout without another look, so an event from the last pause
  // stays queued for the next poll.
  host_.After(policy_.LongPollPause, [this, run, alive] {
    auto a = alive.lock();
    if (!a || !*a || run->gone()) return;
    if (std::chrono::steady_clock::now() - *run->pollStart < policy_.LongPollLimit) {
      LongPoll(run);
      return;
    }
    run->write(notificationText<&MakeLongPollTimeout>());
    ProcessNext(run);
  });
}

void TNBLServerDispatcher::HandleSocketMessage(const std::string& connectionId,
                                               std::string_view text) {
  try {
    // Only a JSON array is a list of requests; any other text is ignored.
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] != '[') return;
    auto elements = ParsePageRequests(text);
    if (!elements) return;
    for (const auto& element : *elements) {
      switch (element.type) {
        case MSG_REGISTER_VIEW:
          RegisterSocketView(connectionId, element);
          break;
        case MSG_UNREGISTER_VIEW:
          UnregisterView(connectionId);
          break;
        case MSG_COMMAND:
          // Commands count only from the registered view; from another connection they are ignored
          // without an answer.
          if (std::find(fViewList.begin(), fViewList.end(), connectionId) != fViewList.end()) {
            // The loop does not wait for the main thread here, unlike ProcessNext. The command is
            // copied because the parsed elements are gone when this method returns.
            host_.RunOnMain([this, command = element.command] { HandleCommand(command); },
                            [](bool) {});
          }
          break;
        default:
          break;
      }
    }
  } catch (...) {
    // The message is dropped.
  }
}

void TNBLServerDispatcher::RegisterSocketView(const std::string& connectionId,
                                              const TPageRequest& request) {
  // There is one view at a time, so a second registration is refused even when it comes from the
  // connection that is already registered.
  if (!fViewList.empty()) {
    host_.SendText(connectionId, ToWire(MakeSecondViewRefused()));
    return;
  }
  // Listed before the main thread is asked, so that another registration arriving meanwhile is
  // refused. Events delivered in that time go out ahead of the confirmation.
  fViewList.push_back(connectionId);
  // Copies the list's size into the atomic, since ViewCount may be called on other threads while
  // the list belongs to the server thread.
  viewCount_ = static_cast<int>(fViewList.size());
  host_.ViewChanged(connectionId, true);
  std::string query = request.registration ? request.registration->querystr : "";
  std::weak_ptr<bool> alive = alive_;
  host_.RunOnMain([this, query] { SaveQueryString(query); },
                  [this, connectionId, alive](bool) {
                    auto a = alive.lock();
                    if (!a || !*a) return;
                    // Sent even when saving the query string failed; the result of the work is
                    // ignored.
                    host_.SendText(connectionId, ToWire(MakeViewRegistered(connectionId)));
                  });
}

void TNBLServerDispatcher::UnregisterView(const std::string& connectionId) {
  auto it = std::find(fViewList.begin(), fViewList.end(), connectionId);
  if (it != fViewList.end()) {
    fViewList.erase(it);
    viewCount_ = static_cast<int>(fViewList.size());
    host_.ViewChanged(connectionId, false);
  }
  // Confirms also when the connection was not the registered view.
  host_.SendText(connectionId, ToWire(MakeViewUnregistered(connectionId)));
}

void TNBLServerDispatcher::SocketClosed(const std::string& connectionId) {
  // The confirmation sent on this path goes nowhere, as SendText does nothing for a connection
  // that is gone.
  UnregisterView(connectionId);
}

void TNBLServerDispatcher::DeliverEvent(const TNBLMessage& event) {
  // A registered view takes precedence: while there is one, a long-poll session gets no new
  // events.
  if (!fViewList.empty()) {
    std::string text = ToWire(event);
    for (const auto& id : fViewList) host_.SendText(id, text);
  } else if (!fLPSession.empty()) {
    // Makes room before the event is added: at the default limit of 1024 one goes, and the new one
    // brings the count back to 1024.
    if (fPollQueue.Count() >= policy_.MaxPollEvents) {
      // A session that never polls keeps the newest events only.
      fPollQueue.Take(true, false);
      // Remembers the session, so a full queue is logged once for it and not again with each
      // further event.
      if (pollOverflowLogged_ != fLPSession) {
        pollOverflowLogged_ = fLPSession;
        if (hooks_.Log) {
          // Captures copies of the log function and the limit instead of this, so the work does
          // not depend on the dispatcher still existing.
          host_.RunOnMain(
              [log = hooks_.Log, max = policy_.MaxPollEvents] {
                log("The local server's long-poll queue is full (" + std::to_string(max) +
                    " events not polled): the oldest events go");
              },
              [](bool) {});
        }
      }
    }
    fPollQueue.Put(event);
  }
}

void TNBLServerDispatcher::HandleCommand(const std::optional<int>& command) {
  // A command element may come without a number; nothing is started then.
  if (!command) return;
  switch (*command) {
    case Ord(TtalvoNBLCommType::nblctInit):
    case Ord(TtalvoNBLCommType::nblctReScan):
      if (hooks_.QueueToolTasks) hooks_.QueueToolTasks();
      break;
    case Ord(TtalvoNBLCommType::nblctSkip):
      if (hooks_.SetCancelled) hooks_.SetCancelled();
      break;
    default:
      break;
  }
}

void TNBLServerDispatcher::SaveQueryString(const std::string& value) {
  // The first accepted URL stays for the dispatcher's lifetime, and later ones are dropped
  // silently. A refused URL does not take the place, so a later allowed one can still be kept.
  if (!fQueryString.empty() || value.empty()) return;
  if (!IsAllowedPageURL(value, policy_.AllowedOrigins)) {
    // The launch opens this URL in the user's browser: only a page of an allowed origin.
    ++refusedURLs_;
    const auto now = std::chrono::steady_clock::now();
    // The first refusal is logged at once. If five more follow within the minute they are only
    // counted, and the next one after it logs "6 refused" with its own URL.
    if (!refusalLogged_ || now - *refusalLogged_ >= kRefusalLogInterval) {
      refusalLogged_ = now;
      if (hooks_.Log) {
        hooks_.Log(
            "The local server keeps no launch URL from a registration whose page is not "
            "of an allowed origin (" +
            std::to_string(refusedURLs_) + " refused, the last \"" + printable(value) + "\")");
      }
      // Starts the count anew for the next interval, also when there is no log hook.
      refusedURLs_ = 0;
    }
    return;
  }
  // Kept as received; the lower-casing in IsAllowedPageURL serves the comparison alone.
  fQueryString = value;
  if (hooks_.SetQueryStr) hooks_.SetQueryStr(value);
}

}  // namespace nimbrel
