// The worker object: construction, destruction and the small accessors.
#include "patchclient/CKwPatchesUpdateDBClient.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/KwOSTypes.h"

namespace {

const unsigned int kAutoInstallLogId = 0x719c66e9;
const int kLongReceiveTimeoutSec = 10800;

// A copy of a name given to a constructor; none for a null name.
std::optional<std::string> CopyText(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace

// The trusted-source cache lives for the whole process; it is filled and
// pruned only by isTrustedSource.
std::map<std::string, CKwPatchesUpdateDBClient::tRemoteSourceContent>
    CKwPatchesUpdateDBClient::sm_TrustedSourceClients;
KwCriticalSection CKwPatchesUpdateDBClient::sm_TrustedSourceMapCS;

// ---------------------------------------------------------------------------
// Construction

void CKwPatchesUpdateDBClient::construct(CNMessageBase* request) {
  m_receiveTimeout = static_cast<int>(
      kwsettings::Of(kwsettings::nDistributeConnectionTimeOutInMin).defaultValue * 60);
  m_bMediaAccessFlag = true;
  m_msgFamilyBase = 0x3c000000;
  m_pRequestMsg = request;

  m_pNetwork = nullptr;
  m_jobId = 0;
  m_remotePlatformType = 0;
  m_localPlatformType = 0;
  m_sendMsgId = 0;
  m_receiveMsgId = 0;

  // m_sendData, the legacy send area, is made by the first legacy exchange:
  // most sessions (an XML request, a status query) never use it.
  std::memset(m_szLastError, 0, sizeof(m_szLastError));
  std::memset(m_szInstallHome, 0, sizeof(m_szInstallHome));
  std::memset(m_szLastException, 0, sizeof(m_szLastException));

  m_bPreInstallMode = false;
  m_bJobQuit = false;
  m_bLocalIsMH = false;
  m_copyStatus = 0;
  m_sendStatusToMHDB = 0;
  m_operationType = 0;
  m_failedSyncKinds = 0;
  m_reportLaunchFailure = true;
  m_lastExceptionCode = 0;
  m_bCheckUserPermission = false;

  m_bLongReceiveTimeout = false;
  m_longReceiveTimeout = kLongReceiveTimeoutSec;
  m_bUseRsync = false;
}

void CKwPatchesUpdateDBClient::finishConstruction(bool loadReleases) {
  SetOSTypesInfo();
  SetUpdateTypesInfo();
  if (loadReleases) SetReleasesSupportedOnClient();
  initGlobals();
}

CKwPatchesUpdateDBClient::CKwPatchesUpdateDBClient() : m_evDebug(nullptr) {
  construct(nullptr);
  finishConstruction(true);
}

CKwPatchesUpdateDBClient::CKwPatchesUpdateDBClient(CKwNetwork* session, unsigned long long jobId,
                                                   CNMessageBase* request)
    : m_evDebug(nullptr) {
  construct(request);
  if (session != nullptr) {
    KWPlatformInfo platform;
    m_localPlatformType = platform.getKWPlatformType();
    m_remotePlatformType = session->GetRemotePlatformType();
    std::string peer;
    session->GetPeerName(peer);  // a failure leaves the name empty
    m_remoteHost = peer;
  }
  m_pNetwork = session;
  m_jobId = jobId;
  m_bCheckUserPermission = true;
  finishConstruction(true);
}

CKwPatchesUpdateDBClient::CKwPatchesUpdateDBClient(const char* instance, const char* localHost,
                                                   int localPlatformType, const char* remoteHost,
                                                   int remotePlatformType,
                                                   const char* /*reserved1*/, int /*reserved2*/,
                                                   CKwNetwork* session, unsigned long jobId,
                                                   bool loadReleases)
    : m_evDebug(nullptr) {
  construct(nullptr);
  m_localPlatformType = localPlatformType;
  // A missing host name stays null: messageInitialized then refuses every
  // exchange of this object with "Null arguments passed".
  m_localHost = CopyText(localHost);
  m_instance = CopyText(instance);
  m_remotePlatformType = remotePlatformType;
  m_remoteHost = CopyText(remoteHost);
  m_pNetwork = session;
  m_jobId = jobId;
  finishConstruction(loadReleases);
}

void CKwPatchesUpdateDBClient::initGlobals() {
  m_bLocalIsMH = false;
  m_evDebug.initialize(&m_logFileInstance, kAutoInstallLogId, 0, false, std::string());

  KWPlatformInfo platform;
  if (platform.getKWPlatformType() & 0x1) m_bLocalIsMH = true;

  m_bLongReceiveTimeout = false;
  m_longReceiveTimeout = kLongReceiveTimeoutSec;
  m_bUseRsync = false;

  // A stored 0 is a receive that takes only an answer already there.
  const kwsettings::NumberSetting& setting =
      kwsettings::Of(kwsettings::nDistributeConnectionTimeOutInMin);
  long long minutes = 0;
  if (platform.getSetting(setting.id, &minutes) == 1)
    m_evDebug.DebugLvl("initGlobals", 1,
                       "Communication timeout in minutes registry [%s\\%s] is set [%llu].",
                       setting.section, setting.name, static_cast<unsigned long long>(minutes));
  m_receiveTimeout = static_cast<int>(minutes * 60);
}

// ---------------------------------------------------------------------------
// Destruction

CKwPatchesUpdateDBClient::~CKwPatchesUpdateDBClient() {
  // The send buffer must not keep pointing at the area it was lent.
  m_sendBuf.setExternalBuffer(nullptr, 0);
  m_sendData.reset();

  if (ownsSession() && m_pNetwork->IsConnectionGood()) SendDisConnectReq();
  dropSession();

  freeXMLReceiveData();
  // A push that did not reach its end leaves nothing behind.
  removePushTempFolder();
}

// ---------------------------------------------------------------------------
// Accessors

int CKwPatchesUpdateDBClient::getSendStatusToMHDB() {
  return m_sendStatusToMHDB;
}

void CKwPatchesUpdateDBClient::GetErrorMsg(char* buffer) {
  if (buffer == nullptr) return;
  std::memcpy(buffer, m_szLastError, std::strlen(m_szLastError) + 1);
}

RolesMgrStatus* CKwPatchesUpdateDBClient::GetRolesMgrObject() {
  return &m_rolesMgrStatus;
}

bool CKwPatchesUpdateDBClient::SendDisConnectReq() {
  m_evDebug.DebugLvl("SendDisConnectReq", 1, static_cast<long long>(m_jobId),
                     "Sending disconnect request.");
  if (m_pNetwork != nullptr) m_pNetwork->Disconnect(-1);
  return true;
}

bool CKwPatchesUpdateDBClient::freeXMLReceiveData() {
  m_pXMLReceiveMsg.reset();
  return true;
}

void CKwPatchesUpdateDBClient::GetClientNameFromMangledName(std::string mangledName,
                                                            std::string& clientName) {
  std::string hostName;
  std::string client;
  int number1 = 0;
  int number2 = 0;
  DemangleHostName(mangledName, hostName, client, number1, number2);
  clientName = client;
}

void CKwPatchesUpdateDBClient::setLastError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(m_szLastError, sizeof(m_szLastError), format, args);
  va_end(args);
}

void KwSetText(char (&buffer)[KW_TEXT_BUFFER_SIZE], const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, KW_TEXT_BUFFER_SIZE, format, args);
  va_end(args);
}

// The package table lives below the worker (common/PlatformKeys); the worker's
// two methods only reach it.
void CKwPatchesUpdateDBClient::SetPlatformsList() {
  PlatformKeyTable();
}

KwPlatformKey* CKwPatchesUpdateDBClient::GetPlatformList() {
  return PlatformKeyTable();
}
