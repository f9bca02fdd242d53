// Run-time system libraries: what LoadLibrary, GetProcAddress, FreeLibrary and FormatMessage
// answer for the Windows libraries the program loads while it runs.
//
// Windows' own libraries cannot run here. Each one the program loads is a stand-in of this layer,
// made known by one registration: its file name, the Windows families that ship it, its entry
// points by name and, when it has one, its message table:
//
//   platform::registerSystemLibrary({
//       .name = "PSAPI.dll",
//       .families = platform::WindowsFamily::NT,
//       .entryPoints = {platform::entryPoint("EmptyWorkingSet", &emptyWorkingSetEntry)},
//       .messages = {},
//   });
//
// The stand-ins of the program are registered in builtin_libraries.cpp, before the first lookup.
//
// A library is found by a bare file name ("psapi.dll", "PSAPI": case ignored, ".dll" added when
// the name has no extension) or by a path into the machine's System32, SysWOW64 or Sysnative
// folder, and only while the current machine's Windows family ships it. Anything else fails as
// Windows fails: ERROR_MOD_NOT_FOUND when no such library exists, ERROR_BAD_EXE_FORMAT for a file
// of the machine that names no stand-in (its code cannot run here). An entry point that the
// library does not export fails with ERROR_PROC_NOT_FOUND; names of entry points are compared
// exactly, as Windows compares them.
//
// Loads are counted per library: every load gives the same handle and needs its FreeLibrary.
// A load as a data file (LOAD_LIBRARY_AS_DATAFILE, ..._AS_IMAGE_RESOURCE) gives a handle of its
// own, counted apart; such a handle reaches the message table and no entry point. Failures set
// the thread's last error (platform/last_error.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace nimbrel::platform {

//! A module handle (HMODULE): 0 is no module.
using HMODULE = uintptr_t;
//! An entry point as GetProcAddress gives it; the caller knows its real type.
using FARPROC = void (*)();

