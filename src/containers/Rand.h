// A small seeded random number generator (Park-Miller minimal standard), and the key comparison
// and hash functions the maps choose between by their Ansi and CaseSensitive settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "containers/Objects.h"
#include "containers/Variables.h"

namespace nimbrel {

class TRandGen : public TObject {
  NIMBREL_DECLARE_CLASS
 public:
  //! Seed 0 counts as 1.
  explicit TRandGen(uint32_t seed = 1) { Seed(seed); }
  void Seed(uint32_t value) { seed_ = value == 0 ? 1 : value; }
  uint32_t CurrentSeed() const { return seed_; }
  //! Seeds from the current local date and time.
  void Randomize();
  //! The next value, 1 .. 2147483646.
  uint32_t Random32();
  //! Random32() mod range; range must be above 0.
  uint32_t Random(uint32_t range) { return Random32() % range; }

 private:
  uint32_t seed_ = 1;
};

//! A three-way comparison of two values: negative when a sorts before b, 0 when equal.
using TCompareFunction = int32_t (*)(const Variable& a, const Variable& b);
using THashFunction = uint32_t (*)(const Variable& v);

//! The hash of a block of bytes.
uint32_t HashBytes(const void* data, size_t length);

//! Text compared ordinally ("Ansi" false) or by the user's locale ("Ansi" true), with or without
//! case; values of other kinds compare the same in every row.
int32_t CompareOrdinalNoCase(const Variable& a, const Variable& b);
int32_t CompareOrdinal(const Variable& a, const Variable& b);
int32_t CompareLocaleNoCase(const Variable& a, const Variable& b);
int32_t CompareLocale(const Variable& a, const Variable& b);

uint32_t HashOrdinalNoCase(const Variable& v);
uint32_t HashOrdinal(const Variable& v);
uint32_t HashLocaleNoCase(const Variable& v);
uint32_t HashLocale(const Variable& v);

//! The functions for [ansi][caseSensitive].
TCompareFunction CompareFunctionFor(bool ansi, bool caseSensitive);
THashFunction HashFunctionFor(bool ansi, bool caseSensitive);
//! True for one of the four built-in functions.
bool IsBuiltInCompare(TCompareFunction f);
bool IsBuiltInHash(THashFunction f);

}  // namespace nimbrel
