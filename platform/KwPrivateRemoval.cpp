// The removal of a folder tree through a private folder of the service: the
// tree and each of its sub-folders moved there before they are emptied, the
// folders reopened from the private folder's handle, never through "..",
// and never a mount below the removed folder entered, nor the removed
// folder emptied when it is itself one (each told, left);
// where the private folder is made (the root, or the top of a mount below
// it); and the sweep of private folders that killed removals left.
#include "platform/KwPrivateRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwFolderFd.h"
#include "platform/KwLineRead.h"
#include "platform/KwTreeWalk.h"

namespace kwremove {

namespace {

// The names of the open folder fd but "." and ".."; 0 or the errno.
int ListNames(int fd, std::vector<std::string>& names) {
  return kwfolder::Errno(kwfolder::Folder::View(fd, ".").List(names));
}

using kwfolder::SameFile;

// The mount of what statx looked at (dirFd, name, flags): the kernel's
// mount id, from statx or, on a kernel whose statx gives none, from
// name_to_handle_at; else its device with the top bit set.
uint64_t MountOf(const struct statx& stx, int dirFd, const char* name, int flags) {
  if ((stx.stx_mask & STATX_MNT_ID) != 0) return stx.stx_mnt_id;
  struct file_handle probe {};
  int mountId = 0;
  if (::name_to_handle_at(dirFd, name, &probe, &mountId, flags & AT_EMPTY_PATH) == 0 ||
      errno == EOVERFLOW)
    return static_cast<uint64_t>(static_cast<unsigned>(mountId));
  return (uint64_t{1} << 63) | (uint64_t{stx.stx_dev_major} << 32) | stx.stx_dev_minor;
}

// Looks at the entry name of dirFd (flags: AT_EMPTY_PATH for dirFd itself),
// a link as the link and an automount point as it stands: its status (the
// fields the removal uses) and its mount. false (errno set) when it cannot.
bool LookAt(int dirFd, const char* name, int flags, struct stat& st, uint64_t& mount) {
  struct statx stx;
  flags |= AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
  if (::statx(dirFd, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, &stx) != 0) return false;
  st = {};
  st.st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  st.st_ino = stx.stx_ino;
  st.st_mode = stx.stx_mode;
  st.st_nlink = stx.stx_nlink;
  st.st_uid = stx.stx_uid;
  st.st_gid = stx.stx_gid;
  st.st_size = static_cast<off_t>(stx.stx_size);
  st.st_mtim.tv_sec = stx.stx_mtime.tv_sec;
  st.st_mtim.tv_nsec = stx.stx_mtime.tv_nsec;
  mount = MountOf(stx, dirFd, name, flags);
  return true;
}

// The mount of the open file fd (MountOf). false when it cannot be read.
bool MountOf(int fd, uint64_t& mount) {
  struct stat st;
  return LookAt(fd, "", AT_EMPTY_PATH, st, mount);
}

// Opens the folder name of dirFd without following a link; it must be the
// folder seen (ESTALE otherwise). The handle, or none with err set.
kwio::KwFd OpenSeen(int dirFd, const std::string& name, const struct stat& seen, int& err) {
  kwio::KwFd fd;
  const int failed =
      kwfolder::OpenSeenEntry(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY, &seen, fd);
  if (failed != 0) err = failed;
  return fd;
}

// A folder of the tree being removed: the names it held when it was listed,
// the next one to look at, and where it is now.
struct Frame {
  std::vector<std::string> names;
  size_t next = 0;
  struct stat st {};
  std::string name;       // its name in the folder that held it
  std::string slot;       // its name in the private folder; empty: where it stood
  size_t pathLength = 0;  // the length of its parent's path
};

class Remover {
 public:
  // homeFd: where the private folder is made (-1: none is); stop: the
  // removal ends at its next entry once it is true (sweeps only).
  Remover(int homeFd, int parentFd, const std::string& name, const std::string& path,
          const Options& options, bool sweep, const std::atomic<bool>* stop = nullptr)
      : m_homeFd(homeFd),
        m_parentFd(parentFd),
        m_path(path),
        m_removeSelf(options.removeSelf),
        m_note(options.note),
        m_sweep(sweep),
        m_keepGoing(options.keepGoing),
        m_oneFileSystem(options.oneFileSystem),
        m_stop(stop) {
    m_top.name = name;
  }

  ~Remover() {
    m_current.reset();
    if (m_private) {
      m_private.reset();
      ::unlinkat(m_homeFd, m_privateName.c_str(), AT_REMOVEDIR);  // left when not empty
    }
  }

