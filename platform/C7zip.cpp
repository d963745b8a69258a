// Archive extraction on the archive library, confined to its destination.
#include "platform/C7zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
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
#include <deque>
#include <string>
#include <vector>

#include "platform/KWPlatformInfo.h"
#include "platform/CTqFile.h"
#include "platform/KwFd.h"
#include "platform/KwLateLibrary.h"
#include "platform/KwProcess.h"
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
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  decltype(&::archive_entry_set_hardlink) entry_set_hardlink = nullptr;
  decltype(&::archive_entry_set_pathname) entry_set_pathname = nullptr;
  decltype(&::archive_entry_set_perm) entry_set_perm = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_read_data_block) read_data_block = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_open_filename) read_open_filename = nullptr;
  decltype(&::archive_read_support_filter_all) read_support_filter_all = nullptr;
  decltype(&::archive_read_support_format_all) read_support_format_all = nullptr;
  decltype(&::archive_write_close) write_close = nullptr;
  decltype(&::archive_write_data_block) write_data_block = nullptr;
  decltype(&::archive_write_disk_new) write_disk_new = nullptr;
  decltype(&::archive_write_disk_set_options) write_disk_set_options = nullptr;
  decltype(&::archive_write_finish_entry) write_finish_entry = nullptr;
  decltype(&::archive_write_free) write_free = nullptr;
  decltype(&::archive_write_header) write_header = nullptr;
};
ArchiveCalls g_archive;
kwlate::LateLibrary g_archiveLibrary("libarchive.so.13", "extract archives");

// Loads libarchive once; a failure names the loader's reason.
CTqError ArchiveLibraryReady() {
  static const bool loaded = g_archiveLibrary.Load(
      {kwlate::Bind("archive_entry_filetype", g_archive.entry_filetype),
       kwlate::Bind("archive_entry_hardlink", g_archive.entry_hardlink),
       kwlate::Bind("archive_entry_pathname", g_archive.entry_pathname),
       kwlate::Bind("archive_entry_perm", g_archive.entry_perm),
       kwlate::Bind("archive_entry_set_hardlink", g_archive.entry_set_hardlink),
       kwlate::Bind("archive_entry_set_pathname", g_archive.entry_set_pathname),
       kwlate::Bind("archive_entry_set_perm", g_archive.entry_set_perm),
       kwlate::Bind("archive_entry_size", g_archive.entry_size),
       kwlate::Bind("archive_entry_size_is_set", g_archive.entry_size_is_set),
       kwlate::Bind("archive_entry_symlink", g_archive.entry_symlink),
       kwlate::Bind("archive_error_string", g_archive.error_string),
       kwlate::Bind("archive_read_data_block", g_archive.read_data_block),
       kwlate::Bind("archive_read_free", g_archive.read_free),
       kwlate::Bind("archive_read_new", g_archive.read_new),
       kwlate::Bind("archive_read_next_header", g_archive.read_next_header),
       kwlate::Bind("archive_read_open_filename", g_archive.read_open_filename),
       kwlate::Bind("archive_read_support_filter_all", g_archive.read_support_filter_all),
       kwlate::Bind("archive_read_support_format_all", g_archive.read_support_format_all),
       kwlate::Bind("archive_write_close", g_archive.write_close),
       kwlate::Bind("archive_write_data_block", g_archive.write_data_block),
       kwlate::Bind("archive_write_disk_new", g_archive.write_disk_new),
       kwlate::Bind("archive_write_disk_set_options", g_archive.write_disk_set_options),
       kwlate::Bind("archive_write_finish_entry", g_archive.write_finish_entry),
       kwlate::Bind("archive_write_free", g_archive.write_free),
       kwlate::Bind("archive_write_header", g_archive.write_header)});
  if (loaded) return CTqError::Success();
  return Fail("Cannot extract archives: " + g_archiveLibrary.Error());
}

// What one extraction may write at most: the setting "Archives" /
// "nMaxExtractedMB" (default 16 GiB), and never more than the free space of
// the destination's file system less a margin.
const uint64_t kFreeSpaceMargin = 64ull << 20;

