// File and folder helpers: path separators, existence, emptiness and size
// tests, recursive deletion, creation, copy and move of trees (links copied
// as links), folder listings, and the process-id, impersonation and
// node-name stand-ins. Every folder they work in is reached through the
// folder vocabulary (platform/KwFolder.h).
#include "common/KwFileUtils.h"

#include "platform/CLoggedOnUser.h"
#include "platform/CTqError.h"
#include "platform/CTqFile.h"
#include "platform/CTqString.h"
#include "platform/EvDebug.h"
#include "platform/KWInstallAccess.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwPrivateRemoval.h"
#include "platform/KwSafePath.h"
#include "platform/KwTreeCopy.h"
#include "platform/KwTreeWalk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

using kwfolder::Folder;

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

std::string AbsolutePath(const std::string& path) {
  return kwhost::AbsolutePath(path);
}

CTqError NamedFailure(const CTqError& error, const std::string& path) {
  if (kwfolder::IsRefusal(error) || kwfolder::IsLinkLoop(error)) return error;
  return CTqError::FromErrno(kwfolder::Errno(error), path);
}

// ---------------------------------------------------------------------------
// The folder walk shared by the size, copy and listing functions.

namespace {

// The one place where this file's entries turn a path their caller gives:
// the folder it names or, with kParent, the folder that holds its entry
// (name: the entry's name), reached in AbsolutePath's form from the
// configured root it lies below (else as named). Each entry turns each path
// it is given once, here, and works from what was reached (and the root it
// holds) from then on, never from the path again.
CTqError TurnPath(const std::string& path, kwfolder::Flags flags, Folder& out,
                  std::string* name = nullptr) {
  return kwhost::ReachFromOutside(AbsolutePath(path), flags, out, name);
}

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

// Writes the line of a walk (below folder, tag) that could not work in the
// entry e (err its errno); lastVisited is the path of the entry visited last.
// The folder the walk lost: the entry's own for a folder not opened, not
// listed or too deep; its holder's for an entry not looked at.
std::string SayWalkFailure(const kwtree::Entry& e, int err, const std::string& folder,
                           const std::string& lastVisited, const char* tag) {
  EvDebug dbg;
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
      dbg.Debug(tag, "Unable to open directory [%s] with error: [%s]", path.c_str(), text.c_str());
      break;
    case kwtree::Failure::kList:
      // After entries of the folder were visited, the listing failed on a later one.
      if (lastVisited.compare(0, path.size() + 1, path + "/") == 0)
        dbg.Debug(tag, "Failed to get entry in the dir [%s] with error [%s]", path.c_str(),
                  text.c_str());
      else
        dbg.Debug(tag, "Unable to get entry on directory [%s] with error: [%s]", path.c_str(),
                  text.c_str());
      break;
    default:
      dbg.DebugLvl(tag, 0, "%s", kwtree::TooDeepLine(path).c_str());
      break;
  }
  return lostFolder;
}

// Writes the line of a walk (of folder, tag) that failed on its own (the
// listing of folder itself, a folder moved during the walk): called tells
// whether it had told of any entry.
void SayWalkEnd(const CTqError& err, const std::string& folder, bool called, const char* tag) {
  EvDebug dbg;
  if (!called)
    dbg.Debug(tag, "Unable to get entry on directory [%s] with error: [%s]", folder.c_str(),
              err.AsString().c_str());
  else
    dbg.Debug(tag, "Failed to get entry in the dir [%s] with error [%s]", folder.c_str(),
              err.AsString().c_str());
}

// Walks the tree below the folder root (folder names it) on the library's
// one walk: no link is entered, a folder more than kwtree::kMaxPathWalkDepth
// levels down is refused with the one line for it, and the walk ends at the
// first folder it cannot work in with a line naming that folder. A folder
// whose listing fails part-way has the entries read before the failure
// visited first: what was done with them stays done.
bool WalkByPath(const Folder& root, const std::string& folder, const char* tag,
                const PathVisit& visit) {
  EvDebug dbg;
  bool stopped = false, called = false;
  std::string lastVisited;  // the path of the entry visited last
  kwtree::Visitor visitor;
  visitor.levelLimit = kwtree::kMaxPathWalkDepth;
  visitor.visitWhatWasListed = true;
  visitor.enter = [&](const kwtree::Entry& e) {
    called = true;
    lastVisited = e.path;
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
    const std::string lostFolder = SayWalkFailure(e, err, folder, lastVisited, tag);
    if (visit.lost) visit.lost(e, lostFolder);
    return kwtree::Next::kStop;
  };
  CTqError err = kwtree::Walk(root, folder, visitor);
  if (!err.IsError()) return !stopped;
  if (!stopped) SayWalkEnd(err, folder, called, tag);
  return false;
}

