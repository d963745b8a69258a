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
// the folders it moved back where they were. A private folder left by a
// removal that was killed is removed by the next removal below the same root
// once it has not changed for kStalePrivateFolderSeconds.
#pragma once

#include <functional>
#include <string>

#include "platform/CTqError.h"

namespace kwremove {

// Prefix of the private folders of removals in progress.
constexpr const char* kPrivateFolderPrefix = ".kwremoving-";
// Age after which a private folder is taken for the leftover of a removal
// that was killed (a removal in progress changes it with every folder).
constexpr int kStalePrivateFolderSeconds = 3600;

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

// Removes everything below the folder name of the open folder parentFd and,
// with removeSelf, the folder itself. homeFd is the handle of the root the
// folder lies below (on the same file system), where the private folder is
// made; path names the folder in notes. Returns true when everything below
// the folder went (a folder left by kFolderLeft does not count), false after
// a stopping event or when the folder could not be opened (errno set; ENOENT
// when it is not there, ENOTDIR when it is no folder).
bool RemoveFolder(int homeFd, int parentFd, const std::string& name, const std::string& path,
                  bool removeSelf, const Note& note);

// Removes the entry name of the open folder dirFd, and all a folder there
// holds, as RemoveFolder does with dirFd as the home of its private folder,
// except that a failure does not stop the removal of the rest: the first
// one is returned (a missing entry is no failure; path names the entry).
CTqError RemoveTreeAt(int dirFd, const char* name, const std::string& path);

// Removes the private folders below homeFd that a killed removal left (those
// unchanged for ageSeconds). Returns how many went.
size_t RemoveStalePrivateFolders(int homeFd, int ageSeconds = kStalePrivateFolderSeconds);

}  // namespace kwremove
