// Typed values and the typed value stream.
//
// A Variable is a kind byte and a value, with the kind numbers of the open-array value record
// (0 integer ... 17 Unicode string, 255 no value). Text of every kind is UTF-8; short strings
// and null-terminated text hold bytes as they are. Values behind a pointer (memory blocks,
// objects, interfaces, variants) are shared by copying a Variable and duplicated by
// CopyVariable.
//
// TVariableStream writes values as a tag byte followed by the value, little-endian, with nested
// lists. Classes and objects are named in the stream by their registered class names; a reader
// never makes an object from a number, and checks every length against the bytes left.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "containers/Objects.h"
#include "containers/Streams.h"

namespace nimbrel {

enum VarKind : uint8_t {
  vtInteger = 0,
  vtBoolean = 1,
  vtChar = 2,
  vtExtended = 3,
  vtString = 4,   // short string (at most 255 bytes)
  vtPointer = 5,  // a memory block
  vtPChar = 6,
  vtObject = 7,
  vtClass = 8,
  vtWideChar = 9,
  vtPWideChar = 10,
  vtAnsiString = 11,
  vtCurrency = 12,
  vtVariant = 13,
  vtInterface = 14,
  vtWideString = 15,
  vtInt64 = 16,
  vtUnicodeString = 17,
  vtNone = 255,
};

//! An 80-bit extended float as its ten little-endian bytes.
struct Extended80 {
  std::array<uint8_t, 10> bytes{};
  static Extended80 From(long double value);
  long double Value() const;
  bool operator==(const Extended80&) const = default;
};

//! A currency amount: a 64-bit integer in units of 1/10000.
struct Currency {
  int64_t scaled = 0;
  static Currency FromDouble(double value);
  double Value() const { return static_cast<double>(scaled) / 10000.0; }
  bool operator==(const Currency&) const = default;
};

//! A memory block: its bytes and thereby its size.
using TBlock = std::vector<uint8_t>;

//! A reference-counted interface.
class IInterface {
 public:
  virtual ~IInterface() = default;
};

//! The platform's variant: empty, null, numbers, dates, Booleans, text, and arrays of one or
//! two dimensions of variants.
struct Variant {
  enum Type : uint16_t {
    varEmpty = 0x0000,
    varNull = 0x0001,
    varSmallint = 0x0002,
    varInteger = 0x0003,
    varSingle = 0x0004,
    varDouble = 0x0005,
    varCurrency = 0x0006,
    varDate = 0x0007,
    varOleStr = 0x0008,
    varBoolean = 0x000B,
    varVariant = 0x000C,
    varShortInt = 0x0010,
    varByte = 0x0011,
    varWord = 0x0012,
    varLongWord = 0x0013,
    varInt64 = 0x0014,
    varString = 0x0100,
    varUString = 0x0102,
    varArray = 0x2000,
  };

  uint16_t vt = varEmpty;
  int64_t integer = 0;  // integer types, Booleans (0 or 1), currency (in 1/10000)
  double real = 0;      // single, double, date (days since 1899-12-30)
  std::string text;     // OleStr, string, UString
  std::vector<std::pair<int32_t, int32_t>> bounds;  // arrays: low and high bound per dimension
  std::vector<Variant> elements;                    // arrays: the last index runs fastest

  static Variant Null();
  static Variant OfInteger(int32_t value, uint16_t type = varInteger);
  static Variant OfInt64(int64_t value);
  static Variant OfSingle(float value);
  static Variant OfDouble(double value);
  static Variant OfDate(double value);
  static Variant OfCurrency(Currency value);
  static Variant OfBoolean(bool value);
  static Variant OfOleStr(std::string value);
  static Variant OfString(std::string value);
  static Variant OfArray(std::vector<std::pair<int32_t, int32_t>> bounds,
                         std::vector<Variant> elements);

  bool IsArray() const { return (vt & varArray) != 0; }
  bool IsNumeric() const;
  //! The variant's number (integers, reals, dates, currency, Booleans).
  double AsDouble() const;
  //! The variant's text, as the platform converts a variant to a string.
  std::string ToString() const;
  bool operator==(const Variant&) const = default;
};

//! A kind byte and a value.
struct Variable {
  using Value = std::variant<std::monostate, int64_t, Extended80, std::string,
                             std::shared_ptr<TBlock>, std::shared_ptr<TObject>, TClass,
                             std::shared_ptr<IInterface>, std::shared_ptr<const Variant>>;