// The text of a reach that failed, for a line that names an error: the
// refusal line for a link leading out, else the errno's text naming path.
std::string FailureText(const CTqError& error, const std::string& path) {
  if (kwfolder::Errno(error) == 0) return error.AsString();
  return NamedFailure(error, path).AsString();
}

// Writes the refusal line of a reach refused (a link leading out of its
// root) with tag; true when it was one.
bool SayRefusal(const CTqError& error, const char* tag) {
  if (!kwfolder::IsRefusal(error)) return false;
  EvDebug dbg;
  dbg.DebugLvl(tag, 0, "%s", error.AsString().c_str());
  return true;
}

// The folder that holds path (absolute, normal): "/" for a name at the top.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Writes the line of a folder a walk by path starts from that was not
// reached (openLevel < 0: without a level), whose error is the refusal line
// for a link leading out (said at level 0, whatever openLevel).
void SayNotOpened(const CTqError& reached, const std::string& folder, const char* tag,
                  int openLevel) {
  const std::string text = FailureText(reached, folder);
  if (kwfolder::IsRefusal(reached)) openLevel = 0;
  EvDebug dbg;
  if (openLevel < 0)
    dbg.Debug(tag, "Unable to open directory [%s] with error: [%s]", folder.c_str(), text.c_str());
  else
    dbg.DebugLvl(tag, openLevel, "Unable to open directory [%s] with error: [%s]", folder.c_str(),
                 text.c_str());
}

// Reaches the folder a walk by path starts from (a path alone: from the
// configured root it lies below, else as named); false after the line of a
// folder not reached (openLevel < 0: without a level), whose error is the
// refusal line for a link leading out (said at level 0, whatever openLevel).
bool ReachWalkRoot(const std::string& folder, const char* tag, int openLevel, Folder& out) {
  const CTqError reached = TurnPath(folder, kwfolder::kNone, out);
  if (reached.IsSuccess()) return true;
  SayNotOpened(reached, folder, tag, openLevel);
  return false;
}

// The names of the folder path (a path alone: from the configured root it
// lies below, else as named), after the refusal line (tag) of a link
// leading out. The failure to reach it, or (unless partial) to list it
// whole.
CTqError ListFolderByPath(const char* path, const char* tag, std::vector<std::string>& names,
                          bool partial = false) {
  Folder folder;
  CTqError error = TurnPath(path, kwfolder::kNone, folder);
  SayRefusal(error, tag);
  if (error.IsSuccess()) error = folder.List(names);
  return partial && folder ? CTqError() : error;
}

// Writes recursiveCreateDir's line of a folder that could not be made or
// passed (the refusal line for a link leading out); gives back error.
CTqError SayNotMade(const CTqError& error, const std::string& folder) {
  const char* tag = "[recursiveCreateDir]";
  EvDebug dbg;
  if (!SayRefusal(error, tag))
    dbg.Debug(tag, "Failed to create directory [%s] with errno [%d]", folder.c_str(),
              kwfolder::Errno(error));
  return error;
}

// Makes the folders absent (names, the deepest first) below out, each from
// the handle of the one above; out receives the last. Writes the lines of
// recursiveCreateDir: a folder another made meanwhile, a folder that could
// not be made or passed.
CTqError MakeBelow(Folder& out, const std::vector<std::string>& absent) {
  EvDebug dbg;
  for (auto name = absent.rbegin(); name != absent.rend(); ++name) {
    const std::string here = out.PathOf(*name);
    const CTqError made = out.MakeNewChild(*name);
    struct stat st;
    if (made.IsError() && kwfolder::Errno(made) != EEXIST) return SayNotMade(made, here);
    if (made.IsError() && out.Look(*name, st).IsSuccess() && S_ISDIR(st.st_mode))
      dbg.Debug("[recursiveCreateDir]", "Directory [%s] is already created", here.c_str());
    Folder next;
    const CTqError reached = out.Child(*name, kwfolder::kNone, next);
    if (reached.IsError()) return SayNotMade(reached, here);
    out = std::move(next);
  }
  return CTqError();
}

