// The library's entry for a whole session: XML requests go to the request
// dispatcher (LocalAUJobReqHandler) for as long as the connection stays
// good; pushed file pieces are received and the loop goes on; any other
// legacy message of the remote service-pack update family is served once and
// the session is then disconnected.
//
// The legacy requests are served from a table, one row per message id, that
// says who may send each (KwRequestTable.h): the requests that start
// installs, copy or place files, create folders or tell about this machine's
// cache and packages are served only for the Mainhost or a source that the
// Mainhost vouches for (isTrustedSource); a request of any other peer is
// refused without a reply and the session is disconnected.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwMessageLogText.h"
#include "common/KwPatchesExports.h"
#include "patchclient/KwRequestTable.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwMessages.h"
#include "platform/KwPeerLines.h"
#include "platform/kwsDatabuf.h"
#include "platform/kwsRecords.h"

namespace {

const char kTag[] = "[LocalSPDataReqHandler]";
const unsigned int kAutoInstallLogId = 0x719c66e9;
const int kPeekTimeoutSec = 240;
const size_t kStatusReplySize = 65488;

const int kEventFileTransferFailed = 0x4400008c;
const int kEventSpaceCheckFailed = 0x440000ba;

// The state of one session.
struct Session {
  CKwNetwork* network;
  unsigned long long jobId;
  CKwPatchesUpdateDBClient& worker;
  EvDebug& log;
  CTqString peerName;