  uint8_t VType = vtNone;
  Value value;

  Variable() = default;

  static Variable Integer(int32_t v) { return {vtInteger, int64_t{v}}; }
  static Variable Boolean(bool v) { return {vtBoolean, int64_t{v ? 1 : 0}}; }
  static Variable Char(char v) { return {vtChar, int64_t{static_cast<uint8_t>(v)}}; }
  static Variable Extended(long double v) { return {vtExtended, Extended80::From(v)}; }
  static Variable Extended(Extended80 v) { return {vtExtended, v}; }
  //! A short string; longer text is cut to its first 255 bytes, all a short string holds.
  static Variable ShortString(std::string v);
  static Variable Pointer(std::shared_ptr<TBlock> block) { return {vtPointer, std::move(block)}; }
  static Variable Block(TBlock bytes) {
    return Pointer(std::make_shared<TBlock>(std::move(bytes)));
  }
  static Variable PChar(std::string v) { return {vtPChar, std::move(v)}; }
  static Variable Object(std::shared_ptr<TObject> v) { return {vtObject, std::move(v)}; }
  static Variable Class(TClass v) { return {vtClass, v}; }
  static Variable WideChar(char16_t v) { return {vtWideChar, int64_t{v}}; }
  static Variable PWideChar(std::string v) { return {vtPWideChar, std::move(v)}; }
  static Variable AnsiString(std::string v) { return {vtAnsiString, std::move(v)}; }
  static Variable OfCurrency(nimbrel::Currency v) { return {vtCurrency, v.scaled}; }
  static Variable OfVariant(Variant v) {
    return {vtVariant, std::make_shared<const Variant>(std::move(v))};
  }
  static Variable Interface(std::shared_ptr<IInterface> v) { return {vtInterface, std::move(v)}; }
  static Variable WideString(std::string v) { return {vtWideString, std::move(v)}; }
  static Variable Int64(int64_t v) { return {vtInt64, v}; }
  static Variable String(std::string v) { return {vtUnicodeString, std::move(v)}; }

  bool IsNone() const { return VType == vtNone; }
  //! True for the text kinds (short string, null-terminated text of both widths, the strings).
  bool IsText() const;

  int32_t AsInteger() const { return static_cast<int32_t>(Number()); }
  bool AsBoolean() const { return Number() != 0; }
  char AsChar() const { return static_cast<char>(static_cast<uint8_t>(Number())); }
  char16_t AsWideChar() const { return static_cast<char16_t>(Number()); }
  int64_t AsInt64() const { return Number(); }
  nimbrel::Currency AsCurrency() const { return {Number()}; }
  Extended80 AsExtended() const;
  const std::string& AsText() const;
  const std::shared_ptr<TBlock>& AsBlock() const;
  const std::shared_ptr<TObject>& AsObject() const;
  TClass AsClass() const;
  const std::shared_ptr<IInterface>& AsInterface() const;
  const Variant& AsVariant() const;

 private:
  Variable(uint8_t kind, Value v) : VType(kind), value(std::move(v)) {}
  int64_t Number() const;
};

//! An independent copy: data behind pointers is duplicated, an interface shared, an object
//! duplicated through a value stream (its class must be registered with a factory).
void CopyVariable(const Variable& source, Variable& dest);
Variable CopyVariable(const Variable& source);
//! Releases what the value holds and makes it the empty value (kind 255).
void FinalizeVariable(Variable& v);
//! The value as text: numbers in decimal, "true"/"false", text as it is, a memory block as
//! hexadecimal bytes each followed by a blank, an object its class name, a class its name, a
//! variant its text, anything else "VOID".
std::string VariableToString(const Variable& v);
//! The first element of an open array of values (the empty value for none).
Variable FirstVariable(std::span<const Variable> values);

//! The platform's formatting of floats (15 significant digits, general form) and currency.
std::string FloatToStr(long double value);
std::string CurrToStr(Currency value);

//! Stream tags.
enum VarTag : uint8_t {
  tagListEnd = 0,
  tagListBegin = 1,
  tagNone = 2,  // a value of no kind; inside a variant, the null variant
  tagFalse = 3,
  tagTrue = 4,
  tagInteger = 5,
  tagInt64 = 6,
  tagSingle = 7,
  tagDouble = 8,
  tagExtended = 9,
  tagShortString = 10,
  tagString = 11,
  tagWideString = 12,
  tagChar = 13,
  tagWideChar = 14,
  tagPChar = 15,
  tagPWideChar = 16,
  tagCurrency = 17,
  tagDate = 18,
  tagClass = 19,
  tagInterface = 20,
  tagVariant = 22,
  tagVariantArray = 23,
  tagBinary = 24,
  tagObject = 25,
  tagPersistent = 26,
  tagComponent = 27,
};

class TVariableStream : public TStream {
  NIMBREL_DECLARE_CLASS
 public:
  //! Wraps stream (not owned).
  explicit TVariableStream(TStream& stream) : stream_(stream) {}

