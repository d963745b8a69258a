// Path safety: names checked as one component, paths confined under a root,
// temporary files and folders, opens that follow no link, atomic writes,
// folders reached below a root one component at a time, and removals of
// trees and of leftover folders by prefix.
#include "platform/KwSafePath.h"

#include <dirent.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <random>
#include <string_view>
#include <vector>

#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwTreeWalk.h"

#include "platform/KwWriteAll.h"

namespace kwsafe {

namespace {

constexpr int kMaxLinks = 40;

std::vector<std::string> SplitComponents(const std::string& path) {
  std::vector<std::string> out;
  out.reserve(16);
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string_view part(path.data() + i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

// The components of path after lexical normalisation, as views into path:
// empty and "." components dropped, ".." taking back the component before it
// (kept at the front of a relative path, dropped at the top of an absolute
// one). Nothing is copied: the receiver checks every offered folder this way.
void LexicalParts(std::string_view path, std::vector<std::string_view>& out) {
  const bool absolute = !path.empty() && path[0] == '/';
  out.clear();
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!absolute)
        out.push_back(part);
      continue;
    }
    out.push_back(part);
  }
}

std::string JoinComponents(const std::string& base, const std::vector<std::string>& parts) {
  std::string out = base;
  for (const std::string& p : parts) {
    if (out.empty() || out.back() != '/') out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// When path's components begin with prefix's, strips them into rest.
bool StripPrefix(const std::vector<std::string>& path, const std::vector<std::string>& prefix,
                 std::vector<std::string>& rest) {
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (path[i] != prefix[i]) return false;
  rest.assign(path.begin() + static_cast<long>(prefix.size()), path.end());
  return true;
}

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace

bool CheckName(const std::string& name, std::string* why, size_t maxLength) {
  if (name.empty()) {
    SetError(why, "empty name");
    return false;
  }
  if (name.size() > maxLength) {
    SetError(why, "name longer than " + std::to_string(maxLength) + " bytes");
    return false;
  }
  if (name == "." || name == "..") {
    SetError(why, "name is \".\" or \"..\"");
    return false;
  }
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\') {
      SetError(why, "name holds a path separator");
      return false;
    }
    if (c < 0x20 || c == 0x7f) {
      SetError(why, "name holds a control character");
      return false;
    }
  }
  return true;
}

bool IsPortableNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool IsPortableName(const std::string& name, const PortableNameRule& rule) {
  if (name.empty() || name.size() > rule.maxLength || name == "." || name == "..") return false;
  if (!rule.leadingDot && name[0] == '.') return false;
  if (!rule.leadingDash && name[0] == '-') return false;
  for (char c : name)
    if (!IsPortableNameChar(c)) return false;
  return true;
}

bool IsSafeName(const std::string& name, size_t maxLength) {
  return CheckName(name, nullptr, maxLength);
}

bool IsSafeName(const char* name, size_t maxLength) {
  return name != nullptr && CheckName(std::string(name), nullptr, maxLength);
}

bool HasParentComponent(const std::string& path) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    if (next - pos == 2 && path.compare(pos, 2, "..") == 0) return true;
    pos = next + 1;
  }
  return false;
}

bool IsAbsoluteWithoutParent(const std::string& path, std::string* why) {
  if (path.empty() || path[0] != '/') {
    SetError(why, "it is not an absolute path");
    return false;
  }
  if (HasParentComponent(path)) {
    SetError(why, "it holds \"..\"");
    return false;
  }
  return true;
}

std::string NormalizeLexically(const std::string& path) {
  if (path.empty()) return std::string();
  std::vector<std::string_view> parts;
  parts.reserve(16);
  LexicalParts(path, parts);
  const bool absolute = path[0] == '/';
  if (parts.empty()) return absolute ? "/" : ".";
  std::string out;
  out.reserve(path.size() + 1);
  for (const std::string_view& part : parts) {
    if (absolute || !out.empty()) out += '/';
    out.append(part.data(), part.size());
  }
  return out;
}

