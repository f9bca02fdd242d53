// The defragmentation engine's calling convention, shared by the engine library (dunmere.dll)
// and the tool that loads it: the callback interfaces with their GUIDs, and the entry points.
//
// The interfaces are abstract classes without a virtual destructor, laid out as COM lays out an
// interface: IUnknown's three slots first, then the methods in slot order, each returning an
// HRESULT. A nil pointer means that the caller does not want that interface. Strings are
// null-terminated UTF-16; flags are 16-bit (0 false, -1 true); a drive letter is one char16_t.
#pragma once

#include <cstdint>

namespace dunmere {

using HRESULT = int32_t;
using WordBool = int16_t;
// Zero is success and a failure has the top bit set, which makes the signed value negative.
// Callers therefore tell the two apart by sign, not by comparing with one particular error.
constexpr HRESULT S_OK = 0;
// The literal is too large for int32_t, so it is unsigned until the cast turns 0x80004002 into
// -2147467262. Without the explicit cast the braces-free initialisation would still compile, but
// the change of sign would be hidden.
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
// True has all 16 bits set, the COM convention. Compare a flag with kFalse, not with the C++ true:
// -1 == true promotes to -1 == 1 and is false.
constexpr WordBool kTrue = -1;
constexpr WordBool kFalse = 0;

// The fields add up to 4 + 2 + 2 + 8 = 16 bytes with no padding, the platform's own GUID layout,
// so a reference to one can cross the library boundary.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  // The last two groups of the text form are stored byte by byte in written order, while the three
  // fields before are native integers. BF91-2CD8FFF04849 thus becomes 0xBF, 0x91, 0x2C and so on;
  // swapping bytes here would give another identity.
  uint8_t Data4[8];
};

// COM interfaces have no virtual destructor (the object that implements one frees itself): each
// has a protected one, so that none is deleted through an interface pointer.

class IUnknown {
 protected:
  // Making this virtual would put destructor entries into the method table and move the slots that
  // the other side of the library boundary calls by position.
  ~IUnknown() = default;

 public:
  // Slot 0. The reference travels as a plain pointer, which is how COM passes an interface
  // identifier. The order of these three declarations is binary contract and cannot change.
  virtual HRESULT QueryInterface(const GUID& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
};

// {50A948FF-5D48-43C9-BF91-2CD8FFF04849}
constexpr GUID IID_IAnalyzeIntf = {
    0x50A948FF, 0x5D48, 0x43C9, {0xBF, 0x91, 0x2C, 0xD8, 0xFF, 0xF0, 0x48, 0x49}};
// After the three inherited slots, AnalyzeBegin is slot 3 and AnalyzeError slot 9. Inserting or
// reordering a method makes a separately built client receive the wrong call with the wrong
// arguments, and nothing reports it at link time.
class IAnalyzeIntf : public IUnknown {
 protected:
  ~IAnalyzeIntf() = default;

 public:
  virtual HRESULT AnalyzeBegin() = 0;
  virtual HRESULT AnalyzeProgress(int32_t OverallPct, int32_t CurOperation, int32_t CurOperPct,
                                  const char16_t* Msg) = 0;
  // The twelve counts and sizes share one type and are told apart by position alone, so two
  // swapped arguments still compile. Check the order against this declaration whenever a call or
  // an override is edited.
  virtual HRESULT FilesAnalyzed(const char16_t* FileSystem, int64_t TotalFoldersAnalyzed,
                                int64_t TotalFilesAnalyzed, int64_t TotalAnalyzed,
                                int64_t TotalSizeOfFilesAnalyzed, int64_t FragmentedFolders,
                                int64_t FragmentedFiles, int64_t TotalFragmented,
                                int64_t TotalExcessFragments, int64_t TotalSizeofFragmentedFiles,
                                int64_t DataFragmentedFolders, int64_t DataFragmentedFiles,
                                int64_t TotalSizeofDataFragmentedFiles) = 0;
  virtual HRESULT AnalyzeCancelled() = 0;
  // The answer comes back through Cancel; the return value only says whether the question could be
  // answered. S_OK is zero, so it must not be read as a no.
  virtual HRESULT QueryCancel(WordBool* Cancel) = 0;
  // Carries the values of FilesAnalyzed plus five that describe the volume: its size, its free
  // space, the free space fragment count, and the page file's size and fragment count. They are
  // mixed into the list, not appended, so the two argument lists cannot be copied from one
  // another.
  virtual HRESULT VolumeAnalyzed(const char16_t* FileSystem, int64_t VolumeSize,
                                 int64_t VolumeFreeSpace, int64_t TotalFoldersAnalyzed,
                                 int64_t TotalFilesAnalyzed, int64_t TotalAnalyzed,
                                 int64_t TotalSizeOfFilesAnalyzed, int64_t FragmentedFolders,
                                 int64_t FragmentedFiles, int64_t TotalFragmented,
                                 int64_t TotalExcessFragments, int64_t FreeSpaceFragmentCount,
                                 int64_t PageFileSize, int64_t PageFileFragmentCount,
                                 int64_t TotalSizeofFragmentedFiles, int64_t DataFragmentedFolders,
                                 int64_t DataFragmentedFiles,
                                 int64_t TotalSizeofDataFragmentedFiles) = 0;
  // ErrorCode is one of the small positive numbers in the errors namespace of DefragEngine.h, for
  // example 4 for a volume that needs a check. It is not an HRESULT, so a test for a negative
  // value would miss it.
  virtual HRESULT AnalyzeError(int32_t ErrorCode, const char16_t* ErrorMsg) = 0;
};

// {11111FD3-1A2C-45A3-9C26-D567E22A23C6}
constexpr GUID IID_IAnalyzeExtIntf = {
    0x11111FD3, 0x1A2C, 0x45A3, {0x9C, 0x26, 0xD5, 0x67, 0xE2, 0x2A, 0x23, 0xC6}};
// Per-item reports have their own interface, so a client can take the totals of IAnalyzeIntf and
// leave this pointer null.
class IAnalyzeExtIntf : public IUnknown {
 protected:
  ~IAnalyzeExtIntf() = default;