//! The Windows families a library ships with, as a set of bits.
enum class WindowsFamily : uint8_t {
  Win9x = 1,  //!< VER_PLATFORM_WIN32_WINDOWS: 95, 98, ME
  NT = 2,     //!< VER_PLATFORM_WIN32_NT: NT 3.51 to Windows 10
  All = 3,
};
constexpr WindowsFamily operator|(WindowsFamily a, WindowsFamily b) {
  return static_cast<WindowsFamily>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr bool hasFamily(WindowsFamily set, WindowsFamily family) {
  return (static_cast<uint8_t>(set) & static_cast<uint8_t>(family)) != 0;
}
//! The family of the current machine (from its OS record's platform id).
WindowsFamily currentWindowsFamily();

//! One exported entry point: its name, its address and the type it must be called through.
struct LibraryEntryPoint {
  std::string name;
  FARPROC address = nullptr;
  const std::type_info* signature = nullptr;
};

//! The entry point of a function: entryPoint("EmptyWorkingSet", &emptyWorkingSetEntry).
template <typename Fn>
LibraryEntryPoint entryPoint(std::string name, Fn* function) {
  static_assert(std::is_function_v<Fn>, "an entry point is a function");
  return {std::move(name), reinterpret_cast<FARPROC>(function), &typeid(Fn*)};
}

//! LANG_NEUTRAL and US English, the languages a stand-in's messages are usually kept in.
constexpr uint16_t kLangNeutral = 0x0000;
constexpr uint16_t kLangEnglishUS = 0x0409;

//! One message of a message table: its id, its text in the form the message compiler leaves it
//! (inserts %1..%99, escapes, line ends "\r\n") and its language.
struct MessageTableEntry {
  uint32_t id = 0;
  std::string text;
  uint16_t language = kLangEnglishUS;
};

//! A stand-in library.
struct SystemLibrary {
  std::string name;  //!< the file name ("PSAPI.dll")
  WindowsFamily families = WindowsFamily::All;
  std::vector<LibraryEntryPoint> entryPoints;
  std::vector<MessageTableEntry> messages;  //!< empty: the library has no message table
};

//! Makes a stand-in known. Registering the same file name again replaces the library; handles
//! already given stay valid and reach the new one.
void registerSystemLibrary(SystemLibrary library);
//! Forgets a stand-in; its handles become invalid.
void unregisterSystemLibrary(std::string_view name);

//! Flags of LoadLibraryEx that change what a load gives.
namespace loadlibrary {
constexpr uint32_t AsDatafile = 0x00000002;           //!< LOAD_LIBRARY_AS_DATAFILE
constexpr uint32_t AsImageResource = 0x00000020;      //!< LOAD_LIBRARY_AS_IMAGE_RESOURCE
constexpr uint32_t AsDatafileExclusive = 0x00000040;  //!< LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE
}  // namespace loadlibrary

//! LoadLibrary: the library's handle, or 0 (ERROR_MOD_NOT_FOUND, ERROR_BAD_EXE_FORMAT).
HMODULE loadLibrary(std::string_view fileName);
//! LoadLibraryEx: a data-file flag gives the data-file handle; other flags load as LoadLibrary.
HMODULE loadLibraryEx(std::string_view fileName, uint32_t flags);
//! FreeLibrary: one load less; at none the handle becomes invalid. False for a handle that is
//! not loaded (ERROR_INVALID_HANDLE).
bool freeLibrary(HMODULE module);
//! GetProcAddress: nullptr for a handle that is not loaded (ERROR_MOD_NOT_FOUND), for a data-file
//! handle and for a name the library does not export (ERROR_PROC_NOT_FOUND).
FARPROC getProcAddress(HMODULE module, std::string_view procName);

//! The type an entry point was registered with (nullptr when there is none, as above).
const std::type_info* entryPointSignature(HMODULE module, std::string_view procName);

//! GetProcAddress cast to the entry point's type, which is checked: asking for another type
//! than the library exports is a programming error and raises std::logic_error.
template <typename Fn>
Fn* getProcAddressAs(HMODULE module, std::string_view procName) {
  static_assert(std::is_function_v<Fn>, "an entry point is a function");
  FARPROC address = getProcAddress(module, procName);
  if (address == nullptr) return nullptr;
  if (*entryPointSignature(module, procName) != typeid(Fn*))
    throw std::logic_error("the entry point " + std::string(procName) +
                           " is exported with another signature");
  return reinterpret_cast<Fn*>(address);
}

//! Flags of FormatMessage.
namespace formatmessage {
constexpr uint32_t IgnoreInserts = 0x00000200;  //!< FORMAT_MESSAGE_IGNORE_INSERTS
constexpr uint32_t FromString = 0x00000400;     //!< FORMAT_MESSAGE_FROM_STRING
constexpr uint32_t FromHModule = 0x00000800;    //!< FORMAT_MESSAGE_FROM_HMODULE
constexpr uint32_t FromSystem = 0x00001000;     //!< FORMAT_MESSAGE_FROM_SYSTEM
constexpr uint32_t ArgumentArray = 0x00002000;  //!< FORMAT_MESSAGE_ARGUMENT_ARRAY
constexpr uint32_t MaxWidthMask = 0x000000FF;   //!< FORMAT_MESSAGE_MAX_WIDTH_MASK
}  // namespace formatmessage

//! FormatMessage with FORMAT_MESSAGE_FROM_HMODULE: the message of a loaded library's table (an
//! image or a data-file handle), formatted as formatMessageText does. arguments are always an
//! array of texts (FORMAT_MESSAGE_ARGUMENT_ARRAY may be given or not). languageId 0 looks for the
//! neutral language, the machine's UI language, its user locale's language, US English and then
//! any language the message has; another languageId must match. nullopt on failure:
//! ERROR_INVALID_HANDLE (no such loaded library), ERROR_RESOURCE_TYPE_NOT_FOUND (the library has
//! no message table), ERROR_MR_MID_NOT_FOUND (no such message; also for FORMAT_MESSAGE_FROM_SYSTEM
//! alone, since the system's own table is not kept), ERROR_RESOURCE_LANG_NOT_FOUND (not in that
//! language), or a failure of the formatting.
std::optional<std::string> formatMessage(uint32_t flags, HMODULE module, uint32_t messageId,
                                         uint32_t languageId,
                                         std::span<const std::string> arguments = {});

//! The formatting of FormatMessage over a message text (FORMAT_MESSAGE_FROM_STRING):
//!   %1..%99  the argument of that number (with IgnoreInserts left as it stands); %n!spec! takes
//!            a printf text conversion (s, S, hs, ls, ws; flag '-', width, precision)
//!   %0       ends the text here (no line end is added)
//!   %n  %r  %t   CR LF, CR, tab; %% %. %! "% " the character itself
//! The message's own line ends stay, unless the width mask is FORMAT_MESSAGE_MAX_WIDTH_MASK: then
//! each becomes one blank (the hard ones of %n stay). Other widths are not supported. Fails
//! (nullopt, ERROR_INVALID_PARAMETER) for an insert beyond the arguments or a conversion that is
//! not a text one; ERROR_NOT_SUPPORTED for a line width.
std::optional<std::string> formatMessageText(uint32_t flags, std::string_view text,
                                             std::span<const std::string> arguments = {});

}  // namespace nimbrel::platform
