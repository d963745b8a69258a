// The worker object: attaching its session to a peer's library, and single
// XML messages on a session of its own.
//
// A peer is reached by attaching the session to a remote library that the
// peer looks up under two registry keys: "sLNPATCHUPDATESERVER" /
// "sLPREMOTEUPDATEMSGHANDLER" for the Mainhost's update service,
// "sLNPATCHUPDATECLIENT" / "sLPUPDATEPATCHES" for the patch service of a
// client.
#include <cstring>
#include <memory>
#include <utility>

#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwMessageLogText.h"
#include "platform/KwClock.h"
#include "platform/KwMakeUnique.h"

namespace {

// The first pair is set by SendRequestToMH and the second by SendRequestToCC; dllConnect copies
// whichever pair is current into the attach request, so a library key and its entry key must be
// changed together.
const char kMHLibraryKey[] = "sLNPATCHUPDATESERVER";
const char kMHEntryKey[] = "sLPREMOTEUPDATEMSGHANDLER";
const char kClientLibraryKey[] = "sLNPATCHUPDATECLIENT";
const char kClientEntryKey[] = "sLPUPDATEPATCHES";

// With six attempts and a pause after each failure but the last, the pauses alone can hold the
// caller for 5 * 120 = 600 seconds, on top of the time the attach calls take.
const int kPreInstallAttempts = 6;
const int kPreInstallPauseSec = 120;
// Passed as the timeout of each XML receive below: 1200 seconds, or 20 minutes.
const int kResponseTimeoutSec = 1200;
const uint32_t kTagMHPatchInfoResp = 0x17e04776;

// Keeps a null host name from reaching a %s format or the attach call.
const char* Text(const char* text) {
  return text != nullptr ? text : "";
}

// Taking the array by reference lets sizeof give the field's full size. The field is zeroed and at
// most size - 1 characters are copied, so the text stays terminated; a longer key is cut without
// notice.
void CopyKey(char (&field)[KWS_REMOTE_DLL_KEY_SIZE], const std::string& key) {
  std::memset(field, 0, sizeof(field));
  std::strncpy(field, key.c_str(), sizeof(field) - 1);
}

}  // namespace

// Allocates before touching any member, so a failure leaves the current session as it was. On
// success the move deletes an earlier owned session, and m_pNetwork becomes a plain alias of the
// one m_ownNetwork now holds.
bool CKwPatchesUpdateDBClient::startOwnSession() {
  std::unique_ptr<CKwNetwork> session = kw::MakeUniqueNoThrow<CKwNetwork>();
  if (session == nullptr) return false;
  m_ownNetwork = std::move(session);
  m_pNetwork = m_ownNetwork.get();
  return true;
}

// Clears the alias before deleting the owned session, so m_pNetwork does not point at a deleted
// object.
void CKwPatchesUpdateDBClient::dropSession() {
  m_pNetwork = nullptr;
  m_ownNetwork.reset();
}

// Only creates the session object and records an allocation failure in m_szLastError; attaching to
// the peer is left to dllConnect.
bool CKwPatchesUpdateDBClient::openOwnSession(const char* tag) {
  if (!startOwnSession()) {
    setLastError("Failed to allocate memory for the session to %s", Text(RemoteHost()));
    m_evDebug.Error(tag, "%s", m_szLastError);
    return false;
  }
  return true;
}