// Makes the folder path (absolute, normal) and each missing folder above
// it, each from the handle of the one above, from the configured root they
// lie below (else as named); out receives the folder. Writes the lines of
// recursiveCreateDir (MakeBelow). missing (when given) is told once, before
// anything is made, that nothing stands at path.
CTqError MakeFolders(const std::string& path, Folder& out,
                     const std::function<void()>& missing = nullptr) {
  std::vector<std::string> absent;
  std::string at = path;
  for (;;) {
    // The path turned as deep as it exists: each shorter one only while
    // nothing stands at the longer.
    const CTqError reached = TurnPath(at, kwfolder::kNone, out);
    if (reached.IsSuccess()) break;
    if (kwfolder::Errno(reached) == ENOENT && absent.empty() && missing) missing();
    if (kwfolder::Errno(reached) != ENOENT || at == "/") return SayNotMade(reached, at);
    absent.push_back(at.substr(at.rfind('/') + 1));
    at = ParentOf(at);
  }
  return MakeBelow(out, absent);
}

}  // namespace

CTqError OpenFileByPath(const std::string& path, int flags, kwio::KwFd& out, const char* tag) {
  Folder folder;
  std::string name;
  CTqError error = TurnPath(path, kwfolder::kParent, folder, &name);
  if (error.IsSuccess()) error = folder.OpenFile(name, flags, out);
  if (error.IsError() && tag != nullptr) SayRefusal(error, tag);
  return error;
}

FILE* OpenStreamByPath(const std::string& path, const char* tag) {
  kwio::KwFd fd;
  const CTqError error = OpenFileByPath(path, O_RDONLY, fd, tag);
  if (error.IsError()) {
    errno = kwfolder::Errno(error) != 0 ? kwfolder::Errno(error) : EIO;
    return nullptr;
  }
  return StreamOf(fd);
}

FILE* StreamOf(kwio::KwFd& fd) {
  const int raw = fd.release();
  FILE* file = ::fdopen(raw, "r");
  if (file == nullptr) {
    const int err = errno;
    ::close(raw);
    errno = err;
  }
  return file;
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
  // A folder not reached (a link leading out: with its line) is not said
  // to be empty.
  std::vector<std::string> names;
  return ListFolderByPath(path, "IsFolderEmpty", names).IsSuccess() && names.empty();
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

// The size of what path names, as GetDirectorySize measures it, once the
// folder it names was reached (reached: the error of that reach): a folder
// walked, else (look: the status of what stands there) a regular file its
// size; a link leading out refused with its line.
bool SizeOfReached(const Folder& folder, const CTqError& reached, const char* path,
                   const std::function<CTqError(struct stat&)>& look, uint64_t& size) {
  const char* tag = "GetDirectorySize";
  EvDebug dbg;
  if (reached.IsError()) {
    // Not a folder reached: a file is measured by its status, a link
    // leading out is refused with its line.
    if (SayRefusal(reached, tag)) return false;
    struct stat st;
    if (path == nullptr || look(st).IsError()) {
      dbg.Debug(tag, "Cannot stat on file [%s]", path ? path : "");
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      dbg.Debug(tag, "Unable to open directory [%s] with error: [%s]", path,
                FailureText(reached, path).c_str());
      return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    dbg.DebugLvl(tag, 8, "Regular file [%s] has size [%llu]", path,
                 static_cast<unsigned long long>(size));
    return true;
  }
  return GetFolderSize(folder, path, size);
}

}  // namespace

bool GetDirectorySize(const char* path, uint64_t& size) {
  Folder folder;
  const CTqError reached =
      path == nullptr ? CTqError::FromErrno(EINVAL) : TurnPath(path, kwfolder::kNone, folder);
  return SizeOfReached(
      folder, reached, path, [&](struct stat& st) { return CTqFile::Stat(path, &st); }, size);
}

bool GetDirectorySizeBelow(const Folder& root, const std::string& path, uint64_t& size) {
  Folder folder;
  const CTqError reached = kwfolder::Reach(root, path, kwfolder::kNone, folder);
  // What stands there, looked at from the folder that holds it: a link
  // followed as a reach follows it (one leading out refused).
  auto look = [&](struct stat& st) {
    Folder holder;
    std::string name;
    CTqError error = kwfolder::Reach(root, path, kwfolder::kParent, holder, &name);
    if (error.IsSuccess()) error = holder.Look(name, st);
    if (error.IsError() || !S_ISLNK(st.st_mode)) return error;
    kwio::KwFd file;
    error = holder.OpenFile(name, O_RDONLY | O_NONBLOCK, file);
    if (error.IsSuccess() && ::fstat(file.get(), &st) != 0)
      error = CTqError::FromErrno(errno, path);
    return error;
  };
  return SizeOfReached(folder, reached, path.c_str(), look, size);
}

bool GetFolderSize(const Folder& folder, const std::string& path, uint64_t& size) {
  size = 0;
  PathVisit visit;
  visit.entry = [&](const kwtree::Entry& e, bool&) {
    // A link counts its own size; it is never followed.
    if (!S_ISDIR(e.st.st_mode)) size += static_cast<uint64_t>(e.st.st_size);
    return true;
  };
  return WalkByPath(folder, path, "GetDirectorySize", visit);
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
      case kwremove::Event::kMountLeft:
        error = kwremove::MountLeftLine(path);
        dbg.DebugLvl(kRemoveTag, 0, "%s", error.c_str());
        break;
    }
    std::string folder = path;
    for (int at = level - 1; at >= 0; --at) {
      folder.resize(folder.rfind('/'));
      failed(folder, at);
    }
  };
}

