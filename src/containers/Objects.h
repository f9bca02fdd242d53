// The object model the container library builds on: a root class with class information that
// can be looked up by name, persistent objects with named binary properties, components, string
// lists and an in-process clipboard keyed by registered format names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

class TObject;
class TVariableStream;
class TStream;

//! The base exception class of the library.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! A stream could not deliver or take the bytes asked for.
class EReadError : public Exception {
 public:
  using Exception::Exception;
};
class EWriteError : public Exception {
 public:
  using Exception::Exception;
};

//! "<ClassName>: <text>", the message form of the library's exceptions.
std::string ClassMessage(std::string_view className, std::string_view text);

using TObjectFactory = std::shared_ptr<TObject> (*)();
//! A stream hook ("MapSaveExtra" / "MapLoadExtra"): writes or reads a class's extra data.
using TStreamHook = void (*)(TObject& object, TVariableStream& stream);

//! What the program knows about a class: its name, its parent, how to make a bare instance and
//! the stream hooks it declares itself (null when it declares none).
struct TClassInfo {
  std::string name;
  const TClassInfo* parent = nullptr;
  TObjectFactory create = nullptr;
  TStreamHook mapSaveExtra = nullptr;
  TStreamHook mapLoadExtra = nullptr;

  bool InheritsFrom(const TClassInfo& other) const;
  //! The hook as this class sees it: its own, else the nearest ancestor's.
  TStreamHook FindSaveExtra() const;
  TStreamHook FindLoadExtra() const;
};

using TClass = const TClassInfo*;

//! The root class. Every class of the library reports its class information.
class TObject {
 public:
  virtual ~TObject() = default;
  virtual const TClassInfo& ClassType() const { return StaticClass(); }
  const std::string& ClassName() const { return ClassType().name; }
  bool InheritsFrom(const TClassInfo& cls) const { return ClassType().InheritsFrom(cls); }
  static const TClassInfo& StaticClass();
};

//! Declares StaticClass() and ClassType() of a class of the library.
#define NIMBREL_DECLARE_CLASS                                                       \
 public:                                                                            \
  const ::nimbrel::TClassInfo& ClassType() const override { return StaticClass(); } \
  static const ::nimbrel::TClassInfo& StaticClass();

//! The process-wide class registry: classes are resolved by name, never by a number.
void RegisterClass(const TClassInfo& cls);
//! The registered class of that name (compared without case); null when none.
const TClassInfo* FindClass(std::string_view name);

//! Collects the named binary properties an object stores.
class TFiler {
 public:
  using Reader = std::function<void(TStream&)>;
  using Writer = std::function<void(TStream&)>;
  virtual ~TFiler() = default;
  virtual void DefineBinaryProperty(const std::string& name, const Reader& read,
                                    const Writer& write, bool hasData) = 0;
};

//! An object that can be assigned from another and stores binary properties.
class TPersistent : public TObject {
  NIMBREL_DECLARE_CLASS
 public:
  //! Copies source into this object; raises "Cannot assign a <source> to a <this>" when this
  //! class does not know the source.
  virtual void Assign(const TPersistent& source);
  virtual void DefineProperties(TFiler& filer);

 protected:
  //! Copies this object into dest; the default raises the assignment error.
  virtual void AssignTo(TPersistent& dest) const;
};

class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

//! A named persistent object.
class TComponent : public TPersistent {
  NIMBREL_DECLARE_CLASS
 public:
  std::string Name;
};

//! A list of strings, each with an associated value (an object or an integer in the maps).
class TStringList : public TPersistent {
  NIMBREL_DECLARE_CLASS
 public:
  struct Item;
  TStringList();
  ~TStringList() override;
  void Clear();
  size_t Count() const;
  void Add(std::string text);
  //! Adds text with its associated value (a Variable; see Variables.h).
  void AddObject(std::string text, const struct Variable& object);
  const std::string& Strings(size_t index) const;
  const struct Variable& Objects(size_t index) const;

 private:
  std::vector<std::unique_ptr<Item>> items_;
};

//! The in-process clipboard: one store per process, keyed by registered format names. Holding
//! data under one format replaces all others, as emptying the clipboard before setting does.
class TClipboard : public TPersistent {
  NIMBREL_DECLARE_CLASS
 public:
  //! The format number of a name (registering it the first time); the same name gives the same
  //! number, compared without case.
  static uint32_t RegisterFormat(std::string_view name);
  static std::optional<std::string> FormatName(uint32_t format);

  void Clear();
  bool HasFormat(uint32_t format) const;
  //! Empties the clipboard and stores bytes under format.
  void SetAsHandle(uint32_t format, std::string bytes);
  //! A copy of the bytes under format; nullopt when it holds none.
  std::optional<std::string> GetAsHandle(uint32_t format) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<uint32_t, std::string>> data_;
};

//! The process's clipboard.
TClipboard& Clipboard();

}  // namespace nimbrel
