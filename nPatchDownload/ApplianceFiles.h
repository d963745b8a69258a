// The appliance steps of a download job: which appliance patch files must be
// fetched (check phase), the removal of local appliance files the Windows
// configuration no longer names, the fetch of the pending files with a
// disk-space guard (get phase), and the UNIX configuration and repository-data
// downloads.
//
//   appliance::tApplianceJob job(events, cacheRoot);
//   job.media = media; job.job = &jobObject; job.failedOSes = &failedOSes;
//   job.candidate = candidate; job.callerType = callerType;
//   job.countFetched = [&](uint64_t bytes) { ... };   // one file of that size
//   tApplianceFilesMap appliance;
//   appliance::calculatePendingApplianceFiles(job, appliance, unixRequired, dataManager,
//                                             configFile);              // check phase
//   appliance::getOSAppliancePatches(job, appliance);                    // get phase
//
// Paths. Appliance files lie below the appliance root: the cache root, or for
// caller type 2 the cache root + "/KWMedia/11.0.0". Every relative path, from
// the downloaded Windows configuration or from the request's UNIX file list,
// is joined through JoinRelativePath: an absolute path, a ".." component or a
// NUL is refused and nothing is read, fetched or written for it; the appliance
// OS of such a file is failed with 0x80000008 (its entry's status) and logged.
//
// Checksums. A local file counts as current only when its CRC-32 could be
// computed and the published checksum text is a whole number (decimal, "0x"
// hexadecimal or leading-0 octal); a file that cannot be read or a checksum
// text that is no number is always fetched again.
//
// Failures of a fetched file are kept per appliance OS: the entry's status
// becomes the failure code and the first failure of an OS is copied into
// failedOSes, which the results and the result messages read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "installcommon/CacheFolder.h"
#include "nPatchDownload/ApplianceRecords.h"
#include "installcommon/IPatchEvent.h"
#include "platform/EvDebug.h"
#include "platform/FullVersion.h"
#include "platform/KwFolder.h"

namespace nPatchDownload {

class IMediaAccess;
class IPatchJobObject;
class IPatchDataManager;

namespace appliance {

constexpr int kErrJobStopped = static_cast<int>(0x8000001A);
constexpr int kErrCacheFull = static_cast<int>(0x8000001D);
constexpr int kErrRefusedPath = static_cast<int>(0x80000008);
// A fetched file whose CRC differs from its published checksum.
constexpr int kErrFetchedChecksum = static_cast<int>(0x80000026);
constexpr int kEventFetchFailed = 0x44000046;
constexpr int kEventNoSpace = 0x44000012;
constexpr int kEventInterrupted = 0x44000061;

// Free space of the volume holding folder (a folder reached below the cache
// root the job holds; path names it), in KB; 0 or a failure code.
typedef std::function<int(const kwfolder::Folder& folder, const std::string& path,
                          unsigned long& freeKB)>
    tFreeSpaceFn;

// What the appliance steps of one release level work with. The referenced
// objects belong to the job and outlive the calls.
class tApplianceJob {
 public:
  // The job of the cache root root, as its owner holds it (held).
  tApplianceJob(IPatchEvent& sink, const std::string& root, const CacheRootHold& held);

