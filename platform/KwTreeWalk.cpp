// The folder tree walk without recursion (a bounded stack of folder handles,
// climbing back through a checked ".." only below it), the one line for a
// folder too deep, the depth of a tree, the removal of a tree on that walk,
// and the walk's test hook.
#include "platform/KwTreeWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwFolderFd.h"

namespace kwtree {

// The folder the walk hands its visitors: one object the walk moves down
// and up with it, on the handle it holds of the folder it is in (not closed
// by the Folder), named and anchored as the walked folder and the names
// below it. Moving it costs no system call, and its room grows with the
// depth as the walk's path does.
struct FolderOfWalk {
  // here becomes the walked folder root, open as fd.
  static void Start(kwfolder::Folder& here, const kwfolder::Folder& root, int fd) {
    here.m_fd = fd;
    here.m_owned = false;
    here.m_path = root.m_path;
    here.m_below = root.m_below;
    here.m_anchor = root.m_anchor;
  }
  // here goes down to its folder name (length bytes), open as fd.
  static void Down(kwfolder::Folder& here, int fd, const char* name, size_t length) {
    here.m_fd = fd;
    if (here.m_path.empty() || here.m_path.back() != '/') here.m_path.push_back('/');
    here.m_path.append(name, length);
    here.m_below.emplace_back(name, length);
  }
  // here goes back up to the folder that holds it, open as fd, whose path
  // is pathLength long.
  static void Up(kwfolder::Folder& here, int fd, size_t pathLength) {
    here.m_fd = fd;
    here.m_path.resize(pathLength);
    here.m_below.pop_back();
  }
  static size_t PathLength(const kwfolder::Folder& here) { return here.m_path.size(); }
  // The walked folder of a walk from a handle alone: a root of its own, on
  // the caller's handle (no descriptor more while the walk runs).
  static kwfolder::Folder Borrowed(int fd, const std::string& path) {
    return kwfolder::Folder::Borrowed(fd, path);
  }
};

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

// The test hook's part-way fault (kwtreetest::FailListingAfter): its errno
// (0: none), the name of the folders it fails and after how many entries,
// guarded by g_listFaultLock.
std::atomic<int> g_afterFault{0};
std::string g_afterFaultName;
size_t g_afterFaultCount = 0;

// The last component of path (path itself when it has none).
std::string LastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// The room a listing reads entries into at a time.
constexpr size_t kListingBytes = 32 * 1024;

// Reads the entries of the open folder fd, from where its position stands,
// into buffer (kListingBytes), calling add(name, kind) for each but "." and
// ".." (kind: the listing's, DT_UNKNOWN when it gives none). 0 or the errno.
template <typename Add>
int ReadEntries(int fd, char* buffer, Add add) {
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer, kListingBytes);
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const struct dirent64* de = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += de->d_reclen;
      const char* name = de->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      add(name, de->d_type);
    }
  }
}

// A folder the walk is in: the names it listed (one block, each name ended
// by a 0), the next one to visit, its own handle while the walk holds it,
// and what it takes to check its place in the tree.
struct Frame {
  std::vector<char> names;
  std::vector<uint32_t> starts;      // where each name begins in names
  std::vector<unsigned char> kinds;  // the listing's kind of each name
  size_t next = 0;
  kwio::KwFd fd;            // the folder, unless the walk let it go (or it is the root)
  struct stat st {};        // the folder's own status
  std::string name;         // its name in its parent (empty for the root)
  size_t parentPathLength;  // the length of its parent's path
  size_t holderPathLength;  // the length of the path of its parent's Folder
  int listError = 0;        // its listing failed after the entries it gave

  size_t Count() const { return starts.size(); }
  Listing AsListing(int level) const {
    return Listing(names.data(), names.size(), starts.data(), kinds.data(), Count(), level);
  }
  const char* NameAt(size_t i) const { return names.data() + starts[i]; }
  size_t LengthAt(size_t i) const {
    return (i + 1 < starts.size() ? starts[i + 1] : names.size()) - starts[i] - 1;
  }
  void Clear() {
    names.clear();
    starts.clear();
    kinds.clear();
    next = 0;
    listError = 0;
    fd.reset();
  }
};

using kwfolder::SameFile;

// Opens the folder name of dirFd, which the walk saw with status seen,
// without following a link; the folder opened must be the one seen. 0 or
// the errno (ESTALE when another entry took its place).
int OpenSeenFolder(int dirFd, const char* name, const struct stat& seen, kwio::KwFd& out) {
  return kwfolder::OpenSeenEntry(dirFd, name, O_RDONLY | O_DIRECTORY, &seen, out);
}