// What was not found below a held root that its owner's removal took away
// meanwhile is said: nothing is there because the root is gone.
void SayRootGone(const Folder& root, const std::string& path) {
  struct stat st;
  if (!root.IsOpen() || ::fstat(root.Fd(), &st) != 0 || st.st_nlink != 0) return;
  EvDebug dbg;
  dbg.DebugLvl(kRemoveTag, 0,
               "Error deleting [%s], errno [%d]: the folder [%s] it lies below was removed",
               path.c_str(), ENOENT, root.Path().c_str());
}

// A removal of path whose entry (or root) was not reached (reached: why):
// nothing there below a held root removed meanwhile said, a refusal's line
// written and kept in error. missingIsDone: nothing there (nor a folder to
// hold it) is success.
bool NotReached(const CTqError& reached, const Folder& root, const std::string& path,
                std::string& error, bool missingIsDone) {
  const int err = kwfolder::Errno(reached);
  if (err == ENOENT) SayRootGone(root, path);
  if (SayRefusal(reached, kRemoveTag)) error = reached.AsString();
  if (missingIsDone && (err == ENOENT || err == ENOTDIR)) return true;
  errno = err;
  return false;
}

// The path given to a removal, lexically normal; false (errno EINVAL) when
// it is not absolute.
bool NormalRemovalPath(const std::string& path, std::string& normal) {
  normal = kwsafe::NormalizeLexically(path);
  if (!normal.empty() && normal[0] == '/') return true;
  errno = EINVAL;
  return false;
}

// RemoveDirUnix below root (the folder its owner holds): the entry is
// reached by its name in the folder that holds it, from root itself (by its
// name as held, or where it stands; never from the path's name again, any
// other path refused); a folder is removed through a private folder of the
// service (Folder::Remove), a file or link by its name.
// missingIsDone: nothing there (nor a folder to hold it) is success, as
// DeleteDir has it. A link leading out refuses the removal with its line,
// which error receives.
bool RemoveBelow(const Folder& root, const std::string& path, std::string& error, bool removeSelf,
                 bool missingIsDone) {
  EvDebug dbg;
  std::string normal;
  if (!NormalRemovalPath(path, normal)) return false;
  Folder parent;
  std::string name;
  const CTqError reached = kwfolder::Reach(root, normal, kwfolder::kParent, parent, &name);
  if (reached.IsError()) return NotReached(reached, root, path, error, missingIsDone);
  struct stat st;
  const CTqError looked = parent.Look(name, st);
  if (looked.IsError()) {
    if (kwfolder::Errno(looked) == ENOENT) SayRootGone(root, path);
    errno = kwfolder::Errno(looked);
    return errno == ENOENT && missingIsDone;
  }
  if (!S_ISDIR(st.st_mode)) {
    // A file, or a link (removed as the link, whatever it points to).
    const CTqError removed = parent.Remove(name, kwfolder::kFileOnly);
    if (removed.IsError())
      dbg.DebugLvl(kRemoveTag, 0, "Error deleting [%s], errno [%d]", path.c_str(),
                   kwfolder::Errno(removed));
    return true;
  }
  const kwfolder::VerbFlags flags =
      kwfolder::kStopAtFirst | (removeSelf ? kwfolder::kVerbNone : kwfolder::kKeepFolder);
  const CTqError removed = parent.Remove(name, flags, RemovalLines(error));
  if (removed.IsSuccess()) return true;
  errno = kwfolder::Errno(removed);
  return false;
}

}  // namespace

