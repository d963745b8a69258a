// The worker object: one request and its reply on the object's session,
// XML or legacy, the verdict on an XML reply, and the request loop of a
// gateway peer.
#include <cstring>

#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwMessageLogText.h"
#include "common/KwPatchesExports.h"

namespace {

// Both whole-exchange methods store this event in m_sendStatusToMHDB when connecting or exchanging
// fails. The XML one also sends it to the job manager.
const int kFailedExchangeEvent = 0x440000e0;

// The values are compared with getTagID() of a received message. The first four are replies told
// apart by processXMLMessage, the last four requests told apart by XMLReqMsgHandler.
const uint32_t kTagGenericResponse = 0x17bd7318;
const uint32_t kTagCacheOpReq = 0x17a9f8bb;
const uint32_t kTagPackageInstallReply = 0x17206971;
const uint32_t kTagUpdatesOpReq = 0x1750cc73;
const uint32_t kTagDownloadFile = 0x17e00244;
const uint32_t kTagGetFTPFileList = 0x17b77aa6;
const uint32_t kTagDisconnect = 0x9000102;
const uint32_t kTagAbort = 0x9000103;

const uint32_t kFieldErrorCode = 0x9cb015;
const uint32_t kFieldErrorMessage = 0xb7ecdf;
const uint32_t kFieldInstallStatus = 0xc470f2;

// A null session gives an empty name, so log lines can call this without a check of their own.
std::string PeerName(CKwNetwork* session) {
  std::string name;
  if (session != nullptr) session->GetPeerName(name);
  return name;
}

// Logs how sending message msgId on the session went; true when it was sent.
bool LogSendOutcome(EvDebug& log, const char* tag, long long job, unsigned long long msgId,
                    const CTqError& error, CKwNetwork* session) {
  if (error.IsError()) {
    log.DebugLvl(tag, 0, job, "Failed to send message [%lu], Error [%lu]:[%s]",
                 static_cast<unsigned long>(msgId), KwErrorCodeForLog(error),
                 error.AsString().c_str());
    return false;
  }
  log.DebugLvl(tag, 10, job, "Sent message [%lu] successfully to remote machine [%s]",
               static_cast<unsigned long>(msgId), PeerName(session).c_str());
  return true;
}

// Logs how sending the worker's message went; a failed send disconnects the
// worker and leaves failureText as its last error. True when it was sent.
bool FinishSend(CKwPatchesUpdateDBClient& worker, const char* tag, const CTqError& error,
                const char* failureText) {
  // sendXMLMessage and sendMessage both end here, so a failed send has the same effect on the
  // worker in either protocol.
  const long long job = static_cast<long long>(worker.JobId());
  if (LogSendOutcome(worker.Log(), tag, job, worker.SendMsgId(), error, worker.Network()))
    return true;
  // The text is set after the disconnect, so failureText is what stands as the last error on
  // return.
  worker.disconnect();
  worker.setLastError("%s", failureText);
  return false;
}

// How a whole exchange on the worker's session ended.
enum class ExchangeOutcome { kDone, kNotInitialized, kNotConnected, kFailed };

// The frame of one whole exchange: the messages set up, the session
// connected unless it is, then the exchange itself, and the session
// disconnected after a good one. Each failure is logged (the exchange's own
// with failureLine).
template <typename Exchange>
ExchangeOutcome RunExchange(CKwPatchesUpdateDBClient& worker, const char* tag,
                            const char* failureLine, Exchange exchange) {
  const long long job = static_cast<long long>(worker.JobId());
  // Checked before the session is touched. Both callers treat this outcome apart from the others
  // and record no failure event for it.
  if (!worker.messageInitialized()) {
    worker.Log().DebugLvl(tag, 0, job, "Failed to initialize message");
    return ExchangeOutcome::kNotInitialized;
  }
  // A session that is already open is reused; dllConnect runs only when there is no session or it
  // is not connected.
  bool connected = worker.Network() != nullptr && worker.Network()->IsConnected();
  if (!connected && !worker.dllConnect()) {
    worker.Log().DebugLvl(tag, 0, job, "Failed to connect to remote machine");
    return ExchangeOutcome::kNotConnected;
  }
  // This failure path has no disconnect of its own. A failed send has already disconnected in
  // FinishSend, but a reply refused by processXMLMessage leaves the session as it was, so kFailed
  // alone does not tell a caller whether the session is still open.
  if (!exchange()) {
    worker.Log().DebugLvl(tag, 0, job, "%s", failureLine);
    return ExchangeOutcome::kFailed;
  }
  // This also closes a session that was open before the call, so a further exchange on the worker
  // has to connect again.
  worker.disconnect();
  return ExchangeOutcome::kDone;
}

}  // namespace