  size_t Read(void* buffer, size_t count) override { return stream_.Read(buffer, count); }
  size_t Write(const void* buffer, size_t count) override { return stream_.Write(buffer, count); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return stream_.Seek(offset, origin); }
  int64_t Size() override { return stream_.Size(); }

  void WriteBoolean(bool v);
  void WriteInteger(int32_t v);
  void WriteInt64(int64_t v);
  void WriteSingle(float v);
  void WriteDouble(double v);
  void WriteExtended(const Extended80& v);
  void WriteCurrency(Currency v);
  void WriteDate(double v);
  void WriteChar(char v);
  void WriteWideChar(char16_t v);
  void WriteShortString(std::string_view v);
  void WriteString(std::string_view v);
  void WriteWideString(std::string_view v);
  void WritePChar(std::string_view v);
  void WritePWideChar(std::string_view v);
  void WriteBinary(const TBlock& block);
  void WriteBinary(const void* data, size_t size);
  void WriteClass(TClass cls);
  void WriteObject(TObject* object);
  void WritePersistent(TPersistent& object);
  void WriteComponent(TComponent& component);
  void WriteVariant(const Variant& v);
  void WriteListBegin();
  void WriteListEnd();
  void WriteVariable(const Variable& v);
  void WriteAny(std::initializer_list<Variable> values);
  void WriteAny(std::span<const Variable> values);

  bool ReadBoolean();
  int32_t ReadInteger();
  int64_t ReadInt64();
  float ReadSingle();
  double ReadDouble();
  Extended80 ReadExtended();
  Currency ReadCurrency();
  double ReadDate();
  char ReadChar();
  //! A short string, of which at most bufferSize bytes are kept.
  std::string ReadShortString(size_t bufferSize = 255);
  std::string ReadString();
  std::string ReadWideString();
  std::string ReadPChar();
  std::string ReadPWideChar();
  TBlock ReadBinary();
  //! A class by its registered name; null for the empty name; "Bad type in stream" for an
  //! unknown name.
  TClass ReadClass();
  std::shared_ptr<TObject> ReadObject();
  std::shared_ptr<TPersistent> ReadPersistent();
  std::shared_ptr<TComponent> ReadComponent();
  Variant ReadVariant();
  void ReadListBegin();
  void ReadListEnd();
  //! True when the next tag ends a list; the tag is not consumed.
  bool EndOfList();
  Variable ReadVariable();
  void ReadVariable(Variable& v) { v = ReadVariable(); }

  //! The next tag (low 7 bits), consumed or not.
  uint8_t ReadTag();
  uint8_t PeekTag();

 private:
  [[noreturn]] void Fail(std::string_view text) const;
  void Expect(uint8_t tag);
  void WriteTag(uint8_t tag);
  template <typename T>
  void WriteRaw(T v);
  template <typename T>
  T ReadRaw();
  //! The tag, then the value's bytes.
  template <typename T>
  void WriteTagged(uint8_t tag, T v);
  //! The tag expected, then a value of type T.
  template <typename T>
  T ReadTagged(uint8_t tag);
  //! The tag, a 32-bit count and the bytes.
  void WriteCounted(uint8_t tag, const void* data, size_t size);
  uint32_t ReadLength(size_t unitSize);
  void WriteUtf16(std::string_view utf8);
  std::string ReadUtf16();
  void WriteVariantValue(const Variant& v);
  Variant ReadVariantValue();
  void WriteProperties(TPersistent& object);
  void ReadProperties(TPersistent& object);
  void CallHooks(TObject& object, bool saving);

  TStream& stream_;
};

}  // namespace nimbrel
