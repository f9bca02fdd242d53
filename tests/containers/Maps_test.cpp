/*
 * Runs the map classes through shared checks driven by one table, then tests what is particular to
 * single classes. Pairs go in as Variable keys and data and are reached through a TPosition, which
 * counts only while the map's Valid accepts it. Each table row states the iteration order and
 * duplicate handling to expect, and the helpers turn a map into a plain vector for comparison.
 * Streams, files and the clipboard are checked by loading into a second map of the same kind. The
 * clipboard is shared by the tests, so each one puts its own content there before relying on it.
 */
#include "containers/Maps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace nimbrel {
namespace {

// One row of the table. The name must equal ClassName(), because the tests also build the expected
// error messages from it.
struct MapKind {
  const char* name;
  std::function<std::unique_ptr<TMap>()> make;
  // How iteration orders the keys: by key, by hash then key, newest or oldest first, unspecified.
  enum Order { ByKey, ByHash, NewestFirst, InsertionOrder, Any } order;
  bool uniqueKeys;  // adding a present key goes through the unique-key strategy
};

// Sorting is switched on while the map is still empty, so the pairs are placed by key from the
// first insertion on.
std::unique_ptr<TMap> sortedHat() {
  auto m = std::make_unique<THATMap>();
  m->SetSorted(true);
  return m;
}

// THATMap has two rows because sorting changes both its iteration order and its handling of a key
// that is already present.
const MapKind kMaps[] = {
    {"TListMap", [] { return std::make_unique<TListMap>(); }, MapKind::NewestFirst, false},
    {"TArrayMap", [] { return std::make_unique<TArrayMap>(); }, MapKind::ByKey, true},
    {"THATMap", [] { return std::make_unique<THATMap>(); }, MapKind::InsertionOrder, false},
    {"THATMap", sortedHat, MapKind::ByKey, true},
    {"THashMap", [] { return std::make_unique<THashMap>(); }, MapKind::Any, true},
    {"TTreeMap", [] { return std::make_unique<TTreeMap>(); }, MapKind::ByHash, true},
    {"TTreapMap", [] { return std::make_unique<TTreapMap>(); }, MapKind::ByKey, true},
    {"TSplayMap", [] { return std::make_unique<TSplayMap>(); }, MapKind::ByKey, true},
    {"TAVLMap", [] { return std::make_unique<TAVLMap>(); }, MapKind::ByKey, true},
};

using Pairs = std::vector<std::pair<int32_t, std::string>>;

Pairs contents(TMap& map) {
  Pairs out;
  // The walk ends when Next gives a position that is not valid; it does not rely on Count, so a
  // broken link shows up as missing pairs.
  for (TPosition p = map.First(); map.Valid(p); p = map.Next(p)) {
    out.emplace_back(map.Keys(p).AsInteger(), map.Data(p).AsText());
  }
  return out;
}

// Walks from Last with Prev and then reverses the result, so it must equal contents() when both
// directions visit the same pairs.
Pairs backwards(TMap& map) {
  Pairs out;
  for (TPosition p = map.Last(); map.Valid(p); p = map.Prev(p)) {
    out.emplace_back(map.Keys(p).AsInteger(), map.Data(p).AsText());
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Takes the keys still in the map in the order they were added, and rearranges that list into the
// order the row promises.
void checkOrder(const MapKind& kind, TMap& map, const std::vector<int32_t>& insertion) {
  std::vector<int32_t> keys;
  for (const auto& [k, d] : contents(map)) keys.push_back(k);
  std::vector<int32_t> expected = insertion;
  switch (kind.order) {
    case MapKind::ByKey:
      std::sort(expected.begin(), expected.end());
      break;
    case MapKind::ByHash:
      std::sort(expected.begin(), expected.end(), [&](int32_t a, int32_t b) {
        uint32_t ha = map.HashFunction()(Variable::Integer(a));
        uint32_t hb = map.HashFunction()(Variable::Integer(b));
        // Two keys may share a hash value, so the key decides between them; without that the
        // expected order would be undefined.
        return ha != hb ? ha < hb : a < b;
      });
      break;
    case MapKind::NewestFirst:
      std::reverse(expected.begin(), expected.end());
      break;
    case MapKind::InsertionOrder:
      break;
    // Both sides are sorted, so this compares only which keys are present, not where they stand.
    case MapKind::Any:
      std::sort(keys.begin(), keys.end());
      std::sort(expected.begin(), expected.end());
      break;
  }
  EXPECT_EQ(keys, expected) << kind.name;
}

TEST(Maps, EveryMapInsertsFindsDeletesIteratesAndStreams) {
  std::vector<int32_t> keys(600);
  std::iota(keys.begin(), keys.end(), -300);
  // The fixed seed gives each kind the same insertion order for the keys -300 to 299, so a failure
  // can be repeated.
  std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
  for (const MapKind& kind : kMaps) {
    SCOPED_TRACE(kind.name);
    auto map = kind.make();
    EXPECT_EQ(map->ClassName(), kind.name);
    for (int32_t k : keys) {
      TPosition p =
          map->AddItemVal(Variable::Integer(k), Variable::String("d" + std::to_string(k)));
      ASSERT_TRUE(map->Valid(p));
    }
    ASSERT_EQ(map->Count(), keys.size());
    for (int32_t k : keys) {
      TPosition p = 0;
      ASSERT_TRUE(map->Find(Variable::Integer(k), p)) << k;
      EXPECT_EQ(map->Data(p).AsText(), "d" + std::to_string(k));
    }
    TPosition missing = 0;
    EXPECT_FALSE(map->Find(Variable::Integer(1000), missing));
    checkOrder(kind, *map, keys);
    EXPECT_EQ(backwards(*map), contents(*map));

    // Delete every other key, by position and by key alternately.
    for (size_t i = 0; i < keys.size(); i += 2) {
      // Indexes 0, 4, 8 go by position and 2, 6, 10 by key; the odd indexes survive, which leaves
      // 300 of 600.
      if (i % 4 == 0) {
        TPosition p = 0;
        ASSERT_TRUE(map->Find(Variable::Integer(keys[i]), p));
        map->Delete(p);
        // Delete must leave p invalid, also in THATMap, where positions are plain indexes.
        EXPECT_FALSE(map->Valid(p));
      } else {
        map->DeleteByKey(Variable::Integer(keys[i]));
      }
    }
    ASSERT_EQ(map->Count(), keys.size() / 2);
    std::vector<int32_t> left;
    for (size_t i = 0; i < keys.size(); ++i) {
      TPosition p = 0;
      EXPECT_EQ(map->Find(Variable::Integer(keys[i]), p), i % 2 == 1) << keys[i];
      if (i % 2 == 1) left.push_back(keys[i]);
    }
    checkOrder(kind, *map, left);
    Pairs before = contents(*map);
    // Copies add the pairs in iteration order, so a list that adds at its front comes out
    // reversed, and a hash table's chains may come out in another order.
    Pairs copied = before;
    if (kind.order == MapKind::NewestFirst) std::reverse(copied.begin(), copied.end());
    // Sorts only for the hash map, so the other kinds still have their order checked after
    // copying.
    auto contentsOf = [&](TMap& m) {
      Pairs got = contents(m);
      if (kind.order == MapKind::Any) std::sort(got.begin(), got.end());
      return got;
    };
    if (kind.order == MapKind::Any) std::sort(copied.begin(), copied.end());

    // Stream round trip, the clipboard, a file.
    TMemoryStream memory;
    map->SaveToStream(memory);
    memory.SetPosition(0);
    auto loaded = kind.make();
    loaded->LoadFromStream(memory);
    EXPECT_EQ(contentsOf(*loaded), copied);

    map->SaveToClipboard();
    auto pasted = kind.make();
    // This pair must be gone after Assign, which shows that the old contents are replaced and not
    // merged.
    pasted->AddItemVal(Variable::Integer(5000), Variable::String("gone"));
    pasted->Assign(Clipboard());
    EXPECT_EQ(contentsOf(*pasted), copied);

    test::TempDir dir;
    map->SaveToFile(dir / "map.bin");
    auto fromFile = kind.make();
    fromFile->LoadFromFile(dir / "map.bin");
    EXPECT_EQ(contentsOf(*fromFile), copied);
    // The file holds exactly the bytes of the stream, with nothing added around them.
    EXPECT_EQ(test::readFile(dir / "map.bin"), memory.Bytes());

    // Copy from another map, and clearing.
    auto copy = kind.make();
    copy->Assign(*map);
    EXPECT_EQ(contentsOf(*copy), copied);
    // Assigning a map to itself must leave it alone. Clearing first would lose the pairs, and
    // adding them again would reverse a list that adds at its front.
    copy->Assign(*copy);
    EXPECT_EQ(contentsOf(*copy), copied);
    map->Clear();
    EXPECT_EQ(map->Count(), 0u);
    EXPECT_FALSE(map->Valid(map->First()));
    EXPECT_FALSE(map->Valid(map->Last()));
    // Clearing also forgets the kind of the keys, so the next key added can set a new one.
    EXPECT_EQ(map->KeyType(), vtNone);
  }
}

TEST(Maps, KindsAreFixedByTheFirstKeyAndDatum) {
  for (const MapKind& kind : kMaps) {
    auto map = kind.make();
    map->AddItemVal(Variable::Integer(1), Variable::Integer(10));
    map->AddItemVal(Variable::Integer(2), Variable());  // no value never fails
    try {
      map->AddItemVal(Variable::String("a"), Variable::Integer(1));
      ADD_FAILURE() << kind.name;
    } catch (const EMapError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(kind.name) + ": Key is wrong type for Map");
    }
    // The datum kind is still integer from the first pair; the pair without a value did not loosen
    // it.
    EXPECT_THROW(map->AddItemVal(Variable::Integer(3), Variable::String("x")), EMapError);
    EXPECT_THROW(map->PutDatumVal(map->First(), Variable::Boolean(true)), EMapError);
    // The refused additions must not leave a half-made pair behind.
    EXPECT_EQ(map->Count(), 2u);
  }
}

// Adding key 7 again passes through three strategies: at first the new pair is refused with an
// invalid position and "one" stays, ukReplace overwrites the datum, and ukExcept throws. Rows that
// accept duplicates are skipped.
TEST(Maps, UniqueKeyStrategies) {
  for (const MapKind& kind : kMaps) {
    if (!kind.uniqueKeys) continue;
    SCOPED_TRACE(kind.name);
    auto map = kind.make();
    TPosition first = map->AddItemVal(Variable::Integer(7), Variable::String("one"));
    EXPECT_FALSE(map->Valid(map->AddItemVal(Variable::Integer(7), Variable::String("two"))));
    EXPECT_EQ(map->DataByKey(Variable::Integer(7)).AsText(), "one");
    map->SetUniqueKeyStrategy(TUniqueKeyStrategy::ukReplace);
    TPosition again = map->AddItemVal(Variable::Integer(7), Variable::String("three"));
    EXPECT_TRUE(map->Valid(again));
    EXPECT_EQ(map->Count(), 1u);
    EXPECT_EQ(map->DataByKey(Variable::Integer(7)).AsText(), "three");
    // Replacing keeps the pair's position in the other kinds; for the hash map this is left open.
    if (kind.order != MapKind::Any) {
      EXPECT_EQ(again, first);
    }
    map->SetUniqueKeyStrategy(TUniqueKeyStrategy::ukExcept);
    try {
      map->AddItemVal(Variable::Integer(7), Variable::String("four"));
      ADD_FAILURE();
    } catch (const EMapError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(kind.name) + ": The key is already present");
    }
  }
}

TEST(Maps, TextKeysFollowAnsiAndCaseSensitive) {
  for (const MapKind& kind : kMaps) {
    SCOPED_TRACE(kind.name);
    auto map = kind.make();
    map->SetAnsi(false);
    map->SetCaseSensitive(false);
    map->AddItemVal(Variable::String("Key"), Variable::Integer(1));
    TPosition p = 0;
    EXPECT_TRUE(map->Find(Variable::String("KEY"), p));
    // Emptied before the setting changes, so that no key stored under the old comparison is
    // searched for with the new one.
    map->Clear();
    map->SetCaseSensitive(true);
    map->AddItemVal(Variable::String("Key"), Variable::Integer(1));
    EXPECT_FALSE(map->Find(Variable::String("KEY"), p));
    // A function of the caller's own is kept; a built-in one makes the choice automatic again.
    map->SetCompareFunction([](const Variable&, const Variable&) { return int32_t{0}; });
    EXPECT_FALSE(IsBuiltInCompare(map->CompareFunction()));
    map->SetCompareFunction(nullptr);
    // With Ansi off and case sensitivity on, the automatic choice is the ordinal comparison.
    EXPECT_EQ(map->CompareFunction(), &CompareOrdinal);
  }
}

TEST(Maps, HashMapCapacities) {
  // The exponent is log2 + 0.5, rounded: 24 gives 5.08, so 32, and 100 gives 7.14, so 128. 16
  // gives 4.5, which rounds to the even 4 and stays 16; 3 would give 4 and is raised to the
  // minimum of 16.
  EXPECT_EQ(THashMap(24).GetCapacity(), 32);
  EXPECT_EQ(THashMap(16).GetCapacity(), 16);
  EXPECT_EQ(THashMap(100).GetCapacity(), 128);
  EXPECT_EQ(THashMap(3).GetCapacity(), 16);
  EXPECT_EQ(THashMap::CapacityFor(32), 64);  // log2 + 0.5 = 5.5 rounds to even
  THashMap map;
  for (int32_t i = 0; i < 16; ++i) map.AddItemVal(Variable::Integer(i), Variable::Integer(i));
  EXPECT_EQ(map.GetCapacity(), 16);
  // Sixteen pairs fit a capacity of 16; the seventeenth doubles it, and the loop below shows that
  // the earlier keys are still found in the larger table.
  map.AddItemVal(Variable::Integer(16), Variable::Integer(16));
  EXPECT_EQ(map.GetCapacity(), 32);
  for (int32_t i = 0; i <= 16; ++i) EXPECT_EQ(map.DataByKey(Variable::Integer(i)).AsInteger(), i);
  EXPECT_GT(map.GetEfficiency(), 0);
  EXPECT_LE(map.GetEfficiency(), 100);
}

TEST(Maps, HashMapLastAndPrevAcrossBuckets) {
  // Keys that all fall into bucket 0 of 16.
  std::vector<int32_t> bucket0;
  for (int32_t k = 0; bucket0.size() < 3; ++k) {
    // Masking with 15 picks the bucket only while the capacity is 16; three keys are too few to
    // make the table grow and spread them.
    if ((HashLocale(Variable::Integer(k)) & 15) == 0) bucket0.push_back(k);
  }
  THashMap map;
  for (int32_t k : bucket0) map.AddItemVal(Variable::Integer(k), Variable::Integer(k));
  TPosition last = map.Last();
  ASSERT_TRUE(map.Valid(last));
  EXPECT_EQ(map.Keys(last).AsInteger(), bucket0.front());  // added first, so last of the chain
  EXPECT_FALSE(map.Valid(map.Next(last)));
  // The three pairs share one chain, and 6 equals 1 + 2 + 3, their places in it, so the figure is
  // 50.
  EXPECT_EQ(map.GetEfficiency(), 3 * 100 / 6);
}

TEST(Maps, HashMapSpreadsTextKeysAndFindsThemAsTheirRowCompares) {
  // Numbered and reordered names: their 2-byte units add up alike, which put them into few
  // chains.
  THashMap spread;
  char text[32];
  for (int i = 0; i < 20000; ++i) {
    // Even numbers give names like "key0000002", odd ones "0000001key", so the two forms use the
    // same letters in different places.
    std::snprintf(text, sizeof text, i % 2 == 0 ? "key%07d" : "%07dkey", i);
    spread.AddItemVal(Variable::String(text), Variable::Integer(i));
  }
  EXPECT_GE(spread.GetEfficiency(), 50);
  // The step is odd, so the lookups alternate between the two forms of name.
  for (int i = 0; i < 20000; i += 997) {
    std::snprintf(text, sizeof text, i % 2 == 0 ? "key%07d" : "%07dkey", i);
    EXPECT_EQ(spread.DataByKey(Variable::String(text)).AsInteger(), i) << text;
  }

  // Two keys that compare equal must also hash alike, or the asked key would be looked for in
  // another bucket and missed. The pairs beyond ASCII match only with Ansi on and case ignored.
  struct Case {
    bool ansi, caseSensitive;
    const char* stored;
    const char* asked;
    bool found;
  };
  const Case cases[] = {
      {false, false, "Key", "KEY", true}, {false, false, "\xC3\xA4x", "\xC3\x84X", false},
      {true, false, "Key", "kEY", true},  {true, false, "\xC3\xA4x", "\xC3\x84X", true},
      {false, true, "Key", "KEY", false}, {true, true, "Key", "KEY", false},
      {true, true, "Key", "Key", true},
  };
  for (const Case& c : cases) {
    THashMap map;
    map.SetAnsi(c.ansi);
    map.SetCaseSensitive(c.caseSensitive);
    // Enough keys for a few doublings, so the asked key's bucket is not the only one.
    for (int i = 0; i < 100; ++i) {
      // With the stored key there are 101 pairs, so the capacity goes from 16 through 32 and 64 to
      // 128.
      map.AddItemVal(Variable::String("other" + std::to_string(i)), Variable::Integer(i));
    }
    map.AddItemVal(Variable::String(c.stored), Variable::Integer(-1));
    TPosition p = 0;
    EXPECT_EQ(map.Find(Variable::String(c.asked), p), c.found)
        << c.ansi << c.caseSensitive << " " << c.stored << " " << c.asked;
  }
}

TEST(Maps, TreeMapOrdersByHashFirst) {
  TTreeMap map;
  for (int32_t k : {1, 2, 3}) map.AddItemVal(Variable::Integer(k), Variable::Integer(k));
  std::vector<int32_t> order;
  for (TPosition p = map.First(); map.Valid(p); p = map.Next(p))
    order.push_back(map.Keys(p).AsInteger());
  // Iteration follows the hash values, so these three keys come out in descending order; a
  // different hash function could change this expectation.
  EXPECT_EQ(order, (std::vector<int32_t>{3, 2, 1}));
}

TEST(Maps, TreeEfficiency) {
  TAVLMap empty;
  EXPECT_EQ(empty.GetEfficiency(), 100);
  TAVLMap one;
  one.AddItemVal(Variable::Integer(1), Variable::Integer(1));
  // A lone root has depth 0, so the formula below would divide by zero; one pair counts as 100, as
  // an empty tree does.
  EXPECT_EQ(one.GetEfficiency(), 100);
  TAVLMap full;
  for (int32_t k = 1; k <= 7; ++k) full.AddItemVal(Variable::Integer(k), Variable::Integer(k));
  // A perfect tree of 7: depths sum to 10; 100 * 7 * log2(7 / 4) / 10 = 56.5...
  EXPECT_EQ(full.GetEfficiency(), 57);
}

TEST(Maps, BalancedTreesStayShallowOnSortedInput) {
  for (const MapKind& kind : kMaps) {
    std::string name = kind.name;
    if (name != "TAVLMap" && name != "TTreapMap" && name != "TSplayMap") continue;
    auto map = kind.make();
    // Ascending keys are the hard case: a search tree that never rebalances would turn them into
    // one chain of 20000 nodes.
    for (int32_t k = 0; k < 20000; ++k) map->AddItemVal(Variable::Integer(k), Variable::Integer(k));
    for (int32_t k = 0; k < 20000; k += 3) map->DeleteByKey(Variable::Integer(k));
    int32_t expected = 1;
    for (TPosition p = map->First(); map->Valid(p); p = map->Next(p)) {
      // Multiples of 3 were deleted, and no two of them are neighbours, so a single step is enough
      // to skip one.
      if (expected % 3 == 0) ++expected;
      ASSERT_EQ(map->Keys(p).AsInteger(), expected) << name;
      ++expected;
    }
    // The deleted keys run from 0 to 19998 in steps of 3, which makes 6667.
    EXPECT_EQ(map->Count(), 20000u - 6667u) << name;
  }
}

TEST(Maps, ListMapAddsAtTheFrontOrBack) {
  TListMap map;
  map.AddItemVal(Variable::Integer(1), Variable::Integer(1));
  map.AddItemVal(Variable::Integer(2), Variable::Integer(2));
  EXPECT_EQ(map.Keys(map.First()).AsInteger(), 2);
  // The switch affects later additions only; the list now reads 2, 1 and then the second 1 at the
  // back.
  map.AddAtFront = false;
  map.AddItemVal(Variable::Integer(1), Variable::Integer(3));  // duplicates are accepted
  EXPECT_EQ(map.Keys(map.Last()).AsInteger(), 1);
  // Find stops at the first match from the front, the older pair with datum 1. FindNext goes on
  // from p and moves it, until it returns false.
  TPosition p = 0;
  ASSERT_TRUE(map.Find(Variable::Integer(1), p));
  EXPECT_EQ(map.Data(p).AsInteger(), 1);
  ASSERT_TRUE(map.FindNext(Variable::Integer(1), p));
  EXPECT_EQ(map.Data(p).AsInteger(), 3);
  EXPECT_FALSE(map.FindNext(Variable::Integer(1), p));
  // Only the key changes; the pair keeps its place at the front.
  map.PutKeyVal(map.First(), Variable::Integer(9));
  EXPECT_EQ(map.Keys(map.First()).AsInteger(), 9);
}

TEST(Maps, HatMapSortingAndFlags) {
  THATMap map;
  EXPECT_TRUE(map.AcceptDuplicateKeys());
  EXPECT_FALSE(map.Sorted());
  std::vector<int32_t> keys(50);
  std::iota(keys.begin(), keys.end(), 0);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(3));
  for (int32_t k : keys) map.AddItemVal(Variable::Integer(k), Variable::Integer(-k));
  EXPECT_EQ(map.Keys(0).AsInteger(), keys[0]);  // appended in order
  // Refusing duplicates needs ordered keys, so this call also turns sorting on and sorts the 50
  // pairs already there.
  map.SetAcceptDuplicateKeys(false);
  EXPECT_TRUE(map.Sorted());
  for (int32_t i = 0; i < 50; ++i) EXPECT_EQ(map.Keys(static_cast<TPosition>(i)).AsInteger(), i);
  map.Reverse(false);  // only when not sorted
  EXPECT_EQ(map.Keys(0).AsInteger(), 0);
  map.SetSorted(false);
  // The two flags are tied in the other direction too: giving up sorting allows duplicates again.
  EXPECT_TRUE(map.AcceptDuplicateKeys());
  // With true the pairs are turned round and the map reports itself sorted, now with key 49 first.
  map.Reverse(true);
  EXPECT_TRUE(map.Sorted());
  EXPECT_EQ(map.Keys(0).AsInteger(), 49);
  EXPECT_FALSE(map.Valid(50));
  // An index past the end yields a Variable without a value instead of an exception.
  EXPECT_EQ(map.Keys(50).VType, vtNone);
  EXPECT_EQ(map.GetCapacity(), 64);
}

