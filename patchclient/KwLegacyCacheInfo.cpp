// The worker object: the legacy cache-information requests. On a cache host
// it answers KWSP_GetRemoteCacheInfoReq (describe the cache, delete updates
// from it, read update descriptions, check feature releases); on any machine
// it asks the Mainhost for the properties and inventory of the cache that
// serves it.
//
// The session loop lets only the Mainhost or a source it vouches for send a
// cache-information request. A cache folder that is absent from the request
// or not there is answered as a failure; a deletion must name a folder in
// this host's software cache, and each update name must be one path
// component.
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/kwsRecords.h"

namespace {

const char kMHLibraryKey[] = "sLNPATCHUPDATESERVER";
const char kMHEntryKey[] = "sLPREMOTEUPDATEMSGHANDLER";
const char kDeleteFailure[] =
    "Failed to Delete Cache contents. Try again or Delete contents manually and proceed.";

enum CacheOpcode {
  kGetCacheInfo = 0,
  kDeleteFromCache = 2,
  kGetCacheINIInfo = 3,
  kCheckSPIntegrity = 4
};

// The cache folder a request names, turned once where the request arrives:
// whether it lies in this host's software cache (the gate,
// IsPathUnderHeldRoot below the cache root the worker holds), and why not.
struct CacheFolder {
  bool inCache = false;
  std::string why;
};

// Takes hold of the cache folder a request names, where it arrives, once: as
// the gate turned it below this host's software-cache root, which the worker
// holds (taken at its first gate: SoftwareCacheRoot), when
// it lies in that cache, else as a root of its own. The request's work is
// then done below the folder held, never at its name again (a folder put at
// the name meanwhile is not the one read or deleted from). True when a
// folder stands there: held, or named through a link that leads out of its
// root, which is refused with its line (the request is served, and its work
// fails as taking hold of the folder failed).
bool HoldCacheFolder(CKwPatchesUpdateDBClient& worker, KWUpdateCache& cache, const char* tag,
                     const std::string& cacheDir, CacheFolder& folder) {
  kwhost::Turned turned;
  folder.inCache = IsPathUnderHeldRoot(worker.SoftwareCacheRoot(), cacheDir, turned, &folder.why);
  CTqError held;
  if (folder.inCache) {
    kwfolder::Folder root;
    held = HoldTurnedAsRoot(turned, kwfolder::kNone, root);
    cache.HoldCacheRoot(std::move(root), held);
  } else {
    held = cache.TakeHoldOfCacheRoot(cacheDir);
  }
  return held.IsSuccess() || (kwfolder::IsRefusal(held) && cache.SayRefusal(tag, held));
}

// The opcodes a cache-information request is served for.
bool IsServedOpcode(int opcode) {
  return opcode == kGetCacheInfo || opcode == kDeleteFromCache || opcode == kGetCacheINIInfo ||
         opcode == kCheckSPIntegrity;
}

// Deletes the updates of a deletion request (work) from the cache folder it
// names (properties: the folder and the user to delete as), once the gate
// found the folder in this host's software cache (folder): as the super user
// below the folder the gate turned, else through the helper program as that
// user. True when they are deleted.
bool DeleteUpdatesFromCacheFolder(CKwPatchesUpdateDBClient& worker, const char* tag,
                                  KWUpdateCache& cache, const CacheProp& properties,
                                  const CacheFolder& folder, UpdatesAtCache& work) {
  const long long job = static_cast<long long>(worker.JobId());
  const std::string& cacheDir = properties.cacheRoot;
  bool deleted = false;
  if (!folder.inCache) {
    worker.Log().DebugLvl(tag, 0, job, "Refusing to delete from [%s]: %s", cacheDir.c_str(),
                          folder.why.c_str());
  } else if (properties.userName == "root") {
    // The deletion works below the cache folder the gate turned, which the
    // reader holds from the root the gate held (HoldCacheFolder): the
    // folder's name is not looked up again (a folder put at it meanwhile is
    // not the one deleted from).
    deleted = cache.DeleteCache(properties, work);
    cache.HoldCacheRoot(kwfolder::Folder());
  } else {
    deleted = worker.DeleteCacheAsUnixUser(properties, &work);
  }
  return deleted;
}

}  // namespace

