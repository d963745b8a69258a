// The folder vocabulary: Reach and its resolver (links inside a root
// followed, links leading out refused), the root test, the refusal line, and
// the verbs of a reached folder.
#include "platform/KwFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>

#include "platform/KwClock.h"
#include "platform/KwFolderFd.h"
#include "platform/KwPrivateRemoval.h"
#include "platform/KwSafePath.h"
#include "platform/KwTreeWalk.h"
#include "platform/KwWriteAll.h"

namespace kwfolder {

// The root a folder was reached from: its handle, its name and, once asked
// for, where its handle stands. The one place that tells whether a path or
// a link's text lies below the root.
struct Anchor {
  // A borrowed handle (a walk's from a handle alone) is the caller's, open
  // while the walk runs: not closed here, and a folder reached from it
  // takes an anchor with a handle of its own (FolderAccess::Make).
  ~Anchor() {
    if (borrowed) fd.release();
  }
  kwio::KwFd fd;
  bool borrowed = false;
  std::string path;  // its name in lines: absolute and lexically normal when named
  bool named = false;
  std::vector<std::string> parts;  // the components of its name, when named
  mutable std::once_flag resolvedOnce;
  mutable bool realKnown = false;
  mutable std::vector<std::string> realParts;  // the components of where its handle stands

  // Where the handle stands (read once); null when it cannot be told.
  const std::vector<std::string>* RealParts() const;
  // True when the absolute path whose components (lexically resolved) are
  // lexical is the root or lies below it, by the root's name or by where it
  // stands, by whole components; rest receives the components below it.
  bool Holds(const std::vector<std::string>& lexical, std::vector<std::string>& rest) const;
  // The root as lines name it: its name, or where it stands.
  std::string Name() const;
};

namespace {

constexpr int kMaxLinks = 40;
// The components one reach walks one at a time: each name opened, each ".."
// taken, and each folder opened again when a climb reaches its folder anew
// from the root. A reach past it (a chain of links that descend and climb
// back, a path longer than any that names a folder) is refused with its own
// line (WorkBoundLine), so that the work of a reach is bounded as its links
// are.
constexpr long kMaxComponents = 4096;
constexpr int kMaxMakeTries = 8;
// The reads of where a held folder and its root stand, when the root keeps
// moving between them: past them the last read is judged.
constexpr int kMaxRootReads = 8;
// openat2 answers EAGAIN when a rename ran while it climbed by ".."; it is
// asked again, a pause between, until this much time (host time, the
// platform clock) has passed since the first answer, then the reach goes one
// component at a time (which a rename does not send back to the start).
constexpr int64_t kKernelAgainMs = 20;
constexpr int64_t kKernelAgainPauseMs = 1;
constexpr long kMaxForcedAgain = 100000;

// The kinds of the errors that are lines of their own (CTqError::Kind).
enum ErrorKind : int { kRefusalKind = 1, kLinkLoopKind = 2, kWorkBoundKind = 3 };

}  // namespace

std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

namespace {

// The components after ".." is resolved by text (at the top of an absolute
// path it stays at "/").
std::vector<std::string> Lexical(std::string_view path) {
  std::vector<std::string> out;
  for (std::string& part : Split(path)) {
    if (part != "..")
      out.push_back(std::move(part));
    else if (!out.empty())
      out.pop_back();
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, size_t count, const std::string& base) {
  std::string out = base == "/" ? std::string() : base;
  for (size_t i = 0; i < count && i < parts.size(); ++i) out += "/" + parts[i];
  return out.empty() ? "/" : out;
}

std::string JoinRelative(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += out.empty() ? part : "/" + part;
  return out;
}

bool HasDotDot(const std::vector<std::string>& parts) {
  for (const std::string& part : parts)
    if (part == "..") return true;
  return false;
}

CTqError Fail(int err, const std::string& path) {
  return CTqError::FromErrno(err, path);
}

int OpenDir(int at, const char* name) {
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::atomic<bool> g_kernelResolution{true};
std::atomic<bool> g_forceAgain{false};
std::atomic<long> g_forcedAgain{0};

// openat2 below the folder at, no link followed: a path with a link on its
// way answers ELOOP, and is then resolved one component at a time, where
// its links' texts are counted with its components (kMaxComponents), which
// the kernel does not count. -1 with errno ENOSYS where the kernel does not
// have it, EAGAIN when it answered EAGAIN for kKernelAgainMs.
int OpenBeneath(int at, const std::string& relative, int flags, mode_t mode) {
#ifdef SYS_openat2
  static std::atomic<bool> unavailable{false};
  if (!unavailable.load(std::memory_order_relaxed) &&
      g_kernelResolution.load(std::memory_order_relaxed)) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
    long fd;
    std::optional<kwclock::Deadline> again;  // from the first EAGAIN
    for (;;) {
      if (g_forceAgain.load(std::memory_order_relaxed) &&
          g_forcedAgain.fetch_add(1, std::memory_order_relaxed) < kMaxForcedAgain) {
        fd = -1;
        errno = EAGAIN;
      } else {
        fd = ::syscall(SYS_openat2, at, relative.c_str(), &how, sizeof how);
      }
      if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
      if (errno == EINTR) continue;
      if (!again) again.emplace(kKernelAgainMs);
      if (again->Expired()) {
        errno = EAGAIN;
        break;
      }
      kwclock::SleepMs(kKernelAgainPauseMs);
    }
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG))
      return static_cast<int>(fd);
    unavailable.store(true, std::memory_order_relaxed);
  }
#endif
  errno = ENOSYS;
  return -1;
}

// The root path as named, links followed; with make, made along its path.
kwio::KwFd OpenRoot(const std::string& path, bool make) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || errno != ENOENT || !make) return kwio::KwFd(fd);
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return kwio::KwFd();
    if (slash == std::string::npos) break;
  }
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return kwio::KwFd(fd);
}

std::shared_ptr<Anchor> MakeAnchor(kwio::KwFd fd, const std::string& path) {
  auto anchor = std::make_shared<Anchor>();
  anchor->fd = std::move(fd);
  anchor->named = !path.empty() && path[0] == '/';
  if (anchor->named) {
    anchor->parts = Lexical(path);
    anchor->path = Join(anchor->parts, anchor->parts.size(), "/");
  } else {
    anchor->path = path;
  }
  return anchor;
}

bool Writes(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

// prefix and six random letters or digits.
std::string RandomName(const std::string& prefix) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random(std::random_device{}());
  std::string name = prefix;
  for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof(kLetters) - 1)];
  return name;
}

bool OneComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

bool WhereItStands(int fd, std::string& where) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  std::vector<char> text(PATH_MAX + 1);
  const ssize_t n = ::readlink(proc, text.data(), PATH_MAX);
  if (n <= 0 || text[0] != '/') return false;
  where.assign(text.data(), static_cast<size_t>(n));
  return true;
}

