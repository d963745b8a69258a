// File and folder helpers: path separators, existence, emptiness and size
// tests, recursive deletion relative to an open folder, creation, copy and
// move of trees (links copied as links), folder listings, and the process-id,
// impersonation and node-name stand-ins.
#include "common/KwFileUtils.h"

#include "platform/CLoggedOnUser.h"
#include "platform/CTqError.h"
#include "platform/CTqFile.h"
#include "platform/CTqString.h"
#include "platform/EvDebug.h"
#include "platform/KWInstallAccess.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFd.h"
#include "platform/KwHost.h"
#include "platform/KwPrivateRemoval.h"
#include "platform/KwSafePath.h"
#include "platform/KwTreeWalk.h"
#include "platform/KwWriteAll.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Path separators

void UnixPath(std::string& path) {
  std::replace(path.begin(), path.end(), '\\', '/');
}

void WinPath(std::string& path) {
  std::replace(path.begin(), path.end(), '/', '\\');
}

void UnixPath(char* path) {
  if (path == nullptr) return;
  for (char* p = path; *p; ++p)
    if (*p == '\\') *p = '/';
}

void WinPath(char* path) {
  if (path == nullptr) return;
  for (char* p = path; *p; ++p)
    if (*p == '/') *p = '\\';
}

// ---------------------------------------------------------------------------
// The folder walk shared by the size, copy and listing functions.

namespace {

// What a walk by path does with the entries of the tree below the folder it
// was given. entry sees each entry, a folder before its contents (enter:
// whether to go into a folder, true unless set false); leave sees a folder
// once its contents are done. false from either ends the walk with false.
// lost is told of the entry where the walk ended for a folder it could not
// work in, with that folder's path (the entry's own for a folder not opened,
// not listed or too deep; its holder's for an entry not looked at).
struct PathVisit {
  std::function<bool(const kwtree::Entry& entry, bool& enter)> entry;
  std::function<bool(const kwtree::Entry& entry)> leave;
  std::function<void(const kwtree::Entry& entry, const std::string& folder)> lost;
};

// The folder that holds the entry at path (root: the walked folder's path
// as it was given).
std::string HolderOf(const std::string& path, const char* name, const std::string& root) {
  std::string holder = path.substr(0, path.size() - strlen(name));
  if (holder != root && holder.size() > 1 && holder.back() == '/') holder.pop_back();
  return holder;
}

// Walks the tree below the open folder fd (folder names it) on the library's
// one walk: no link is entered, a folder more than kwtree::kMaxPathWalkDepth
// levels down is refused with the one line for it, and the walk ends at the
// first folder it cannot work in with a line naming that folder.
bool WalkByPath(int fd, const std::string& folder, const char* tag, const PathVisit& visit) {
  EvDebug dbg;
  bool stopped = false, called = false;
  kwtree::Visitor visitor;
  visitor.levelLimit = kwtree::kMaxPathWalkDepth;
  visitor.enter = [&](const kwtree::Entry& e) {
    called = true;
    bool enter = true;
    if (visit.entry && !visit.entry(e, enter)) {
      stopped = true;
      return kwtree::Next::kStop;
    }
    return enter ? kwtree::Next::kGoOn : kwtree::Next::kSkip;
  };
  visitor.leave = [&](const kwtree::Entry& e) {
    called = true;
    if (visit.leave && !visit.leave(e)) {
      stopped = true;
      return kwtree::Next::kStop;
    }
    return kwtree::Next::kGoOn;
  };
  visitor.failed = [&](const kwtree::Entry& e, int err) {
    called = true;
    stopped = true;
    const std::string path(e.path);
    const std::string text = CTqError::FromErrno(err, path).AsString();
    std::string lostFolder = path;
    switch (e.failure) {
      case kwtree::Failure::kLook:
        lostFolder = HolderOf(path, e.name, folder);
        dbg.Debug(tag, "Failed to stat on file [%s] with error [%s]", lostFolder.c_str(),
                  text.c_str());
        break;
      case kwtree::Failure::kOpen:
        dbg.Debug(tag, "Unable to open directory [%s] with error: [%s]", path.c_str(),
                  text.c_str());
        break;
      case kwtree::Failure::kList:
        dbg.Debug(tag, "Unable to get entry on directory [%s] with error: [%s]", path.c_str(),
                  text.c_str());
        break;
      default:
        dbg.DebugLvl(tag, 0, "%s", kwtree::TooDeepLine(path).c_str());
        break;
    }
    if (visit.lost) visit.lost(e, lostFolder);
    return kwtree::Next::kStop;
  };
  CTqError err = kwtree::Walk(fd, folder, visitor);
  if (!err.IsError()) return !stopped;
  if (!stopped) {
    if (!called)
      dbg.Debug(tag, "Unable to get entry on directory [%s] with error: [%s]", folder.c_str(),
                err.AsString().c_str());
    else
      dbg.Debug(tag, "Failed to get entry in the dir [%s] with error [%s]", folder.c_str(),
                err.AsString().c_str());
  }
  return false;
}

// The handle of the folder a walk starts from, as OpenNamedFolder opens it
// below the host's root; -1 after the line of a folder not opened (openLevel
// < 0: without a level).
int OpenWalkRoot(const std::string& folder, const char* tag, int openLevel) {
  int fd = OpenNamedFolder(kwhost::Root(), folder, false);
  if (fd >= 0) return fd;
  const std::string text = CTqError::FromErrno(errno, folder).AsString();
  EvDebug dbg;
  if (openLevel < 0)
    dbg.Debug(tag, "Unable to open directory [%s] with error: [%s]", folder.c_str(), text.c_str());
  else
    dbg.DebugLvl(tag, openLevel, "Unable to open directory [%s] with error: [%s]", folder.c_str(),
                 text.c_str());
  return -1;
}

// True, with a line, when the tree below the open folder fd (folder names
// it) is deeper than a walk by path goes: such a tree is refused before
// anything is done to it. A folder that cannot be opened or listed is left to
// the walk to report, where it meets it.
bool TooDeepToWalk(int fd, const std::string& folder, const char* tag) {
  int depth = 0;
  kwtree::TreeDepth(fd, folder, kwtree::kMaxPathWalkDepth, depth);
  if (depth <= kwtree::kMaxPathWalkDepth) return false;
  EvDebug dbg;
  dbg.DebugLvl(tag, 0, "%s", kwtree::TooDeepLine(folder).c_str());
  return true;
}

// An absolute, lexically normalised form of path (a relative path is taken
// from the working folder).
std::string AbsoluteOf(const std::string& path) {
  if (!path.empty() && path[0] == '/') return kwsafe::NormalizeLexically(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) return std::string();
  return kwsafe::NormalizeLexically(std::string(cwd) + "/" + path);
}

// The root that folder lies below, by text: root as named, else root resolved;
// "" when it lies below neither.
std::string BaseOf(const std::string& root, const std::string& folder) {
  if (root.empty()) return std::string();
  const std::string base = kwsafe::NormalizeLexically(root);
  if (kwsafe::IsUnderLexically(base, folder)) return base;
  char real[PATH_MAX];
  if (::realpath(base.c_str(), real) != nullptr && kwsafe::IsUnderLexically(real, folder))
    return real;
  return std::string();
}

// The folder and the last name of path (absolute, normalised); false for "/".
bool SplitLast(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  folder = slash == 0 ? "/" : path.substr(0, slash);
  name = path.substr(slash + 1);
  return true;
}

}  // namespace

