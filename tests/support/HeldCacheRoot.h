// A cache root held in a test as the download job holds it: reached once
// where its name arrives (kwhost::HoldRootFromOutside, made when missing
// with make) and held as a root of its own, to be lent to the verbs and
// objects that work below a held root (CacheRootHold, the media access, the
// data manager's software cache root).
#pragma once

#include <memory>
#include <string>

#include "platform/CTqError.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"

namespace kwtest {

struct HeldCacheRoot {
  HeldCacheRoot() : folder(std::make_shared<kwfolder::Folder>()) {}  // none held
  explicit HeldCacheRoot(const std::string& root, bool make = false)
      : folder(std::make_shared<kwfolder::Folder>()) {
    error = kwhost::HoldRootFromOutside(root, make ? kwfolder::kMake : kwfolder::kNone, *folder);
  }
  bool Held() const { return folder->IsOpen(); }
  // The folder, as the verbs below a held root take it.
  const kwfolder::Folder& operator*() const { return *folder; }

  std::shared_ptr<kwfolder::Folder> folder;  // shared, as the media access keeps it
  CTqError error;                            // what the hold met
};

}  // namespace kwtest
