#include "products/nimbrel/NBLProtocol.h"

#include <cstdint>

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

// Reads a page's request text without building a JSON document: the grammar is checked as the
// JSON parser checks it, and only the fields a request is acted on by are kept. Text it does not
// read itself (bytes beyond ASCII, numbers of the type fields beyond 18 digits) is left to the
// JSON parser, so that both always agree.
class TRequestScanner {
 public:
  enum class TOutcome { Parsed, Malformed, Unsure };

  explicit TRequestScanner(std::string_view text) : p_(text.data()), end_(p_ + text.size()) {}

  TOutcome Scan(std::vector<TPageRequest>& requests) {
    // The JSON parser passes over a byte order mark at the start.
    if (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x80) return TOutcome::Unsure;
    SkipBlanks();
    if (!Array(&requests)) return unsure_ ? TOutcome::Unsure : TOutcome::Malformed;
    SkipBlanks();
    if (p_ == end_) return TOutcome::Parsed;
    // The JSON parser takes a NUL byte for the end of the text.
    return *p_ == '\0' ? TOutcome::Unsure : TOutcome::Malformed;
  }

 private:
  // What a value read was, as far as a field needs it.
  struct TValue {
    bool isString = false;
    std::optional<int> integer;   // an integer within int's range
    std::string* text = nullptr;  // where a text is decoded to, when wanted
  };
  // The first element of a request's "args", when it is an object.
  struct TArg {
    bool isObject = false;
    TPageRegistration registration;
    std::optional<int> type;
  };

  bool Fail() { return false; }
  bool Unsure() {
    unsure_ = true;
    return false;
  }
  void SkipBlanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool At(char c) const { return p_ != end_ && *p_ == c; }
  bool Take(char c) {
    if (!At(c)) return false;
    ++p_;
    return true;
  }
  bool Open() { return ++depth_ <= kMaxRequestNesting; }
  bool Key(std::string_view name) const { return std::string_view(key_) == name; }

  // The elements of an array, each handed to element(index) at its first character; element
  // reads it.
  template <typename Element>
  bool Elements(Element&& element) {
    if (!Take('[') || !Open()) return Fail();
    SkipBlanks();
    if (!Take(']')) {
      for (size_t index = 0;; ++index) {
        SkipBlanks();
        if (!element(index)) return false;
        SkipBlanks();
        if (Take(']')) break;
        if (!Take(',')) return Fail();
      }
    }
    --depth_;
    return true;
  }

  // An array; requests: the top level, whose elements are requests.
  bool Array(std::vector<TPageRequest>* requests) {
    return Elements([&](size_t) {
      return requests != nullptr && At('{') ? Request(*requests) : Value(nullptr);
    });
  }

  // The members of an object, each handed to member(key) once its key and ':' are read; member
  // reads the value.
  template <typename Member>
  bool Members(Member&& member) {
    if (!Take('{') || !Open()) return Fail();
    SkipBlanks();
    if (!Take('}')) {
      for (;;) {
        SkipBlanks();
        key_.clear();
        if (!String(&key_)) return false;
        SkipBlanks();
        if (!Take(':')) return Fail();
        SkipBlanks();
        if (!member()) return false;
        SkipBlanks();
        if (Take('}')) break;
        if (!Take(',')) return Fail();
      }
    }
    --depth_;
    return true;
  }

  bool Request(std::vector<TPageRequest>& requests) {
    std::optional<int> type;
    std::optional<std::string> sessionID;
    TArg arg;
    bool ok = Members([&] {
      // A name given twice counts with its last value, as in the JSON document.
      if (Key("type")) {
        TValue value;
        if (!Value(&value)) return false;
        type = value.integer;
      } else if (Key("sessionID")) {
        std::string text;
        TValue value{false, std::nullopt, &text};
        if (!Value(&value)) return false;
        sessionID = value.isString ? std::optional<std::string>(std::move(text)) : std::nullopt;
      } else if (Key("args")) {
        arg = TArg{};
        return Args(arg);
      } else {
        return Value(nullptr);
      }
      return true;
    });
    if (!ok) return false;
    if (!type) return true;
    TPageRequest request;
    request.type = *type;
    request.sessionID = std::move(sessionID);
    if (*type == MSG_REGISTER_VIEW && arg.isObject) {
      request.registration = std::move(arg.registration);
    } else if (*type == MSG_COMMAND && arg.isObject) {
      request.command = arg.type;
    }
    requests.push_back(std::move(request));
    return true;
  }