bool IsUnderLexically(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return false;
  if ((root[0] == '/') != (path[0] == '/')) return false;
  std::vector<std::string_view> rc, pc;
  rc.reserve(16);
  pc.reserve(16);
  LexicalParts(root, rc);
  LexicalParts(path, pc);
  if (!rc.empty() && rc[0] == "..") return false;
  if (pc.size() < rc.size()) return false;
  for (size_t i = 0; i < rc.size(); ++i)
    if (pc[i] != rc[i]) return false;
  return pc.size() == rc.size() || pc[rc.size()] != "..";
}

bool ConfinePath(const std::string& root, const std::string& path, std::string& resolved,
                 std::string* error) {
  if (root.empty() || root[0] != '/') {
    SetError(error, "root [" + root + "] is not an absolute path");
    return false;
  }
  if (path.find('\0') != std::string::npos || root.find('\0') != std::string::npos) {
    SetError(error, "path holds a NUL byte");
    return false;
  }
  std::string rootLexical = NormalizeLexically(root);
  std::string rootReal = rootLexical;
  {
    char buf[PATH_MAX];
    if (::realpath(rootLexical.c_str(), buf) != nullptr) rootReal = buf;
  }
  const std::vector<std::string> rootLexParts = SplitComponents(rootLexical);
  const std::vector<std::string> rootRealParts = SplitComponents(rootReal);

  std::vector<std::string> first;
  if (!path.empty() && path[0] == '/') {
    std::vector<std::string> parts = SplitComponents(path);
    if (!StripPrefix(parts, rootRealParts, first) && !StripPrefix(parts, rootLexParts, first)) {
      SetError(error, "path [" + path + "] is not under [" + root + "]");
      return false;
    }
  } else {
    first = SplitComponents(path);
  }

  std::deque<std::string> queue(first.begin(), first.end());
  std::vector<std::string> stack;
  int links = 0;
  while (!queue.empty()) {
    std::string c = queue.front();
    queue.pop_front();
    if (c == "..") {
      if (stack.empty()) {
        SetError(error, "path [" + path + "] leaves [" + root + "]");
        return false;
      }
      stack.pop_back();
      continue;
    }
    stack.push_back(c);
    std::string candidate = JoinComponents(rootReal, stack);
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    // A symbolic link: follow it only while it stays inside the root.
    if (++links > kMaxLinks) {
      SetError(error, "too many symbolic links in [" + path + "]");
      return false;
    }
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size() - 1);
    if (n < 0) {
      SetError(error, "cannot read link [" + candidate + "]: " + std::strerror(errno));
      return false;
    }
    std::string t(target.data(), static_cast<size_t>(n));
    stack.pop_back();
    std::vector<std::string> tparts = SplitComponents(t);
    if (!t.empty() && t[0] == '/') {
      std::vector<std::string> rest;
      if (!StripPrefix(tparts, rootRealParts, rest) && !StripPrefix(tparts, rootLexParts, rest)) {
        SetError(error, "link [" + candidate + "] points out of [" + root + "]");
        return false;
      }
      stack.clear();
      tparts = rest;
    }
    queue.insert(queue.begin(), tparts.begin(), tparts.end());
  }
  resolved = JoinComponents(rootReal, stack);
  return true;
}

bool JoinSafeName(const std::string& folder, const std::string& name, std::string& result) {
  if (!IsSafeName(name)) return false;
  result = (folder.empty() || folder.back() == '/') ? folder + name : folder + "/" + name;
  return true;
}

namespace {

// The folder of private temporary files as a reached folder: made 0700 in
// the host root, and it must be a folder of this user.
CTqError ReachTempRoot(kwfolder::Folder& out) {
  kwfolder::Folder root;
  CTqError error = kwfolder::Reach(kwhost::Root(), kwhost::Root(), kwfolder::kMake, root);
  if (error.IsSuccess()) error = root.MakeChild("tmp", 0700);
  if (error.IsSuccess()) error = root.Child("tmp", kwfolder::kNone, out);
  struct stat st;
  if (error.IsSuccess() && (::fstat(out.Fd(), &st) != 0 || st.st_uid != ::geteuid()))
    error = CTqError::FromErrno(EACCES, out.Path());
  return error;
}

}  // namespace

std::string TempRoot() {
  kwfolder::Folder tmp;
  return ReachTempRoot(tmp).IsSuccess() ? tmp.Path() : std::string();
}