// Attaches the session to the library named by m_strLibraryKey and m_strEntryKey, which the caller
// must have set beforehand. Normal mode makes one attempt; pre-install mode retries with pauses
// and can block for many minutes. In both modes a failed attach leaves its reason in
// m_szLastError.
bool CKwPatchesUpdateDBClient::dllConnect() {
  const char* tag = "dllConnect";
  long long job = static_cast<long long>(m_jobId);

  kwsExecuteRemoteDllType dll;
  CopyKey(dll.libraryKey, m_strLibraryKey);
  CopyKey(dll.entryKey, m_strEntryKey);

  // The result of getSetting decides only whether the value is logged; minutes is used either way.
  // A value of 5 gives an attach timeout of 300 seconds, which only the pre-install branch uses,
  // as the normal branch passes -1.
  long long minutes = 0;
  if (KWPlatformInfo().getSetting(kwsettings::nRemClientConnectTimeOutInMin, &minutes) == 1)
    m_evDebug.DebugLvl(tag, 10, job, "Configured remote client connection timeout %lu Min",
                       static_cast<unsigned long>(minutes));
  const int preInstallTimeout = static_cast<int>(minutes * 60);

  m_evDebug.DebugLvl(tag, 10, job, "Remote HostName [%s] , Local Host Name [%s]",
                     Text(RemoteHost()), Text(LocalHost()));

  // A local platform type of -1 selects pre-install mode. The flag is not cleared here, so later
  // connects of this object stay in that mode too.
  if (m_localPlatformType == -1) m_bPreInstallMode = true;

  // An object made without a session opens one of its own.
  if (m_pNetwork == nullptr && !openOwnSession(tag)) return false;

  // Resets the existing object instead of replacing it, so a borrowed session keeps its owner and
  // m_pNetwork stays valid.
  if (!m_pNetwork->IsConnectionGood()) {
    m_evDebug.DebugLvl(tag, 10, job, "Resetting the KwNetwork class");
    m_pNetwork->Reset();
  }

  if (!m_bPreInstallMode) {
    m_evDebug.DebugLvl(tag, 10, job, "Not in PreInstallMode");
    if (m_remotePlatformType == 1) m_evDebug.DebugLvl(tag, 10, job, "Attaching to MH");
    CTqError error = m_pNetwork->Attach_RemoteDLL(Text(RemoteHost()), &dll, nullptr, -1);
    if (error.IsError()) {
      setLastError(
          "[%s] Failed to connect to the remote machine %s ErrorCode [%lu]:[%s] LibraryName [%s] "
          "EntryPoint [%s]",
          Text(LocalHost()), Text(RemoteHost()), KwErrorCodeForLog(error), error.AsString().c_str(),
          m_strLibraryKey.c_str(), m_strEntryKey.c_str());
      m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
      return false;
    }
    if (m_remotePlatformType == 1)
      m_evDebug.DebugLvl(tag, 10, job, "Attached successfully to MH");
    else
      m_evDebug.DebugLvl(tag, 10, job, "Attached from Client to MH successfully");
    return true;
  }

  m_evDebug.DebugLvl(tag, 10, job, "In PreInstallMode");
  for (int attempt = 1; attempt <= kPreInstallAttempts; ++attempt) {
    m_evDebug.DebugLvl(tag, 1, job, "Connecting to client [%s]...attempt%d", Text(RemoteHost()),
                       attempt);
    CTqError error =
        m_pNetwork->Attach_RemoteDLL(Text(RemoteHost()), &dll, nullptr, preInstallTimeout);
    if (!error.IsError()) {
      m_evDebug.DebugLvl(tag, 2, job, "Connected to client [%s]", Text(RemoteHost()));
      return true;
    }
    m_evDebug.DebugLvl(tag, 1, job, "Failed to connect remote machine with Error = %s",
                       error.AsString().c_str());
    // Earlier failures are only logged; the sixth one sets m_szLastError and returns before the
    // pause, so no time is lost after the final attempt.
    if (attempt == kPreInstallAttempts) {
      setLastError(
          "Failed to connect to the remote machine %s ErrorCode %lu LibraryName [%s] EntryPoint "
          "[%s]",
          Text(RemoteHost()), KwErrorCodeForLog(error), m_strLibraryKey.c_str(),
          m_strEntryKey.c_str());
      m_evDebug.DebugLvl(tag, 0, job, "%s", m_szLastError);
      return false;
    }
    kwclock::SleepSec(kPreInstallPauseSec);
  }
  return false;
}

void CKwPatchesUpdateDBClient::disconnect() {
  // A session stays open until it is replaced, disconnected with
  // SendDisConnectReq or deleted with the object.
}

// Guards an exchange against a null host name. An empty name is not null and passes. Both send
// methods call it before they connect.
bool CKwPatchesUpdateDBClient::messageInitialized() {
  if (RemoteHost() == nullptr || LocalHost() == nullptr) {
    setLastError("Null arguments passed");
    m_evDebug.DebugLvl("[messageInitialized]", 0, static_cast<long long>(m_jobId), "%s",
                       m_szLastError);
    return false;
  }
  return true;
}

