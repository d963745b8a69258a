// The removal of a folder tree that never works in a folder that has left
// the tree it was asked to remove.
//
// The folder to remove is first moved into a private folder of the service
// ("<home>/.kwremoving-XXXXXX", mode 0700), and each sub-folder is moved
// there too before it is emptied; every folder the removal works in is then
// an entry of that private folder, reopened from its handle by name, and
// nobody else can move an entry into or out of it. A folder is never
// climbed back into through "..": a folder of the tree moved elsewhere, and
// whatever was put in its place, are never reached again. Entries are looked
// at without following links: a link is removed as the link.
//
// The home of the private folder is one of a few fixed places, so that the
// sweeps find every private folder: the root the folder was reached from,
// when the folder that holds it lies on the root's mount; else the top of
// the mount that holds it (another file system mounted below the root, say
// "KWMedia" on a disk of its own), found by climbing from the holder's
// handle through ".." while the mount stays the same (never through a link)
// and taken only when the root lies above it. Where neither fits, or the
// home cannot be written, no private folder is made.
//
// A folder that cannot be moved (no private folder, another file system
// below it, a sub-folder the service may not write) is emptied where it
// stands, reached from the nearest private or starting folder by name, each
// step checked to be the folder seen before. A removal that stops at an
// entry it cannot remove puts the folders it moved back where they were.
//
// A removal stays on the file system of the folder it works from: the
// folder it removes is judged from the folder it is reached from, and each
// entry from the folder it removes. One that is the top of another mount
// (another device, or a mount of its own of the same file system, as a bind
// mount is) is neither entered nor removed: the folder to remove itself is
// left whole (nothing moved, made or removed), an entry where it stands with
// the folders that hold it, and each is said (Event::kMountLeft,
// MountLeftLine); the removal fails with that line as its error's text. A
// sweep of leftovers keeps to it as well: a private folder that is itself
// a mount, and an entry of one that is, stay whole and are said.
//
// A removal holds a lock on its private folder (flock) while it runs. A
// private folder that no removal holds is the leftover of a removal that
// was killed: the next removal with the same home removes it, whatever its
// age, and the host service sweeps the homes of its roots once it listens
// (Places, SweepLeftovers). Only a leftover still empty and made in the last
// minute is left, since it may be one whose removal has not yet taken its
// lock.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/CTqError.h"
#include "platform/KwFd.h"

namespace kwremove {

// Prefix of the private folders of removals in progress.
constexpr const char* kPrivateFolderPrefix = ".kwremoving-";

// What a removal met on its way, for the caller's log lines.
enum class Event {
  kStatFailed,  // the status of an entry could not be read: the removal stops
  kOpenFailed,  // a sub-folder could not be opened: the removal stops
  kListFailed,  // a folder could not be listed: the removal stops
  kFileFailed,  // a file or link could not be removed: the removal stops
  kFolderLeft,  // an emptied folder could not be removed: the removal goes on
  kMountLeft,   // the top of another mount, left as it stands (EBUSY): the removal
                // fails, and goes on past it unless it stops at its first failure
};

// The line of a mount a removal left: "Leaving mount point [<path>] as it
// stands: a removal does not enter a file system mounted below the folder it
// removes; unmount it to remove what it holds".
std::string MountLeftLine(const std::string& mountPoint);

// Whether the entry name of the open folder dirFd (a link as the link) is
// the top of another mount than the open folder topFd: another device, or a
// mount of its own of the same file system (a bind mount), as a removal
// tells it. other gets the answer; false (errno set) when either cannot be
// looked at. A move of a tree (kwfolder::CopyTree) keeps to it as well.
bool IsOtherMount(int topFd, int dirFd, const char* name, bool& other);

// Whether a mount stands below the open folder fd: a mount point that
// /proc/self/mountinfo lists below the folder's path as the kernel names it.
// true as well when that cannot be told. A move that would rename a folder
// whole (kwfolder::CopyTree) enters it instead when it holds one, so that
// the mount stays where it stands.
bool HoldsAMount(int fd);

// path names the entry as it stood in the tree (the removed folder's path
// and the names below it); level is 0 for the entries of the removed folder,
// -1 for the folder itself.
using Note = std::function<void(Event event, const std::string& path, int level, int err)>;

// How RemoveTree goes.
struct Options {
  // A failure does not stop the removal of the rest (the first one is
  // returned); without it the first failure ends the removal and the
  // folders moved aside go back where they stood.
  bool keepGoing = true;
  // Nothing on another mount than the one of the folder the removal is
  // reached from is entered or removed: the removed folder, when it is the
  // top of another mount, is left whole; each such entry below it is left,
  // with the folders that hold it; each is told (Event::kMountLeft, level
  // -1 for the folder itself). Every removal of the library keeps it.
  bool oneFileSystem = true;
  // The folder itself goes too; without it, it is emptied and stays.
  bool removeSelf = true;
  // Told of what the removal meets (may be empty).
  Note note;
};

// Removes the folder name of the open folder parentFd with all it holds.
// rootFd is the handle of the root parentFd was reached from: the private
// folder is made there or at the top of parentFd's mount (see above); path
// names the folder in notes and errors. Success, or the first failure
// (ENOTDIR when name is no folder, ENOENT when it is not there; a mount
// left, the folder itself or one below it: EBUSY, its text MountLeftLine).
CTqError RemoveTree(int rootFd, int parentFd, const std::string& name, const std::string& path,
                    const Options& options);

// A place where removals below a root make their private folders.
struct Place {
  kwio::KwFd fd;
  std::string path;
};

// Adds to places those of the open root rootFd (named path): the root
// itself, then the top of each file system mounted below it (the mounts
// /proc/self/mountinfo lists below the root's path as the kernel names it),
// each reached from the root's handle one component at a time, never
// through a link, and taken only when it is the top of a mount. A folder
// already in places is not added again; a mount outside the root is never
// a place.
void AddPlaces(int rootFd, const std::string& path, std::vector<Place>& places);

// True when the folder homeFd holds a folder named with kPrivateFolderPrefix.
bool HoldsPrivateFolders(int homeFd);

// Removes the private folders of homeFd that no removal holds (see above).
// Returns how many went. With stop given, the sweep ends at its next entry
// once *stop is true: what it had not removed stays, in private folders, for
// the next sweep. note is told of what the sweep meets, its paths relative to
// homeFd (a private folder holding a mount, or that is one, stays with the
// mount and is not counted).
size_t SweepLeftovers(int homeFd, const std::atomic<bool>* stop = nullptr,
                      const Note& note = Note());

}  // namespace kwremove
