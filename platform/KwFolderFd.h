// The folder layer's steps on bare descriptors, written once for the files
// of the layer that work on them (KwFolder.cpp, KwTreeWalk.cpp,
// KwPrivateRemoval.cpp): whether two looks saw one file, the open of an
// entry that must be the very entry a look saw, and where an open
// descriptor stands. Not for use outside the layer: everything else works
// through Folder (platform/KwFolder.h).
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/KwFd.h"

namespace kwfolder {

// True when the two statuses are of one file (same device and inode).
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the entry name of the open folder dirFd with open(2)'s flags
// (O_NOFOLLOW and close-on-exec added: a link is never followed). With
// seen, the status the entry was looked at with, what is opened must be
// that very entry (SameFile), else ESTALE: an entry swapped for another
// between the look and the open is not taken for it. 0 (out holds it) or the
// errno.
int OpenSeenEntry(int dirFd, const char* name, int flags, const struct stat* seen, kwio::KwFd& out);

// Where the open descriptor fd stands, as the kernel names it
// (/proc/self/fd/<fd>): true with an absolute path in where; false when it
// cannot be told.
bool WhereItStands(int fd, std::string& where);

}  // namespace kwfolder
