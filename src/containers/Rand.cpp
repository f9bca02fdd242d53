/*
 * Supplies a pseudo-random generator and the built-in comparison and hash functions for Variable
 * values. Comparison and hashing are templates over one of four text rules and branch on the
 * value's type, with variant arrays handled by recursion. The two selector functions near the end
 * map the same pair of flags to a comparison and its hash, and a map should take both with equal
 * flags. The generator keeps its state in seed_ without a lock, so threads must not share one
 * unguarded.
 */
#include "containers/Rand.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/text.h"

namespace nimbrel {

const TClassInfo& TRandGen::StaticClass() {
  static const TClassInfo info{"TRandGen", &TObject::StaticClass(), nullptr};
  return info;
}

void TRandGen::Randomize() {
  // The local date and time as days since 1899-12-30 with the time as fraction.
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // The epoch count is in UTC, so the zone offset in seconds is added to get local time. 25569 is
  // the day number of 1970-01-01 in this scale.
  double seconds =
      duration<double>(now.time_since_epoch()).count() + static_cast<double>(local.tm_gmtoff);
  double dateTime = seconds / 86400.0 + 25569.0;
  auto bits = std::bit_cast<uint64_t>(dateTime);
  // The upper half of the double changes slowly and the lower half quickly; combining them lets
  // the full time of day reach the 32-bit seed.
  Seed(static_cast<uint32_t>(bits) ^ static_cast<uint32_t>(bits >> 32));
}

// Splits the product into halves so that it fits 32 bits. A seed of 1 gives 16807, then 282475249,
// then 1622650073. A state of 0 would reproduce itself.
uint32_t TRandGen::Random32() {
  // x := 16807 * x mod (2^31 - 1) in 32-bit arithmetic (Carta's method).
  uint32_t hi = (seed_ >> 16) * 16807u;
  // For a seed below 2^31 this sum stays under 2^32: the first term is at most about 1.1e9 and the
  // second is below 2^31.
  uint32_t lo = (seed_ & 0xFFFFu) * 16807u + ((hi & 0x7FFFu) << 16);
  // 2^31 leaves remainder 1 when divided by 2^31 - 1, so the top bit can be dropped and added back
  // as 1. The same fold is needed again after the upper part is added.
  if (lo > 0x7FFFFFFFu) lo = (lo & 0x7FFFFFFFu) + 1;
  lo += hi >> 15;
  if (lo > 0x7FFFFFFFu) lo = (lo & 0x7FFFFFFFu) + 1;
  seed_ = lo;
  return lo;
}

// Adds up multiplied 32-bit words with intended wraparound, then rotates the sum. Empty input
// skips both steps and yields 0xF3733C6E, and data is not read, so a null pointer is fine with
// length 0.
uint32_t HashBytes(const void* data, size_t length) {
  constexpr uint32_t kGolden = 0x9E3779B9u;
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t h = kGolden;
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    // The word is put together from bytes, so the result depends neither on the host's byte order
    // nor on the alignment of data.
    uint32_t w = uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 | uint32_t{bytes[i + 2]} << 16 |
                 uint32_t{bytes[i + 3]} << 24;
    h += w * kGolden;
  }
  if (i < length) {
    uint32_t t = 0;
    // Runs backwards over the one to three bytes left, so the first of them ends up lowest,
    // matching the word order above.
    for (size_t k = length; k > i; --k) t = (t << 8) | bytes[k - 1];
    h += t * kGolden;
  }
  return std::rotl(h, 17);
}

