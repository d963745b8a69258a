// The walk the download job's clean-ups, housekeeping and root-file
// discovery run over a folder of the local cache: CTqDirectory::Walk's
// contract (a callback for each entry, by parent path and name) on the
// library's one walk, from the handle of the folder reached below the cache
// root rather than from its path.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "installcommon/CacheFolder.h"
#include "installcommon/IPatchEvent.h"
#include "platform/CTqError.h"
#include "platform/CTqFile.h"
#include "platform/KwTreeWalk.h"

namespace nPatchDownload {

// Told of every entry the walk meets (links included), before the callback.
using WalkObserver = std::function<void(const kwtree::Entry&)>;

// CTqDirectory::Walk(path, context, depth, true, callback) from the open
// folder (path names it): links are neither followed nor reported, a
// folder is reported before what it holds, an entry gone meanwhile is
// skipped; the first error (a folder that cannot be opened or listed, an
// entry that cannot be looked at, a folder kwtree::kMaxPathWalkDepth levels
// below folder, named with its line to events under tag when given) or
// callback error ends the walk.
CTqError WalkOpenFolder(const kwfolder::Folder& folder, const std::string& path, int depth,
                        void* context, CTqWalkCallback callback,
                        const WalkObserver& observe = nullptr, IPatchEvent* events = nullptr,
                        const char* tag = nullptr);

// The same from a folder reached below the cache root; the folder's error
// when it was not reached.
CTqError WalkCacheFolder(const CacheFolder& folder, int depth, void* context,
                         CTqWalkCallback callback, IPatchEvent& events, const char* tag);

}  // namespace nPatchDownload
