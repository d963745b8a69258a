// Questions a push asks a client before it copies: is there room in a folder
// for the files to come (the legacy space check 0x3c000009, answered with
// 0x3c00000a), and which of a set of packages does the client support (the
// XML exchange UpdatePatches::CheckPackagesSupportOnRemoteClient). Both ask
// the client's patch service; neither reports to the job manager: the caller
// reports the status left for the Mainhost database.
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KwMakeUnique.h"

namespace {

// Both checks hand over this same pair: the space check through setupLegacyExchange, the support
// check through SetEntryKeys on its asker.
const char kClientLibraryKey[] = "sLNPATCHUPDATECLIENT";
const char kClientEntryKey[] = "sLPUPDATEPATCHES";
const uint32_t kFamily = 0x3c000000;

// The answers of the space check's reply that the code tells apart; only 0 lets
// CheckSpaceBeforeCopy return true.
const int kStatusEnough = 0;
const int kStatusShort = 1;
const int kStatusUnknown = 2;

// Left in m_sendStatusToMHDB when a check fails. The push reads it back with getSendStatusToMHDB
// and reports it as its cause unless an earlier failure already named one.
const int kEventExchangeFailed = 0x440000e0;
const int kEventShortForInstall = 0x4400006e;
const int kEventShortForOther = 0x440000ba;
const int kEventSpaceUnknown = 0x44000074;

const uint32_t kTagPackagesSupport = 0x173651ea;

// Building a std::string from a null pointer, or printing one with %s, is undefined, so null
// becomes the empty text.
const char* Text(const char* text) {
  return text != nullptr ? text : "";
}

}  // namespace

// Asks the client over a legacy request and reply, and returns true only for status 0. Sizes are
// in KB. available is written only once a proper reply has come, so the caller should set it
// beforehand. Every exit through finish disconnects, so the next exchange has to attach again.
bool CKwPatchesUpdateDBClient::CheckSpaceBeforeCopy(const char* folder, unsigned long long required,
                                                    unsigned long long& available) {
  const char* tag = "CheckSpaceBeforeCopy";
  const long long job = static_cast<long long>(m_jobId);

  setupLegacyExchange(kClientLibraryKey, kClientEntryKey, kFamily, KWSP_UPDATESPACECHECK_REQ,
                      KWSP_UPDATESPACECHECK_RSP);

  // The question goes on a session of the worker's own.
  if (!ownsSession()) {
    // A session lent to this worker is let go first, so that the Disconnect in finish ends only
    // the worker's own.
    dropSession();
    if (!openOwnSession(tag)) return false;
  }

  std::string folderText = Text(folder);
  // The request carries a pointer to this buffer, not the text itself. The buffer must therefore
  // outlive networkOperations, and finish resets the send area before it goes out of scope.
  std::vector<char> folderCopy(folderText.begin(), folderText.end());
  folderCopy.push_back('\0');
  auto* request = static_cast<KWSP_UpdateSpaceCheckReq*>(m_sendBuf.getDataBuffer());
  request->destDir = folderCopy.data();
  request->requiredSpace = required;
  request->flag = 0;

  // Each exit after the request is filled goes through here. The received record is given back
  // while the network object is still connected, then the session ends, then the send area drops
  // its pointer into folderCopy.
  auto finish = [&](bool result) {
    if (m_pNetwork != nullptr) {
      if (m_receiveBuf.hasRecord())
        m_pNetwork->FreeReceivedMessage(m_receiveBuf.getRecordMsgId(), m_receiveBuf);
      m_pNetwork->Disconnect();
    }
    setupSendData();
    return result;
  };

  if (!networkOperations()) return finish(false);
  // A record with another id has another layout, so the id is compared before the buffer is read
  // as a space-check reply.
  if (!m_receiveBuf.hasRecord() || m_receiveBuf.getRecordMsgId() != KWSP_UPDATESPACECHECK_RSP) {
    m_sendStatusToMHDB = kEventExchangeFailed;
    m_evDebug.DebugLvl(tag, 0, job, "No space-check reply came from client [%s]",
                       Text(RemoteHost()));
    return finish(false);
  }
  const auto* reply = static_cast<const KWSP_UpdateSpaceCheckRsp*>(m_receiveBuf.getDataBuffer());
  // reply points into the receive buffer, which finish releases, so both values are taken out
  // first.
  available = reply->availableSpace;
  int status = reply->status;
  if (status == kStatusEnough) return finish(true);

  // Status 1 with operation type 0 gives 0x4400006e, and with type 1 (an upgrade) 0x440000ba.
  // Status 2 gives 0x44000074 whatever the type.
  if (status == kStatusShort)
    m_sendStatusToMHDB = m_operationType == 0 ? kEventShortForInstall : kEventShortForOther;
  else
    m_sendStatusToMHDB = kEventSpaceUnknown;
  if (status == kStatusUnknown) {
    m_evDebug.DebugLvl(tag, 0, job, "Fail to determine available space on client [%s]",
                       Text(RemoteHost()));
  } else {
    m_evDebug.DebugLvl(tag, 0, job,
                       "[%s]: Not enough space available on [%s], required space [%llu] KB, "
                       "available space [%lu] KB",
                       Text(RemoteHost()), folderText.c_str(), required,
                       static_cast<unsigned long>(available));
    // The values are unsigned, so the difference is taken only when positive: 50000 required and
    // 20000 available print 30000, while a larger available prints 0 instead of wrapping around.
    m_evDebug.DebugLvl(tag, 0, job,
                       "Client needs additional free space of [%llu] KB to continue "
                       "Update/Install/Upgrade/Repair job",
                       required > available ? required - available : 0ULL);
  }
  return finish(false);
}

