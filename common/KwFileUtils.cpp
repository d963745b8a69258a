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

// Work on one entry: its bare name, its path and its own status (a link is
// described as the link). Returns false to end the walk with false.
typedef std::function<bool(const std::string& name, const std::string& child,
                           const struct stat& st)>
    EntryWork;

// Lists folder whole and closes it, then works on its entries, so that a walk
// that goes down from the work holds no descriptor per level. afterFirst runs
// once the first entry has been fetched (before any work); false from it ends
// the walk with false. openLevel < 0 logs an open failure without a level.
// level is the folder's depth below the walked folder: a folder deeper than
// kwtree::kMaxPathWalkDepth is refused with a line, before it is read.
bool WalkFolder(const std::string& folder, const char* tag, int openLevel, int level,
                const std::function<bool()>& afterFirst, const EntryWork& work) {
  EvDebug dbg;
  if (level > kwtree::kMaxPathWalkDepth) {
    dbg.DebugLvl(tag, 0, "%s", kwtree::TooDeepLine(folder).c_str());
    return false;
  }
  CTqDirectory dir;
  CTqError err = dir.Open(folder.c_str(), "*", true);
  if (err.IsError()) {
    if (openLevel < 0)
      dbg.Debug(tag, "Unable to open directory [%s] with error: [%s]", folder.c_str(),
                err.AsString().c_str());
    else
      dbg.DebugLvl(tag, openLevel, "Unable to open directory [%s] with error: [%s]", folder.c_str(),
                   err.AsString().c_str());
    return false;
  }
  std::string name;
  bool done = false;
  err = dir.GetEntry(name, done);
  if (err.IsError()) {
    dbg.Debug(tag, "Unable to get entry on directory [%s] with error: [%s]", folder.c_str(),
              err.AsString().c_str());
    dir.Close();
    return false;
  }
  std::vector<std::string> names;
  while (!done) {
    if (name != "." && name != "..") names.push_back(name);
    err = dir.GetEntry(name, done);
    if (err.IsError()) {
      dbg.Debug(tag, "Failed to get entry in the dir [%s] with error [%s]", folder.c_str(),
                err.AsString().c_str());
      dir.Close();
      return false;
    }
  }
  dir.Close();
  if (afterFirst && !afterFirst()) return false;
  for (const std::string& entry : names) {
    std::string child = folder + "/" + entry;
    struct stat st;
    err = CTqFile::LStat(child.c_str(), &st);
    if (err.IsError()) {
      dbg.Debug(tag, "Failed to stat on file [%s] with error [%s]", folder.c_str(),
                err.AsString().c_str());
      return false;
    }
    if (!work(entry, child, st)) return false;
  }
  return true;
}

// True, with a line, when the tree below folder is deeper than a walk that
// names its entries by path goes: such a tree is refused before anything is
// done to it. A folder that cannot be opened or listed is left to the walk
// to report, where it meets it.
bool TooDeepToWalk(const std::string& folder, const char* tag) {
  kwio::KwFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  int depth = 0;
  kwtree::TreeDepth(fd.get(), folder, kwtree::kMaxPathWalkDepth, depth);
  if (depth <= kwtree::kMaxPathWalkDepth) return false;
  EvDebug dbg;
  dbg.DebugLvl(tag, 0, "%s", kwtree::TooDeepLine(folder).c_str());
  return true;
}

}  // namespace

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

namespace {

// The size of path, a folder level levels below the one asked for.
bool DirectorySize(const char* path, uint64_t& size, int level) {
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
  return WalkFolder(
      path, tag, -1, level,
      [&]() {
        size = 0;
        return true;
      },
      [&](const std::string&, const std::string& child, const struct stat& est) {
        if (S_ISDIR(est.st_mode)) {
          uint64_t sub = 0;
          if (!DirectorySize(child.c_str(), sub, level + 1)) return false;
          size += sub;
        } else {
          // A link counts its own size; it is never followed.
          size += static_cast<uint64_t>(est.st_size);
        }
        return true;
      });
}

}  // namespace