bool RemoveDirUnix(const Folder& root, const char* path, std::string& error, bool removeSelf) {
  if (path == nullptr) return false;
  return RemoveBelow(root, path, error, removeSelf, false);
}

bool DeleteDirBelow(const Folder& root, const std::string& path, std::string& error) {
  error.clear();
  return RemoveBelow(root, path, error, true, true);
}

bool DeleteDir(std::string path, std::string& error) {
  error.clear();
  // The path is turned once, where it arrives, into the folder that holds
  // its entry; the removal is then DeleteDirBelow's from that folder held.
  std::string normal;
  if (!NormalRemovalPath(path, normal)) return false;
  Folder holder;
  std::string name;
  const CTqError turned = TurnPath(normal, kwfolder::kParent, holder, &name);
  if (turned.IsError()) return NotReached(turned, holder, path, error, true);
  return DeleteDirBelow(holder, path, error);
}

bool DeleteDir(std::string path) {
  std::string scratch;
  return DeleteDir(path, scratch);
}

int RemoveDir(const Folder& root, const char* path, std::string& error) {
  EvDebug dbg;
  auto missing = [&]() {
    dbg.DebugLvl("RemoveDir", 10, "Folder [%s] does not exist", path ? path : "");
    return 0;
  };
  if (path == nullptr) return missing();
  // The entry is reached by its name in the folder that holds it, from the
  // root its caller holds (never from the path's name again); a link
  // leading out refuses the removal, anything else not reached is not there.
  Folder parent;
  std::string name;
  CTqError err = kwfolder::Reach(root, AbsolutePath(path), kwfolder::kParent, parent, &name);
  struct stat st;
  if (err.IsError() && !kwfolder::IsRefusal(err)) return missing();
  if (err.IsSuccess() && parent.Look(name, st).IsError()) return missing();
  if (err.IsSuccess()) err = parent.Remove(name);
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
  Folder made;
  return MakeFolders(AbsolutePath(path), made).IsSuccess();
}

