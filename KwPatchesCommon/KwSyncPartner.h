// LocalAndRemClientDetails: the two ends of one operation that brings a
// remote software cache or a client into step with a source cache, and what
// the steps of that operation hand on to each other.
//
// The source end runs the operation and holds the source cache; the remote
// end is the remote cache (an update agent) or the client that receives
// files. A request handler builds one record per operation (the builders
// below), fills it before the first step and passes its address to the sync
// engine; the record lives on the handler's stack, is never copied and never
// shared between threads. It owns its texts and m_curVersion; the two
// pointers borrow the request's appliance list and the install sync's
// version, which outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/CTqError.h"
#include "platform/FullVersion.h"
#include "platform/KwFolder.h"
#include "platform/KwMessages.h"

class LocalAndRemClientDetails {
 public:
  LocalAndRemClientDetails();
  // The eight texts in this order: local host name (mangled), local client
  // name, local cache path, the two further texts of the source cache's
  // description, remote client name, the two transfer texts. The remote
  // host name, cache path, release, OS ids and client id come from remote.
  LocalAndRemClientDetails(uint64_t jobId, std::string localHostName, std::string localClientName,
                           std::string localCachePath, std::string localCacheText1,
                           std::string localCacheText2, std::string remoteClientName,
                           std::string xferText1, std::string xferText2,
                           const UpdatePatches::RemClientInfo* remote, bool cacheReaderFlag);
  ~LocalAndRemClientDetails() = default;

  LocalAndRemClientDetails(const LocalAndRemClientDetails&) = delete;
  LocalAndRemClientDetails& operator=(const LocalAndRemClientDetails&) = delete;

  uint64_t m_jobId;
  std::string m_localHostName;
  std::string m_localClientName;
  std::string m_localCachePath;
  std::string m_localCacheText1;
  std::string m_localCacheText2;
  std::string m_localAddlSyncPath;
  std::string m_spareText1;
  std::string m_remoteHostName;
  std::string m_remoteClientName;
  std::string m_remoteCachePath;
  std::string m_xferText1;
  std::string m_xferText2;
  std::string m_remoteAddlSyncPath;
  std::string m_spareText2;
  std::string m_spareText3;
  int32_t m_clientId;
  int32_t m_remoteOSId;  // OS of the remote machine: decides the path form there
  int32_t m_releaseId;   // release of the side being brought into step
  int32_t m_osId;        // OS of that side
  bool m_addlSyncEnabled;
  FullVersion* m_targetVersion;  // borrowed; set by the install sync only
  bool m_cacheReaderFlag;
  UpdatePatches::KWApplianceOSInfoList* m_applianceOSList;  // borrowed
  FullVersion m_curVersion;
  int32_t m_curOSId;  // -2 while additional-sync files go, -1 when there are none
  bool m_baselineRequest;
  bool m_updateInstall;
  // The source cache m_localCachePath names, held where the record is built
  // (HoldLocalCache): what an operation looks up in the source cache is
  // reached below this folder, never from the path again. Not open when the
  // source cache could not be reached there.
  kwfolder::Folder m_localCache;

  // Takes hold of the source cache m_localCachePath names (the path the
  // request's description gave), here, once, from the configured root it
  // lies below; the error of the reach (nothing held then).
  CTqError HoldLocalCache();
};

// The client name of a mangled host name "<host>*<client>[*n*n]" (a name
// without "*" is its own client name).
std::string ClientNameOfMangledName(const std::string& mangledName);

// The record of a cache operation (6: sync a remote cache, 8: compute its
// baseline). Null, with the reason in why, when the request lacks the remote
// client or the source cache's description.
std::unique_ptr<LocalAndRemClientDetails> BuildSyncPartnerForCacheOp(
    const UpdatePatches::CacheOpReq& request, std::string* why);
// The record of the install sync before a package install; ownHostName is
// the worker's own (mangled) host name.
std::unique_ptr<LocalAndRemClientDetails> BuildSyncPartnerForInstall(
    const UpdatePatches::PerformOperationOnRemoteClient& request, const std::string& ownHostName,
    std::string* why);
