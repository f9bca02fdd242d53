// maintenance.xml, the junk-file scan's default configuration, and its typed binding: one node
// class per element with a getter and a setter per attribute and a getter per child element;
// the list elements are collections with Count, an indexed item getter, Add and Insert.
//
// The program carries the built-in file as the resource RCDATA MAINTENANCEXML (data/pccleanup);
// the scan core writes it to ProgramTempFolder2 at every start and the junk-file options read it.
//
// Names are case-sensitive as the file spells them (lower-case "name", "description" and
// "absolutepath" beside "SubFolders", "Active", "Version"). Getters convert the attribute text as
// the platform's variants do: an integer is decimal text, a Boolean "True"/"False" (any case) or
// a number (non-zero is true); a missing or empty attribute reads as 0 or false. Text that does
// not convert raises std::invalid_argument. Setters write the value as attribute text ("True",
// "False", decimal). A binding holds a node of a document its caller owns and keeps alive.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace nimbrel {

//! The built-in maintenance.xml (the resource RCDATA MAINTENANCEXML), byte for byte.
std::string_view BuiltInMaintenanceXML();

//! A node of the binding. A binding of a missing element reads as empty values and ignores
//! writes.
class TXMLNodeBinding {
 public:
  explicit TXMLNodeBinding(pugi::xml_node node) : FNode(node) {}
  pugi::xml_node Node() const { return FNode; }

 protected:
  std::string Text(const char* attribute) const;
  int32_t Integer(const char* attribute) const;
  bool Boolean(const char* attribute) const;
  void SetText(const char* attribute, std::string_view value);
  void SetInteger(const char* attribute, int32_t value);
  void SetBoolean(const char* attribute, bool value);
  //! The first child element of that tag (an empty node when there is none).
  pugi::xml_node Child(const char* tag) const { return FNode.child(tag); }

 private:
  pugi::xml_node FNode;
};

//! A list element: the children of one item tag.
template <typename Item>
class TXMLNodeCollection : public TXMLNodeBinding {
 public:
  TXMLNodeCollection(pugi::xml_node node, const char* itemTag)
      : TXMLNodeBinding(node), FItemTag(itemTag) {}

  int32_t Count() const {
    int32_t n = 0;
    for (pugi::xml_node c = Node().child(FItemTag); c; c = c.next_sibling(FItemTag)) ++n;
    return n;
  }
  //! The index-th item; an empty binding (reading as empty values) for an index out of range.
  Item Get(int32_t index) const {
    int32_t n = 0;
    for (pugi::xml_node c = Node().child(FItemTag); c; c = c.next_sibling(FItemTag)) {
      if (n++ == index) return Item(c);
    }
    return Item(pugi::xml_node());
  }
  //! A new item at the end.
  Item Add() { return Item(Node().append_child(FItemTag)); }
  //! A new item before the index-th item (at the end when index is Count or more).
  Item Insert(int32_t index) {
    pugi::xml_node at = Get(index).Node();
    return Item(at ? Node().insert_child_before(FItemTag, at) : Node().append_child(FItemTag));
  }

 private:
  const char* FItemTag;
};

class TXMLSearchPathType : public TXMLNodeBinding {
 public:
  using TXMLNodeBinding::TXMLNodeBinding;
  std::string GetName() const { return Text("name"); }
  void SetName(std::string_view v) { SetText("name", v); }
  bool GetSubFolders() const { return Boolean("SubFolders"); }
  void SetSubFolders(bool v) { SetBoolean("SubFolders", v); }
  bool GetActive() const { return Boolean("Active"); }
  void SetActive(bool v) { SetBoolean("Active", v); }
  int32_t GetVersion() const { return Integer("Version"); }
  void SetVersion(int32_t v) { SetInteger("Version", v); }
};

