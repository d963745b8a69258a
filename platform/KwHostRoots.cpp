// The roots an operator configures (the host root, the software-cache root,
// the install home) and the reach of a folder named by a path alone, from
// the root it lies below.
#include <algorithm>
#include <cerrno>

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

std::vector<std::string> ConfiguredRoots() {
  std::vector<std::string> roots = {Root(), SoftwareCacheRoot()};
  KWPlatformInfo info;
  for (const char* value : {"dVESPERAHOME", "dHOME", "dBASEHOME"}) {
    std::string home;
    if (info.getString("Base", value, &home) == 1 && !home.empty()) roots.push_back(home);
  }
  return roots;
}

}  // namespace kwhost

namespace kwfolder {

CTqError ReachByPath(const std::string& path, unsigned flags, Folder& out, std::string* name) {
  if (path.empty() || path[0] != '/' || kwsafe::HasParentComponent(path))
    return CTqError::FromErrno(EINVAL, path);
  std::string best = "/";
  size_t depth = 0;
  for (const std::string& root : kwhost::ConfiguredRoots()) {
    if (root.empty() || root[0] != '/' || !IsBelow(root, path)) continue;
    const std::string normal = kwsafe::NormalizeLexically(root);
    const size_t parts = static_cast<size_t>(std::count(normal.begin(), normal.end(), '/'));
    if (parts > depth) {
      best = normal;
      depth = parts;
    }
  }
  // Below none of them, the path is taken as named: from "/".
  return Reach(best, path, flags & (kMake | kParent), out, name);
}

}  // namespace kwfolder