 public:
  // ItemType takes the itemtype values of DefragEngine.h: 0 file, 1 folder, 2 system file, 3 page
  // file. Unmovable is a WordBool, so true arrives as -1.
  virtual HRESULT FolderFragmented(const char16_t* Name, int64_t Fragments, WordBool Unmovable,
                                   int32_t ItemType) = 0;
  virtual HRESULT FileFragmented(const char16_t* Name, int64_t Fragments, WordBool Unmovable,
                                 int32_t ItemType) = 0;
};

// The map interfaces of an analysis and of a defragmentation have the same slots.
class IBitmapSlots : public IUnknown {
 protected:
  // The derived map interfaces add no methods, so slots 3 to 6 are the same in both, and code can
  // drive either one through a pointer to this base.
  ~IBitmapSlots() = default;

 public:
  // The whole map goes over as one null-terminated string, so a zero code unit inside it would end
  // the map early.
  virtual HRESULT SetBitmap(const char16_t* Bitmap) = 0;
  // The client writes its chunk count through Count. The data map has its own count, so the two
  // maps need not be the same length.
  virtual HRESULT GetBitmapChunkCount(int32_t* Count) = 0;
  virtual HRESULT SetDataBitmap(const char16_t* Bitmap) = 0;
  virtual HRESULT GetDataBitmapChunkCount(int32_t* Count) = 0;
};
// Changes single chunks of a map, where IBitmapSlots hands over the whole string. NewValue has the
// 16-bit width of one character of that string.
class IBitmapExtSlots : public IUnknown {
 protected:
  ~IBitmapExtSlots() = default;

 public:
  virtual HRESULT UpdateBitmapChunk(int32_t Index, int16_t NewValue) = 0;
  virtual HRESULT UpdateDataBitmapChunk(int32_t Index, int16_t NewValue) = 0;
};

// {05882993-66AE-4302-A6D8-3AD4AAD29956}
constexpr GUID IID_IAnalyzeBitmapIntf = {
    0x05882993, 0x66AE, 0x4302, {0xA6, 0xD8, 0x3A, 0xD4, 0xAA, 0xD2, 0x99, 0x56}};
// Empty on purpose of typing: its own type and GUID keep the analysis map apart from the
// defragmentation map, so assigning one kind of pointer to the other's request field does not
// compile.
class IAnalyzeBitmapIntf : public IBitmapSlots {
 protected:
  ~IAnalyzeBitmapIntf() = default;
};
// {0B1D9D08-ECE7-48FA-AE53-36F4D0C52365}
constexpr GUID IID_IAnalyzeBitmapExtIntf = {
    0x0B1D9D08, 0xECE7, 0x48FA, {0xAE, 0x53, 0x36, 0xF4, 0xD0, 0xC5, 0x23, 0x65}};
class IAnalyzeBitmapExtIntf : public IBitmapExtSlots {
 protected:
  ~IAnalyzeBitmapExtIntf() = default;
};

// {191BC8FA-7062-4A92-AD1E-0ABF8C36AD0F}
constexpr GUID IID_IDefragIntf = {
    0x191BC8FA, 0x7062, 0x4A92, {0xAD, 0x1E, 0x0A, 0xBF, 0x8C, 0x36, 0xAD, 0x0F}};
// Similar to IAnalyzeIntf but not slot-compatible: QueryCancel is slot 6 here and slot 7 there. It
// also has no cancelled callback; a cancelled run shows in DefragStatus or in an error code.
class IDefragIntf : public IUnknown {
 protected:
  ~IDefragIntf() = default;

