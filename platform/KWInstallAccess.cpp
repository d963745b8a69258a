// KWInstallAccess and KWInstallmystat: access and stat of a path for the
// install utilities. The path arrives from their caller and is only looked
// at: it is opened once at the folder layer's edge for such paths
// (kwfolder::OpenToLookFromOutside, O_PATH: never read, written or run
// through it), a final link followed wherever it leads, and asked through
// that descriptor. What the caller then reads or writes goes through a
// folder reached from its root, which refuses a link leading out with its
// line.
#include "platform/KWInstallAccess.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/KwFd.h"
#include "platform/KwFolder.h"

namespace KWInstallCommonUtils {
namespace {

// What path names, opened to be looked at: true with out holding it; false
// with errno set.
bool OpenToLook(const char* path, kwio::KwFd& out) {
  if (!path) {
    errno = EINVAL;
    return false;
  }
  const CTqError error = kwfolder::OpenToLookFromOutside(path, true, out);
  if (error.IsSuccess()) return true;
  errno = kwfolder::Errno(error) != 0 ? kwfolder::Errno(error) : EIO;
  return false;
}

}  // namespace

int KWInstallAccess(const char* path, int mode) {
  kwio::KwFd entry;
  if (!OpenToLook(path, entry)) return -1;
  return mode == F_OK || kwfolder::MayAccessOpenFile(entry.get(), mode) ? 0 : -1;
}

int KWInstallmystat(const char* path, struct stat* status) {
  if (!status) {
    errno = EINVAL;
    return -1;
  }
  kwio::KwFd entry;
  if (!OpenToLook(path, entry)) return -1;
  return ::fstat(entry.get(), status) == 0 ? 0 : -1;
}

}  // namespace KWInstallCommonUtils