  long long Job() const { return static_cast<long long>(jobId); }
  const char* Peer() const { return peerName.c_str(); }
};

// True when a refusal or error line the peer caused may be written (at most
// kwlog::kPeerLinesPerMinute a minute per peer; the rest are counted).
bool PeerLine(Session& s) {
  return kwlog::PeerLineDue(s.log, kTag, s.Peer());
}

// Reports a failed step of a job to the job manager (only with a job id).
void ReportFailure(Session& s, int eventId) {
  if (s.jobId == 0) return;
  fnKwUpdateDBJMStatusNew(static_cast<int>(static_cast<uint32_t>(s.jobId)), -1, eventId, 0, 0,
                          s.log.getClientName(), "", 0, KWPI_Focus::getFocus(), false);
}

// True when the session's peer may send the legacy request; otherwise the
// refusal is logged (the request gets no reply and the session ends).
bool PeerMaySend(Session& s, unsigned long long msgId, KwSender sender) {
  if (sender == KwSender::kAnyone || s.network->IsPeerMH()) return true;
  if (sender == KwSender::kMainhostOrTrusted) {
    if (s.worker.isTrustedSource(std::string())) return true;
    if (PeerLine(s))
      s.log.DebugLvl(kTag, 0, s.Job(),
                     "Remote peer is not trusted, ignoring the request. Message <%lx> from remote "
                     "machine <%s> refused",
                     static_cast<unsigned long>(msgId), s.Peer());
    return false;
  }
  if (PeerLine(s))
    s.log.DebugLvl(kTag, 0, s.Job(),
                   "Remote peer is not the Mainhost, ignoring the request. Message <%lx> from "
                   "remote machine <%s> refused",
                   static_cast<unsigned long>(msgId), s.Peer());
  return false;
}

// Answers the update-information request: status 0 when the update summary
// reached the Mainhost, 1 when it did not. False when the reply could not be sent.
bool AnswerUpdateInformation(Session& s, void*) {
  bool sentToMainhost = s.worker.SetUpdateInfoInDB_Unix();
  std::vector<char> area(kStatusReplySize, 0);
  kwsDatabuf_v2 reply;
  reply.setExternalBuffer(area.data(), area.size());
  KWSP_UpdateStatusRsp* record = static_cast<KWSP_UpdateStatusRsp*>(reply.getDataBuffer());
  record->message = nullptr;
  record->status = sentToMainhost ? 0 : 1;
  CTqError status = s.network->SendXDRMessage(KWSP_UPDATESTATUS_RSP, reply, 0, -1);
  if (status.IsError())
    s.log.DebugLvl(kTag, 0, s.Job(), "Failed to send message <%lx> to <%s>",
                   static_cast<unsigned long>(KWSP_UPDATESTATUS_RSP), s.Peer());
  s.log.DebugLvl(kTag, 10, s.Job(), "Finished processing message <%lx> from remote machine <%s>",
                 static_cast<unsigned long>(KWSP_LOCALSPDATA_REQ), s.Peer());
  return !status.IsError();
}

// Logs the outcome of a legacy handler: success at the row's level, failure
// at level 0. The outcome is returned.
bool Outcome(Session& s, bool ok, int level, const char* success, const char* failure) {
  if (ok)
    s.log.DebugLvl(kTag, level, s.Job(), "%s", success);
  else
    s.log.DebugLvl(kTag, 0, s.Job(), "%s", failure);
  return ok;
}

bool ServeAutoUpdate(Session& s, void* record) {
  bool ok = s.worker.updatePatches(static_cast<KWSP_AutoUpdateDataReq61*>(record), false) != 0;
  return Outcome(s, ok, 1, "Patch installation successful", "Patch installation failed");
}

bool ServeSpaceCheck(Session& s, void* record) {
  bool ok = s.worker.CheckForSpace(static_cast<KWSP_UpdateSpaceCheckReq*>(record));
  Outcome(s, ok, 1, "Check for required space to install updates successful",
          "Checking the required space to install updates returns error");
  if (!ok) {
    ReportFailure(s, kEventSpaceCheckFailed);
    s.worker.GetRolesMgrObject()->SetProgressCode(kEventSpaceCheckFailed);
  }
  return ok;
}

bool ServeCacheInfo(Session& s, void* record) {
  bool ok = s.worker.GetLocalCacheInfo(static_cast<KWSP_GetRemoteCacheInfoReq*>(record)) != 0;
  return Outcome(s, ok, 1, "GetLocalCacheInfo successful.", "GetLocalCacheInfo failed.");
}

bool ServeRemoteCopy(Session& s, void* record) {
  bool ok = s.worker.PerformRemoteCopy(static_cast<KWSP_UARemoteUpdateReq*>(record)) != 0;
  return Outcome(s, ok, 1, "PerformRemoteCopy successful.", "PerformRemoteCopy failed.");
}

bool ServeCopyAsUser(Session& s, void* record) {
  bool ok = s.worker.CopyAsUnixUser(static_cast<KWSP_UAFilexferCompleteReq*>(record)) != 0;
  return Outcome(s, ok, 2, "CopyAsUnixUser successful.", "CopyAsUnixUser failed.");
}

bool ServePackageCheck(Session& s, void* record) {
  bool ok = s.worker.CheckForPackage(static_cast<KWSP_UpdatePackageCheckReq*>(record));
  return Outcome(s, ok, 1, "Check for required packages on client is successful",
                 "Failed to check the required packages installed on client");
}

// The legacy requests served once per session: one row per message id.
struct LegacyRow {
  unsigned long long msgId;
  KwSender sender;
  bool (*serve)(Session& s, void* record);  // false: the request failed
  // The handler keeps working on the received record: it stays in the
  // buffer until the buffer goes at the end of the session.
  bool keepRecord;
};

// To serve a new legacy request, add a row: its message id, who may send it
// (a request that installs, copies or places files, creates folders or tells
// about this machine's cache and packages is never open to kAnyone) and its
// handler. The gate test walks every row
// (tests/patchclient/KwSessionLoop_test.cpp): give the new id its record there.
const LegacyRow kLegacyRows[] = {
    {KWSP_LOCALSPDATA_REQ, KwSender::kAnyone, AnswerUpdateInformation, false},
    {KWSP_AUTOUPDATEDATA_REQ, KwSender::kMainhostOrTrusted, ServeAutoUpdate, false},
    {KWSP_UPDATESPACECHECK_REQ, KwSender::kMainhostOrTrusted, ServeSpaceCheck, false},
    {KWSP_GETREMOTECACHEINFO_REQ, KwSender::kMainhostOrTrusted, ServeCacheInfo, false},
    {KWSP_UAREMOTEUPDATE_REQ, KwSender::kMainhostOrTrusted, ServeRemoteCopy, true},
    {KWSP_UAFILEXFERCOMPLETE_REQ, KwSender::kMainhostOrTrusted, ServeCopyAsUser, false},
    {KWSP_UPDATEPACKAGECHECK_REQ, KwSender::kMainhostOrTrusted, ServePackageCheck, false},
};

const LegacyRow* LegacyRowOf(unsigned long long msgId) {
  for (const LegacyRow& row : kLegacyRows)
    if (row.msgId == msgId) return &row;
  return nullptr;
}

// Serves one legacy message other than a file piece, whose peer has passed
// the row's gate; the result flag of the pass.
bool ServeLegacy(Session& s, unsigned long long msgId, kwsDatabuf_v2& buffer) {
  const LegacyRow* row = LegacyRowOf(msgId);
  bool result = row->serve(s, buffer.getDataBuffer());
  if (!row->keepRecord) s.network->FreeReceivedMessage(msgId, buffer);
  return result;
}

bool IsFilePieceOrControl(unsigned long long msgId) {
  return msgId == KWS_FILEXFER_REQUEST || msgId == KWS_FILEXFER_REQUEST80 ||
         msgId == KWS_MSG_DISCONNECT || msgId == KWS_MSG_DISCONNECT_REPLY ||
         msgId == KWS_MSG_ABORT || msgId == KWS_MSG_ABORT_REPLY;
}

void LogReceived(Session& s, unsigned long long msgId, const kwsHostProtocolHeader& header) {
  s.log.DebugLvl(
      kTag, 10, s.Job(),
      "Received message <%lx> subSystemId = %lu from remote machine <%s>, REMOTESPUPDATE_ID = "
      "%lx",
      static_cast<unsigned long>(msgId), static_cast<unsigned long>(header.subSystemId),
      s.network->GetRemoteClientName().c_str(), static_cast<unsigned long>(REMOTESPUPDATE_ID));
}

// Receives one pushed file; false when it did not arrive.
bool ServeFilePiece(Session& s, unsigned long long msgId, kwsDatabuf_v2& buffer) {
  void* record = buffer.getDataBuffer();
  bool received = false;
  if (record != nullptr) {
    if (msgId == KWS_FILEXFER_REQUEST)
      received = s.worker.receivePatchFile(static_cast<kwsFilexferRequest*>(record));
    else
      received = s.worker.receivePatchFile80(static_cast<kwsFilexferRequest80*>(record));
  }
  if (received) {
    s.log.DebugLvl(kTag, 10, s.Job(), "File transfer from remote machine <%s> successful",
                   s.Peer());
  } else {
    if (PeerLine(s))
      s.log.DebugLvl(kTag, 0, s.Job(), "File transfer from remote machine <%s> failed", s.Peer());
    if (msgId == KWS_FILEXFER_REQUEST) {
      ReportFailure(s, kEventFileTransferFailed);
      s.worker.GetRolesMgrObject()->SetProgressCode(kEventFileTransferFailed);
    }
  }
  s.network->FreeReceivedMessage(msgId, buffer);
  return received;
}

// What the session loop does after one step: go on with the next message,
// or end the call with the result.
struct LoopStep {
  bool goOn;
  bool result;
};

LoopStep GoOn() {
  return LoopStep{true, false};
}
LoopStep End(bool result) {
  return LoopStep{false, result};
}

// Logs why there is no next message: the peer closed the session, or the
// peek failed (a time-out or an error).
void LogPeekFailure(Session& s, const CTqError& status, bool timedOut,
                    CKwNetwork::DataFormatType_e format) {
  const bool due = PeerLine(s);
  if (!timedOut && s.network->PeerClosed()) {
    if (due) s.log.Debug(kTag, "Session closed by remote machine <%s>", s.Peer());
    return;
  }
  if (timedOut && due) s.log.Debug(kTag, "Timeout Occurred");
  if (due)
    s.log.Debug(kTag,
                "KWSession::peekDataFormat failed. retCode=%d datarecvd=%d dataFMt=%d "
                "ErrorString = %s",
                status.GetErrorCode(), timedOut ? 1 : 0, static_cast<int>(format),
                status.AsString().c_str());
}

// Logs a record that could not be received from the peer.
void LogReceiveFailure(Session& s, unsigned long long msgId, const CTqError& status) {
  if (PeerLine(s))
    s.log.DebugLvl(kTag, 0, s.Job(),
                   "Failed to receive message <%lx> from remote machine <%s>, Error [%lu]:[%s]",
                   static_cast<unsigned long>(msgId), s.Peer(), KwErrorCodeForLog(status),
                   status.AsString().c_str());
}

// A legacy request is let in or refused by its id before its record is
// decoded: a peer that may not send it costs no decoding, and a request
// nobody serves is not decoded either. It is served once; the session then
// ends.
bool ServeWaitingLegacyRequest(Session& s, unsigned long long waiting,
                               kwsHostProtocolHeader& header, kwsDatabuf_v2& buffer) {
  LogReceived(s, waiting, header);
  const LegacyRow* row = LegacyRowOf(waiting);
  bool result = false;
  if (row == nullptr) {
    if (PeerLine(s))
      s.log.DebugLvl(kTag, 0, s.Job(), "Got unknown message type [%lx]",
                     static_cast<unsigned long>(waiting));
  } else if (PeerMaySend(s, waiting, row->sender)) {
    unsigned long long msgId = 0;
    bool timedOut = false;
    CTqError status = s.network->ReceiveXDRMessage(msgId, buffer, &header, 0, -1, timedOut);
    if (status.IsError())
      LogReceiveFailure(s, waiting, status);
    else
      result = ServeLegacy(s, msgId, buffer);
  }
  s.network->Disconnect(-1);
  return result;
}

// Receives the next record that is not a request (a control message or a
// pushed file piece) and serves it: a file piece lets the loop go on; a
// disconnect, an abort, a failure or anything unknown ends it.
LoopStep ServeNextRecord(Session& s, kwsHostProtocolHeader& header, kwsDatabuf_v2& buffer) {
  CKwNetwork* session = s.network;
  unsigned long long msgId = 0;
  bool timedOut = false;
  std::memset(&header, 0, sizeof(header));
  CTqError status = session->ReceiveXDRMessage(msgId, buffer, &header, 0, -1, timedOut);
  if (status.IsError()) {
    LogReceiveFailure(s, msgId, status);
    session->Disconnect(-1);
    return End(false);
  }

  if (msgId == KWS_MSG_DISCONNECT || msgId == KWS_MSG_DISCONNECT_REPLY) {
    session->FreeReceivedMessage(msgId, buffer);
    session->ReplyDisconnect(-1);
    return End(true);
  }
  if (msgId == KWS_MSG_ABORT || msgId == KWS_MSG_ABORT_REPLY) {
    if (PeerLine(s))
      s.log.DebugLvl(kTag, 0, s.Job(), "Received ABORT message from remote machine <%s>", s.Peer());
    session->FreeReceivedMessage(msgId, buffer);
    session->AbortConnection(status, -1);
    return End(false);
  }

  LogReceived(s, msgId, header);

  if (msgId == KWS_FILEXFER_REQUEST || msgId == KWS_FILEXFER_REQUEST80) {
    if (ServeFilePiece(s, msgId, buffer)) return GoOn();
    session->Disconnect(-1);
    return End(false);
  }

  // Every other legacy record was served above.
  session->FreeReceivedMessage(msgId, buffer);
  if (PeerLine(s))
    s.log.DebugLvl(kTag, 0, s.Job(), "Got unknown message type [%lx]",
                   static_cast<unsigned long>(msgId));
  session->Disconnect(-1);
  return End(false);
}

// One turn of the session loop: peek at the next message; an XML request
// goes to the dispatcher, a legacy request is served once, anything else is
// received as a record.
LoopStep ServeNextMessage(Session& s, kwsHostProtocolHeader& header, kwsDatabuf_v2& buffer) {
  CKwNetwork* session = s.network;
  bool timedOut = false;
  CKwNetwork::DataFormatType_e format = CKwNetwork::DATA_FORMAT_NONE;
  s.peerName = session->GetPeerName();

  CTqError status = session->PeekDataFormat(format, kPeekTimeoutSec, timedOut);
  if (status.IsError() || timedOut) {
    LogPeekFailure(s, status, timedOut, format);
    return End(false);
  }

  if (format == CKwNetwork::DATA_FORMAT_XML) {
    s.log.DebugLvl(kTag, 10, s.Job(), "Received XML message, calling XML message dispatcher");
    bool dispatched = LocalAUJobReqHandler(session, s.jobId);
    if (session->IsConnectionGood()) return GoOn();
    return End(dispatched);
  }

  std::memset(&header, 0, sizeof(header));
  unsigned long long waiting = 0;
  if (session->PeekLegacyMessage(waiting, &header) && !IsFilePieceOrControl(waiting))
    return End(ServeWaitingLegacyRequest(s, waiting, header, buffer));

  return ServeNextRecord(s, header, buffer);
}

}  // namespace