namespace {

// The package ids a support check names, blank between each.
std::string PackageIdsText(UpdatePatches::CheckPackagesSupportOnRemoteClient& request) {
  // Ids 12 and 15 give "12 15"; an unset, null or empty list gives "".
  std::ostringstream ids;
  if (request.isSetPackageIds()) {
    const std::vector<int64_t>* list = request.getPackageIds();
    for (size_t i = 0; list != nullptr && i < list->size(); ++i)
      ids << (i ? " " : "") << (*list)[i];
  }
  return ids.str();
}

// Whether the remote client (remoteHost) took the support check (its reply
// carries no error code), said either way.
bool SupportReplyAccepted(EvDebug& log, const char* tag, long long job,
                          const std::string& remoteHost,
                          UpdatePatches::CheckPackagesSupportOnRemoteClient& reply) {
  // A reply without an error code counts as code 0, that is, as accepted.
  long long code = reply.isSetErrorCode() ? reply.getErrorCode() : 0;
  if (code != 0)
    log.DebugLvl(tag, 0, job,
                 "Remote client [%s] failed to process "
                 "[CheckPackagesSupportOnRemoteClient] request. Error Code: [%lu] Error "
                 "Message: [%s]",
                 remoteHost.c_str(), static_cast<unsigned long>(code),
                 reply.isSetErrorMessage() ? reply.getErrorMessage().c_str() : "");
  else
    log.DebugLvl(tag, 1, job,
                 "Remote client successfully processed "
                 "[CheckPackagesSupportOnRemoteClient] request");
  return code == 0;
}

}  // namespace

// Sends the request through a temporary worker with its own session, built from the source and
// target names in the request. True means the client answered with the expected message and no
// error code. When the client reports an error the result is false, yet reply is filled and can be
// read for the cause.
bool CKwPatchesUpdateDBClient::CheckIfPackagesSupportedOnRemoteClient(
    UpdatePatches::CheckPackagesSupportOnRemoteClient* request,
    UpdatePatches::CheckPackagesSupportOnRemoteClient* reply) {
  const char* tag = "CheckIfPackagesSupportedOnRemoteClient";
  const long long job = static_cast<long long>(m_jobId);
  if (request == nullptr || reply == nullptr) return false;

  // A part can be marked as set and still be null, so the pointers are tested again before their
  // names are read.
  UpdatePatches::RemClientInfo* source =
      request->isSetSourceClient() ? request->getSourceClient() : nullptr;
  UpdatePatches::RemClientInfo* target =
      request->isSetTargetClient() ? request->getTargetClient() : nullptr;
  std::string localHost =
      source != nullptr && source->isSetMangledName() ? source->getMangledName() : "";
  std::string remoteHost =
      target != nullptr && target->isSetMangledName() ? target->getMangledName() : "";
  if (localHost.empty() || remoteHost.empty()) {
    KwSetText(m_szLastError,
              "Failed to check if packages are suported on remote client [%s]: the request names "
              "no source or target client",
              remoteHost.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }

  // Declared before asker, which works on this raw pointer: locals are destroyed in reverse order,
  // so the session outlives its user on early returns too.
  std::unique_ptr<CKwNetwork> session = kw::MakeUniqueNoThrow<CKwNetwork>();
  if (session == nullptr) {
    KwSetText(m_szLastError, "Failed to allocate memory for the session to %s", remoteHost.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  // The request's job id goes to the asker, 0 when it has none; the log lines here keep this
  // worker's own id.
  unsigned long jobId = request->isSetJobId() ? static_cast<unsigned long>(request->getJobId()) : 0;
  std::unique_ptr<CKwPatchesUpdateDBClient> asker = kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>(
      KWPI_Focus::getFocus().c_str(), localHost.c_str(), 4, remoteHost.c_str(), 4, nullptr, 0,
      session.get(), jobId, true);
  if (asker == nullptr) {
    KwSetText(m_szLastError, "Failed to allocate memory for the request to %s", remoteHost.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    return false;
  }
  asker->SetEntryKeys(kClientLibraryKey, kClientEntryKey);

  m_evDebug.DebugLvl(tag, 1, job,
                     "Sending request to to check if packages [%s] are supported on remote "
                     "client [%s]",
                     PackageIdsText(*request).c_str(), remoteHost.c_str());

  bool result = false;
  if (!asker->networkOperationsXML(*request)) {
    // Only a named cause is passed on; a 0 from the asker leaves the status this worker already
    // had.
    if (asker->getSendStatusToMHDB() != 0) m_sendStatusToMHDB = asker->getSendStatusToMHDB();
    KwSetText(m_szLastError, "Failed to check if packages are suported on remote client [%s]",
              remoteHost.c_str());
    m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
    asker->freeXMLReceiveData();
  } else {
    session->Disconnect(-1);
    CNMessageBase* received = asker->ReceivedMessage();
    // The tag is compared before the message is turned into a reply, so another kind of message
    // leaves *reply untouched and the result false.
    if (received == nullptr || received->getTagID() != kTagPackagesSupport) {
      m_evDebug.DebugLvl(tag, 0, job,
                         "Remote client [%s] did not answer [CheckPackagesSupportOnRemoteClient] "
                         "with its reply",
                         remoteHost.c_str());
    } else {
      *reply = UpdatePatches::CheckPackagesSupportOnRemoteClient(*received);
      result = SupportReplyAccepted(m_evDebug, tag, job, remoteHost, *reply);
      // The caller's session is given up too: its next transfer attaches
      // again.
      asker->freeXMLReceiveData();
      if (m_pNetwork != nullptr && m_pNetwork->IsConnected()) m_pNetwork->Disconnect(-1);
    }
    asker->freeXMLReceiveData();
  }
  // The asker goes while the session it was given still exists.
  asker.reset();
  return result;
}