int OpenSeenEntry(int dirFd, const char* name, int flags, const struct stat* seen,
                  kwio::KwFd& out) {
  int fd;
  do {
    fd = ::openat(dirFd, name, flags | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  kwio::KwFd opened(fd);
  if (seen != nullptr) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    if (!SameFile(st, *seen)) return ESTALE;
  }
  out = std::move(opened);
  return 0;
}

const std::vector<std::string>* Anchor::RealParts() const {
  std::call_once(resolvedOnce, [this]() {
    // Where the handle stands, as the kernel names it; else the name resolved.
    std::string where;
    if (!WhereItStands(fd.get(), where) && named) {
      char real[PATH_MAX];
      if (::realpath(path.c_str(), real) != nullptr) where = real;
    }
    realKnown = !where.empty();
    if (realKnown) realParts = Split(where);
  });
  return realKnown ? &realParts : nullptr;
}

bool Anchor::Holds(const std::vector<std::string>& lexical, std::vector<std::string>& rest) const {
  if (named && StripPrefix(lexical, parts, rest)) return true;
  const std::vector<std::string>* real = RealParts();
  return real != nullptr && StripPrefix(lexical, *real, rest);
}

std::string Anchor::Name() const {
  if (named) return path;
  const std::vector<std::string>* real = RealParts();
  return real != nullptr ? Join(*real, real->size(), "/") : path;
}

bool StripPrefix(const std::vector<std::string>& parts, const std::vector<std::string>& prefix,
                 std::vector<std::string>& rest) {
  if (parts.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (parts[i] != prefix[i]) return false;
  rest.assign(parts.begin() + static_cast<long>(prefix.size()), parts.end());
  return true;
}

int Errno(const CTqError& error) {
  return error.SystemError();
}

bool IsRefusal(const CTqError& error) {
  return error.IsError() && error.Kind() == kRefusalKind;
}

bool IsLinkLoop(const CTqError& error) {
  return error.IsError() && (error.Kind() == kLinkLoopKind || error.Kind() == kWorkBoundKind);
}

bool IsPastWorkBound(const CTqError& error) {
  return error.IsError() && error.Kind() == kWorkBoundKind;
}

std::string RefusalLine(const std::string& link, const std::string& target,
                        const std::string& root) {
  return "Refusing link [" + link + "] to [" + target + "]: it leads out of [" + root +
         "]; in place of the link, bind-mount [" + target + "] inside [" + root +
         "] (another disk), or take as the root a folder that holds both (the same disk)";
}

CTqError RefuseLink(const std::string& link, const std::string& target, const std::string& root) {
  return CTqError::FromErrnoText(EXDEV, RefusalLine(link, target, root), kRefusalKind);
}

std::string LoopLine(const std::string& link, const std::string& root) {
  return "Refusing link [" + link + "] below [" + root + "]: more than [" +
         std::to_string(kMaxLinks) + "] links on the way, or a loop of links";
}

std::string WorkBoundLine(const std::string& link, const std::string& root, long walked,
                          int links) {
  return std::string(links > 0 ? "Refusing link [" : "Refusing [") + link + "] below [" + root +
         "]: the reach walks [" + std::to_string(walked) + "] components, more than the [" +
         std::to_string(kMaxComponents) + "] one reach may walk" +
         (links > 0 ? ", after [" + std::to_string(links) + "] links" : std::string());
}

bool WherePathStands(const std::string& path, std::string& real) {
  char buf[PATH_MAX];
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) return false;
  if (fd >= 0) {
    char link[32];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, buf, sizeof(buf) - 1);
    ::close(fd);
    static constexpr std::string_view kDeleted = " (deleted)";
    const std::string_view text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && static_cast<size_t>(n) < sizeof(buf) - 1 && buf[0] == '/' &&
        (text.size() < kDeleted.size() || text.substr(text.size() - kDeleted.size()) != kDeleted)) {
      real.assign(text);
      return true;
    }
  }
  // Not opened but perhaps resolvable, no /proc, a path too long for
  // realpath, or one removed meanwhile: realpath answers.
  if (::realpath(path.c_str(), buf) == nullptr) return false;
  real = buf;
  return true;
}

CTqError OpenToLookFromOutside(const std::string& path, bool follow, kwio::KwFd& out) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return CTqError::FromErrno(errno, path);
  out.reset(fd);
  return CTqError();
}

bool IsBelow(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty() || root[0] != '/' || path[0] != '/') return false;
  const std::vector<std::string> rootParts = Lexical(root);
  const std::vector<std::string> parts = Lexical(path);
  std::vector<std::string> rest;
  if (StripPrefix(parts, rootParts, rest)) return true;
  std::string real;
  return WherePathStands(Join(rootParts, rootParts.size(), "/"), real) &&
         StripPrefix(parts, Split(real), rest);
}

namespace {

CTqError Refusal(const std::string& text) {
  return CTqError::FromErrnoText(EXDEV, text, kRefusalKind);
}

CTqError LinkLoop(const std::string& link, const Anchor& anchor) {
  return CTqError::FromErrnoText(ELOOP, LoopLine(link, anchor.Name()), kLinkLoopKind);
}

// Where the absolute path leads: its links followed as far as it exists
// (the kernel's ".." after a link included), what is missing past that
// taken by its text; as written when it cannot be told.
std::string Resolved(const std::string& path) {
  const std::vector<std::string> parts = Split(path);
  char real[PATH_MAX];
  auto resolves = [&](size_t count) {
    const std::string head = Join(parts, count, "/");
    return ::realpath(head.c_str(), real) != nullptr;
  };
  size_t exists = parts.size();
  if (!resolves(exists)) {
    if (errno != ENOENT && errno != ENOTDIR) {
      const std::vector<std::string> lexical = Lexical(path);
      return Join(lexical, lexical.size(), "/");
    }
    // The longest head that exists, by halves (a handful of looks, however
    // deep the path).
    size_t low = 0, high = parts.size();  // low resolves ("/"), high does not
    while (high - low > 1) {
      const size_t mid = low + (high - low) / 2;
      (resolves(mid) ? low : high) = mid;
    }
    exists = low;
    if (!resolves(exists)) return path;
  }
  std::vector<std::string> out = Split(real);
  for (size_t i = exists; i < parts.size(); ++i) {
    if (parts[i] != "..")
      out.push_back(parts[i]);
    else if (!out.empty())
      out.pop_back();
  }
  return Join(out, out.size(), "/");
}

// Where the link whose text is text, standing in the folder of components
// folder below the root, leads: its text taken from that folder (or from
// the top, when absolute), its links followed where it exists.
std::string WhereItLeads(const Anchor& anchor, const std::vector<std::string>& folder,
                         const std::string& text) {
  std::string from;
  if (text.empty() || text[0] != '/') {
    const std::vector<std::string>* real = anchor.RealParts();
    from = real != nullptr ? Join(*real, real->size(), "/") : anchor.Name();
    from = Join(folder, folder.size(), from) + "/";
  }
  return Resolved(from + text);
}

// Whether the absolute text (a link's, or the rest of one that climbed
// above the root) leads below the root: written with the root's name or
// with where it stands (its components up to a "..", the rest walked from
// there), else where it leads lies below where the root stands (the root
// named through a link, a text written with another name of it). rest
// receives its components below the root.
bool LeadsInside(const Anchor& anchor, const std::string& text, std::vector<std::string>& rest) {
  const std::vector<std::string> parts = Split(text);
  const auto dots = std::find(parts.begin(), parts.end(), std::string(".."));
  if (anchor.Holds(std::vector<std::string>(parts.begin(), dots), rest)) {
    rest.insert(rest.end(), dots, parts.end());
    return true;
  }
  const std::vector<std::string>* real = anchor.RealParts();
  return real != nullptr && StripPrefix(Split(Resolved(text)), *real, rest);
}

}  // namespace

