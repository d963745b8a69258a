// The sync-partner record and its builders.
#include "KwPatchesCommon/KwSyncPartner.h"

#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"

// The OS id in m_curOSId starts at -1, while the other ids start at 0. The second constructor
// delegates here, so whatever it does not set keeps these values.
LocalAndRemClientDetails::LocalAndRemClientDetails()
    : m_jobId(0),
      m_clientId(0),
      m_remoteOSId(0),
      m_releaseId(0),
      m_osId(0),
      m_addlSyncEnabled(false),
      m_targetVersion(nullptr),
      m_cacheReaderFlag(false),
      m_applianceOSList(nullptr),
      m_curOSId(-1),
      m_baselineRequest(false),
      m_updateInstall(false) {}

LocalAndRemClientDetails::LocalAndRemClientDetails(
    uint64_t jobId, std::string localHostName, std::string localClientName,
    std::string localCachePath, std::string localCacheText1, std::string localCacheText2,
    std::string remoteClientName, std::string xferText1, std::string xferText2,
    const UpdatePatches::RemClientInfo* remote, bool cacheReaderFlag)
    : LocalAndRemClientDetails() {
  m_jobId = jobId;
  m_localHostName = std::move(localHostName);
  m_localClientName = std::move(localClientName);
  m_localCachePath = std::move(localCachePath);
  m_localCacheText1 = std::move(localCacheText1);
  m_localCacheText2 = std::move(localCacheText2);
  m_remoteClientName = std::move(remoteClientName);
  m_xferText1 = std::move(xferText1);
  m_xferText2 = std::move(xferText2);
  // Without a remote description the remote host name and cache path stay empty and the ids stay
  // 0; the remote client name is still set, as it comes in as its own argument.
  if (remote != nullptr) {
    m_remoteHostName = remote->getMangledName();
    m_remoteCachePath = remote->getCachePath();
    m_releaseId = static_cast<int32_t>(remote->getReleaseId());
    m_osId = static_cast<int32_t>(remote->getOsId());
    // Two OS ids come from the same description: m_remoteOSId takes the path OS id, m_osId the
    // plain one. Mixing them up would compile without a word.
    m_remoteOSId = static_cast<int32_t>(remote->getPathOsId());
    m_clientId = static_cast<int32_t>(remote->getClientId());
  }
  m_cacheReaderFlag = cacheReaderFlag;
}

CTqError LocalAndRemClientDetails::HoldLocalCache() {
  // A cache held from an earlier call is closed first, so calling again replaces the hold.
  // m_localCachePath must be set by then, which is why the builders call this only after the
  // record is constructed.
  m_localCache.Close();
  return kwhost::ReachFromOutside(m_localCachePath, kwfolder::kNone, m_localCache);
}

std::string ClientNameOfMangledName(const std::string& mangledName) {
  std::string host, client;
  // DemangleHostName fills four outputs; the host and both numbers are dropped and only the client
  // name is used.
  int n1 = 0, n2 = 0;
  DemangleHostName(mangledName, host, client, n1, n2);
  return client;
}

namespace {

// The first source-cache description of a request's list, null when none.
const UpdatePatches::RemoteCacheInfo* FirstCacheInfo(const CNObjectList* list) {
  // The emptiness test comes before the access to element 0, so an empty list gives the same null
  // as a missing one.
  if (list == nullptr || list->empty()) return nullptr;
  return list->at<UpdatePatches::RemoteCacheInfo>(0);
}

template <class Request>
std::unique_ptr<LocalAndRemClientDetails> FromCacheInfo(const Request& request,
                                                        const CNObjectList* caches,
                                                        bool cacheReaderFlag, std::string* why) {
  const UpdatePatches::RemClientInfo* remote = request.getRemClientInfo();
  const UpdatePatches::RemoteCacheInfo* source = FirstCacheInfo(caches);
  // Both descriptions are required. If both are missing, the remote client is the one reported.
  // The reason is written only on failure and only when the caller passed a string for it.
  if (remote == nullptr || source == nullptr) {
    if (why)
      *why = remote == nullptr ? "the request names no remote client"
                               : "the request carries no source cache description";
    return nullptr;
  }
  // The host name is kept as it stands in the request and also serves to derive the local client
  // name.
  const std::string localHost = source->getCacheHostName();
  std::unique_ptr<LocalAndRemClientDetails> record(new LocalAndRemClientDetails(
      static_cast<uint64_t>(request.getOpJobId()), localHost, ClientNameOfMangledName(localHost),
      source->getCacheLocation(), source->getSpareText1(), source->getSpareText2(),
      ClientNameOfMangledName(remote->getMangledName()), std::string(), std::string(), remote,
      cacheReaderFlag));
  // The source cache the request describes, held here, once, for the
  // operation's steps.
  record->HoldLocalCache();
  return record;
}

}  // namespace

std::unique_ptr<LocalAndRemClientDetails> BuildSyncPartnerForCacheOp(
    const UpdatePatches::CacheOpReq& request, std::string* why) {
  std::unique_ptr<LocalAndRemClientDetails> record =
      FromCacheInfo(request, request.getRemoteCacheList(), request.getCacheReaderFlag() != 0, why);
  // A null record means that FromCacheInfo has already put the reason into why.
  if (!record) return record;
  // Not null here: FromCacheInfo builds a record only if this same list gave it a first
  // description.
  const UpdatePatches::RemoteCacheInfo* source = FirstCacheInfo(request.getRemoteCacheList());
  // The additional paths are copied only when the request enables that sync; otherwise they stay
  // empty and the flag stays false.
  if (request.getAdditionalSyncEnabled() != 0) {
    record->m_addlSyncEnabled = true;
    record->m_localAddlSyncPath = source->getMhAdditionalSyncPath();
    record->m_remoteAddlSyncPath = source->getRemoteAdditionalSyncPath();
  }
  record->m_applianceOSList = request.getApplianceOSInfoList();
  // Opcode 8 is the one value that marks the record as a baseline request.
  record->m_baselineRequest = request.getCacheOpcode() == 8;
  return record;
}

std::unique_ptr<LocalAndRemClientDetails> BuildSyncPartnerForInstall(
    const UpdatePatches::PerformOperationOnRemoteClient& request, const std::string& ownHostName,
    std::string* why) {
  const UpdatePatches::RemClientInfo* remote = request.getRemClientInfo();
  const UpdatePatches::RemClientInfo* source = request.getSourceClientInfo();
  if (remote == nullptr || source == nullptr) {
    if (why)
      *why = remote == nullptr ? "the request names no remote client"
                               : "the request names no source cache";
    return nullptr;
  }
  // The local host is the caller's own name, not one from the request; the source description
  // supplies only the cache path. Both cache texts stay empty, and the additional sync and
  // baseline flags keep their false defaults, unlike in BuildSyncPartnerForCacheOp.
  std::unique_ptr<LocalAndRemClientDetails> record(new LocalAndRemClientDetails(
      static_cast<uint64_t>(request.getJobId()), ownHostName, ClientNameOfMangledName(ownHostName),
      source->getCachePath(), std::string(), std::string(),
      ClientNameOfMangledName(remote->getMangledName()), std::string(), std::string(), remote,
      request.getCacheReaderFlag() != 0));
  // The source cache the request names, held here, once, for the install
  // sync's steps.
  record->HoldLocalCache();
  return record;
}
