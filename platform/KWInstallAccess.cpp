// KWInstallAccess and KWInstallmystat: access and stat of a path for the
// install utilities.
#include "platform/KWInstallAccess.h"

#include <unistd.h>

#include <cerrno>

namespace KWInstallCommonUtils {

int KWInstallAccess(const char* path, int mode) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  return ::access(path, mode) == 0 ? 0 : -1;
}

int KWInstallmystat(const char* path, struct stat* status) {
  if (!path || !status) {
    errno = EINVAL;
    return -1;
  }
  return ::stat(path, status) == 0 ? 0 : -1;
}

}  // namespace KWInstallCommonUtils
