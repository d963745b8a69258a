// ManageFilesAsUser: handles update files as another UNIX user for the
// update library.
//
//   ManageFilesAsUser <parameter file> <status file> [--allow-root]
//
// The parameter file and the status file lie in one private folder of the
// run (made by the library: owned by the caller, no access for group or
// others); the name lists of the cache modes lie beside them. The parameter
// file holds four lines:
//
//   1  copy modes: source root        cache modes: additional-update folder
//   2  copy modes: destination root   cache modes: service-pack update folder
//   3  UNIX user
//   4  mode: CheckUser, CopyUpdates, DeleteUpdates, FindMissingUpdates or
//      RemoveUpdates
//
//   CheckUser           the user may write the destination root
//   CopyUpdates         copies the tree under the source root into the
//                       destination root (folders 0755, files 0644); links
//                       and special files of the source are not copied
//   RemoveUpdates       deletes the updates named in "Updates.txt" from the
//                       additional-update folder and those in "SPUpdates.txt"
//                       from the service-pack update folder
//   DeleteUpdates       deletes the updates of the two folders that the lists
//                       do not name (the extra ones)
//   FindMissingUpdates  lists the named updates that the folders lack in
//                       "MissingUpdates.txt" and "MissingSPUpdates.txt"
//
// The names deleted are written to "DeletedUpdates.txt" and
// "DeletedSPUpdates.txt". A name must be one path component ("..", "/" and
// control characters refused); a list with any other name fails the run and
// nothing is deleted.
//
// Identity: the named user must exist on this machine, else the run fails
// ("Failed", the reason) and nothing is touched. When the program runs as
// root, a child process drops its supplementary groups, its group and its
// user id to the user's and does the work; the parent writes the results. A
// user with the super user's id is taken only when the caller allows it with
// "--allow-root" and is itself root (the library passes it when "UpdateFlags"
// / "bAllowPushAsRootUser" is set; nothing a peer sends can set it); else the
// run fails. When the program does not run as root it cannot change ids: it
// works as itself, never with more rights than its caller, and says so in
// the status. The folders of the parameters are opened by the parent, never
// through a final link; the work below them walks handles and never follows
// a link.
//
// Status file: the first word "Success" or "Failed"; after "Failed" the rest
// of that line and the next line give the reason; further lines say as whom
// the work was done. The exit code is 0 when the status file was
// written, 2 when the program was called wrongly or could not write it.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwPrivateRemoval.h"
#include "platform/KwTreeWalk.h"
#include "platform/KwWriteAll.h"

namespace {

const size_t kMaxLine = 4096;
// The third argument by which a caller that is root allows work as root.
const char kAllowRoot[] = "--allow-root";

struct Params {
  std::string first;
  std::string second;
  std::string user;
  std::string mode;
};

// The outcome of the work, handed from the child to the parent.
struct Outcome {
  bool ok = true;
  std::string reason;
  std::vector<std::string> deleted;
  std::vector<std::string> deletedSP;
  std::vector<std::string> missing;
  std::vector<std::string> missingSP;
};

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool IsSafeName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

bool ReadAll(int fd, std::string& text) {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<size_t>(n));
  }
}

using kwio::KwFd;