extern "C" bool LocalSPDataReqHandler(CKwNetwork* session, unsigned long long jobId) {
  if (session == nullptr) return false;

  std::unique_ptr<CKwPatchesUpdateDBClient> worker =
      kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>(session, jobId, nullptr);
  if (worker == nullptr) return false;

  EvDebugFileInstance instance;
  EvDebug log(&instance);
  if (!log.initialize(&instance, kAutoInstallLogId, 0, false, std::string())) return false;
  ThLvlEvDebugFileInstance holder(&instance);
  kwsDatabuf_v2 buffer;
  kwsHostProtocolHeader header;
  UpdatePatches::RegisterSubsystem();
  log.DebugLvl(kTag, 10, static_cast<long long>(jobId), "Registered UpdatePatches XML Msg");

  Session s{session, jobId, *worker, log, CTqString()};
  for (;;) {
    LoopStep step = ServeNextMessage(s, header, buffer);
    if (!step.goOn) return step.result;
  }
}

std::vector<unsigned long long> KwLegacyRequestIds() {
  std::vector<unsigned long long> ids;
  for (const LegacyRow& row : kLegacyRows) ids.push_back(row.msgId);
  return ids;
}

KwSender KwLegacyRequestSender(unsigned long long msgId) {
  const LegacyRow* row = LegacyRowOf(msgId);
  return row != nullptr ? row->sender : KwSender::kAnyone;
}