// The area is allocated on first use and then reused, so it is zeroed on each call to keep bytes
// of an earlier message out of the next one. m_sendBuf only borrows the area, which m_sendData
// must keep alive while it is attached.
bool CKwPatchesUpdateDBClient::setupSendData() {
  if (!m_sendData) m_sendData = std::make_unique<char[]>(KW_SEND_DATA_SIZE);  // zeroed
  m_sendBuf.setExternalBuffer(m_sendData.get(), KW_SEND_DATA_SIZE);
  m_sendBuf.zeroData();
  return true;
}

bool CKwPatchesUpdateDBClient::setupReceiveData() {
  m_receiveBuf.zeroData();
  return true;
}

// Prepares buffers, keys and message ids without any traffic. The keys take effect at the next
// dllConnect; a session that is already attached is not moved to the new library.
void CKwPatchesUpdateDBClient::setupLegacyExchange(const char* libraryKey, const char* entryKey,
                                                   unsigned long long family,
                                                   unsigned long long sendId,
                                                   unsigned long long receiveId) {
  setupSendData();
  setupReceiveData();
  m_strLibraryKey = libraryKey;
  m_strEntryKey = entryKey;
  m_msgFamilyBase = family;
  m_sendMsgId = sendId;
  m_receiveMsgId = receiveId;
}

// Sends one message over a fresh session and leaves that session open, so the answer can be read
// next with ReceiveResponse or ReceivePatchInfoFromMH. The keys and message family set by an
// earlier setupLegacyExchange are overwritten.
bool CKwPatchesUpdateDBClient::SendRequestToMH(CNMessageBase* message) {
  const char* tag = "SendRequestToMH";
  long long job = static_cast<long long>(m_jobId);

  setupSendData();
  setupReceiveData();
  m_msgFamilyBase = 0x3c000000;
  m_strLibraryKey = kMHLibraryKey;
  m_strEntryKey = kMHEntryKey;

  m_evDebug.DebugLvl(tag, 10, job, "Starting SendRequestToMH");

  // The old session goes: an owned one is deleted without a disconnect
  // request, a borrowed one is only forgotten.
  dropSession();
  // If this fails after the drop, m_pNetwork stays null, which the receive methods check for.
  if (!startOwnSession()) {
    setLastError("Failed to allocate memory for the session to the Mainhost");
    m_evDebug.Error(tag, "%s", m_szLastError);
    return false;
  }

  if (!messageInitialized()) return false;
  // The keys must be in place by now, because dllConnect reads them; it runs only when the session
  // is not yet connected.
  if (!m_pNetwork->IsConnected() && !dllConnect()) return false;

  m_evDebug.DebugLvl(tag, 10, job, "Starting SendXMLMessage");
  CTqError error = m_pNetwork->SendXMLMessage(message, 0, -1);
  if (error.IsError()) {
    m_evDebug.Error(tag, "Failed in sending message to Mainhost with error [%d:%s]",
                    error.GetErrorCode(), error.AsString().c_str());
    return false;
  }
  m_evDebug.DebugLvl(tag, 10, job, "returning true from  SendRequestToMH");
  return true;
}

// Follows the same steps as SendRequestToMH with the client's key pair, but leaves the legacy send
// and receive buffers alone.
bool CKwPatchesUpdateDBClient::SendRequestToCC(CNMessageBase* message) {
  const char* tag = "[SendRequestToCC]";

  m_msgFamilyBase = 0x3c000000;
  m_strLibraryKey = kClientLibraryKey;
  m_strEntryKey = kClientEntryKey;

  dropSession();
  if (!openOwnSession(tag)) return false;

  if (!messageInitialized()) return false;
  if (!m_pNetwork->IsConnected() && !dllConnect()) return false;

  CTqError error = m_pNetwork->SendXMLMessage(message, 0, -1);
  if (error.IsError()) {
    m_evDebug.Error(tag, "Failed in sending message to [%s] with Error [%d:%s]", Text(RemoteHost()),
                    error.GetErrorCode(), error.AsString().c_str());
    return false;
  }
  return true;
}