TEST(Maps, EmptyStreamIsFifteenBytesAndKeepsItemsWhenLoaded) {
  TArrayMap empty;
  TMemoryStream memory;
  empty.SaveToStream(memory);
  // The length is given because the text contains zero bytes. The literal is split before the A,
  // which is a hex digit and would otherwise be read as part of the escape in front of it.
  const std::string expected{
      "\x0B\x04\x00\x00\x00T\x00M\x00"
      "A\x00P\x00\x01\x00",
      15};
  EXPECT_EQ(memory.Bytes(), expected);
  TArrayMap full;
  full.AddItemVal(Variable::Integer(1), Variable::Integer(1));
  memory.SetPosition(0);
  full.LoadFromStream(memory);
  // Loading an empty map's stream leaves the pair in place, unlike Assign, which replaces the
  // contents.
  EXPECT_EQ(full.Count(), 1u);

  // Differs from the valid stream in one letter, so the length and layout pass and only the text
  // itself can be refused.
  TMemoryStream wrong(
      std::string("\x0B\x04\x00\x00\x00T\x00M\x00"
                  "A\x00X\x00\x01\x00",
                  15));
  try {
    full.LoadFromStream(wrong);
    FAIL();
  } catch (const EMapError& e) {
    EXPECT_STREQ(e.what(), "TArrayMap: Wrong kind of stream");
  }
  TMemoryStream notAString(std::string("\x05\x01\x00\x00\x00", 5));
  EXPECT_THROW(full.LoadFromStream(notAString), EMapError);
  TMemoryStream nothing;
  EXPECT_THROW(full.LoadFromStream(nothing), EMapError);
  // The three refused streams have not cost the map its pair.
  EXPECT_EQ(full.Count(), 1u);
}