class TXMLScanForFileType : public TXMLNodeBinding {
 public:
  using TXMLNodeBinding::TXMLNodeBinding;
  std::string GetName() const { return Text("name"); }
  void SetName(std::string_view v) { SetText("name", v); }
  std::string GetDescription() const { return Text("description"); }
  void SetDescription(std::string_view v) { SetText("description", v); }
  bool GetActive() const { return Boolean("Active"); }
  void SetActive(bool v) { SetBoolean("Active", v); }
  int32_t GetVersion() const { return Integer("Version"); }
  void SetVersion(int32_t v) { SetInteger("Version", v); }
};

//! FolderExclude and FolderInclude have the same attributes.
class TXMLFolderType : public TXMLNodeBinding {
 public:
  using TXMLNodeBinding::TXMLNodeBinding;
  std::string GetName() const { return Text("name"); }
  void SetName(std::string_view v) { SetText("name", v); }
  bool GetAbsolutepath() const { return Boolean("absolutepath"); }
  void SetAbsolutepath(bool v) { SetBoolean("absolutepath", v); }
  bool GetSubFolders() const { return Boolean("SubFolders"); }
  void SetSubFolders(bool v) { SetBoolean("SubFolders", v); }
  std::string GetDescription() const { return Text("description"); }
  void SetDescription(std::string_view v) { SetText("description", v); }
  bool GetActive() const { return Boolean("Active"); }
  void SetActive(bool v) { SetBoolean("Active", v); }
  int32_t GetVersion() const { return Integer("Version"); }
  void SetVersion(int32_t v) { SetInteger("Version", v); }
};
using TXMLFolderExcludeType = TXMLFolderType;
using TXMLFolderIncludeType = TXMLFolderType;

class TXMLSearchPathsType : public TXMLNodeCollection<TXMLSearchPathType> {
 public:
  explicit TXMLSearchPathsType(pugi::xml_node node) : TXMLNodeCollection(node, "SearchPath") {}
  TXMLSearchPathType SearchPath(int32_t index) const { return Get(index); }
};

class TXMLExtensionSearchListType : public TXMLNodeCollection<TXMLScanForFileType> {
 public:
  explicit TXMLExtensionSearchListType(pugi::xml_node node)
      : TXMLNodeCollection(node, "ScanForFile") {}
  TXMLScanForFileType ScanForFile(int32_t index) const { return Get(index); }
};
using TXMLExtensionExcludeListType = TXMLExtensionSearchListType;

class TXMLExcludedFoldersListType : public TXMLNodeCollection<TXMLFolderExcludeType> {
 public:
  explicit TXMLExcludedFoldersListType(pugi::xml_node node)
      : TXMLNodeCollection(node, "FolderExclude") {}
  TXMLFolderExcludeType FolderExclude(int32_t index) const { return Get(index); }
  bool GetExcludeGlobalUndo() const { return Boolean("ExcludeGlobalUndo"); }
  void SetExcludeGlobalUndo(bool v) { SetBoolean("ExcludeGlobalUndo", v); }
};

class TXMLIncludedFoldersListType : public TXMLNodeCollection<TXMLFolderIncludeType> {
 public:
  explicit TXMLIncludedFoldersListType(pugi::xml_node node)
      : TXMLNodeCollection(node, "FolderInclude") {}
  TXMLFolderIncludeType FolderInclude(int32_t index) const { return Get(index); }
};

class TXMLOlderThanType : public TXMLNodeBinding {
 public:
  using TXMLNodeBinding::TXMLNodeBinding;
  int32_t GetDays() const { return Integer("Days"); }
  void SetDays(int32_t v) { SetInteger("Days", v); }
};

class TXMLSkipAttributesType : public TXMLNodeBinding {
 public:
  using TXMLNodeBinding::TXMLNodeBinding;
  bool GetSkipReadOnly() const { return Boolean("SkipReadOnly"); }
  void SetSkipReadOnly(bool v) { SetBoolean("SkipReadOnly", v); }
  bool GetSkipSystem() const { return Boolean("SkipSystem"); }
  void SetSkipSystem(bool v) { SetBoolean("SkipSystem", v); }
};

class TXMLSkipInUseType : public TXMLNodeBinding {
 public:
  using TXMLNodeBinding::TXMLNodeBinding;
  bool GetInUseByAssocApp() const { return Boolean("InUseByAssocApp"); }
  void SetInUseByAssocApp(bool v) { SetBoolean("InUseByAssocApp", v); }
};

