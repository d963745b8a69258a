// The roots an operator configures (the host root, the software-cache root,
// the install home), the one edge where a path from outside meets them
// (ReachFromOutside), the gates' turning of a root and a path
// (TurnFromOutside) and its turnings below a folder already held (TurnBelow,
// TurnAbsoluteBelow), and the installation of the helper program.
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/KWPlatformInfo.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwFolderFd.h"
#include "platform/KwHost.h"
#include "platform/KwSafePath.h"

namespace kwhost {

std::string SoftwareCacheRoot() {
  KWPlatformInfo info;
  std::string root;
  if (!info.getString("SoftwareCache", "dSoftwareCacheRoot", &root) || root.empty())
    root = Path("SoftwareCache");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

namespace {

// What the registry's value files of the keys that name roots look like
// now: a write renames a new file over the old, so a change shows in the
// inode, the time or the size.
struct KeyFilesSeen {
  std::string hostRoot;
  struct {
    ino_t ino = 0;
    long long mtime = 0;
    off_t size = -1;
  } files[2];
  bool operator==(const KeyFilesSeen& other) const {
    if (hostRoot != other.hostRoot) return false;
    for (int i = 0; i < 2; ++i)
      if (files[i].ino != other.files[i].ino || files[i].mtime != other.files[i].mtime ||
          files[i].size != other.files[i].size)
        return false;
    return true;
  }
};

// The value files are looked at below the host root, from the folder the
// process holds when it holds it (ReachBelowHostRoot), never by their path.
KeyFilesSeen LookAtRootKeys() {
  KeyFilesSeen seen;
  seen.hostRoot = Root();
  kwfolder::Folder hostRoot;
  if (ReachBelowHostRoot("", kwfolder::kNone, hostRoot).IsError()) return seen;
  const char* keys[2] = {"SoftwareCache", "Base"};
  for (int i = 0; i < 2; ++i) {
    struct stat st;
    // The key's folder as the registry names it, below the host root.
    const std::string folder = kwregistry::KeyFolder("", keys[i]);
    const std::string prefix = seen.hostRoot + "/";
    if (folder.compare(0, prefix.size(), prefix) != 0 ||
        hostRoot.Look(folder.substr(prefix.size()) + "/.values", st).IsError())
      continue;
    seen.files[i].ino = st.st_ino;
    seen.files[i].mtime =
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    seen.files[i].size = st.st_size;
  }
  return seen;
}

std::vector<std::string> ReadConfiguredRoots() {
  std::vector<std::string> roots = {Root(), SoftwareCacheRoot()};
  KWPlatformInfo info;
  for (const char* value : {"dVESPERAHOME", "dHOME", "dBASEHOME"}) {
    std::string home;
    if (info.getString("Base", value, &home) == 1 && !home.empty()) roots.push_back(home);
  }
  return roots;
}

}  // namespace

std::vector<std::string> ConfiguredRoots() {
  // Read again only when the keys that name them changed: every folder
  // reached by its path alone asks for them.
  static std::mutex mutex;
  static KeyFilesSeen seen;
  static std::vector<std::string> roots;
  const KeyFilesSeen now = LookAtRootKeys();
  std::lock_guard<std::mutex> lock(mutex);
  if (seen.hostRoot.empty() || !(now == seen)) {
    roots = ReadConfiguredRoots();
    seen = now;
  }
  return roots;
}

std::string RootOf(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::string();
  // The deepest root first: the first that holds the path, by its name or
  // by where it stands, is the one.
  std::vector<std::pair<size_t, std::string>> roots;
  for (const std::string& root : ConfiguredRoots()) {
    if (root.empty() || root[0] != '/') continue;
    const std::string normal = kwsafe::NormalizeLexically(root);
    roots.emplace_back(static_cast<size_t>(std::count(normal.begin(), normal.end(), '/')), normal);
  }
  std::stable_sort(roots.begin(), roots.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // Of the roots as deep as each other, one that holds the path by its name
  // is taken before asking where the others stand (which costs a look at
  // each).
  const std::string normal = kwsafe::NormalizeLexically(path);
  auto byName = [&normal](const std::string& root) {
    return normal == root || root == "/" ||
           (normal.size() > root.size() && normal.compare(0, root.size(), root) == 0 &&
            normal[root.size()] == '/');
  };
  for (size_t first = 0, end = 0; first < roots.size(); first = end) {
    for (end = first; end < roots.size() && roots[end].first == roots[first].first;) ++end;
    for (size_t i = first; i < end; ++i)
      if (byName(roots[i].second)) return roots[i].second;
    for (size_t i = first; i < end; ++i)
      if (kwfolder::IsBelow(roots[i].second, path)) return roots[i].second;
  }
  return std::string();
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return std::string();
  if (path[0] == '/') return kwsafe::NormalizeLexically(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) return std::string();
  return kwsafe::NormalizeLexically(std::string(cwd) + "/" + path);
}

CTqError ReachFromOutside(const std::string& path, kwfolder::Flags flags, kwfolder::Folder& out,
                          std::string* name) {
  const std::string absolute = AbsolutePath(path);
  if (absolute.empty()) return CTqError::FromErrno(path.empty() ? ENOENT : errno, path);
  return kwfolder::Reach(RootOf(absolute), absolute, flags | kwfolder::kOutsideAsNamed, out, name);
}

CTqError HoldRootFromOutside(const std::string& root, kwfolder::Flags flags,
                             kwfolder::Folder& held) {
  kwfolder::Folder edge;
  const CTqError reached = ReachFromOutside(root, flags, edge);
  if (reached.IsError()) return reached;
  // The folder the edge reached, seen as a root of its own by its name; the
  // held handle is reached from it (no lookup by name).
  const kwfolder::Folder own = kwfolder::Folder::View(edge.Fd(), edge.Path());
  return own.Child("", kwfolder::kNone, held);
}

namespace {

void Say(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
}

std::string Joined(const std::string& base, const std::vector<std::string>& parts, size_t from,
                   size_t to) {
  std::string out = base;
  for (size_t i = from; i < to; ++i) {
    if (out.empty() || out.back() != '/') out += '/';
    out += parts[i];
  }
  return out.empty() ? "/" : out;
}

// The line of a failed reach of the turning, in the gates' words.
std::string TurningLine(const CTqError& error, const std::string& root, const std::string& path) {
  if (kwfolder::IsLinkLoop(error)) return "too many symbolic links in [" + path + "]";
  if (!kwfolder::IsRefusal(error)) return error.AsString();
  // The refusal names the link first: "Refusing link [<link>] to ...".
  const std::string text = error.AsString();
  static const std::string kHead = "Refusing link [";
  const size_t end = text.find("] to [");
  const std::string link = text.compare(0, kHead.size(), kHead) == 0 && end != std::string::npos
                               ? text.substr(kHead.size(), end - kHead.size())
                               : path;
  return "link [" + link + "] points out of [" + root + "]";
}

// Where what stands at name of the reached folder at stands, a link inside
// the root followed (held as a folder or opened as a file); "" when it can
// be told by its text alone.
std::string WhereEntryStands(const kwfolder::Folder& at, const std::string& name) {
  std::string where;
  kwfolder::Folder folder;
  if (at.Child(name, kwfolder::kNone, folder).IsSuccess() &&
      kwfolder::WhereItStands(folder.Fd(), where))
    return where;
  kwio::KwFd file;
  if (at.OpenFile(name, O_RDONLY | O_NONBLOCK, file).IsSuccess() &&
      kwfolder::WhereItStands(file.get(), where))
    return where;
  return std::string();
}

// Places rest (components below the root, "." left out, ".." kept) below
// held (not open: a root that does not exist, the rest then taken by its
// text), the root standing at rootWhere: ".." resolved by text, the path
// reached from held as far as it exists, a link leading out refused and the
// missing rest taken by its text. Fills out.resolved and out.relative (not
// out.root); false with why in the words of root (the root's text) and path.
bool PlaceBelow(const kwfolder::Folder& held, const std::string& rootWhere,
                const std::vector<std::string>& rest, const std::string& root,
                const std::string& path, Turned& out, std::string* why) {
  // "." and ".." by text: the folder vocabulary takes no ".." below a root.
  std::vector<std::string> below;
  for (const std::string& part : rest) {
    if (part != "..") {
      below.push_back(part);
    } else if (below.empty()) {
      Say(why, "path [" + path + "] leaves [" + root + "]");
      return false;
    } else {
      below.pop_back();
    }
  }
  std::string where = rootWhere;
  size_t have = 0;  // the components reached as folders
  if (held) {
    // As deep as the path exists, from the held root: what is missing (or
    // below a file) is taken by its text, and so is the last folder when it
    // is there but may not be opened (nothing below it is named, so no link
    // can hide there; what the caller does in it fails on its own).
    kwfolder::Folder at;
    for (have = below.size();; --have) {
      const CTqError reached =
          have == 0
              ? held.Child("", kwfolder::kNone, at)
              : kwfolder::Reach(held, Joined("", below, 0, have).substr(1), kwfolder::kNone, at);
      if (reached.IsSuccess()) break;
      const int err = kwfolder::Errno(reached);
      const bool lastUnopened = err == EACCES && have == below.size();
      if (have == 0 || (err != ENOENT && err != ENOTDIR && !lastUnopened) ||
          kwfolder::IsRefusal(reached)) {
        Say(why, TurningLine(reached, root, path));
        return false;
      }
    }
    if (!kwfolder::WhereItStands(at.Fd(), where)) where = Joined(rootWhere, below, 0, have);
    struct stat st;
    if (have < below.size() && at.Look(below[have], st).IsSuccess() && S_ISLNK(st.st_mode)) {
      // The first component not reached as a folder is a link: it must stay
      // inside the root, and it names where it leads.
      const CTqError link = at.CheckLink(below[have]);
      if (link.IsError() && kwfolder::Errno(link) != ENOENT) {
        Say(why, TurningLine(link, root, path));
        return false;
      }
      const std::string target = WhereEntryStands(at, below[have]);
      if (!target.empty()) {
        where = target;
        ++have;
      }
    }
  }
  out.resolved = Joined(where, below, have, below.size());
  std::vector<std::string> relative;
  if (!kwfolder::StripPrefix(kwfolder::Split(out.resolved), kwfolder::Split(rootWhere), relative))
    relative = below;
  out.relative =
      relative.empty() ? std::string() : Joined("", relative, 0, relative.size()).substr(1);
  return true;
}

// The one body of the turnings from a root: path (absolute: below the root
// by whole components, as the root is named, rootNamed, or as it stands;
// relative: taken from the root) placed below held (PlaceBelow; not open: a
// root that does not exist, taken by its text), in the words of root (the
// root's text) and path. Fills out.resolved and out.relative (not out.root).
bool PlaceFromRoot(const kwfolder::Folder& held, const std::string& rootNamed,
                   const std::string& root, const std::string& path, Turned& out,
                   std::string* why) {
  std::string rootWhere = rootNamed;
  if (held) kwfolder::WhereItStands(held.Fd(), rootWhere);
  const std::vector<std::string> parts = kwfolder::Split(path);
  std::vector<std::string> rest = parts;
  if (path[0] == '/' && !kwfolder::StripPrefix(parts, kwfolder::Split(rootWhere), rest) &&
      !kwfolder::StripPrefix(parts, kwfolder::Split(rootNamed), rest)) {
    Say(why, "path [" + path + "] is not under [" + root + "]");
    return false;
  }
  return PlaceBelow(held, rootWhere, rest, root, path, out, why);
}

// held, an owner's hold, held a second time as a root of its own (what is
// reached below it stays below it, even where the root above it would hold
// a link's target): the caller's hold stays its own. False, why receiving
// the failure, when it cannot be.
bool HoldAgain(const kwfolder::Folder& held, kwfolder::Folder& again, std::string* why) {
  const CTqError error =
      kwfolder::Folder::View(held.Fd(), held.Path()).Child("", kwfolder::kNone, again);
  if (error.IsSuccess()) return true;
  Say(why, error.AsString());
  return false;
}

}  // namespace

CTqError HoldNamedRoot(const std::string& root, RootHold& out) {
  out.named = root;
  out.folder.Close();
  out.holding = CTqError();
  if (root.empty() || root[0] != '/' || root.find('\0') != std::string::npos)
    return CTqError::FromErrno(EINVAL, root);
  // The root is held where it arrives; a missing one is taken by its text.
  const CTqError holding = HoldRootFromOutside(root, kwfolder::kNone, out.folder);
  const int holdErr = kwfolder::Errno(holding);
  if (holding.IsError() && holdErr != ENOENT && holdErr != ENOTDIR) out.holding = holding;
  return holding;
}

namespace {

// Whether a turning below hold is refused before its path is placed (why
// receiving the reason): a root not named by an absolute path, a NUL byte,
// or the failure that kept the root from being held.
bool RootRefused(const RootHold& hold, const std::string& path, std::string* why) {
  const std::string& root = hold.named;
  if (root.empty() || root[0] != '/') {
    Say(why, "root [" + root + "] is not an absolute path");
    return true;
  }
  if (path.find('\0') != std::string::npos || root.find('\0') != std::string::npos) {
    Say(why, "path holds a NUL byte");
    return true;
  }
  if (hold.holding.IsError()) {
    Say(why, TurningLine(hold.holding, root, path));
    return true;
  }
  return false;
}

// path placed below held, the folder of the root named root (not open: a
// missing root), which out.root then holds.
bool PlaceBelowHeldRoot(kwfolder::Folder held, const std::string& root, const std::string& path,
                        Turned& out, std::string* why) {
  if (!PlaceFromRoot(held, kwsafe::NormalizeLexically(root), root, path, out, why)) return false;
  out.root = std::move(held);
  return true;
}

}  // namespace

bool TurnBelowRoot(const RootHold& hold, const std::string& path, Turned& out, std::string* why) {
  if (RootRefused(hold, path, why)) return false;
  kwfolder::Folder held;
  if (hold.folder && !HoldAgain(hold.folder, held, why)) return false;
  return PlaceBelowHeldRoot(std::move(held), hold.named, path, out, why);
}

bool TurnFromOutside(const std::string& root, const std::string& path, Turned& out,
                     std::string* why) {
  // The root held here is the turning's own: it is handed over, not held
  // a second time.
  RootHold hold;
  HoldNamedRoot(root, hold);
  if (RootRefused(hold, path, why)) return false;
  return PlaceBelowHeldRoot(std::move(hold.folder), root, path, out, why);
}

bool TurnAbsoluteBelow(const kwfolder::Folder& held, const std::string& path, Turned& out,
                       std::string* why) {
  const std::string& folder = held.Path();
  if (!held) {
    Say(why, "folder [" + folder + "] is not held");
    return false;
  }
  if (path.find('\0') != std::string::npos) {
    Say(why, "path holds a NUL byte");
    return false;
  }
  if (path.empty() || path[0] != '/') {
    Say(why, "path [" + path + "] is not an absolute path");
    return false;
  }
  Turned turned;
  if (!HoldAgain(held, turned.root, why)) return false;
  // The folder as it was named; one named by a relative text (a view) is
  // known by where it stands alone.
  std::string named = kwsafe::NormalizeLexically(folder);
  if ((named.empty() || named[0] != '/') && !kwfolder::WhereItStands(turned.root.Fd(), named)) {
    Say(why, "folder [" + folder + "] is not held");
    return false;
  }
  if (!PlaceFromRoot(turned.root, named, folder, path, turned, why)) return false;
  out = std::move(turned);
  return true;
}

bool TurnBelow(const kwfolder::Folder& held, const std::string& relative, Turned& out,
               std::string* why) {
  const std::string& root = held.Path();
  if (!held) {
    Say(why, "folder [" + root + "] is not held");
    return false;
  }
  if (relative.find('\0') != std::string::npos) {
    Say(why, "path holds a NUL byte");
    return false;
  }
  if (!relative.empty() && relative[0] == '/') {
    Say(why, "path [" + relative + "] is not relative to [" + root + "]");
    return false;
  }
  Turned turned;
  if (!HoldAgain(held, turned.root, why)) return false;
  std::string rootWhere = root;
  kwfolder::WhereItStands(turned.root.Fd(), rootWhere);
  if (!PlaceBelow(turned.root, rootWhere, kwfolder::Split(relative), root, relative, turned, why))
    return false;
  out = std::move(turned);
  return true;
}

bool InstallHelperProgram(const kwfolder::Folder& programFolder, const std::string& program,
                          const kwfolder::Folder& installHome) {
  kwfolder::Folder base;
  if (installHome.Child("Base", kwfolder::kMake, base).IsError()) return false;
  kwio::KwFd source;
  struct stat st;
  if (programFolder.OpenFile(program, O_RDONLY | O_NONBLOCK, source).IsError() ||
      ::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return false;
  return base.CopyIn(source.get(), "ManageFilesAsUser", 0755).IsSuccess();
}

}  // namespace kwhost
