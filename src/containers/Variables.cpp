/*
 * Holds the value types, their conversion to text, and the tagged binary format that stores them.
 * WriteVariable picks a writer by the variable's kind, which puts down a tag byte and then the
 * payload in little-endian order; ReadVariable peeks at the tag and hands over to the reader that
 * checks and consumes it. Lists, variants and objects nest through the same calls, with a
 * per-thread depth counter limiting the reading side. CopyVariable clones objects by a round trip
 * through this format in memory. A writer and its reader must therefore change together, field by
 * field and in the same order.
 */
#include "containers/Variables.h"

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <variant>

#include "platform/text.h"

namespace nimbrel {

// ---- Extended80, Currency ----

Extended80 Extended80::From(long double value) {
  // Packs the sign, a 15-bit exponent biased by 16383 and a 64-bit mantissa whose leading 1 is
  // stored explicitly. For 1.0, frexp gives m = 0.5 and e2 = 1, so the mantissa is 2^63 and the
  // exponent 1 - 1 + 16383 = 0x3FFF; bytes 8 and 9 become FF 3F.
  Extended80 e;
  bool negative = std::signbit(value);
  uint64_t mantissa = 0;
  int exponent = 0;
  if (std::isnan(value)) {
    exponent = 0x7FFF;
    mantissa = 0xC000000000000000ULL;
  } else if (std::isinf(value)) {
    exponent = 0x7FFF;
    mantissa = 0x8000000000000000ULL;
  } else if (value != 0) {
    int e2 = 0;
    long double m = std::frexp(std::fabs(value), &e2);  // m in [0.5, 1)
    // Since m is at least 0.5, the scaled value lies in [2^63, 2^64): the top bit is set and the
    // cast fits.
    mantissa = static_cast<uint64_t>(std::ldexp(m, 64));
    exponent = e2 - 1 + 16383;
    if (exponent <= 0) {  // below the normal range: a denormal
      // Denormals share the scale of exponent 1, so the mantissa moves right by the distance to
      // it: exponent 0 shifts by 1, -62 by 63. From 64 on, the shift itself would be undefined in
      // C++, so the result is set to 0.
      int shift = 1 - exponent;
      mantissa = shift >= 64 ? 0 : mantissa >> shift;
      exponent = 0;
    }
  }
  for (int i = 0; i < 8; ++i)
    e.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(mantissa >> (8 * i));
  // The sign is kept apart from the mantissa, so negative zero survives the round trip.
  uint16_t top = static_cast<uint16_t>((negative ? 0x8000 : 0) | (exponent & 0x7FFF));
  e.bytes[8] = static_cast<uint8_t>(top & 0xFF);
  e.bytes[9] = static_cast<uint8_t>(top >> 8);
  return e;
}

long double Extended80::Value() const {
  uint64_t mantissa = 0;
  for (int i = 7; i >= 0; --i) mantissa = (mantissa << 8) | bytes[static_cast<size_t>(i)];
  int top = bytes[8] | (bytes[9] << 8);
  bool negative = (top & 0x8000) != 0;
  int exponent = top & 0x7FFF;
  long double v = 0;
  if (exponent == 0x7FFF) {
    // Shifting left by one drops the explicit leading bit; what remains is zero for an infinity
    // and nonzero for a NaN.
    v = (mantissa << 1) == 0 ? HUGE_VALL : std::numeric_limits<long double>::quiet_NaN();
  } else {
    // The mantissa is taken as an integer, hence the extra 63. For 1.0 this gives 16383 - 16383 -
    // 63 = -63, and 2^63 * 2^-63 = 1. A stored exponent of 0 counts as 1, matching the shift in
    // From.
    int e2 = (exponent == 0 ? 1 : exponent) - 16383 - 63;
    v = std::ldexp(static_cast<long double>(mantissa), e2);
  }
  return negative ? -v : v;
}

// Currency counts ten-thousandths, so 12.5 becomes 125000. Rounding follows the current
// floating-point mode, by default to nearest with ties to even. The scaled value must fit in 64
// bits.
Currency Currency::FromDouble(double value) {
  return {static_cast<int64_t>(std::nearbyint(value * 10000.0))};
}

// ---- Variant ----

namespace {

// A variant of type vt whose field (integer, real or text) holds value.
template <typename Field, typename T>
Variant variantOf(uint16_t vt, Field Variant::*field, T&& value) {
  // The member pointer selects the one field to fill; the others keep their defaults. The caller
  // has to pair vt with the field that the readers of that type look at, for example real for
  // varDate but integer for varCurrency.
  Variant v;
  v.vt = vt;
  v.*field = std::forward<T>(value);
  return v;
}

}  // namespace

Variant Variant::Null() {
  Variant v;
  v.vt = varNull;
  return v;
}
Variant Variant::OfInteger(int32_t value, uint16_t type) {
  return variantOf(type, &Variant::integer, value);
}
Variant Variant::OfInt64(int64_t value) { return variantOf(varInt64, &Variant::integer, value); }
Variant Variant::OfSingle(float value) {
  return variantOf(varSingle, &Variant::real, static_cast<double>(value));
}
Variant Variant::OfDouble(double value) { return variantOf(varDouble, &Variant::real, value); }
Variant Variant::OfDate(double value) { return variantOf(varDate, &Variant::real, value); }
Variant Variant::OfCurrency(Currency value) {
  return variantOf(varCurrency, &Variant::integer, value.scaled);
}
Variant Variant::OfBoolean(bool value) {
  return variantOf(varBoolean, &Variant::integer, value ? 1 : 0);
}
Variant Variant::OfOleStr(std::string value) {
  return variantOf(varOleStr, &Variant::text, std::move(value));
}
Variant Variant::OfString(std::string value) {
  return variantOf(varUString, &Variant::text, std::move(value));
}
Variant Variant::OfArray(std::vector<std::pair<int32_t, int32_t>> bounds,
                         std::vector<Variant> elements) {
  // The elements form one flat list. Their number must equal the product of the dimension lengths
  // given by bounds, because the stream reader derives the count from the bounds alone.
  Variant v;
  v.vt = varArray | varVariant;
  v.bounds = std::move(bounds);
  v.elements = std::move(elements);
  return v;
}

// Dates and booleans count as numeric. Text does not, even when it spells a number, and an array
// does not either, since its array flag makes vt match no case.
bool Variant::IsNumeric() const {
  switch (vt) {
    case varSmallint:
    case varInteger:
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDate:
    case varBoolean:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return true;
    default:
      return false;
  }
}

// Text is not parsed here: for kinds without a case the integer field is converted, so callers
// should ask IsNumeric first.
double Variant::AsDouble() const {
  switch (vt) {
    case varSingle:
    case varDouble:
    case varDate:
      return real;
    case varCurrency:
      return static_cast<double>(integer) / 10000.0;
    default:
      return static_cast<double>(integer);
  }
}

namespace {

// Days since 1899-12-30 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  // Counts days from March 1 of year 0, so that a leap day falls at the end of its counted year.
  // The rest splits the count into 400-year eras of 146097 days, then years, then months. For days
  // = 0: z = 693899, era 4, doe 109511, yoe 299, doy 304, mp 9, which gives 12/30/1899.
  int64_t z = days - 25569 + 719468;  // 25569: 1899-12-30 to 1970-01-01
  // Integer division rounds towards zero; the offset for negative z makes it round down, which
  // keeps doe within 0 .. 146096.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the year that began in March, so their calendar year is one higher.
  if (m <= 2) ++y;
}

std::string dateTimeToStr(double value) {
  // Values too large for a sensible date print as plain numbers. The limit also keeps the casts
  // below within range.
  if (!std::isfinite(value) || std::fabs(value) > 3.0e6)
    return FloatToStr(static_cast<long double>(value));
  // Rounding down leaves a fraction of at least 0 even for days before the epoch, so ms is never
  // negative. A value of 1.5 gives day 1 and 43200000 ms, printed as 12/31/1899 12:00:00 PM.
  double whole = std::floor(value);
  auto ms = static_cast<int64_t>(std::nearbyint((value - whole) * 86400000.0));
  auto days = static_cast<int64_t>(whole);
  // A fraction just below 1 can round up to a full day of milliseconds; it is carried over, or the
  // time would print as hour 24.
  if (ms >= 86400000) {
    ms -= 86400000;
    ++days;
  }
  int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%u/%u/%" PRId64, m, d, y);
  std::string text = buf;
  // Exact midnight prints the date alone. Milliseconds are cut off, so half a second past midnight
  // prints as 12:00:00 AM.
  if (ms != 0) {
    int64_t secs = ms / 1000;
    int64_t h = secs / 3600;
    std::snprintf(buf, sizeof buf, " %" PRId64 ":%02" PRId64 ":%02" PRId64 " %s",
                  h % 12 == 0 ? int64_t{12} : h % 12, (secs / 60) % 60, secs % 60,
                  h < 12 ? "AM" : "PM");
    text += buf;
  }
  return text;
}

}  // namespace