int MakeTempFile(const std::string& prefix, std::string& path) {
  kwfolder::Folder tmp;
  kwio::KwFd fd;
  std::string name;
  CTqError error = ReachTempRoot(tmp);
  if (error.IsSuccess()) error = tmp.TempFile(prefix, fd, name);
  if (error.IsError()) {
    errno = kwfolder::Errno(error);
    return -1;
  }
  path = tmp.PathOf(name);
  return fd.release();
}

bool MakeTempDir(const std::string& prefix, std::string& path) {
  kwfolder::Folder tmp, made;
  std::string name;
  CTqError error = ReachTempRoot(tmp);
  if (error.IsSuccess()) error = tmp.TempFolder(prefix, made, name);
  if (error.IsError()) {
    errno = kwfolder::Errno(error);
    return false;
  }
  path = tmp.PathOf(name);
  return true;
}

int OpenNoFollow(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  // The folder is reached once (below the host root from the root's handle,
  // elsewhere as named); the temporary file, its rename and its removal
  // after a failure all go from that handle.
  kwfolder::Folder folder;
  std::string name;
  CTqError error = kwfolder::Reach(kwhost::Root(), path,
                                   kwfolder::kParent | kwfolder::kOutsideAsNamed, folder, &name);
  if (error.IsSuccess()) error = folder.WriteAtomic(name, data, mode);
  if (error.IsSuccess()) return true;
  errno = kwfolder::Errno(error);
  return false;
}

bool WriteFileAtomicAt(int dirFd, const std::string& name, const std::string& data, mode_t mode) {
  if (!IsSafeName(name)) {
    errno = EINVAL;
    return false;
  }
  CTqError error = kwfolder::Folder::View(dirFd, ".").WriteAtomic(name, data, mode);
  if (error.IsSuccess()) return true;
  errno = kwfolder::Errno(error);
  return false;
}

namespace {

kwio::KwFd OpenDirAt(int parent, const std::string& name) {
  int fd;
  do {
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return kwio::KwFd(fd);
}

// The whole walk in one call where the kernel offers it (openat2 with
// RESOLVE_NO_SYMLINKS refuses a link in any component with ELOOP), from the
// folder of handle at (a relative path) or from "/" (an absolute one, at
// AT_FDCWD). -1 with errno ENOSYS when it does not, and the walk is done one
// component at a time.
int OpenDirNoLinks(const std::string& path, int at = AT_FDCWD) {
#ifdef SYS_openat2
  static std::atomic<bool> unavailable{false};
  if (!unavailable.load(std::memory_order_relaxed)) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    if (at != AT_FDCWD) how.resolve |= RESOLVE_BENEATH;
    long fd;
    do {
      fd = ::syscall(SYS_openat2, at, path.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG))
      return static_cast<int>(fd);
    unavailable.store(true, std::memory_order_relaxed);
  }
#endif
  errno = ENOSYS;
  return -1;
}

}  // namespace

int OpenChildFolder(int parent, const std::string& name, bool create) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  kwio::KwFd fd = OpenDirAt(parent, name);
  if (fd || errno != ENOENT || !create) return fd.release();
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  return OpenDirAt(parent, name).release();
}

int OpenFolderNoFollow(const std::string& path, bool create) {
  if (path.empty() || path[0] != '/' || HasParentComponent(path)) {
    errno = EINVAL;
    return -1;
  }
  // An existing folder: one call. A missing one (to be made) or a kernel
  // without openat2: the walk below.
  int whole = OpenDirNoLinks(path);
  if (whole >= 0 || (errno != ENOSYS && !(create && errno == ENOENT))) return whole;
  kwio::KwFd fd = OpenDirAt(AT_FDCWD, "/");
  for (const std::string& part : SplitComponents(path)) {
    if (!fd) return -1;
    int next = OpenChildFolder(fd.get(), part, create);
    int saved = errno;
    fd.reset(next);
    errno = saved;
  }
  return fd.release();
}

