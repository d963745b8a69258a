// Archive extraction on the archive library, confined to its destination.
#include "platform/C7zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/EvDebug.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwLateLibrary.h"
#include "platform/KwProcess.h"
#include "platform/KwSafePath.h"
#include "platform/KwTreeCopy.h"
#include "platform/KwTreeWalk.h"

namespace {

const long long kFail = 0x80004005LL;        // unspecified failure
const long long kInvalidArg = 0x80070057LL;  // bad argument or refused entry

CTqError Fail(const std::string& text) {
  return CTqError(kFail, text);
}
CTqError Refuse(const std::string& text) {
  return CTqError(kInvalidArg, text);
}

// libarchive, loaded at the first extraction: its functions in use here.
struct ArchiveCalls {
  decltype(&::archive_entry_atime) entry_atime = nullptr;
  decltype(&::archive_entry_atime_is_set) entry_atime_is_set = nullptr;
  decltype(&::archive_entry_atime_nsec) entry_atime_nsec = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_mtime) entry_mtime = nullptr;
  decltype(&::archive_entry_mtime_is_set) entry_mtime_is_set = nullptr;
  decltype(&::archive_entry_mtime_nsec) entry_mtime_nsec = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_read_data_block) read_data_block = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_open_fd) read_open_fd = nullptr;
  decltype(&::archive_read_open_filename) read_open_filename = nullptr;
  decltype(&::archive_read_support_filter_all) read_support_filter_all = nullptr;
  decltype(&::archive_read_support_format_all) read_support_format_all = nullptr;
};
ArchiveCalls g_archive;
kwlate::LateLibrary g_archiveLibrary("libarchive.so.13", "extract archives");

// Loads libarchive once; a failure names the loader's reason.
CTqError ArchiveLibraryReady() {
  static const bool loaded = g_archiveLibrary.Load(
      {kwlate::Bind("archive_entry_atime", g_archive.entry_atime),
       kwlate::Bind("archive_entry_atime_is_set", g_archive.entry_atime_is_set),
       kwlate::Bind("archive_entry_atime_nsec", g_archive.entry_atime_nsec),
       kwlate::Bind("archive_entry_filetype", g_archive.entry_filetype),
       kwlate::Bind("archive_entry_hardlink", g_archive.entry_hardlink),
       kwlate::Bind("archive_entry_mtime", g_archive.entry_mtime),
       kwlate::Bind("archive_entry_mtime_is_set", g_archive.entry_mtime_is_set),
       kwlate::Bind("archive_entry_mtime_nsec", g_archive.entry_mtime_nsec),
       kwlate::Bind("archive_entry_pathname", g_archive.entry_pathname),
       kwlate::Bind("archive_entry_perm", g_archive.entry_perm),
       kwlate::Bind("archive_entry_size", g_archive.entry_size),
       kwlate::Bind("archive_entry_size_is_set", g_archive.entry_size_is_set),
       kwlate::Bind("archive_entry_symlink", g_archive.entry_symlink),
       kwlate::Bind("archive_error_string", g_archive.error_string),
       kwlate::Bind("archive_read_data_block", g_archive.read_data_block),
       kwlate::Bind("archive_read_free", g_archive.read_free),
       kwlate::Bind("archive_read_new", g_archive.read_new),
       kwlate::Bind("archive_read_next_header", g_archive.read_next_header),
       kwlate::Bind("archive_read_open_fd", g_archive.read_open_fd),
       kwlate::Bind("archive_read_open_filename", g_archive.read_open_filename),
       kwlate::Bind("archive_read_support_filter_all", g_archive.read_support_filter_all),
       kwlate::Bind("archive_read_support_format_all", g_archive.read_support_format_all)});
  if (loaded) return CTqError::Success();
  return Fail("Cannot extract archives: " + g_archiveLibrary.Error());
}

// What one extraction may write at most: the setting "Archives" /
// "nMaxExtractedMB" (default 16 GiB), and never more than the free space of
// the destination's file system less a margin.
const uint64_t kFreeSpaceMargin = 64ull << 20;