TEST(Maps, StringListsBothWays) {
  TAVLMap map;
  auto object = std::make_shared<TStringList>();
  map.AddItemVal(Variable::String("b"), Variable::Object(object));
  // A null object still has the object kind, so it is accepted beside the real one.
  map.AddItemVal(Variable::String("a"), Variable::Object(nullptr));
  TStringList list;
  list.Assign(map);
  ASSERT_EQ(list.Count(), 2u);
  // The list takes the map's iteration order, so "a" comes first although it was added second.
  EXPECT_EQ(list.Strings(0), "a");
  EXPECT_EQ(list.Strings(1), "b");
  TListMap back;
  back.Assign(list);
  EXPECT_EQ(back.Count(), 2u);
  EXPECT_EQ(back.DataByKey(Variable::String("b")).VType, vtObject);

  TArrayMap texts;
  texts.AddItemVal(Variable::Integer(1), Variable::String("not carried"));
  list.Assign(texts);
  // The list's earlier strings are replaced and the integer key becomes text. Only objects travel
  // along as data, so the string datum is dropped.
  EXPECT_EQ(list.Strings(0), "1");
  EXPECT_EQ(list.Objects(0).VType, vtNone);
  // A bare TPersistent offers nothing that can be turned into pairs, so the assignment fails with
  // a conversion error.
  EXPECT_THROW(map.Assign(TPersistent()), EConvertError);
}

