// The boot-time defragmenter's configuration: the file harrowick.cfg (drives and files to
// defragment at the next start or at every start) and the "harrowick" line of the Session
// Manager's BootExecute list that makes Windows start the boot-time program.
//
// harrowick.cfg is an INI text in UTF-16LE without a byte-order mark, lines ended by CR LF,
// written whole at every save (unless saving is held by BeginUpdate). The boot-time program
// itself is not part of this system: nothing here runs the BootExecute line.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace nimbrel {

//! How often, and in which lists, the boot-time program treats an entry: dotPermanent selects
//! the permanent lists (every start), every other value the single-instance lists (next start).
enum class TDefragObjectType : uint8_t { dotNone, dotAnalyzing, dotPermanent, dotSinglePass };

//! An INI document in memory, as harrowick.cfg holds one: sections in file order, each with its
//! lines in order. Section and key names compare case-insensitively and keep their case; names
//! and values are read without the blanks around them, as Windows reads profile strings. Lines
//! of a section that are not "key=value" are kept as they stand; lines before the first section
//! are dropped.
class TDefragIniDocument {
 public:
  //! Replaces the content with the lines of text (CR LF, LF or CR line ends).
  void SetText(std::string_view text);
  //! The whole document: "[section]" lines, then "key=value" lines, each ended by CR LF.
  std::string Text() const;

  bool SectionExists(std::string_view section) const;
  //! The value of the key, nullopt when the section or the key is missing.
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;
  //! The value, or defaultValue when it is missing.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view defaultValue) const;
  //! The value as a decimal integer, defaultValue when it is missing or not a number.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const;
  //! Sets the key's value (the section and the key are appended when missing). False when a name
  //! cannot be written: an empty section, a key that is empty or holds "=", or a name or value
  //! with a line break or a NUL.
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);
  //! Removes the key; false when it is not there.
  bool DeleteKey(std::string_view section, std::string_view key);
  //! The numbered entries of a list section ("Drive1", "Drive2", ... for the prefix "Drive"), by
  //! their number in ascending order; the first of two keys of one number counts.
  std::vector<std::pair<int32_t, std::string>> Entries(std::string_view section,
                                                       std::string_view prefix) const;

 private:
  struct Line {
    std::string key;  // empty for a line kept as it stands
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Line> lines;
  };
  const Section* FindSection(std::string_view name) const;
  Section* FindSection(std::string_view name);
  //! The section of that name, appended when missing.
  Section& AddSection(std::string_view name);

  std::vector<Section> fSections;
  //! The sections by name (case ignored): a file of many sections is read in linear time.
  std::unordered_map<std::string, size_t, platform::INameHash, platform::INameEqual> fSectionIndex;
};

//! The text of harrowick.cfg's bytes: UTF-16LE (a byte-order mark, when present, is dropped; an
//! odd last byte is ignored; unpaired surrogates become U+FFFD).
std::string DecodeDefragConfigBytes(std::string_view bytes);

class TtalvoDefragConfigObj {
 public:
  static constexpr std::string_view kFileName = "harrowick.cfg";
  //! The Session Manager key (HKEY_LOCAL_MACHINE) and its value.
  static constexpr std::string_view kSessionManagerKey =
      "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  static constexpr std::string_view kBootExecuteValue = "BootExecute";
  //! A BootExecute line belongs to the boot-time program when it begins with this (exact case).
  static constexpr std::string_view kProgramName = "harrowick";

  // Result texts of LastError.
  static constexpr std::string_view kSuccess = "Success";
  static constexpr std::string_view kPathNotSet = "Path should be set first";
  static constexpr std::string_view kPathNotValid = "Path is not valid.";
  static constexpr std::string_view kKeyNotFound = "Key was not found";
  static constexpr std::string_view kReadFailed = "Could not read key in Section";
  static constexpr std::string_view kWriteFailed = "Could not write Key in Section";
  static constexpr std::string_view kDeleteFailed = "Could not delete key in Section";

  //! Reads Active from BootExecute; no path and no file yet.
  TtalvoDefragConfigObj();
  ~TtalvoDefragConfigObj();
  TtalvoDefragConfigObj(const TtalvoDefragConfigObj&) = delete;
  TtalvoDefragConfigObj& operator=(const TtalvoDefragConfigObj&) = delete;

  //! The folder of harrowick.cfg, without a trailing backslash (empty before a valid SetPath).
  const std::string& GetPath() const { return FPath; }
  //! Sets the folder (a Windows path) and loads the file, or creates it with the new-file content
  //! when it is missing. A folder that does not exist leaves "Path is not valid." and no
  //! document. A file that cannot be opened exclusively, read or created raises
  //! std::runtime_error.
  void SetPath(std::string_view folder);

  //! Section General's keys ("1" or "0"); a missing key, or no path, reads false.
  bool GetEnabled();
  void SetEnabled(bool value);
  bool GetPerformLogging();
  void SetPerformLogging(bool value);
  bool GetDebug();
  void SetDebug(bool value);

  //! The drives of the list joined by ","; empty without a path. Entries within the list's count
  //! that are missing or blank are skipped and leave "Key was not found".
  std::string GetSelectedDrives(TDefragObjectType defragType);
  //! Replaces the list with the comma-separated drives (an empty piece is counted but not
  //! written; the last piece is trimmed).
  void SetSelectedDrives(TDefragObjectType defragType, std::string_view selectedDrives);
  //! Appends the files of the list to fileList (which is not cleared).
  void GetSelectedFiles(TDefragObjectType defragType, std::vector<std::string>& fileList);
  void SetSelectedFiles(TDefragObjectType defragType, const std::vector<std::string>& fileList);

  //! The BootExecute line is present (as read at creation, or as last set).
  bool GetActive() const { return FActive; }
  //! Adds the line "harrowick <system folder>" to BootExecute, or removes it. A BootExecute value
  //! that is not a multi-string is left alone. False when the registry was not changed as asked
  //! (the Session Manager key does not open, the value is of another type, the write fails).
  bool SetActive(bool value);

  //! Holds saving back; EndUpdate saves once.
  void BeginUpdate();
  void EndUpdate();
  bool Updating() const { return FUpdating; }

  const std::string& GetLastError() const { return LastError; }
  void SetLastError(std::string_view text) { LastError = text; }

  //! The in-memory document; nullptr before a valid SetPath.
  const TDefragIniDocument* IniFileObj() const { return fIniFileObj.get(); }
  //! The program's BootExecute line: "harrowick" + " " + the system folder without its trailing
  //! backslash.
  static std::string BootExecuteLine();

 private:
  //! Sets "Success"; without a document "Path should be set first" and false.
  bool StartOperation();
  bool ReadBool(std::string_view key);
  void WriteBool(std::string_view key, bool value);
  std::vector<std::string> ReadList(std::string_view section, std::string_view countKey,
                                    std::string_view prefix);
  void ClearList(std::string_view section, std::string_view countKey, std::string_view prefix);
  void Save();
  void SaveUnlessUpdating();
  std::string FilePath() const;

  std::string LastError;
  std::unique_ptr<TDefragIniDocument> fIniFileObj;
  bool FEnabled = false;
  bool FPerformLogging = false;
  bool FDebug = false;
  std::string FPath;
  bool FActive = false;
  bool FUpdating = false;
};

}  // namespace nimbrel