int CKwPatchesUpdateDBClient::GetLocalCacheInfo(KWSP_GetRemoteCacheInfoReq* request) {
  const char* tag = "GetLocalCacheInfo";
  m_sendMsgId = KWSP_GETREMOTECACHEINFO_RSP;
  m_msgFamilyBase = REMOTESPUPDATE_ID;
  setupSendData();
  auto* reply = static_cast<KWSP_GetRemoteCacheInfoRsp*>(m_sendBuf.getDataBuffer());
  reply->status = 0;
  reply->errorText = nullptr;
  std::string errorText;
  auto send = [&]() {
    m_evDebug.DebugLvl(tag, 1, static_cast<long long>(m_jobId),
                       "[%s] calling sendMessage with KWSP_GetRemoteCacheInfoRsp.", tag);
    reply->errorText = reply->status != 0 ? &errorText[0] : nullptr;
    if (m_pNetwork != nullptr) m_pNetwork->SendXDRMessage(m_sendMsgId, m_sendBuf, 0, -1);
    reply->errorText = nullptr;
  };
  auto failWith = [&](const std::string& text) {
    reply->status = 1;
    errorText = text;
  };

  if (request != nullptr) m_jobId = request->jobId;
  const long long job = static_cast<long long>(m_jobId);
  m_evDebug.DebugLvl(tag, 2, job, "Checking for destCacheDir, userName");
  if (request == nullptr || request->cacheDir == nullptr) {
    m_evDebug.DebugLvl(tag, 0, job, "Null destCacheDir passed,Fatal error");
    // A request that names no cache is not served.
    failWith("Null destCacheDir passed,Fatal error");
    send();
    return 0;
  }
  std::string cacheDir = request->cacheDir;
  m_evDebug.DebugLvl(tag, 2, job, "cachedir : %s", cacheDir.c_str());
  std::string user;
  if (request->userName == nullptr) {
    m_evDebug.DebugLvl(tag, 0, job, "Unix username not passed, assuming root.");
    user = "root";
  } else {
    user = request->userName;
  }

  KWUpdateCache cache(m_jobId, false);
  UpdatesAtCache work;
  UpdatesAtCache empty;
  cache.InitCacheInfo(work);
  cache.InitCacheInfo(empty);
  CacheProp properties;
  properties.cacheRoot = cacheDir;
  properties.userName = user;

  const bool served = IsServedOpcode(request->opcode);
  CacheFolder gate;
  if (served && !HoldCacheFolder(*this, cache, tag, cacheDir, gate)) {
    m_evDebug.DebugLvl(tag, 0, job, "Cache folder [%s] does not exist", cacheDir.c_str());
    failWith("Cache folder [" + cacheDir + "] does not exist");
    cache.CacheStruct_Message(empty, reply->updatesAtCache);
    send();
    cache.FreeCacheMessage(reply->updatesAtCache);
    return 1;
  }

  switch (request->opcode) {
    case kGetCacheInfo:
      m_evDebug.DebugLvl(tag, 1, job, "[%s] GetLocalCacheInfo called with opcode GetCacheInfo",
                         tag);
      cache.GetAllUpadtesFromCache(properties, work, false);
      cache.PrintCacheInfo(work);
      cache.CacheStruct_Message(work, reply->updatesAtCache);
      break;
    case kDeleteFromCache: {
      m_evDebug.DebugLvl(tag, 1, job, "[%s] GetLocalCacheInfo called with opcode DeleteFromCache",
                         tag);
      cache.Message_CacheStruct(request->updatesAtCache, work);
      const bool deleted = DeleteUpdatesFromCacheFolder(*this, tag, cache, properties, gate, work);
      cache.CacheStruct_Message(empty, reply->updatesAtCache);
      if (!deleted) failWith(kDeleteFailure);
      break;
    }
    case kGetCacheINIInfo:
      m_evDebug.DebugLvl(tag, 1, job, "[%s] GetLocalCacheInfo called with opcode GetCacheINIInfo",
                         tag);
      cache.Message_CacheStruct(request->updatesAtCache, work);
      cache.GetINIInfo(&work, cacheDir);
      cache.PrintCacheInfo(work);
      cache.CacheStruct_Message(work, reply->updatesAtCache);
      break;
    case kCheckSPIntegrity:
      m_evDebug.DebugLvl(tag, 1, job, "[%s] GetLocalCacheInfo called with opcode CheckSPIntegrity",
                         tag);
      cache.Message_CacheStruct(request->updatesAtCache, work);
      cache.CheckServicePackIntegrity(cache.CacheRoot(), work);
      cache.CacheStruct_Message(work, reply->updatesAtCache);
      break;
    default:
      break;
  }
  send();
  cache.FreeCacheMessage(reply->updatesAtCache);
  return 1;
}

bool CKwPatchesUpdateDBClient::getUACacheInfo(CacheProp* properties, UpdatesAtCache* content) {
  const char* tag = "::getUACacheInfo";
  const long long job = static_cast<long long>(m_jobId);
  setupLegacyExchange(kMHLibraryKey, kMHEntryKey, REMOTESPUPDATE_ID, KWSP_LOCALCACHEPROP_REQ,
                      KWSP_LOCALCACHEPROP_RSP);

  dropSession();
  if (!startOwnSession()) return false;
  m_pNetwork->SetSubSystemId(REMOTESPUPDATE_ID);

  auto* request = static_cast<KWSP_LocalCachePropReq*>(m_sendBuf.getDataBuffer());
  request->status = 0;
  request->errorText = nullptr;
  if (!networkOperations()) return false;

  if (!m_receiveBuf.hasRecord() || m_receiveBuf.getRecordMsgId() != KWSP_LOCALCACHEPROP_RSP) {
    m_evDebug.DebugLvl(tag, 0, job, "Received no cache properties from the Mainhost");
    return false;
  }
  auto* reply = static_cast<KWSP_LocalCachePropRsp*>(m_receiveBuf.getDataBuffer());
  if (reply->status != 0) {
    if (reply->errorText != nullptr) m_evDebug.DebugLvl(tag, 0, job, "%s", reply->errorText);
    return false;
  }
  KWUpdateCache cache(0, false);
  if (content != nullptr) cache.InitCacheInfo(*content);
  if (properties != nullptr) {
    if (reply->cacheRoot != nullptr) properties->cacheRoot = reply->cacheRoot;
    if (reply->unixUser != nullptr) properties->userName = reply->unixUser;
    if (reply->thirdText != nullptr) properties->thirdText = reply->thirdText;
  }
  if (content != nullptr) cache.Message_CacheStruct(reply->updatesAtCache, *content);
  m_pNetwork->FreeReceivedMessage(KWSP_LOCALCACHEPROP_RSP, m_receiveBuf);
  return true;
}