uint64_t ExtractionBudget(int folderFd) {
  const long long capMB = KWPlatformInfo().getSetting(kwsettings::nMaxExtractedMB);
  uint64_t budget = static_cast<uint64_t>(capMB) << 20;
  struct statvfs vfs;
  if (fstatvfs(folderFd, &vfs) == 0) {
    uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    budget = std::min(budget, free > kFreeSpaceMargin ? free - kFreeSpaceMargin : 0);
  }
  return budget;
}

// Splits a relative name into its components; "." and empty components are
// dropped. False for an absolute name or one with a ".." component.
bool SplitRelative(const std::string& name, std::vector<std::string>& parts) {
  parts.clear();
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string part = name.substr(start, slash - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return true;
}

std::string Join(const std::vector<std::string>& parts, size_t count = std::string::npos) {
  std::string out;
  for (size_t i = 0; i < parts.size() && i < count; ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// A folder's path with a name below it.
std::string Below(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The folder parts[0] / ... / parts[count - 1] of the staging folder,
// which holds what the archive holds: reached without following a link (a
// link the archive holds is never a way to elsewhere; one where a folder is
// expected is not a folder, ENOTDIR), made (mode 0755) when missing and
// create is set. The failure's errno in errno.
bool OpenStaged(const kwfolder::Folder& staging, const std::vector<std::string>& parts,
                size_t count, bool create, kwfolder::Folder& out) {
  const kwfolder::Flags flags = kwfolder::kNoLinks | (create ? kwfolder::kMake : kwfolder::kNone);
  const CTqError reached = staging.Child(Join(parts, count), flags, out);
  errno = kwfolder::Errno(reached);
  return reached.IsSuccess();
}

// Makes the entry name of the open folder dirFd free for a new entry: a
// file or link there goes, and an empty folder. False (errno set) otherwise.
bool ClearName(int dirFd, const char* name) {
  if (unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return true;
  return errno == EISDIR && unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
}

// Relative names of every link below the open folder root (root's own
// entries included). A tree deeper than the walks go fails with ELOOP: the
// extraction is refused, and Merge below never goes deeper than this walk
// went. Any other failure of the walk fails it with its errno.
bool CollectLinks(int root, const std::string& rootPath, std::vector<std::string>& links) {
  const size_t prefix = Below(rootPath, "").size();
  kwtree::Visitor visitor;
  visitor.levelLimit = kwtree::kMaxPathWalkDepth;
  visitor.enter = [&](const kwtree::Entry& e) {
    if (S_ISLNK(e.st.st_mode)) links.push_back(e.path.substr(prefix));
    return kwtree::Next::kGoOn;
  };
  return kwtree::Walk(root, rootPath, visitor).IsSuccess();
}

// Moves the content of the unpacked folder src (its handle srcFd) into the
// folder dstFolder (named dst) on the folder layer's tree copy: each entry
// renamed into place between two handles, a folder the destination lacks in
// whole, one it has merged into; never removes a folder of dst and never
// follows a link of the unpacked tree (its links were judged where they
// were made). With dryRun only finds conflicts.
CTqError Merge(int srcFd, const std::string& src, const kwfolder::Folder& dstFolder,
               const std::string& dst, bool overwrite, bool dryRun) {
  kwfolder::TreeFlags flags = kwfolder::kLinkAsLink | kwfolder::kLinkKeepLeadingOut |
                              kwfolder::kTreeMove | kwfolder::kTreeRename;
  if (!overwrite) flags |= kwfolder::kTreeNoReplace;
  if (dryRun) flags |= kwfolder::kTreeCheckOnly;
  const kwfolder::TreeCopied done =
      kwfolder::CopyTree(kwfolder::Folder::View(srcFd, src), dstFolder, flags);
  if (done.error.IsSuccess() || done.walkFailed || done.tooDeep || done.lost || done.mountLeft)
    return done.error;
  const std::string to = Below(dst, done.entry);
  if (done.conflict && kwfolder::Errno(done.error) == EISDIR)
    return Refuse("A folder is in the way of the archive's file [" + to + "]");
  if (done.conflict) return Refuse("File [" + to + "] exists already");
  return CTqError::FromErrno(kwfolder::Errno(done.error), to);
}

// The destination of an extraction whose caller names it by its path,
// turned once (TurnExtractionDestination), reached (made when missing) from
// the folder held that holds it. created tells whether the destination
// itself was made here, and parent and name then say where, so that a
// failed extraction can take it back.
CTqError PrepareDestination(const std::string& destination, bool& created, kwfolder::Folder& folder,
                            kwfolder::Folder& parent, std::string& name) {
  created = false;
  if (destination.empty()) return Refuse("Empty destination folder");
  ExtractionDestination turned;
  CTqError error = TurnExtractionDestination(destination, turned, folder);
  if (kwfolder::Errno(error) == ENOENT && turned.parent) {
    // Made here only where nothing stood: a folder another made meanwhile
    // is taken, and never taken back.
    error = turned.parent.MakeNewChild(turned.name);
    created = error.IsSuccess();
    if (error.IsSuccess() || kwfolder::Errno(error) == EEXIST) error = turned.Reach(folder);
  }
  parent = std::move(turned.parent);
  name = turned.name;
  if (kwfolder::Errno(error) == ENOTDIR)
    return Refuse("Destination [" + destination + "] is not a folder");
  return error;
}

// One extraction: the archive reader, and the staging folder inside the
// destination that entries are written into, all from the handles of the
// destination and the staging folder.
class Extraction {
 public:
  Extraction(const std::string& archive, const std::string& destination)
      : m_archive(archive), m_destination(destination) {}

  ~Extraction() {
    if (m_in) g_archive.read_free(m_in);
    m_entryParent = kwfolder::Folder();
    m_stagingRoot = kwfolder::Folder();
    m_stagingFd.reset();
    if (!m_stagingName.empty()) LeaveSaid(m_dest.Remove(m_stagingName));
    if (m_createdDest)  // only when still empty
      m_destParent.Remove(m_destName, kwfolder::kEmptyFolderOnly);
  }

  // Says a staging folder that stays (the extraction's result stands).
  void LeaveSaid(const CTqError& removed) const {
    if (removed.IsSuccess()) return;
    EvDebug log;
    log.Debug("Extract", "Cannot remove the staging folder [%s/%s]: [%s]; it is left behind",
              m_destination.c_str(), m_stagingName.c_str(), removed.AsString().c_str());
  }

  // The archive named by its path, into the destination its caller names by
  // its path (PrepareDestination) or, given, into destination, the folder
  // its caller reached and holds (never found again from a path).
  CTqError Open(const kwfolder::Folder* destination = nullptr) {
    if (m_archive.empty()) return Refuse("Empty archive path");
    CTqError loaded = ArchiveLibraryReady();
    if (loaded.IsError()) return loaded;
    struct stat st;
    if (stat(m_archive.c_str(), &st) != 0) return CTqError::FromErrno(errno, m_archive);
    if (!S_ISREG(st.st_mode)) return Refuse("Archive [" + m_archive + "] is not a file");
    CTqError err = destination != nullptr ? HoldDestination(*destination)
                                          : PrepareDestination(m_destination, m_createdDest, m_dest,
                                                               m_destParent, m_destName);
    if (err.IsError()) return err;
    err = MakeStaging();
    if (err.IsError()) return err;
    if (g_archive.read_open_filename(m_in, m_archive.c_str(), 65536) != ARCHIVE_OK)
      return ReadError();
    return CTqError::Success();
  }

  // The same for the archive name of the folder archiveFolder, opened there
  // (a link inside its root followed, one leading out refused), into the
  // folder destination its caller reached: nothing is found from a path.
  CTqError Open(const kwfolder::Folder& archiveFolder, const std::string& name,
                const kwfolder::Folder& destination) {
    if (name.empty()) return Refuse("Empty archive path");
    CTqError loaded = ArchiveLibraryReady();
    if (loaded.IsError()) return loaded;
    // Non-blocking: a pipe at the name must not hang the open before its
    // type is known.
    CTqError err = archiveFolder.OpenFile(name, O_RDONLY | O_NONBLOCK, m_archiveFd);
    if (err.IsError()) return err;
    struct stat st;
    if (fstat(m_archiveFd.get(), &st) != 0) return CTqError::FromErrno(errno, m_archive);
    if (!S_ISREG(st.st_mode)) return Refuse("Archive [" + m_archive + "] is not a file");
    err = HoldDestination(destination);
    if (err.IsError()) return err;
    err = MakeStaging();
    if (err.IsError()) return err;
    if (g_archive.read_open_fd(m_in, m_archiveFd.get(), 65536) != ARCHIVE_OK) return ReadError();
    return CTqError::Success();
  }

  // The destination its caller reached and holds, a handle of its own.
  CTqError HoldDestination(const kwfolder::Folder& destination) {
    if (!destination.IsOpen()) return CTqError::FromErrno(EBADF, m_destination);
    return destination.Child("", kwfolder::kNone, m_dest);
  }

  // The staging folder inside the destination, and the archive reader.
  CTqError MakeStaging() {
    m_realDest = m_dest.Path();
    kwfolder::Folder staging;
    CTqError err = m_dest.TempFolder(".kw7z-", staging, m_stagingName);
    if (err.IsError()) return err;
    m_staging = staging.Path();
    m_stagingFd.reset(fcntl(staging.Fd(), F_DUPFD_CLOEXEC, 0));
    if (!m_stagingFd) return CTqError::FromErrno(errno, m_staging);
    // A root of its own: where the archive's links lead is told from it.
    m_stagingRoot = kwfolder::Folder::View(m_stagingFd.get(), m_staging);
    m_budget = ExtractionBudget(m_dest.Fd());

    m_in = g_archive.read_new();
    if (!m_in) return Fail("Not enough memory for the archive reader");
    g_archive.read_support_filter_all(m_in);
    g_archive.read_support_format_all(m_in);
    return CTqError::Success();
  }

  // Whole archive with folder names (patterns empty), or the matching regular
  // files without folder names.
  CTqError Unpack(const std::vector<std::string>& patterns, int& matched) {
    bool flat = !patterns.empty();
    matched = 0;
    for (;;) {
      struct archive_entry* entry = nullptr;
      int r = g_archive.read_next_header(m_in, &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return ReadError();
      const char* rawName = g_archive.entry_pathname(entry);
      std::string name = rawName ? rawName : "";
      std::vector<std::string> parts;
      if (!SplitRelative(name, parts))
        return Refuse("Archive entry [" + name + "] would land outside the destination");
      if (parts.empty()) continue;  // the archive's root folder itself
      std::string rel = Join(parts);
      mode_t type = g_archive.entry_filetype(entry);
      const char* hardlink = g_archive.entry_hardlink(entry);

      if (flat) {
        if (hardlink || type != AE_IFREG) continue;
        if (!Matches(patterns, rel, parts.back())) continue;
        rel = parts.back();
        parts.assign(1, rel);
      }

      std::vector<std::string> target;
      if (hardlink) {
        if (!SplitRelative(hardlink, target) || target.empty())
          return Refuse("Hard link [" + name + "] points outside the destination");
        if (!IsPlainFileInside(target))
          return Refuse("Hard link [" + name + "] does not name a file of the archive");
      } else if (type == AE_IFLNK) {
        const char* linkTarget = g_archive.entry_symlink(entry);
        std::vector<std::string> dir(parts.begin(), parts.end() - 1);
        if (!linkTarget || !LexicallyInside(dir, linkTarget))
          return Refuse("Link [" + name + "] points outside the destination");
      } else if (type != AE_IFREG && type != AE_IFDIR) {
        return Refuse("Archive entry [" + name + "] is not a file, folder or link");
      }

      // Names no path of the destination could hold are refused.
      if (m_staging.size() + 1 + rel.size() >= PATH_MAX)
        return Refuse("Archive entry [" + name.substr(0, 64) +
                      "...] has a name too long to extract");

      mode_t perm = g_archive.entry_perm(entry) & 0777;
      if (type == AE_IFDIR) perm |= 0700;

      if (!hardlink && type == AE_IFREG) {
        CTqError err = CheckDeclaredSize(entry, name);
        if (err.IsError()) return err;
      }
      CTqError err = Place(entry, name, parts, hardlink ? &target : nullptr, type, perm);
      if (err.IsError()) return err;
      if (flat) ++matched;
    }
    CTqError err = SetFolderTimes();
    if (err.IsError()) return err;

    std::vector<std::string> links;
    if (!CollectLinks(m_stagingFd.get(), m_staging, links))
      return CTqError::FromErrno(errno, m_staging);
    // Each link followed through the links the archive holds, a missing
    // name taken as a folder, must stay inside.
    for (const auto& link : links)
      if (m_stagingRoot.CheckLink(link).IsError())
        return Refuse("Link [" + link + "] points outside the destination");
    return CTqError::Success();
  }

  // Refuses an entry whose declared size does not fit in what is left.
  CTqError CheckDeclaredSize(struct archive_entry* entry, const std::string& name) const {
    if (!g_archive.entry_size_is_set(entry)) return CTqError::Success();
    la_int64_t declared = g_archive.entry_size(entry);
    if (declared < 0 || static_cast<uint64_t>(declared) > m_budget - m_written)
      return TooBig(name, declared < 0 ? 0 : static_cast<uint64_t>(declared));
    return CTqError::Success();
  }

  // Copies an entry's data into the file fd; stops when it writes more than
  // it declared or more than the extraction may write. A file whose data
  // ends in a hole gets its declared size.
  CTqError CopyData(struct archive_entry* entry, const std::string& name, int fd) {
    bool declared = g_archive.entry_size_is_set(entry) != 0;
    uint64_t limit = declared ? static_cast<uint64_t>(g_archive.entry_size(entry)) : UINT64_MAX;
    uint64_t extent = 0;  // end of the data written so far (holes included)
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      int r = g_archive.read_data_block(m_in, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return ReadError();
      uint64_t end = static_cast<uint64_t>(offset < 0 ? 0 : offset) + size;
      if (end > extent) {
        if (end > limit)
          return Refuse("Archive entry [" + name + "] of [" + m_archive +
                        "] holds more data than the " + std::to_string(limit) +
                        " bytes it declares");
        if (end - extent > m_budget - m_written) return TooBig(name, end);
        m_written += end - extent;
        extent = end;
      }
      const char* at = static_cast<const char*>(buf);
      off_t where = offset < 0 ? 0 : static_cast<off_t>(offset);
      while (size > 0) {
        ssize_t n = pwrite(fd, at, size, where);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return WriteError(name, n < 0 ? errno : EIO);
        at += n;
        where += n;
        size -= static_cast<size_t>(n);
      }
    }
    if (declared && limit > extent && ftruncate(fd, static_cast<off_t>(limit)) != 0)
      return WriteError(name, errno);
    return CTqError::Success();
  }

  CTqError TooBig(const std::string& name, uint64_t size) const {
    return Refuse("Archive [" + m_archive + "] would unpack more than the " +
                  std::to_string(m_budget) + " bytes allowed (free space and the setting " +
                  "nMaxExtractedMB): entry [" + name + "] of " + std::to_string(size) +
                  " bytes after " + std::to_string(m_written) + " bytes");
  }

  // Moves what was unpacked into the destination.
  CTqError Commit(bool overwrite) {
    CTqError err = Merge(m_stagingFd.get(), m_staging, m_dest, m_realDest, overwrite, true);
    if (err.IsError()) return err;
    err = Merge(m_stagingFd.get(), m_staging, m_dest, m_realDest, overwrite, false);
    if (err.IsError()) return err;
    m_createdDest = false;
    return CTqError::Success();
  }

 private:
  // Writes one entry into the staging folder: its folder reached from the
  // staging folder's handle (missing folders made on the way), the entry
  // made there exclusively without following a link (a file, folder or link
  // of the same name that an earlier entry made is replaced).
  CTqError Place(struct archive_entry* entry, const std::string& name,
                 const std::vector<std::string>& parts, const std::vector<std::string>* target,
                 mode_t type, mode_t perm) {
    const std::string folder = Join(parts, parts.size() - 1);
    if (!m_entryParent || folder != m_entryParentRel) {
      if (!OpenStaged(m_stagingRoot, parts, parts.size() - 1, true, m_entryParent))
        return WriteError(name, errno);
      m_entryParentRel = folder;
    }
    const int dirFd = m_entryParent.Fd();
    const char* leaf = parts.back().c_str();
    for (int attempt = 0;; ++attempt) {
      int made = -1;
      kwio::KwFd fd;
      if (target) {
        kwfolder::Folder from;
        made = OpenStaged(m_stagingRoot, *target, target->size() - 1, false, from)
                   ? linkat(from.Fd(), target->back().c_str(), dirFd, leaf, 0)
                   : -1;
      } else if (type == AE_IFLNK) {
        made = symlinkat(g_archive.entry_symlink(entry), dirFd, leaf);
      } else if (type == AE_IFDIR) {
        made = mkdirat(dirFd, leaf, 0700);
        if (made != 0 && errno == EEXIST) {
          struct stat st;
          if (fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) made = 0;
          errno = EEXIST;
        }
        if (made == 0)
          fd.reset(openat(dirFd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made == 0 && !fd) return WriteError(name, errno);
      } else {
        fd.reset(openat(dirFd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        made = fd ? 0 : -1;
      }
      if (made != 0) {
        const int err = errno;
        if (err != EEXIST || attempt > 0) return WriteError(name, err);
        if (!ClearName(dirFd, leaf)) return WriteError(name, errno);
        continue;
      }
      if (target || type == AE_IFLNK) return CTqError::Success();
      if (type == AE_IFREG) {
        CTqError err = CopyData(entry, name, fd.get());
        if (err.IsError()) return err;
      }
      if (fchmod(fd.get(), perm) != 0) return WriteError(name, errno);
      struct timespec times[2];
      Times(entry, times);
      if (type == AE_IFDIR) {
        m_folderTimes.push_back({Join(parts), {times[0], times[1]}});
      } else if (futimens(fd.get(), times) != 0) {
        return WriteError(name, errno);
      }
      if (fd.close() != 0) return WriteError(name, errno);
      return CTqError::Success();
    }
  }

  // The times an entry gives its file (a time not set stays as it is).
  static void Times(struct archive_entry* entry, struct timespec times[2]) {
    times[0].tv_nsec = times[1].tv_nsec = UTIME_OMIT;
    times[0].tv_sec = times[1].tv_sec = 0;
    if (g_archive.entry_atime_is_set(entry)) {
      times[0].tv_sec = g_archive.entry_atime(entry);
      times[0].tv_nsec = g_archive.entry_atime_nsec(entry);
    }
    if (g_archive.entry_mtime_is_set(entry)) {
      times[1].tv_sec = g_archive.entry_mtime(entry);
      times[1].tv_nsec = g_archive.entry_mtime_nsec(entry);
    }
  }

  // The folders' times, once nothing more is made in them.
  CTqError SetFolderTimes() {
    for (auto it = m_folderTimes.rbegin(); it != m_folderTimes.rend(); ++it) {
      std::vector<std::string> parts;
      SplitRelative(it->rel, parts);
      kwfolder::Folder folder;
      if (!OpenStaged(m_stagingRoot, parts, parts.size(), false, folder) ||
          futimens(folder.Fd(), it->times) != 0)
        return WriteError(it->rel, errno);
    }
    return CTqError::Success();
  }

  static bool Matches(const std::vector<std::string>& patterns, const std::string& rel,
                      const std::string& base) {
    for (const auto& p : patterns) {
      if (p.find('/') == std::string::npos) {
        if (fnmatch(p.c_str(), base.c_str(), 0) == 0) return true;
      } else if (fnmatch(p.c_str(), rel.c_str(), FNM_PATHNAME) == 0) {
        return true;
      }
    }
    return false;
  }

  static bool LexicallyInside(std::vector<std::string> dir, const std::string& target) {
    if (target.empty() || target[0] == '/') return false;
    size_t start = 0;
    while (start <= target.size()) {
      size_t slash = target.find('/', start);
      if (slash == std::string::npos) slash = target.size();
      std::string part = target.substr(start, slash - start);
      if (part == "..") {
        if (dir.empty()) return false;
        dir.pop_back();
      } else if (!part.empty() && part != ".") {
        dir.push_back(part);
      }
      start = slash + 1;
    }
    return true;
  }

  // Every component but the last is a real folder and the last a regular file.
  bool IsPlainFileInside(const std::vector<std::string>& parts) const {
    kwfolder::Folder folder;
    struct stat st;
    return OpenStaged(m_stagingRoot, parts, parts.size() - 1, false, folder) &&
           fstatat(folder.Fd(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
  }

  CTqError ReadError() const {
    const char* text = g_archive.error_string(m_in);
    return Fail("Cannot read archive [" + m_archive + "]: " + (text ? text : "unknown error"));
  }
  CTqError WriteError(const std::string& name, int err) const {
    return Fail("Cannot extract [" + name + "] from [" + m_archive + "]: " + strerror(err));
  }

  struct FolderTimes {
    std::string rel;
    struct timespec times[2];
  };

  std::string m_archive;
  std::string m_destination;
  std::string m_realDest;
  std::string m_staging;      // the staging folder's path (for texts)
  std::string m_stagingName;  // its name in the destination
  std::string m_destName;     // the destination's name in its parent, when made here
  kwfolder::Folder m_dest;
  kwfolder::Folder m_destParent;  // the destination's parent, when the destination was made here
  kwio::KwFd m_stagingFd;
  kwfolder::Folder m_stagingRoot;  // the staging folder, a root of its own (on m_stagingFd)
  kwfolder::Folder m_entryParent;  // the staging folder the last entry went into
  std::string m_entryParentRel;
  std::vector<FolderTimes> m_folderTimes;
  bool m_createdDest = false;
  uint64_t m_budget = 0;   // bytes this extraction may write
  uint64_t m_written = 0;  // bytes written so far
  struct archive* m_in = nullptr;
  kwio::KwFd m_archiveFd;  // the archive, when opened in its folder (read through m_in)
};

}  // namespace

CTqError ExtractionDestination::Reach(kwfolder::Folder& folder) const {
  return parent.Child(name, kwfolder::kNone, folder);
}

CTqError TurnExtractionDestination(const std::string& destination, ExtractionDestination& out,
                                   kwfolder::Folder& folder) {
  const CTqError error = kwhost::ReachFromOutside(destination, kwfolder::kNone, folder);
  if (kwfolder::Errno(error) != ENOENT || destination.empty()) return error;
  const CTqError holder = kwhost::ReachFromOutside(destination, kwfolder::kMake | kwfolder::kParent,
                                                   out.parent, &out.name);
  return holder.IsError() ? holder : error;
}

C7zip::C7zip(const std::string& baseFolder, CompressionFormat format)
    : m_baseFolder(baseFolder), m_format(format), m_initialized(false) {}

C7zip::~C7zip() {}

CTqError C7zip::Initialize() {
  struct stat st;
  if (m_baseFolder.empty() || stat(m_baseFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail("7-Zip base folder [" + m_baseFolder + "] is not an existing folder");
  if (m_format < FORMAT_7Z || m_format > FORMAT_XZ)
    return Refuse("Unknown compression format [" + std::to_string(static_cast<int>(m_format)) +
                  "]");
  m_initialized = true;
  return CTqError::Success();
}

namespace {

// Unpacks the whole archive of job, opened, with its folder names.
CTqError ExtractWhole(Extraction& job, const CTqError& opened) {
  if (opened.IsError()) return opened;
  int matched = 0;
  CTqError err = job.Unpack({}, matched);
  if (err.IsError()) return err;
  return job.Commit(true);
}

// Runs commandLine (the syntax of C7zip::RunCommandLine), into the folder
// its -o switch names or, given, into output, the folder its caller reached
// and holds (the switch then names it in the texts only).
CTqError RunCommand(const std::string& commandLine, const kwfolder::Folder* output) {
  // A word that began with a double quote is a name, never a switch.
  std::vector<std::string> words;
  std::vector<bool> quoted;
  if (!KwProcess::SplitCommandLine(commandLine, words, &quoted))
    return Refuse("Unbalanced quotes in command line [" + commandLine + "]");
  std::vector<std::string> args;
  std::string outputName;
  bool haveOutput = false;
  bool overwrite = false;
  for (size_t w = 0; w < words.size(); ++w) {
    const std::string& t = words[w];
    if (!quoted[w] && !t.empty() && t[0] == '-') {
      if (t.compare(0, 2, "-o") == 0) {
        if (haveOutput || t.size() == 2)
          return Refuse("Bad output switch in command line [" + commandLine + "]");
        outputName = t.substr(2);
        haveOutput = true;
      } else if (t == "-r") {
        // names without a folder are looked for in every folder anyway
      } else if (t == "-y") {
        overwrite = true;
      } else {
        return Refuse("Unsupported switch [" + t + "] in command line [" + commandLine + "]");
      }
    } else {
      args.push_back(t);
    }
  }
  if (args.empty() || args[0] != "e")
    return Refuse("Unsupported command in command line [" + commandLine + "]");
  if (args.size() < 3)
    return Refuse("Archive and file names are required in command line [" + commandLine + "]");
  if (!haveOutput)
    return Refuse("An output folder (-o) is required in command line [" + commandLine + "]");
  std::vector<std::string> patterns(args.begin() + 2, args.end());
  for (const auto& p : patterns)
    if (p.empty()) return Refuse("Empty file name in command line [" + commandLine + "]");

  Extraction job(args[1], outputName);
  CTqError err = job.Open(output);
  if (err.IsError()) return err;
  int matched = 0;
  err = job.Unpack(patterns, matched);
  if (err.IsError()) return err;
  if (matched == 0) return Fail("No file of archive [" + args[1] + "] matches the names given");
  return job.Commit(overwrite);
}

}  // namespace

CTqError C7zip::ExtractFilesWithFullPathsFromArchive(const std::string& archive,
                                                     const std::string& destination) {
  if (!m_initialized) return Fail("The 7-Zip object is not initialized");
  Extraction job(archive, destination);
  return ExtractWhole(job, job.Open());
}

CTqError C7zip::ExtractFilesWithFullPathsFromArchive(const std::string& archive,
                                                     const kwfolder::Folder& destination) {
  if (!m_initialized) return Fail("The 7-Zip object is not initialized");
  Extraction job(archive, destination.Path());
  return ExtractWhole(job, job.Open(&destination));
}

CTqError C7zip::ExtractFilesWithFullPathsFromArchive(const kwfolder::Folder& archiveFolder,
                                                     const std::string& archive,
                                                     const kwfolder::Folder& destination) {
  if (!m_initialized) return Fail("The 7-Zip object is not initialized");
  Extraction job(archiveFolder.PathOf(archive), destination.Path());
  return ExtractWhole(job, job.Open(archiveFolder, archive, destination));
}

CTqError C7zip::RunCommandLine(const std::string& commandLine) {
  if (!m_initialized) return Fail("The 7-Zip object is not initialized");
  return RunCommand(commandLine, nullptr);
}

CTqError C7zip::RunCommandLine(const std::string& commandLine, const kwfolder::Folder& output) {
  if (!m_initialized) return Fail("The 7-Zip object is not initialized");
  return RunCommand(commandLine, &output);
}
