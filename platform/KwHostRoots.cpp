// The roots an operator configures (the host root, the software-cache root,
// the install home), the reach of a folder named by a path alone, from the
// root it lies below, and the installation of the helper program.
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/KWPlatformInfo.h"
#include "platform/KwFolder.h"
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

KeyFilesSeen LookAtRootKeys() {
  KeyFilesSeen seen;
  seen.hostRoot = Root();
  const char* keys[2] = {"SoftwareCache", "Base"};
  for (int i = 0; i < 2; ++i) {
    struct stat st;
    const std::string file = kwregistry::KeyFolder("", keys[i]) + "/.values";
    if (::stat(file.c_str(), &st) != 0) continue;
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

bool EnsureDir(const std::string& path) {
  kwfolder::Folder folder;
  return !path.empty() && kwfolder::ReachByPath(path, kwfolder::kMake, folder).IsSuccess();
}

int OpenFolder(const std::string& path, bool create) {
  kwfolder::Folder folder;
  CTqError error = kwfolder::ReachByPath(path, create ? kwfolder::kMake : kwfolder::kNone, folder);
  if (error.IsError()) {
    errno = kwfolder::Errno(error);
    return -1;
  }
  return ::fcntl(folder.Fd(), F_DUPFD_CLOEXEC, 0);
}

bool InstallHelperProgram(const std::string& program, const std::string& installHome) {
  kwfolder::Folder folder;
  if (kwfolder::ReachByPath(installHome + "/Base", kwfolder::kMake, folder).IsError()) return false;
  std::ifstream in(program, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof()) return false;
  if (bytes.str().empty()) return false;
  return folder.WriteAtomic("ManageFilesAsUser", bytes.str(), 0755).IsSuccess();
}

}  // namespace kwhost

namespace kwfolder {

CTqError ReachByPath(const std::string& path, unsigned flags, Folder& out, std::string* name) {
  if (path.empty() || path[0] != '/' || kwsafe::HasParentComponent(path))
    return CTqError::FromErrno(EINVAL, path);
  // With kParent the root is one the folder that holds the last name lies
  // below (the path may name a root itself).
  std::string holder = kwsafe::NormalizeLexically(path);
  if (flags & kParent) {
    if (holder == "/") return CTqError::FromErrno(EINVAL, path);
    const size_t slash = holder.rfind('/');
    holder = slash == 0 ? "/" : holder.substr(0, slash);
  }
  std::string best;
  size_t depth = 0;
  for (const std::string& root : kwhost::ConfiguredRoots()) {
    if (root.empty() || root[0] != '/' || !IsBelow(root, holder)) continue;
    const std::string normal = kwsafe::NormalizeLexically(root);
    const size_t parts = static_cast<size_t>(std::count(normal.begin(), normal.end(), '/'));
    if (best.empty() || parts > depth) {
      best = normal;
      depth = parts;
    }
  }
  // Below none of them, the folder is taken as named and is a root of its
  // own (with kParent, the folder that holds the last name).
  if (best.empty()) best = holder;
  return Reach(best, path, flags & (kMake | kParent), out, name);
}

}  // namespace kwfolder
