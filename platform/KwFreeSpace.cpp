// The room left on a file system, read from a handle (see KwFreeSpace.h).
#include "platform/KwFreeSpace.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace kwfreespace {

CTqError RoomOf(int fd, const std::string& path, uint64_t& totalBytes, uint64_t& freeBytes) {
  struct statvfs vfs;
  if (::fstatvfs(fd, &vfs) != 0) return CTqError::FromErrno(errno, path);
  totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return CTqError();
}

}  // namespace kwfreespace