class TXMLTemporaryFoldersType : public TXMLNodeBinding {
 public:
  using TXMLNodeBinding::TXMLNodeBinding;
  bool GetFindInWindowsTemp() const { return Boolean("FindInWindowsTemp"); }
  void SetFindInWindowsTemp(bool v) { SetBoolean("FindInWindowsTemp", v); }
  bool GetFindEmptySubfoldersInTemp() const { return Boolean("FindEmptySubfoldersInTemp"); }
  void SetFindEmptySubfoldersInTemp(bool v) { SetBoolean("FindEmptySubfoldersInTemp", v); }
};

class TXMLFileConditionsType : public TXMLNodeBinding {
 public:
  using TXMLNodeBinding::TXMLNodeBinding;
  bool GetFindZeroLengthFiles() const { return Boolean("FindZeroLengthFiles"); }
  void SetFindZeroLengthFiles(bool v) { SetBoolean("FindZeroLengthFiles", v); }
  bool GetFindInPrefetchCacheFolders() const { return Boolean("FindInPrefetchCacheFolders"); }
  void SetFindInPrefetchCacheFolders(bool v) { SetBoolean("FindInPrefetchCacheFolders", v); }
};

class TXMLOptionsType : public TXMLNodeBinding {
 public:
  using TXMLNodeBinding::TXMLNodeBinding;
  TXMLOlderThanType OlderThan() const { return TXMLOlderThanType(Child("OlderThan")); }
  TXMLSkipAttributesType SkipAttributes() const {
    return TXMLSkipAttributesType(Child("SkipAttributes"));
  }
  TXMLSkipInUseType SkipInUse() const { return TXMLSkipInUseType(Child("SkipInUse")); }
  TXMLTemporaryFoldersType TemporaryFolders() const {
    return TXMLTemporaryFoldersType(Child("TemporaryFolders"));
  }
  TXMLFileConditionsType FileConditions() const {
    return TXMLFileConditionsType(Child("FileConditions"));
  }
};

class TXMLJunkFileToolType : public TXMLNodeBinding {
 public:
  using TXMLNodeBinding::TXMLNodeBinding;
  int32_t GetVersion() const { return Integer("Version"); }
  void SetVersion(int32_t v) { SetInteger("Version", v); }
  TXMLSearchPathsType SearchPaths() const { return TXMLSearchPathsType(Child("SearchPaths")); }
  TXMLExtensionSearchListType ExtensionSearchList() const {
    return TXMLExtensionSearchListType(Child("ExtensionSearchList"));
  }
  TXMLExtensionExcludeListType ExtensionExcludeList() const {
    return TXMLExtensionExcludeListType(Child("ExtensionExcludeList"));
  }
  TXMLExcludedFoldersListType ExcludedFoldersList() const {
    return TXMLExcludedFoldersListType(Child("ExcludedFoldersList"));
  }
  TXMLIncludedFoldersListType IncludedFoldersList() const {
    return TXMLIncludedFoldersListType(Child("IncludedFoldersList"));
  }
  TXMLOptionsType Options() const { return TXMLOptionsType(Child("Options")); }
};

class TXMLMaintenanceWizardType : public TXMLNodeBinding {
 public:
  using TXMLNodeBinding::TXMLNodeBinding;
  TXMLJunkFileToolType JunkFileTool() const { return TXMLJunkFileToolType(Child("JunkFileTool")); }
};

//! The root binding of a loaded document: its document element when that is a
//! "MaintenanceWizard" without a namespace; nullopt otherwise.
std::optional<TXMLMaintenanceWizardType> GetMaintenanceWizard(const pugi::xml_document& doc);

//! The XML error a document that does not parse raises (with pugixml's description and offset).
class EXMLDocError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! Parses maintenance.xml's bytes (a byte-order mark allowed) into doc; raises EXMLDocError when
//! they are not well-formed XML.
void LoadMaintenanceXML(pugi::xml_document& doc, std::string_view bytes);

}  // namespace nimbrel
