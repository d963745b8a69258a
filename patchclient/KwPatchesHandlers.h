// Request handlers of the library that are free functions (the handlers
// that are methods live on CKwPatchesUpdateDBClient).
#pragma once

class CKwNetwork;
class CNMessageBase;
namespace UpdatePatches {
class AkamaiDownloadResp;
class AkamaiDownloadStatusResp;
}  // namespace UpdatePatches

// A software-cache operation request of the Mainhost (tag 0x17e9127c),
// served on this machine's software cache and answered on the session with
// UpdatePatches::SWAgentCacheOpResp.
bool PerformSWCacheOperation(CKwNetwork* session, CNMessageBase* request);

// Starts <install home>/Base/RemoveUpdates with the remove-updates answer
// file; 0 when the program could not be started.
int launchRemoveUpdates(bool flag);

// Recorded statuses of CDN download jobs, per (job, client); client 0 is
// this machine's own download. The status of (job, client) copied into the
// response (false when none is recorded); every status of the job; forget
// every status of the job.
bool GetAkamaiDownloadStatus(long long jobId, int clientId,
                             UpdatePatches::AkamaiDownloadResp& response);
bool GetAkamaiDownloadStatusList(long long jobId,
                                 UpdatePatches::AkamaiDownloadStatusResp& response);
bool ClearAkamaiDownloadStatus(long long jobId);
