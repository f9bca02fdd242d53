#include "helpers/md5.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/current_machine.h"
#include "platform/files.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

TEST(MD5, Rfc1321Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},

  };
  for (const auto& [text, digest] : vectors) EXPECT_EQ(MD5Print(MD5String(text)), digest) << text;
  std::string eightyDigits;
  for (int i = 0; i < 8; ++i) eightyDigits += "1234567890";
  EXPECT_EQ(MD5Print(MD5String(eightyDigits)), "57edf4a22be3c955ac49da2e2107b67a");
  // Bytes, not characters: an ANSI é is one byte.
  EXPECT_EQ(MD5Print(MD5String("\xE9")), MD5Print(MD5String(std::string(1, '\xE9'))));
  MD5Context ctx;
  ctx.Update("message ", 8);
  ctx.Update("digest", 6);
  EXPECT_EQ(MD5Print(ctx.Final()), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(MD5Print(ctx.Final()), "d41d8cd98f00b204e9800998ecf8427e");  // cleared by Final
}

TEST(MD5, Files) {
  test::CurrentMachine m;
  const MD5Digest empty = MD5String("");
  ASSERT_FALSE(platform::writeWholeFile("C:\\d\\abc.txt", "abc"));
  ASSERT_FALSE(platform::writeWholeFile("C:\\d\\empty.txt", ""));
  EXPECT_EQ(MD5Print(MD5File("c:\\D\\ABC.TXT")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5File("C:\\d\\empty.txt"), empty);
  EXPECT_EQ(MD5File("C:\\d\\missing.txt"), empty);
  EXPECT_EQ(MD5File("C:\\d"), empty);
  EXPECT_EQ(MD5File("Q:\\x"), empty);
  // A link inside the machine is read from its target; one that leaves the machine is not.
  test::TempDir outside;
  test::writeFile(outside / "secret", "abc");
  auto dir = *platform::toLinuxPath("C:\\d");
  std::filesystem::create_symlink(dir / "abc.txt", dir / "inside.lnk");
  std::filesystem::create_symlink(outside / "secret", dir / "outside.lnk");
  EXPECT_EQ(MD5Print(MD5File("C:\\d\\inside.lnk")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5File("C:\\d\\outside.lnk"), empty);
}

TEST(MD5, FileOfFourGibibytesIsDigestedWhole) {
  // A sparse file of 4 GiB + 3 bytes: zeros, then "abc". Its digest differs from the digest of
  // the 3 bytes that a 32-bit size would keep ("900150983cd24fb0d6963f7d28e17f72").
  test::TempDir dir;
  const auto path = dir / "big.bin";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  const off_t size = (off_t{1} << 32);
  ASSERT_EQ(::pwrite(fd, "abc", 3, size), 3);
  ::close(fd);
  // (md5sum of the same bytes.)
  EXPECT_EQ(MD5Print(MD5LinuxFile(path.string())), "59eb8cc802c86d3eda7e0d1912f6a9c3");
}

}  // namespace
}  // namespace nimbrel
