// WriteArchive: zip, 7z, tar and tar.gz archives of the entries a test gives,
// hostile ones included, written with libarchive.
#include "support/ArchiveMaker.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <ctime>

namespace kwtest {

// There is no default case, so a compiler can warn when a format is added without an extension.
// The empty string is returned just for a value outside the enumerators.
const char* ArchiveExtension(ArchiveFormat format) {
  switch (format) {
    case ArchiveFormat::Zip:
      return "zip";
    case ArchiveFormat::SevenZip:
      return "7z";
    case ArchiveFormat::Tar:
      return "tar";
    case ArchiveFormat::TarGz:
      return "tar.gz";
  }
  return "";
}

// A failure can leave a partly written file at path. When libarchive gives no writer object there
// is no error text to read, so why stays untouched.
bool WriteArchive(const std::string& path, ArchiveFormat format,
                  const std::vector<ArchiveEntry>& entries, std::string* why) {
  struct archive* a = archive_write_new();
  if (!a) return false;
  int r = ARCHIVE_OK;
  switch (format) {
    case ArchiveFormat::Zip:
      r = archive_write_set_format_zip(a);
      break;
    case ArchiveFormat::SevenZip:
      r = archive_write_set_format_7zip(a);
      break;
    case ArchiveFormat::Tar:
      r = archive_write_set_format_pax_restricted(a);
      break;
    case ArchiveFormat::TarGz:
      // Restricted pax writes plain tar headers and adds extended ones for entries that need them.
      // The filter is added only if the format was accepted, so r keeps the first error.
      r = archive_write_set_format_pax_restricted(a);
      if (r == ARCHIVE_OK) r = archive_write_add_filter_gzip(a);
      break;
  }
  // The error text belongs to the archive object, so it is copied into why before the object is
  // freed.
  auto fail = [&](const char* what) {
    if (why) {
      const char* text = archive_error_string(a);
      *why = std::string(what) + ": " + (text ? text : "?");
    }
    archive_write_free(a);
    return false;
  };
  if (r != ARCHIVE_OK) return fail("format");
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) return fail("open");
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_mtime(entry, time(nullptr), 0);
    switch (e.kind) {
      case ArchiveEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_size(entry, 0);
        break;
      case ArchiveEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.target.c_str());
        archive_entry_set_size(entry, 0);
        break;
      // libarchive takes the entry as a link because a hardlink target is set. The size is 0
      // because the data belongs to the target entry.
      case ArchiveEntry::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.target.c_str());
        archive_entry_set_size(entry, 0);
        break;
      case ArchiveEntry::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        archive_entry_set_size(entry, 0);
        break;
      case ArchiveEntry::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        archive_entry_set_size(entry, 0);
        break;
    }
    archive_entry_set_perm(entry, e.mode);
    // libarchive's codes fall as they get worse, so a mere warning passes and ARCHIVE_FAILED or
    // ARCHIVE_FATAL stops the run.
    if (archive_write_header(a, entry) < ARCHIVE_WARN) {
      archive_entry_free(entry);
      return fail("header");
    }
    if (e.kind == ArchiveEntry::File && !e.content.empty() &&
        archive_write_data(a, e.content.data(), e.content.size()) < 0) {
      archive_entry_free(entry);
      return fail("data");
    }
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive, such as the zip central directory, so success can't be
  // reported before it.
  if (archive_write_close(a) != ARCHIVE_OK) return fail("close");
  archive_write_free(a);
  return true;
}

}  // namespace kwtest