namespace {

void ClearReadOnly(const Folder& dst, const char* name, const std::string& path, mode_t mode) {
  EvDebug dbg;
  dbg.DebugLvl("copyOrMoveDirImpl", 8,
               "File [%s] has read-only bit set, file attribute [%x]. Now trying to clear "
               "the RO bit",
               path.c_str(), static_cast<unsigned int>(mode));
  const CTqError err = dst.SetMode(name, (mode | 0x90) & 07777);
  if (err.IsError())
    dbg.Debug("copyOrMoveDirImpl",
              "Cannot clear the read-only attribute for file [%s] with error [%s], continuing",
              path.c_str(), CTqError::FromErrno(kwfolder::Errno(err), path).AsString().c_str());
  else
    dbg.DebugLvl("copyOrMoveDirImpl", 8, "Successfuly clear the RO bit for file [%s]",
                 path.c_str());
}

// The lines of a copy (or a move) of a tree for each step of the folder
// layer's tree copy (tag: the function's).
void SayCopyStep(const kwfolder::TreeStepInfo& info, const char* tag, bool clearReadOnly) {
  EvDebug dbg;
  const char* target = info.target.c_str();
  const kwtree::Entry* e = info.entry;
  switch (info.step) {
    case kwfolder::TreeStep::kMakingFolder:
      dbg.DebugLvl(tag, 10, "Folder [%s] does not exist, creating it", target);
      break;
    case kwfolder::TreeStep::kFolderNotMade:
      dbg.Debug("[recursiveCreateDir]", "Failed to create directory [%s] with errno [%d]", target,
                kwfolder::Errno(info.error));
      break;
    case kwfolder::TreeStep::kFolderNotReached:
      SayRefusal(info.error, tag);
      dbg.Debug(tag, "Failed to create folder [%s]", target);
      break;
    case kwfolder::TreeStep::kLinkInTheWay:
      dbg.Debug(tag, "Target folder [%s] is a symbolic link, not following it", target);
      break;
    case kwfolder::TreeStep::kNotCopied:
      dbg.Debug(tag, "Failed to copy file [%s] to [%s] with error [%s]", e->path.c_str(), target,
                info.error.AsString().c_str());
      break;
    case kwfolder::TreeStep::kNotRemoved:
      dbg.Debug(tag,
                S_ISDIR(e->st.st_mode) ? "Cannot delete folder [%s] with error [%s], continuing"
                                       : "Cannot delete file [%s] with error [%s], continuing",
                e->path.c_str(),
                CTqError::FromErrno(kwfolder::Errno(info.error), e->path).AsString().c_str());
      break;
    case kwfolder::TreeStep::kCopied:
      if (clearReadOnly && !S_ISLNK(e->st.st_mode) && (e->st.st_mode & 0x90) == 0)
        ClearReadOnly(*info.into, e->name, info.target, e->st.st_mode);
      break;
  }
}

// The source (or the target) of a move, turned once where it arrives: the
// folder that holds it and its name there (turned: the error of that
// turning). The rename, the copy and the removal of the source folder all
// start from the source's; the rename and the making of the target folder
// from the target's.
struct MoveEnd {
  Folder holder;
  std::string name;
  CTqError turned;
};

// Removes the walked source folder itself (now empty) by its name in the
// folder that holds it, as the move holds it (never reached by the path
// again): only the very folder walked.
void RemoveSourceFolder(const MoveEnd& source, int srcFd, const std::string& src, const char* tag,
                        bool& sourceLeft) {
  const Folder& parent = source.holder;
  const std::string& name = source.name;
  CTqError err = source.turned;
  struct stat walked, now;
  if (err.IsSuccess() && fstat(srcFd, &walked) != 0) err = CTqError::FromErrno(errno, src);
  if (err.IsSuccess()) err = parent.Look(name, now);
  if (err.IsSuccess() && (walked.st_dev != now.st_dev || walked.st_ino != now.st_ino))
    err = CTqError::FromErrno(ESTALE, src);
  if (err.IsSuccess()) err = parent.Remove(name, kwfolder::kEmptyFolderOnly | kwfolder::kMustExist);
  if (err.IsSuccess()) return;
  EvDebug dbg;
  dbg.Debug(tag, "Cannot delete folder [%s] with error [%s], continuing", src.c_str(),
            FailureText(err, src).c_str());
  sourceLeft = true;
}

// A copy (or a move) of the tree below the folder src (reached; source
// names it) into target, on the folder layer's tree copy: links copied as
// links (whatever their text), a file read-only for its owner and group made
// writable in the copy with clearReadOnly. The target folder is made (or
// found) as recursiveCreateDir makes it once the source was listed; a link
// leading out of it is refused where a folder goes in it. sourceLeft: a
// source of a move that could not be removed.
bool CopyOrMoveTree(
    const Folder& src, const char* source, const char* target, bool move, bool clearReadOnly,
    bool& sourceLeft,
    const std::function<CTqError(Folder& top, const std::function<void()>& missing)>& makeTop) {
  const char* tag = move ? "[MoveDirectory]" : "[copyDirectory]";
  const std::string from(source), to(target);
  bool called = false;
  std::string lastVisited;
  Folder top;
  kwfolder::TreeVisitor visit;
  visit.met = [&](const kwtree::Entry& e, bool leaving) {
    called = true;
    if (!leaving) lastVisited = e.path;
  };
  visit.failed = [&](const kwtree::Entry& e, int err) {
    called = true;
    SayWalkFailure(e, err, from, lastVisited, tag);
  };
  visit.step = [&](const kwfolder::TreeStepInfo& info) { SayCopyStep(info, tag, clearReadOnly); };
  visit.makeTarget = [&](Folder& out) {
    EvDebug dbg;
    const CTqError made = makeTop(top, [&]() {
      dbg.DebugLvl(tag, 10, "Folder [%s] does not exist, creating it", to.c_str());
    });
    if (made.IsError()) {
      dbg.Debug(tag, "Failed to create folder [%s]", to.c_str());
      return made;
    }
    out = Folder::View(top.Fd(), to);
    return CTqError();
  };
  kwfolder::TreeFlags flags = kwfolder::kLinkAsLink | kwfolder::kLinkKeepLeadingOut;
  if (move) flags |= kwfolder::kTreeMove;
  const kwfolder::TreeCopied done =
      kwfolder::CopyTree(Folder::View(src.Fd(), from), Folder(), flags, visit);
  if (done.tooDeep) {
    // A tree too deep to copy is refused before anything is copied or moved.
    EvDebug dbg;
    dbg.DebugLvl(tag, 0, "%s", kwtree::TooDeepLine(from).c_str());
    return false;
  }
  if (done.walkFailed) SayWalkEnd(done.error, from, called, tag);
  if (done.error.IsError()) return false;
  sourceLeft = done.sourceLeft;
  return true;
}

// Renames the folder of the move's source (not a link to one) to its
// target, each by its name in the folder that holds it as the move turned
// it.
bool RenameFolder(const MoveEnd& source, const MoveEnd& target) {
  const Folder& to = target.holder;
  const std::string& dstName = target.name;
  struct stat st;
  const Folder& from = source.holder;
  const std::string& srcName = source.name;
  // A folder holding a mount point is not renamed whole: the rename would
  // carry the mount along; its move copies and stops at the mount.
  Folder moved;
  return source.turned.IsSuccess() && from.Look(srcName, st).IsSuccess() && S_ISDIR(st.st_mode) &&
         from.Child(srcName, kwfolder::kNone, moved).IsSuccess() &&
         !kwremove::HoldsAMount(moved.Fd()) && target.turned.IsSuccess() &&
         from.Rename(srcName, to, dstName).IsSuccess();
}

// The target folder of a move that copies, made (or found) from the folder
// that holds it as the move turned it, with recursiveCreateDir's lines;
// missing is told when nothing stands there. Where the folder above it was
// not there to be turned, the target is made with the folders above it
// (MakeFolders), as deep as it exists.
CTqError MakeMoveTarget(MoveEnd& target, const char* path, Folder& top,
                        const std::function<void()>& missing) {
  const std::string named = AbsolutePath(*path == '\0' ? "." : path);
  if (kwfolder::Errno(target.turned) == ENOENT) return MakeFolders(named, top, missing);
  if (target.turned.IsError()) return SayNotMade(target.turned, named);
  const CTqError reached = target.holder.Child(target.name, kwfolder::kNone, top);
  if (reached.IsSuccess() || kwfolder::Errno(reached) != ENOENT)
    return reached.IsSuccess() ? reached : SayNotMade(reached, target.holder.PathOf(target.name));
  missing();
  top = std::move(target.holder);
  return MakeBelow(top, {target.name});
}

}  // namespace