  bool Run() {
    if (::fstatat(m_parentFd, m_top.name.c_str(), &m_top.st, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    // The folder it starts from is judged as its entries are: from the
    // folder it is reached from. One that is itself the top of another
    // mount is left whole, nothing moved, made or removed.
    bool other = false;
    if (m_oneFileSystem &&
        (!IsOtherMount(m_parentFd, m_parentFd, m_top.name.c_str(), other) || other)) {
      if (!other) return false;
      Tell(Event::kMountLeft, m_path, -1, EBUSY);
      errno = EBUSY;
      return false;
    }
    if (!S_ISDIR(m_top.st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    MakePrivate();
    m_top.pathLength = m_path.size();
    if (m_private) {
      const std::string slot = NextSlot();
      if (::renameat(m_parentFd, m_top.name.c_str(), m_private.get(), slot.c_str()) == 0)
        m_top.slot = slot;
      else if (errno == ENOENT)
        return false;
    }
    m_frames.push_back(std::move(m_top));
    int err = 0;
    m_current = Reopen(0, err);
    if (!m_current) return Stop(err);
    // The removal stays on the mount the removed folder lies on.
    if (!MountOf(m_current.get(), m_mount)) return Stop(errno);
    err = ListNames(m_current.get(), m_frames[0].names);
    if (err != 0) {
      Tell(Event::kListFailed, m_path, -1, err);
      return Stop(err);
    }
    int first = 0;
    while (!m_frames.empty()) {
      // A sweep told to stop leaves what it moved in the private folders.
      if (m_stop != nullptr && m_stop->load(std::memory_order_relaxed)) {
        errno = EINTR;
        return false;
      }
      Frame& top = m_frames.back();
      err = top.next < top.names.size() ? Visit(top.names[top.next++]) : Finish();
      if (err == 0) continue;
      if (!m_keepGoing || m_lost) return Stop(err);
      if (first == 0) first = err;
    }
    errno = first;
    return first == 0;
  }

 private:
  int Level() const { return static_cast<int>(m_frames.size()) - 1; }

  void Tell(Event event, const std::string& path, int level, int err) const {
    if (m_note) m_note(event, path, level, err);
  }

  std::string NextSlot() { return std::to_string(m_slots++); }

  // The private folder below the home handle; none when it cannot be made
  // (the tree is then emptied where it stands).
  void MakePrivate() {
    if (m_homeFd < 0) return;
    if (m_sweep) SweepLeftovers(m_homeFd);
    kwfolder::Folder made;
    if (kwfolder::Folder::View(m_homeFd, ".")
            .TempFolder(kPrivateFolderPrefix, made, m_privateName, 0700)
            .IsError())
      return;
    m_private.reset(::fcntl(made.Fd(), F_DUPFD_CLOEXEC, 0));
    // Held while the removal runs: a sweep passes over a private folder in use.
    if (m_private && ::flock(m_private.get(), LOCK_EX | LOCK_NB) != 0) m_private.reset();
    if (!m_private) ::unlinkat(m_homeFd, m_privateName.c_str(), AT_REMOVEDIR);
  }

  // Opens the folder of frame k: from the private folder by its slot, or by
  // name from the nearest frame above it that has one (or from the starting
  // folder), each step the folder seen before.
  kwio::KwFd Reopen(size_t k, int& err) {
    size_t j = k;
    while (j > 0 && m_frames[j].slot.empty()) --j;
    const Frame& anchor = m_frames[j];
    kwio::KwFd fd = anchor.slot.empty() ? OpenSeen(m_parentFd, anchor.name, anchor.st, err)
                                        : OpenSeen(m_private.get(), anchor.slot, anchor.st, err);
    for (size_t i = j + 1; fd && i <= k; ++i)
      fd = OpenSeen(fd.get(), m_frames[i].name, m_frames[i].st, err);
    return fd;
  }

  // Looks at the entry name of the current folder: a file or link is
  // removed, a folder entered. 0 or the errno that stops the removal.
  int Visit(const std::string& name) {
    const size_t length = m_path.size();
    m_path.append(1, '/').append(name);
    struct stat st;
    uint64_t mount = 0;
    int err = 0;
    if (!LookAt(m_current.get(), name.c_str(), 0, st, mount)) {
      err = errno;
      if (err != ENOENT) Tell(Event::kStatFailed, m_path, Level(), err);
    } else if (m_oneFileSystem && (st.st_dev != m_frames[0].st.st_dev || mount != m_mount)) {
      // The top of another mount (a bind mount of the same file system has
      // the same device): left, with the folders that hold it.
      err = EBUSY;
      Tell(Event::kMountLeft, m_path, Level(), err);
    } else if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(m_current.get(), name.c_str(), 0) != 0) err = errno;
      if (err != 0 && err != ENOENT) Tell(Event::kFileFailed, m_path, Level(), err);
    } else {
      return Enter(name, st, length);
    }
    m_path.resize(length);
    return err == ENOENT ? 0 : err;
  }

  // Moves the sub-folder name (seen with st) into the private folder when it
  // can and makes it the current folder. 0 or the stopping errno.
  int Enter(const std::string& name, const struct stat& st, size_t length) {
    const int level = Level();
    Frame child;
    child.st = st;
    child.name = name;
    child.pathLength = length;
    if (m_private) {
      const std::string slot = NextSlot();
      if (::renameat(m_current.get(), name.c_str(), m_private.get(), slot.c_str()) == 0) {
        child.slot = slot;
      } else if (errno == ENOENT) {
        m_path.resize(length);  // removed meanwhile
        return 0;
      }
    }
    int err = 0;
    kwio::KwFd fd = child.slot.empty() ? OpenSeen(m_current.get(), name, st, err)
                                       : OpenSeen(m_private.get(), child.slot, st, err);
    if (fd) {
      err = kwtreetest::ListingFaultOf(name);
      if (err == 0) err = ListNames(fd.get(), child.names);
    }
    if (err != 0) {
      Tell(fd ? Event::kListFailed : Event::kOpenFailed, m_path, level, err);
      if (m_keepGoing) {
        // Passed over: back where it stood.
        if (!child.slot.empty())
          ::renameat2(m_private.get(), child.slot.c_str(), m_current.get(), name.c_str(),
                      RENAME_NOREPLACE);
        m_path.resize(length);
      } else {
        m_frames.push_back(std::move(child));  // Stop puts it back
      }
      return err;
    }
    m_frames.push_back(std::move(child));
    m_current = std::move(fd);
    return 0;
  }

  // The current folder is empty: removes it and goes back to its parent.
  int Finish() {
    Frame done = std::move(m_frames.back());
    m_frames.pop_back();
    m_current.reset();
    if (m_frames.empty()) return FinishTop(done);
    int err = 0;
    m_current = Reopen(m_frames.size() - 1, err);
    if (!m_current) {
      m_path.resize(done.pathLength);
      Tell(Event::kListFailed, m_path, Level() - 1, err);
      m_frames.push_back(std::move(done));  // put back where it stood
      m_lost = true;
      return err;
    }
    const int removed = done.slot.empty()
                            ? ::unlinkat(m_current.get(), done.name.c_str(), AT_REMOVEDIR)
                            : ::unlinkat(m_private.get(), done.slot.c_str(), AT_REMOVEDIR);
    int left = 0;
    if (removed != 0) {
      left = errno;
      Tell(Event::kFolderLeft, m_path, Level(), left);
      // What stays of it goes back where it stood.
      if (!done.slot.empty())
        ::renameat2(m_private.get(), done.slot.c_str(), m_current.get(), done.name.c_str(),
                    RENAME_NOREPLACE);
    }
    m_path.resize(done.pathLength);
    return m_keepGoing ? left : 0;
  }

  // The removed folder itself: removed with removeSelf, else (or when it
  // cannot go) back where it stood. The errno of a folder left when the
  // removal goes on past failures, else 0.
  int FinishTop(const Frame& top) {
    int left = 0;
    if (m_removeSelf) {
      const int removed = top.slot.empty()
                              ? ::unlinkat(m_parentFd, top.name.c_str(), AT_REMOVEDIR)
                              : ::unlinkat(m_private.get(), top.slot.c_str(), AT_REMOVEDIR);
      if (removed == 0) return 0;
      left = errno;
      Tell(Event::kFolderLeft, m_path, -1, left);
    }
    if (!top.slot.empty())
      ::renameat2(m_private.get(), top.slot.c_str(), m_parentFd, top.name.c_str(),
                  RENAME_NOREPLACE);
    return m_keepGoing ? left : 0;
  }

  // The removal stops with err: the folders moved into the private folder
  // go back where they stood, the deepest first.
  bool Stop(int err) {
    m_current.reset();
    for (size_t k = m_frames.size(); k-- > 1;) {
      if (m_frames[k].slot.empty()) continue;
      int ignored = 0;
      kwio::KwFd parent = Reopen(k - 1, ignored);
      if (parent)
        ::renameat2(m_private.get(), m_frames[k].slot.c_str(), parent.get(),
                    m_frames[k].name.c_str(), RENAME_NOREPLACE);
    }
    if (!m_frames.empty() && !m_frames[0].slot.empty())
      ::renameat2(m_private.get(), m_frames[0].slot.c_str(), m_parentFd, m_frames[0].name.c_str(),
                  RENAME_NOREPLACE);
    errno = err;
    return false;
  }

  const int m_homeFd;
  const int m_parentFd;
  std::string m_path;
  const bool m_removeSelf;
  const Note& m_note;
  const bool m_sweep;
  const bool m_keepGoing;  // a failure is noted and the rest still goes
  const bool m_oneFileSystem;
  const std::atomic<bool>* const m_stop;
  bool m_lost = false;   // a folder of the tree could not be reached again
  uint64_t m_mount = 0;  // the mount of the removed folder
  Frame m_top;
  std::vector<Frame> m_frames;
  kwio::KwFd m_private;
  std::string m_privateName;
  kwio::KwFd m_current;
  unsigned long long m_slots = 0;
};

// The most ".." steps a search for the home climbs: more than the
// components of any path a reach is given.
constexpr int kMaxClimb = 4096;

// Where a removal from parentFd, reached from the root rootFd, makes its
// private folder: rootFd when parentFd lies on the root's mount; else the
// top of parentFd's mount (in held), found by climbing through ".." from
// parentFd while the mount stays the same, when the root lies above that
// top; else -1 (none).
int HomeOf(int rootFd, int parentFd, kwio::KwFd& held) {
  uint64_t rootMount = 0, mount = 0;
  struct stat rootSt;
  if (!MountOf(rootFd, rootMount) || !MountOf(parentFd, mount) || ::fstat(rootFd, &rootSt) != 0)
    return -1;
  if (rootMount == mount) return rootFd;
  kwio::KwFd here(::fcntl(parentFd, F_DUPFD_CLOEXEC, 0));
  kwio::KwFd top;
  struct stat hereSt;
  if (!here || ::fstat(here.get(), &hereSt) != 0) return -1;
  for (int step = 0; step < kMaxClimb; ++step) {
    kwio::KwFd up(::openat(here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat upSt;
    uint64_t upMount = 0;
    if (!up || ::fstat(up.get(), &upSt) != 0 || SameFile(upSt, hereSt) ||
        !MountOf(up.get(), upMount))
      return -1;  // the top of the tree, and no root on the way
    if (!top && upMount != mount) top = std::move(here);
    if (SameFile(upSt, rootSt)) {
      if (!top) return -1;
      held = std::move(top);
      return held.get();
    }
    here = std::move(up);
    hereSt = upSt;
  }
  return -1;
}

}  // namespace

bool IsOtherMount(int topFd, int dirFd, const char* name, bool& other) {
  struct stat top, st;
  uint64_t topMount = 0, mount = 0;
  if (!LookAt(topFd, "", AT_EMPTY_PATH, top, topMount) || !LookAt(dirFd, name, 0, st, mount))
    return false;
  other = st.st_dev != top.st_dev || mount != topMount;
  return true;
}

std::string MountLeftLine(const std::string& mountPoint) {
  return "Leaving mount point [" + mountPoint +
         "] as it stands: a removal does not enter a file system mounted below the folder it "
         "removes; unmount it to remove what it holds";
}

CTqError RemoveTree(int rootFd, int parentFd, const std::string& name, const std::string& path,
                    const Options& options) {
  CTqError first;
  Options told = options;
  told.note = [&first, &options](Event event, const std::string& where, int level, int err) {
    if (!first.IsError() && event == Event::kMountLeft)
      first = CTqError::FromErrnoText(err, MountLeftLine(where));
    else if (!first.IsError() && !(event == Event::kFolderLeft && err == ENOTEMPTY))
      first = CTqError::FromErrno(err, where);
    if (options.note) options.note(event, where, level, err);
  };
  kwio::KwFd held;
  Remover remover(HomeOf(rootFd, parentFd, held), parentFd, name, path, told, true);
  if (remover.Run()) return CTqError();
  const int err = errno;
  return first.IsError() ? first : CTqError::FromErrno(err, path);
}

namespace {

// A leftover made in the last minute and still empty may be the private
// folder of a removal that has not yet taken its lock.
constexpr int kNewPrivateFolderSeconds = 60;

bool MaybeStarting(int fd, const struct stat& st) {
  std::vector<std::string> entries;
  return st.st_mtime > ::time(nullptr) - kNewPrivateFolderSeconds && ListNames(fd, entries) == 0 &&
         entries.empty();
}

// The names of homeFd that may be private folders, with their status.
std::vector<std::pair<std::string, struct stat>> PrivateFoldersOf(int homeFd) {
  std::vector<std::pair<std::string, struct stat>> found;
  std::vector<std::string> names;
  if (ListNames(homeFd, names) != 0) return found;
  const size_t prefixLength = std::strlen(kPrivateFolderPrefix);
  for (const std::string& name : names) {
    struct stat st;
    if (name.compare(0, prefixLength, kPrivateFolderPrefix) == 0 &&
        ::fstatat(homeFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      found.emplace_back(name, st);
  }
  return found;
}

// The octal escapes of a field of /proc/self/mountinfo ("\040" for a
// space) undone.
std::string Unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The mount points /proc/self/mountinfo lists (its fifth field).
std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  std::ifstream info("/proc/self/mountinfo");
  kwio::ForEachLine(info, [&points](const std::string& line) {
    size_t begin = 0;
    for (int field = 0; field < 4 && begin != std::string::npos; ++field) {
      begin = line.find(' ', begin);
      if (begin != std::string::npos) ++begin;
    }
    if (begin == std::string::npos) return true;
    points.push_back(Unescaped(line.substr(begin, line.find(' ', begin) - begin)));
    return true;
  });
  return points;
}

// The folder relative below rootFd (named path), reached from the root's
// handle as the folder layer reaches a folder with no link on its way; it
// must be the top of a mount (its mount is not its holder's). The handle,
// or none.
kwio::KwFd MountTop(int rootFd, const std::string& path, const std::string& relative) {
  const kwfolder::Folder root = kwfolder::Folder::View(rootFd, path);
  kwfolder::Folder parent, here;
  std::string name;
  if (root.Child(relative, kwfolder::kParent | kwfolder::kNoLinks, parent, &name).IsError() ||
      parent.Child(name, kwfolder::kNoLinks, here).IsError())
    return kwio::KwFd();
  uint64_t mount = 0, parentMount = 0;
  if (!MountOf(here.Fd(), mount) || !MountOf(parent.Fd(), parentMount) || mount == parentMount)
    return kwio::KwFd();
  return kwio::KwFd(::fcntl(here.Fd(), F_DUPFD_CLOEXEC, 0));
}

}  // namespace

void AddPlaces(int rootFd, const std::string& path, std::vector<Place>& places) {
  auto add = [&places](kwio::KwFd fd, const std::string& where) {
    struct stat st, seen;
    if (!fd || ::fstat(fd.get(), &st) != 0) return;
    for (const Place& place : places)
      if (::fstat(place.fd.get(), &seen) == 0 && SameFile(seen, st)) return;
    places.push_back(Place{std::move(fd), where});
  };
  add(kwio::KwFd(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0)), path);
  // The root's path as the kernel names it, as the mount points are named.
  std::string real;
  if (!kwfolder::WhereItStands(rootFd, real)) return;
  const std::string prefix = real == "/" ? real : real + "/";
  for (const std::string& point : MountPoints()) {
    if (point.size() <= prefix.size() || point.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string relative = point.substr(prefix.size());
    add(MountTop(rootFd, path, relative), path == "/" ? "/" + relative : path + "/" + relative);
  }
}

bool HoldsAMount(int fd) {
  std::string real;
  if (!kwfolder::WhereItStands(fd, real)) return true;
  const std::string prefix = real == "/" ? real : real + "/";
  for (const std::string& point : MountPoints())
    if (point.size() > prefix.size() && point.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

bool HoldsPrivateFolders(int homeFd) {
  return !PrivateFoldersOf(homeFd).empty();
}

size_t SweepLeftovers(int homeFd, const std::atomic<bool>* stop, const Note& note) {
  auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  size_t removed = 0;
  Options told;
  told.note = note;
  for (const auto& [name, st] : PrivateFoldersOf(homeFd)) {
    if (stopped()) break;
    // A private folder that is itself the top of another mount is no
    // leftover of ours: it stays whole, and is told.
    bool other = false;
    if (!IsOtherMount(homeFd, homeFd, name.c_str(), other)) continue;
    if (other) {
      if (note) note(Event::kMountLeft, name, -1, EBUSY);
      continue;
    }
    int err = 0;
    kwio::KwFd folder = OpenSeen(homeFd, name, st, err);
    if (!folder || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 || MaybeStarting(folder.get(), st))
      continue;  // in use
    std::vector<std::string> entries;
    if (ListNames(folder.get(), entries) != 0) continue;
    for (const std::string& entry : entries) {
      if (stopped()) break;
      Remover remover(homeFd, folder.get(), entry, name + "/" + entry, told, false, stop);
      if (!remover.Run() && errno == ENOTDIR) ::unlinkat(folder.get(), entry.c_str(), 0);
    }
    folder.reset();
    if (::unlinkat(homeFd, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
  }
  return removed;
}

}  // namespace kwremove