uint64_t ExtractionBudget(const std::string& folder) {
  const long long capMB = KWPlatformInfo().getSetting(kwsettings::nMaxExtractedMB);
  uint64_t budget = static_cast<uint64_t>(capMB) << 20;
  struct statvfs vfs;
  if (statvfs(folder.c_str(), &vfs) == 0) {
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

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Follows a link target inside root the way the kernel would, taking the
// links already in root into account. False when any step climbs above root,
// a target is absolute, or the links loop.
bool ResolvesInside(const std::string& root, std::vector<std::string> current,
                    const std::string& target) {
  std::deque<std::string> todo;
  auto pushTarget = [&todo](const std::string& text) {
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
      size_t slash = text.find('/', start);
      if (slash == std::string::npos) slash = text.size();
      parts.push_back(text.substr(start, slash - start));
      start = slash + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  if (target.empty() || target[0] == '/') return false;
  pushTarget(target);
  int hops = 0;
  while (!todo.empty()) {
    std::string part = todo.front();
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (current.empty()) return false;
      current.pop_back();
      continue;
    }
    current.push_back(part);
    std::string path = root + "/" + Join(current);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++hops > 40) return false;
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink(path.c_str(), buf.data(), PATH_MAX);
    if (n <= 0) return false;
    std::string next(buf.data(), static_cast<size_t>(n));
    if (next[0] == '/') return false;
    current.pop_back();
    pushTarget(next);
  }
  return true;
}

// Removes a tree without following links, whatever its depth.
void RemoveTree(const std::string& path) {
  if (!path.empty()) CTqDirectory::Remove(path.c_str(), true);
}

bool ListFolder(const std::string& folder, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  while (struct dirent* ent = readdir(dir)) {
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    names.push_back(ent->d_name);
  }
  closedir(dir);
  return true;
}

// Relative names of every link below root (root's own entries included).
// A tree deeper than the walks go fails with ELOOP: the extraction is
// refused, and Merge below never goes deeper than this walk went. Any other
// failure of the walk fails it with its errno.
bool CollectLinks(const std::string& root, std::vector<std::string>& links) {
  kwio::KwFd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  const size_t prefix = root.size() + (!root.empty() && root.back() == '/' ? 0 : 1);
  kwtree::Visitor visitor;
  visitor.levelLimit = kwtree::kMaxPathWalkDepth;
  visitor.enter = [&](const kwtree::Entry& e) {
    if (S_ISLNK(e.st.st_mode)) links.push_back(e.path.substr(prefix));
    return kwtree::Next::kGoOn;
  };
  return kwtree::Walk(fd.get(), root, visitor).IsSuccess();
}

// Moves the content of the unpacked folder src into dst. With dryRun only
// finds conflicts. Never removes a folder of dst and never follows a link.
CTqError Merge(const std::string& src, const std::string& dst, bool overwrite, bool dryRun) {
  std::vector<std::string> names;
  if (!ListFolder(src, names)) return CTqError::FromErrno(errno, src);
  for (const auto& name : names) {
    std::string from = src + "/" + name;
    std::string to = dst + "/" + name;
    struct stat sst;
    if (lstat(from.c_str(), &sst) != 0) return CTqError::FromErrno(errno, from);
    // Another extraction into the same folder may put a folder of the same
    // name in place meanwhile: then this entry is looked at again.
    for (int attempt = 0;; ++attempt) {
      struct stat dstSt;
      bool exists = lstat(to.c_str(), &dstSt) == 0;
      if (!exists && errno != ENOENT) return CTqError::FromErrno(errno, to);
      if (exists && S_ISDIR(dstSt.st_mode)) {
        if (!S_ISDIR(sst.st_mode))
          return Refuse("A folder is in the way of the archive's file [" + to + "]");
        CTqError sub = Merge(from, to, overwrite, dryRun);
        if (sub.IsError()) return sub;
        break;
      }
      if (exists && !overwrite) return Refuse("File [" + to + "] exists already");
      if (dryRun) break;
      if (exists && S_ISDIR(sst.st_mode) && unlink(to.c_str()) != 0 && errno != ENOENT)
        return CTqError::FromErrno(errno, to);
      if (rename(from.c_str(), to.c_str()) == 0) break;
      int err = errno;
      if ((err != ENOTEMPTY && err != EEXIST) || attempt >= 3) return CTqError::FromErrno(err, to);
    }
  }
  return CTqError::Success();
}

// The destination folder, made absolute and free of links (created with its
// parents when missing; created tells whether it was).
CTqError PrepareDestination(const std::string& destination, std::string& real, bool& created) {
  created = false;
  if (destination.empty()) return Refuse("Empty destination folder");
  struct stat st;
  if (stat(destination.c_str(), &st) != 0) {
    if (errno != ENOENT) return CTqError::FromErrno(errno, destination);
    std::string path;
    size_t pos = 0;
    while (pos != std::string::npos) {
      pos = destination.find('/', pos + 1);
      path = destination.substr(0, pos);
      if (path.empty()) continue;
      if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return CTqError::FromErrno(errno, path);
    }
    created = true;
  } else if (!S_ISDIR(st.st_mode)) {
    return Refuse("Destination [" + destination + "] is not a folder");
  }
  char buf[PATH_MAX];
  if (!realpath(destination.c_str(), buf)) return CTqError::FromErrno(errno, destination);
  real = buf;
  return CTqError::Success();
}

// One extraction: the archive reader, the disk writer and the staging folder
// inside the destination.
class Extraction {
 public:
  Extraction(const std::string& archive, const std::string& destination)
      : m_archive(archive), m_destination(destination) {}

  ~Extraction() {
    if (m_in) g_archive.read_free(m_in);
    if (m_out) g_archive.write_free(m_out);
    RemoveTree(m_staging);
    if (m_createdDest) rmdir(m_realDest.c_str());  // only when still empty
  }

  CTqError Open() {
    if (m_archive.empty()) return Refuse("Empty archive path");
    CTqError loaded = ArchiveLibraryReady();
    if (loaded.IsError()) return loaded;
    struct stat st;
    if (stat(m_archive.c_str(), &st) != 0) return CTqError::FromErrno(errno, m_archive);
    if (!S_ISREG(st.st_mode)) return Refuse("Archive [" + m_archive + "] is not a file");
    CTqError err = PrepareDestination(m_destination, m_realDest, m_createdDest);
    if (err.IsError()) return err;
    std::string tmpl = m_realDest + "/.kw7z-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) return CTqError::FromErrno(errno, tmpl);
    m_staging = name.data();
    m_budget = ExtractionBudget(m_realDest);

    m_in = g_archive.read_new();
    m_out = g_archive.write_disk_new();
    if (!m_in || !m_out) return Fail("Not enough memory for the archive reader");
    g_archive.read_support_filter_all(m_in);
    g_archive.read_support_format_all(m_in);
    if (g_archive.read_open_filename(m_in, m_archive.c_str(), 65536) != ARCHIVE_OK)
      return ReadError();
    g_archive.write_disk_set_options(m_out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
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

      if (hardlink) {
        std::vector<std::string> target;
        if (!SplitRelative(hardlink, target) || target.empty())
          return Refuse("Hard link [" + name + "] points outside the destination");
        if (!IsPlainFileInside(target))
          return Refuse("Hard link [" + name + "] does not name a file of the archive");
        g_archive.entry_set_hardlink(entry, (m_staging + "/" + Join(target)).c_str());
      } else if (type == AE_IFLNK) {
        const char* linkTarget = g_archive.entry_symlink(entry);
        std::vector<std::string> dir(parts.begin(), parts.end() - 1);
        if (!linkTarget || !LexicallyInside(dir, linkTarget))
          return Refuse("Link [" + name + "] points outside the destination");
      } else if (type != AE_IFREG && type != AE_IFDIR) {
        return Refuse("Archive entry [" + name + "] is not a file, folder or link");
      }

      // The archive library changes the process's working folder for longer
      // paths, which other threads would feel: such names are refused.
      if (m_staging.size() + 1 + rel.size() >= PATH_MAX)
        return Refuse("Archive entry [" + name.substr(0, 64) +
                      "...] has a name too long to extract");

      mode_t perm = g_archive.entry_perm(entry) & 0777;
      if (type == AE_IFDIR) perm |= 0700;
      g_archive.entry_set_perm(entry, perm);
      g_archive.entry_set_pathname(entry, (m_staging + "/" + rel).c_str());

      bool data = !hardlink && type == AE_IFREG;
      if (data) {
        CTqError err = CheckDeclaredSize(entry, name);
        if (err.IsError()) return err;
      }
      if (g_archive.write_header(m_out, entry) < ARCHIVE_WARN) return WriteError(name);
      if (data) {
        CTqError err = CopyData(entry, name);
        if (err.IsError()) return err;
      }
      if (g_archive.write_finish_entry(m_out) < ARCHIVE_WARN) return WriteError(name);
      if (flat) ++matched;
    }
    if (g_archive.write_close(m_out) < ARCHIVE_WARN) return WriteError(m_archive);

    std::vector<std::string> links;
    if (!CollectLinks(m_staging, links)) return CTqError::FromErrno(errno, m_staging);
    for (const auto& link : links) {
      std::vector<char> buf(PATH_MAX + 1);
      ssize_t n = readlink((m_staging + "/" + link).c_str(), buf.data(), PATH_MAX);
      std::vector<std::string> parts;
      SplitRelative(link, parts);
      parts.pop_back();
      if (n <= 0 ||
          !ResolvesInside(m_staging, parts, std::string(buf.data(), static_cast<size_t>(n))))
        return Refuse("Link [" + link + "] points outside the destination");
    }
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

  // Copies an entry's data; stops when it writes more than it declared or
  // more than the extraction may write.
  CTqError CopyData(struct archive_entry* entry, const std::string& name) {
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
      if (g_archive.write_data_block(m_out, buf, size, offset) < ARCHIVE_WARN)
        return WriteError(name);
    }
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
    CTqError err = Merge(m_staging, m_realDest, overwrite, true);
    if (err.IsError()) return err;
    err = Merge(m_staging, m_realDest, overwrite, false);
    if (err.IsError()) return err;
    m_createdDest = false;
    return CTqError::Success();
  }

 private:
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
    std::string path = m_staging;
    for (size_t i = 0; i < parts.size(); ++i) {
      path += "/" + parts[i];
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) return false;
      if (i + 1 < parts.size() ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    }
    return true;
  }

  CTqError ReadError() const {
    const char* text = g_archive.error_string(m_in);
    return Fail("Cannot read archive [" + m_archive + "]: " + (text ? text : "unknown error"));
  }
  CTqError WriteError(const std::string& name) const {
    const char* text = g_archive.error_string(m_out);
    return Fail("Cannot extract [" + name + "] from [" + m_archive +
                "]: " + (text ? text : "unknown error"));
  }

  std::string m_archive;
  std::string m_destination;
  std::string m_realDest;
  std::string m_staging;
  bool m_createdDest = false;
  uint64_t m_budget = 0;   // bytes this extraction may write
  uint64_t m_written = 0;  // bytes written so far
  struct archive* m_in = nullptr;
  struct archive* m_out = nullptr;
};

}  // namespace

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