namespace {

// Walks the components of relative from the folder of handle start (left
// open) without following a link, making missing ones with create. Returns
// the handle of the last one or -1 (errno set); blocked (when given) receives
// the components up to the one that failed.
kwio::KwFd WalkBelow(int start, const std::vector<std::string>& parts, bool create,
                     std::string* blocked) {
  kwio::KwFd fd(::dup(start));
  if (!fd) return fd;
  std::string reached;
  for (const std::string& part : parts) {
    reached += reached.empty() ? part : "/" + part;
    int next = OpenChildFolder(fd.get(), part, create);
    int saved = errno;
    fd.reset(next);
    if (!fd) {
      if (blocked != nullptr) *blocked = reached;
      errno = saved;
      return fd;
    }
  }
  return fd;
}

// The folder path (absolute, normalised) as it is named, links followed;
// with create, made with its missing parents first when it is not there.
kwio::KwFd OpenRoot(const std::string& path, bool create) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || errno != ENOENT || !create) return kwio::KwFd(fd);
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

}  // namespace

int OpenFolderBelow(const std::string& root, const std::string& folder, bool create,
                    std::string* blocked) {
  if (root.empty() || root[0] != '/' || folder.empty() || folder[0] != '/' ||
      HasParentComponent(folder)) {
    errno = EINVAL;
    return -1;
  }
  const std::vector<std::string> rootParts = SplitComponents(root);
  std::vector<std::string> rest;
  if (!StripPrefix(SplitComponents(folder), rootParts, rest)) {
    errno = EACCES;
    return -1;
  }
  const std::string rootPath = JoinComponents("/", rootParts);
  // The root is the trusted start: opened as it is named, made with its
  // parents when missing and asked for.
  kwio::KwFd rootFd = OpenRoot(rootPath, create);
  if (!rootFd) {
    if (blocked != nullptr) *blocked = rootPath;
    return -1;
  }
  if (rest.empty()) return rootFd.release();
  std::string relative;
  for (const std::string& part : rest) relative += relative.empty() ? part : "/" + part;
  // An existing folder: one call. A missing one (to be made), a refused one
  // (to name the component that stands in the way) or a kernel without
  // openat2: the walk.
  kwio::KwFd fd(OpenDirNoLinks(relative, rootFd.get()));
  if (!fd && (errno == ENOSYS || errno == ELOOP || errno == ENOTDIR || errno == EXDEV ||
              (create && errno == ENOENT))) {
    std::string reached;
    fd = WalkBelow(rootFd.get(), rest, create, &reached);
    if (!fd && blocked != nullptr) *blocked = JoinComponents(rootPath, SplitComponents(reached));
  }
  int saved = errno;
  rootFd.reset();
  errno = saved;
  return fd.release();
}

namespace {

// prefix and six random letters or digits.
std::string RandomName(const std::string& prefix) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random(std::random_device{}());
  std::string name = prefix;
  for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof(kLetters) - 1)];
  return name;
}

}  // namespace