bool GetDirectorySize(const char* path, uint64_t& size) {
  return DirectorySize(path, size, 0);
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

// The folder and the last name of path (absolute, normalised); false for "/".
bool SplitLast(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  folder = slash == 0 ? "/" : path.substr(0, slash);
  name = path.substr(slash + 1);
  return true;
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
  if (path == nullptr || KWInstallAccess(path, 0) == -1) {
    dbg.DebugLvl("RemoveDir", 10, "Folder [%s] does not exist", path ? path : "");
    return 0;
  }
  CTqError err = CTqDirectory::Remove(path, true, false);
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
  const char* tag = "[recursiveCreateDir]";
  if (path == nullptr) return false;
  // The folder and its missing parents, deepest first, found without
  // recursion: a path's length does not grow the stack.
  std::vector<std::string> missing;
  std::string folder(path);
  for (;;) {
    missing.push_back(folder);
    size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return false;
    folder.resize(slash);
    if (folder.empty() || access(folder.c_str(), F_OK) == 0) break;
  }
  for (size_t i = missing.size(); i-- > 0;) {
    const char* one = missing[i].c_str();
    if (access(one, F_OK) == 0 || mkdir(one, 0755) == 0) continue;
    int err = errno;
    EvDebug dbg;
    if (IsADirectory(one)) {
      dbg.Debug(tag, "Directory [%s] is already created", one);
    } else {
      dbg.Debug(tag, "Failed to create directory [%s] with errno [%d]", one, err);
      return false;
    }
  }
  return true;
}

namespace {

// Copies a link as a link (its text, never what it points to). An entry at
// the target's name is replaced.
CTqError CopyLink(const std::string& source, const std::string& target) {
  std::vector<char> buf(4096);
  ssize_t n = readlink(source.c_str(), buf.data(), buf.size());
  if (n < 0) return CTqError::FromErrno(errno, source);
  if (static_cast<size_t>(n) >= buf.size()) return CTqError::FromErrno(ENAMETOOLONG, source);
  std::string text(buf.data(), static_cast<size_t>(n));
  std::string temp = target + ".kwlink." + std::to_string(getpid());
  unlink(temp.c_str());
  if (symlink(text.c_str(), temp.c_str()) != 0) return CTqError::FromErrno(errno, target);
  if (rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return CTqError::FromErrno(err, target);
  }
  return CTqError();
}

struct MoveState {
  bool sourceLeft = false;  // a source file or folder could not be removed
};

bool CopyOrMoveTree(const char* source, const char* target, bool move, bool clearReadOnly,
                    MoveState& state, int level) {
  const char* tag = move ? "[MoveDirectory]" : "[copyDirectory]";
  EvDebug dbg;
  const std::string src(source ? source : "");
  const std::string dst(target ? target : "");
  if (source == nullptr || target == nullptr) return false;

  bool ok = WalkFolder(
      src, tag, -1, level,
      [&]() {
        if (!isFilePresent(dst.c_str())) {
          dbg.DebugLvl(tag, 10, "Folder [%s] does not exist, creating it", dst.c_str());
          if (!recursiveCreateDir(dst.c_str())) {
            dbg.Debug(tag, "Failed to create folder [%s]", dst.c_str());
            return false;
          }
        }
        return true;
      },
      [&](const std::string& name, const std::string& childSrc, const struct stat& st) {
        const std::string childDst = dst + "/" + name;
        if (S_ISDIR(st.st_mode)) {
          // Never write through a link that stands at a folder's place in the target.
          struct stat tst;
          if (lstat(childDst.c_str(), &tst) == 0 && S_ISLNK(tst.st_mode)) {
            dbg.Debug(tag, "Target folder [%s] is a symbolic link, not following it",
                      childDst.c_str());
            return false;
          }
          return CopyOrMoveTree(childSrc.c_str(), childDst.c_str(), move, clearReadOnly, state,
                                level + 1);
        }
        // A pipe, device or socket is not a file to copy: opening a pipe
        // for reading would wait for a writer for ever.
        CTqError err = S_ISLNK(st.st_mode)    ? CopyLink(childSrc, childDst)
                       : !S_ISREG(st.st_mode) ? CTqError::FromErrno(EINVAL, childSrc)
                                              : CTqFile::Copy(childSrc.c_str(), childDst.c_str());
        if (err.IsError()) {
          dbg.Debug(tag, "Failed to copy file [%s] to [%s] with error [%s]", childSrc.c_str(),
                    childDst.c_str(), err.AsString().c_str());
          return false;
        }
        if (move) {
          err = CTqFile::Delete(childSrc.c_str(), false);
          if (err.IsError()) {
            dbg.Debug(tag, "Cannot delete file [%s] with error [%s], continuing", childSrc.c_str(),
                      err.AsString().c_str());
            state.sourceLeft = true;
          }
        }
        if (clearReadOnly && !S_ISLNK(st.st_mode) && (st.st_mode & 0x90) == 0) {
          dbg.DebugLvl("copyOrMoveDirImpl", 8,
                       "File [%s] has read-only bit set, file attribute [%x]. Now trying to clear "
                       "the RO bit",
                       childDst.c_str(), static_cast<unsigned int>(st.st_mode));
          err = CTqFile::Chmod(childDst.c_str(), (st.st_mode | 0x90));
          if (err.IsError())
            dbg.Debug(
                "copyOrMoveDirImpl",
                "Cannot clear the read-only attribute for file [%s] with error [%s], continuing",
                childDst.c_str(), err.AsString().c_str());
          else
            dbg.DebugLvl("copyOrMoveDirImpl", 8, "Successfuly clear the RO bit for file [%s]",
                         childDst.c_str());
        }
        return true;
      });
  if (!ok) return false;

  if (move) {
    CTqError err = CTqDirectory::Remove(src.c_str(), false, false);
    if (err.IsError()) {
      dbg.Debug(tag, "Cannot delete folder [%s] with error [%s], continuing", src.c_str(),
                err.AsString().c_str());
      state.sourceLeft = true;
    }
  }
  return true;
}

bool copyOrMoveDirImpl(const char* source, const char* target, bool move, bool clearReadOnly) {
  if (source == nullptr || target == nullptr) return false;
  // A tree too deep to copy is refused before anything is copied or moved.
  if (TooDeepToWalk(source, move ? "[MoveDirectory]" : "[copyDirectory]")) return false;
  MoveState state;
  if (!CopyOrMoveTree(source, target, move, clearReadOnly, state, 0)) return false;
  return !state.sourceLeft;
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
  struct stat st;
  if (lstat(source, &st) == 0 && S_ISDIR(st.st_mode) && rename(source, target) == 0) {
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
  return WalkFolder(folder, "GetItemList", 2, 0, nullptr,
                    [&](const std::string& name, const std::string&, const struct stat& st) {
                      const bool isFolder = S_ISDIR(st.st_mode);
                      if ((wanted == 1 && isFolder) || (wanted == 2 && !isFolder))
                        names.push_back(name);
                      return true;
                    });
}

bool GetFolderList(std::string folder, std::list<std::string>& names) {
  return GetItemList(folder, names, 1);
}

bool GetFileList(std::string folder, std::list<std::string>& names) {
  return GetItemList(folder, names, 2);
}

namespace {

bool AllFilesInDir(std::string root, std::string sub, std::vector<std::string>& files,
                   bool recursive, int level) {
  std::string folder = sub.empty() ? root : root + "/" + sub;
  UnixPath(folder);
  UnixPath(root);
  return WalkFolder(folder, "GetAllFilesInDir", -1, level, nullptr,
                    [&](const std::string& name, const std::string&, const struct stat& st) {
                      std::string rel = sub.empty() ? name : sub + "/" + name;
                      if (!S_ISDIR(st.st_mode)) {
                        files.push_back(rel);
                      } else if (recursive) {
                        if (!AllFilesInDir(root, rel, files, true, level + 1)) {
                          EvDebug dbg;
                          dbg.DebugLvl("[GetAllFilesInDir]", 0,
                                       "Could not get files list info for directory %s",
                                       rel.c_str());
                          return false;
                        }
                      }
                      return true;
                    });
}

bool ListTree(const std::string& folder, size_t startLength, std::vector<std::string>& items,
              int level) {
  return WalkFolder(folder, "GetRecursiveFilesNFol", -1, level, nullptr,
                    [&](const std::string&, const std::string& child, const struct stat& st) {
                      items.push_back(child.substr(startLength + 1));
                      if (S_ISDIR(st.st_mode))
                        return ListTree(child, startLength, items, level + 1);
                      return true;
                    });
}

}  // namespace

bool GetAllFilesInDir(std::string root, std::string sub, std::vector<std::string>& files,
                      bool recursive) {
  return AllFilesInDir(root, sub, files, recursive, 0);
}

bool GetRecursiveFilesNFol(std::string folder, std::vector<std::string>& items) {
  if (!IsADirectory(folder.c_str())) return true;
  return ListTree(folder, folder.size(), items, 0);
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
