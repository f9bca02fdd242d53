/*
 * Holds the map behaviour that does not depend on how items are stored: settings, kind checks,
 * copying, access by position, and transfer to streams, files, the clipboard and other objects. It
 * reaches the storage through virtual methods such as Find, First, Next, KeyAt and AddItem, which
 * the concrete maps supply. Additions pass through AddChecked, which checks and copies before
 * AddItem stores. Files and the clipboard both use the form written by SaveToStream and read by
 * LoadFromStream. Class registration runs at program start and again, without effect, from each
 * constructor.
 */
#include "containers/Maps.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "containers/BStream.h"
#include "platform/atomic_file.h"

namespace nimbrel {

// ---- class registration and the clipboard format ----

namespace {

template <typename T>
std::shared_ptr<TObject> makeObject() {
  return std::make_shared<T>();
}

}  // namespace

#define NIMBREL_MAP_CLASS(cls, parentClass, factory)                          \
  const TClassInfo& cls::StaticClass() {                                      \
    static const TClassInfo info{#cls, &parentClass::StaticClass(), factory}; \
    return info;                                                              \
  }

// A null factory means the class cannot be created through its class info; TMap and TAbstractTree
// have pure virtual methods, so no object of them can exist.
NIMBREL_MAP_CLASS(TMap, TPersistent, nullptr)
NIMBREL_MAP_CLASS(TListMap, TMap, makeObject<TListMap>)
NIMBREL_MAP_CLASS(TArrayMap, TMap, makeObject<TArrayMap>)
NIMBREL_MAP_CLASS(THATMap, TMap, makeObject<THATMap>)
NIMBREL_MAP_CLASS(THashMap, TMap, makeObject<THashMap>)
NIMBREL_MAP_CLASS(TAbstractTree, TMap, nullptr)
NIMBREL_MAP_CLASS(TTreeMap, TAbstractTree, makeObject<TTreeMap>)
NIMBREL_MAP_CLASS(TTreapMap, TAbstractTree, makeObject<TTreapMap>)
NIMBREL_MAP_CLASS(TSplayMap, TAbstractTree, makeObject<TSplayMap>)
NIMBREL_MAP_CLASS(TAVLMap, TAbstractTree, makeObject<TAVLMap>)
NIMBREL_MAP_CLASS(TPStack, TObject, nullptr)

void RegisterMapClasses() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it has finished, so no caller goes on
  // with a half-filled registry.
  std::call_once(once, [] {
    for (const TClassInfo* cls :
         {&TObject::StaticClass(), &TPersistent::StaticClass(), &TComponent::StaticClass(),
          &TStringList::StaticClass(), &TMemoryStream::StaticClass(), &TMap::StaticClass(),
          &TListMap::StaticClass(), &TArrayMap::StaticClass(), &THATMap::StaticClass(),
          &THashMap::StaticClass(), &TAbstractTree::StaticClass(), &TTreeMap::StaticClass(),
          &TTreapMap::StaticClass(), &TSplayMap::StaticClass(), &TAVLMap::StaticClass()}) {
      RegisterClass(*cls);
    }
  });
}

uint32_t CF_MAP() {
  static const uint32_t format = TClipboard::RegisterFormat("Nimbrel Map");
  return format;
}

namespace {

// The map classes and the clipboard format are registered when the program starts.
[[maybe_unused]] const bool registeredAtStart = [] {
  RegisterMapClasses();
  CF_MAP();
  return true;
}();

}  // namespace

// ---- TMap ----

TMap::TMap() {
  // A map that is itself a static object may be built before registeredAtStart is initialised, so
  // the constructor does not rely on it.
  RegisterMapClasses();
  PickFunctions();
}

TMap::~TMap() = default;

// Replaces only the functions still marked automatic, so a custom comparison or hash survives
// later changes of the Ansi and CaseSensitive settings. The constructor needs this call because
// both pointers start out null.
void TMap::PickFunctions() {
  if (autoCompare_) compare_ = CompareFunctionFor(ansi_, caseSensitive_);
  if (autoHash_) hash_ = HashFunctionFor(ansi_, caseSensitive_);
}

void TMap::SetAcceptDuplicateKeys(bool /*value*/) {}
void TMap::SetCapacity(int32_t /*value*/) {}
int32_t TMap::GetEfficiency() const { return 100; }

void TMap::SetAnsi(bool value) {
  ansi_ = value;
  PickFunctions();
}

void TMap::SetCaseSensitive(bool value) {
  caseSensitive_ = value;
  PickFunctions();
}

// Passing a built-in function does not pin that function: on a case-sensitive map, passing a
// built-in case-insensitive one still leaves the comparison that the settings pick.
void TMap::SetCompareFunction(TCompareFunction f) {
  autoCompare_ = f == nullptr || IsBuiltInCompare(f);
  if (autoCompare_) {
    PickFunctions();
  } else {
    compare_ = f;
  }
}

void TMap::SetHashFunction(THashFunction f) {
  autoHash_ = f == nullptr || IsBuiltInHash(f);
  if (autoHash_) {
    PickFunctions();
  } else {
    hash_ = f;
  }
}

void TMap::Fail(std::string_view text) const { throw EMapError(ClassMessage(ClassName(), text)); }

// vtNone matches on either side: an empty key is accepted at any time, and any kind is accepted
// until one is fixed. Once an integer key has fixed the kind, an object key fails.
void TMap::CheckKey(const Variable& key) const {
  if (key.VType != vtNone && keyType_ != vtNone && key.VType != keyType_) {
    Fail("Key is wrong type for Map");
  }
}

void TMap::CheckDatum(const Variable& datum) const {
  if (datum.VType != vtNone && datumType_ != vtNone && datum.VType != datumType_) {
    Fail("Datum is wrong type for Map");
  }
}

// Lets the next key and datum that are not empty fix the kinds anew.
void TMap::ResetTypes() {
  keyType_ = vtNone;
  datumType_ = vtNone;
}

// Both checks come before any copy or change, so a datum of the wrong kind leaves the key kind
// unfixed too. An empty key or datum leaves its kind open for a later item to fix.
TPosition TMap::AddChecked(const Variable& key, const Variable& datum, bool copy) {
  CheckKey(key);
  CheckDatum(datum);
  Variable k = copy ? CopyVariable(key) : key;
  Variable d = copy ? CopyVariable(datum) : datum;
  if (keyType_ == vtNone) keyType_ = key.VType;
  if (datumType_ == vtNone) datumType_ = datum.VType;
  return AddItem(std::move(k), std::move(d));
}

TPosition TMap::AddItemVal(const Variable& key, const Variable& datum) {
  return AddChecked(key, datum, true);
}

TPosition TMap::AddItemRef(const Variable& key, const Variable& datum) {
  return AddChecked(key, datum, false);
}

// ukReplace changes only the datum and keeps the stored key. ukExcept leaves the switch for Fail,
// which does not return, so the function needs no result after it.
TPosition TMap::AddExisting(TPosition position, Variable datum) {
  switch (uniqueKeyStrategy_) {
    case TUniqueKeyStrategy::ukIgnore:
      return InvalidPosition();
    case TUniqueKeyStrategy::ukReplace:
      DatumAt(position) = std::move(datum);
      return position;
    case TUniqueKeyStrategy::ukExcept:
      break;
  }
  Fail("The key is already present");
}

void TMap::DeleteByKey(const Variable& key) {
  TPosition p = 0;
  if (Find(key, p)) Delete(p);
}

void TMap::DeleteByDatum(const Variable& datum) {
  TPosition p = IndexOfDatum(datum);
  if (Valid(p)) Delete(p);
}

// Each entry removes at most one item, so a key has to be listed once for each duplicate that
// should go.
void TMap::DeleteByKeys(std::span<const Variable> keys) {
  for (const Variable& k : keys) DeleteByKey(k);
}

void TMap::DeleteByData(std::span<const Variable> data) {
  for (const Variable& d : data) DeleteByDatum(d);
}

void TMap::GetKeyRef(TPosition position, Variable& key) const {
  key = Valid(position) ? KeyAt(position) : Variable();
}
void TMap::GetKeyVal(TPosition position, Variable& key) const {
  key = Valid(position) ? CopyVariable(KeyAt(position)) : Variable();
}
void TMap::GetDatumRef(TPosition position, Variable& datum) const {
  datum = Valid(position) ? DatumAt(position) : Variable();
}
void TMap::GetDatumVal(TPosition position, Variable& datum) const {
  datum = Valid(position) ? CopyVariable(DatumAt(position)) : Variable();
}

Variable TMap::Keys(TPosition position) const {
  Variable v;
  GetKeyRef(position, v);
  return v;
}

Variable TMap::Data(TPosition position) const {
  Variable v;
  GetDatumRef(position, v);
  return v;
}

// Does nothing, without an error, where keys are not replaceable. In a tree, hash table or sorted
// array the key decides where the item sits, so overwriting it in place would hide the item from
// searches.
void TMap::PutKeyRef(TPosition position, const Variable& key) {
  if (!KeysReplaceable() || !Valid(position)) return;
  CheckKey(key);
  KeyAt(position) = key;
}

void TMap::PutKeyVal(TPosition position, const Variable& key) {
  if (!KeysReplaceable() || !Valid(position)) return;
  CheckKey(key);
  KeyAt(position) = CopyVariable(key);
}

void TMap::PutDatumRef(TPosition position, const Variable& datum) {
  if (!Valid(position)) return;
  CheckDatum(datum);
  DatumAt(position) = datum;
}

void TMap::PutDatumVal(TPosition position, const Variable& datum) {
  if (!Valid(position)) return;
  CheckDatum(datum);
  DatumAt(position) = CopyVariable(datum);
}

TPosition TMap::IndexOfKey(const Variable& key) {
  TPosition p = 0;
  return Find(key, p) ? p : InvalidPosition();
}

// A linear scan in iteration order. Data are compared with the function used for keys, so the
// CaseSensitive setting or a custom comparison governs this match as well.
TPosition TMap::IndexOfDatum(const Variable& datum) {
  for (TPosition p = First(); Valid(p); p = Next(p)) {
    if (Compare(DatumAt(p), datum) == 0) return p;
  }
  return InvalidPosition();
}

// An absent key and a stored empty datum give the same result; use Find to tell them apart.
void TMap::GetDatumRefByKey(const Variable& key, Variable& datum) {
  TPosition p = 0;
  datum = Find(key, p) ? DatumAt(p) : Variable();
}

Variable TMap::DataByKey(const Variable& key) {
  Variable v;
  GetDatumRefByKey(key, v);
  return v;
}

void TMap::AddItems(std::span<const Variable> keys, std::span<const Variable> data) {
  // Checked before the first addition, so a short data span adds nothing. Surplus data are
  // ignored.
  if (data.size() < keys.size()) throw std::invalid_argument("AddItems: fewer data than keys");
  for (size_t i = 0; i < keys.size(); ++i) AddItemVal(keys[i], data[i]);
}

// No item count is written; the list end marks where the pairs stop, and LoadFromStream reads
// until it meets that.
void TMap::SaveToStream(TStream& stream) {
  TVariableStream vs(stream);
  vs.WriteString("TMAP");
  vs.WriteListBegin();
  for (TPosition p = First(); Valid(p); p = Next(p)) {
    vs.WriteListBegin();
    vs.WriteVariable(KeyAt(p));
    vs.WriteVariable(DatumAt(p));
    vs.WriteListEnd();
  }
  vs.WriteListEnd();
}

void TMap::LoadFromStream(TStream& stream) {
  TVariableStream vs(stream);
  // The order of the tests matters: the tag is peeked only if bytes remain, and the string read
  // only if the tag says there is one. An empty stream or another kind of value thus ends in Fail.
  if (vs.Remaining() == 0 || vs.PeekTag() != tagString || vs.ReadString() != "TMAP") {
    Fail("Wrong kind of stream");
  }
  vs.ReadListBegin();
  // An empty list in the stream leaves the present items alone. Otherwise they are gone before the
  // first pair is read, so an error further on leaves just the pairs added up to then.
  if (!vs.EndOfList()) Clear();
  // The values just read belong to nobody else, so the map takes ownership whatever its setting
  // was before; Assign will then copy values into this map.
  SetOwnsItems(true);
  while (!vs.EndOfList()) {
    vs.ReadListBegin();
    Variable key = vs.ReadVariable();
    Variable datum = vs.ReadVariable();
    vs.ReadListEnd();
    AddItemRef(key, datum);  // the values read are the map's own already
  }
  vs.ReadListEnd();
}

void TMap::SaveToFile(const std::filesystem::path& fileName) {
  TMemoryStream memory;
  {
    // The inner scope matters: the buffered stream writes its last pending bytes to memory in its
    // destructor, which must run before memory.Bytes() is read below.
    TBufferedStream buffered(memory, 16384);
    SaveToStream(buffered);
  }
  // The file is touched only after the whole map has been serialised in memory, so an exception
  // while saving the items leaves an existing file as it was.
  if (std::error_code ec = platform::writeFileAtomically(fileName, memory.Bytes())) {
    throw EWriteError("Cannot create file \"" + fileName.string() + "\". " + ec.message());
  }
}

void TMap::LoadFromFile(const std::filesystem::path& fileName) {
  TFileStream file(fileName, TFileStream::Mode::fmOpenRead);
  // Refers to file without owning it, so it is declared after it and destroyed before it.
  TBufferedStream buffered(file, 16384);
  LoadFromStream(buffered);
}

void TMap::SaveToClipboard() {
  TMemoryStream memory;
  SaveToStream(memory);
  Clipboard().SetAsHandle(CF_MAP(), memory.Bytes());
}

void TMap::LoadFromClipboard() {
  std::optional<std::string> bytes = Clipboard().GetAsHandle(CF_MAP());
  // Without data in the map format the map keeps its items.
  if (!bytes) return;
  TMemoryStream memory(std::move(*bytes));
  LoadFromStream(memory);
}

void TMap::Assign(const TPersistent& source) {
  // Without this test Clear would empty the source before it is read.
  if (&source == this) return;
  if (const auto* other = dynamic_cast<const TMap*>(&source)) {
    Clear();
    auto& from = const_cast<TMap&>(*other);  // iteration moves the source's current position
    for (TPosition p = from.First(); from.Valid(p); p = from.Next(p)) {
      // A map that owns its items takes copies; one that does not shares the values behind
      // pointers with the source. The setting of the destination decides, not that of the source.
      if (OwnsItems()) {
        AddItemVal(from.KeyAt(p), from.DatumAt(p));
      } else {
        AddItemRef(from.KeyAt(p), from.DatumAt(p));
      }
    }
    return;
  }
  if (const auto* list = dynamic_cast<const TStringList*>(&source)) {
    Clear();
    for (size_t i = 0; i < list->Count(); ++i) {
      AddItemVal(Variable::String(list->Strings(i)), list->Objects(i));
    }
    return;
  }
  if (dynamic_cast<const TClipboard*>(&source) != nullptr) {
    LoadFromClipboard();
    return;
  }
  TPersistent::Assign(source);
}

void TMap::AssignTo(TPersistent& dest) const {
  if (auto* list = dynamic_cast<TStringList*>(&dest)) {
    list->Clear();
    auto& self = const_cast<TMap&>(*this);  // iteration moves the current position
    for (TPosition p = self.First(); self.Valid(p); p = self.Next(p)) {
      const Variable& datum = DatumAt(p);
      // Only integer and object data travel with the string; other kinds become the empty value,
      // and keys become text. Assigning the list back to a map therefore need not restore the
      // original.
      bool carried = datum.VType == vtInteger || datum.VType == vtObject;
      list->AddObject(VariableToString(KeyAt(p)), carried ? datum : Variable());
    }
    return;
  }
  if (dynamic_cast<TClipboard*>(&dest) != nullptr) {
    const_cast<TMap&>(*this).SaveToClipboard();
    return;
  }
  TPersistent::AssignTo(dest);
}

// Stores the map in the same form as SaveToStream. The callbacks capture this, so the map must
// outlive any use the filer makes of them.
void TMap::DefineProperties(TFiler& filer) {
  filer.DefineBinaryProperty(
      "Map", [this](TStream& s) { LoadFromStream(s); }, [this](TStream& s) { SaveToStream(s); },
      Count() > 0);
}

}  // namespace nimbrel
