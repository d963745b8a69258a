// A folder tree walked depth first without recursion and with a bounded
// number of open descriptors, whatever the tree's depth; the removal of a
// tree built on it; and the depth to which walks that name entries by path
// go before they refuse a tree.
//
// Beside the caller's root handle the walk holds the handles of the deepest
// kHeldFolders folders it is in (one more while it opens a sub-folder), and
// lists a folder through its own handle. It climbs back to the handle it
// holds of the folder above; only in a chain deeper than that does it open
// ".." again, and goes on only when ".." is the very folder it came from
// (same device and inode). A folder the walk comes back to, or opens a
// sub-folder in, must still stand where the walk came down: its ".." and
// that of each folder the walk holds above it must be the folder above. A
// folder moved out of the tree while the walk is below it thus ends the walk
// with ESTALE before the walk works in it, or in a held folder below it,
// again (above the handles held: when the walk comes back to it); between
// those steps the walk goes on with the entries of the folder it is in. The
// walk never climbs into a folder outside the tree. When the process may
// open no more descriptors, the walk lets go of the shallower handles and
// goes on. Entries are looked at without following links: a link is
// reported as the link and never entered. The thread's stack does not grow
// with the depth; the walk's memory grows with the entries still to visit.
// A visitor may set a level limit: a folder deeper than it is not entered
// and is reported as too deep, with the one line every walk gives for it.
//
// Each entry comes with the folder that holds it as a kwfolder::Folder on
// the handle the walk holds (no open or look more): named by its path and
// lying below the root the walked folder lies below, so that its verbs
// follow a link that stays inside that root and refuse one leading out.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/CTqError.h"

namespace kwfolder {
class Folder;
}  // namespace kwfolder

namespace kwtree {

// The one depth rule of the library's walks: a walk that names the entries
// it finds by path (to copy, list, measure or check them) does not go into a
// folder more than this many levels below the walked folder; the walks that
// change a tree refuse such a tree whole before they change anything. No
// path of the platform is that deep. In a walk, the folders at level
// kMaxPathWalkDepth (the entries kMaxPathWalkDepth folders down) are the
// first ones too deep.
constexpr int kMaxPathWalkDepth = 256;

// The most handles of folders below the root a walk holds at once (beside
// the one it opens); a chain deeper than this is climbed through "..".
constexpr int kHeldFolders = 8;

// The one line that names a folder too deep to walk (for a log or an error
// text): "Folder [<folder>] is more than [256] levels deep, not walking it".
std::string TooDeepLine(const std::string& folder);

// What went wrong with an entry a visitor's failed is told of.
enum class Failure {
  kNone,     // (enter and leave)
  kLook,     // the entry could not be looked at (its st all zero)
  kOpen,     // a folder could not be opened (or another one took its place: ESTALE)
  kList,     // a folder was opened but could not be listed
  kTooDeep,  // a folder at the visitor's level limit or below (err ELOOP), not opened
};

struct Entry {
  int dirFd;  // the open folder that holds the entry
  // The same folder for the verbs of the folder layer: named by the walked
  // folder's Path() and the names below it, below the walked folder's root
  // (valid during the call only; Child("") gives a handle of one's own).
  const kwfolder::Folder& folder;
  const char* name;                  // the entry's name in that folder
  const std::string& path;           // the root's path and the names below it (log lines only)
  const struct stat& st;             // the entry's own status: a link is described as the link
  int level;                         // 0 for the entries of the root folder
  Failure failure = Failure::kNone;  // for failed: what went wrong
};

enum class Next {
  kGoOn,  // go on (a folder: enter it)
  kSkip,  // a folder: do not enter it (no leave for it); otherwise as kGoOn
  kStop,  // end the walk; Walk returns the error the visitor set, or success
  // Pass over the rest of the folder that holds the entry: its entries not
  // yet visited are not visited, and the walk goes on with its leave (in the
  // root folder: the walk ends with success). From enter, a folder entry is
  // not entered.
  kLeaveFolder,
};

// A folder's listing as the walk read it, before any of its entries is
// visited (a visitor's listed): each name with its length and the kind the
// listing gives (DT_UNKNOWN when it gives none), and the level of the
// entries. Valid during the call only.
class Listing {
 public:
  Listing(const char* names, size_t namesSize, const uint32_t* starts, const unsigned char* kinds,
          size_t count, int level)
      : m_names(names),
        m_namesSize(namesSize),
        m_starts(starts),
        m_kinds(kinds),
        m_count(count),
        m_level(level) {}
  size_t Count() const { return m_count; }
  const char* NameAt(size_t i) const { return m_names + m_starts[i]; }
  size_t LengthAt(size_t i) const {
    return (i + 1 < m_count ? m_starts[i + 1] : m_namesSize) - m_starts[i] - 1;
  }
  unsigned char KindAt(size_t i) const { return m_kinds[i]; }
  int Level() const { return m_level; }