TEST(Maps, MapsAsDataStreamAsPersistentObjects) {
  auto inner = std::make_shared<THashMap>();
  inner->AddItemVal(Variable::String("x"), Variable::Int64(5));
  TTreapMap outer;
  // Adding by reference keeps the very object in the map, which the identity check at the end of
  // this test depends on.
  outer.AddItemRef(Variable::Integer(1), Variable::Object(inner));
  TMemoryStream memory;
  outer.SaveToStream(memory);
  memory.SetPosition(0);
  TTreapMap loaded;
  loaded.LoadFromStream(memory);
  // The cast succeeds only if the stream brought back the datum's own class, not just some object;
  // the checks below show a new object with equal contents.
  auto got = std::dynamic_pointer_cast<THashMap>(loaded.DataByKey(Variable::Integer(1)).AsObject());
  ASSERT_TRUE(got);
  EXPECT_NE(got, inner);
  EXPECT_EQ(got->DataByKey(Variable::String("x")).AsInt64(), 5);

  // A copy made by value is independent of the original object.
  TPosition p = outer.First();
  Variable copy;
  outer.GetDatumVal(p, copy);
  EXPECT_NE(copy.AsObject(), inner);
  Variable ref;
  outer.GetDatumRef(p, ref);
  EXPECT_EQ(ref.AsObject(), inner);
}

TEST(Maps, ClipboardKeepsOneFormatAtATime) {
  // Format names ignore case: the lower-case spelling returns the number already registered, and
  // the name keeps its first spelling.
  EXPECT_EQ(TClipboard::RegisterFormat("nimbrel map"), CF_MAP());
  EXPECT_EQ(TClipboard::FormatName(CF_MAP()), "Nimbrel Map");
  Clipboard().SetAsHandle(TClipboard::RegisterFormat("Other"), "x");
  THashMap map;
  map.AddItemVal(Variable::Integer(1), Variable::Integer(1));
  map.LoadFromClipboard();  // no map on the clipboard: nothing changes
  EXPECT_EQ(map.Count(), 1u);
  Clipboard().Assign(map);
  EXPECT_TRUE(Clipboard().HasFormat(CF_MAP()));
  // Assigning the map removes the other format along with its data.
  EXPECT_FALSE(Clipboard().HasFormat(TClipboard::RegisterFormat("Other")));
}

}  // namespace
}  // namespace nimbrel