bool copyDirectory(const char* source, const char* target, bool clearReadOnly) {
  if (source == nullptr || target == nullptr) return false;
  Folder src;
  if (!ReachWalkRoot(source, "[copyDirectory]", -1, src)) return false;
  bool sourceLeft = false;
  const std::string to(target);
  return CopyOrMoveTree(src, source, target, false, clearReadOnly, sourceLeft,
                        [&](Folder& top, const std::function<void()>& missing) {
                          return MakeFolders(AbsolutePath(to.empty() ? "." : to), top, missing);
                        });
}

bool MoveDirectory(const char* source, const char* target) {
  if (source == nullptr || target == nullptr) return false;
  const char* tag = "[MoveDirectory]";
  // The source is turned once, here: the rename, the copy and the removal of
  // the source folder work from the folder that holds it, never from its
  // path again, so that a folder above it renamed meanwhile moves what the
  // move started on.
  MoveEnd from, to;
  from.turned = TurnPath(source, kwfolder::kParent, from.holder, &from.name);
  // The target too: the rename and the making of the target folder start
  // from the folder that holds it.
  to.turned = TurnPath(target, kwfolder::kParent, to.holder, &to.name);
  // A folder (not a link to one) is renamed when source and target lie on
  // one file system and the target is free; otherwise it is copied and the
  // sources removed.
  if (RenameFolder(from, to)) {
    EvDebug dbg;
    dbg.DebugLvl(tag, 10, "Renamed folder [%s] to [%s]", source, target);
    return true;
  }
  // The folder itself, below the one held: a link at its name followed
  // inside its root, one leading out refused with its line.
  Folder src;
  CTqError reached = from.turned;
  if (reached.IsSuccess()) reached = from.holder.Child(from.name, kwfolder::kNone, src);
  if (reached.IsError()) {
    SayNotOpened(reached, source, tag, -1);
    return false;
  }
  bool sourceLeft = false;
  if (!CopyOrMoveTree(src, source, target, true, false, sourceLeft,
                      [&](Folder& top, const std::function<void()>& missing) {
                        return MakeMoveTarget(to, target, top, missing);
                      }))
    return false;
  RemoveSourceFolder(from, src.Fd(), source, tag, sourceLeft);
  return !sourceLeft;
}

