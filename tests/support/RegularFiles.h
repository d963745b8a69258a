// The walk of the regular files below a folder, header-only: the test kit's
// FilesBelow and the benchmarks' CRC pass (crc_pass_process, which links
// nothing of the kit) list a cache the same way.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kwtest {

// The paths of the regular files below folder, relative to it (lstat: no
// link followed), each folder's names in sorted order; false when folder
// itself cannot be listed.
inline bool RegularFilesBelow(const std::string& folder, std::vector<std::string>& out) {
  std::vector<std::string> pending = {""};
  bool first = true;
  while (!pending.empty()) {
    const std::string rel = pending.back();
    pending.pop_back();
    DIR* dir = opendir(rel.empty() ? folder.c_str() : (folder + "/" + rel).c_str());
    if (dir == nullptr) {
      if (first) return false;
      continue;
    }
    first = false;
    std::vector<std::string> names;
    while (const struct dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string child = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (lstat((folder + "/" + child).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode))
        pending.push_back(child);
      else if (S_ISREG(st.st_mode))
        out.push_back(child);
    }
  }
  return true;
}

}  // namespace kwtest
