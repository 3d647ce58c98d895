/*
 * Unpacks an archive by streaming each entry from a libarchive reader to a libarchive disk writer.
 * An entry's name, type and declared size are checked before its header is written, and its real
 * bytes are counted as they arrive. The running totals cover the whole archive, not one entry. Any
 * failure throws through refuse, and the owning objects release the reader, the writer and the
 * descriptor on the way out.
 */
#include "core/archive/safe_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "core/errors.h"

namespace harbright {

namespace {

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

[[noreturn]] void refuse(const std::string& reason) { throw AppError(reason); }

// Relative, no "..", no empty name.
bool safeName(std::string_view name) {
  // Backslashes are refused outright, since some archive tools use them as separators and the loop
  // below splits only at '/'.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  // Compares whole components: "a/../b" is refused at its second one, while "a..b" passes. The <=
  // lets the part after a trailing slash be looked at too, as an empty string.
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

void extractArchiveSafely(const std::string& archivePath, const std::string& targetDirectory, ExtractLimits limits) {
  std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
  archive_read_support_format_all(reader.get());
  archive_read_support_filter_all(reader.get());
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
  // Entries are written under the target's absolute path, so absolute
  // names are refused by safeName below rather than by libarchive.
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);

  // O_NOFOLLOW makes the open fail when the last part of the archive path is a symbolic link.
  int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) refuse("The archive could not be opened.");
  if (archive_read_open_fd(reader.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    ::close(fd);
    refuse(std::string("The archive could not be read: ") + archive_error_string(reader.get()) + ".");
  }
  // libarchive does not close a descriptor handed to archive_read_open_fd, so it is closed here on
  // return and on every throw.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  uint64_t entries = 0;
  uint64_t written = 0;
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      const char* reason = archive_error_string(reader.get());
      refuse(std::string("The archive could not be read: ") + (reason ? reason : "unknown error") + ".");
    }
    // Counted before the comparison, so exactly maxEntries are allowed: with 10000, entry 10001 is
    // refused.
    if (++entries > limits.maxEntries)
      refuse("The archive has more than " + std::to_string(limits.maxEntries) + " entries.");
    const char* rawName = archive_entry_pathname(entry);
    std::string name = rawName ? rawName : "";
    if (!safeName(name)) refuse("The archive holds an entry outside its folder.");
    auto type = archive_entry_filetype(entry);
    // A hard link can carry the type of a regular file, so the link fields are tested as well as
    // the type.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || (type != AE_IFREG && type != AE_IFDIR)) {
      refuse("The archive holds a link or a special file.");
    }
    // Refuses early on the declared size. With a limit of 1000 and 900 written, a declared 200
    // exceeds the remaining 100. The subtraction cannot wrap, because written never passes the
    // limit.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<uint64_t>(archive_entry_size(entry)) > limits.maxTotalBytes - written) {
      refuse("The archive unpacks to more than " + std::to_string(limits.maxTotalBytes) + " bytes.");
    }
    std::string out = targetDirectory + "/" + name;
    archive_entry_set_pathname(entry, out.c_str());
    // Plain permissions only: no set-id or sticky bits, owner can always read.
    mode_t perm = archive_entry_perm(entry) & 0777;
    // The owner keeps the access needed to fill and later remove the tree: a directory of 0555
    // becomes 0755, a file of 0444 becomes 0644.
    archive_entry_set_perm(entry, type == AE_IFDIR ? (perm | 0700) : (perm | 0600));
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      refuse(std::string("The archive entry could not be written: ") + archive_error_string(writer.get()) + ".");
    }
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        int r = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
          const char* reason = archive_error_string(reader.get());
          refuse(std::string("The archive could not be read: ") + (reason ? reason : "unknown error") + ".");
        }
        // The declared size may be absent or wrong, so the limit is enforced again on the data
        // itself, before the block is written.
        if (size > limits.maxTotalBytes - written) {
          refuse("The archive unpacks to more than " + std::to_string(limits.maxTotalBytes) + " bytes.");
        }
        written += size;
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          refuse(std::string("The archive entry could not be written: ") + archive_error_string(writer.get()) + ".");
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      refuse(std::string("The archive entry could not be written: ") + archive_error_string(writer.get()) + ".");
    }
  }
  // Closing applies work libarchive defers, such as final directory permissions. Leaving it to the
  // deleter would lose the error.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) refuse("The archive could not be written out.");
}

}  // namespace harbright