bool WriteAll(int fd, const std::string& text) {
  return kwio::WriteAll(fd, text) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The name of path's file in its folder.
std::string NameIn(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// Opens a file of the private run folder (runFd; path names it in lines): a
// regular file, not a link, owned by the caller and writable by nobody else.
KwFd OpenOwnFile(int runFd, const std::string& path, std::string& why) {
  KwFd fd(::openat(runFd, NameIn(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    why = Errno("cannot open [" + path + "]");
    return fd;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "[" + path + "] is not a private file of the caller";
    return KwFd();
  }
  return fd;
}

// Reads a name list of the run folder; a missing list is empty.
bool ReadNameList(int runFd, const std::string& path, std::vector<std::string>& names,
                  std::string& why) {
  struct stat st;
  if (::fstatat(runFd, NameIn(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
    return true;
  KwFd fd = OpenOwnFile(runFd, path, why);
  if (!fd) return false;
  std::string text;
  bool read = ReadAll(fd.get(), text);
  fd.reset();
  if (!read) {
    why = Errno("cannot read [" + path + "]");
    return false;
  }
  for (const std::string& line : Lines(text)) {
    if (line.empty()) continue;
    if (!IsSafeName(line)) {
      why = "name [" + line + "] of [" + path + "] is not one path component";
      return false;
    }
    names.push_back(line);
  }
  return true;
}

// Opens an absolute folder without following a final link.
KwFd OpenFolder(const std::string& path, std::string& why) {
  if (path.empty() || path[0] != '/') {
    why = "[" + path + "] is not an absolute path";
    errno = EINVAL;
    return KwFd();
  }
  KwFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int error = errno;
    why = Errno("cannot open folder [" + path + "]");
    errno = error;
  }
  return fd;
}

// Names of a folder (handle kept open by the caller), sorted.
bool ListFolder(int dirFd, std::vector<std::string>& names) {
  const CTqError listed = kwfolder::Folder::View(dirFd, ".").List(names);
  std::sort(names.begin(), names.end());
  errno = kwfolder::Errno(listed);
  return listed.IsSuccess();
}

// Trees deeper than this many folder levels are neither copied nor removed:
// the library's one depth rule for walks that name entries by path.
constexpr int kMaxDepth = kwtree::kMaxPathWalkDepth;

// True when the folder entry name of dirFd holds folders more than levels
// levels down (links not entered), counted on the library's walk, which
// holds a few handles whatever the depth; a folder that cannot be read
// counts as shallow, the work that meets it reports it.
bool DeeperThan(int dirFd, const std::string& name, int levels) {
  KwFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) return false;
  int depth = 0;
  kwtree::TreeDepth(sub.get(), name, levels, depth);
  return depth > levels;
}

// The last component of a path.
std::string LastName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes the folder name of dirFd and all it holds through a private folder
// of the removal made in dirFd (the library's removal: a folder moved out of
// the tree meanwhile is never worked in again). The first entry that cannot
// be looked at, opened, listed or removed ends it with its line; an emptied
// folder that cannot be removed fails it too.
bool RemoveFolderAt(int dirFd, const std::string& name, std::string& why) {
  std::string folderLeft;
  const kwremove::Note note = [&](kwremove::Event event, const std::string& path, int, int err) {
    const std::string entry = LastName(path);
    errno = err;
    switch (event) {
      case kwremove::Event::kStatFailed:
        why = Errno("cannot stat [" + entry + "]");
        break;
      case kwremove::Event::kOpenFailed:
        why = Errno("cannot open [" + entry + "]");
        break;
      case kwremove::Event::kListFailed:
        why = Errno("cannot list folder [" + entry + "]");
        break;
      case kwremove::Event::kFileFailed:
        why = Errno("cannot remove [" + entry + "]");
        break;
      case kwremove::Event::kFolderLeft:
        if (folderLeft.empty()) folderLeft = Errno("cannot remove folder [" + entry + "]");
        break;
      case kwremove::Event::kMountLeft:
        why = kwremove::MountLeftLine(path);
        break;
    }
  };
  const CTqError removed = kwfolder::Folder::View(dirFd, ".")
                               .Remove(name, kwfolder::kStopAtFirst | kwfolder::kMustExist, note);
  if (removed.IsError()) {
    if (!why.empty()) return false;
    if (kwfolder::Errno(removed) == ENOENT) return true;  // removed meanwhile
    errno = kwfolder::Errno(removed);
    why = Errno("cannot open [" + name + "]");
    return false;
  }
  if (folderLeft.empty()) return true;
  why = folderLeft;
  return false;
}

// Removes one entry of a folder, a whole tree for a folder; links are
// removed as links. A tree too deep is refused whole, before anything goes.
bool RemoveAt(int dirFd, const std::string& name, std::string& why) {
  if (DeeperThan(dirFd, name, kMaxDepth)) {
    errno = ELOOP;
    why = kwtree::TooDeepLine(name);
    return false;
  }
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    why = Errno("cannot stat [" + name + "]");
    return false;
  }
  if (S_ISDIR(st.st_mode)) return RemoveFolderAt(dirFd, name, why);
  if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
    why = Errno("cannot remove [" + name + "]");
    return false;
  }
  return true;
}

bool CopyFileAt(int fromDir, int toDir, const std::string& name, std::string& why) {
  KwFd in(::openat(fromDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) {
    why = Errno("cannot read [" + name + "]");
    return false;
  }
  KwFd out(
      ::openat(toDir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) {
    why = Errno("cannot write [" + name + "]");
    return false;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = Errno("cannot read [" + name + "]");
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out.get(), std::string(buffer, static_cast<size_t>(n)))) {
      why = Errno("cannot write [" + name + "]");
      ok = false;
      break;
    }
  }
  in.reset();
  if (out.close() != 0 && ok) {
    why = Errno("cannot write [" + name + "]");
    ok = false;
  }
  return ok;
}

// Copies every folder and regular file below fromDir (named rootPath) into
// toDir on the library's walk; the first entry that cannot be looked at,
// opened, read or written ends the copy with its line.
bool CopyTree(int fromDir, const std::string& rootPath, int toDir, std::string& why) {
  std::vector<KwFd> made;  // the destination folders of the levels the walk is in
  auto into = [&]() { return made.empty() ? toDir : made.back().get(); };
  kwtree::Visitor visitor;
  visitor.levelLimit = kMaxDepth;
  visitor.enter = [&](const kwtree::Entry& e) {
    const std::string name = e.name;
    if (S_ISREG(e.st.st_mode))
      return CopyFileAt(e.dirFd, into(), name, why) ? kwtree::Next::kGoOn : kwtree::Next::kStop;
    if (!S_ISDIR(e.st.st_mode)) return kwtree::Next::kGoOn;  // links and special files stay behind
    if (::mkdirat(into(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      why = Errno("cannot create folder [" + name + "]");
      return kwtree::Next::kStop;
    }
    KwFd to(::openat(into(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to) {
      why = Errno("cannot open folder [" + name + "]");
      return kwtree::Next::kStop;
    }
    made.push_back(std::move(to));
    return kwtree::Next::kGoOn;
  };
  visitor.leave = [&](const kwtree::Entry&) {
    made.pop_back();
    return kwtree::Next::kGoOn;
  };
  visitor.failed = [&](const kwtree::Entry& e, int err) {
    const std::string name = e.name;
    errno = err;
    switch (e.failure) {
      case kwtree::Failure::kLook:
        why = Errno("cannot stat [" + name + "]");
        break;
      case kwtree::Failure::kTooDeep:
        why = kwtree::TooDeepLine(e.path);
        break;
      case kwtree::Failure::kList:
        why = Errno("cannot list a source folder");
        break;
      default:
        why = Errno("cannot open folder [" + name + "]");
        break;
    }
    return kwtree::Next::kStop;
  };
  const CTqError walked = kwtree::Walk(fromDir, rootPath, visitor);
  if (!walked.IsError() && why.empty()) return true;
  if (why.empty()) why = Errno("cannot list a source folder");
  return false;
}

// The handles and lists the work needs, prepared by the process that read
// the parameters.
struct Work {
  Params params;
  KwFd firstFd;
  KwFd secondFd;
  std::vector<std::string> updates;
  std::vector<std::string> spUpdates;
};

void CacheWork(const Work& work, Outcome& outcome) {
  const std::string& mode = work.params.mode;
  struct Side {
    int fd;
    const std::vector<std::string>& names;
    std::vector<std::string>& deleted;
    std::vector<std::string>& missing;
  } sides[] = {{work.firstFd.get(), work.updates, outcome.deleted, outcome.missing},
               {work.secondFd.get(), work.spUpdates, outcome.deletedSP, outcome.missingSP}};
  for (Side& side : sides) {
    std::vector<std::string> present;
    if (side.fd >= 0 && !ListFolder(side.fd, present)) {
      outcome.ok = false;
      outcome.reason = Errno("cannot list an update folder");
      return;
    }
    std::set<std::string> have(present.begin(), present.end());
    std::set<std::string> named(side.names.begin(), side.names.end());
    std::vector<std::string> targets;
    if (mode == "RemoveUpdates") {
      for (const std::string& name : named)
        if (have.count(name)) targets.push_back(name);
    } else if (mode == "DeleteUpdates") {
      for (const std::string& name : present)
        if (!named.count(name)) targets.push_back(name);
    } else {
      for (const std::string& name : named)
        if (!have.count(name)) side.missing.push_back(name);
    }
    for (const std::string& name : targets) {
      std::string why;
      if (!RemoveAt(side.fd, name, why)) {
        outcome.ok = false;
        outcome.reason = why;
        return;
      }
      side.deleted.push_back(name);
    }
  }
}

void DoWork(const Work& work, Outcome& outcome) {
  const std::string& mode = work.params.mode;
  if (mode == "CheckUser") {
    // The check is made with this process's ids: the user's after a drop.
    if (::faccessat(work.secondFd.get(), ".", W_OK | X_OK, 0) != 0) {
      outcome.ok = false;
      outcome.reason = Errno("the user cannot write [" + work.params.second + "]");
    }
    return;
  }
  if (mode == "CopyUpdates") {
    std::string why;
    if (DeeperThan(work.firstFd.get(), ".", kMaxDepth)) {
      outcome.ok = false;
      outcome.reason = kwtree::TooDeepLine(work.params.first);
    } else if (!CopyTree(work.firstFd.get(), work.params.first, work.secondFd.get(), why)) {
      outcome.ok = false;
      outcome.reason = why;
    }
    return;
  }
  CacheWork(work, outcome);
}

// The outcome as lines: ok, reason, then tagged names.
std::string Encode(const Outcome& outcome) {
  std::string text = outcome.ok ? "1\n" : "0\n";
  std::string reason = outcome.reason;
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  text += reason + "\n";
  auto add = [&](char kind, const std::vector<std::string>& names) {
    for (const std::string& name : names) text += std::string(1, kind) + name + "\n";
  };
  add('d', outcome.deleted);
  add('D', outcome.deletedSP);
  add('m', outcome.missing);
  add('M', outcome.missingSP);
  return text;
}

bool Decode(const std::string& text, Outcome& outcome) {
  std::vector<std::string> lines = Lines(text);
  if (lines.size() < 2 || (lines[0] != "0" && lines[0] != "1")) return false;
  outcome.ok = lines[0] == "1";
  outcome.reason = lines[1];
  for (size_t i = 2; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    std::string name = lines[i].substr(1);
    switch (lines[i][0]) {
      case 'd':
        outcome.deleted.push_back(name);
        break;
      case 'D':
        outcome.deletedSP.push_back(name);
        break;
      case 'm':
        outcome.missing.push_back(name);
        break;
      case 'M':
        outcome.missingSP.push_back(name);
        break;
      default:
        return false;
    }
  }
  return true;
}

// Runs the work in a child that has dropped to the user's ids.
void RunAsUser(const Work& work, const struct passwd& user, Outcome& outcome) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    outcome.ok = false;
    outcome.reason = Errno("cannot make a pipe");
    return;
  }
  KwFd readEnd(pipeFds[0]);
  KwFd writeEnd(pipeFds[1]);
  pid_t child = ::fork();
  if (child < 0) {
    outcome.ok = false;
    outcome.reason = Errno("cannot start the worker process");
    return;
  }
  if (child == 0) {
    readEnd.reset();
    Outcome mine;
    gid_t group = user.pw_gid;
    if (::setgroups(1, &group) != 0 || ::setgid(user.pw_gid) != 0 || ::setuid(user.pw_uid) != 0 ||
        (user.pw_uid != 0 && ::setuid(0) == 0)) {
      mine.ok = false;
      mine.reason = Errno("cannot take the ids of user [" + work.params.user + "]");
    } else {
      DoWork(work, mine);
    }
    WriteAll(writeEnd.get(), Encode(mine));
    ::_exit(0);
  }
  writeEnd.reset();
  std::string text;
  ReadAll(readEnd.get(), text);
  readEnd.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !Decode(text, outcome)) {
    outcome = Outcome();
    outcome.ok = false;
    outcome.reason = "the worker process of user [" + work.params.user + "] ended without a result";
  }
}

// Does the work as the named user (see "Identity" above); actedAs receives
// the status line that says as whom.
void ActAsUser(const Work& work, bool allowRoot, Outcome& outcome, std::string& actedAs) {
  const std::string& name = work.params.user;
  struct passwd entry;
  struct passwd* user = nullptr;
  std::vector<char> buffer(16384);
  int error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &user);
  if (user == nullptr) {
    outcome.ok = false;
    outcome.reason = "no such user [" + name + "] on this machine" +
                     (error != 0 ? std::string(" (") + std::strerror(error) + ")" : "");
    return;
  }
  if (user->pw_uid == 0 && !allowRoot) {
    outcome.ok = false;
    outcome.reason = "user [" + name + "] is the super user, and the caller did not allow " +
                     "work as the super user";
    return;
  }
  if (::geteuid() == 0) {
    actedAs = "Acted as user [" + name + "]";
    RunAsUser(work, *user, outcome);
    return;
  }
  struct passwd* self = ::getpwuid(::geteuid());
  std::string me = self != nullptr ? self->pw_name : std::to_string(::geteuid());
  actedAs = "Acted as [" + me + "], not as user [" + name + "]: this program does not run as root";
  DoWork(work, outcome);
}

// Writes a file of the private run folder (runFd) afresh.
bool WriteOwnFile(int runFd, const std::string& path, const std::string& text) {
  const std::string name = NameIn(path);
  ::unlinkat(runFd, name.c_str(), 0);
  KwFd fd(
      ::openat(runFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  bool ok = WriteAll(fd.get(), text);
  return fd.close() == 0 && ok;
}

bool WriteNames(int runFd, const std::string& path, const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  return WriteOwnFile(runFd, path, text);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Fails the run with the reason for its status.
void Fail(Outcome& outcome, const std::string& reason) {
  outcome.ok = false;
  outcome.reason = reason;
}

// The modes that work on the update folders with the name lists.
bool IsCacheMode(const std::string& mode) {
  return mode == "DeleteUpdates" || mode == "FindMissingUpdates" || mode == "RemoveUpdates";
}

// How the program was called: its two files, their folder (the run folder,
// held) and whether the work may run as root.
struct Call {
  bool allowRoot = false;
  std::string paramsPath;
  std::string statusPath;
  std::string runFolder;
  KwFd runFd;
};

// Takes the arguments and opens the run folder; false, having said why on
// stderr, for a call the program cannot take.
bool TakeCall(int argc, char** argv, Call& call) {
  if ((argc != 3 && argc != 4) || (argc == 4 && std::strcmp(argv[3], kAllowRoot) != 0)) {
    std::fprintf(stderr, "usage: %s <parameter file> <status file> [%s]\n", argv[0], kAllowRoot);
    return false;
  }
  // Only a caller that is root itself may let the work run as root.
  call.allowRoot = argc == 4 && ::getuid() == 0;
  call.paramsPath = argv[1];
  call.statusPath = argv[2];
  call.runFolder = FolderOf(call.paramsPath);
  if (FolderOf(call.statusPath) != call.runFolder) {
    std::fprintf(stderr, "the status file must lie beside the parameter file\n");
    return false;
  }
  // The run folder: the caller's own, closed to everybody else; opened once
  // (not through a final link) and every file of it reached from its handle.
  call.runFd.reset(::open(call.runFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!call.runFd || ::fstat(call.runFd.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    std::fprintf(stderr, "[%s] is not a private folder of the caller\n", call.runFolder.c_str());
    return false;
  }
  return true;
}

// Reads the four lines of the parameter file (a private file of the run
// folder run) into work.params.
void ReadParams(int run, const std::string& paramsPath, Work& work, Outcome& outcome) {
  std::string why;
  KwFd fd = OpenOwnFile(run, paramsPath, why);
  std::string text;
  if (!fd) {
    Fail(outcome, why);
  } else {
    bool read = ReadAll(fd.get(), text);
    fd.reset();
    std::vector<std::string> lines = Lines(text);
    if (!read || text.size() > 4 * kMaxLine || lines.size() != 4) {
      Fail(outcome, "the parameter file does not hold four lines");
    } else {
      work.params = Params{lines[0], lines[1], lines[2], lines[3]};
    }
  }
}

// Checks the mode and the user of the parameters and opens what the mode
// works on: the folders of the parameters and, in the cache modes, the name
// lists of the run folder. Nothing once the outcome has failed.
void OpenWork(int run, const std::string& runFolder, Work& work, Outcome& outcome) {
  const std::string& mode = work.params.mode;
  const bool copyMode = mode == "CheckUser" || mode == "CopyUpdates";
  const bool cacheMode = IsCacheMode(mode);
  if (outcome.ok && !copyMode && !cacheMode) Fail(outcome, "unknown mode [" + mode + "]");
  if (outcome.ok && work.params.user.empty()) Fail(outcome, "no user was named");
  std::string why;
  // An update folder that does not exist holds no update.
  if (outcome.ok && (mode == "CopyUpdates" || cacheMode)) {
    work.firstFd = OpenFolder(work.params.first, why);
    if (!work.firstFd && !(cacheMode && errno == ENOENT)) Fail(outcome, why);
  }
  if (outcome.ok) {
    work.secondFd = OpenFolder(work.params.second, why);
    if (!work.secondFd && !(cacheMode && errno == ENOENT)) Fail(outcome, why);
  }
  if (outcome.ok && cacheMode) {
    if (!ReadNameList(run, runFolder + "/Updates.txt", work.updates, why) ||
        !ReadNameList(run, runFolder + "/SPUpdates.txt", work.spUpdates, why))
      Fail(outcome, why);
  }
}

// Writes the results into the run folder: the name lists of the cache modes,
// then the status (whatever became of the lists); false when any of them
// could not be written.
bool WriteResults(int run, const Call& call, const std::string& mode, const Outcome& outcome,
                  const std::string& actedAs) {
  const std::string& runFolder = call.runFolder;
  bool written = true;
  if (IsCacheMode(mode)) {
    written = WriteNames(run, runFolder + "/DeletedUpdates.txt", outcome.deleted) &&
              WriteNames(run, runFolder + "/DeletedSPUpdates.txt", outcome.deletedSP);
    if (mode == "FindMissingUpdates")
      written = written && WriteNames(run, runFolder + "/MissingUpdates.txt", outcome.missing) &&
                WriteNames(run, runFolder + "/MissingSPUpdates.txt", outcome.missingSP);
  }
  // The reason stands on the status line and again on the next one: readers
  // take either line as the error text.
  std::string status =
      outcome.ok ? "Success\n" : "Failed " + outcome.reason + "\n" + outcome.reason + "\n";
  if (!actedAs.empty()) status += actedAs + "\n";
  return WriteOwnFile(run, call.statusPath, status) && written;
}

}  // namespace

int main(int argc, char** argv) {
  Call call;
  if (!TakeCall(argc, argv, call)) return 2;
  const int run = call.runFd.get();

  Outcome outcome;
  Work work;
  std::string actedAs;
  ReadParams(run, call.paramsPath, work, outcome);
  OpenWork(run, call.runFolder, work, outcome);

  if (outcome.ok) ActAsUser(work, call.allowRoot, outcome, actedAs);
  work.firstFd.reset();
  work.secondFd.reset();

  if (!WriteResults(run, call, work.params.mode, outcome, actedAs)) {
    std::fprintf(stderr, "cannot write the results into [%s]\n", call.runFolder.c_str());
    return 2;
  }
  return 0;
}
