// What stands at a path that arrives from outside the roots and is only
// looked at (a program's search path, a setting's value, a path said in a
// line): one test per rule, shared by every layer. Below a root, a folder
// its owner holds is asked instead (kwfolder::Folder::Look, Allows).
//
// Each test opens what stands at the path once, at the folder layer's edge
// for such paths (kwfolder::OpenToLookFromOutside), and asks that very entry
// through its descriptor. The "Entry" forms look at the path's own entry (a
// link is a link, never its target); the others follow a final link, as
// stat(2) does. None of them keeps a descriptor or state; a path that cannot
// be looked at (missing, no search right on a parent, too long) answers
// false.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/KwFd.h"
#include "platform/KwFolder.h"

namespace kwfs {

// The status of what stands at path (follow: a final link followed), and
// with entry, the entry kept open to be asked more.
inline bool LookAt(const std::string& path, bool follow, struct stat& st,
                   kwio::KwFd* entry = nullptr) {
  kwio::KwFd fd;
  if (kwfolder::OpenToLookFromOutside(path, follow, fd).IsError() || ::fstat(fd.get(), &st) != 0)
    return false;
  if (entry != nullptr) *entry = std::move(fd);
  return true;
}

// Something stands at the path, or behind the link that stands there.
inline bool Exists(const std::string& path) {
  struct stat st;
  return LookAt(path, true, st);
}

// Something stands at the path, a dangling link included.
inline bool EntryExists(const std::string& path) {
  struct stat st;
  return LookAt(path, false, st);
}

// A regular file, or a link to one.
inline bool IsRegularFile(const std::string& path) {
  struct stat st;
  return LookAt(path, true, st) && S_ISREG(st.st_mode);
}

// A regular file itself, not a link.
inline bool IsRegularEntry(const std::string& path) {
  struct stat st;
  return LookAt(path, false, st) && S_ISREG(st.st_mode);
}

// A folder, or a link to one.
inline bool IsDirectory(const std::string& path) {
  struct stat st;
  return LookAt(path, true, st) && S_ISDIR(st.st_mode);
}

// A regular file (or a link to one) this process may run: the very file
// looked at is the one asked about (as access(2) asks, by the real ids).
inline bool IsExecutableFile(const std::string& path) {
  struct stat st;
  kwio::KwFd entry;
  return LookAt(path, true, st, &entry) && S_ISREG(st.st_mode) &&
         kwfolder::MayAccessOpenFile(entry.get(), X_OK);
}

}  // namespace kwfs
