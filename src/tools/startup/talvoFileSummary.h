// TtalvoFileSummary: the command line of a startup entry split into its program file and its
// parameters, with the facts of the file (version texts, language, MD5, size, icon, signer),
// each read from the machine's file when first asked for and then kept.
//
// Parsing (FullCommandLine's setter): environment variables expanded, "rundll32" wrappers and
// "res://" / "file:///" prefixes removed; a quoted program runs to its closing quote; otherwise
// a line holding "%SystemRoot%" splits at its first blank, else at the first of ".exe ",
// ".dll ", ".com ", ".bat ", ".cmd ", ".exe,", ".dll," (in that order of preference), else at
// " /". A file name without extension, or with FindLocation set, is looked for with the
// extensions .exe, .dll, .com, .bat, .cmd (in its own folder, or in the Windows folder, the
// system folder and the program's folder for a bare name). A name holding "://" is a link.
#pragma once

#include <string.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nimbrel {

//! While one lives on a thread, the existence of the program files that summaries look for on
//! that thread is asked of the file system once per path: a scan lists the machine as it is at
//! one moment, and many entries name the same program (svchost.exe above all). Nested memos use
//! the outermost one.
class TStartupFileExistenceMemo {
 public:
  TStartupFileExistenceMemo();
  ~TStartupFileExistenceMemo();
  TStartupFileExistenceMemo(const TStartupFileExistenceMemo&) = delete;
  TStartupFileExistenceMemo& operator=(const TStartupFileExistenceMemo&) = delete;

 private:
  bool owner_ = false;
};

//! FileExistsWithSysnative, through the thread's memo when one lives.
bool StartupFileExists(std::string_view path);

//! The place of the last a or b in text (npos when neither occurs).
inline size_t StartupLastOf(std::string_view text, char a, char b) {
  if (text.empty()) return std::string_view::npos;
  const char* begin = text.data();
  size_t from = 0;  // b is looked for only after the last a
  size_t found = std::string_view::npos;
  if (const void* at = ::memrchr(begin, a, text.size())) {
    found = static_cast<size_t>(static_cast<const char*>(at) - begin);
    from = found + 1;
  }
  if (const void* at = ::memrchr(begin + from, b, text.size() - from))
    found = static_cast<size_t>(static_cast<const char*>(at) - begin);
  return found;
}

//! A file's first icon as the bytes of an .ico file.
struct TFileIcon {
  std::string IcoBytes;
};

class TtalvoFileSummary {
 public:
  TtalvoFileSummary() = default;

  //! The file name, then a blank and the parameters when there are any.
  std::string FullCommandLine() const;
  //! What FullCommandLine puts between the file name and the parameters ("" without any).
  std::string_view ParamsSeparator() const { return FFileParams.empty() ? "" : " "; }
  //! Parses a command line (see the head of this file) and forgets the version texts and the
  //! icon; the MD5, the signer and the size are kept.
  void SetFullCommandLine(std::string_view commandLine);

  bool ExpandEnv() const { return FExpandEnv; }
  void SetExpandEnv(bool value) { FExpandEnv = value; }
  bool FindLocation() const { return FFindLocation; }
  void SetFindLocation(bool value) { FFindLocation = value; }
  bool UseUnknownStr() const { return FUseUnknownStr; }
  void SetUseUnknownStr(bool value) { FUseUnknownStr = value; }

  const std::string& FileName() const { return FFileName; }
  const std::string& FileParams() const { return FFileParams; }
  bool IsLink() const { return FIsLink; }
  //! Whether the program file existed when the command line was parsed (never for a link).
  bool FileExists() const { return FFileExists; }

  //! Sets ExpandEnv, parses the command line, then stores the version texts and the MD5 as
  //! given (a recreated entry shows stored facts without reading its file).
  void SetProperties(std::string_view fullCommandLine, std::string_view version,
                     std::string_view description, std::string_view company,
                     std::string_view internalName, std::string_view language,
                     std::string_view originalName, std::string_view product,
                     std::string_view productVersion, std::string_view md5, bool expandEnv);

  //! Step 1 of parsing: trimmed, variables expanded, the wrappers removed.
  static std::string PrepareFileName(std::string_view commandLine);

  //! The lower-cased file name, its program path in the short (8.3) form where there is one
  //! (a link: only lower-cased).
  std::string ShortLoweredFileName() const;

  // The facts of the file, read on first use. Without a readable version resource the seven
  // version texts and the language are "[Unknown]" with UseUnknownStr, else empty.
  const std::string& Version();
  const std::string& Description();
  const std::string& Company();
  const std::string& InternalName();
  const std::string& Language();
  const std::string& OriginalName();
  const std::string& Product();
  const std::string& ProductVersion();
  //! 32 lower-case hexadecimal digits of the file's contents (or the stored text).
  const std::string& MD5();
  //! The file's first icon; nullptr when the file is missing or has none.
  const TFileIcon* DefaultIcon();
  //! The signer of the file's first Authenticode signature; empty without one.
  const std::string& NameOfSigner();
  int64_t FileSize();

  //! True once the file's facts of that kind have been read (for tests and benchmarks that
  //! must know no file was touched).
  bool VersionLoaded() const { return FFacts && FFacts->versionLoaded; }

 private:
  //! The file's facts, made when the first is read or stored (a listing reads none).
  struct Facts {
    std::string version, description, company, internalName, language, originalName, product,
        productVersion, md5, nameOfSigner;
    std::unique_ptr<TFileIcon> defaultIcon;
    int64_t fileSize = 0;
    bool iconLoaded = false;
    bool signatureChecked = false;
    bool versionLoaded = false;
    bool languageLoaded = false;
  };
  Facts& facts();
  void LoadVersionInfo();
  //! A version text, the version resource read first when it is empty and not read yet.
  const std::string& VersionText(std::string Facts::*field);
  void ClearVersionTexts();

  std::string FFileName;
  std::string FFileParams;
  bool FFileExists = false;
  bool FFindLocation = true;
  bool FExpandEnv = true;
  bool FUseUnknownStr = false;
  bool FIsLink = false;
  std::unique_ptr<Facts> FFacts;
};

}  // namespace nimbrel
