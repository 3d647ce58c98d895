/*
 * Writes archives from a list of entries held in memory, in the given order, and computes file
 * checksums, so that tests need no prepared archive files. Links and device nodes are described in
 * the archive alone; none is created on disk.
 */
#include "support/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <stdexcept>

#include "support/loop.h"

namespace harbright::test {

// The format "tar" selects restricted pax, which adds extended headers just where plain ustar
// can't hold an entry; any other value gives a zip. Throws if the file can't be opened.
void writeArchive(const std::string& path, const std::vector<ArchiveEntry>& entries, const std::string& format) {
  archive* writer = archive_write_new();
  if (format == "tar") {
    archive_write_set_format_pax_restricted(writer);
  } else {
    archive_write_set_format_zip(writer);
  }
  if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(writer);
    throw std::runtime_error("Could not create the test archive.");
  }
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    archive_entry_set_perm(entry, item.mode);
    switch (item.kind) {
      case ArchiveEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size belongs to the header, so it has to be set before the header is written and
        // match the data that follows.
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case ArchiveEntry::Kind::directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        // For both kinds of link, content holds the target path and not file data.
        archive_entry_set_symlink(entry, item.content.c_str());
        break;
      case ArchiveEntry::Kind::hardlink:
        // A hard link is a regular file entry with a link target; it carries no data of its own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, item.content.c_str());
        break;
      case ArchiveEntry::Kind::characterDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    archive_write_header(writer, entry);
    if (item.kind == ArchiveEntry::Kind::file && !item.content.empty()) {
      archive_write_data(writer, item.content.data(), item.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

std::string sha256OfFile(const std::string& path) {
  std::string content = readFile(path);
  // The length is passed along, so zero bytes in the content are hashed too. The result is
  // lower-case hex.
  gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(content.data()),
                                           content.size());
  std::string out(sum);
  g_free(sum);
  return out;
}

}  // namespace harbright::test
