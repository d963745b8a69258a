// What stands at a path: one test per rule, shared by every layer.
//
// The "Entry" forms look at the path's own entry (a link is a link, never
// its target); the others follow links, as stat(2) does. None of them keeps
// a descriptor or state; a path that cannot be looked at (missing, no search
// right on a parent, too long) answers false.
//
// Header-only, so that the platform's small programs can use it too.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kwfs {

// Something stands at the path, or behind the link that stands there.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Something stands at the path, a dangling link included.
inline bool EntryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A regular file, or a link to one.
inline bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A regular file itself, not a link.
inline bool IsRegularEntry(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A folder, or a link to one.
inline bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A regular file (or a link to one) this process may run.
inline bool IsExecutableFile(const std::string& path) {
  return IsRegularFile(path) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace kwfs
