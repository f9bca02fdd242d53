/*
 * Checks that TBufferedStream looks like one plain stream while it gathers small writes and reads
 * into blocks for the stream beneath. The target is a memory stream whose calls are counted, a
 * stream that refuses data, or a file. Bytes written pass into the buffer and reach the target
 * when it fills, on a seek, or at destruction. The target therefore has to outlive the buffered
 * stream, and checks on the final bytes come after the inner scope has closed.
 */
#include "containers/BStream.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_support.h"

namespace nimbrel {
namespace {

// A memory stream that records the size of every write and read that reaches it.
class CountingStream : public TMemoryStream {
 public:
  size_t Write(const void* buffer, size_t count) override {
    writes.push_back(count);
    return TMemoryStream::Write(buffer, count);
  }
  size_t Read(void* buffer, size_t count) override {
    ++reads;
    return TMemoryStream::Read(buffer, count);
  }
  std::vector<size_t> writes;
  int reads = 0;
};

TEST(BufferedStream, WritesWholeBuffersAndTheRestOnDestruction) {
  CountingStream target;
  std::string data(20000, 'x');
  {
    TBufferedStream buffered(target, 16384);
    EXPECT_EQ(buffered.Write(data.data(), data.size()), 20000u);
    EXPECT_EQ(target.writes, std::vector<size_t>{16384});
    // The position counts the 3616 bytes still held back (20000 - 16384), although the target has
    // received only the first block.
    EXPECT_EQ(buffered.Position(), 20000);
  }
  EXPECT_EQ(target.writes, (std::vector<size_t>{16384, 3616}));
  EXPECT_EQ(target.Bytes(), data);
}

TEST(BufferedStream, ReadsSeeksAndWritesKeepOneLogicalPosition) {
  std::string data;
  // The pattern repeats after 251 bytes, not after 64, so a block fetched from the wrong offset
  // shows up as different bytes.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i % 251));
  CountingStream target;
  target.Write(data.data(), data.size());
  // Writing the data directly left the target at its end; without the rewind the buffered stream
  // would have nothing to read.
  target.SetPosition(0);
  TBufferedStream buffered(target, 64);
  char buf[100];
  EXPECT_EQ(buffered.Read(buf, 10), 10u);
  EXPECT_EQ(buffered.Position(), 10);
  EXPECT_EQ(buffered.Seek(-5, TSeekOrigin::soCurrent), 5);
  EXPECT_EQ(buffered.Read(buf, 1), 1u);
  EXPECT_EQ(buf[0], data[5]);
  EXPECT_EQ(target.reads, 1);  // moving within the buffer reads nothing again
  // Writing while reading puts the bytes at the logical position.
  EXPECT_EQ(buffered.Write("AB", 2), 2u);
  // The one-byte read moved the position from 5 to 6, so "AB" covers offsets 6 and 7.
  EXPECT_EQ(buffered.Position(), 8);
  EXPECT_EQ(buffered.Seek(0, TSeekOrigin::soBeginning), 0);
  // This read is larger than the 64-byte buffer, so it has to join several blocks and still show
  // the two changed bytes.
  EXPECT_EQ(buffered.Read(buf, 100), 100u);
  EXPECT_EQ(std::string(buf + 6, 2), "AB");
  EXPECT_EQ(buffered.Seek(-3, TSeekOrigin::soEnd), 997);
  EXPECT_EQ(buffered.Read(buf, 100), 3u);
  EXPECT_TRUE(buffered.EndOfStream());
  EXPECT_EQ(buffered.Read(buf, 0), 0u);
  EXPECT_THROW(buffered.Seek(0, static_cast<TSeekOrigin>(7)), EBufferedStreamError);
}

// A stream that takes nothing: a flush that fails must not be reported as taken bytes.
class FullStream : public TMemoryStream {
 public:
  size_t Write(const void* /*buffer*/, size_t /*count*/) override { return 0; }
};

TEST(BufferedStream, FailedFlushesAreReported) {
  FullStream full;
  TBufferedStream buffered(full, 8);
  EXPECT_EQ(buffered.Write("12345", 5), 5u);  // buffered, not yet written
  // Three more bytes would have fitted beside the first five, yet the result is 0, not 3, once the
  // flush fails.
  EXPECT_EQ(buffered.Write("67890", 5), 0u);  // the flush of the full buffer failed
  buffered.Write("abc", 3);
  try {
    buffered.Seek(0, TSeekOrigin::soBeginning);
    FAIL();
  } catch (const EBufferedStreamError& e) {
    EXPECT_STREQ(e.what(), "TBufferedStream: Serious problem with the buffered stream");
  }
}

TEST(BufferedStream, OverAFile) {
  test::TempDir dir;
  auto path = dir / "data.bin";
  {
    TFileStream file(path, TFileStream::Mode::fmCreate);
    // Declared after the file, so destroyed before it: the last 7232 bytes (40000 - 2 * 16384) are
    // written while the file is still open.
    TBufferedStream buffered(file, 16384);
    std::string data(40000, 'q');
    buffered.WriteBuffer(data.data(), data.size());
  }
  EXPECT_EQ(test::readFile(path).size(), 40000u);
  TFileStream file(path, TFileStream::Mode::fmOpenRead);
  TBufferedStream buffered(file, 16384);
  std::string back(40000, '\0');
  buffered.ReadBuffer(back.data(), back.size());
  EXPECT_EQ(back, std::string(40000, 'q'));
  EXPECT_TRUE(buffered.EndOfStream());
  EXPECT_THROW(TFileStream(dir / "missing", TFileStream::Mode::fmOpenRead), EFOpenError);
}

}  // namespace
}  // namespace nimbrel
