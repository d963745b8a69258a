// Install utilities: existence and status of a path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace KWInstallCommonUtils {

// The path a caller gives is turned once where it arrives into the folder
// that holds it and its entry there (kwhost::ReachFromOutside), never looked
// up by its text: a link inside its root is followed, one leading out of it
// refused (EXDEV), as every reach of the library treats it.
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
