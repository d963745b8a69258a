// The library's exported service functions, as other programs of the
// platform and the library's own code call them.
#pragma once

#include <string>

class CKwNetwork;
class CNMessageBase;
class AUJobConfigParams_t;
class NameValList;
class CacheProp;
class UpdatesAtCache;
struct QU_ReleaseInfo;
struct KWSP_UARemoteUpdateReq;
namespace UpdatePatches {
class AkamaiDownloadResp;
}

// The library's two session entries, called by the platform's communication
// service with an open session and a job id. LocalSPDataReqHandler serves a
// whole session (XML requests, legacy requests and pushed file pieces);
// LocalAUJobReqHandler serves one XML request. Neither deletes the session.
// Exported under their bare names.
extern "C" bool LocalSPDataReqHandler(CKwNetwork* session, unsigned long long jobId);
extern "C" bool LocalAUJobReqHandler(CKwNetwork* session, unsigned long long jobId);

// True when a quit request was recorded for the job (UpdatePatches::QuitFlagReq
// on any session of this process); a flag once set stays set.
bool checkQuitFlagForJob(unsigned long jobId);

// Reads the options of a remove-updates request into the record; false with
// the reason in errorText when they cannot be read.
bool getRemoveUpdatesJobOptions(CNMessageBase* request, AUJobConfigParams_t& params,
                                std::string& errorText);

// Reports an event-message id for a job and a client to the job manager on
// the Mainhost (an UpdatePatches::UpdateJMStatus message, answered with an
// UpdatePatches::GenericResponse). Parameters: job id (cut to 32 bits), job
// type, event id, a number copied unchanged, client id, client name, error
// text, error code, instance ("" = the current focus), a flag copied
// unchanged. True when the Mainhost answered with error code 0. Exported
// under its bare name.
extern "C" bool fnKwUpdateDBJMStatusNew(int jobId, int jobType, int eventId, int number,
                                        int clientId, std::string clientName, std::string errorText,
                                        int errorCode, std::string instance, bool flag);

// The twin of fnKwUpdateDBJMStatusNew for other programs: parameter 3 is a
// job-manager status code instead of an event id.
bool fnKwUpdateDBJMStatus(int jobId, int jobType, int jmStatus, int number, int clientId,
                          std::string clientName, std::string errorText, int errorCode,
                          std::string instance, bool flag);

// Tells the Mainhost the outcome of a restart of the services on a client
// (UpdatePatches::RestartServices; no answer is awaited). Parameters: restart
// result (0 success), error text, client name, instance (must not be empty),
// a number copied unchanged. True when the message was sent.
bool fnKWRestartServiceStatus(int result, std::string errorText, std::string clientName,
                              std::string instance, int number);

// ---------------------------------------------------------------------------
// Mainhost and update-agent queries. Each makes a worker object of its own
// towards the Mainhost (host names from the registry) and needs no session
// of the caller.

// Writes this client's update summary (the patch level of every installed
// package) into the file: one "<package id> <patch level>\n" record followed
// by a NUL byte per package. 1 when written, 0 otherwise (null or empty
// instance, file that cannot be created).
int fnKwGetClientUpdateSummary(const char* instance, const char* fileName);

// Sends this client's update summary to the Mainhost. With useFocus false the
// instance must be given; with it true the current focus is used and, unless
// skipOSInfo is true, the operating-system information is recomputed first.
// True when the summary reached the Mainhost.
bool fnKwSyncDBPatchInfo(bool useFocus, const char* instance, bool skipOSInfo);

// The installer's report: sends the list of packages and their updates with
// the job id and the status word (low 16 bits the job-manager status, bit
// 0x10000 an upgrade job) to the Mainhost. errorText (may be null) must hold
// 1,024 characters and receives the failure text. unused1, unused2 and
// unused3 are accepted and not read; number and text are passed on. True
// when the Mainhost took the list.
bool fnKwPatchesUpdateDBClient(const char* mainhost, const char* instance, const char* localHost,
                               NameValList* updates, NameValList* unused1, int unused2, int jobId,
                               unsigned int statusWord, char* errorText, unsigned long long unused3,
                               int number, const char* text);

// Asks the Mainhost for its patch information and records it in the section
// "MHPatchInfo" of the instance ("updateString", "spMajorVersion",
// "spMinorVersion"). True when received and recorded in full.
bool fnKWGetMHPatchInfo(std::string instance);

// Asks the Mainhost which update agent serves the client. True with the
// agent's mangled host name in agentHost; agentHost unchanged otherwise.
bool fnKWGetUpdateAgentInfo(int clientId, std::string& agentHost);

// Forwards an update agent's download status of one side to the Mainhost and
// waits for its UpdatePatches::GenericResponse. instance "" = the current
// focus; jobId is used for log lines only. True when the Mainhost accepted.
bool fnKWSetUASideStatus(UpdatePatches::AkamaiDownloadResp& status, std::string instance,
                         long long jobId);

// ---------------------------------------------------------------------------
// Client and local-cache service functions.

// One install-updates request handed to the library on the Mainhost.
struct InstallUpdatesOP {
  KWSP_UARemoteUpdateReq* request = nullptr;  // target client, job id, copy selector (locationType)
  bool installOnly1 = false;                  // set: install without a remote copy
  bool installOnly2 = false;                  // set: install without a remote copy
  int installKind = 0;                        // 2: legacy update-data request on this machine
  int remotePlatformType = 0;                 // platform type of the target client
  char* localHostName = nullptr;              // this machine's host name
};

// Always true; available = "UpdateFlags" / "bNeedUpdate" is non-zero.
bool fnKWCheckUpdatesAvailableForInstall(int unused, bool& available);
// True when a package of "UpdateFlags" / "sOSCInstallPackages" (ids, each
// followed by ",") is not installed.
bool fnKWCheckPackagesPendingToInstall();
// Writes "UpdateFlags" / "UpdatesAvailableForInstall" = 0; always true.
bool fnKWOnRemoveUpdatesSchedule(int unused);
// Asks the Mainhost whether the client needs an upgrade; true when it
// answered, upgradeNeeded then set.
bool fnKWCheckUpgradeNeededForClient(int clientId, bool& upgradeNeeded);
// Highest installed service pack and the sorted, comma-separated additional
// updates of this machine; 0, or -1 when the list cannot be allocated.
int fnKwGetLocalClientPatches(const char* instance, std::string& servicePack,
                              std::string& additionalUpdates);
// Asks the Mainhost to sync this machine's software cache. errorText (may be
// null) must hold 1,024 characters and receives the Mainhost's refusal text.
bool fnKwSyncLocalCache(char* errorText, const char* instance);
// Fetches the description and content of this machine's software cache from
// the Mainhost.
bool fnKwGetLocalCacheProp(CacheProp* properties, UpdatesAtCache* content, const char* instance);
// On the Mainhost: runs one install-updates request as a remote copy or an
// install launch. 1 on success, 0 on failure; jobId is logged only.
int HandleInstallUpdateReqONMH(InstallUpdatesOP* operation, unsigned long jobId);
// Fills the release table (at most its three rows) from the Mainhost when its
// first row is empty. 1 when filled or filled already, 0 on failure.
int fnKwGetReleasesSupported(QU_ReleaseInfo* table);
// Recomputes this machine's operating-system (binary-set) information.
bool fnKwComputeOSInfo(std::string instance);