int OpenNamedFolder(const std::string& root, const std::string& folder, bool create,
                    std::string* blocked) {
  const std::string normal = AbsoluteOf(folder);
  if (normal.empty()) return -1;
  const std::string base = BaseOf(root, normal);
  if (!base.empty()) return kwsafe::OpenFolderBelow(base, normal, create, blocked);
  if (blocked != nullptr) *blocked = normal;
  return kwsafe::OpenFolderNoFollow(normal, create);
}

int CreateDirBelow(const std::string& root, const std::string& path) {
  // Each missing folder is made from its parent's handle, so that a folder
  // another made meanwhile is said and taken; what that cannot do (a
  // missing root with its parents) the creating open does.
  EvDebug dbg;
  const size_t steps = static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 2;
  for (size_t step = 0; step < steps; ++step) {
    std::string missing;
    const int fd = OpenNamedFolder(root, path, false, &missing);
    if (fd >= 0) return fd;
    const size_t slash = missing.rfind('/');
    if (errno != ENOENT || slash == std::string::npos || slash + 1 >= missing.size()) break;
    kwio::KwFd parent(OpenNamedFolder(root, slash == 0 ? "/" : missing.substr(0, slash), false));
    if (!parent) break;
    if (::mkdirat(parent.get(), missing.c_str() + slash + 1, 0755) != 0) {
      if (errno != EEXIST) break;
      dbg.Debug("[recursiveCreateDir]", "Directory [%s] is already created", missing.c_str());
    }
  }
  std::string blocked;
  int fd = OpenNamedFolder(root, path, true, &blocked);
  if (fd >= 0) return fd;
  const int err = errno;
  dbg.Debug("[recursiveCreateDir]", "Failed to create directory [%s] with errno [%d]",
            (blocked.empty() ? path : blocked).c_str(), err);
  errno = err;
  return -1;
}