// ---------------------------------------------------------------------------
// XML exchange

bool CKwPatchesUpdateDBClient::networkOperationsXML(CNMessageBase& request, int /*reserved1*/,
                                                    int /*reserved2*/) {
  const ExchangeOutcome outcome =
      RunExchange(*this, "networkOperationsXML", "Failed to send/receive messages",
                  [&]() { return messageOperationsXML(request); });
  if (outcome == ExchangeOutcome::kDone) return true;
  // Without a job id there is no job to report on, so neither the job manager nor
  // m_sendStatusToMHDB gets the event. networkOperations differs: it sets the status whatever the
  // job id is.
  if (outcome != ExchangeOutcome::kNotInitialized && m_jobId != 0) {
    std::string hostName;
    std::string clientName;
    int number1 = 0;
    int number2 = 0;
    // Of the four parts only clientName is used, as the client that the job-manager status names.
    DemangleHostName(RemoteHost(), hostName, clientName, number1, number2);
    fnKwUpdateDBJMStatusNew(static_cast<int>(m_jobId), 0, kFailedExchangeEvent, 0, 0, clientName,
                            "", 0, KWPI_Focus::getFocus(), false);
    m_sendStatusToMHDB = kFailedExchangeEvent;
  }
  return false;
}

// The first step that fails ends the exchange. A refusal by the client counts as a failure too:
// with error code 5 in a generic response, processXMLMessage returns false, RunExchange gives
// kFailed and networkOperationsXML reports the failure event, although both messages travelled
// well. After success the reply is still in m_pXMLReceiveMsg.
bool CKwPatchesUpdateDBClient::messageOperationsXML(CNMessageBase& request) {
  const char* tag = "messageOperationsXML";
  long long job = static_cast<long long>(m_jobId);
  if (!sendXMLMessage(request)) {
    m_evDebug.DebugLvl(tag, 0, job, "Failed to send XML message");
    return false;
  }
  if (!receiveXMLMessage()) {
    m_evDebug.DebugLvl(tag, 0, job, "Failed to receive XML message");
    return false;
  }
  if (!processXMLMessage()) {
    m_evDebug.DebugLvl(tag, 0, job, "Failed to process XML message");
    return false;
  }
  return true;
}

bool CKwPatchesUpdateDBClient::sendXMLMessage(CNMessageBase& request) {
  const char* tag = "sendXMLMessage";
  long long job = static_cast<long long>(m_jobId);

  // The level is tested first so that the message is not turned into text when the line would not
  // be logged.
  if (m_evDebug.getDebugLevel() >= 2)
    KwLogMessageText(m_evDebug, tag, 2, job, "XML request to-be-sent is: [", request, "]");

  // A missing session becomes an ordinary error value, so FinishSend handles it like a failed
  // send.
  CTqError error = m_pNetwork != nullptr ? m_pNetwork->SendXMLMessage(&request, 0, -1)
                                         : CTqError(CKwNetwork::E_NOT_CONNECTED, "no session");
  return FinishSend(*this, tag, error, "Failed to send message to launch remove updates on client");
}

bool CKwPatchesUpdateDBClient::receiveXMLMessage() {
  const char* tag = "receiveXMLMessage";
  long long job = static_cast<long long>(m_jobId);

  // The slot holds at most one message; one the caller left there is
  // released rather than lost.
  freeXMLReceiveData();

  // The timeouts are in seconds, as the division by 60 in the inactivity line below shows: 1800 is
  // logged as 30 minutes.
  int timeout = m_bLongReceiveTimeout ? m_longReceiveTimeout : m_receiveTimeout;
  unsigned long long msgId = 0;
  bool timedOut = false;
  CTqError error =
      m_pNetwork != nullptr
          ? m_pNetwork->ReceiveXMLMessage(msgId, m_pXMLReceiveMsg, nullptr, 0, timeout, timedOut)
          : CTqError(CKwNetwork::E_NOT_CONNECTED, "no session");
  // A receive that reports no error but delivers no message is a failure as well, so true
  // guarantees a message in the slot. processXMLMessage and XMLReqMsgHandler build on that.
  if (error.IsError() || m_pXMLReceiveMsg == nullptr) {
    freeXMLReceiveData();
    uint32_t number = CKwNetwork::ErrorNumber(error);
    // A lost connection is only logged here: this branch neither disconnects nor changes the last
    // error. Any other failure does both.
    if (number == CKwNetwork::ERRNUM_CONNECTION_LOST) {
      m_evDebug.DebugLvl(tag, 0, job, "Connection to remote machine lost");
    } else {
      disconnect();
      // The last error must be set before the log line below, which prints it from m_szLastError.
      setLastError("Failed to receive message %lu. ErrorCode [%lu]:[%s]",
                   static_cast<unsigned long>(m_receiveMsgId), KwErrorCodeForLog(error),
                   error.AsString().c_str());
      m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
      // The extra line is written only when the long timeout was in force, because it quotes that
      // timeout.
      if (m_bLongReceiveTimeout && number == CKwNetwork::ERRNUM_INACTIVE)
        m_evDebug.DebugLvl(tag, 1, job, "FTP connection is inactive for more than %d Min.",
                           m_longReceiveTimeout / 60);
    }
    return false;
  }

  if (m_evDebug.getDebugLevel() >= 2)
    KwLogMessageText(m_evDebug, tag, 2, job, "XML request received is: [", *m_pXMLReceiveMsg, "]");
  m_evDebug.DebugLvl(tag, 10, job, "Received message successfully from remote machine [%s]",
                     PeerName(m_pNetwork).c_str());
  return true;
}

