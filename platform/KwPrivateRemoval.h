// The removal of a folder tree that never works in a folder that has left
// the tree it was asked to remove.
//
// The folder to remove is first moved into a private folder of the service
// ("<home>/.kwremoving-XXXXXX", mode 0700, made from the handle of the root
// it lies below), and each sub-folder is moved there too before it is
// emptied; every folder the removal works in is then an entry of that
// private folder, reopened from its handle by name, and nobody else can move
// an entry into or out of it. A folder is never climbed back into through
// "..": a folder of the tree moved elsewhere, and whatever was put in its
// place, are never reached again. Entries are looked at without following
// links: a link is removed as the link.
//
// A folder that cannot be moved (another file system below it, a sub-folder
// the service may not write) is emptied where it stands, reached from the
// nearest private or starting folder by name, each step checked to be the
// folder seen before. A removal that stops at an entry it cannot remove puts
// the folders it moved back where they were.
//
// A removal holds a lock on its private folder (flock) while it runs. A
// private folder that no removal holds is the leftover of a removal that
// was killed: the next removal with the same home removes it, whatever its
// age, and the host service sweeps its roots at the start (SweepLeftovers).
// Only a leftover still empty and made in the last minute is left, since
// it may be one whose removal has not yet taken its lock.
#pragma once

#include <functional>
#include <string>

#include "platform/CTqError.h"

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
};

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
  // Nothing on another file system than the removed folder's is entered or
  // removed (a folder that holds such an entry stays).
  bool oneFileSystem = false;
  // The folder itself goes too; without it, it is emptied and stays.
  bool removeSelf = true;
  // Told of what the removal meets (may be empty).
  Note note;
};

// Removes the folder name of the open folder parentFd with all it holds.
// homeFd is the handle of a folder on the same file system where the
// private folder is made (the root it lies below); path names the folder in
// notes and errors. Success, or the first failure (ENOTDIR when name is no
// folder, ENOENT when it is not there).
CTqError RemoveTree(int homeFd, int parentFd, const std::string& name, const std::string& path,
                    const Options& options);

// Removes the private folders of homeFd that no removal holds (see above).
// Returns how many went.
size_t SweepLeftovers(int homeFd);

}  // namespace kwremove