// 0 when the entry ".." of the open folder fd is the folder whose status is
// parent; else ESTALE, or the errno of the look.
int ParentIs(int fd, const struct stat& parent) {
  struct stat up;
  if (::fstatat(fd, "..", &up, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return SameFile(up, parent) ? 0 : ESTALE;
}

// The walk keeps the frames of the folders it is in, the root's first. The
// deepest kHeldFolders of them below the root hold their handles (those from
// m_firstHeld on); a shallower one is opened again through ".." when the
// walk climbs back to it. Frames past m_depth are kept for their room.
class TreeWalker {
 public:
  // root: the walked folder (on rootFd) as the visitors are handed it.
  TreeWalker(int rootFd, const kwfolder::Folder& root, const std::string& rootPath,
             const Visitor& visitor, CTqError* stopError)
      : m_rootFd(rootFd),
        m_path(rootPath),
        m_visitor(visitor),
        m_stopError(stopError),
        m_buffer(new char[kListingBytes]) {
    FolderOfWalk::Start(m_here, root, rootFd);
  }

  CTqError Run() {
    Frame& root = Push();
    int err = ::fstat(m_rootFd, &root.st) == 0 ? 0 : errno;
    root.parentPathLength = m_path.size();
    // The caller's handle is listed from its first entry.
    if (err == 0 && ::lseek(m_rootFd, 0, SEEK_SET) < 0) err = errno;
    if (err == 0) err = List(m_rootFd, root, LastComponent(m_path));
    if (err != 0 && !VisitsWhatWasListed(root)) {
      bool stop;
      return EndWith(err, stop);
    }
    root.listError = err;
    bool stopped = false;
    const CTqError told = TellListed(root, stopped);
    if (stopped) return told;
    while (m_depth > 0) {
      Frame& top = m_frames[m_depth - 1];
      bool stop = false;
      CTqError result;
      if (top.next < top.Count()) {
        const size_t i = top.next++;
        unsigned char kind = DT_UNKNOWN;
        if (m_visitor.kindsFromListing) kind = top.kinds[i];
        // The name stays where it is while the frames grow: their blocks move whole.
        result = Visit(top.NameAt(i), top.LengthAt(i), kind, stop);
      } else {
        if (m_depth == 1) {
          // The root's listing failed after the entries just visited.
          if (top.listError != 0) return EndWith(top.listError, stop);
          break;
        }
        result = Climb(stop);
      }
      if (result.IsError() || stop) return result;
    }
    return CTqError();
  }

 private:
  int CurrentFd() const { return m_depth == 1 ? m_rootFd : m_frames[m_depth - 1].fd.get(); }
  int Level() const { return static_cast<int>(m_depth) - 1; }

  void AppendName(const char* name, size_t length) {
    if (m_path.empty() || m_path.back() != '/') m_path.push_back('/');
    m_path.append(name, length);
  }

  CTqError Stopped() const { return m_stopError ? *m_stopError : CTqError(); }

  // The frame of a folder the walk goes into, empty.
  Frame& Push() {
    if (m_depth == m_frames.size()) m_frames.emplace_back();
    Frame& frame = m_frames[m_depth++];
    frame.Clear();
    return frame;
  }

  // Lists the open folder fd (from where its position stands; named name)
  // into frame. 0 or the errno (what was read before it stays in frame).
  int List(int fd, Frame& frame, const std::string& name) {
    int fault = 0;
    const int err = ReadEntries(fd, m_buffer.get(), [&](const char* entry, unsigned char kind) {
      if (fault == 0) fault = kwtreetest::ListingFaultAfter(name, frame.Count());
      if (fault != 0) return;
      frame.starts.push_back(static_cast<uint32_t>(frame.names.size()));
      frame.names.insert(frame.names.end(), entry, entry + std::strlen(entry) + 1);
      frame.kinds.push_back(kind);
    });
    if (fault == 0 && err == 0) fault = kwtreetest::ListingFaultAfter(name, frame.Count());
    return fault != 0 ? fault : err;
  }

  // Tells the visitor of the listing of frame, the current folder's.
  CTqError TellListed(const Frame& frame, bool& stop) {
    if (!m_visitor.listed || m_visitor.listed(frame.AsListing(Level())) != Next::kStop)
      return CTqError();
    stop = true;
    return Stopped();
  }

  // Whether the entries of frame, whose listing failed, are visited still.
  bool VisitsWhatWasListed(const Frame& frame) const {
    return m_visitor.visitWhatWasListed && frame.Count() > 0;
  }

  // Lets go of the handle of the shallowest folder the walk holds below the
  // root, unless it is the folder the walk is in. False when there is none.
  bool LetGoOfOne() {
    if (m_firstHeld + 1 >= m_depth) return false;
    m_frames[m_firstHeld++].fd.reset();
    return true;
  }

  // Opens the folder name of the current folder, seen with status st, while
  // the walk holds at most kHeldFolders handles below the root; when the
  // process may open no more, the walk lets go of the shallower ones first.
  int OpenSubFolder(const char* name, const struct stat& st, kwio::KwFd& out) {
    if (m_depth - m_firstHeld >= static_cast<size_t>(kHeldFolders)) LetGoOfOne();
    for (;;) {
      const int err = OpenSeenFolder(CurrentFd(), name, st, out);
      if ((err != EMFILE && err != ENFILE) || !LetGoOfOne()) return err;
    }
  }

  // 0 when each folder the walk holds, from the one of frame index up, is
  // still the entry of the folder above it that the walk came down through
  // (the root always stands); else ESTALE or the errno of a look.
  int StillInPlace(size_t index) const {
    for (size_t i = index; i >= m_firstHeld && i > 0; --i) {
      const int err = ParentIs(m_frames[i].fd.get(), m_frames[i - 1].st);
      if (err != 0) return err;
    }
    return 0;
  }

  // Ends the walk with err at the path the walk is at.
  CTqError EndWith(int err, bool& stop) {
    stop = true;
    CTqError e = CTqError::FromErrno(err, m_path);
    errno = err;
    return e;
  }

  // Passes over the entries of the current folder not yet visited.
  void LeaveRest() {
    Frame& top = m_frames[m_depth - 1];
    top.next = top.Count();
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

  CTqError Visit(const char* name, size_t nameLength, unsigned char kind, bool& stop);
  CTqError Enter(const char* name, const struct stat& st, Entry& entry, size_t length, bool& stop);
  CTqError Climb(bool& stop);

  const int m_rootFd;
  std::string m_path;
  kwfolder::Folder m_here;  // the folder the walk is in, as the visitors are handed it
  const Visitor& m_visitor;
  CTqError* m_stopError;
  std::unique_ptr<char[]> m_buffer;  // the listings' room
  std::vector<Frame> m_frames;
  size_t m_depth = 0;      // the frames in use
  size_t m_firstHeld = 1;  // the shallowest frame below the root that holds its handle
};

// Visits the entry name (nameLength bytes) of the current folder (kind: the
// listing's, or DT_UNKNOWN), entering it when it is a folder the visitor
// wants entered.
CTqError TreeWalker::Visit(const char* name, size_t nameLength, unsigned char kind, bool& stop) {
  const int dirFd = CurrentFd();
  struct stat st {};
  if (kind != DT_UNKNOWN && kind != DT_DIR) {
    st.st_mode = DTTOIF(kind);  // no look: the visitor needs only the kind
  } else if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return CTqError();  // removed meanwhile
    int err = errno;
    const size_t length = m_path.size();
    AppendName(name, nameLength);
    struct stat none {};
    return Failed(Entry{dirFd, m_here, name, m_path, none, Level(), Failure::kLook}, err, length,
                  stop);
  }
  const size_t length = m_path.size();
  AppendName(name, nameLength);
  Entry entry{dirFd, m_here, name, m_path, st, Level()};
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
  return Enter(name, st, entry, length, stop);
}

// Opens and lists the folder entry (name, seen with status st) of the current
// folder and goes into it. The current folder must still be where the walk
// came down to it once the entry is open: else another folder may have been
// put in place of the entry after the current one left the tree.
CTqError TreeWalker::Enter(const char* name, const struct stat& st, Entry& entry, size_t length,
                           bool& stop) {
  kwio::KwFd opened;
  int err = OpenSubFolder(name, st, opened);
  if (err != 0) {
    entry.failure = Failure::kOpen;
    return Failed(entry, err, length, stop);
  }
  err = StillInPlace(m_depth - 1);
  if (err != 0) {
    m_path.resize(length);
    return EndWith(err, stop);
  }
  Frame& frame = Push();
  frame.st = st;
  frame.name.assign(name);
  frame.parentPathLength = length;
  err = ListFaultFor(frame.name);
  if (err == 0) err = List(opened.get(), frame, frame.name);
  if (err != 0 && !VisitsWhatWasListed(frame)) {
    frame.Clear();
    --m_depth;
    entry.failure = Failure::kList;
    return Failed(entry, err, length, stop);
  }
  frame.listError = err;
  frame.fd = std::move(opened);
  frame.holderPathLength = FolderOfWalk::PathLength(m_here);
  FolderOfWalk::Down(m_here, frame.fd.get(), name, std::strlen(name));
  return TellListed(frame, stop);
}

// Leaves the current folder (its contents done) for its parent, which must
// be the folder the walk came from and still stand where the walk came down
// to it, and tells the visitor. The parent's handle is the one the walk
// held; below the handles held, the parent is opened through "..".
CTqError TreeWalker::Climb(bool& stop) {
  const size_t done = m_depth - 1;
  const size_t parent = done - 1;
  Frame& left = m_frames[done];
  int err = 0;
  if (parent == 0 || parent >= m_firstHeld) {
    err = ParentIs(left.fd.get(), m_frames[parent].st);
    // A folder that may be read but not searched cannot say what holds it;
    // the walk works in it no more, and goes on in the held parent.
    if (err == EACCES) err = 0;
  } else {
    kwio::KwFd up;
    err = OpenSeenFolder(left.fd.get(), "..", m_frames[parent].st, up);
    if (err == 0) {
      m_frames[parent].fd = std::move(up);
      m_firstHeld = parent;
    }
  }
  if (err == 0) err = StillInPlace(parent);
  if (err != 0) return EndWith(err, stop);
  left.fd.reset();
  --m_depth;
  FolderOfWalk::Up(m_here, CurrentFd(), left.holderPathLength);
  Entry entry{CurrentFd(), m_here, left.name.c_str(), m_path, left.st, Level()};
  if (left.listError != 0) {
    // Its listing failed after the entries just visited.
    entry.failure = Failure::kList;
    return Failed(entry, left.listError, left.parentPathLength, stop);
  }
  Next next = m_visitor.leave ? m_visitor.leave(entry) : Next::kGoOn;
  m_path.resize(left.parentPathLength);
  if (next == Next::kStop) {
    stop = true;
    return Stopped();
  }
  if (next == Next::kLeaveFolder) LeaveRest();
  return CTqError();
}

}  // namespace

std::string HolderPath(const Entry& entry) {
  std::string holder(entry.path, 0, entry.path.size() - std::strlen(entry.name));
  if (holder.size() > 1) holder.pop_back();  // the separator
  return holder;
}

std::string TooDeepLine(const std::string& folder) {
  return "Folder [" + folder + "] is more than [" + std::to_string(kMaxPathWalkDepth) +
         "] levels deep, not walking it";
}

CTqError Walk(const kwfolder::Folder& root, const std::string& rootPath, const Visitor& visitor,
              CTqError* stopError) {
  return TreeWalker(root.Fd(), root, rootPath, visitor, stopError).Run();
}

CTqError Walk(int rootFd, const std::string& rootPath, const Visitor& visitor,
              CTqError* stopError) {
  const kwfolder::Folder root = FolderOfWalk::Borrowed(rootFd, rootPath);
  return Walk(root, rootPath, visitor, stopError);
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
  // The visitor uses no folder: none is made for the walked one.
  const kwfolder::Folder none;
  CTqError walked = TreeWalker(rootFd, none, rootPath, visitor, nullptr).Run();
  return depth > limit ? CTqError() : walked;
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

void FailListingAfter(const std::string& name, size_t count, int err) {
  std::lock_guard<std::mutex> guard(kwtree::g_listFaultLock);
  kwtree::g_afterFaultName = name;
  kwtree::g_afterFaultCount = count;
  kwtree::g_afterFault.store(err);
}

int ListingFaultAfter(const std::string& path, size_t given) {
  if (kwtree::g_afterFault.load() == 0) return 0;
  const std::string name = kwtree::LastComponent(path);
  std::lock_guard<std::mutex> guard(kwtree::g_listFaultLock);
  if (name != kwtree::g_afterFaultName || given < kwtree::g_afterFaultCount) return 0;
  return kwtree::g_afterFault.load();
}

}  // namespace kwtreetest
