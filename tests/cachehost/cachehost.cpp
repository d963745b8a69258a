// A cache host for tests. The host service serves CacheHostEntry; it answers
// every cache checksum request (UpdatePatches::CacheOpReq) of the session from
// the host's own software cache: the complete cache when the request's
// completeCacheInfo is set, else the releases and operating systems asked for.
// Error code 0 on success, 1 when the reader reports a failure.
#include <memory>

#include "KwPatchesCommon/UpdateCache.h"
#include "common/KwOSTypes.h"
#include "platform/CKwNetwork.h"

extern "C" bool CacheHostEntry(CKwNetwork* session, unsigned long long jobId) {
  if (session == nullptr) return false;
  SetOSTypesInfo();
  SetUpdateTypesInfo();
  SetReleasesSupportedOnClient();
  for (;;) {
    unsigned long long msgId = 0;
    std::unique_ptr<CNMessageBase> message;
    bool timedOut = false;
    CTqError err = session->ReceiveXMLMessage(msgId, message, nullptr, 0, 60, timedOut);
    if (err.IsError()) return false;
    if (message == nullptr) continue;
    if (message->getTagID() == KWS_MSG_DISCONNECT) {
      session->ReplyDisconnect(-1);
      return true;
    }
    if (message->getTagID() != UpdatePatches::CacheOpReq::kTag) {
      session->AbortConnection(CTqError(), -1);
      return false;
    }
    UpdatePatches::CacheOpReq request(*message);
    UpdatePatches::CacheOpReq reply;
    reply.setOpJobId(request.getOpJobId());
    reply.setCacheOpcode(request.getCacheOpcode());
    if (request.getRemClientInfo() != nullptr) reply.setRemClientInfo(*request.getRemClientInfo());
    KWUpdateCache reader(jobId, request.getCacheReaderFlag() != 0);
    bool ok = request.isSetCompleteCacheInfo() && request.getCompleteCacheInfo() != 0
                  ? reader.CalculateCheckSumForComplCacheFiles(request, reply)
                  : reader.CalculateCheckSumForCacheFiles(request, reply);
    reply.setErrorCode(ok ? 0 : 1);
    if (session->SendXMLMessage(&reply, 0, -1).IsError()) return false;
  }
}
