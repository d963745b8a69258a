// The folder tree walk without recursion (one folder open at a time, climbing
// back through a checked ".."), the one line for a folder too deep, the depth
// of a tree, the removal of a tree on that walk, and the walk's test hook.
#include "platform/KwTreeWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/KwFd.h"

namespace kwtree {

namespace {

// The test hook's listing fault (kwtreetest::FailListingOf): its errno (0:
// none) and the name of the folders it fails, guarded by g_listFaultLock.
std::atomic<int> g_listFault{0};
std::mutex g_listFaultLock;
std::string g_listFaultName;

int ListFaultFor(const std::string& name) {
  if (g_listFault.load() == 0) return 0;
  std::lock_guard<std::mutex> guard(g_listFaultLock);
  return name == g_listFaultName ? g_listFault.load() : 0;
}

// The names of the open folder fd but "." and ".." (as ListNames), and with
// kinds their kinds as the listing gives them (DT_UNKNOWN when it does not).
int ListEntries(int fd, std::vector<std::string>& names, std::vector<unsigned char>* kinds);

// A folder the walk is in: the names it listed, the next one to visit, and
// what it takes to check ".." on the way back.
struct Frame {
  std::vector<std::string> names;
  std::vector<unsigned char> kinds;  // the listing's kind of each name (kindsFromListing)
  size_t next = 0;
  struct stat st {};        // the folder's own status
  std::string name;         // its name in its parent (empty for the root)
  size_t parentPathLength;  // the length of its parent's path
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the folder name of dirFd, which the walk saw with status seen,
// without following a link; the folder opened must be the one seen. 0 or
// the errno (ESTALE when another entry took its place).
int OpenSeenFolder(int dirFd, const char* name, const struct stat& seen, kwio::KwFd& out) {
  kwio::KwFd fd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  struct stat now;
  if (::fstat(fd.get(), &now) != 0) return errno;
  if (!SameFile(now, seen)) return ESTALE;
  out = std::move(fd);
  return 0;
}

class TreeWalker {
 public:
  TreeWalker(int rootFd, const std::string& rootPath, const Visitor& visitor, CTqError* stopError)
      : m_rootFd(rootFd), m_path(rootPath), m_visitor(visitor), m_stopError(stopError) {}

  CTqError Run() {
    Frame root;
    if (::fstat(m_rootFd, &root.st) != 0) return CTqError::FromErrno(errno, m_path);
    root.parentPathLength = m_path.size();
    int err = List(m_rootFd, root);
    if (err != 0) {
      CTqError e = CTqError::FromErrno(err, m_path);
      errno = err;
      return e;
    }
    m_frames.push_back(std::move(root));
    while (!m_frames.empty()) {
      Frame& top = m_frames.back();
      bool stop = false;
      CTqError result;
      if (top.next < top.names.size()) {
        const unsigned char kind =
            top.kinds.empty() ? static_cast<unsigned char>(DT_UNKNOWN) : top.kinds[top.next];
        std::string name = top.names[top.next++];
        result = Visit(name, kind, stop);
      } else {
        if (m_frames.size() == 1) break;
        result = Climb(stop);
      }
      if (result.IsError() || stop) return result;
    }
    return CTqError();
  }

 private:
  int CurrentFd() const { return m_current ? m_current.get() : m_rootFd; }
  int Level() const { return static_cast<int>(m_frames.size()) - 1; }

  void AppendName(const std::string& name) {
    if (m_path.empty() || m_path.back() != '/') m_path.append(1, '/');
    m_path.append(name);
  }

  CTqError Stopped() const { return m_stopError ? *m_stopError : CTqError(); }

  // Lists the open folder fd into frame, with the kinds when the visitor
  // takes them from the listing. 0 or the errno.
  int List(int fd, Frame& frame) const {
    return ListEntries(fd, frame.names, m_visitor.kindsFromListing ? &frame.kinds : nullptr);
  }

