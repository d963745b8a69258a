// The software-cache reader object: construction, flags, the package
// platform map, the reduced-media registry switch, release build numbers and
// the check of relative names read from install maps, the held cache root
// and the reach below it, and the line of a
// refused link (leading out, or looping) met on the way to a folder.
#include "KwPatchesCommon/UpdateCache.h"

#include <atomic>
#include <cerrno>
#include <utility>

#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "common/KwOSTypes.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"

namespace {

// Set once the reduced-media registry switch has been logged in this process.
std::atomic<bool> bvLoggedOnce(false);

const char* const kUpdateFlagsSection = "UpdateFlags";
const char* const kAllowReducedUpdates = "nAllowReducedUpdates";

}  // namespace

KWUpdateCache::KWUpdateCache(uint64_t job, bool flag)
    : extraValue(0), jobId(job), logger(nullptr), fillVersionInfo(false) {
  doInit(flag);
}

KWUpdateCache::KWUpdateCache(uint64_t value, std::string text, uint64_t job, bool flag)
    : extraValue(value), extraText(text), jobId(job), logger(nullptr), fillVersionInfo(false) {
  doInit(flag);
}

KWUpdateCache::KWUpdateCache(uint64_t job, bool flag, kwfolder::Folder root)
    : extraValue(0),
      jobId(job),
      logger(nullptr),
      fillVersionInfo(false),
      cacheRoot(std::move(root)) {
  doInit(flag);
}

KWUpdateCache::~KWUpdateCache() {}

// An open root wins, then the remembered failure of the last attempt to take one, so every reach
// fails with that same error. EBADF with the path means that no root was taken at all. In both
// failure cases out and name stay untouched.
CTqError KWUpdateCache::ReachBelowCache(const std::string& path, kwfolder::Flags flags,
                                        kwfolder::Folder& out, std::string* name) const {
  if (cacheRoot.IsOpen()) return kwfolder::Reach(cacheRoot, path, flags, out, name);
  if (cacheRootError.IsError()) return cacheRootError;
  return CTqError::FromErrno(EBADF, path);
}

CTqError KWUpdateCache::TakeHoldOfCacheRoot(const std::string& root, RootTaken how) {
  // Dropped before the new attempt: ReachBelowCache prefers an open folder to an error, so an old
  // root left open would hide a failure here.
  cacheRoot = kwfolder::Folder();
  cacheRootError = how == RootTaken::kOfItsOwn
                       ? kwhost::HoldRootFromOutside(root, kwfolder::kNone, cacheRoot)
                       : kwhost::ReachFromOutside(root, kwfolder::kNone, cacheRoot);
  return cacheRootError;
}

// The result of the hold is not returned, so a caller has to judge success from the RootHold. The
// reference lives no longer than this reader.
const kwhost::RootHold& KWUpdateCache::SoftwareCacheRoot() {
  HoldCacheRootSetting(softwareCacheRoot);
  return softwareCacheRoot;
}

// m_given is fixed before the body takes anything, because the destructor relies on it to tell an
// outer road's root from one taken here. If the outer road holds only a failure, a root that is
// not the configured setting keeps the caller's text.
KWUpdateCache::RootOfRoad::RootOfRoad(KWUpdateCache& cache, std::string& root, RootTaken how)
    : m_cache(cache), m_given(cache.HoldsCacheRoot() || cache.cacheRootError.IsError()) {
  // A road within a road keeps the outer one's root (or its failure).
  if (cache.HoldsCacheRoot()) {
    root = cache.cacheRoot.Path();
  } else if (how == RootTaken::kCacheRootSetting) {
    CTqError error = HoldCacheRootSetting(cache.softwareCacheRoot);
    root = cache.softwareCacheRoot.named;
    kwfolder::Folder own;
    // The reader gets a Folder of its own, since HoldCacheRoot takes it by move and
    // softwareCacheRoot has to keep its folder for later roads.
    if (error.IsSuccess()) error = cache.softwareCacheRoot.folder.Child("", kwfolder::kNone, own);
    if (!m_given) cache.HoldCacheRoot(std::move(own), error);
  } else if (!m_given) {
    cache.TakeHoldOfCacheRoot(root, how);
  }
}

KWUpdateCache::RootOfRoad::~RootOfRoad() {
  if (!m_given) m_cache.HoldCacheRoot(kwfolder::Folder());
}

void KWUpdateCache::doInit(bool flag) {
  fillVersionInfo = flag;
}

// True only for a refused link; success and other errors leave lastRefusal and the count as they
// were, so callers can go on to handle those themselves.
bool KWUpdateCache::SayRefusal(const char* tag, const CTqError& error) {
  if (!IsRefusedLink(error)) return false;
  lastRefusal = error.AsString();
  ++refusalsSaid;
  logger.DebugJob(0, tag, static_cast<long long>(jobId), "%s", lastRefusal.c_str());
  return true;
}

// Appends without clearing, so a second call on the same map would list each number twice.
void KWUpdateCache::SetPackageOsTypes() {
  std::vector<int>& windows = packageOsTypes[PUSHUPD_OS_WINDOWS];
  windows.push_back(1);
  windows.push_back(2);
  windows.push_back(3);
  packageOsTypes[PUSHUPD_OS_UNIX].push_back(5);
}

bool KWUpdateCache::IsReducedSPAllowedInCache() {
  const unsigned long value =
      static_cast<unsigned long>(KWPlatformInfo().getSetting(kwsettings::nAllowReducedUpdates));
  if (value == 0) return false;
  // exchange hands back the old value, so just one thread logs, with the job id of whichever
  // reader came first. The answer itself does not depend on it.
  if (!bvLoggedOnce.exchange(true)) {
    logger.DebugJob(
        1, "IsReducedSPAllowedInCache", static_cast<long long>(jobId),
        "Registry hook [%s\\%s] is present to allow reduced servicepack/updates in cache (%lu)",
        kUpdateFlagsSection, kAllowReducedUpdates, value);
  }
  return true;
}

int GetBuildNumberFromReleaseVersion(int major) {
  switch (major) {
    case 9:
      return 84;
    case 10:
      return 116;
    case 11:
      return 80;
    default:
      return 0;
  }
}

// Id 15 gives release 10 and build 116; an id outside 14 to 16 gives build 0. The servicePack
// already read into version is kept.
void SetReleaseVersionBuildFromReleaseId(_SPVersion& version, int releaseId) {
  version.releaseNumber = releaseId - 5;
  version.buildNumber = GetBuildNumberFromReleaseVersion(version.releaseNumber);
}

bool IsSafeCacheRelativeName(const std::string& name) {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  // A drive letter ("C:...") makes a Windows path absolute.
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  // The bound includes size() so that "a/" ends with one empty part, which passes, as in "a//b".
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "." || part == "..") return false;
    for (char c : part) {
      // Where char is signed, bytes from 0x80 up would compare as negative and be refused as
      // control characters.
      unsigned char u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) return false;
    }
    start = end + 1;
  }
  return true;
}
