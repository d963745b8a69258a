// A folder tree walked depth first without recursion and with a bounded
// number of open descriptors, whatever the tree's depth; the removal of a
// tree built on it; and the depth to which walks that name entries by path
// go before they refuse a tree.
//
// The walk holds one descriptor for the folder it is in (two while it steps
// into a sub-folder or back out of one, three while it lists a folder) beside
// the caller's root handle. It climbs back through "..", and goes on only
// when ".." is the very folder it came from (same device and inode); a folder
// moved away during the walk ends it with ESTALE rather than lead it outside
// the tree. Entries are looked at without following links: a link is
// reported as the link and never entered. The thread's stack does not grow
// with the depth; the walk's memory grows with the entries still to visit.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "platform/CTqError.h"

namespace kwtree {

// Walks that name the entries they find by path (to copy, list or check
// them) refuse a tree deeper than this many levels below the walked folder,
// before they change anything. No path of the platform is that deep.
constexpr int kMaxPathWalkDepth = 256;

struct Entry {
  int dirFd;                // the open folder that holds the entry
  const char* name;         // the entry's name in that folder
  const std::string& path;  // the root's path and the names below it (log lines only)
  const struct stat& st;    // the entry's own status: a link is described as the link
  int level;                // 0 for the entries of the root folder
};

enum class Next {
  kGoOn,  // go on (a folder: enter it)
  kSkip,  // a folder: do not enter it (no leave for it); otherwise as kGoOn
  kStop,  // end the walk; Walk returns the error the visitor set, or success
};

struct Visitor {
  // Each entry in turn, a folder before its contents. Null: kGoOn.
  std::function<Next(const Entry&)> enter;
  // A folder once its contents are done; dirFd is its parent, open. Null: kGoOn.
  std::function<Next(const Entry&)> leave;
  // An entry that could not be looked at (its st all zero), or a folder that
  // could not be opened or listed (err its errno): kGoOn passes over it (no
  // leave for it), kStop ends the walk with that error. Null: kStop.
  std::function<Next(const Entry&, int err)> failed;
};

// Walks the tree below the open folder rootFd (rootPath names it in paths).
// Returns success, the error of an entry the visitor gave up on, ESTALE when
// a folder moved during the walk, or the error a visitor left in *stopError
// when it returned kStop (success when none). After a failure of the walk
// itself errno holds its error.
CTqError Walk(int rootFd, const std::string& rootPath, const Visitor& visitor,
              CTqError* stopError = nullptr);

// The depth of the tree below the open folder rootFd: 0 when it holds no
// folder, 1 when its folders hold none, ... Counting stops above limit
// (the result is then limit + 1). Links are not entered.
CTqError TreeDepth(int rootFd, const std::string& rootPath, int limit, int& depth);

// Removes the entry name of the open folder dirFd, and all a folder there
// holds, without following links. A failure does not stop the removal of the
// rest; the first one is returned (a missing entry is no failure).
CTqError RemoveTree(int dirFd, const char* name, const std::string& path);

}  // namespace kwtree