int MakeTempDirAt(int dirFd, const std::string& prefix, std::string& name, mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = RandomName(prefix);
    if (::mkdirat(dirFd, candidate.c_str(), mode) == 0) {
      name = candidate;
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int MakeTempFileAt(int dirFd, const std::string& prefix, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = RandomName(prefix);
    int fd;
    do {
      fd = ::openat(dirFd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      name = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

size_t RemoveStaleTempsAt(int dirFd, const std::string& prefix, int ageSeconds) {
  if (prefix.empty() || dirFd < 0) return 0;
  // A handle of its own for the listing: the caller's keeps its position.
  kwio::KwFd listing(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return 0;
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return 0;
  const int listFd = listing.release();  // the listing owns it now
  time_t limit = ::time(nullptr) - ageSeconds;
  size_t removed = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    struct stat st;
    if (::fstatat(listFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_mtime > limit) continue;
    if (::unlinkat(listFd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

namespace {

// The stale temporary files of the folder of handle dirFd and of the folders
// below it on the same file system, depth first, as deep as the walks go
// (a deeper folder, or one that cannot be read, is passed over); links are
// never entered. The walk holds a few handles whatever the depth.
size_t RemoveStaleTempsInTree(int dirFd, const std::string& path, dev_t device,
                              const std::string& prefix, int ageSeconds,
                              const std::atomic<bool>* stop) {
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) return 0;
  const time_t limit = ::time(nullptr) - ageSeconds;
  size_t removed = 0;
  kwtree::Visitor visitor;
  visitor.levelLimit = kwtree::kMaxPathWalkDepth;
  visitor.enter = [&](const kwtree::Entry& e) {
    if (S_ISDIR(e.st.st_mode)) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return kwtree::Next::kStop;
      return e.st.st_dev == device ? kwtree::Next::kGoOn : kwtree::Next::kSkip;
    }
    if (S_ISREG(e.st.st_mode) && std::strncmp(e.name, prefix.c_str(), prefix.size()) == 0 &&
        e.st.st_mtime <= limit && ::unlinkat(e.dirFd, e.name, 0) == 0)
      ++removed;
    return kwtree::Next::kGoOn;
  };
  visitor.failed = [](const kwtree::Entry&, int) { return kwtree::Next::kGoOn; };
  kwtree::Walk(dirFd, path, visitor);
  return removed;
}

}  // namespace

size_t RemoveStaleTempsBelow(const kwfolder::Folder& root, const std::string& prefix,
                             int ageSeconds, const std::atomic<bool>* stop) {
  struct stat st;
  if (prefix.empty() || !root || ::fstat(root.Fd(), &st) != 0) return 0;
  return RemoveStaleTempsInTree(root.Fd(), root.Path(), st.st_dev, prefix, ageSeconds, stop);
}

namespace {

// The names in the folder of handle dirFd but "." and ".." (the handle is
// left unmoved); false when it cannot be read whole.
bool ListNamesAt(int dirFd, std::vector<std::string>& names) {
  kwio::KwFd listFd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listFd) return false;
  DIR* dir = ::fdopendir(listFd.get());
  if (dir == nullptr) return false;
  listFd.release();  // the listing owns it now
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.push_back(entry->d_name);
    errno = 0;
  }
  const bool whole = errno == 0;
  ::closedir(dir);
  return whole;
}

// Removes the entry name of the folder dirFd with all it holds, never
// through a link and never on another file system than device, on the walk
// that holds a few handles whatever the depth; true when it is gone.
bool RemoveEntryAt(int dirFd, const std::string& name, dev_t device) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (st.st_dev != device) return false;  // a mount point
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
  kwio::KwFd sub = OpenDirAt(dirFd, name);  // a link swapped in meanwhile is refused
  if (!sub) return errno == ENOENT;
  struct stat opened;
  if (::fstat(sub.get(), &opened) != 0 || opened.st_dev != device) return false;
  // What cannot go (a mount point, an entry that cannot be removed) stays
  // with the folders that hold it; the rest goes.
  kwtree::Visitor visitor;
  visitor.enter = [device](const kwtree::Entry& e) {
    if (e.st.st_dev != device) return kwtree::Next::kSkip;
    if (!S_ISDIR(e.st.st_mode)) ::unlinkat(e.dirFd, e.name, 0);
    return kwtree::Next::kGoOn;
  };
  visitor.leave = [](const kwtree::Entry& e) {
    ::unlinkat(e.dirFd, e.name, AT_REMOVEDIR);
    return kwtree::Next::kGoOn;
  };
  visitor.failed = [](const kwtree::Entry&, int) { return kwtree::Next::kGoOn; };
  CTqError walked = kwtree::Walk(sub.get(), name, visitor);
  sub.reset();  // closed before its entry is removed
  return walked.IsSuccess() &&
         (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

}  // namespace

size_t RemoveFoldersNamed(const std::string& folder, const std::string& prefix) {
  if (prefix.empty()) return 0;
  kwio::KwFd folderFd(OpenFolderNoFollow(folder, false));
  if (!folderFd) return 0;
  const int dirFd = folderFd.get();
  struct stat st;
  std::vector<std::string> names;
  size_t removed = 0;
  if (::fstat(dirFd, &st) == 0 && ListNamesAt(dirFd, names)) {
    for (const std::string& name : names) {
      struct stat entry;
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      if (::fstatat(dirFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(entry.st_mode)) continue;
      if (RemoveEntryAt(dirFd, name, st.st_dev)) ++removed;
    }
  }
  return removed;
}

}  // namespace kwsafe