// Booleans give "True" and "False" here but lower case in VariableToString. Empty, null and array
// variants all give empty text, so the result does not tell them apart.
std::string Variant::ToString() const {
  switch (vt) {
    case varEmpty:
    case varNull:
      return "";
    case varBoolean:
      return integer != 0 ? "True" : "False";
    case varSingle:
    case varDouble:
      return FloatToStr(static_cast<long double>(real));
    case varDate:
      return dateTimeToStr(real);
    case varCurrency:
      return CurrToStr({integer});
    case varOleStr:
    case varString:
    case varUString:
      return text;
    default:
      if (IsArray()) return "";
      return std::to_string(integer);
  }
}

// ---- formatting ----

std::string FloatToStr(long double value) {
  // Prints in scientific form first, then lays out the digits again. For 1234.5 the digits are
  // "12345" and the exponent 3, so the point goes after the fourth digit.
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14Le", value);  // d.dddddddddddddde[+-]x: 15 digits
  std::string s = buf;
  bool negative = s[0] == '-';
  if (negative) s.erase(0, 1);
  size_t ePos = s.find('e');
  // The exponent is read from the printed text, not computed, because rounding to 15 digits can
  // raise it: 999.9999999999999999 prints as 1.00000000000000e+03.
  int exponent = std::atoi(s.c_str() + ePos + 1);
  std::string digits = s.substr(0, 1) + s.substr(2, ePos - 2);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  // Exponents -5 to 14 use plain notation. 0.00012 has digits "12" and exponent -4, giving "0."
  // plus three zeros plus "12"; 1e14 is padded to 15 digits, and 1e15 becomes "1E15".
  if (exponent < 15 && exponent >= -5) {
    if (exponent >= 0) {
      if (digits.size() <= static_cast<size_t>(exponent) + 1) {
        out = digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0');
      } else {
        out = digits.substr(0, static_cast<size_t>(exponent) + 1) + "." +
              digits.substr(static_cast<size_t>(exponent) + 1);
      }
    } else {
      out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "E" + std::to_string(exponent);
  }
  return negative ? "-" + out : out;
}

std::string CurrToStr(Currency value) {
  // Negating as unsigned also works for the lowest 64-bit value, whose positive counterpart does
  // not fit in a signed integer.
  uint64_t magnitude = value.scaled < 0 ? 0 - static_cast<uint64_t>(value.scaled)
                                        : static_cast<uint64_t>(value.scaled);
  std::string out = std::to_string(magnitude / 10000);
  uint64_t fraction = magnitude % 10000;
  if (fraction != 0) {
    char buf[8];
    // Leading zeros of the fraction must be kept: 10250 splits into 1 and 250, padded to "0250"
    // and trimmed to "1.025". The trimming loop stops because the fraction is nonzero.
    std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(fraction));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return value.scaled < 0 ? "-" + out : out;
}

// ---- Variable ----

Variable Variable::ShortString(std::string v) {
  // The stream stores a short string's length in one byte, so longer text is cut to 255 bytes
  // here.
  if (v.size() > 255) v.resize(255);
  return {vtString, std::move(v)};
}

bool Variable::IsText() const {
  switch (VType) {
    case vtString:
    case vtPChar:
    case vtPWideChar:
    case vtAnsiString:
    case vtWideString:
    case vtUnicodeString:
      return true;
    default:
      return false;
  }
}

namespace {

// The variable's value as T, or fallback when it holds another kind.
template <typename T, typename Value>
T valueOr(const Value& value, T fallback) {
  // Asking for the wrong kind gives the fallback and does not throw, which lets the accessors
  // below be called without checking VType first.
  const auto* held = std::get_if<T>(&value);
  return held != nullptr ? *held : fallback;
}

// The same by reference; one empty T stands for every other kind.
template <typename T, typename Value>
const T& referenceOr(const Value& value) {
  // The empty object is static, so the returned reference stays valid after the call. A reference
  // to a held value lasts only until the variable is changed or destroyed.
  static const T none{};
  const auto* held = std::get_if<T>(&value);
  return held != nullptr ? *held : none;
}

}  // namespace

int64_t Variable::Number() const { return valueOr<int64_t>(value, 0); }

Extended80 Variable::AsExtended() const { return valueOr<Extended80>(value, Extended80{}); }

const std::string& Variable::AsText() const { return referenceOr<std::string>(value); }

const std::shared_ptr<TBlock>& Variable::AsBlock() const {
  return referenceOr<std::shared_ptr<TBlock>>(value);
}

const std::shared_ptr<TObject>& Variable::AsObject() const {
  return referenceOr<std::shared_ptr<TObject>>(value);
}

TClass Variable::AsClass() const { return valueOr<TClass>(value, nullptr); }

const std::shared_ptr<IInterface>& Variable::AsInterface() const {
  return referenceOr<std::shared_ptr<IInterface>>(value);
}

const Variant& Variable::AsVariant() const {
  // Covers both a variable of another kind and one that holds a null variant pointer.
  static const Variant empty;
  const auto* v = std::get_if<std::shared_ptr<const Variant>>(&value);
  return v != nullptr && *v ? **v : empty;
}

// The copy is complete before dest is assigned, so both may be the same variable, and dest keeps
// its value if copying throws.
void CopyVariable(const Variable& source, Variable& dest) { dest = CopyVariable(source); }

Variable CopyVariable(const Variable& source) {
  switch (source.VType) {
    case vtPointer: {
      // The bytes are duplicated so that changes to one block do not show in the other. A null
      // block stays null.
      const auto& block = source.AsBlock();
      return Variable::Pointer(block ? std::make_shared<TBlock>(*block) : nullptr);
    }
    case vtVariant:
      return Variable::OfVariant(source.AsVariant());
    case vtObject: {
      // A null object needs no clone, so the round trip is skipped.
      if (!source.AsObject()) return source;
      // Only what the class puts into the stream through its properties and hooks reaches the
      // clone. The class must be one that FindClass knows and that has a create function,
      // otherwise reading back throws.
      TMemoryStream memory;
      TVariableStream stream(memory);
      stream.WriteVariable(source);
      // Writing left the position at the end; without the rewind there would be nothing to read.
      memory.SetPosition(0);
      return stream.ReadVariable();
    }
    default:
      return source;  // plain values, text and shared interfaces copy as they are
  }
}

// Assigning an empty variable releases the text, or this variable's share of the block, object or
// interface it held.
void FinalizeVariable(Variable& v) { v = Variable(); }

std::string VariableToString(const Variable& v) {
  switch (v.VType) {
    case vtInteger:
      return std::to_string(v.AsInteger());
    case vtInt64:
      return std::to_string(v.AsInt64());
    case vtBoolean:
      return v.AsBoolean() ? "true" : "false";
    case vtChar:
      return std::string(1, v.AsChar());
    case vtWideChar:
      // One UTF-16 unit is converted by itself.
      return platform::toUtf8(std::u16string(1, v.AsWideChar()));
    case vtString:
    case vtPChar:
    case vtPWideChar:
    case vtAnsiString:
    case vtWideString:
    case vtUnicodeString:
      return v.AsText();
    case vtExtended:
      return FloatToStr(v.AsExtended().Value());
    case vtCurrency:
      return CurrToStr(v.AsCurrency());
    case vtPointer: {
      std::string out;
      if (const auto& block = v.AsBlock()) {
        // Room for two hex digits, a space and the terminator. Each byte keeps its trailing space,
        // so 0A FF prints as "0A FF ".
        char hex[4];
        for (uint8_t b : *block) {
          std::snprintf(hex, sizeof hex, "%02X ", b);
          out += hex;
        }
      }
      return out;
    }
    case vtObject:
      return v.AsObject() ? v.AsObject()->ClassName() : std::string();
    case vtClass:
      return v.AsClass() != nullptr ? v.AsClass()->name : std::string();
    case vtVariant:
      return v.AsVariant().ToString();
    // Kinds without a case, interfaces among them, print as "VOID".
    default:
      return "VOID";
  }
}

Variable FirstVariable(std::span<const Variable> values) {
  return values.empty() ? Variable() : values.front();
}

// ---- TVariableStream ----

namespace {

// Nesting of lists, variants and objects while reading; a stream deeper than this is refused
// rather than exhausting the call stack.
constexpr int kMaxReadDepth = 64;
// Kept per thread, not per stream: a hook that reads from a second stream, or copies an object
// while one is being read, adds to the same count.
thread_local int readDepth = 0;

class DepthGuard {
 public:
  explicit DepthGuard(const TVariableStream& stream) {
    // A constructor that throws gets no destructor call, so the count is taken back by hand first.
    // Level 64 passes and level 65 throws. An object read through ReadVariable uses two levels,
    // one there and one in ReadObject, which allows 32 such objects inside one another.
    if (++readDepth > kMaxReadDepth) {
      --readDepth;
      throw Exception(ClassMessage(stream.ClassName(), "Stream nesting too deep"));
    }
  }
  ~DepthGuard() { --readDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// Turns each property that has data into a name and a binary block in the stream. Properties
// without data or without a writer leave no trace, so a reader must cope with their absence.
class WritingFiler : public TFiler {
 public:
  explicit WritingFiler(TVariableStream& stream) : stream_(stream) {}
  void DefineBinaryProperty(const std::string& name, const Reader& /*read*/, const Writer& write,
                            bool hasData) override {
    if (!hasData || !write) return;
    // The block's length comes before its bytes, so the property is first written to memory to
    // learn its size.
    TMemoryStream bytes;
    write(bytes);
    stream_.WriteString(name);
    stream_.WriteBinary(bytes.Bytes().data(), bytes.Bytes().size());
  }

 private:
  TVariableStream& stream_;
};

// Lets DefineProperties run on the reading side without moving any data: it only records which
// function reads which name. A name defined twice keeps the later reader.
class CollectingFiler : public TFiler {
 public:
  void DefineBinaryProperty(const std::string& name, const Reader& read, const Writer& /*write*/,
                            bool /*hasData*/) override {
    readers[name] = read;
  }
  std::map<std::string, Reader> readers;
};

}  // namespace

const TClassInfo& TVariableStream::StaticClass() {
  static const TClassInfo info{"TVariableStream", &TStream::StaticClass(), nullptr};
  return info;
}

// Does not return; the switches that end in a Fail call rely on this.
void TVariableStream::Fail(std::string_view text) const {
  throw Exception(ClassMessage(ClassName(), text));
}

void TVariableStream::WriteTag(uint8_t tag) { WriteBuffer(&tag, 1); }

namespace {

// The stream's values are little-endian: on a big-endian machine the bytes turn around.
template <size_t N>
void toLittleEndian(uint8_t (&bytes)[N]) {
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = 0; i < N / 2; ++i) std::swap(bytes[i], bytes[N - 1 - i]);
  }
}

}  // namespace

template <typename T>
void TVariableStream::WriteRaw(T v) {
  // The size of T is the size in the stream, so callers choose fixed-width types and changing one
  // changes the format. The int32_t value 1 becomes 01 00 00 00.
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  toLittleEndian(bytes);
  WriteBuffer(bytes, sizeof(T));
}

template <typename T>
T TVariableStream::ReadRaw() {
  uint8_t bytes[sizeof(T)];
  ReadBuffer(bytes, sizeof(T));
  toLittleEndian(bytes);
  T v;
  std::memcpy(&v, bytes, sizeof(T));
  return v;
}

template <typename T>
void TVariableStream::WriteTagged(uint8_t tag, T v) {
  WriteTag(tag);
  WriteRaw(v);
}

template <typename T>
T TVariableStream::ReadTagged(uint8_t tag) {
  Expect(tag);
  return ReadRaw<T>();
}

// The layout is tag, 32-bit byte count, bytes, so size must fit in 32 bits. With size 0, data may
// be null, because WriteBuffer then does nothing.
void TVariableStream::WriteCounted(uint8_t tag, const void* data, size_t size) {
  WriteTag(tag);
  WriteRaw(static_cast<uint32_t>(size));
  WriteBuffer(data, size);
}

uint8_t TVariableStream::ReadTag() {
  uint8_t tag = 0;
  ReadBuffer(&tag, 1);
  // The top bit is ignored, so 0x05 and 0x85 read as the same tag, and tag values have to stay
  // below 0x80.
  return tag & 0x7F;
}

uint8_t TVariableStream::PeekTag() {
  uint8_t tag = ReadTag();
  // Steps back over the byte just read, which needs an underlying stream that can seek.
  Seek(-1, TSeekOrigin::soCurrent);
  return tag;
}

void TVariableStream::Expect(uint8_t tag) {
  // A tag that does not match has still been consumed; callers that need to choose use PeekTag.
  if (ReadTag() != tag) Fail("Bad type in stream");
}

uint32_t TVariableStream::ReadLength(size_t unitSize) {
  uint32_t length = ReadRaw<uint32_t>();
  // Checked before the caller allocates, so a damaged length cannot request more memory than the
  // stream has bytes left. The product is formed in 64 bits: 0x80000000 units of 2 bytes would
  // wrap to 0 in 32.
  if (uint64_t{length} * unitSize > Remaining()) throw EReadError("Stream read error");
  return length;
}

void TVariableStream::WriteUtf16(std::string_view utf8) {
  std::string le = platform::utf8ToUtf16le(utf8);
  // The count is in UTF-16 units, not bytes or characters: a character outside the basic plane
  // counts as 2 and takes 4 bytes. ReadUtf16 doubles it again.
  WriteRaw<uint32_t>(static_cast<uint32_t>(le.size() / 2));
  WriteBuffer(le.data(), le.size());
}

std::string TVariableStream::ReadUtf16() {
  uint32_t length = ReadLength(2);
  std::string le(size_t{length} * 2, '\0');
  ReadBuffer(le.data(), le.size());
  return platform::utf16leToUtf8(reinterpret_cast<const uint8_t*>(le.data()), le.size());
}

// The value is the tag itself; no payload follows.
void TVariableStream::WriteBoolean(bool v) { WriteTag(v ? tagTrue : tagFalse); }
void TVariableStream::WriteInteger(int32_t v) { WriteTagged(tagInteger, v); }
void TVariableStream::WriteInt64(int64_t v) { WriteTagged(tagInt64, v); }
void TVariableStream::WriteSingle(float v) { WriteTagged(tagSingle, v); }
void TVariableStream::WriteDouble(double v) { WriteTagged(tagDouble, v); }
void TVariableStream::WriteExtended(const Extended80& v) {
  WriteTag(tagExtended);
  WriteBuffer(v.bytes.data(), v.bytes.size());
}
void TVariableStream::WriteCurrency(Currency v) { WriteTagged(tagCurrency, v.scaled); }
void TVariableStream::WriteDate(double v) { WriteTagged(tagDate, v); }
void TVariableStream::WriteChar(char v) { WriteTagged(tagChar, v); }
void TVariableStream::WriteWideChar(char16_t v) {
  WriteTagged(tagWideChar, static_cast<uint16_t>(v));
}
void TVariableStream::WriteShortString(std::string_view v) {
  if (v.size() > 255) v = v.substr(0, 255);
  WriteTag(tagShortString);
  WriteRaw(static_cast<uint8_t>(v.size()));
  WriteBuffer(v.data(), v.size());
}
void TVariableStream::WriteString(std::string_view v) {
  WriteTag(tagString);
  WriteUtf16(v);
}
void TVariableStream::WriteWideString(std::string_view v) {
  WriteTag(tagWideString);
  WriteUtf16(v);
}
void TVariableStream::WritePChar(std::string_view v) { WriteCounted(tagPChar, v.data(), v.size()); }
void TVariableStream::WritePWideChar(std::string_view v) {
  WriteTag(tagPWideChar);
  WriteUtf16(v);
}
void TVariableStream::WriteBinary(const TBlock& block) { WriteBinary(block.data(), block.size()); }
void TVariableStream::WriteBinary(const void* data, size_t size) {
  WriteCounted(tagBinary, data, size);
}
void TVariableStream::WriteClass(TClass cls) {
  WriteTag(tagClass);
  // A null class is stored as an empty name, which ReadClass turns back into null.
  WriteUtf16(cls != nullptr ? std::string_view(cls->name) : std::string_view());
}

void TVariableStream::CallHooks(TObject& object, bool saving) {
  // From the object's own class up to (not including) the root class, each class's hook as that
  // class sees it: an inherited hook runs once for every class between.
  for (const TClassInfo* c = &object.ClassType(); c != nullptr && c->parent != nullptr;
       c = c->parent) {
    // Saving and loading walk the classes in the same order, most derived first. Nothing in the
    // stream separates one hook's data from the next, so a load hook must read exactly what the
    // matching save hook wrote.
    TStreamHook hook = saving ? c->FindSaveExtra() : c->FindLoadExtra();
    if (hook != nullptr) hook(object, *this);
  }
}

// Writes the class and then whatever the hooks add. A null object is the tag and a null class,
// with no hooks run.
void TVariableStream::WriteObject(TObject* object) {
  WriteTag(tagObject);
  WriteClass(object != nullptr ? &object->ClassType() : nullptr);
  if (object != nullptr) CallHooks(*object, true);
}

// Stores a list of name and binary pairs between the list marks. No count is written; the end mark
// tells ReadProperties when to stop.
void TVariableStream::WriteProperties(TPersistent& object) {
  WriteListBegin();
  WritingFiler filer(*this);
  object.DefineProperties(filer);
  WriteListEnd();
}

void TVariableStream::WritePersistent(TPersistent& object) {
  WriteTag(tagPersistent);
  WriteString(object.ClassName());
  WriteProperties(object);
  CallHooks(object, true);
}

// Stores the component's name between its class name and its properties. Unlike WritePersistent it
// calls no hooks, and ReadComponent matches that.
void TVariableStream::WriteComponent(TComponent& component) {
  WriteTag(tagComponent);
  WriteString(component.ClassName());
  WriteString(component.Name);
  WriteProperties(component);
}

void TVariableStream::WriteVariantValue(const Variant& v) {
  if (v.IsArray()) {
    // The same limit of one or two dimensions applies when reading. The check comes before the
    // tag, so a refused array adds nothing of its own to the stream.
    if (v.bounds.empty() || v.bounds.size() > 2) Fail("problem writing a variant");
    WriteTag(tagVariantArray);
    WriteInteger(static_cast<int32_t>(v.bounds.size()));
    for (const auto& [low, high] : v.bounds) {
      WriteInteger(low);
      WriteInteger(high);
    }
    // Each element carries its own variant tag, so elements may differ in type and may be arrays
    // themselves.
    for (const Variant& element : v.elements) WriteVariant(element);
    return;
  }
  switch (v.vt) {
    case Variant::varEmpty:
      // An empty variant borrows the list-end tag. WriteVariant puts tagVariant in front of it, so
      // EndOfList does not take it for the end of a list.
      WriteTag(tagListEnd);
      break;
    case Variant::varNull:
      WriteTag(tagNone);
      break;
    case Variant::varSmallint:
    case Variant::varInteger:
    case Variant::varShortInt:
    case Variant::varByte:
    case Variant::varWord:
      // All these widths are stored as a 32-bit integer; the narrower original type is not kept.
      WriteInteger(static_cast<int32_t>(v.integer));
      break;
    case Variant::varSingle:
      WriteSingle(static_cast<float>(v.real));
      break;
    case Variant::varDouble:
      WriteDouble(v.real);
      break;
    case Variant::varDate:
      WriteDate(v.real);
      break;
    case Variant::varBoolean:
      WriteBoolean(v.integer != 0);
      break;
    case Variant::varOleStr:
      WriteWideString(v.text);
      break;
    default:
      // Kinds without a case, such as varInt64, varLongWord and varCurrency, are stored as text
      // and come back as a string variant: a currency scaled to 15000 is written as "1.5".
      WriteString(v.ToString());
      break;
  }
}

void TVariableStream::WriteVariant(const Variant& v) {
  WriteTag(tagVariant);
  WriteVariantValue(v);
}

void TVariableStream::WriteListBegin() { WriteTag(tagListBegin); }
void TVariableStream::WriteListEnd() { WriteTag(tagListEnd); }

void TVariableStream::WriteVariable(const Variable& v) {
  switch (v.VType) {
    case vtInteger:
      WriteInteger(v.AsInteger());
      break;
    case vtBoolean:
      WriteBoolean(v.AsBoolean());
      break;
    case vtChar:
      WriteChar(v.AsChar());
      break;
    case vtExtended:
      WriteExtended(v.AsExtended());
      break;
    case vtString:
      WriteShortString(v.AsText());
      break;
    case vtPointer:
      if (v.AsBlock()) {
        WriteBinary(*v.AsBlock());
      } else {
        // A null block is stored as an empty one, so the difference is lost on reading.
        WriteBinary(nullptr, 0);
      }
      break;
    case vtPChar:
      WritePChar(v.AsText());
      break;
    case vtObject: {
      TObject* object = v.AsObject().get();
      // A component is also a persistent, so it must be tested first, or its name would not be
      // written. A null pointer fails both casts and reaches WriteObject, which can store it.
      if (auto* component = dynamic_cast<TComponent*>(object)) {
        WriteComponent(*component);
      } else if (auto* persistent = dynamic_cast<TPersistent*>(object)) {
        WritePersistent(*persistent);
      } else {
        WriteObject(object);
      }
      break;
    }
    case vtClass:
      WriteClass(v.AsClass());
      break;
    case vtWideChar:
      WriteWideChar(v.AsWideChar());
      break;
    case vtPWideChar:
      WritePWideChar(v.AsText());
      break;
    case vtAnsiString:
    case vtUnicodeString:
      // Both kinds share one tag, so ReadVariable returns either of them through Variable::String.
      WriteString(v.AsText());
      break;
    case vtCurrency:
      WriteCurrency(v.AsCurrency());
      break;
    case vtVariant:
      WriteVariant(v.AsVariant());
      break;
    case vtWideString:
      WriteWideString(v.AsText());
      break;
    case vtInt64:
      WriteInt64(v.AsInt64());
      break;
    case vtInterface:
      Fail("streaming interfaces not implemented");
    default:
      WriteTag(tagNone);  // no value: read back as no value
      break;
  }
}

void TVariableStream::WriteAny(std::initializer_list<Variable> values) {
  WriteAny(std::span<const Variable>(values.begin(), values.size()));
}

void TVariableStream::WriteAny(std::span<const Variable> values) {
  // Neither a count nor list marks are written, so the reader has to know how many values follow.
  for (const Variable& v : values) WriteVariable(v);
}

bool TVariableStream::ReadBoolean() {
  uint8_t tag = ReadTag();
  if (tag != tagFalse && tag != tagTrue) Fail("Bad type in stream");
  return tag == tagTrue;
}
int32_t TVariableStream::ReadInteger() { return ReadTagged<int32_t>(tagInteger); }
int64_t TVariableStream::ReadInt64() { return ReadTagged<int64_t>(tagInt64); }
float TVariableStream::ReadSingle() { return ReadTagged<float>(tagSingle); }
double TVariableStream::ReadDouble() { return ReadTagged<double>(tagDouble); }
Extended80 TVariableStream::ReadExtended() {
  Expect(tagExtended);
  Extended80 e;
  ReadBuffer(e.bytes.data(), e.bytes.size());
  return e;
}
Currency TVariableStream::ReadCurrency() { return {ReadTagged<int64_t>(tagCurrency)}; }
double TVariableStream::ReadDate() { return ReadTagged<double>(tagDate); }
char TVariableStream::ReadChar() { return ReadTagged<char>(tagChar); }
std::string TVariableStream::ReadShortString(size_t bufferSize) {
  Expect(tagShortString);
  auto length = ReadRaw<uint8_t>();
  std::string s(length, '\0');
  // The whole string is read before it is cut to bufferSize, which leaves the position at the next
  // value.
  ReadBuffer(s.data(), s.size());
  if (s.size() > bufferSize) s.resize(bufferSize);
  return s;
}
std::string TVariableStream::ReadString() {
  Expect(tagString);
  return ReadUtf16();
}
std::string TVariableStream::ReadWideString() {
  Expect(tagWideString);
  return ReadUtf16();
}
std::string TVariableStream::ReadPChar() {
  Expect(tagPChar);
  uint32_t length = ReadLength(1);
  std::string s(length, '\0');
  ReadBuffer(s.data(), s.size());
  return s;
}
std::string TVariableStream::ReadPWideChar() {
  Expect(tagPWideChar);
  return ReadUtf16();
}
TBlock TVariableStream::ReadBinary() {
  Expect(tagBinary);
  uint32_t length = ReadLength(1);
  TBlock block(length);
  ReadBuffer(block.data(), block.size());
  return block;
}

TClass TVariableStream::ReadClass() {
  Expect(tagClass);
  std::string name = ReadUtf16();
  if (name.empty()) return nullptr;
  TClass cls = FindClass(name);
  // A name that FindClass does not know is an error, distinct from the empty name, which means no
  // class.
  if (cls == nullptr) Fail("Bad type in stream");
  return cls;
}

std::shared_ptr<TObject> TVariableStream::ReadObject() {
  DepthGuard depth(*this);
  Expect(tagObject);
  TClass cls = ReadClass();
  if (cls == nullptr) return nullptr;
  // Classes registered without a create function, as the abstract and stream-bound ones here are,
  // can be named in a stream but not built from it.
  if (cls->create == nullptr) Fail("Bad type in stream");
  std::shared_ptr<TObject> object = cls->create();
  CallHooks(*object, false);
  return object;
}

void TVariableStream::ReadProperties(TPersistent& object) {
  CollectingFiler filer;
  // The object has to state its readers before the list is read, since the pairs may come in a
  // different order from its definitions.
  object.DefineProperties(filer);
  ReadListBegin();
  // Each pair starts with a string tag, so one peek separates another pair from the end of the
  // list.
  while (!EndOfList()) {
    std::string name = ReadString();
    TBlock bytes = ReadBinary();
    auto it = filer.readers.find(name);
    if (it == filer.readers.end() || !it->second) Fail("Bad type in stream");
    // The reader gets its own stream over just this block. However much of it the reader uses, the
    // outer stream already stands at the next name.
    TMemoryStream memory(std::string(bytes.begin(), bytes.end()));
    it->second(memory);
  }
  ReadListEnd();
}

namespace {

template <typename T>
std::shared_ptr<T> createNamed(const TVariableStream& stream, const std::string& name) {
  TClass cls = FindClass(name);
  // The class is checked before anything is created, so a name of an unrelated class runs no
  // constructor. The cast afterwards confirms the real type of what create returned.
  if (cls == nullptr || cls->create == nullptr || !cls->InheritsFrom(T::StaticClass())) {
    throw Exception(ClassMessage(stream.ClassName(), "Bad type in stream"));
  }
  auto object = std::dynamic_pointer_cast<T>(cls->create());
  if (!object) throw Exception(ClassMessage(stream.ClassName(), "Bad type in stream"));
  return object;
}

}  // namespace

std::shared_ptr<TPersistent> TVariableStream::ReadPersistent() {
  DepthGuard depth(*this);
  Expect(tagPersistent);
  // The order is class name, properties, hooks, as WritePersistent stores them. Load hooks thus
  // run on an object whose properties are already set.
  auto object = createNamed<TPersistent>(*this, ReadString());
  ReadProperties(*object);
  CallHooks(*object, false);
  return object;
}

std::shared_ptr<TComponent> TVariableStream::ReadComponent() {
  DepthGuard depth(*this);
  Expect(tagComponent);
  auto component = createNamed<TComponent>(*this, ReadString());
  component->Name = ReadString();
  ReadProperties(*component);
  return component;
}

Variant TVariableStream::ReadVariantValue() {
  // The tag is consumed here, so the plain cases read their payload with ReadRaw; ReadInteger and
  // the like would expect a second tag.
  uint8_t tag = ReadTag();
  switch (tag) {
    case tagListEnd:
      return Variant();
    case tagNone:
      return Variant::Null();
    case tagFalse:
    case tagTrue:
      return Variant::OfBoolean(tag == tagTrue);
    case tagInteger:
      return Variant::OfInteger(ReadRaw<int32_t>());
    case tagSingle:
      return Variant::OfSingle(ReadRaw<float>());
    case tagDouble:
      return Variant::OfDouble(ReadRaw<double>());
    case tagDate:
      return Variant::OfDate(ReadRaw<double>());
    case tagCurrency:
      return Variant::OfCurrency({ReadRaw<int64_t>()});
    case tagShortString: {
      auto length = ReadRaw<uint8_t>();
      std::string s(length, '\0');
      ReadBuffer(s.data(), s.size());
      Variant v = Variant::OfString(std::move(s));
      // OfString marks the value as varUString; the type is put back to the short string's own
      // kind.
      v.vt = Variant::varString;
      return v;
    }
    case tagString:
      return Variant::OfString(ReadUtf16());
    case tagWideString:
      return Variant::OfOleStr(ReadUtf16());
    case tagVariantArray: {
      int32_t dims = ReadInteger();
      if (dims < 1 || dims > 2) Fail("SVariantReadError");
      std::vector<std::pair<int32_t, int32_t>> bounds;
      // Every element takes at least two bytes: a count beyond what is left is refused, each
      // dimension before it is multiplied in, so that the product cannot wrap around.
      const uint64_t most = Remaining() / 2;
      uint64_t count = 1;
      for (int32_t i = 0; i < dims; ++i) {
        int32_t low = ReadInteger();
        int32_t high = ReadInteger();
        // A high bound one below the low one is allowed and means an empty dimension. The
        // comparison uses 64 bits because low - 1 does not fit in 32 when low is the smallest
        // integer.
        if (int64_t{high} < int64_t{low} - 1) Fail("SVariantReadError");
        bounds.emplace_back(low, high);
        const auto length = static_cast<uint64_t>(int64_t{high} - low + 1);
        // Dividing avoids forming a product that could wrap. Bounds 1..3 and 0..1 give lengths 3
        // and 2, so 6 elements, which need at least 12 bytes left. A zero length skips the
        // division and makes the count 0.
        if (length != 0 && count > most / length) throw EReadError("Stream read error");
        count *= length;
      }
      if (count > most) throw EReadError("Stream read error");
      std::vector<Variant> elements;
      elements.reserve(static_cast<size_t>(count));
      for (uint64_t i = 0; i < count; ++i) elements.push_back(ReadVariant());
      return Variant::OfArray(std::move(bounds), std::move(elements));
    }
    default:
      Fail("SVariantReadError");
  }
}

Variant TVariableStream::ReadVariant() {
  // An array inside an array comes back through here for each element, so this guard limits how
  // deep they can nest.
  DepthGuard depth(*this);
  Expect(tagVariant);
  return ReadVariantValue();
}

void TVariableStream::ReadListBegin() {
  if (ReadTag() != tagListBegin) Fail("ListBegin expected in stream");
}

void TVariableStream::ReadListEnd() {
  if (ReadTag() != tagListEnd) Fail("ListEnd expected in stream");
}

// Leaves the end mark in place; ReadListEnd must still be called to consume it.
bool TVariableStream::EndOfList() { return PeekTag() == tagListEnd; }

Variable TVariableStream::ReadVariable() {
  DepthGuard depth(*this);
  // Peeks only, because the typed readers below check and consume the tag themselves. The branches
  // without such a reader, tagNone and tagWideChar, take it with ReadTag.
  uint8_t tag = PeekTag();
  switch (tag) {
    case tagNone:
      ReadTag();
      return Variable();
    case tagInteger:
      return Variable::Integer(ReadInteger());
    case tagFalse:
    case tagTrue:
      return Variable::Boolean(ReadBoolean());
    case tagChar:
      return Variable::Char(ReadChar());
    case tagExtended:
      return Variable::Extended(ReadExtended());
    case tagShortString:
      return Variable::ShortString(ReadShortString());
    case tagBinary:
      return Variable::Block(ReadBinary());
    case tagPChar:
      return Variable::PChar(ReadPChar());
    case tagComponent:
      return Variable::Object(ReadComponent());
    case tagPersistent:
      return Variable::Object(ReadPersistent());
    case tagObject:
      return Variable::Object(ReadObject());
    case tagClass:
      return Variable::Class(ReadClass());
    case tagWideChar:
      ReadTag();
      return Variable::WideChar(static_cast<char16_t>(ReadRaw<uint16_t>()));
    case tagPWideChar:
      return Variable::PWideChar(ReadPWideChar());
    case tagString:
      return Variable::String(ReadString());
    case tagCurrency:
      return Variable::OfCurrency(ReadCurrency());
    case tagVariant:
      return Variable::OfVariant(ReadVariant());
    case tagWideString:
      return Variable::WideString(ReadWideString());
    case tagInt64:
      return Variable::Int64(ReadInt64());
    // Tags without a case, such as tagSingle, tagDouble and tagDate, are refused here; values
    // written by those calls are read with ReadSingle, ReadDouble and ReadDate.
    default:
      ReadTag();
      Fail("Bad type in stream");
  }
}

}  // namespace nimbrel
