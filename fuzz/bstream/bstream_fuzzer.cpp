// The typed value stream read through a buffered stream: the first byte picks a small buffer
// size and a map class, the rest is loaded as a map stream and then read as loose values.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "containers/BStream.h"
#include "containers/Maps.h"

namespace {

std::unique_ptr<nimbrel::TMap> makeMap(unsigned which) {
  using namespace nimbrel;
  switch (which % 8) {
    case 0:
      return std::make_unique<TListMap>();
    case 1:
      return std::make_unique<TArrayMap>();
    case 2:
      return std::make_unique<THATMap>();
    case 3:
      return std::make_unique<THashMap>();
    case 4:
      return std::make_unique<TTreeMap>();
    case 5:
      return std::make_unique<TTreapMap>();
    case 6:
      return std::make_unique<TSplayMap>();
    default:
      return std::make_unique<TAVLMap>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  if (size == 0) return 0;
  const unsigned selector = data[0];
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  {
    TMemoryStream memory(bytes);
    TBufferedStream buffered(memory, 1 + (selector >> 3));
    auto map = makeMap(selector);
    try {
      map->LoadFromStream(buffered);
      // What was loaded can be walked, saved and loaded again.
      for (TPosition p = map->First(); map->Valid(p); p = map->Next(p))
        VariableToString(map->Keys(p));
      TMemoryStream again;
      map->SaveToStream(again);
      again.SetPosition(0);
      makeMap(selector + 1)->LoadFromStream(again);
    } catch (const Exception&) {
    }
  }
  {
    TMemoryStream memory(bytes);
    TVariableStream values(memory);
    try {
      while (memory.Remaining() > 0) VariableToString(values.ReadVariable());
    } catch (const Exception&) {
    }
  }
  return 0;
}
