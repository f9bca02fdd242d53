// The per-volume lock of the machine: whoever writes a volume's sectors (the system checker's
// repair, the defragmenter) holds it while it writes, so that no two writers change one volume at
// once, in one process or in several. Readers do not take it.
//
// The lock of drive D is the file <machine>/run/locks/volume-D.lock, held with an exclusive
// flock(2). Each VolumeLock opens the file anew, so a second lock of the same drive fails also in
// the process that holds the first; a process that ends, or crashes, releases what it held.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace nimbrel::platform {

//! Why a volume lock was not taken.
enum class VolumeLockError {
  None,
  Held,      //!< another holder (this process or another) has it
  Unusable,  //!< the run folder of the machine cannot be used, or the letter is no drive letter
};

class VolumeLock {
 public:
  //! Takes the lock of a drive letter (either case) without waiting; nullptr with why set when it
  //! cannot be taken now.
  static std::unique_ptr<VolumeLock> tryAcquire(char letter, VolumeLockError* why = nullptr);

  //! Releases the lock.
  ~VolumeLock();
  VolumeLock(const VolumeLock&) = delete;
  VolumeLock& operator=(const VolumeLock&) = delete;

  //! The drive letter, upper case.
  char letter() const { return letter_; }

 private:
  VolumeLock(char letter, int fd) : letter_(letter), fd_(fd) {}
  char letter_;
  int fd_;
};

//! True while some holder has the lock of the drive letter.
bool volumeLockHeld(char letter);

//! The lock file of a drive letter in the current machine's run folder.
std::filesystem::path volumeLockPath(char letter);

}  // namespace nimbrel::platform