 private:
  const char* m_names;
  size_t m_namesSize;
  const uint32_t* m_starts;
  const unsigned char* m_kinds;
  size_t m_count;
  int m_level;
};

struct Visitor {
  // A folder's listing, once it is read and before its entries are visited
  // (the walked folder's and each folder the walk enters): kStop ends the
  // walk as enter's does; anything else goes on. Null: kGoOn.
  std::function<Next(const Listing&)> listed;
  // Each entry in turn, a folder before its contents. Null: kGoOn.
  std::function<Next(const Entry&)> enter;
  // A folder once its contents are done; dirFd is its parent, open. Null: kGoOn.
  std::function<Next(const Entry&)> leave;
  // An entry that could not be looked at (its st all zero), or a folder that
  // could not be opened or listed (err its errno): kGoOn passes over it (no
  // leave for it), kStop ends the walk with that error. Null: kStop.
  std::function<Next(const Entry&, int err)> failed;
  // Folders at this level or deeper are not entered (nor given to enter):
  // failed is told of each with Failure::kTooDeep and ELOOP. -1: no limit.
  // kMaxPathWalkDepth is the library's one limit for walks by path.
  int levelLimit = -1;
  // For visitors that need only the kinds of the entries: an entry whose
  // kind the folder's listing gives and that is no folder is reported with
  // only that kind in st.st_mode (the rest of st zero), without looking at
  // it; a folder, and an entry whose kind the listing does not give, is
  // looked at as always. A link is still reported as the link.
  bool kindsFromListing = false;
  // A folder whose listing fails after it gave some entries: with this set,
  // those entries are visited first and the failure is told after them, as
  // a listing read entry by entry meets it (failed, with Failure::kList, in
  // place of leave; for the root folder the walk then ends with the
  // listing's error). Without it such a folder is told as not listed, none
  // of its entries visited.
  bool visitWhatWasListed = false;
};

// Walks the tree below the folder root, reached by the folder layer
// (rootPath names it in the entries' paths). Returns success, the error of
// an entry the visitor gave up on, ESTALE when a folder moved during the
// walk, or the error a visitor left in *stopError when it returned kStop
// (success when none). After a failure of the walk itself errno holds its
// error. The entries' folders lie below root's root.
CTqError Walk(const kwfolder::Folder& root, const std::string& rootPath, const Visitor& visitor,
              CTqError* stopError = nullptr);

// The same below the open folder rootFd, for a caller that holds a handle
// only (one another layer or process gave it): the entries' folders lie
// below rootFd's folder taken as a root of its own, as Folder::View takes
// it, on rootFd itself (no descriptor more while the walk runs).
CTqError Walk(int rootFd, const std::string& rootPath, const Visitor& visitor,
              CTqError* stopError = nullptr);

// The depth of the tree below the open folder rootFd: 0 when it holds no
// folder, 1 when its folders hold none, ... Counting stops above limit
// (the result is then limit + 1). Links are not entered. A folder that
// cannot be opened or listed is passed over (the walk that does the work
// meets it and says so): only a root that cannot be read fails.
CTqError TreeDepth(int rootFd, const std::string& rootPath, int limit, int& depth);

// The path of the folder that holds the entry (the one dirFd is open on):
// the entry's path without its name and the separator before it ("/" for an
// entry right below "/").
std::string HolderPath(const Entry& entry);

}  // namespace kwtree

namespace kwtreetest {

// Test hook: the listing of every folder of this name (below a walked root)
// fails with err after the folder was opened, as a broken file system's
// would. err 0 clears it.
void FailListingOf(const std::string& name, int err);

// The errno that hook gives the listing of a folder of this name (0: none),
// for the removals that list folders without the walk.
int ListingFaultOf(const std::string& name);

// Test hook, set only by a call of a test program (nothing outside the
// process turns it on, as FailListingOf above): the listing of every folder of this name (the last
// component of its path; a walked root too) gives count entries and then fails with err, as a file
// system that breaks part-way would. The walk and kwfolder::Folder::List
// obey it. err 0 clears it.
void FailListingAfter(const std::string& name, size_t count, int err);

// The errno that hook gives a listing of the folder path (or name) once it
// has given `given` entries (0: it goes on).
int ListingFaultAfter(const std::string& path, size_t given);

}  // namespace kwtreetest
