// Per-job state of remote-cache syncs, kept between the requests of one job.
//
// Five process-wide maps keyed by (job id, client id):
//  - the Windows and the UNIX delta lists of each version: media files that
//    several sides of one release level share, each to be sent once;
//  - the transfer list of each sync side;
//  - the cached baseline of a remote cache;
//  - the recorded status of a CDN download.
// The first four are guarded by one lock, the download statuses by another;
// every operation holds its lock for its whole run and never takes both.
//
// A delta list is held by shared ownership: GetDeltaList hands out the stored
// list itself, which stays alive for a transfer that uses it even when the
// map entry is replaced or cleared meanwhile. The sides of a stored transfer
// map and the shared send states of its nodes are held the same way.
//
// The download-status operations are declared in patchclient/KwPatchesHandlers.h.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "KwPatchesCommon/KwSyncNodes.h"
#include "platform/FullVersion.h"
#include "platform/KwMessages.h"

// The key of the per-job maps.
struct JobClientStruct {
  int64_t jobId = 0;
  int32_t clientId = 0;  // the remote cache or client; 0 for this machine's own CDN download

  // Client id first, then job id (signed).
  bool operator<(const JobClientStruct& other) const {
    if (clientId != other.clientId) return clientId < other.clientId;
    return jobId < other.jobId;
  }
};

// Strict order of versions by compare type 1 (the install-media level).
struct compareFullVersion {
  bool operator()(const FullVersion& a, const FullVersion& b) const {
    return a.Compare(b, CT_MEDIA) < 0;
  }
};

typedef std::shared_ptr<std::list<fileNode>> tDeltaListHandle;
typedef std::map<FullVersion, tDeltaListHandle, compareFullVersion> tDeltaListMap;
typedef std::map<nPatchDownload::RCSyncSide, std::list<fileNode>> tSideTransferListMap;

// The stored delta list of the version (UNIX map for a UNIX OS id, else the
// Windows map); none when nothing is stored.
tDeltaListHandle GetDeltaList(int clientId, FullVersion version, int osId, long long jobId);
// OS type -2 replaces the key's Windows delta lists, -3 its UNIX ones; any
// other value stores nothing. True.
bool SetDeltaList(int clientId, long long jobId, int osType, tDeltaListMap versions);
// A copy of the side's transfer list into out (false, out unchanged, when
// none is stored).
bool GetTransferList(int clientId, long long jobId, nPatchDownload::RCSyncSide side,
                     std::list<fileNode>& out);
// Replaces the key's transfer lists. True.
bool SetTransferList(int clientId, long long jobId, tSideTransferListMap sides);
// A copy of the cached baseline into out (false, out unchanged, when none).
bool GetCachedBaselineForUA(int clientId, UpdatePatches::CacheOpReq& out, long long jobId);
// Caches a copy of the baseline; false (the first one stays) when one is
// cached already.
bool AppendCachedBaselineList(int clientId, const UpdatePatches::CacheOpReq& baseline,
                              long long jobId);
// Forgets the job's baselines, transfer lists, delta lists and its count of
// transferred files. True.
bool ClearCachedBaselineList(long long jobId);
// The files sent under a job by its transfer managers that are gone, kept
// until the job's sync state is cleared (ClearCachedBaselineList): add a
// released manager's count; the job's count (false when it has none); forget
// the job's count. The live managers' counts are the transfer engine's.
void AddReleasedTransferCount(long long jobId, long long count);
bool FindReleasedTransferCount(long long jobId, long long& count);
void ForgetReleasedTransferCount(long long jobId);
// Forgets the key's cached baseline only. True.
bool InvalidateCachedBaselineForUA(int clientId, long long jobId);
// Records a CDN download report: the first is stored whole, later ones add
// their file counts and replace the status and the result objects they carry.
bool SetAkamaiDownloadStatus(long long jobId, int clientId,
                             const UpdatePatches::AkamaiDownloadResp& report);
// Recorded statuses of CDN download jobs, per (job, client); client 0 is
// this machine's own download. The status of (job, client) copied into the
// response (false when none is recorded); every status of the job; forget
// every status of the job.
bool GetAkamaiDownloadStatus(long long jobId, int clientId,
                             UpdatePatches::AkamaiDownloadResp& response);
bool GetAkamaiDownloadStatusList(long long jobId,
                                 UpdatePatches::AkamaiDownloadStatusResp& response);
bool ClearAkamaiDownloadStatus(long long jobId);
