// Install utilities: existence and status of a path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace KWInstallCommonUtils {

// access(2): 0 when the path passes the test of mode (0 = exists, or
// R_OK/W_OK/X_OK), -1 otherwise (errno set).
int KWInstallAccess(const char* path, int mode);

// stat(2) of path, following a final link: 0 on success with *status filled,
// -1 otherwise (also for a null path or status).
int KWInstallmystat(const char* path, struct stat* status);

}  // namespace KWInstallCommonUtils

using KWInstallCommonUtils::KWInstallAccess;
using KWInstallCommonUtils::KWInstallmystat;
