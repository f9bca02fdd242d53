/*
 * Pins the byte format of the variable stream, and the text and copy rules of variables. Values go
 * through TVariableStream into a TMemoryStream, whose bytes are compared with literal ones or
 * rewound and read back; malformed bytes are fed to the readers and must end in an exact message.
 * Hooked and HookedChild carry objects through the stream, with hooks in the class info that move
 * a single integer. Both have to be registered before such an object is read, because the reader
 * finds classes by name.
 */
#include "containers/Variables.h"

#include <gtest/gtest.h>

#include <string>

#include "containers/Rand.h"

namespace nimbrel {
namespace {

// Takes ints so that values such as 0xFF can be listed without a narrowing error; each is cut to
// one byte. Zero bytes are kept, since they are pushed one at a time and not read as a C string.
std::string bytesOf(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Runs the writer on a fresh stream and returns what it produced, so each expectation starts at
// byte 0.
template <typename Fn>
std::string written(Fn&& write) {
  TMemoryStream memory;
  TVariableStream stream(memory);
  write(stream);
  return memory.Bytes();
}

// Returns the message instead of just noting a throw, so the tables below can tell which check
// refused the bytes. A plain function pointer is enough because the readers capture nothing.
std::string errorOf(const std::string& bytes, void (*read)(TVariableStream&)) {
  TMemoryStream memory(bytes);
  TVariableStream stream(memory);
  try {
    read(stream);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(VariableStream, ListsBooleansAndStringsAsTheirBytes) {
  EXPECT_EQ(written([](TVariableStream& s) {
              s.WriteListBegin();
              s.WriteListEnd();
            }),
            bytesOf({1, 0}));
  // Tag 11, then the count of UTF-16 units in four bytes, low byte first, then two bytes a unit: 3
  // units make 6 bytes of text.
  EXPECT_EQ(written([](TVariableStream& s) { s.WriteString("abc"); }),
            bytesOf({11, 3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0}));
  // Tag 5 and four bytes in two's complement, low byte first: -2 is 0xFFFFFFFE.
  EXPECT_EQ(written([](TVariableStream& s) { s.WriteInteger(-2); }),
            bytesOf({5, 0xFE, 0xFF, 0xFF, 0xFF}));
  // A short string spends only one byte on its length, which is why its text can't pass 255 bytes.
  EXPECT_EQ(written([](TVariableStream& s) { s.WriteShortString("hi"); }),
            bytesOf({10, 2, 'h', 'i'}));

  // The bytes are list begin, list end and true. A boolean is its tag alone, with no value byte
  // after it.
  TMemoryStream memory(bytesOf({1, 0, 4}));
  TVariableStream stream(memory);
  stream.ReadListBegin();
  // EndOfList only looks ahead: the 0 must still be there for ReadListEnd, which would otherwise
  // meet the 4 and fail.
  EXPECT_TRUE(stream.EndOfList());
  stream.ReadListEnd();
  EXPECT_TRUE(stream.ReadBoolean());
  EXPECT_EQ(VariableToString(Variable::Boolean(false)), "false");
}

// A class with stream hooks; its subclass declares none and so runs the inherited one again.
struct Hooked : TObject {
  NIMBREL_DECLARE_CLASS
 public:
  int32_t value = 0;
  // Counts the runs of the load hook, so a test can see how often it was called for one object.
  int32_t loads = 0;
};
// Needs its own class info although it adds no fields: the stream stores the class name, and the
// factory found under that name decides which type is created.
struct HookedChild : Hooked {
  NIMBREL_DECLARE_CLASS
};

// The info is a function-local static, so its address stays valid and the subclass can point to it
// as its parent.
const TClassInfo& Hooked::StaticClass() {
  static const TClassInfo info{
      "THookedForTest", &TObject::StaticClass(),
      [] { return std::shared_ptr<TObject>(std::make_shared<Hooked>()); },
      [](TObject& o, TVariableStream& s) { s.WriteInteger(static_cast<Hooked&>(o).value); },
      [](TObject& o, TVariableStream& s) {
        auto& h = static_cast<Hooked&>(o);
        // Adds instead of assigning, so a second run of the hook shows up in the value and not
        // only in the counter.
        h.value += s.ReadInteger();
        ++h.loads;
      }};
  return info;
}
const TClassInfo& HookedChild::StaticClass() {
  // Name, parent and factory only; with no hooks given, the parent's are used for this class too.
  static const TClassInfo info{"THookedChildForTest", &Hooked::StaticClass(), [] {
                                 return std::shared_ptr<TObject>(std::make_shared<HookedChild>());
                               }};
  return info;
}

TEST(VariableStream, EveryKindRoundTrips) {
  // Both object tests register the classes themselves, so each can run alone; registering the same
  // class twice in one process must therefore be accepted.
  RegisterClass(Hooked::StaticClass());
  RegisterClass(HookedChild::StaticClass());
  auto hooked = std::make_shared<Hooked>();
  hooked->value = 42;
  // The array's bounds are inclusive: 0 to 1 and 1 to 3 make 2 * 3 = 6 elements, exactly the
  // number listed.
  const Variable values[] = {
      Variable::Integer(-7),
      Variable::Boolean(true),
      Variable::Char('z'),
      Variable::Extended(-1234.5L),
      Variable::ShortString("short"),
      Variable::Block({0, 1, 0xFF}),
      Variable::PChar("p\xC3\xA4"),
      Variable::Object(hooked),
      Variable::Class(&Hooked::StaticClass()),
      Variable::WideChar(u'\x3A9'),
      Variable::PWideChar("wide \xE2\x82\xAC"),
      Variable::String("Gr\xC3\xBC\xC3\x9F"
                       "e"),
      Variable::OfCurrency({123400}),
      Variable::OfVariant(Variant::OfArray(
          {{0, 1}, {1, 3}}, {Variant::OfInteger(1), Variant::OfDouble(2.5), Variant::Null(),
                             Variant(), Variant::OfOleStr("x"), Variant::OfBoolean(true)})),
      Variable::WideString("w"),
      Variable::Int64(-(int64_t{1} << 40)),
      Variable(),
  };
  TMemoryStream memory;
  TVariableStream stream(memory);
  stream.WriteAny(values);
  // Reading goes on from the current position, which is at the end after writing.
  memory.SetPosition(0);
  for (const Variable& expected : values) {
    Variable got = stream.ReadVariable();
    EXPECT_EQ(got.VType, expected.VType) << VariableToString(expected);
    // Objects are checked by content: the reader builds a new instance, so the pointer must differ
    // while the value 42 survives.
    if (expected.VType == vtObject) {
      ASSERT_TRUE(got.AsObject());
      EXPECT_NE(got.AsObject(), hooked);
      EXPECT_EQ(static_cast<Hooked&>(*got.AsObject()).value, 42);
    } else {
      EXPECT_EQ(CompareOrdinal(got, expected), 0) << VariableToString(expected);
      EXPECT_EQ(VariableToString(got), VariableToString(expected));
    }
  }
  // A kind that left some of its bytes unread would be caught here, even if it were the last one.
  EXPECT_EQ(memory.Position(), memory.Size());
}

TEST(VariableStream, InheritedHookRunsForEveryClassOfTheChain) {
  RegisterClass(Hooked::StaticClass());
  RegisterClass(HookedChild::StaticClass());
  auto child = std::make_shared<HookedChild>();
  child->value = 5;
  Variable copy = CopyVariable(Variable::Object(child));
  auto& got = static_cast<HookedChild&>(*copy.AsObject());
  EXPECT_EQ(got.ClassName(), "THookedChildForTest");
  // The hook runs once for HookedChild and once for Hooked. Writing stores 5 twice, and loading
  // adds both to a fresh 0, giving 2 loads and a value of 10.
  EXPECT_EQ(got.loads, 2);
  EXPECT_EQ(got.value, 10);
}

TEST(VariableStream, MalformedInputFailsWithTheStreamsTexts) {
  // Each row holds the raw bytes, the reader to run on them and the exact message expected.
  struct Case {
    std::string bytes;
    void (*read)(TVariableStream&);
    const char* error;
  } cases[] = {
      {bytesOf({5, 1, 0, 0, 0}), [](TVariableStream& s) { s.ReadString(); },
       "TVariableStream: Bad type in stream"},
      {bytesOf({0}), [](TVariableStream& s) { s.ReadListBegin(); },
       "TVariableStream: ListBegin expected in stream"},
      {bytesOf({1}), [](TVariableStream& s) { s.ReadListEnd(); },
       "TVariableStream: ListEnd expected in stream"},
      // Lengths beyond the bytes left are refused before anything is allocated.
      {bytesOf({11, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0}), [](TVariableStream& s) { s.ReadString(); },
       "Stream read error"},
      {bytesOf({24, 0x10, 0, 0, 0, 1}), [](TVariableStream& s) { s.ReadVariable(); },
       "Stream read error"},
      {bytesOf({15, 2, 0, 0}), [](TVariableStream& s) { s.ReadVariable(); }, "Stream read error"},
      // Classes are resolved by name only; interfaces never come from a number.
      {bytesOf({19, 3, 0, 0, 0, 'Z', 0, 'Z', 0, 'Z', 0}),
       [](TVariableStream& s) { s.ReadVariable(); }, "TVariableStream: Bad type in stream"},
      {bytesOf({20, 1, 2, 3, 4}), [](TVariableStream& s) { s.ReadVariable(); },
       "TVariableStream: Bad type in stream"},
      {bytesOf({26, 11, 7, 0, 0, 0, 'T', 0, 'O', 0, 'b', 0, 'j', 0, 'e', 0, 'c', 0, 't', 0, 1, 0}),
       [](TVariableStream& s) { s.ReadVariable(); }, "TVariableStream: Bad type in stream"},
      {bytesOf({7, 0, 0, 0, 0}), [](TVariableStream& s) { s.ReadVariable(); },
       "TVariableStream: Bad type in stream"},
      {bytesOf({22, 9}), [](TVariableStream& s) { s.ReadVariant(); },
       "TVariableStream: SVariantReadError"},
      {bytesOf({22, 23, 5, 3, 0, 0, 0}), [](TVariableStream& s) { s.ReadVariant(); },
       "TVariableStream: SVariantReadError"},
      // A million elements announced in a few bytes.
      {bytesOf({22, 23, 5, 1, 0, 0, 0, 5, 0, 0, 0, 0, 5, 0x40, 0x42, 0x0F, 0}),
       [](TVariableStream& s) { s.ReadVariant(); }, "Stream read error"},
      // Two dimensions of 2^32 elements each: their product, 2^64, wraps to 0 in 64 bits.
      {bytesOf({22,   23,   5,    2, 0, 0, 0, 5,    0, 0,    0,    0x80, 5,   0xFF,
                0xFF, 0xFF, 0x7F, 5, 0, 0, 0, 0x80, 5, 0xFF, 0xFF, 0xFF, 0x7F}),
       [](TVariableStream& s) { s.ReadVariant(); }, "Stream read error"},
      {bytesOf({5, 1}), [](TVariableStream& s) { s.ReadInteger(); }, "Stream read error"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.bytes, c.read), c.error);

  // Each 17-byte piece opens an array of one element (bounds 0 to 0), and the next piece is that
  // element. The nesting limit must stop the reader before level 200, because after the last piece
  // the bytes simply run out and the message would be another one.
  std::string deep;
  for (int i = 0; i < 200; ++i)
    deep += bytesOf({22, 23, 5, 1, 0, 0, 0, 5, 0, 0, 0, 0, 5, 0, 0, 0, 0});
  EXPECT_EQ(errorOf(deep, [](TVariableStream& s) { s.ReadVariant(); }),
            "TVariableStream: Stream nesting too deep");
}

TEST(VariableStream, WritingRefusals) {
  TMemoryStream memory;
  TVariableStream stream(memory);
  try {
    stream.WriteVariable(Variable::Interface(std::make_shared<IInterface>()));
    // Reached only if the write did not throw.
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TVariableStream: streaming interfaces not implemented");
  }
  // Three dimensions of one element each need 1 * 1 * 1 = 1 value, so the data fits the bounds and
  // the number of dimensions is what gets refused, as it is on reading.
  Variant cube = Variant::OfArray({{0, 0}, {0, 0}, {0, 0}}, {Variant()});
  EXPECT_THROW(stream.WriteVariant(cube), Exception);
}

TEST(Variables, ToStringAndCopies) {
  // Currency is kept in ten-thousandths, so 123400 prints as 12.34. A date counts days from 30
  // December 1899 with the time as a fraction: 46000.5 is noon on 9 December 2025.
  struct Case {
    Variable v;
    const char* text;
  } cases[] = {
      {Variable::Integer(-12), "-12"},
      {Variable::Int64(int64_t{1} << 40), "1099511627776"},
      {Variable::Boolean(true), "true"},
      {Variable::Char('c'), "c"},
      {Variable::Extended(1.5L), "1.5"},
      {Variable::Extended(1e20L), "1E20"},
      {Variable::Extended(0.1L), "0.1"},
      {Variable::OfCurrency({123400}), "12.34"},
      {Variable::Block({0x01, 0xAB}), "01 AB "},
      {Variable::Class(&TPersistent::StaticClass()), "TPersistent"},
      {Variable::Object(std::make_shared<TPersistent>()), "TPersistent"},
      {Variable::OfVariant(Variant::OfInteger(7)), "7"},
      {Variable::OfVariant(Variant::OfDate(46000.5)), "12/9/2025 12:00:00 PM"},
      {Variable::Interface(nullptr), "VOID"},
      {Variable(), "VOID"},
  };
  for (const auto& c : cases) EXPECT_EQ(VariableToString(c.v), c.text);

  Variable block = Variable::Block({1, 2, 3});
  Variable copy = CopyVariable(block);
  // A copied block has storage of its own, so changing one can't change the other.
  EXPECT_NE(copy.AsBlock(), block.AsBlock());
  EXPECT_EQ(*copy.AsBlock(), *block.AsBlock());
  auto shared = std::make_shared<IInterface>();
  Variable intf = CopyVariable(Variable::Interface(shared));
  EXPECT_EQ(intf.AsInterface(), shared);
  // An interface is shared instead of cloned. The two owners are the local pointer and the copy;
  // the temporary passed to CopyVariable is already gone.
  EXPECT_EQ(shared.use_count(), 2);
  // Finalizing must give up the reference at once, not only when the variable goes out of scope.
  FinalizeVariable(intf);
  EXPECT_EQ(intf.VType, vtNone);
  EXPECT_EQ(shared.use_count(), 1);
  // Text over the limit is cut, not refused: 300 characters become 255.
  EXPECT_EQ(Variable::ShortString(std::string(300, 'x')).AsText().size(), 255u);
  const Variable firsts[] = {Variable::Integer(3), Variable::Integer(4)};
  EXPECT_EQ(FirstVariable(firsts).AsInteger(), 3);
  // An empty list is allowed and gives the empty variable.
  EXPECT_EQ(FirstVariable({}).VType, vtNone);
}

TEST(Variables, ExtendedKeepsItsTenBytes) {
  // Equality is exact, which needs a long double of at most 64 significant bits, as on x86; a
  // wider type would lose digits of the last value.
  for (long double v : {0.0L, 1.0L, -2.5L, 1e-300L, 3.14159265358979323846L}) {
    EXPECT_EQ(Extended80::From(v).Value(), v);
  }
  Extended80 one = Extended80::From(1.0L);
  // Low byte first: eight bytes of mantissa with the leading 1 stored explicitly (0x80 on top),
  // then sign and exponent, where 0x3FFF stands for 2 to the power 0.
  const uint8_t expected[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(one.bytes[i], expected[i]) << i;
}

}  // namespace
}  // namespace nimbrel