bool CKwPatchesUpdateDBClient::processXMLMessage() {
  const char* tag = "processXMLMessage";
  long long job = static_cast<long long>(m_jobId);

  // After a successful receiveXMLMessage the slot is filled, so this catches a call made without
  // one.
  if (m_pXMLReceiveMsg == nullptr) {
    m_evDebug.DebugJob(
        tag, job, "Error: Received xml object is null(may not be hard error for some messages).");
    return false;
  }

  // Only a generic response with a nonzero error code makes the verdict false. The other known
  // replies are just logged, and a tag not listed here is accepted without a log line.
  switch (m_pXMLReceiveMsg->getTagID()) {
    case kTagGenericResponse: {
      int errorCode =
          static_cast<int>(m_pXMLReceiveMsg->getint64(2, 2, kTagGenericResponse, kFieldErrorCode));
      if (errorCode != 0) {
        std::string message =
            m_pXMLReceiveMsg->getstring(3, 3, kTagGenericResponse, kFieldErrorMessage);
        m_evDebug.DebugJob(tag, job, "Requested Operation on Client failed with error [%d] [%s]",
                           errorCode, message.c_str());
        return false;
      }
      m_evDebug.DebugJob(1, tag, job, "Requested operation on client succeeded");
      break;
    }
    case kTagCacheOpReq:
      m_evDebug.DebugJob(1, tag, job, "Received [CacheOpReq] response from remote client");
      break;
    case kTagPackageInstallReply:
      // Zero means that the install succeeded. A failed install is logged but the method still
      // returns true, so a caller that needs the result must read the status from the reply
      // itself.
      if (m_pXMLReceiveMsg->getint64(2, 0, kTagPackageInstallReply, kFieldInstallStatus) == 0)
        m_evDebug.DebugJob(1, tag, job, "Third Party Package install completed successfuly");
      else
        m_evDebug.DebugJob(1, tag, job, "Third Party Package install failed");
      break;
    case kTagUpdatesOpReq:
      m_evDebug.DebugJob(1, tag, job, "Received Tag_UpdatesOpReq");
      break;
    default:
      break;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Legacy exchange

bool CKwPatchesUpdateDBClient::networkOperations() {
  const ExchangeOutcome outcome =
      RunExchange(*this, "networkOperations", "Failed to send/receive a message",
                  [&]() { return messageOperations(); });
  if (outcome == ExchangeOutcome::kDone) return true;
  // The event is only stored here; unlike the XML variant, this one makes no job-manager call.
  if (outcome != ExchangeOutcome::kNotInitialized) m_sendStatusToMHDB = kFailedExchangeEvent;
  return false;
}

// There is no verdict step as in messageOperationsXML: true means only that a reply arrived, and
// judging the contents of m_receiveBuf is left to the caller.
bool CKwPatchesUpdateDBClient::messageOperations() {
  const char* tag = "[messageOperations]";
  long long job = static_cast<long long>(m_jobId);
  if (!sendMessage()) {
    m_evDebug.DebugLvl(tag, 0, job, "Failed to send message");
    return false;
  }
  if (!receiveMessage()) {
    m_evDebug.DebugLvl(tag, 0, job, "Failed to receive message");
    return false;
  }
  return true;
}

// m_sendMsgId and m_sendBuf must be filled before the call, as they are sent as they stand.
bool CKwPatchesUpdateDBClient::sendMessage() {
  const char* tag = "sendMessage";
  CTqError error = m_pNetwork != nullptr ? m_pNetwork->SendXDRMessage(m_sendMsgId, m_sendBuf, 0, -1)
                                         : CTqError(CKwNetwork::E_NOT_CONNECTED, "no session");
  return FinishSend(*this, tag, error, "Failed to send Message");
}

bool CKwPatchesUpdateDBClient::receiveMessage() {
  const char* tag = "receiveMessage";
  long long job = static_cast<long long>(m_jobId);

  // The call gets a copy, so m_receiveMsgId keeps its value and is the id that the log lines below
  // show.
  unsigned long long msgId = m_receiveMsgId;
  kwsHostProtocolHeader header;
  std::memset(&header, 0, sizeof(header));
  bool timedOut = false;
  // The worker's receive timeouts do not apply here; -1 is passed in the place where
  // receiveXMLMessage passes its timeout.
  CTqError error = m_pNetwork != nullptr ? m_pNetwork->ReceiveXDRMessage(msgId, m_receiveBuf,
                                                                         &header, 0, -1, timedOut)
                                         : CTqError(CKwNetwork::E_NOT_CONNECTED, "no session");
  // Every error disconnects here, with no exception for a lost connection as in receiveXMLMessage.
  if (error.IsError()) {
    m_evDebug.DebugLvl(tag, 0, job, "Failed to receive message [%lu] Error [%lu]:[%s]",
                       static_cast<unsigned long>(m_receiveMsgId), KwErrorCodeForLog(error),
                       error.AsString().c_str());
    disconnect();
    setLastError("Failed to receive message");
    return false;
  }
  m_evDebug.DebugLvl(tag, 10, job, "Received message [%lu] successfully from remote machine [%s]",
                     static_cast<unsigned long>(m_receiveMsgId), PeerName(m_pNetwork).c_str());
  return true;
}

// ---------------------------------------------------------------------------
// Request loop of a gateway peer

bool CKwPatchesUpdateDBClient::XMLReqMsgHandler() {
  // Serves requests one at a time until the peer ends the session. A disconnect or abort request
  // gives true; a failed receive or an unknown tag gives false.
  const char* tag = "XMLReqMsgHandler";
  long long job = static_cast<long long>(m_jobId);

  for (;;) {
    if (!receiveXMLMessage()) {
      m_evDebug.DebugLvl(tag, 1, job, "Failed to receive message.");
      return false;
    }
    // m_pNetwork is used below without a null check because receiveXMLMessage succeeds only with a
    // session.
    switch (m_pXMLReceiveMsg->getTagID()) {
      case kTagDownloadFile:
        m_evDebug.DebugLvl(tag, 1, job, "Received DownloadFile request.");
        // The worker keeps ownership of the request, which is released at the end of this pass.
        // The outcome of the download does not affect the loop.
        DownloadAndSendFile(m_pXMLReceiveMsg.get());
        break;
      case kTagGetFTPFileList: {
        m_evDebug.DebugLvl(tag, 1, job, "Received GetFTPFileList request.");
        UpdatePatches::FTPFileListResp response;
        GetFileListFromFTP(m_pXMLReceiveMsg.get(), response);
        CTqError error = m_pNetwork->SendXMLMessage(&response, 0, -1);
        // A reply that cannot be sent is only logged and the loop goes on; if the session is
        // broken, the next receive fails and ends it.
        if (error.IsError())
          m_evDebug.DebugLvl(
              tag, 1, job,
              "Failed in sending response message for [GetFTPFileList] request with error [%d:%s]",
              error.GetErrorCode(), error.AsString().c_str());
        break;
      }
      case kTagDisconnect:
        m_evDebug.DebugLvl(tag, 10, job, "Received [Tag_Disconnect],Sending disconnect reply.");
        m_pNetwork->ReplyDisconnect(-1);
        return true;
      case kTagAbort:
        m_evDebug.DebugLvl(tag, 10, job, "Received [Tag_PAbortRequest],Sending abort reply.");
        m_pNetwork->AbortConnection(CTqError::Success(), -1);
        return true;
      default:
        m_evDebug.DebugLvl(tag, 1, job,
                           "Error: Unknown XML request Tag=[%s]. sending disconnect request.",
                           m_pXMLReceiveMsg->getTagName());
        m_pNetwork->Disconnect(-1);
        return false;
    }
    // Only the two file requests get here; the other cases return with their message still in the
    // slot.
    freeXMLReceiveData();
  }
}