namespace {

enum class TextRule { OrdinalNoCase, Ordinal, LocaleNoCase, Locale };

template <typename T>
int32_t threeWay(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int32_t signOf(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Folds ASCII letters to upper case, which places '_' (95) after the letters: "ab" sorts before
// "a_". Bytes are compared unsigned, so those from 0x80 up follow ASCII. If one text is a prefix
// of the other, the shorter comes first.
int32_t compareAsciiNoCase(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 32);
    if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 32);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return threeWay(a.size(), b.size());
}

template <TextRule rule>
int32_t compareText(std::string_view a, std::string_view b) {
  switch (rule) {
    case TextRule::OrdinalNoCase:
      return compareAsciiNoCase(a, b);
    case TextRule::Ordinal:
      return signOf(a.compare(b));
    case TextRule::LocaleNoCase:
      return signOf(platform::icompare(a, b));
    case TextRule::Locale: {
      // Linguistic order: letters first without regard to case, then lower case before upper.
      int32_t c = signOf(platform::icompare(a, b));
      // In byte order 'A' (65) precedes 'a' (97), so the sign is reversed to put lower case first.
      // For "a" and "A" the first comparison ties and this gives -1.
      return c != 0 ? c : -signOf(a.compare(b));
    }
  }
  return 0;
}

// Removes case before hashing under the two rules that ignore it, so texts their comparison treats
// as equal can share a hash. The case-sensitive rules hash the text unchanged.
template <TextRule rule>
std::string foldForHash(std::string_view text) {
  if constexpr (rule == TextRule::OrdinalNoCase) return platform::toUpperAscii(text);
  if constexpr (rule == TextRule::LocaleNoCase) return platform::toUpper(text);
  return std::string(text);
}

bool isVariantText(const Variant& v) {
  return v.vt == Variant::varOleStr || v.vt == Variant::varString || v.vt == Variant::varUString;
}

template <TextRule rule>
int32_t compareVariants(const Variant& a, const Variant& b) {
  // Arrays sort after single values and shorter arrays before longer ones. Only arrays of equal
  // length are compared element by element, and the first difference decides.
  if (a.IsArray() || b.IsArray()) {
    if (a.IsArray() != b.IsArray()) return a.IsArray() ? 1 : -1;
    if (a.elements.size() != b.elements.size())
      return threeWay(a.elements.size(), b.elements.size());
    for (size_t i = 0; i < a.elements.size(); ++i) {
      int32_t c = compareVariants<rule>(a.elements[i], b.elements[i]);
      if (c != 0) return c;
    }
    return 0;
  }
  bool aText = isVariantText(a);
  bool bText = isVariantText(b);
  if (aText && bText) return compareText<rule>(a.text, b.text);
  if (a.IsNumeric() && b.IsNumeric()) {
    // If a 64-bit integer is involved and neither side is real, date or currency, the integers are
    // compared directly. As doubles, 9007199254740993 and 9007199254740992 would look equal.
    if ((a.vt == Variant::varInt64 || b.vt == Variant::varInt64) && a.vt != Variant::varDouble &&
        b.vt != Variant::varDouble && a.vt != Variant::varSingle && b.vt != Variant::varSingle &&
        a.vt != Variant::varDate && b.vt != Variant::varDate && a.vt != Variant::varCurrency &&
        b.vt != Variant::varCurrency) {
      return threeWay(a.integer, b.integer);
    }
    return threeWay(a.AsDouble(), b.AsDouble());
  }
  // Empty and null sort first, then numbers, then text.
  auto rank = [](const Variant& v, bool text) {
    return v.vt == Variant::varEmpty ? 0 : v.vt == Variant::varNull ? 1 : text ? 3 : 2;
  };
  // Reached when the two are neither both text nor both numeric. A number ranks 2 and a text 3, so
  // the number comes first whatever the text says.
  return threeWay(rank(a, aText), rank(b, bText));
}

template <typename T>
uintptr_t address(const std::shared_ptr<T>& p) {
  return reinterpret_cast<uintptr_t>(p.get());
}

template <TextRule rule>
int32_t compareValues(const Variable& a, const Variable& b) {
  // Texts are compared by content even if their string types differ. For other values the type
  // decides first, so a vtInteger 5 and a vtInt64 5 are different keys.
  if (a.IsText() && b.IsText()) return compareText<rule>(a.AsText(), b.AsText());
  if (a.VType != b.VType) return threeWay(a.VType, b.VType);
  switch (a.VType) {
    case vtInteger:
      return threeWay(a.AsInteger(), b.AsInteger());
    case vtBoolean:
    case vtChar:
      // The cast to an unsigned byte makes characters from 0x80 up sort after ASCII instead of
      // before it.
      return threeWay(static_cast<uint8_t>(a.AsInt64()), static_cast<uint8_t>(b.AsInt64()));
    case vtWideChar:
      return threeWay(a.AsWideChar(), b.AsWideChar());
    case vtExtended:
      return threeWay(a.AsExtended().Value(), b.AsExtended().Value());
    case vtCurrency:
    case vtInt64:
      return threeWay(a.AsInt64(), b.AsInt64());
    case vtObject:
      // Objects are compared by identity. The order follows their addresses and can differ from
      // one run to the next.
      return threeWay(address(a.AsObject()), address(b.AsObject()));
    case vtInterface:
      return threeWay(address(a.AsInterface()), address(b.AsInterface()));
    case vtClass:
      return threeWay(reinterpret_cast<uintptr_t>(a.AsClass()),
                      reinterpret_cast<uintptr_t>(b.AsClass()));
    case vtPointer: {
      const auto& ba = a.AsBlock();
      const auto& bb = b.AsBlock();
      // A null block counts as an empty one, as it does in hashValue. The return for size 0 also
      // keeps memcmp from dereferencing a null block.
      size_t sa = ba ? ba->size() : 0;
      size_t sb = bb ? bb->size() : 0;
      if (sa != sb) return threeWay(sa, sb);
      if (sa == 0) return 0;
      return signOf(std::memcmp(ba->data(), bb->data(), sa));
    }
    case vtVariant:
      return compareVariants<rule>(a.AsVariant(), b.AsVariant());
    default:
      return 0;
  }
}

// Writes the value lowest byte first, so the hash is the same on hosts of either byte order. size
// must not exceed sizeof(T), the length of the buffer.
template <typename T>
uint32_t hashLittleEndian(T value, size_t size = sizeof(T)) {
  uint8_t bytes[sizeof(T)];
  auto u = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(u >> (8 * i));
  return HashBytes(bytes, size);
}

uint32_t hashUtf16(std::string_view text) {
  std::string le = platform::utf8ToUtf16le(text);
  return HashBytes(le.data(), le.size());
}

template <TextRule rule>
uint32_t hashVariant(const Variant& v) {
  if (v.IsArray()) {
    uint32_t h = HashBytes(nullptr, 0);
    // Multiplying before each addition makes the order of the elements count, so [1, 2] and [2, 1]
    // generally hash differently.
    for (const Variant& e : v.elements) h = h * 31u + hashVariant<rule>(e);
    return h;
  }
  if (isVariantText(v)) return hashUtf16(foldForHash<rule>(v.text));
  // The 16-byte variant record: the type word, six reserved bytes, eight bytes of data.
  uint8_t record[16] = {};
  record[0] = static_cast<uint8_t>(v.vt);
  record[1] = static_cast<uint8_t>(v.vt >> 8);
  uint64_t data = 0;
  switch (v.vt) {
    case Variant::varSingle:
      data = std::bit_cast<uint32_t>(static_cast<float>(v.real));
      break;
    case Variant::varDouble:
    case Variant::varDate:
      data = std::bit_cast<uint64_t>(v.real);
      break;
    case Variant::varBoolean:
      data = v.integer != 0 ? 0xFFFF : 0;  // a variant's Boolean is a 16-bit -1 or 0
      break;
    case Variant::varInt64:
    case Variant::varCurrency:
      data = static_cast<uint64_t>(v.integer);
      break;
    case Variant::varEmpty:
    case Variant::varNull:
      break;
    default:
      // The cast to 32 bits leaves the upper four data bytes zero, so -1 is stored as 0xFFFFFFFF
      // and not sign-extended.
      data = static_cast<uint32_t>(v.integer);
      break;
  }
  for (size_t i = 0; i < 8; ++i) record[8 + i] = static_cast<uint8_t>(data >> (8 * i));
  return HashBytes(record, sizeof record);
}

template <TextRule rule>
uint32_t hashValue(const Variable& v) {
  switch (v.VType) {
    case vtInteger:
      return hashLittleEndian(v.AsInteger());
    case vtObject:
      return hashLittleEndian(address(v.AsObject()));
    case vtInterface:
      return hashLittleEndian(address(v.AsInterface()));
    case vtClass:
      return hashLittleEndian(reinterpret_cast<uintptr_t>(v.AsClass()));
    case vtBoolean:
      // The Boolean is turned into a byte because make_unsigned does not accept bool.
      return hashLittleEndian(static_cast<uint8_t>(v.AsBoolean() ? 1 : 0));
    case vtChar:
      // Going through uint8_t first prevents sign extension where char is signed: 0xE9 becomes
      // 0x00E9, not 0xFFE9. The character is hashed as two bytes.
      return hashLittleEndian(static_cast<uint16_t>(static_cast<uint8_t>(v.AsChar())));
    case vtWideChar:
      return hashLittleEndian(static_cast<uint16_t>(v.AsWideChar()));
    case vtExtended: {
      Extended80 e = v.AsExtended();
      return HashBytes(e.bytes.data(), e.bytes.size());
    }
    case vtCurrency:
    case vtInt64:
      return hashLittleEndian(v.AsInt64());
    case vtVariant:
      return hashVariant<rule>(v.AsVariant());
    case vtPointer: {
      const auto& block = v.AsBlock();
      return block ? HashBytes(block->data(), block->size()) : HashBytes(nullptr, 0);
    }
    case vtPChar:
    case vtString: {
      // These two types hash the bytes of the folded text directly, while the group below hashes
      // it as UTF-16.
      std::string text = foldForHash<rule>(v.AsText());
      return HashBytes(text.data(), text.size());
    }
    case vtPWideChar:
    case vtAnsiString:
    case vtWideString:
    case vtUnicodeString:
      return hashUtf16(foldForHash<rule>(v.AsText()));
    default:
      return 0;
  }
}

}  // namespace

