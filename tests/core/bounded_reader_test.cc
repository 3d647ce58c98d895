/*
 * Runs the bounded reader on real files in a temporary directory. A path that does not exist
 * yields an empty optional, while a directory, a FIFO or a device raises AppError. The one-shot
 * functions take a byte cap per call; BoundedFile keeps one descriptor open, so the range test can
 * rewrite the file and read it again through the same object.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/errors.h"
#include "core/storage/bounded_reader.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::TempDir;

TEST(BoundedReaderTest, MissingPathsAreNothingAndOtherKindsAreErrors) {
  TempDir dir;
  test::writeFile(dir.file("plain"), "x");
  EXPECT_FALSE(readBoundedFile(dir.file("absent"), 10));
  EXPECT_FALSE(readBoundedFile(dir.file("plain") + "/below", 10));  // ENOTDIR
  EXPECT_FALSE(boundedFileInfo(dir.file("absent")));

  EXPECT_THROW(readBoundedFile(dir.path(), 10), AppError);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // A FIFO with no writer would block a plain open; here it is refused at once.
  try {
    readBoundedFile(dir.file("fifo"), 10);
    FAIL() << "a FIFO was read";
  } catch (const AppError& error) {
    EXPECT_EQ(std::string(error.what()), "Could not read " + dir.file("fifo") + ": not a regular file.");
  }
  // A character device reports size 0, so a check of the size alone would let this endless source
  // through.
  EXPECT_THROW(readBoundedFile("/dev/zero", 10), AppError);
}

TEST(BoundedReaderTest, CapsTheSizeAndChecksUtf8OnRequest) {
  TempDir dir;
  test::writeFile(dir.file("ten"), "0123456789");
  // The cap is inclusive: ten bytes pass with a cap of 10 and fail with 9.
  EXPECT_EQ(readBoundedFile(dir.file("ten"), 10), "0123456789");
  try {
    readBoundedFile(dir.file("ten"), 9);
    FAIL() << "the cap was not applied";
  } catch (const AppError& error) {
    EXPECT_EQ(std::string(error.what()), "Could not read " + dir.file("ten") + ": larger than 9 bytes.");
  }

  // In UTF-8, 0xE9 opens a three-byte sequence, so as the last byte it is incomplete and only the
  // Utf8 variant rejects the file.
  test::writeFile(dir.file("latin1"), "caf\xE9");
  EXPECT_EQ(readBoundedFile(dir.file("latin1"), 10), "caf\xE9");
  EXPECT_THROW(readBoundedUtf8File(dir.file("latin1"), 10), AppError);
  EXPECT_EQ(readBoundedUtf8File(dir.file("ten"), 10), "0123456789");
}

TEST(BoundedReaderTest, ReadsRangesAndReportsSizeTimeAndMode) {
  TempDir dir;
  const std::string path = dir.file("log");
  test::writeFile(path, "0123456789");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // The first entry is the access time, left untouched; the second is the modification time,
  // 1700000000 s plus 250000000 ns, hence 1700000000250 ms below.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 250000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  std::optional<BoundedFile> file = BoundedFile::open(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->readRange(3, 4), "3456");
  // A range is clipped at the end of the file, and one starting at or past the end is empty. With
  // the offset ~0ull, adding the length 5 would wrap round to 4, so a bound computed that way
  // would look valid.
  EXPECT_EQ(file->readRange(8, 100), "89");
  EXPECT_EQ(file->readRange(10, 5), "");
  EXPECT_EQ(file->readRange(~0ull, 5), "");

  BoundedFileInfo info = file->info();
  EXPECT_EQ(info.size, 10u);
  // Equality without a mask means the mode carries the permission bits alone, without the file
  // type bits of st_mode.
  EXPECT_EQ(info.mode, 0640u);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(info.modifiedAt.time_since_epoch()).count(),
            1700000000250);

  // The open file follows appends.
  test::writeFile(path, "0123456789ab");
  EXPECT_EQ(file->info().size, 12u);
  EXPECT_EQ(file->readAll(100), "0123456789ab");
}

TEST(BoundedReaderTest, DescriptorsAreCloseOnExec) {
  TempDir dir;
  test::writeFile(dir.file("f"), "x");
  // Opening must not change the process's count of inheritable descriptors;
  // checking the flag through /proc keeps this independent of the class.
  std::optional<BoundedFile> file = BoundedFile::open(dir.file("f"));
  ASSERT_TRUE(file);
  bool found = false;
  for (int fd = 3; fd < 1024 && !found; ++fd) {
    char link[4096];
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminator, so the string is built from the returned length; numbers that
    // are not open give -1 and are skipped.
    ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    if (std::string(link, static_cast<std::size_t>(n)) != dir.file("f")) continue;
    found = true;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_TRUE(found);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