// ---------------------------------------------------------------------------
// Listings

namespace {

// GetItemList's listing of folder as it was reached (reached: how that went;
// held: the folder): the line of a folder not reached, else its names.
bool ItemListFrom(const CTqError& reached, const Folder& held, const std::string& folder,
                  std::list<std::string>& names, int wanted) {
  const char* tag = "GetItemList";
  if (reached.IsError()) {
    SayNotOpened(reached, folder, tag, 2);
    return false;
  }
  PathVisit visit;
  visit.entry = [&](const kwtree::Entry& e, bool& enter) {
    const bool isFolder = S_ISDIR(e.st.st_mode);
    if ((wanted == 1 && isFolder) || (wanted == 2 && !isFolder)) names.push_back(e.name);
    enter = false;
    return true;
  };
  return WalkByPath(held, folder, tag, visit);
}

}  // namespace

bool GetItemList(std::string folder, std::list<std::string>& names, const int& kind) {
  Folder reached;
  const CTqError error = TurnPath(folder, kwfolder::kNone, reached);
  return ItemListFrom(error, reached, folder, names, kind);
}

bool GetFolderList(std::string folder, std::list<std::string>& names) {
  return GetItemList(folder, names, 1);
}

bool GetFolderListFrom(const CTqError& reached, const Folder& held, const std::string& folder,
                       std::list<std::string>& names) {
  return ItemListFrom(reached, held, folder, names, 1);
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

namespace {

// The one body of both forms of GetAllFilesInDir: the folder root/sub
// (folder, UNIX form) as it was reached (reached: how that went; walked:
// the folder), walked from its handle.
bool AllFilesFrom(const CTqError& reached, const Folder& walked, const std::string& folder,
                  const std::string& sub, std::vector<std::string>& files, bool recursive) {
  const char* tag = "GetAllFilesInDir";
  if (reached.IsError()) {
    SayNotOpened(reached, folder, tag, -1);
    return false;
  }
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
  return WalkByPath(walked, folder, tag, visit);
}

// root/sub in UNIX form, as both forms name it.
std::string AllFilesFolder(const std::string& root, const std::string& sub) {
  std::string folder = sub.empty() ? root : root + "/" + sub;
  UnixPath(folder);
  return folder;
}

}  // namespace

bool GetAllFilesInDir(std::string root, std::string sub, std::vector<std::string>& files,
                      bool recursive) {
  const std::string folder = AllFilesFolder(root, sub);
  Folder reached;
  const CTqError error = TurnPath(folder, kwfolder::kNone, reached);
  return AllFilesFrom(error, reached, folder, sub, files, recursive);
}

bool GetAllFilesInDirIn(const Folder& held, const std::string& root, const std::string& sub,
                        std::vector<std::string>& files, bool recursive) {
  Folder walked;
  const CTqError error = held.Child(sub, kwfolder::kNone, walked);
  return AllFilesFrom(error, walked, AllFilesFolder(root, sub), sub, files, recursive);
}

bool GetRecursiveFilesNFol(std::string folder, std::vector<std::string>& items) {
  if (!IsADirectory(folder.c_str())) return true;
  Folder reached;
  if (!ReachWalkRoot(folder, "GetRecursiveFilesNFol", -1, reached)) return false;
  return GetRecursiveFilesNFolIn(reached, folder, items);
}

bool GetRecursiveFilesNFolIn(const Folder& held, const std::string& folder,
                             std::vector<std::string>& items) {
  const size_t start = BelowStart(folder);
  PathVisit visit;
  visit.entry = [&](const kwtree::Entry& e, bool&) {
    items.push_back(e.path.substr(start));
    return true;
  };
  return WalkByPath(held, folder, "GetRecursiveFilesNFol", visit);
}

bool RemoveExtraFilesFromList(std::list<std::string>& list, std::list<std::string>& keep) {
  list.remove_if([&](const std::string& item) {
    return std::find(keep.begin(), keep.end(), item) == keep.end();
  });
  return true;
}

bool ForEachFolderEntry(const char* folder, const std::function<bool(const char* name)>& visit) {
  if (folder == nullptr) return false;
  std::vector<std::string> names;
  // What could be listed is visited.
  if (!ListFolderByPath(folder, "ForEachFolderEntry", names, true).IsSuccess()) return false;
  for (const std::string& name : names)
    if (!visit(name.c_str())) break;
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