// Reads one message of whatever type arrives from the current session and hands its ownership to
// the caller; checking the tag is up to the caller.
bool CKwPatchesUpdateDBClient::ReceiveResponse(std::unique_ptr<CNMessageBase>& message) {
  const char* tag = "ReceiveResponse";
  long long job = static_cast<long long>(m_jobId);

  m_evDebug.DebugLvl(tag, 10, job, "Starting ReceiveXMLMessage in ReceiveResponse");
  if (m_pNetwork == nullptr) {
    m_evDebug.Error(tag, "Error in receiving message from Mainhost Error String = %s",
                    "no session");
    return false;
  }
  kwsHostProtocolHeader header;
  std::memset(&header, 0, sizeof(header));
  unsigned long long msgId = 0;
  // Received into a local pointer, so the caller's message is replaced only when the receive
  // reports no error.
  std::unique_ptr<CNMessageBase> received;
  bool timedOut = false;
  CTqError error =
      m_pNetwork->ReceiveXMLMessage(msgId, received, &header, 0, kResponseTimeoutSec, timedOut);
  if (error.IsError()) {
    m_evDebug.Error(tag, "Error in receiving message from Mainhost Error String = %s",
                    error.AsString().c_str());
    return false;
  }
  m_evDebug.DebugLvl(tag, 10, job, "successfully received message");
  message = std::move(received);
  return true;
}

// Receives into the m_pXMLReceiveMsg slot, checks the tag and passes a typed message to the
// caller. response is assigned only at the very end, so every failure leaves it unchanged, and
// after success the slot is empty.
bool CKwPatchesUpdateDBClient::ReceivePatchInfoFromMH(
    std::unique_ptr<UpdatePatches::MHPatchInfoResp>& response) {
  const char* tag = "ReceivePatchInfoFromMH";

  // The slot holds at most one message: an earlier one is released first.
  freeXMLReceiveData();
  if (m_pNetwork == nullptr) {
    m_evDebug.Error(tag, "Error in receiving message from Mainhost");
    return false;
  }
  kwsHostProtocolHeader header;
  std::memset(&header, 0, sizeof(header));
  unsigned long long msgId = 0;
  bool timedOut = false;
  CTqError error = m_pNetwork->ReceiveXMLMessage(msgId, m_pXMLReceiveMsg, &header, 0,
                                                 kResponseTimeoutSec, timedOut);
  // No error but an empty slot also counts as failure. After an error, anything the receive left
  // in the slot is released.
  if (error.IsError() || m_pXMLReceiveMsg == nullptr) {
    if (error.IsError()) freeXMLReceiveData();
    m_evDebug.Error(tag, "Error in receiving message from Mainhost");
    return false;
  }
  // A message with another tag is refused but stays in the slot until the next freeXMLReceiveData,
  // which this method and the destructor call.
  if (m_pXMLReceiveMsg->getTagID() != kTagMHPatchInfoResp) {
    m_evDebug.Error(tag, "Received Unknown message.TagId %lu",
                    static_cast<unsigned long>(m_pXMLReceiveMsg->getTagID()));
    return false;
  }
  std::unique_ptr<UpdatePatches::MHPatchInfoResp> typed;
  // The type is tested before release, so the slot gives up ownership only when the object already
  // has the wanted class; it is then handed over without building a second one.
  if (dynamic_cast<UpdatePatches::MHPatchInfoResp*>(m_pXMLReceiveMsg.get()) != nullptr) {
    typed.reset(static_cast<UpdatePatches::MHPatchInfoResp*>(m_pXMLReceiveMsg.release()));
  } else {
    // The tag matches but the object is of another class, so a typed message is built from it. The
    // source must stay in the slot until that is done, and remains there if the allocation fails.
    typed = kw::MakeUniqueNoThrow<UpdatePatches::MHPatchInfoResp>(*m_pXMLReceiveMsg);
    if (typed == nullptr) {
      m_evDebug.Error(tag, "Error in receiving message from Mainhost");
      return false;
    }
    freeXMLReceiveData();
  }
  response = std::move(typed);
  return true;
}