 public:
  virtual HRESULT DefragBegin() = 0;
  virtual HRESULT DefragProgress(int32_t OverallPct, int32_t CurOperation, int32_t CurOperationPct,
                                 const char16_t* Path) = 0;
  // DefragStatus is 0 for complete and 1 for cancelled, so the totals must not be taken for a
  // finished run before it is checked.
  virtual HRESULT FilesDefragged(int32_t DefragStatus, const char16_t* FileSystem,
                                 int64_t TotalFoldersAnalyzed, int64_t TotalFilesAnalyzed,
                                 int64_t TotalAnalyzed, int64_t TotalSizeOfFilesAnalyzed,
                                 int64_t FoldersDefragged, int64_t FilesDefragged,
                                 int64_t TotalDefragged, int64_t ExcessFragmentsEliminated,
                                 int64_t FreeSpaceFragmentsEliminated, int64_t TotalFilesMoved,
                                 int64_t TotalSizeofFragmentedFilesEliminated,
                                 int64_t FoldersDataDefragged, int64_t FilesDataDefragged,
                                 int64_t TotalSizeofDataFragmentedFilesEliminated) = 0;
  virtual HRESULT QueryCancel(WordBool* Cancel) = 0;
  // Adds the volume's size, its free space and the remaining free space fragment count to the
  // values of FilesDefragged. The remaining count stands directly before the eliminated count, and
  // both are int64_t, so they are easy to swap.
  virtual HRESULT VolumeDefragged(
      int32_t DefragStatus, const char16_t* FileSystem, int64_t VolumeSize, int64_t VolumeFreeSpace,
      int64_t TotalFoldersAnalyzed, int64_t TotalFilesAnalyzed, int64_t TotalAnalyzed,
      int64_t TotalSizeOfFilesAnalyzed, int64_t FoldersDefragged, int64_t FilesDefragged,
      int64_t TotalDefragged, int64_t ExcessFragmentsEliminated, int64_t FreeSpaceFragmentCount,
      int64_t FreeSpaceFragmentsEliminated, int64_t TotalFilesMoved,
      int64_t TotalSizeofFragmentedFilesEliminated, int64_t FoldersDataDefragged,
      int64_t FilesDataDefragged, int64_t TotalSizeofDataFragmentedFilesEliminated) = 0;
  // Error 9, cancelled before anything was written, arrives here, whereas status 1 arrives with a
  // result callback. A client that handles cancellation has to look at both.
  virtual HRESULT DefragError(int32_t ErrorCode, const char16_t* ErrorMsg) = 0;
  // Last in the table although it reports the state before defragmentation: slot order is not call
  // order. Its fifteen values are those of VolumeAnalyzed without the file system name, volume
  // size and free space.
  virtual HRESULT PreDefragAnalysis(int64_t TotalFoldersAnalyzed, int64_t TotalFilesAnalyzed,
                                    int64_t TotalAnalyzed, int64_t TotalSizeOfFilesAnalyzed,
                                    int64_t FragmentedFolders, int64_t FragmentedFiles,
                                    int64_t TotalFragmented, int64_t TotalExcessFragments,
                                    int64_t FreeSpaceFragmentCount, int64_t PageFileSize,
                                    int64_t PageFileFragmentCount,
                                    int64_t TotalSizeofFragmentedFiles,
                                    int64_t DataFragmentedFolders, int64_t DataFragmentedFiles,
                                    int64_t TotalSizeofDataFragmentedFiles) = 0;
};

// {72208A1E-15BB-4A85-81B4-7D0BE1007700}
constexpr GUID IID_IDefragExtIntf = {
    0x72208A1E, 0x15BB, 0x4A85, {0x81, 0xB4, 0x7D, 0x0B, 0xE1, 0x00, 0x77, 0x00}};
class IDefragExtIntf : public IUnknown {
 protected:
  ~IDefragExtIntf() = default;

