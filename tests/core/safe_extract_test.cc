/*
 * Exercises archive extraction and recursive removal against real files in a scratch folder. The
 * extraction tests build an archive, create the destination with mkdir, call extractArchiveSafely
 * and then look at the disk or expect an AppError. The removal test plants symbolic links in a
 * temporary tree and checks that what they point to outlives it.
 */
#include "core/archive/safe_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/errors.h"
#include "core/storage/file_tree.h"
#include "support/archive_builder.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using Entry = test::ArchiveEntry;
using Kind = test::ArchiveEntry::Kind;

// Returns paths relative to root, sorted because directory iteration has no defined order. The
// iterator does not descend into symbolic links to folders by default, so a planted link shows up
// as one name.
std::vector<std::string> listing(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    out.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SafeExtractTest, ExtractsFilesAndFoldersWithPlainPermissions) {
  test::TempDir scratch;
  // The client is stored with mode 04755, which carries the set-user-id bit that the extracted
  // file must not have.
  test::writeArchive(scratch.file("a.zip"), {{"bundle/", "", Kind::directory, 0755},
                                             {"bundle/tunnel-client", "#!/bin/sh\necho hi\n", Kind::file, 04755},
                                             {"bundle/README", "read me", Kind::file, 0644}});
  ASSERT_EQ(::mkdir(scratch.file("out").c_str(), 0700), 0);
  extractArchiveSafely(scratch.file("a.zip"), scratch.file("out"));
  EXPECT_EQ(test::readFile(scratch.file("out/bundle/tunnel-client")), "#!/bin/sh\necho hi\n");
  struct stat info {};
  ASSERT_EQ(::stat(scratch.file("out/bundle/tunnel-client").c_str(), &info), 0);
  // The mask 07000 covers set-user-id, set-group-id and the sticky bit, so 04755 would leave 04000
  // here.
  EXPECT_EQ(info.st_mode & 07000, 0u) << "set-id bits are dropped";
}

TEST(SafeExtractTest, HostileArchivesAreRefusedAndNothingLandsOutsideTheFolder) {
  struct Case {
    const char* label;
    std::vector<Entry> entries;
    const char* format;
  };
  // Relative escapes climb one level: from work/out, both "../escaped" and "a/../../escaped"
  // resolve to work/escaped. The link case needs two entries in this order, as "dir" has to point
  // at ".." before "dir/escaped" is written through it.
  std::vector<Case> cases = {
      {"parent entry", {{"../escaped", "x"}}, "zip"},
      {"nested parent entry", {{"a/../../escaped", "x"}}, "zip"},
      {"absolute entry", {{"/tmp/harbright-escaped-absolute", "x"}}, "tar"},
      {"symbolic link", {{"link", "/etc", Kind::symlink}}, "zip"},
      {"link then write through it", {{"dir", "..", Kind::symlink}, {"dir/escaped", "x"}}, "tar"},
      {"hard link", {{"a", "x"}, {"b", "/etc/passwd", Kind::hardlink}}, "tar"},
      {"device", {{"null", "", Kind::characterDevice}}, "tar"},
  };
  for (const auto& c : cases) {
    test::TempDir scratch;
    ASSERT_EQ(::mkdir(scratch.file("work").c_str(), 0700), 0);
    // The destination lies two levels deep, so a file that climbs out of it still falls inside the
    // scratch folder, where the checks below can find it.
    ASSERT_EQ(::mkdir(scratch.file("work/out").c_str(), 0700), 0);
    std::string archive = scratch.file("a.archive");
    test::writeArchive(archive, c.entries, c.format);
    EXPECT_THROW(extractArchiveSafely(archive, scratch.file("work/out")), AppError) << c.label;
    auto inside = listing(scratch.file("work"));
    // rfind with position 0 is a prefix test. Entries unpacked before the refusal may remain under
    // out; a name such as "escaped" beside it fails.
    for (const auto& name : inside) EXPECT_EQ(name.rfind("out", 0), 0u) << c.label << ": " << name;
    // An absolute path bypasses the scratch folder, so the listing above cannot show it and it is
    // looked up directly.
    EXPECT_FALSE(std::filesystem::exists("/tmp/harbright-escaped-absolute")) << c.label;
    EXPECT_FALSE(std::filesystem::exists(scratch.file("escaped"))) << c.label;
  }
}

TEST(SafeExtractTest, EntryCountAndUnpackedSizeAreCapped) {
  test::TempDir scratch;
  std::vector<Entry> many;
  // Twenty entries exceed the cap of 10, while their 20 bytes in total stay far below the byte
  // cap, so only the count can cause the refusal.
  for (int i = 0; i < 20; ++i) many.push_back({"f" + std::to_string(i), "x"});
  test::writeArchive(scratch.file("many.zip"), many);
  // The reverse case: one entry, but 300000 bytes against a cap of 100000. Repeated letters
  // compress well, so the limit has to apply to unpacked data and not to the archive's size.
  test::writeArchive(scratch.file("big.zip"), {{"big", std::string(300000, 'z')}});
  ASSERT_EQ(::mkdir(scratch.file("out").c_str(), 0700), 0);
  ExtractLimits limits;
  limits.maxEntries = 10;
  limits.maxTotalBytes = 100000;
  EXPECT_THROW(extractArchiveSafely(scratch.file("many.zip"), scratch.file("out"), limits), AppError);
  EXPECT_THROW(extractArchiveSafely(scratch.file("big.zip"), scratch.file("out"), limits), AppError);
  EXPECT_THROW(extractArchiveSafely(scratch.file("missing.zip"), scratch.file("out"), limits), AppError);
  test::writeFile(scratch.file("junk.zip"), "this is not an archive");
  EXPECT_THROW(extractArchiveSafely(scratch.file("junk.zip"), scratch.file("out"), limits), AppError);
}

TEST(FileTreeTest, RemovalDoesNotFollowLinks) {
  test::TempDir scratch;
  std::string keep = scratch.file("keep");
  ASSERT_EQ(::mkdir(keep.c_str(), 0700), 0);
  test::writeFile(keep + "/precious", "data");
  std::string work = makeTemporaryDirectory(scratch.path(), "mcp-tunnel-client-");
  EXPECT_EQ(std::filesystem::path(work).filename().string().rfind("mcp-tunnel-client-", 0), 0u);
  ASSERT_EQ(::mkdir((work + "/sub").c_str(), 0700), 0);
  // One link leads to a folder and sits a level down, the other leads to a file at the top.
  // Removal has to delete both links themselves without entering or truncating their targets.
  ASSERT_EQ(::symlink(keep.c_str(), (work + "/sub/link").c_str()), 0);
  ASSERT_EQ(::symlink((keep + "/precious").c_str(), (work + "/file-link").c_str()), 0);
  removeTreeNoFollow(work);
  EXPECT_FALSE(std::filesystem::exists(work));
  EXPECT_EQ(test::readFile(keep + "/precious"), "data");
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