  IPatchEvent& events;
  std::string cacheRoot;  // the media configuration's local cache
  // The same root as the job holds and lends it (none when none was lent):
  // the folders below it are reached from this folder.
  CacheRootHold heldRoot;
  int callerType = 0;     // 2: appliance files below KWMedia/11.0.0
  bool copyJob = false;   // copy from media paths instead of downloading
  FullVersion candidate;  // the level being retrieved (sides' version)
  // Copy job: the source root per appliance main OS kind (0 Unix, 1 MSSQL,
  // 2 Windows).
  std::map<int, std::string> copySources;
  IMediaAccess* media = nullptr;
  IPatchJobObject* job = nullptr;                                // quit requests
  std::map<std::string, tRetrievalEntry>* failedOSes = nullptr;  // first failure per OS
  std::function<void(uint64_t bytes)> countFetched;              // one more file of that size
  tFreeSpaceFn freeSpace;  // CPatchInstallCommon::GetFreeDiskSpaces
};

// The appliance root of the job.
std::string ApplianceRoot(const tApplianceJob& job);

// True with the value when text is a whole checksum number.
bool ReadChecksum(const std::string& text, uint64_t& value);

// Check phase, the whole appliance step: the UNIX files of the request
// (unixRequired fills them), then the Windows configuration.
// configFile receives the Windows configuration's path once it was fetched.
int calculatePendingApplianceFiles(tApplianceJob& job, tApplianceFilesMap& appliance,
                                   const std::function<int(tKWApplainceFilesInfo&)>& unixRequired,
                                   IPatchDataManager& dataManager, std::string& configFile);

// The Windows appliances: the data manager's appliance clients, then
// checkApplianceOSPatches.
int calculatePendingWindowsOSPatchFiles(tApplianceJob& job, tApplianceFilesMap& appliance,
                                        IPatchDataManager& dataManager, std::string& configFile);

// Fetches the Windows configuration, lists its patch files for the named
// appliances, adds the pending ones to the map and deletes the local
// appliance files it no longer names. 0 also when the configuration cannot be
// fetched (nothing changes then).
int checkApplianceOSPatches(tApplianceJob& job, tApplianceFilesMap& appliance,
                            const std::set<std::string>& windowsNames,
                            const std::set<std::string>& sqlVersions, std::string& configFile);

// Adds to pending every file of complete that is missing or differs locally
// below root, a folder named by its path: reached once, as PendingBelow.
void generatePatchList(const tApplianceFilesMap& complete, tApplianceFilesMap& pending,
                       const std::string& root, EvDebug& log);
// The same below root (its path; the files' paths are joined to it), a
// folder below the cache root its owner holds (held): each local copy is
// looked at and read in its folder reached from held, never found again
// from its path.
void PendingBelow(const CacheRootHold& held, const tApplianceFilesMap& complete,
                  tApplianceFilesMap& pending, const std::string& root, EvDebug& log);

// Deletes, below folder, every file whose full path is not in keep, except
// the configuration files, the mini configurations and anything below a
// folder named "Unix". Links are deleted, never followed; folder and the
// folders files are deleted from are reached below cacheRoot, the cache root
// as its owner holds it, without following a link. Always 0.
int cleanStaleLocalApplianceFiles(const std::set<std::string>& keep, const std::string& folder,
                                  IPatchEvent& events, const CacheRootHold& cacheRoot);

// Check phase, UNIX side: appends to each entry's pending list every file of
// its retrieved list that is missing or differs locally. Always 0.
int calculatePendingUnixOSPatchFiles(tApplianceJob& job, tKWApplainceFilesInfo& files);

// Get phase: fetches every pending file of every side. 0x8000001A at a quit
// request, 0x8000001D when a fetched file leaves less than 4 times its size
// free; otherwise the status of the last fetch (0 when none).
int getOSAppliancePatches(tApplianceJob& job, tApplianceFilesMap& appliance);

// Keeps the first failure of an appliance OS.
void addToFailedApplianceOS(tApplianceJob& job, const std::string& name,
                            const tRetrievalEntry& entry);

// The UNIX appliance configuration of the candidate's feature release:
// "PlatformInfo_Unix.xml" above 22 (newLayout true), else
// "KWApplianceConfig_Unix.xml".
int DownloadUnixApplianceConfigFiles(tApplianceJob& job, bool& newLayout);
int DownloadUnixPlatformInfoConfigFile(tApplianceJob& job);
int DownloadUnixApplianceConfigFiles_old(tApplianceJob& job);
// Repository-data files, names relative to the cache root; stops at the
// first failure.
int downloadAllRepodataFiles(tApplianceJob& job, const std::set<std::string>& names);

}  // namespace appliance
}  // namespace nPatchDownload