// What Resolver::Walk does besides reaching (internal flag beside Flags):
// a check of where a link leads, a name that is missing or not a folder
// taken as a folder's.
constexpr Flags kTrace = static_cast<Flags>(1u << 30);

// The resolution of components below a root, one at a time from held
// handles: what the kernel's openat2 does not take (an absolute link, a link
// leading out, a folder to make, a rename on its way) and, where it has no
// openat2, everything.
struct Resolver {
  const Anchor& anchor;
  std::vector<std::string> below;  // the folder's components below the root, as they stand
  kwio::KwFd fd;                   // the folder reached so far
  int links = 0;
  long steps = 0;  // the components walked (kMaxComponents)
  // With kTrace, the number of components of below before the first that
  // is missing or not a folder (npos while none is): what lies past it is
  // told by its text.
  size_t missingAt = std::string::npos;
  // The last link followed (for the refusal of a ".." that climbs above the
  // root): its path, its text and the components of the folder it stands in.
  std::string m_link;
  std::string m_linkText;
  std::vector<std::string> m_linkFolder;

  explicit Resolver(const Anchor& a) : anchor(a), fd(::fcntl(a.fd.get(), F_DUPFD_CLOEXEC, 0)) {}

  // Starts the walk at a held folder below the root rather than at the root:
  // its own handle, and the components below the root where that handle
  // stands now (it may have been renamed since it was reached by the names
  // named), so that what is made or reached lands in the held folder, never
  // in what stands at its old name, and a "..", a link's text and a climb
  // are judged from where it stands. A folder removed since: ENOENT; one
  // that stands outside the root now: refused. Where they stand cannot be
  // told: its names are taken.
  CTqError Start(int held, const std::vector<std::string>& named, const std::string& path) {
    fd.reset(::fcntl(held, F_DUPFD_CLOEXEC, 0));
    if (!fd) return Fail(errno, path);
    below = named;
    if (named.empty()) return CTqError();  // the root's own folder
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Fail(errno, path);
    if (st.st_nlink == 0) return Fail(ENOENT, path);
    // Both read now: the root may have moved too since it was reached.
    std::string where, root;
    if (!WhereItStandsWithRoot(fd.get(), where, root)) return CTqError();
    if (!StripPrefix(Split(where), Split(root), below))
      return Refusal("Refusing [" + where + "]: it is not below [" + anchor.Name() + "]");
    return CTqError();
  }

  // Where the folder held as folderFd stands and where the root stands, read
  // so that both tell one moment of the root: the root read before and after
  // the folder, and all read again while the two differ (the root was
  // renamed between, and the folder may have been read at either place), a
  // bounded number of times. False when one cannot be told.
  bool WhereItStandsWithRoot(int folderFd, std::string& where, std::string& root) const {
    std::string before;
    for (int reads = 0;; ++reads) {
      if (!WhereItStands(anchor.fd.get(), before) || !WhereItStands(folderFd, where) ||
          !WhereItStands(anchor.fd.get(), root))
        return false;
      if (before == root || reads + 1 >= kMaxRootReads) return true;
    }
  }

  std::string Here(const std::string& name) const {
    return Join(below, below.size(), anchor.path) + (name.empty() ? "" : "/" + name);
  }

  CTqError Refuse(const std::string& link, const std::vector<std::string>& folder,
                  const std::string& text) const {
    return Refusal(RefusalLine(link, WhereItLeads(anchor, folder, text), anchor.Name()));
  }

  // Counts count components walked: past kMaxComponents, the reach is
  // refused for its work (WorkBoundLine, named by the last link followed,
  // else by name), not for its links.
  CTqError Walked(long count, const std::string& name) {
    steps += count;
    if (steps <= kMaxComponents) return CTqError();
    return CTqError::FromErrnoText(
        ELOOP, WorkBoundLine(m_link.empty() ? Here(name) : m_link, anchor.Name(), steps, links),
        kWorkBoundKind);
  }