  // A request's "args": only its first element counts, and only when it is an object.
  bool Args(TArg& arg) {
    if (!At('[')) return Value(nullptr);
    return Elements([&](size_t index) {
      if (index != 0 || !At('{')) return Value(nullptr);
      arg.isObject = true;
      return Arg(arg);
    });
  }

  bool Arg(TArg& arg) {
    TPageRegistration& r = arg.registration;
    return Members([&] {
      if (Key("type")) {
        TValue value;
        if (!Value(&value)) return false;
        arg.type = value.integer;
        return true;
      }
      std::string* field = Key("department")   ? &r.department
                           : Key("partner")    ? &r.partner
                           : Key("channel")    ? &r.channel
                           : Key("campaign")   ? &r.campaign
                           : Key("browser")    ? &r.browser
                           : Key("browserver") ? &r.browserver
                           : Key("language")   ? &r.language
                           : Key("querystr")   ? &r.querystr
                                               : nullptr;
      if (field == nullptr) return Value(nullptr);
      field->clear();
      TValue value{false, std::nullopt, field};
      if (!Value(&value)) return false;
      if (!value.isString) field->clear();  // a field that is no text is empty
      return true;
    });
  }

  // Any value; into, when given, learns what it was.
  bool Value(TValue* into) {
    if (p_ == end_) return Fail();
    switch (*p_) {
      case '{':
        return Members([this] { return Value(nullptr); });
      case '[':
        return Array(nullptr);
      case '"':
        if (into != nullptr) into->isString = true;
        return String(into != nullptr ? into->text : nullptr);
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number(into);
    }
  }

  bool Word(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return Fail();
    p_ += word.size();
    return true;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  bool Number(TValue* into) {
    const bool negative = Take('-');
    if (p_ == end_ || !IsDigit(*p_)) return Fail();
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    const size_t count = static_cast<size_t>(p_ - digits);
    bool integer = true;
    if (At('.')) {
      integer = false;
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return Fail();
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    // Whether an exponent or a long number is within range (the JSON parser refuses infinite
    // numbers), and what a long integer reads as, the JSON parser decides.
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return Unsure();
    if (count > 18) return Unsure();
    if (into == nullptr || !integer) return true;
    int64_t value = 0;
    for (size_t i = 0; i < count; ++i) value = value * 10 + (digits[i] - '0');
    if (negative) value = -value;
    if (value >= INT32_MIN && value <= INT32_MAX) into->integer = static_cast<int>(value);
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // The four hex digits after "\u"; -1 when they are not there.
  int CodeUnit() {
    if (end_ - p_ < 4) return -1;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = Hex(p_[i]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    p_ += 4;
    return unit;
  }
  static void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // A text in quotes; out, when given, receives it decoded.
  bool String(std::string* out) {
    if (!Take('"')) return Fail();
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80)
        ++p_;
      if (out != nullptr) out->append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return Fail();
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c >= 0x80) return Unsure();  // UTF-8 is checked by the JSON parser
      if (c < 0x20) return Fail();     // a control character must be escaped
      ++p_;                            // the backslash
      if (p_ == end_) return Fail();
      const char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          int unit = CodeUnit();
          if (unit < 0) return Fail();
          uint32_t code = static_cast<uint32_t>(unit);
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate must be followed by an escaped low one.
            if (!Take('\\') || !Take('u')) return Fail();
            int low = CodeUnit();
            if (low < 0xDC00 || low > 0xDFFF) return Fail();
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return Fail();
          }
          if (out != nullptr) AppendUtf8(*out, code);
          continue;
        }
        default:
          return Fail();
      }
      if (out != nullptr) *out += plain;
    }
  }

  const char* p_;
  const char* end_;
  size_t depth_ = 0;
  bool unsure_ = false;
  std::string key_;
};

}  // namespace

std::optional<std::vector<TPageRequest>> ParsePageRequestsByDocument(std::string_view text) {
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

std::optional<std::vector<TPageRequest>> ParsePageRequests(std::string_view text) {
  std::vector<TPageRequest> requests;
  switch (TRequestScanner(text).Scan(requests)) {
    case TRequestScanner::TOutcome::Parsed:
      return requests;
    case TRequestScanner::TOutcome::Malformed:
      return std::nullopt;
    case TRequestScanner::TOutcome::Unsure:
      break;
  }
  return ParsePageRequestsByDocument(text);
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
