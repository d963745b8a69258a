// The walk of a folder of the local cache from its handle, with the contract
// of CTqDirectory::Walk.
#include "nPatchDownload/CacheFolderWalk.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace nPatchDownload {

CTqError WalkOpenFolder(const kwfolder::Folder& folder, const std::string& path, int depth,
                        void* context, CTqWalkCallback callback, const WalkObserver& observe,
                        IPatchEvent* events, const char* tag) {
  // The paths of the folders the walk is in, from folder down.
  std::vector<std::string> folders{path};
  // Whether the entries of each folder the walk is in were found searchable:
  // the kinds come from the listings, so a folder whose entries cannot be
  // looked up fails at its first entry as a look at it would.
  std::vector<bool> searchable{false};
  CTqError stopped;
  kwtree::Visitor visitor;
  visitor.levelLimit = kwtree::kMaxPathWalkDepth;
  visitor.kindsFromListing = true;
  visitor.enter = [&](const kwtree::Entry& e) {
    folders.resize(e.level + 1);
    searchable.resize(e.level + 1);
    const bool isFolder = S_ISDIR(e.st.st_mode);
    if (!isFolder && !searchable.back()) {
      if (!e.folder.Searchable()) {
        stopped = CTqError::FromErrno(EACCES, e.path);
        return kwtree::Next::kStop;
      }
      searchable.back() = true;
    }
    if (observe) observe(e);
    if (S_ISLNK(e.st.st_mode)) return kwtree::Next::kGoOn;
    stopped = callback(folders.back().c_str(), e.name, isFolder, context);
    if (stopped.IsError()) return kwtree::Next::kStop;
    if (isFolder && depth >= 0 && e.level >= depth) return kwtree::Next::kSkip;
    if (isFolder) {
      folders.push_back(e.path);
      searchable.push_back(false);
    }
    return kwtree::Next::kGoOn;
  };
  visitor.failed = [&](const kwtree::Entry& e, int err) {
    if (e.failure == kwtree::Failure::kOpen && err == ENOENT) return kwtree::Next::kGoOn;
    if (e.failure == kwtree::Failure::kTooDeep && events != nullptr)
      events->Debug(tag, "%s", kwtree::TooDeepLine(e.path).c_str());
    return kwtree::Next::kStop;
  };
  return kwtree::Walk(folder, path, visitor, &stopped);
}

CTqError WalkCacheFolder(const CacheFolder& folder, int depth, void* context,
                         CTqWalkCallback callback, IPatchEvent& events, const char* tag) {
  if (!folder.IsOpen()) return CTqError::FromErrno(folder.Error(), folder.Path());
  return WalkOpenFolder(folder.Get(), folder.Path(), depth, context, callback, nullptr, &events,
                        tag);
}

}  // namespace nPatchDownload