  // Back count folders from the current one: reached again from the root by
  // the names that led here (never through ".."). A climb above the root
  // goes on from where the root stands with what queue still holds, and is
  // followed when that leads below the root again, else refused.
  CTqError Up(size_t count, std::deque<std::string>& queue) {
    for (; count > 0 && missingAt != std::string::npos; --count) {
      // Past a missing name nothing was opened; back at it, the folder held
      // is the one that holds it.
      below.pop_back();
      if (below.size() <= missingAt) missingAt = std::string::npos;
    }
    if (count == 0) return CTqError();
    if (count > below.size()) return AboveTheRoot(count - below.size(), queue);
    below.resize(below.size() - count);
    CTqError walked = Walked(static_cast<long>(below.size()), "..");
    if (walked.IsError()) return walked;
    kwio::KwFd at(::fcntl(anchor.fd.get(), F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; at && i < below.size(); ++i) at.reset(OpenDir(at.get(), below[i].c_str()));
    if (!at) return Fail(errno == ELOOP ? ESTALE : errno, Here(""));
    fd = std::move(at);
    return CTqError();
  }

  // A climb of count folders above the root, queue the rest of the way.
  CTqError AboveTheRoot(size_t count, std::deque<std::string>& queue) {
    const std::vector<std::string>* real = anchor.RealParts();
    std::vector<std::string> rest;
    if (real != nullptr) {
      std::vector<std::string> from(*real);
      from.resize(from.size() > count ? from.size() - count : 0);
      std::string text = Join(from, from.size(), "/");
      for (const std::string& part : queue) text += (text == "/" ? "" : "/") + part;
      if (LeadsInside(anchor, text, rest)) {
        below.clear();
        fd.reset(::fcntl(anchor.fd.get(), F_DUPFD_CLOEXEC, 0));
        queue.assign(rest.begin(), rest.end());
        return fd ? CTqError() : Fail(errno, anchor.path);
      }
    }
    return Refuse(m_link.empty() ? Here("..") : m_link, m_linkFolder, m_linkText);
  }

  // The link name of the current folder (opened as path): its text goes in
  // front of what is still to resolve.
  CTqError Follow(int path, const std::string& name, std::deque<std::string>& queue) {
    const std::string link = Here(name);
    if (++links > kMaxLinks) return LinkLoop(link, anchor);
    std::vector<char> text(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(path, "", text.data(), PATH_MAX);
    if (n < 0) return Fail(errno, link);
    const std::string target(text.data(), static_cast<size_t>(n));
    m_link = link;
    m_linkText = target;
    m_linkFolder = below;
    std::vector<std::string> parts = Split(target);
    if (!target.empty() && target[0] == '/') {
      std::vector<std::string> rest;
      if (!LeadsInside(anchor, target, rest)) return Refuse(link, below, target);
      below.clear();
      fd.reset(::fcntl(anchor.fd.get(), F_DUPFD_CLOEXEC, 0));
      parts = std::move(rest);
    }
    queue.insert(queue.begin(), parts.begin(), parts.end());
    return CTqError();
  }

  // Resolves queue from the current folder to a folder (kMake: missing ones
  // made; kNoLinks: a link is not a folder; kTrace: a name missing or not a
  // folder taken as a folder's). The current folder is the result.
  CTqError Walk(std::deque<std::string> queue, Flags flags) {
    if (!fd) return Fail(errno, anchor.path);
    int tries = 0;
    while (!queue.empty()) {
      const std::string part = queue.front();
      queue.pop_front();
      CTqError walked = Walked(1, part);
      if (walked.IsError()) return walked;
      if (part == "..") {
        // A run of ".." is one climb: the folders are reached again once.
        size_t count = 1;
        for (; !queue.empty() && queue.front() == ".."; ++count) queue.pop_front();
        walked = Walked(static_cast<long>(count) - 1, part);
        if (walked.IsError()) return walked;
        CTqError up = Up(count, queue);
        if (up.IsError()) return up;
        continue;
      }
      if (missingAt != std::string::npos) {
        below.push_back(part);
        continue;
      }
      kwio::KwFd path(::openat(fd.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (path && ::fstat(path.get(), &st) != 0) return Fail(errno, Here(part));
      if (HasFlag(flags, kTrace) &&
          ((!path && errno == ENOENT) || (path && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)))) {
        // A trace takes what is missing, or not a folder, as a folder
        // name: what lies past it is told by its text.
        missingAt = below.size();
        below.push_back(part);
        continue;
      }
      if (!path) {
        const int err = errno;
        if (err == ENOENT && HasFlag(flags, kMake) && ++tries < kMaxMakeTries) {
          if (::mkdirat(fd.get(), part.c_str(), 0755) == 0 || errno == EEXIST) {
            queue.push_front(part);
            continue;
          }
          return Fail(errno, Here(part));
        }
        return Fail(err, Here(part));
      }
      if (S_ISLNK(st.st_mode) && !HasFlag(flags, kNoLinks)) {
        CTqError followed = Follow(path.get(), part, queue);
        if (followed.IsError()) return followed;
        continue;
      }
      if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR, Here(part));
      kwio::KwFd dir(::openat(path.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir) return Fail(errno, Here(part));
      fd = std::move(dir);
      below.push_back(part);
      tries = 0;  // the tries are of one component: a deep path is made whole
    }
    return CTqError();
  }

  // Resolves the file name of the current folder (a link followed as the
  // folders are) and opens it with flags; a write never goes through a link.
  CTqError OpenLast(std::string name, int flags, mode_t mode, kwio::KwFd& out) {
    for (int turn = 0; turn <= kMaxLinks + 1; ++turn) {
      int file;
      do {
        file = ::openat(fd.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      } while (file < 0 && errno == EINTR);
      if (file >= 0) {
        out.reset(file);
        return CTqError();
      }
      const int err = errno;
      if (err != ELOOP || Writes(flags)) return Fail(err, Here(name));
      kwio::KwFd path(::openat(fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (!path || ::fstat(path.get(), &st) != 0) return Fail(errno, Here(name));
      if (!S_ISLNK(st.st_mode)) continue;  // changed meanwhile: again
      std::deque<std::string> queue;
      CTqError followed = Follow(path.get(), name, queue);
      if (followed.IsError()) return followed;
      if (queue.empty()) return Fail(EISDIR, Here(name));
      name = queue.back();
      queue.pop_back();
      CTqError walked = Walk(std::move(queue), kNone);
      if (walked.IsError()) return walked;
      if (name == "..") return Fail(EISDIR, Here(name));
    }
    return LinkLoop(Here(name), anchor);
  }
};

// ---------------------------------------------------------------------------
// Folder

// What the free functions of this file fill in a Folder.
struct FolderAccess {
  static Folder Make(kwio::KwFd fd, const std::string& path, std::vector<std::string> below,
                     std::shared_ptr<const Anchor> anchor) {
    if (anchor && anchor->borrowed) {
      // The folder may outlive the handle the anchor borrows.
      auto own = std::make_shared<Anchor>();
      own->fd.reset(::fcntl(anchor->fd.get(), F_DUPFD_CLOEXEC, 0));
      own->path = anchor->path;
      own->named = anchor->named;
      own->parts = anchor->parts;
      anchor = std::move(own);
    }
    Folder folder;
    folder.m_fd = fd.release();
    folder.m_owned = true;
    folder.m_path = path;
    folder.m_below = std::move(below);
    folder.m_anchor = std::move(anchor);
    return folder;
  }
  // A folder on the handle fd that the anchor holds (the root's own), not
  // closed by the folder.
  static Folder Borrow(int fd, const std::string& path, std::shared_ptr<const Anchor> anchor) {
    Folder folder;
    folder.m_fd = fd;
    folder.m_owned = false;
    folder.m_path = path;
    folder.m_anchor = std::move(anchor);
    return folder;
  }
};

Folder::Folder() = default;

Folder::~Folder() {
  Close();
}

Folder::Folder(Folder&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_owned(other.m_owned),
      m_path(std::move(other.m_path)),
      m_below(std::move(other.m_below)),
      m_anchor(std::move(other.m_anchor)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = std::exchange(other.m_fd, -1);
    m_owned = other.m_owned;
    m_path = std::move(other.m_path);
    m_below = std::move(other.m_below);
    m_anchor = std::move(other.m_anchor);
  }
  return *this;
}

void Folder::Close() {
  if (m_fd >= 0 && m_owned) ::close(m_fd);
  m_fd = -1;
}

Folder Folder::View(int fd, const std::string& path) {
  Folder view;
  view.m_fd = fd;
  view.m_owned = false;
  view.m_path = path;
  view.m_anchor = MakeAnchor(kwio::KwFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), path);
  return view;
}

Folder Folder::Borrowed(int fd, const std::string& path) {
  Folder view;
  view.m_fd = fd;
  view.m_owned = false;
  view.m_path = path;
  auto anchor = MakeAnchor(kwio::KwFd(fd), path);
  anchor->borrowed = true;
  view.m_anchor = std::move(anchor);
  return view;
}

std::string Folder::PathOf(const std::string& name) const {
  if (name.empty()) return m_path;
  return m_path == "/" ? "/" + name : m_path + "/" + name;
}

CTqError Folder::Child(const std::string& relative, Flags flags, Folder& out,
                       std::string* name) const {
  if (m_fd < 0 || !m_anchor) return Fail(EBADF, m_path);
  std::vector<std::string> parts = Split(relative);
  if (HasDotDot(parts) || (!relative.empty() && relative[0] == '/'))
    return Fail(EINVAL, PathOf(relative));
  if (HasFlag(flags, kParent)) {
    if (parts.empty()) return Fail(EINVAL, PathOf(relative));
    if (name != nullptr) *name = parts.back();
    parts.pop_back();
  }
  const std::string path = PathOf(JoinRelative(parts));
  std::vector<std::string> below = m_below;
  below.insert(below.end(), parts.begin(), parts.end());
  kwio::KwFd fd(parts.empty() ? ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0)
                              : OpenBeneath(m_fd, JoinRelative(parts), O_RDONLY | O_DIRECTORY, 0));
  if (!fd) {
    // What the kernel does not resolve below this folder (a link on the way,
    // a missing folder to make, a rename on its way, a failure to name) is
    // resolved one component at a time from this folder's own handle, the
    // links judged against the root. What it finds missing, or not a
    // folder, is so by any road.
    const int err = errno;
    if (err == ENOTDIR || (err == ENOENT && !HasFlag(flags, kMake))) return Fail(err, path);
    Resolver resolver(*m_anchor);
    CTqError walked = resolver.Start(m_fd, m_below, m_path);
    if (walked.IsSuccess())
      walked = resolver.Walk(std::deque<std::string>(parts.begin(), parts.end()),
                             flags & (kMake | kNoLinks));
    if (walked.IsError()) return walked;
    fd = std::move(resolver.fd);
  }
  out = FolderAccess::Make(std::move(fd), path, std::move(below), m_anchor);
  return CTqError();
}

CTqError Folder::CheckLink(const std::string& relative) const {
  if (m_fd < 0 || !m_anchor) return Fail(EBADF, m_path);
  std::vector<std::string> parts = Split(relative);
  if (parts.empty() || HasDotDot(parts) || relative[0] == '/')
    return Fail(EINVAL, PathOf(relative));
  const std::string name = parts.back();
  parts.pop_back();
  Resolver resolver(*m_anchor);
  CTqError walked = resolver.Start(m_fd, m_below, m_path);
  if (walked.IsSuccess())
    walked = resolver.Walk(std::deque<std::string>(parts.begin(), parts.end()), kNone);
  if (walked.IsError()) return walked;
  kwio::KwFd path(::openat(resolver.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!path || ::fstat(path.get(), &st) != 0) return Fail(errno, PathOf(relative));
  if (!S_ISLNK(st.st_mode)) return Fail(EINVAL, PathOf(relative));
  std::deque<std::string> queue;
  CTqError followed = resolver.Follow(path.get(), name, queue);
  if (followed.IsError()) return followed;
  return resolver.Walk(std::move(queue), kTrace);
}

namespace {

// A path outside every root, opened as it is named (kOutsideAsNamed).
CTqError ReachAsNamed(const std::vector<std::string>& parts, Flags flags, Folder& out,
                      std::string* name) {
  std::vector<std::string> folder = parts;
  if (HasFlag(flags, kParent)) {
    if (folder.empty()) return Fail(EINVAL, "/");
    if (name != nullptr) *name = folder.back();
    folder.pop_back();
  }
  const std::string path = Join(folder, folder.size(), "/");
  kwio::KwFd fd = OpenRoot(path, HasFlag(flags, kMake));
  if (!fd) return Fail(errno, path);
  kwio::KwFd anchorFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  out = FolderAccess::Make(std::move(fd), path, {}, MakeAnchor(std::move(anchorFd), path));
  return CTqError();
}

// The root's anchor: the root opened now (made along its path with make);
// null with errno set when it cannot be opened.
std::shared_ptr<const Anchor> RootAnchor(const std::string& rootPath, bool make) {
  kwio::KwFd rootFd = OpenRoot(rootPath, make);
  if (!rootFd) return nullptr;
  return MakeAnchor(std::move(rootFd), rootPath);
}

}  // namespace

CTqError Reach(const std::string& root, const std::string& path, Flags flags, Folder& out,
               std::string* name) {
  const std::vector<std::string> parts = Split(path);
  if (HasDotDot(parts)) return Fail(EINVAL, path);
  const bool absolute = !path.empty() && path[0] == '/';
  if (root.empty() && path.empty()) return Fail(ENOENT, path);  // nothing named
  if (root.empty() && absolute && HasFlag(flags, kOutsideAsNamed))
    return ReachAsNamed(parts, flags, out, name);
  if (root.empty() || root[0] != '/') return Fail(EINVAL, root);
  const std::vector<std::string> rootParts = Lexical(root);
  const std::string rootPath = Join(rootParts, rootParts.size(), "/");
  std::shared_ptr<const Anchor> anchor;
  std::vector<std::string> rest = parts;
  if (absolute && !StripPrefix(parts, rootParts, rest)) {
    // A path not written with the root's name may be written with where
    // the root stands: its anchor tells.
    anchor = RootAnchor(rootPath, false);
    if (!anchor || !anchor->Holds(parts, rest)) {
      if (HasFlag(flags, kOutsideAsNamed)) return ReachAsNamed(parts, flags, out, name);
      return Refusal("Refusing [" + Join(parts, parts.size(), "/") + "]: it is not below [" +
                     rootPath + "]");
    }
  }
  if (HasFlag(flags, kParent)) {
    // The holder of the root's own name lies outside it.
    if (rest.empty() && absolute && HasFlag(flags, kOutsideAsNamed))
      return ReachAsNamed(parts, flags, out, name);
    if (rest.empty()) return Fail(EINVAL, path);
    if (name != nullptr) *name = rest.back();
    rest.pop_back();
  }
  if (!anchor) {
    anchor = RootAnchor(rootPath, HasFlag(flags, kMake));
    if (!anchor) return Fail(errno, rootPath);
  }
  if (rest.empty()) {
    out = FolderAccess::Make(kwio::KwFd(::fcntl(anchor->fd.get(), F_DUPFD_CLOEXEC, 0)), rootPath,
                             {}, anchor);
    return out ? CTqError() : Fail(errno, rootPath);
  }
  // Below the root, the root's own handle is where the reach starts: no copy of it.
  return FolderAccess::Borrow(anchor->fd.get(), rootPath, anchor)
      .Child(JoinRelative(rest), flags & kMake, out);
}

CTqError Reach(const Folder& root, const std::string& path, Flags flags, Folder& out,
               std::string* name) {
  if (!root.IsOpen() || !root.m_anchor) return Fail(EBADF, root.Path());
  const std::vector<std::string> parts = Split(path);
  if (HasDotDot(parts)) return Fail(EINVAL, path);
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> rest = parts;
  if (absolute) {
    // Below the held folder by its name, or by where its root stands and
    // the names that lead from the root to the folder.
    std::vector<std::string> named = root.m_anchor->parts;
    named.insert(named.end(), root.m_below.begin(), root.m_below.end());
    std::vector<std::string> belowRoot;
    const bool holds =
        (root.m_anchor->named && StripPrefix(parts, named, rest)) ||
        (root.m_anchor->Holds(parts, belowRoot) && StripPrefix(belowRoot, root.m_below, rest));
    if (!holds) {
      if (HasFlag(flags, kOutsideAsNamed)) return ReachAsNamed(parts, flags, out, name);
      return Refusal("Refusing [" + Join(parts, parts.size(), "/") + "]: it is not below [" +
                     root.Path() + "]");
    }
  }
  if (HasFlag(flags, kParent)) {
    if (rest.empty() && absolute && HasFlag(flags, kOutsideAsNamed))
      return ReachAsNamed(parts, flags, out, name);
    if (rest.empty()) return Fail(EINVAL, path);
  }
  return root.Child(JoinRelative(rest), flags & (kMake | kParent | kNoLinks), out, name);
}

// ---------------------------------------------------------------------------
// The verbs

namespace {

// The folder that holds the entry name of folder (name may have several
// components): folder itself for one component, else reached into held.
CTqError HolderOf(const Folder& folder, const std::string& name, Folder& held,
                  const Folder*& holder, std::string& last) {
  if (folder.Fd() < 0) return Fail(EBADF, folder.Path());
  if (OneComponent(name)) {
    holder = &folder;
    last = name;
    return CTqError();
  }
  CTqError reached = folder.Child(name, kParent, held, &last);
  if (reached.IsError()) return reached;
  if (!OneComponent(last)) return Fail(EINVAL, folder.PathOf(name));
  holder = &held;
  return CTqError();
}

// Does work on the entry name of folder (name may have several
// components) in the folder that holds it, with the entry's last name.
template <typename Work>
CTqError AtEntry(const Folder& folder, const std::string& name, Work work) {
  Folder held;
  const Folder* holder = nullptr;
  std::string last;
  const CTqError error = HolderOf(folder, name, held, holder, last);
  return error.IsError() ? error : work(*holder, last);
}

}  // namespace

CTqError Folder::Look(const std::string& name, struct stat& st) const {
  return AtEntry(*this, name, [&](const Folder& holder, const std::string& last) {
    if (::fstatat(holder.Fd(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Fail(errno, holder.PathOf(last));
    return CTqError();
  });
}

bool Folder::Searchable() const {
  return Allows(".", X_OK);
}

bool Folder::Allows(const std::string& name, int mode) const {
  if (m_fd < 0) {
    errno = EBADF;
    return false;
  }
  return ::faccessat(m_fd, name.c_str(), mode, AT_EACCESS) == 0;
}

bool MayAccessOpenFile(int fd, int mode) {
  if (::faccessat(fd, "", mode, AT_EMPTY_PATH) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A kernel without faccessat2: the same question through the descriptor's
  // name in /proc.
  const std::string byName = "/proc/self/fd/" + std::to_string(fd);
  return ::access(byName.c_str(), mode) == 0;
}

bool Folder::Has(const std::string& name) const {
  struct stat st;
  return Look(name, st).IsSuccess();
}

CTqError Folder::List(std::vector<Listed>& entries) const {
  if (m_fd < 0) return Fail(EBADF, m_path);
  // A listing of its own, so that listings of one folder on several threads
  // do not share a position; a folder that may be read but not searched
  // cannot be opened again by ".": its handle is shared then, from its start.
  kwio::KwFd copy(::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy && errno == EACCES) copy.reset(::fcntl(m_fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return Fail(errno, m_path);
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) return Fail(errno, m_path);
  copy.release();  // the listing owns it now
  ::rewinddir(dir);
  int err = 0;
  const size_t before = entries.size();
  for (;;) {
    // What was read before a failure stays in entries.
    err = kwtreetest::ListingFaultAfter(m_path, entries.size() - before);
    if (err != 0) break;
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    entries.push_back(Listed{entry->d_name, entry->d_type});
  }
  ::closedir(dir);
  return err == 0 ? CTqError() : Fail(err, m_path);
}

CTqError Folder::List(std::vector<std::string>& names) const {
  std::vector<Listed> entries;
  CTqError error = List(entries);
  for (Listed& entry : entries) names.push_back(std::move(entry.name));
  return error;
}

CTqError Folder::OpenFile(const std::string& name, int flags, kwio::KwFd& out, mode_t mode) const {
  return AtEntry(*this, name, [&](const Folder& holder, const std::string& last) {
    const int fd = holder.Fd();
    if (Writes(flags)) {
      int file;
      do {
        file = ::openat(fd, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      } while (file < 0 && errno == EINTR);
      if (file < 0) return Fail(errno, holder.PathOf(last));
      out.reset(file);
      return CTqError();
    }
    // To read, a link that stays below the holder is resolved by the kernel;
    // one that climbs above it (or an absolute one) from the root.
    int file = OpenBeneath(fd, last, flags, mode);
    if (file >= 0) {
      out.reset(file);
      return CTqError();
    }
    if (errno != EXDEV && errno != ELOOP && errno != ENOSYS && errno != EAGAIN)
      return Fail(errno, holder.PathOf(last));
    Resolver resolver(*holder.m_anchor);
    CTqError started = resolver.Start(fd, holder.m_below, holder.Path());
    if (started.IsError()) return started;
    return resolver.OpenLast(last, flags, mode, out);
  });
}

CTqError Folder::ReadFile(const std::string& name, std::string& data, size_t limit) const {
  kwio::KwFd fd;
  CTqError error = OpenFile(name, O_RDONLY | O_NONBLOCK, fd);
  if (error.IsError()) return error;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(errno, PathOf(name));
  if (!S_ISREG(st.st_mode)) return Fail(EINVAL, PathOf(name));
  data.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errno, PathOf(name));
    if (n == 0) return CTqError();
    if (data.size() + static_cast<size_t>(n) > limit) return Fail(EFBIG, PathOf(name));
    data.append(buffer, static_cast<size_t>(n));
  }
}

CTqError Folder::MakeChild(const std::string& name, mode_t mode) const {
  const CTqError made = MakeNewChild(name, mode);
  struct stat st;
  if (Errno(made) == EEXIST && Look(name, st).IsSuccess() && S_ISDIR(st.st_mode)) return CTqError();
  return made;
}

CTqError Folder::Remove(const std::string& name, VerbFlags flags) const {
  return Remove(name, flags, kwremove::Note());
}

CTqError Folder::Remove(const std::string& name, VerbFlags flags,
                        const kwremove::Note& note) const {
  return AtEntry(*this, name, [&](const Folder& holder, const std::string& last) {
    const int fd = holder.Fd();
    const std::string path = holder.PathOf(last);
    struct stat st;
    if (::fstatat(fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT && !HasFlag(flags, kMustExist) ? CTqError() : Fail(errno, path);
    if (!S_ISDIR(st.st_mode)) {
      if (HasFlag(flags, kEmptyFolderOnly)) return Fail(ENOTDIR, path);
      if (::unlinkat(fd, last.c_str(), 0) == 0 || (errno == ENOENT && !HasFlag(flags, kMustExist)))
        return CTqError();
      return Fail(errno, path);
    }
    if (HasFlag(flags, kFileOnly)) return Fail(EISDIR, path);
    if (HasFlag(flags, kEmptyFolderOnly)) {
      if (::unlinkat(fd, last.c_str(), AT_REMOVEDIR) == 0) return CTqError();
      return Fail(errno, path);
    }
    kwremove::Options options;
    options.keepGoing = !HasFlag(flags, kStopAtFirst);
    options.removeSelf = !HasFlag(flags, kKeepFolder);
    options.note = note;
    // The private folder is made at the root, or at the top of the holder's
    // mount below it (kwremove::RemoveTree chooses).
    const Anchor* anchor = holder.m_anchor.get();
    return kwremove::RemoveTree(anchor != nullptr ? anchor->fd.get() : fd, fd, last, path, options);
  });
}

CTqError Folder::Rename(const std::string& from, const Folder& target, const std::string& to,
                        VerbFlags flags) const {
  if (m_fd < 0 || target.m_fd < 0) return Fail(EBADF, m_fd < 0 ? m_path : target.m_path);
  if (!OneComponent(from)) return Fail(EINVAL, PathOf(from));
  if (!OneComponent(to)) return Fail(EINVAL, target.PathOf(to));
  const int done = HasFlag(flags, kNoReplace)
                       ? ::renameat2(m_fd, from.c_str(), target.m_fd, to.c_str(), RENAME_NOREPLACE)
                       : ::renameat(m_fd, from.c_str(), target.m_fd, to.c_str());
  if (done == 0) return CTqError();
  return Fail(errno, PathOf(from));
}

CTqError Folder::HardLink(const std::string& from, const Folder& target,
                          const std::string& to) const {
  if (m_fd < 0 || target.m_fd < 0) return Fail(EBADF, m_fd < 0 ? m_path : target.m_path);
  if (!OneComponent(from) || !OneComponent(to)) return Fail(EINVAL, PathOf(from));
  if (::linkat(m_fd, from.c_str(), target.m_fd, to.c_str(), 0) == 0) return CTqError();
  return Fail(errno, target.PathOf(to));
}

// ---------------------------------------------------------------------------
// AtomicFile

namespace {

std::atomic<bool> g_unnamedFiles{true};

// Whether an open file can be named by /proc/self/fd (to link a file made
// without a name into its folder).
bool ProcFdAvailable() {
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
}

}  // namespace

AtomicFile::~AtomicFile() {
  Abandon();
}

CTqError AtomicFile::Open(const Folder& folder, const std::string& name, mode_t mode,
                          VerbFlags flags, const std::string& prefix) {
  Abandon();
  m_held = Folder();
  Folder reached;
  const Folder* holder = nullptr;
  std::string last;
  CTqError error = HolderOf(folder, name, reached, holder, last);
  if (error.IsError()) return error;
  if (!prefix.empty() && (prefix.size() > 200 || !OneComponent(prefix)))
    return kwfolder::Fail(EINVAL, holder->PathOf(prefix));
  // A handle of its own of the holder, so that the caller may close its
  // folder while the file is written.
  if (holder == &reached) {
    m_held = std::move(reached);
  } else {
    error = holder->Child("", kNone, m_held);
    if (error.IsError()) return error;
  }
  const int dirFd = m_held.Fd();
  m_name = last;
  m_path = holder->PathOf(last);
  m_folderPath = holder->Path();
  m_prefix = prefix;
  m_mode = mode;
  if (!HasFlag(flags, kNamedTemp) && g_unnamedFiles.load(std::memory_order_relaxed) &&
      ProcFdAvailable()) {
    int fd;
    do {
      fd = ::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      m_fd.reset(fd);
      return CTqError();
    }
    // A file system (or kernel) without files without a name: a named one.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return kwfolder::Fail(errno, m_path);
  }
  return m_held.TempFile(prefix, m_fd, m_tempName);
}

CTqError AtomicFile::Commit(VerbFlags flags, Step* failed) {
  if (failed != nullptr) *failed = kNoStep;
  if (!m_fd) return kwfolder::Fail(EBADF, m_path);
  if (::fchmod(m_fd.get(), m_mode) != 0) return Fail(kSetMode, errno, failed);
  if (HasFlag(flags, kSync) && ::fsync(m_fd.get()) != 0) return Fail(kFinish, errno, failed);
  bool linked = false;
  if (m_tempName.empty()) {
    // Without a name: linked in as the name where nothing stands there (one
    // name made in the folder), else under a temporary name renamed over
    // what stands there.
    linked = LinkUnnamed(m_name) == 0;
    if (!linked && (errno != EEXIST || HasFlag(flags, kNoReplace)))
      return Fail(kPlace, errno, failed);
    if (!linked) {
      const int err = LinkUnderTemporaryName();
      if (err != 0) return Fail(kPlace, err, failed);
    }
  }
  if (m_fd.close() != 0) {
    const int err = errno;
    if (linked) ::unlinkat(m_held.Fd(), m_name.c_str(), 0);
    return Fail(kFinish, err, failed);
  }
  if (!linked) {
    const int placed =
        HasFlag(flags, kNoReplace)
            ? ::renameat2(m_held.Fd(), m_tempName.c_str(), m_held.Fd(), m_name.c_str(),
                          RENAME_NOREPLACE)
            : ::renameat(m_held.Fd(), m_tempName.c_str(), m_held.Fd(), m_name.c_str());
    if (placed != 0) return Fail(kPlace, errno, failed);
    m_tempName.clear();
  }
  if (HasFlag(flags, kSync) && ::fsync(m_held.Fd()) != 0)
    return kwfolder::Fail(errno, m_folderPath);
  return CTqError();
}

void AtomicFile::Abandon() {
  m_fd.reset();
  if (!m_tempName.empty() && m_held.IsOpen()) ::unlinkat(m_held.Fd(), m_tempName.c_str(), 0);
  m_tempName.clear();
}

CTqError AtomicFile::Fail(Step step, int err, Step* failed) {
  Abandon();
  if (failed != nullptr) *failed = step;
  return kwfolder::Fail(err, m_path);
}

int AtomicFile::LinkUnnamed(const std::string& as) const {
  const std::string self = "/proc/self/fd/" + std::to_string(m_fd.get());
  return ::linkat(AT_FDCWD, self.c_str(), m_held.Fd(), as.c_str(), AT_SYMLINK_FOLLOW);
}

int AtomicFile::LinkUnderTemporaryName() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = RandomName(m_prefix);
    if (LinkUnnamed(candidate) == 0) {
      m_tempName = candidate;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

CTqError Folder::WriteAtomic(const std::string& name, const std::string& data, mode_t mode,
                             VerbFlags flags) const {
  AtomicFile file;
  CTqError error = file.Open(*this, name, mode);
  if (error.IsError()) return error;
  if (kwio::WriteAll(file.Fd(), data) != 0) return Fail(errno, file.Path());
  return file.Commit(flags & (kSync | kNoReplace));
}

CTqError Folder::CopyIn(int source, const std::string& name, int mode, VerbFlags flags) const {
  struct stat st;
  if (::fstat(source, &st) != 0) return Fail(errno, PathOf(name));
  AtomicFile file;
  const mode_t bits = mode < 0 ? (st.st_mode & 07777) : static_cast<mode_t>(mode);
  CTqError error = file.Open(*this, name, bits);
  if (error.IsError()) return error;
  std::vector<char> buffer(1 << 18);
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(source, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errno, file.Path());
    if (n == 0) break;
    if (kwio::WriteAll(file.Fd(), buffer.data(), static_cast<size_t>(n)) != 0)
      return Fail(errno, file.Path());
    offset += n;
  }
  return file.Commit(flags & (kSync | kNoReplace));
}

CTqError Folder::ReadLink(const std::string& name, std::string& text) const {
  return AtEntry(*this, name, [&](const Folder& holder, const std::string& last) {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(holder.Fd(), last.c_str(), buffer.data(), PATH_MAX);
    if (n < 0) return Fail(errno, holder.PathOf(last));
    text.assign(buffer.data(), static_cast<size_t>(n));
    return CTqError();
  });
}

CTqError Folder::CopyLinkIn(const Folder& from, const std::string& name,
                            const std::string& to) const {
  std::string text;
  CTqError error = from.ReadLink(name, text);
  if (error.IsError()) return error;
  if (!OneComponent(to)) return Fail(EINVAL, PathOf(to));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = RandomName(kAtomicTempPrefix);
    if (::symlinkat(text.c_str(), m_fd, temp.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return Fail(errno, PathOf(to));
    }
    error = Rename(temp, *this, to);
    if (error.IsError()) ::unlinkat(m_fd, temp.c_str(), 0);
    return error;
  }
  return Fail(EEXIST, PathOf(to));
}

CTqError Folder::MakeLink(const std::string& name, const std::string& text) const {
  return AtEntry(*this, name, [&](const Folder& holder, const std::string& last) {
    if (::symlinkat(text.c_str(), holder.Fd(), last.c_str()) == 0) return CTqError();
    return Fail(errno, holder.PathOf(last));
  });
}

CTqError Folder::SetMode(const std::string& name, mode_t mode) const {
  return AtEntry(*this, name, [&](const Folder& holder, const std::string& last) {
    if (::fchmodat(holder.Fd(), last.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return CTqError();
    return Fail(errno, holder.PathOf(last));
  });
}

size_t Folder::RemoveStale(const std::string& prefix, int ageSeconds) const {
  std::vector<Listed> entries;
  if (prefix.empty() || List(entries).IsError()) return 0;
  const time_t limit = ::time(nullptr) - ageSeconds;
  size_t removed = 0;
  for (const Listed& entry : entries) {
    struct stat st;
    if (entry.name.compare(0, prefix.size(), prefix) != 0 ||
        ::fstatat(m_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_mtime > limit)
      continue;
    if (::unlinkat(m_fd, entry.name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

CTqError Folder::TempFile(const std::string& prefix, kwio::KwFd& fd, std::string& name) const {
  if (m_fd < 0) return Fail(EBADF, m_path);
  if (!prefix.empty() && (prefix.size() > 200 || !OneComponent(prefix)))
    return Fail(EINVAL, PathOf(prefix));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = RandomName(prefix);
    int file;
    do {
      file = ::openat(m_fd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    } while (file < 0 && errno == EINTR);
    if (file >= 0) {
      fd.reset(file);
      name = candidate;
      return CTqError();
    }
    if (errno != EEXIST) return Fail(errno, PathOf(candidate));
  }
  return Fail(EEXIST, PathOf(prefix));
}

CTqError Folder::TempFolder(const std::string& prefix, Folder& out, std::string& name,
                            mode_t mode) const {
  if (m_fd < 0) return Fail(EBADF, m_path);
  if (!prefix.empty() && (prefix.size() > 200 || !OneComponent(prefix)))
    return Fail(EINVAL, PathOf(prefix));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = RandomName(prefix);
    if (::mkdirat(m_fd, candidate.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;
      return Fail(errno, PathOf(candidate));
    }
    kwio::KwFd fd(OpenDir(m_fd, candidate.c_str()));
    if (!fd) {
      const int err = errno;
      ::unlinkat(m_fd, candidate.c_str(), AT_REMOVEDIR);
      return Fail(err, PathOf(candidate));
    }
    std::vector<std::string> below = m_below;
    below.push_back(candidate);
    out = FolderAccess::Make(std::move(fd), PathOf(candidate), std::move(below), m_anchor);
    name = candidate;
    return CTqError();
  }
  return Fail(EEXIST, PathOf(prefix));
}

CTqError Folder::MakeNewChild(const std::string& name, mode_t mode) const {
  return AtEntry(*this, name, [&](const Folder& holder, const std::string& last) {
    if (::mkdirat(holder.Fd(), last.c_str(), mode) == 0) return CTqError();
    return Fail(errno, holder.PathOf(last));
  });
}

CTqError Folder::OpenEntry(const std::string& name, int flags, kwio::KwFd& out,
                           const struct stat* seen) const {
  if (m_fd < 0) return Fail(EBADF, m_path);
  if (!OneComponent(name) || Writes(flags)) return Fail(EINVAL, PathOf(name));
  const int err = OpenSeenEntry(m_fd, name.c_str(), flags, seen, out);
  return err == 0 ? CTqError() : Fail(err, PathOf(name));
}

CTqError Folder::OpenEntry(const std::string& name, const struct stat* seen, Folder& out) const {
  kwio::KwFd fd;
  CTqError opened = OpenEntry(name, O_RDONLY | O_DIRECTORY, fd, seen);
  if (opened.IsError()) return opened;
  std::vector<std::string> below = m_below;
  below.push_back(name);
  out = FolderAccess::Make(std::move(fd), PathOf(name), std::move(below), m_anchor);
  return CTqError();
}

// ---------------------------------------------------------------------------
// ScopedTempFolder

ScopedTempFolder::~ScopedTempFolder() {
  Remove();
}

CTqError ScopedTempFolder::Make(const Folder& parent, const std::string& prefix) {
  Remove();
  CTqError error = parent.Child("", kNone, m_parent);
  if (error.IsSuccess()) error = m_parent.TempFolder(prefix, m_folder, m_name);
  if (error.IsError()) m_parent = Folder();
  return error;
}

CTqError ScopedTempFolder::Remove() {
  if (!m_parent) return CTqError();
  m_folder = Folder();
  CTqError error = m_parent.Remove(m_name);
  m_parent = Folder();
  m_name.clear();
  return error;
}

}  // namespace kwfolder

namespace kwfoldertest {

void UseKernelResolution(bool use) {
  kwfolder::g_kernelResolution.store(use, std::memory_order_relaxed);
}

void ForceKernelAgain(bool force) {
  kwfolder::g_forcedAgain.store(0, std::memory_order_relaxed);
  kwfolder::g_forceAgain.store(force, std::memory_order_relaxed);
}

long KernelAgainAnswers() {
  return kwfolder::g_forcedAgain.load(std::memory_order_relaxed);
}

void UseUnnamedFiles(bool use) {
  kwfolder::g_unnamedFiles.store(use, std::memory_order_relaxed);
}

}  // namespace kwfoldertest