 public:
  virtual HRESULT MovingFile(int32_t MovingFilePct, int32_t ExtentNumber, int64_t FromLocation,
                             int64_t ToLocation, int64_t ClustersToMove) = 0;
  virtual HRESULT FolderNotMoved(const char16_t* Name, int64_t Fragments, WordBool Unmovable,
                                 int32_t ItemType) = 0;
  virtual HRESULT FileNotMoved(const char16_t* Name, int64_t Fragments, WordBool Unmovable,
                               int32_t ItemType) = 0;
};

// {A9B755E5-7623-4F56-B840-8E3B2C8F06B9}
constexpr GUID IID_IDefragPauseIntf = {
    0xA9B755E5, 0x7623, 0x4F56, {0xB8, 0x40, 0x8E, 0x3B, 0x2C, 0x8F, 0x06, 0xB9}};
// Pausing and resuming are two separate questions, each answered through its own pointer, next to
// two notifications. ISSDTrimPauseIntf has the same shape but is an unrelated type with its own
// GUID.
class IDefragPauseIntf : public IUnknown {
 protected:
  ~IDefragPauseIntf() = default;

 public:
  virtual HRESULT DefragPaused() = 0;
  virtual HRESULT DefragResumed() = 0;
  virtual HRESULT QueryPause(WordBool* Pause) = 0;
  virtual HRESULT QueryResume(WordBool* Resume) = 0;
};

// {C5B994AF-9789-4B5E-ACBE-F7072FBCC43C}
constexpr GUID IID_IDefragBitmapIntf = {
    0xC5B994AF, 0x9789, 0x4B5E, {0xAC, 0xBE, 0xF7, 0x07, 0x2F, 0xBC, 0xC4, 0x3C}};
class IDefragBitmapIntf : public IBitmapSlots {
 protected:
  ~IDefragBitmapIntf() = default;
};
// {F172BCED-6DED-4B6C-9B06-17F0E2997E89}
constexpr GUID IID_IDefragBitmapExtIntf = {
    0xF172BCED, 0x6DED, 0x4B6C, {0x9B, 0x06, 0x17, 0xF0, 0xE2, 0x99, 0x7E, 0x89}};
class IDefragBitmapExtIntf : public IBitmapExtSlots {
 protected:
  ~IDefragBitmapExtIntf() = default;
};

// {1ABBA85E-C52E-4FB4-A5CF-8A43E70E07AA}
constexpr GUID IID_IScanSSDIntf = {
    0x1ABBA85E, 0xC52E, 0x4FB4, {0xA5, 0xCF, 0x8A, 0x43, 0xE7, 0x0E, 0x07, 0xAA}};
class IScanSSDIntf : public IUnknown {
 protected:
  ~IScanSSDIntf() = default;

 public:
  virtual HRESULT ScanBegin() = 0;
  virtual HRESULT ScanProgress(int32_t Pct, const char16_t* Msg) = 0;
  // All drives come in a single string, not in one call per drive.
  virtual HRESULT SSDDrivesFound(const char16_t* DrivesData) = 0;
  virtual HRESULT ScanEnd() = 0;
  virtual HRESULT QueryCancel(WordBool* Cancel) = 0;
  virtual HRESULT ScanError(int32_t ErrorCode, const char16_t* ErrorMsg) = 0;
};

// {BF654957-BAC7-4FC7-BDE8-4849BBF5EBE6}
constexpr GUID IID_ISSDTrimIntf = {
    0xBF654957, 0xBAC7, 0x4FC7, {0xBD, 0xE8, 0x48, 0x49, 0xBB, 0xF5, 0xEB, 0xE6}};
class ISSDTrimIntf : public IUnknown {
 protected:
  ~ISSDTrimIntf() = default;

 public:
  virtual HRESULT TrimBegin() = 0;
  virtual HRESULT TrimProgress(int32_t Pct, const char16_t* Msg) = 0;
  // Sizes and counts are unsigned here, while the analysis and defragmentation reports use
  // int64_t. Mixing the two in a subtraction or comparison converts negative values to huge ones.
  virtual HRESULT TrimComplete(int32_t Status, const char16_t* FileSystem, uint64_t VolumeSize,
                               uint64_t VolumeFreeSpace, uint64_t ClustersTrimmed) = 0;
  virtual HRESULT QueryCancel(WordBool* Cancel) = 0;
  virtual HRESULT TrimError(int32_t ErrorCode, const char16_t* ErrorMsg) = 0;
  virtual HRESULT TrimEnd() = 0;
};

// {EE1F1C48-9B93-466E-B4E1-692876EE6A7D}
constexpr GUID IID_ISSDTrimPauseIntf = {
    0xEE1F1C48, 0x9B93, 0x466E, {0xB4, 0xE1, 0x69, 0x28, 0x76, 0xEE, 0x6A, 0x7D}};
class ISSDTrimPauseIntf : public IUnknown {
 protected:
  ~ISSDTrimPauseIntf() = default;

