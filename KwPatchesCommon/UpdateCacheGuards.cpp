// Guards of the software-cache reader for paths and names from outside.
#include "KwPatchesCommon/UpdateCacheGuards.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <regex>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "common/KwCacheNaming.h"
#include "common/KwPatchNames.h"
#include "platform/KwFd.h"
#include "platform/KwHost.h"
#include "platform/KwTreeWalk.h"
#include "platform/KwSafePath.h"

std::string GetSoftwareCacheRoot() {
  return kwhost::SoftwareCacheRoot();
}

CTqError HoldCacheRootSetting(kwhost::RootHold& out) {
  const std::string root = GetSoftwareCacheRoot();
  if (out.folder && root == out.named) return CTqError();
  return kwhost::HoldNamedRoot(root, out);
}

bool IsPathUnderHeldRoot(const kwhost::RootHold& held, const std::string& path,
                         kwhost::Turned& turned, std::string* why) {
  const std::string& root = held.named;
  if (root.empty() || root[0] != '/') {
    if (why) *why = "the cache root [" + root + "] is not an absolute path";
    return false;
  }
  if (path.empty() || path[0] != '/') {
    // A relative path would be read relative to the working folder.
    if (why) *why = "path [" + path + "] is not an absolute path";
    return false;
  }
  std::string error;
  if (!kwhost::TurnBelowRoot(held, path, turned, &error)) {
    if (why) *why = error.empty() ? "path [" + path + "] is not under [" + root + "]" : error;
    return false;
  }
  return true;
}

CTqError ReachTurned(const kwhost::Turned& turned, kwfolder::Flags flags, kwfolder::Folder& out) {
  if (!turned.root) return CTqError::FromErrno(ENOENT, turned.resolved);
  if (turned.relative.empty()) return turned.root.Child("", flags, out);
  return kwfolder::Reach(turned.root, turned.relative, flags, out);
}

CTqError HoldTurnedAsRoot(const kwhost::Turned& turned, kwfolder::Flags flags,
                          kwfolder::Folder& held) {
  kwfolder::Folder reached;
  const CTqError error = ReachTurned(turned, flags, reached);
  if (error.IsError()) return error;
  // Seen as a root of its own by its name; the held handle is reached from
  // it (no lookup by name).
  const kwfolder::Folder own = kwfolder::Folder::View(reached.Fd(), reached.Path());
  return own.Child("", kwfolder::kNone, held);
}

bool IsFeatureReleaseFolderName(const std::string& name) {
  static const std::regex pattern("^SP[0-9]+_[0-9]+_R[0-9]+$", std::regex::ECMAScript);
  if (name.size() > 64) return false;
  return std::regex_match(name, pattern);
}

bool NamesFeatureReleaseFolder(const _SPVersion& version) {
  return version.servicePack != 0 && version.transactionId != 0 && version.revision != 0;
}

bool IsSafeInventoryUpdateName(const std::string& name) {
  if (!kwsafe::IsSafeName(name)) return false;
  return isUpdateFileStrValid(name.c_str(), UPDATETYPE_UPDATE, UPDATE_FILE_LOC_LOCAL);
}

bool IsMissingFolder(const CTqError& error) {
  const int err = kwfolder::Errno(error);
  return error.IsError() && (err == ENOENT || err == ENOTDIR);
}

bool IsRefusedLink(const CTqError& error) {
  return kwfolder::IsRefusal(error) || (error.IsError() && kwfolder::Errno(error) == ELOOP);
}

bool HighestFeatureRelease(const kwfolder::Folder& folder, _SPVersion& highest) {
  // Only a whole listing answers: one that fails part-way leaves highest as
  // it was.
  _SPVersion listed;
  if (HighestSPIn(folder, listed).IsError()) return false;
  highest = listed;
  return true;
}

