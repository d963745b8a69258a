// The number of descriptors this process has open, as the kernel lists them
// in /proc/self/fd: tests compare it before and after a scope to show that
// nothing was left open.
#pragma once

#include <dirent.h>

namespace kwtest {

inline int OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

}  // namespace kwtest
