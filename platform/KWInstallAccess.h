// Install utilities: existence and status of a path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace KWInstallCommonUtils {

// The path a caller gives is only looked at, once, at the folder layer's
// edge for such paths (kwfolder::OpenToLookFromOutside), a final link
// followed wherever it leads, as access(2) and stat(2) follow it: the caller
// tells a file or a folder by it, and what it then reads or writes through a
// folder reached from its root refuses a link leading out with its line.
//
// access(2): 0 when the path passes the test of mode (0 = exists, or
// R_OK/W_OK/X_OK), -1 otherwise (errno set).
int KWInstallAccess(const char* path, int mode);

// stat(2) of path, following a final link: 0 on success with *status filled,
// -1 otherwise (also for a null path or status).
int KWInstallmystat(const char* path, struct stat* status);

}  // namespace KWInstallCommonUtils

using KWInstallCommonUtils::KWInstallAccess;
using KWInstallCommonUtils::KWInstallmystat;
