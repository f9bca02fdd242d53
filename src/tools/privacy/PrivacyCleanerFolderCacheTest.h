// The scheme of the Edge and Opera caches: a list of folders below a base folder. The scan
// searches them in order, each folder's search ending once 31 whole seconds have passed since it
// began (a timed-out scan measures part of the cache and skips the folders after it); the
// cleanup, unless the browser runs, erases each folder file by file and, when that takes more
// than 30 seconds, empties the rest of the folder at once.
#pragma once

#include <string>
#include <vector>

#include "tools/common/CVNCommonTypes.h"
#include "tools/common/CVNProgramSettings.h"
#include "tools/privacy/PrivacyCleanerCollectionBase.h"

namespace nimbrel {

template <typename TBase>
class TPrivacyCleanerFolderCacheTest : public TBase {
 public:
  using TBase::TBase;

  void DoTest() override {
    this->SinkNote();
    fSearchTimedOut = false;
    if (PumpBeforeScan()) ProcessPendingMessages();
    this->ReportProgress(0, 1, ScanningMessage());
    const std::string base = BaseFolder();
    for (const std::string& folder : Folders()) {
      if (fSearchTimedOut) break;
      fStartAnalysis = PrivacyCleanerMilliseconds();
      this->SearchFolders({base + folder}, [this](const TFileSearchRec& file) {
        this->AddFoundFile(file);
        const bool stop = (PrivacyCleanerMilliseconds() - fStartAnalysis) / 1000 >= 31;
        if (stop) fSearchTimedOut = true;
        ProcessPendingMessages();
        return stop;
      });
    }
    this->SinkNoteEnd();
  }

  void DoCleanup() override {
    this->SinkNote();
    fCurrentFolderToRemove.clear();
    if (!BrowserRunning()) {
      this->ReportProgress(0, 1, ErasingMessage());
      this->OnPrivacyFileRemovingTooLong = [this](TPrivacyCleanerBaseItem*, int64_t,
                                                  bool& forceDeleteAtOnce) {
        this->DeleteFolderContents(fCurrentFolderToRemove);
        forceDeleteAtOnce = true;
      };
      const std::string base = BaseFolder();
      for (const std::string& folder : Folders()) {
        fCurrentFolderToRemove = base + folder;
        this->EnumFolderFiles(fCurrentFolderToRemove, true, 30);
      }
      AddRemovedSpace(0);
    }
    this->SinkNoteEnd();
  }

  void AddRemovedSpace(int64_t size) override {
    TBase::AddRemovedSpace(size);
    this->CountInternetDebris();
    ProgramSettings().ChangeTool().LogCacheFilesCleaned(1);
  }

  bool SearchTimedOut() const { return fSearchTimedOut; }
  const std::string& CurrentFolderToRemove() const { return fCurrentFolderToRemove; }

  //! The folder the cache folders lie below, with a trailing backslash.
  virtual std::string BaseFolder() = 0;
  //! The cache folders, in the order they are searched and erased.
  virtual std::vector<std::string> Folders() = 0;

 protected:
  virtual bool BrowserRunning() = 0;
  virtual std::string ScanningMessage() = 0;
  virtual std::string ErasingMessage() = 0;
  virtual bool PumpBeforeScan() { return false; }

 private:
  bool fSearchTimedOut = false;
  int64_t fStartAnalysis = 0;
  std::string fCurrentFolderToRemove;
};

}  // namespace nimbrel