CTqError C7zip::ExtractFilesWithFullPathsFromArchive(const std::string& archive,
                                                     const std::string& destination) {
  if (!m_initialized) return Fail("The 7-Zip object is not initialized");
  Extraction job(archive, destination);
  CTqError err = job.Open();
  if (err.IsError()) return err;
  int matched = 0;
  err = job.Unpack({}, matched);
  if (err.IsError()) return err;
  return job.Commit(true);
}

CTqError C7zip::RunCommandLine(const std::string& commandLine) {
  if (!m_initialized) return Fail("The 7-Zip object is not initialized");
  // A word that began with a double quote is a name, never a switch.
  std::vector<std::string> words;
  std::vector<bool> quoted;
  if (!KwProcess::SplitCommandLine(commandLine, words, &quoted))
    return Refuse("Unbalanced quotes in command line [" + commandLine + "]");
  std::vector<std::string> args;
  std::string output;
  bool haveOutput = false;
  bool overwrite = false;
  for (size_t w = 0; w < words.size(); ++w) {
    const std::string& t = words[w];
    if (!quoted[w] && !t.empty() && t[0] == '-') {
      if (t.compare(0, 2, "-o") == 0) {
        if (haveOutput || t.size() == 2)
          return Refuse("Bad output switch in command line [" + commandLine + "]");
        output = t.substr(2);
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

  Extraction job(args[1], output);
  CTqError err = job.Open();
  if (err.IsError()) return err;
  int matched = 0;
  err = job.Unpack(patterns, matched);
  if (err.IsError()) return err;
  if (matched == 0) return Fail("No file of archive [" + args[1] + "] matches the names given");
  return job.Commit(overwrite);
}
