// Operations whose area of the library is not present on this host yet.
//
// Every function here logs that the operation is not available on this
// host, leaves that text in the worker object's last-error text and reports
// failure. A handler that a request entry reaches answers its requester as a
// failure: an XML request gets UpdatePatches::GenericResponse with error
// code 1 and the text (or the reply class the requester waits for, with its
// failure code), a legacy request gets its legacy reply with a failure
// status. None of them reports success.
//
// When an area lands, its functions move out of this file into the area's
// own source files.
//
// Seams, by area:
//
// Pushing software and launching installs
//   PushAndInstallAdditionalPkg (GenericResponse, error code 1),
//   InstallUnixSeed (GenericResponse, error code 1),
//   createRemoveUpdatesAnswerFile (false; the reason in the error text),
//   launchRemoveUpdates (free function; 0),
//   CopyAddPkgs, InstallUnixSeedFromUnixSA,
//   LaunchProcess, LaunchAddPkgInstaller, decryptCipher (clear text left
//   empty)
//   (The update operations, the update installer, the legacy update request
//   and the self-patching order are in KwUpdateOps.cpp,
//   KwUpdateInstaller.cpp, KwLegacyUpdateReq.cpp and KwSelfPatchRequest.cpp.)
// Software download job
//   ProcessSelfPatchingRequest (GenericResponse, error code 1),
//   DownloadFiles (-1),
//   DownloadFilesFromAkamai (on a session: GenericResponse, error code 1; result 1)
#include <cstring>
#include <string>

#include "KwPatchesCommon/UpdateCache.h"
#include "common/KwOSTypes.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwPatchesHandlers.h"

namespace {

std::string UnavailableText(const char* operation) {
  return std::string("Operation [") + operation + "] is not available on this host";
}

void LogUnavailable(EvDebug& log, const char* operation, long long jobId) {
  log.ErrorJob(operation, jobId, "%s", UnavailableText(operation).c_str());
}

// Sends an XML answer on the session; a failed send is logged and dropped.
void SendAnswer(EvDebug& log, CKwNetwork* session, CNMessageBase& answer, const char* operation) {
  if (session == nullptr || !session->IsConnected()) return;
  CTqError error = session->SendXMLMessage(&answer, 0, -1);
  if (error.IsError())
    log.Error(operation, "Failed to send the reply [%d:%s]", error.GetErrorCode(),
              error.AsString().c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// The common answers of the methods below.

namespace {

bool Unavailable(CKwPatchesUpdateDBClient& worker, const char* operation) {
  std::string text = UnavailableText(operation);
  std::strncpy(worker.m_szLastError, text.c_str(), sizeof(worker.m_szLastError) - 1);
  worker.m_szLastError[sizeof(worker.m_szLastError) - 1] = '\0';
  LogUnavailable(worker.m_evDebug, operation, static_cast<long long>(worker.m_jobId));
  return false;
}

bool AnswerGenericFailure(CKwPatchesUpdateDBClient& worker, const char* operation) {
  Unavailable(worker, operation);
  UpdatePatches::GenericResponse answer;
  answer.setErrorCode(1);
  answer.setErrorMessage(UnavailableText(operation));
  SendAnswer(worker.m_evDebug, worker.m_pNetwork, answer, operation);
  return false;
}

}  // namespace

#define KW_SEAM(name) return Unavailable(*this, name)

// ---------------------------------------------------------------------------
// Remote-cache file transfer: nothing is left here. The pooled copy is in
// KwPooledCopy.cpp, the serial copy in KwSerialCopy.cpp, the legacy remote
// copy (with checkUACanProcessClient) in KwLegacyRemoteCopy.cpp, the pre-copy
// checks in KwPreCopyChecks.cpp and the updates to a client in
// KwUpdatesToClient.cpp.

// ---------------------------------------------------------------------------
// Remote software caches: nothing is left here (cache operations in
// KwCacheOps*.cpp, baseline and sync in KwRemoteBaseline.cpp,
// KwSyncEntries.cpp, KwRemoteCacheSync.cpp and KwRemoteCacheXfer.cpp, the
// remote registry in KwRemoteRegistry.cpp, CDN downloads in KwCdnDownload.cpp).

// ---------------------------------------------------------------------------
// Pushing software and launching installs

bool CKwPatchesUpdateDBClient::PushAndInstallAdditionalPkg() {
  return AnswerGenericFailure(*this, "PushAndInstallAdditionalPkg");
}
bool CKwPatchesUpdateDBClient::InstallUnixSeed() {
  return AnswerGenericFailure(*this, "InstallUnixSeed");
}

bool CKwPatchesUpdateDBClient::createRemoveUpdatesAnswerFile(const AUJobConfigParams_t&,
                                                             std::string& errorText) {
  const char* operation = "createRemoveUpdatesAnswerFile";
  errorText = UnavailableText(operation);
  EvDebug log(nullptr);
  LogUnavailable(log, operation, -123456);
  return false;
}

int launchRemoveUpdates(bool) {
  EvDebug log(nullptr);
  LogUnavailable(log, "launchRemoveUpdates", -123456);
  return 0;
}

bool CKwPatchesUpdateDBClient::CopyAddPkgs(UpdatePatches::InstallAdditionalPackage*) {
  KW_SEAM("CopyAddPkgs");
}
bool CKwPatchesUpdateDBClient::InstallUnixSeedFromUnixSA() {
  KW_SEAM("InstallUnixSeedFromUnixSA");
}
bool CKwPatchesUpdateDBClient::LaunchProcess(UpdatePatches::InstallAdditionalPackage*, int*) {
  KW_SEAM("LaunchProcess");
}
bool CKwPatchesUpdateDBClient::LaunchAddPkgInstaller(UpdatePatches::InstallAdditionalPackage*) {
  KW_SEAM("LaunchAddPkgInstaller");
}
bool CKwPatchesUpdateDBClient::decryptCipher(const char*, std::string& clear) {
  clear.clear();
  KW_SEAM("decryptCipher");
}

// ---------------------------------------------------------------------------
// Software download job

// The job, the self-patching request and DownloadFiles are in PushSWUtils.cpp.

// The CDN download requests to update agents (ProcessAkamaiDownloadReq,
// SendAkamaiDownloadReq, StartAndWaitForAkamaiDownload) are in KwCdnDownload.cpp.
// The CDN download statuses (GetAkamaiDownloadStatus, GetAkamaiDownloadStatusList,
// ClearAkamaiDownloadStatus) are in KwPatchesCommon/UpdateCacheSyncMaps.cpp.