  // Passes over the entries of the current folder not yet visited.
  void LeaveRest() {
    Frame& top = m_frames.back();
    top.next = top.names.size();
  }

  // Tells the visitor of an entry that could not be looked at, opened or
  // listed, and takes its name off the path again (back to length). The
  // walk's result: success when the visitor passes over it.
  CTqError Failed(const Entry& entry, int err, size_t length, bool& stop) {
    const Next onFail = m_visitor.failed ? m_visitor.failed(entry, err) : Next::kStop;
    CTqError e = CTqError::FromErrno(err, m_path);
    m_path.resize(length);
    if (onFail == Next::kLeaveFolder) LeaveRest();
    if (onFail != Next::kStop) return CTqError();
    stop = true;
    errno = err;
    return e;
  }

  // Visits the entry name of the current folder (kind: the listing's, or
  // DT_UNKNOWN), entering it when it is a folder the visitor wants entered.
  CTqError Visit(const std::string& name, unsigned char kind, bool& stop) {
    struct stat st {};
    if (kind != DT_UNKNOWN && kind != DT_DIR) {
      st.st_mode = DTTOIF(kind);  // no look: the visitor needs only the kind
    } else if (::fstatat(CurrentFd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return CTqError();  // removed meanwhile
      int err = errno;
      const size_t length = m_path.size();
      AppendName(name);
      struct stat none {};
      return Failed(Entry{CurrentFd(), name.c_str(), m_path, none, Level(), Failure::kLook}, err,
                    length, stop);
    }
    const size_t length = m_path.size();
    AppendName(name);
    Entry entry{CurrentFd(), name.c_str(), m_path, st, Level()};
    if (S_ISDIR(st.st_mode) && m_visitor.levelLimit >= 0 && Level() >= m_visitor.levelLimit) {
      entry.failure = Failure::kTooDeep;
      return Failed(entry, ELOOP, length, stop);
    }
    Next next = m_visitor.enter ? m_visitor.enter(entry) : Next::kGoOn;
    if (next == Next::kStop) {
      stop = true;
      return Stopped();
    }
    if (next == Next::kLeaveFolder) LeaveRest();
    if (!S_ISDIR(st.st_mode) || next != Next::kGoOn) {
      m_path.resize(length);
      return CTqError();
    }
    Frame frame;
    frame.st = st;
    frame.name = name;
    frame.parentPathLength = length;
    kwio::KwFd opened;
    int err = OpenSeenFolder(CurrentFd(), name.c_str(), st, opened);
    if (err != 0) {
      entry.failure = Failure::kOpen;
      return Failed(entry, err, length, stop);
    }
    err = ListFaultFor(name);
    if (err == 0) err = List(opened.get(), frame);
    if (err != 0) {
      entry.failure = Failure::kList;
      return Failed(entry, err, length, stop);
    }
    m_current = std::move(opened);
    m_frames.push_back(std::move(frame));
    return CTqError();
  }

  // Leaves the current folder (its contents done) for its parent, which
  // must be the folder the walk came from, and tells the visitor.
  CTqError Climb(bool& stop) {
    Frame done = std::move(m_frames.back());
    m_frames.pop_back();
    if (m_frames.size() == 1) {
      m_current.reset();
    } else {
      kwio::KwFd up(::openat(m_current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st;
      if (!up || ::fstat(up.get(), &st) != 0 || !SameFile(st, m_frames.back().st)) {
        const int err = up ? ESTALE : errno;
        stop = true;
        CTqError e = CTqError::FromErrno(err, m_path);
        errno = err;
        return e;
      }
      m_current = std::move(up);
    }
    Entry entry{CurrentFd(), done.name.c_str(), m_path, done.st, Level()};
    Next next = m_visitor.leave ? m_visitor.leave(entry) : Next::kGoOn;
    m_path.resize(done.parentPathLength);
    if (next == Next::kStop) {
      stop = true;
      return Stopped();
    }
    if (next == Next::kLeaveFolder) LeaveRest();
    return CTqError();
  }

  const int m_rootFd;
  std::string m_path;
  const Visitor& m_visitor;
  CTqError* m_stopError;
  kwio::KwFd m_current;  // the folder the walk is in, unless it is the root
  std::vector<Frame> m_frames;
};

}  // namespace

int ListNames(int fd, std::vector<std::string>& names) {
  return ListEntries(fd, names, nullptr);
}

namespace {

int ListEntries(int fd, std::vector<std::string>& names, std::vector<unsigned char>* kinds) {
  kwio::KwFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return errno;
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) return errno;
  copy.release();  // the listing owns it now
  ::rewinddir(dir);
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(dir);
    if (de == nullptr) {
      err = errno;
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
    if (kinds) kinds->push_back(de->d_type);
  }
  ::closedir(dir);
  return err;
}

}  // namespace

std::string TooDeepLine(const std::string& folder) {
  return "Folder [" + folder + "] is more than [" + std::to_string(kMaxPathWalkDepth) +
         "] levels deep, not walking it";
}

CTqError Walk(int rootFd, const std::string& rootPath, const Visitor& visitor,
              CTqError* stopError) {
  TreeWalker walker(rootFd, rootPath, visitor, stopError);
  return walker.Run();
}

CTqError TreeDepth(int rootFd, const std::string& rootPath, int limit, int& depth) {
  depth = 0;
  Visitor visitor;
  visitor.levelLimit = limit;
  visitor.kindsFromListing = true;  // only folders count
  visitor.enter = [&](const Entry& e) {
    if (S_ISDIR(e.st.st_mode) && e.level + 1 > depth) depth = e.level + 1;
    return Next::kGoOn;
  };
  // A folder at the level past the limit is counted, not entered; one that
  // cannot be read is passed over.
  visitor.failed = [&](const Entry& e, int) {
    if (e.failure != Failure::kTooDeep) return Next::kGoOn;
    depth = limit + 1;
    return Next::kStop;
  };
  CTqError walked = Walk(rootFd, rootPath, visitor);
  return depth > limit ? CTqError() : walked;
}

CTqError RemoveTree(int dirFd, const char* name, const std::string& path) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return CTqError();
    return CTqError::FromErrno(errno, path);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) return CTqError::FromErrno(errno, path);
    return CTqError();
  }
  kwio::KwFd folder;
  int err = OpenSeenFolder(dirFd, name, st, folder);
  if (err != 0) return CTqError::FromErrno(err, path);
  CTqError first;
  auto note = [&first](int code, const std::string& where) {
    if (!first.IsError()) first = CTqError::FromErrno(code, where);
  };
  Visitor visitor;
  visitor.kindsFromListing = true;  // a file or link is removed whatever it holds
  visitor.enter = [&](const Entry& e) {
    if (!S_ISDIR(e.st.st_mode) && ::unlinkat(e.dirFd, e.name, 0) != 0 && errno != ENOENT)
      note(errno, e.path);
    return Next::kGoOn;
  };
  visitor.leave = [&](const Entry& e) {
    if (::unlinkat(e.dirFd, e.name, AT_REMOVEDIR) != 0 && errno != ENOENT) note(errno, e.path);
    return Next::kGoOn;
  };
  visitor.failed = [&](const Entry& e, int code) {
    note(code, e.path);
    return Next::kGoOn;
  };
  CTqError walked = Walk(folder.get(), path, visitor);
  folder.reset();
  if (walked.IsError()) return walked;
  if (first.IsError()) return first;
  if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return CTqError::FromErrno(errno, path);
  return CTqError();
}

}  // namespace kwtree

namespace kwtreetest {

void FailListingOf(const std::string& name, int err) {
  std::lock_guard<std::mutex> guard(kwtree::g_listFaultLock);
  kwtree::g_listFaultName = name;
  kwtree::g_listFault.store(err);
}

int ListingFaultOf(const std::string& name) {
  return kwtree::ListFaultFor(name);
}

}  // namespace kwtreetest