int32_t CompareOrdinalNoCase(const Variable& a, const Variable& b) {
  return compareValues<TextRule::OrdinalNoCase>(a, b);
}
int32_t CompareOrdinal(const Variable& a, const Variable& b) {
  return compareValues<TextRule::Ordinal>(a, b);
}
int32_t CompareLocaleNoCase(const Variable& a, const Variable& b) {
  return compareValues<TextRule::LocaleNoCase>(a, b);
}
int32_t CompareLocale(const Variable& a, const Variable& b) {
  return compareValues<TextRule::Locale>(a, b);
}

uint32_t HashOrdinalNoCase(const Variable& v) { return hashValue<TextRule::OrdinalNoCase>(v); }
uint32_t HashOrdinal(const Variable& v) { return hashValue<TextRule::Ordinal>(v); }
uint32_t HashLocaleNoCase(const Variable& v) { return hashValue<TextRule::LocaleNoCase>(v); }
uint32_t HashLocale(const Variable& v) { return hashValue<TextRule::Locale>(v); }

// The first index is ansi and the second caseSensitive: true and false select CompareLocaleNoCase.
// HashFunctionFor uses the same layout, and the two tables must stay aligned.
TCompareFunction CompareFunctionFor(bool ansi, bool caseSensitive) {
  static constexpr TCompareFunction table[2][2] = {{CompareOrdinalNoCase, CompareOrdinal},
                                                   {CompareLocaleNoCase, CompareLocale}};
  return table[ansi ? 1 : 0][caseSensitive ? 1 : 0];
}

THashFunction HashFunctionFor(bool ansi, bool caseSensitive) {
  static constexpr THashFunction table[2][2] = {{HashOrdinalNoCase, HashOrdinal},
                                                {HashLocaleNoCase, HashLocale}};
  return table[ansi ? 1 : 0][caseSensitive ? 1 : 0];
}

// Recognises the built-in functions by address. A function added to the table above has to be
// listed here as well.
bool IsBuiltInCompare(TCompareFunction f) {
  return f == CompareOrdinalNoCase || f == CompareOrdinal || f == CompareLocaleNoCase ||
         f == CompareLocale;
}

bool IsBuiltInHash(THashFunction f) {
  return f == HashOrdinalNoCase || f == HashOrdinal || f == HashLocaleNoCase || f == HashLocale;
}

}  // namespace nimbrel