std::vector<std::string> FoldersIn(const kwfolder::Folder& folder, CTqError* listing) {
  std::vector<std::string> names, folders;
  const CTqError listed = folder.List(names);
  if (listing != nullptr) *listing = listed;
  for (const std::string& name : names) {
    struct stat st;
    if (folder.Look(name, st).IsSuccess() && S_ISDIR(st.st_mode)) folders.push_back(name);
  }
  return folders;
}

// True when something below the reached folder holds at least one byte. The
// look goes as deep as a walk by path goes: a folder deeper is named with its
// line and passed over, so that what the rest holds is still answered; a
// folder that cannot be read ends the look (what it found so far stands).
bool FolderHoldsAByte(EvEvent& logger, long long job, const char* tag,
                      const kwfolder::Folder& folder) {
  bool found = false;
  kwtree::Visitor visitor;
  visitor.levelLimit = kwtree::kMaxPathWalkDepth;
  visitor.enter = [&found](const kwtree::Entry& e) {
    // A link counts its own size; it is never followed.
    found = !S_ISDIR(e.st.st_mode) && e.st.st_size != 0;
    return found ? kwtree::Next::kStop : kwtree::Next::kGoOn;
  };
  visitor.failed = [&](const kwtree::Entry& e, int) {
    if (e.failure != kwtree::Failure::kTooDeep) return kwtree::Next::kStop;
    logger.DebugJob(0, tag, job, "%s", kwtree::TooDeepLine(e.path).c_str());
    return kwtree::Next::kSkip;
  };
  kwtree::Walk(folder, folder.Path(), visitor);
  return found;
}

CTqError LookThrough(const kwfolder::Folder& folder, const std::string& relative, struct stat& st) {
  kwfolder::Folder reached;
  CTqError error = folder.Child(relative, kwfolder::kNone, reached);
  if (error.IsSuccess())
    return ::fstat(reached.Fd(), &st) == 0 ? CTqError() : CTqError::FromErrno(errno, relative);
  if (kwfolder::Errno(error) != ENOTDIR) return error;
  kwio::KwFd file;
  error = folder.OpenFile(relative, O_RDONLY | O_NONBLOCK, file);
  if (error.IsSuccess() && ::fstat(file.get(), &st) != 0)
    error = CTqError::FromErrno(errno, relative);
  return error;
}

CTqError LookFollowing(const kwfolder::Folder& folder, const std::string& name, struct stat& st) {
  CTqError error = folder.Look(name, st);
  if (error.IsSuccess() && S_ISLNK(st.st_mode)) error = LookThrough(folder, name, st);
  return error;
}

CTqError ListWithStatus(const KWUpdateCache& cache, const std::string& path, bool hidden,
                        std::vector<ListedEntry>& entries, bool* listingFailed, bool unlooked) {
  kwfolder::Folder folder;
  if (listingFailed) *listingFailed = false;
  CTqError error = cache.ReachBelowCache(path, kwfolder::kNone, folder);
  if (error.IsError()) return error;
  error = ListWithStatus(folder, hidden, entries, unlooked);
  if (error.IsError() && listingFailed) *listingFailed = true;
  return error;
}

CTqError ListWithStatus(const kwfolder::Folder& folder, bool hidden,
                        std::vector<ListedEntry>& entries, bool unlooked) {
  std::vector<std::string> names;
  // A listing that fails part-way still gives what it read before.
  const CTqError error = folder.List(names);
  for (const std::string& name : names) {
    if (!hidden && name[0] == '.') continue;
    ListedEntry entry{name, {}, true, CTqError()};
    const CTqError looked = folder.Look(name, entry.st);
    if (looked.IsError()) {
      if (!unlooked) continue;  // gone meanwhile
      entry.st = {};
      entry.through = false;
      entry.error = looked;
      entry.looked = false;
    }
    if (S_ISLNK(entry.st.st_mode)) {
      struct stat target;
      entry.error = LookThrough(folder, name, target);
      entry.through = entry.error.IsSuccess();
      if (entry.through) entry.st = target;
    }
    entries.push_back(entry);
  }
  return error;
}
