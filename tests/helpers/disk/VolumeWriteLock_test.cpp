// Taking a volume for writing: refused while another writer holds it, and for the system drive to
// a writer that needs the volume to itself; taken otherwise and held until the writer lets it go.
#include "helpers/disk/VolumeWriteLock.h"

#include <gtest/gtest.h>

#include "helpers/disk/disk_fixtures.h"

namespace nimbrel {
namespace {

using R = TVolumeWriteRefusal;

TEST(VolumeWriteLock, IsRefusedForTheSystemDriveAndWhileAnotherWriterHoldsIt) {
  test::DiskMachine machine;
  machine.machine().update([](platform::MachineState& s) { s.systemRoot = "C:\\Windows"; });
  const auto data = machine.addImageDrive('D', "d.img", "FAT32");
  const auto system = machine.addImageDrive('C', "c.img", "NTFS");
  test::makeFatImage(data, 32, 40 * 1024);

  R why = R::None;
  {
    auto lock = LockVolumeForWriting('d', data, why);
    ASSERT_TRUE(lock);
    EXPECT_EQ(why, R::None);
    EXPECT_EQ(lock->letter(), 'D');
    EXPECT_TRUE(platform::volumeLockHeld('D'));

    // A second writer, in this process as in any other.
    EXPECT_FALSE(LockVolumeForWriting('D', data, why));
    EXPECT_EQ(why, R::HeldElsewhere);
  }
  EXPECT_FALSE(platform::volumeLockHeld('D')) << "released with its holder";
  EXPECT_TRUE(LockVolumeForWriting('D', data, why));

  EXPECT_FALSE(LockVolumeForWriting('c', system, why));
  EXPECT_EQ(why, R::SystemDrive);
  EXPECT_FALSE(platform::volumeLockHeld('C')) << "the system drive's lock is not even taken";
  {
    // The defragmenter moves files of the drive Windows runs from, but not while another writer
    // holds it.
    auto online = LockVolumeForWriting('C', system, why, TVolumeWriter::Online);
    EXPECT_TRUE(online);
    EXPECT_EQ(why, R::None);
    EXPECT_FALSE(LockVolumeForWriting('C', system, why, TVolumeWriter::Online));
    EXPECT_EQ(why, R::HeldElsewhere);
  }

  EXPECT_FALSE(LockVolumeForWriting('1', data, why));
  EXPECT_EQ(why, R::Unusable);
}

}  // namespace
}  // namespace nimbrel