// ---------------------------------------------------------------------------
// Tests and sizes

bool IsADirectory(const char* path) {
  if (path == nullptr) return false;
  struct stat st;
  if (KWInstallmystat(path, &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

bool isFilePresent(const char* path) {
  if (path == nullptr) return false;
  struct stat st;
  return KWInstallmystat(path, &st) == 0;
}

bool IsFileEmpty(const char* path) {
  if (path == nullptr || KWInstallAccess(path, 0) == -1) return true;
  uint64_t size = 0;
  if (!GetDirectorySize(path, size)) return false;
  return size == 0;
}

bool IsFolderEmpty(const char* path) {
  if (path == nullptr || KWInstallAccess(path, 0) == -1) return true;
  return CTqDirectory::IsEmpty(path);
}

bool GetRegularFileSize(const char* path, uint64_t& size) {
  EvDebug dbg;
  struct stat st;
  CTqError err = CTqFile::Stat(path, &st);
  if (err.IsError()) {
    dbg.Debug("GetRegularFileSize", "Cannot stat on file [%s] with error [%s]", path ? path : "",
              err.AsString().c_str());
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    dbg.Debug("GetRegularFileSize", "Current file [%s] is not a regular file", path);
    return false;
  }
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool GetDirectorySize(const char* path, uint64_t& size) {
  const char* tag = "GetDirectorySize";
  EvDebug dbg;
  struct stat st;
  if (path == nullptr || CTqFile::Stat(path, &st).IsError()) {
    dbg.Debug(tag, "Cannot stat on file [%s]", path ? path : "");
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    size = static_cast<uint64_t>(st.st_size);
    dbg.DebugLvl(tag, 8, "Regular file [%s] has size [%llu]", path,
                 static_cast<unsigned long long>(size));
    return true;
  }
  kwio::KwFd fd(OpenWalkRoot(path, tag, -1));
  if (!fd) return false;
  size = 0;
  PathVisit visit;
  visit.entry = [&](const kwtree::Entry& e, bool&) {
    // A link counts its own size; it is never followed.
    if (!S_ISDIR(e.st.st_mode)) size += static_cast<uint64_t>(e.st.st_size);
    return true;
  };
  return WalkByPath(fd.get(), path, tag, visit);
}

// ---------------------------------------------------------------------------
// Deletion

namespace {

const char kRemoveTag[] = "[RemoveDirUnix]";

// The lines of a removal, as a removal folder by folder writes them: after a
// failure below it, each folder that holds the failed entry says that it
// could not be removed, the deepest first; a tree deeper than a walk by path
// goes names its upper levels only, so that a chain cannot make a line per
// level. error receives the line of a file that could not be removed.
kwremove::Note RemovalLines(std::string& error) {
  return [&error](kwremove::Event event, const std::string& path, int level, int err) {
    EvDebug dbg;
    auto failed = [&](const std::string& folder, int at) {
      if (at >= 0 && at < kwtree::kMaxPathWalkDepth)
        dbg.DebugLvl(kRemoveTag, 1, "Failed to remove [%s], errno [%d]", folder.c_str(), err);
    };
    switch (event) {
      case kwremove::Event::kFolderLeft:
        dbg.DebugLvl(kRemoveTag, 0, "Error deleting [%s], errno [%d]", path.c_str(), err);
        return;
      case kwremove::Event::kStatFailed:
        dbg.DebugLvl(kRemoveTag, 0, "Error while executing stat on [%s], errno [%d]", path.c_str(),
                     err);
        break;
      case kwremove::Event::kListFailed:
        dbg.DebugLvl(kRemoveTag, 0, "Error reading the directory [%s], errno [%d]", path.c_str(),
                     err);
        failed(path, level);
        break;
      case kwremove::Event::kOpenFailed:
        failed(path, level);
        break;
      case kwremove::Event::kFileFailed: {
        char text[1024];
        snprintf(text, sizeof(text), "Failed to remove [%s], errno [%d]", path.c_str(), err);
        dbg.DebugLvl(kRemoveTag, 1, "%s", text);
        error = text;
        break;
      }
    }
    std::string folder = path;
    for (int at = level - 1; at >= 0; --at) {
      folder.resize(folder.rfind('/'));
      failed(folder, at);
    }
  };
}

// Where a removal by path starts: the handle of the folder that holds the
// entry, and the handle of the root it lies below (where the removal's
// private folder is made).
struct RemovalStart {
  kwio::KwFd home;
  kwio::KwFd parent;
  std::string name;
  int error = 0;        // errno of a start that could not be reached
  std::string blocked;  // the component that stood in the way
};

RemovalStart StartBelow(const std::string& root, const std::string& path) {
  RemovalStart start;
  std::string folder;
  const std::string normal = kwsafe::NormalizeLexically(path);
  if (normal.empty() || normal[0] != '/' || !SplitLast(normal, folder, start.name)) {
    start.error = EINVAL;
    return start;
  }
  start.parent.reset(OpenFolderFromRoot(root, folder, &start.blocked));
  if (!start.parent) {
    start.error = errno;
    return start;
  }
  const std::string base = BaseOf(root, folder);
  if (!base.empty()) start.home.reset(kwsafe::OpenFolderBelow(base, base, false));
  if (!start.home) start.home.reset(fcntl(start.parent.get(), F_DUPFD_CLOEXEC, 0));
  return start;
}

// RemoveDirUnix below root: a folder is removed through a private folder
// of the service (kwremove::RemoveFolder), a file or link by its name in the
// folder reached. missingIsDone: nothing there is success, as DeleteDir has it.
bool RemoveBelow(const std::string& root, const std::string& path, std::string& error,
                 bool removeSelf, bool missingIsDone) {
  EvDebug dbg;
  RemovalStart start = StartBelow(root, path);
  if (!start.parent) {
    if (start.error == ENOENT) return missingIsDone;
    if (start.error == ELOOP || start.error == ENOTDIR) {
      char text[1024];
      snprintf(text, sizeof(text),
               "Refusing to delete [%s]: a link or a file stands where a folder is expected at "
               "[%s]",
               path.c_str(), start.blocked.c_str());
      dbg.DebugLvl(kRemoveTag, 0, "%s", text);
      error = text;
    }
    errno = start.error;
    return false;
  }
  struct stat st;
  if (fstatat(start.parent.get(), start.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT && missingIsDone;
  if (!S_ISDIR(st.st_mode)) {
    // A file, or a link (removed as the link, whatever it points to).
    if (unlinkat(start.parent.get(), start.name.c_str(), 0) != 0)
      dbg.DebugLvl(kRemoveTag, 0, "Error deleting [%s], errno [%d]", path.c_str(), errno);
    return true;
  }
  return kwremove::RemoveFolder(start.home.get(), start.parent.get(), start.name, path, removeSelf,
                                RemovalLines(error));
}

}  // namespace

int OpenFolderFromRoot(const std::string& root, const std::string& folder, std::string* blocked) {
  const std::string normal = kwsafe::NormalizeLexically(folder);
  const std::string base = BaseOf(root, normal);
  if (!base.empty()) return kwsafe::OpenFolderBelow(base, normal, false, blocked);
  if (blocked != nullptr) *blocked = normal;
  return open(normal.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int RemoveFileBelow(const std::string& root, const std::string& path) {
  RemovalStart start = StartBelow(root, path);
  if (!start.parent) return start.error;
  struct stat st;
  if (fstatat(start.parent.get(), start.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return unlinkat(start.parent.get(), start.name.c_str(), 0) == 0 ? 0 : errno;
}

bool RemoveDirUnix(const char* path, std::string& error, bool removeSelf) {
  if (path == nullptr) return false;
  return RemoveBelow(kwhost::Root(), path, error, removeSelf, false);
}

bool DeleteDirBelow(const std::string& root, const std::string& path, std::string& error) {
  error.clear();
  return RemoveBelow(root, path, error, true, true);
}

bool DeleteDir(std::string path, std::string& error) {
  return DeleteDirBelow(kwhost::Root(), path, error);
}

bool DeleteDir(std::string path) {
  std::string scratch;
  return DeleteDir(path, scratch);
}

int RemoveDir(const char* path, std::string& error) {
  EvDebug dbg;
  auto missing = [&]() {
    dbg.DebugLvl("RemoveDir", 10, "Folder [%s] does not exist", path ? path : "");
    return 0;
  };
  if (path == nullptr) return missing();
  // The entry is reached from the host root's handle, no link followed on
  // the way: a link or a file where a folder is expected refuses it.
  RemovalStart start = StartBelow(kwhost::Root(), path);
  CTqError err;
  if (!start.parent) {
    struct stat st;
    const bool link =
        start.error == ELOOP || (start.error == ENOTDIR && !start.blocked.empty() &&
                                 lstat(start.blocked.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    if (!link) return missing();
    err = CTqError::FromErrno(start.error, path);
  } else {
    if (faccessat(start.parent.get(), start.name.c_str(), F_OK, 0) != 0) return missing();
    err = CTqDirectory::RemoveAt(start.parent.get(), start.name.c_str(), path);
  }
  if (err.IsError()) {
    error = err.AsString();
    dbg.Debug("RemoveDir", "Cannot delete folder [%s] with error [%d:%s]", path, err.GetErrorCode(),
              error.c_str());
    return err.GetErrorCode();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Creation, copy and move

bool recursiveCreateDir(const char* path) {
  // A bare name is refused, even when it exists.
  if (path == nullptr || strchr(path, '/') == nullptr) return false;
  kwio::KwFd fd(CreateDirBelow(kwhost::Root(), path));
  return static_cast<bool>(fd);
}

namespace {

// Copies the link name of the open folder srcDir as a link (its text, never
// what it points to) into the same name of the open folder dstDir. An entry
// at the target's name is replaced. source and target name them in errors.
CTqError CopyLinkAt(int srcDir, const char* name, const std::string& source, int dstDir,
                    const std::string& target) {
  std::vector<char> buf(4096);
  ssize_t n = readlinkat(srcDir, name, buf.data(), buf.size());
  if (n < 0) return CTqError::FromErrno(errno, source);
  if (static_cast<size_t>(n) >= buf.size()) return CTqError::FromErrno(ENAMETOOLONG, source);
  std::string text(buf.data(), static_cast<size_t>(n));
  std::string temp = std::string(name) + ".kwlink." + std::to_string(getpid());
  unlinkat(dstDir, temp.c_str(), 0);
  if (symlinkat(text.c_str(), dstDir, temp.c_str()) != 0) return CTqError::FromErrno(errno, target);
  if (renameat(dstDir, temp.c_str(), dstDir, name) != 0) {
    int err = errno;
    unlinkat(dstDir, temp.c_str(), 0);
    return CTqError::FromErrno(err, target);
  }
  return CTqError();
}

// Copies the regular file name of the open folder srcDir (seen: its status
// as the walk saw it) into the same name of the open folder dstDir, content
// and permission bits: written to a temporary file there and renamed over
// the name, so that a link standing at the name is replaced, never written
// through. Neither side follows a link.
CTqError CopyFileAt(int srcDir, const char* name, const struct stat& seen,
                    const std::string& source, int dstDir, const std::string& target) {
  // Non-blocking open: whatever stands there now, opening it never waits.
  kwio::KwFd in(openat(srcDir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return CTqError::FromErrno(errno, source);
  struct stat st;
  if (fstat(in.get(), &st) != 0) return CTqError::FromErrno(errno, source);
  if (!S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)
    return CTqError::FromErrno(EINVAL, source);
  std::string tmp;
  kwio::KwFd out(kwsafe::MakeTempFileAt(dstDir, ".tqcopy.", tmp));
  if (!out) return CTqError::FromErrno(errno, target);
  CTqError result;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t got = read(in.get(), buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result = CTqError::FromErrno(errno, source);
      break;
    }
    if (got == 0) break;
    if (kwio::WriteAll(out.get(), buf.data(), static_cast<size_t>(got)) != 0) {
      result = CTqError::FromErrno(errno, target);
      break;
    }
  }
  if (!result.IsError() && fchmod(out.get(), st.st_mode & 07777) != 0)
    result = CTqError::FromErrno(errno, target);
  if (out.close() != 0 && !result.IsError()) result = CTqError::FromErrno(errno, target);
  if (!result.IsError() && renameat(dstDir, tmp.c_str(), dstDir, name) != 0)
    result = CTqError::FromErrno(errno, target);
  if (result.IsError()) unlinkat(dstDir, tmp.c_str(), 0);
  return result;
}

// A copy (or a move) of the tree below an open source folder, on the one
// walk. Every target folder is made and opened from the one above it (the
// target's own folder from the host root's handle), without following a
// link; a file goes in by its name in its open target folder. A target
// folder is made once its source folder was opened and listed.
class TreeCopy {
 public:
  TreeCopy(const std::string& src, const std::string& dst, bool move, bool clearReadOnly)
      : m_src(src),
        m_dst(dst),
        m_move(move),
        m_clearReadOnly(clearReadOnly),
        m_tag(move ? "[MoveDirectory]" : "[copyDirectory]") {}

  bool Run(int srcFd) {
    PathVisit visit;
    visit.entry = [this](const kwtree::Entry& e, bool&) { return Enter(e); };
    visit.leave = [this](const kwtree::Entry& e) { return Leave(e); };
    visit.lost = [this](const kwtree::Entry& e, const std::string&) {
      // A folder opened and listed, whose entry could not be looked at, was made.
      if (e.failure == kwtree::Failure::kLook)
        MakePending();
      else
        m_pending = false;
    };
    if (!WalkByPath(srcFd, m_src, m_tag, visit)) return false;
    return MakePending();
  }
  bool SourceLeft() const { return m_sourceLeft; }

 private:
  // Makes (or finds) the target folder whose source folder was entered last.
  bool MakePending() {
    if (!m_pending) return true;
    m_pending = false;
    EvDebug dbg;
    struct stat st;
    if (m_targets.empty()) {
      if (lstat(m_dst.c_str(), &st) != 0)
        dbg.DebugLvl(m_tag, 10, "Folder [%s] does not exist, creating it", m_dst.c_str());
      kwio::KwFd fd(CreateDirBelow(kwhost::Root(), m_dst));
      if (!fd) {
        dbg.Debug(m_tag, "Failed to create folder [%s]", m_dst.c_str());
        return false;
      }
      m_targets.push_back(std::move(fd));
      m_paths.push_back(m_dst);
      return true;
    }
    const int parent = m_targets.back().get();
    const char* name = m_pendingName.c_str();
    const std::string path = m_paths.back() + "/" + m_pendingName;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      dbg.DebugLvl(m_tag, 10, "Folder [%s] does not exist, creating it", path.c_str());
      if (mkdirat(parent, name, 0755) != 0 && errno != EEXIST)
        dbg.Debug("[recursiveCreateDir]", "Failed to create directory [%s] with errno [%d]",
                  path.c_str(), errno);
    }
    kwio::KwFd fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      dbg.Debug(m_tag, "Failed to create folder [%s]", path.c_str());
      return false;
    }
    m_targets.push_back(std::move(fd));
    m_paths.push_back(path);
    return true;
  }

  bool Enter(const kwtree::Entry& e) {
    if (!MakePending()) return false;
    EvDebug dbg;
    const int dstDir = m_targets.back().get();
    const std::string childDst = m_paths.back() + "/" + e.name;
    const struct stat& st = e.st;
    if (S_ISDIR(st.st_mode)) {
      // Never write through a link that stands at a folder's place in the target.
      struct stat tst;
      if (fstatat(dstDir, e.name, &tst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(tst.st_mode)) {
        dbg.Debug(m_tag, "Target folder [%s] is a symbolic link, not following it",
                  childDst.c_str());
        return false;
      }
      m_pending = true;
      m_pendingName = e.name;
      return true;
    }
    // A pipe, device or socket is not a file to copy: opening a pipe for
    // reading would wait for a writer for ever.
    CTqError err = S_ISLNK(st.st_mode) ? CopyLinkAt(e.dirFd, e.name, e.path, dstDir, childDst)
                   : !S_ISREG(st.st_mode)
                       ? CTqError::FromErrno(EINVAL, e.path)
                       : CopyFileAt(e.dirFd, e.name, st, e.path, dstDir, childDst);
    if (err.IsError()) {
      dbg.Debug(m_tag, "Failed to copy file [%s] to [%s] with error [%s]", e.path.c_str(),
                childDst.c_str(), err.AsString().c_str());
      return false;
    }
    if (m_move && unlinkat(e.dirFd, e.name, 0) != 0) {
      dbg.Debug(m_tag, "Cannot delete file [%s] with error [%s], continuing", e.path.c_str(),
                CTqError::FromErrno(errno, e.path).AsString().c_str());
      m_sourceLeft = true;
    }
    if (m_clearReadOnly && !S_ISLNK(st.st_mode) && (st.st_mode & 0x90) == 0)
      ClearReadOnly(dstDir, e.name, childDst, st.st_mode);
    return true;
  }

  static void ClearReadOnly(int dstDir, const char* name, const std::string& path, mode_t mode) {
    EvDebug dbg;
    dbg.DebugLvl("copyOrMoveDirImpl", 8,
                 "File [%s] has read-only bit set, file attribute [%x]. Now trying to clear "
                 "the RO bit",
                 path.c_str(), static_cast<unsigned int>(mode));
    kwio::KwFd fd(openat(dstDir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || fchmod(fd.get(), (mode | 0x90) & 07777) != 0)
      dbg.Debug("copyOrMoveDirImpl",
                "Cannot clear the read-only attribute for file [%s] with error [%s], continuing",
                path.c_str(), CTqError::FromErrno(errno, path).AsString().c_str());
    else
      dbg.DebugLvl("copyOrMoveDirImpl", 8, "Successfuly clear the RO bit for file [%s]",
                   path.c_str());
  }

  bool Leave(const kwtree::Entry& e) {
    if (!MakePending()) return false;
    m_targets.pop_back();
    m_paths.pop_back();
    if (m_move && unlinkat(e.dirFd, e.name, AT_REMOVEDIR) != 0) {
      EvDebug dbg;
      dbg.Debug(m_tag, "Cannot delete folder [%s] with error [%s], continuing", e.path.c_str(),
                CTqError::FromErrno(errno, e.path).AsString().c_str());
      m_sourceLeft = true;
    }
    return true;
  }

  const std::string m_src, m_dst;
  const bool m_move, m_clearReadOnly;
  const char* const m_tag;
  std::vector<kwio::KwFd> m_targets;  // the open target folders, the target's own first
  std::vector<std::string> m_paths;   // their paths
  bool m_pending = true;              // the target folder of the source folder entered last
  std::string m_pendingName;          // is yet to be made (the target's own at first)
  bool m_sourceLeft = false;          // a source file or folder could not be removed
};

// Removes the walked source folder itself (now empty) by its name in its
// parent, reached as OpenNamedFolder reaches it: only the very folder walked.
void RemoveSourceFolder(int srcFd, const std::string& src, const char* tag, bool& sourceLeft) {
  std::string folder, name;
  int err = EINVAL;
  struct stat walked, now;
  if (SplitLast(AbsoluteOf(src), folder, name)) {
    kwio::KwFd parent(OpenNamedFolder(kwhost::Root(), folder, false));
    if (!parent)
      err = errno;
    else if (fstat(srcFd, &walked) != 0 ||
             fstatat(parent.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
      err = errno;
    else if (walked.st_dev != now.st_dev || walked.st_ino != now.st_ino)
      err = ESTALE;
    else
      err = unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
  }
  if (err == 0) return;
  EvDebug dbg;
  dbg.Debug(tag, "Cannot delete folder [%s] with error [%s], continuing", src.c_str(),
            CTqError::FromErrno(err, src).AsString().c_str());
  sourceLeft = true;
}

bool copyOrMoveDirImpl(const char* source, const char* target, bool move, bool clearReadOnly) {
  if (source == nullptr || target == nullptr) return false;
  const char* tag = move ? "[MoveDirectory]" : "[copyDirectory]";
  kwio::KwFd srcFd(OpenWalkRoot(source, tag, -1));
  if (!srcFd) return false;
  // A tree too deep to copy is refused before anything is copied or moved.
  if (TooDeepToWalk(srcFd.get(), source, tag)) return false;
  TreeCopy copy(source, target, move, clearReadOnly);
  if (!copy.Run(srcFd.get())) return false;
  bool sourceLeft = copy.SourceLeft();
  if (move) RemoveSourceFolder(srcFd.get(), source, tag, sourceLeft);
  return !sourceLeft;
}

// Renames the folder source (not a link to one) to target, each reached by
// its name in its parent folder, opened as OpenNamedFolder opens it.
bool RenameFolder(const char* source, const char* target) {
  std::string srcFolder, srcName, dstFolder, dstName;
  if (!SplitLast(AbsoluteOf(source), srcFolder, srcName) ||
      !SplitLast(AbsoluteOf(target), dstFolder, dstName))
    return false;
  kwio::KwFd from(OpenNamedFolder(kwhost::Root(), srcFolder, false));
  struct stat st;
  if (!from || fstatat(from.get(), srcName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode))
    return false;
  kwio::KwFd to(OpenNamedFolder(kwhost::Root(), dstFolder, false));
  return to && renameat(from.get(), srcName.c_str(), to.get(), dstName.c_str()) == 0;
}

}  // namespace

bool copyDirectory(const char* source, const char* target, bool clearReadOnly) {
  return copyOrMoveDirImpl(source, target, false, clearReadOnly);
}

bool MoveDirectory(const char* source, const char* target) {
  if (source == nullptr || target == nullptr) return false;
  // A folder (not a link to one) is renamed when source and target lie on
  // one file system and the target is free; otherwise it is copied and the
  // sources removed.
  if (RenameFolder(source, target)) {
    EvDebug dbg;
    dbg.DebugLvl("[MoveDirectory]", 10, "Renamed folder [%s] to [%s]", source, target);
    return true;
  }
  return copyOrMoveDirImpl(source, target, true, false);
}

// ---------------------------------------------------------------------------
// Listings

bool GetItemList(std::string folder, std::list<std::string>& names, const int& kind) {
  const int wanted = kind;
  const char* tag = "GetItemList";
  kwio::KwFd fd(OpenWalkRoot(folder, tag, 2));
  if (!fd) return false;
  PathVisit visit;
  visit.entry = [&](const kwtree::Entry& e, bool& enter) {
    const bool isFolder = S_ISDIR(e.st.st_mode);
    if ((wanted == 1 && isFolder) || (wanted == 2 && !isFolder)) names.push_back(e.name);
    enter = false;
    return true;
  };
  return WalkByPath(fd.get(), folder, tag, visit);
}

bool GetFolderList(std::string folder, std::list<std::string>& names) {
  return GetItemList(folder, names, 1);
}

bool GetFileList(std::string folder, std::list<std::string>& names) {
  return GetItemList(folder, names, 2);
}

namespace {

// The length of the walked folder's path with the "/" after it: what comes
// after it in an entry's path is the entry's path below the folder.
size_t BelowStart(const std::string& folder) {
  return folder.size() + (!folder.empty() && folder.back() == '/' ? 0 : 1);
}

}  // namespace

bool GetAllFilesInDir(std::string root, std::string sub, std::vector<std::string>& files,
                      bool recursive) {
  const char* tag = "GetAllFilesInDir";
  std::string folder = sub.empty() ? root : root + "/" + sub;
  UnixPath(folder);
  kwio::KwFd fd(OpenWalkRoot(folder, tag, -1));
  if (!fd) return false;
  const size_t start = BelowStart(folder);
  auto relative = [&](const std::string& path) {
    const std::string below = path.substr(start);
    return sub.empty() ? below : sub + "/" + below;
  };
  PathVisit visit;
  visit.entry = [&](const kwtree::Entry& e, bool& enter) {
    if (!S_ISDIR(e.st.st_mode)) files.push_back(relative(e.path));
    enter = recursive;
    return true;
  };
  visit.lost = [&](const kwtree::Entry&, const std::string& lostFolder) {
    // Each folder below the walked one that holds the one lost says that its
    // list is incomplete, the deepest first.
    if (lostFolder.size() < start) return;
    EvDebug dbg;
    for (std::string rel = relative(lostFolder);;) {
      dbg.DebugLvl("[GetAllFilesInDir]", 0, "Could not get files list info for directory %s",
                   rel.c_str());
      const size_t slash = rel.rfind('/');
      if (slash == std::string::npos || (!sub.empty() && slash <= sub.size())) break;
      rel.resize(slash);
    }
  };
  return WalkByPath(fd.get(), folder, tag, visit);
}

bool GetRecursiveFilesNFol(std::string folder, std::vector<std::string>& items) {
  if (!IsADirectory(folder.c_str())) return true;
  const char* tag = "GetRecursiveFilesNFol";
  kwio::KwFd fd(OpenWalkRoot(folder, tag, -1));
  if (!fd) return false;
  const size_t start = BelowStart(folder);
  PathVisit visit;
  visit.entry = [&](const kwtree::Entry& e, bool&) {
    items.push_back(e.path.substr(start));
    return true;
  };
  return WalkByPath(fd.get(), folder, tag, visit);
}

bool RemoveExtraFilesFromList(std::list<std::string>& list, std::list<std::string>& keep) {
  list.remove_if([&](const std::string& item) {
    return std::find(keep.begin(), keep.end(), item) == keep.end();
  });
  return true;
}

bool ForEachFolderEntry(const char* folder, const std::function<bool(const char* name)>& visit) {
  if (folder == nullptr) return false;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return false;
  for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (!visit(name)) break;
  }
  closedir(dir);
  return true;
}

// ---------------------------------------------------------------------------
// Process and identity

int GetCurrentProcessId() {
  return static_cast<int>(getpid());
}

bool KWImpersonateLoggedOnUser(void* /*token*/) {
  // Not available on UNIX.
  return false;
}

bool doImpersonateUser(std::string user, std::string password, void** token) {
  const char* tag = "doImpersonateUser";
  EvDebug dbg;
  CLoggedOnUser logged;
  logged.Init(user, password, true);
  int logon = logged.Logon();
  int logonErr = errno;
  if (token) *token = nullptr;

  if (user.empty() || password.empty()) {
    dbg.DebugLvl(tag, 2, "User name or Password is empty");
    // Nobody to impersonate: the caller goes on as itself. A user named
    // without a password was not impersonated, and that is no success.
    return user.empty();
  }
  if (logon != 0) {
    dbg.DebugLvl(tag, 0, "CLoggedOnUser::Logon failed for user [%s], error [%d] ", user.c_str(),
                 logonErr);
    return false;
  }
  void* handle = logged.GetToken();
  if (token) *token = handle;
  if (KWImpersonateLoggedOnUser(handle)) return true;
  dbg.DebugLvl(tag, 0, "ImpersonateLoggedOnUser failed for user [%s], error: %d\n", user.c_str(),
               errno);
  return false;
}

bool LaunchAppGetExitCode(std::string /*command*/, bool /*wait*/, unsigned int* /*exitCode*/,
                          void* /*reserved*/) {
  // Starts nothing on UNIX.
  return true;
}

int GetPhysicalNodeNameFromReg(std::string& name) {
  name.clear();
  char key[1024];
  snprintf(key, sizeof(key), "%s\\%s\\%s\\%s", "SOFTWARE", "Brannock_Systems", "Vespera",
           KWPI_Focus::getFocus().c_str());
  KWPlatformInfo info;
  return info.getRegStringFromAbsPath(key, "sPhysicalNodeName", &name);
}