 public:
  virtual HRESULT TrimPaused() = 0;
  virtual HRESULT TrimResumed() = 0;
  virtual HRESULT QueryPause(WordBool* Pause) = 0;
  virtual HRESULT QueryResume(WordBool* Resume) = 0;
};

// {8B33A79C-3B77-42B7-9B71-4A00D1B2001E}
constexpr GUID IID_ISSDTrimBitmapIntf = {
    0x8B33A79C, 0x3B77, 0x42B7, {0x9B, 0x71, 0x4A, 0x00, 0xD1, 0xB2, 0x00, 0x1E}};
// Derives from IUnknown directly because it has only slot 3. Treating it as an IBitmapSlots would
// call slots 4 to 6, past the end of its table.
class ISSDTrimBitmapIntf : public IUnknown {
 protected:
  ~ISSDTrimBitmapIntf() = default;

 public:
  virtual HRESULT SetBitmap(const char16_t* Bitmap) = 0;
};

// {2FCFA04B-4ADE-4697-88E6-913E81D68995}
constexpr GUID IID_ISSDTrimBitmapExtIntf = {
    0x2FCFA04B, 0x4ADE, 0x4697, {0x88, 0xE6, 0x91, 0x3E, 0x81, 0xD6, 0x89, 0x95}};
// Has the first slot of IBitmapExtSlots but no data map slot, so it too must not be cast to that
// base.
class ISSDTrimBitmapExtIntf : public IUnknown {
 protected:
  ~ISSDTrimBitmapExtIntf() = default;

 public:
  virtual HRESULT UpdateBitmapChunk(int32_t Index, int16_t Value) = 0;
};

// The exported entries. DefragEngineSetup passes the current machine's folder (UTF-8, null
// terminated) before the first call; DefragEngineCall answers ordinals 1-6 with the arguments of
// each ordinal in order (see docs/engine.md).
extern "C" {
using DefragEngineSetupProc = void (*)(const char* machineFolder);
using DefragEngineCallProc = int32_t (*)(int32_t ordinal, const void* arguments);
}

//! The arguments of ordinals 1-4 (analysis and defragmentation), one record for the four.
struct TEngineRequest {
  const char16_t* Targets = nullptr;  // ordinal 1/3: paths joined by "|"; unused for 2/4
  const char16_t* DataTargets = nullptr;
  const char16_t* DataDirectory = nullptr;
  // Together with the seven flags below this fills 8 × 2 = 16 bytes. With 8-byte pointers the
  // three strings take 24, so Analyze starts at offset 40 without padding; one more flag would
  // move every pointer after it.
  char16_t Volume = 0;  // ordinal 2/4: the drive letter
  WordBool DataDefrag = kFalse;
  WordBool DataDefragChunk = kFalse;
  WordBool IncludeSubfolders = kFalse;
  WordBool UseMFTZone = kFalse;
  WordBool BackgroundMode = kFalse;
  WordBool UseFileContentAsInput = kFalse;
  WordBool IncludeFreeSpace = kFalse;
  // Borrowed pointers: the record has no destructor and releases nothing, so the objects must live
  // until the blocking call returns. A null pointer is a valid choice and has to be tested before
  // use.
  IAnalyzeIntf* Analyze = nullptr;
  IAnalyzeExtIntf* AnalyzeExt = nullptr;
  IAnalyzeBitmapIntf* AnalyzeBitmap = nullptr;
  IAnalyzeBitmapExtIntf* AnalyzeBitmapExt = nullptr;
  IDefragIntf* Defrag = nullptr;
  IDefragExtIntf* DefragExt = nullptr;
  IDefragPauseIntf* DefragPause = nullptr;
  IDefragBitmapIntf* DefragBitmap = nullptr;
  IDefragBitmapExtIntf* DefragBitmapExt = nullptr;
};

//! The arguments of ordinals 5 and 6.
struct TSSDRequest {
  // With 8-byte pointers six bytes of padding follow, putting DataFolder at offset 8. Both sides
  // of the library must be built with the same field order and packing, as the entry point takes
  // its arguments as an untyped pointer.
  char16_t DriveLetter = 0;  // ordinal 6
  const char16_t* DataFolder = nullptr;
  int32_t Reserved = 0;
  IScanSSDIntf* Scan = nullptr;
  ISSDTrimIntf* Trim = nullptr;
  ISSDTrimPauseIntf* TrimPause = nullptr;
  ISSDTrimBitmapIntf* TrimBitmap = nullptr;
  ISSDTrimBitmapExtIntf* TrimBitmapExt = nullptr;
};

}  // namespace dunmere
