// The software retrieval orchestrator: one release level of a download or
// copy job.
//
// It owns one retrieval object per version for each kind (packages,
// maintenance-release packs, updates), starts the two worker pools the driver
// hands to it, counts the files and bytes fetched, and keeps the job-scoped
// state the later steps share (sides to remove, failed appliance sides and
// operating systems, a result code per operating system, folders queued for
// deletion). It is abstract: the concrete class supplies policy parsing, the
// retrieval objects and the UNIX appliance files (CSoftwareRetrievalClient).
//
// Sources: CSoftwareRetrieval.cpp (construction, Initialize, helpers,
// counters, destruction), CSoftwareRetrievalPhases.cpp (check and get
// phases), CSoftwareRetrievalHousekeeping.cpp (latest service pack, existing
// CUs); results, root-file patching and the appliance steps in their own
// sources.
//
// Threads: everything runs on the download job's thread except the counters
// (raised by get tasks on the check-file pool, read by the progress thread)
// and m_pendingFileNames (check tasks, under the phase's pending-name lock).
// A phase never returns while a task it queued can still run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "installcommon/CacheFolder.h"
#include "nPatchDownload/CPolicyProvider.h"
#include "nPatchDownload/IPatchDataManager.h"
#include "nPatchDownload/ISoftwareRetrieval.h"
#include "nPatchDownload/JobPrivateFolder.h"
#include "platform/EvDebug.h"
#include "platform/FullVersion.h"
#include "platform/IMediaAccess.h"
#include "platform/KwMessages.h"

namespace KWInstallCommonUtils {
class IFolderStruct;
}

namespace UpdatePatches {
class KWApplianceOSPatches;
}

namespace nPatchDownload {

class IPatchEvent;
namespace appliance {
class tApplianceJob;
}

// Retrieval objects of one kind by version (newest first).
typedef std::map<FullVersion, std::shared_ptr<IComponentsRetrieval>, compareMediaVersion>
    tRetrievalMap;

// Codes of the orchestrator.
constexpr int kSwErrNotFound = static_cast<int>(0x8000000F);         // missing object or file
constexpr int kSwErrJobStopped = static_cast<int>(0x8000001A);       // quit request
constexpr int kSwErrCacheFull = static_cast<int>(0x8000001D);        // below 102,400 KB free
constexpr int kSwErrCheckIncomplete = static_cast<int>(0x8000001E);  // processed != listed
constexpr int kSwErrGetIncomplete = static_cast<int>(0x8000001F);    // retrieved != pending
constexpr int kSwErrNoPath = static_cast<int>(0x80000020);           // reader cannot resolve
constexpr int kSwErrNoReader = static_cast<int>(0x80000021);         // no folder-structure reader
// Job events.
constexpr int kSwEvtInterrupted = 0x44000061;
constexpr int kSwEvtDownloadCenterDown = 0x44000205;
constexpr int kSwEvtCopySourceDown = 0x440001e0;

class CSoftwareRetrieval : public ISoftwareRetrieval {
 public:
  // status is neither read nor written. Touches neither the media access nor
  // the pools.
  CSoftwareRetrieval(IPatchJobObject& job, IPatchEvent& events, IPatchDataManager& dataManager,
                     CPolicyProvider& policy, IFilesDependencyBuilder& dependencyBuilder,
                     IPatchThreadPool& checkFilePool, IPatchThreadPool& getFilePool,
                     IMediaAccess& media, int& status);
  // Releases the readers of the side maps; deletes the queued folders only
  // when SetLevelSucceeded was called (a failed or stopped level keeps them).
  ~CSoftwareRetrieval() override;
  CSoftwareRetrieval(const CSoftwareRetrieval&) = delete;
  CSoftwareRetrieval& operator=(const CSoftwareRetrieval&) = delete;

  // ---- ISoftwareRetrieval
  int Initialize() override;
  int CalculatePendingIncrementalFiles(tRetrievalEntryMap& packages, tRetrievalEntryMap& cuPacks,
                                       tRetrievalEntryMap& updates, tRetrievalEntryMap& appliances,
                                       tApplianceFilesMap& applianceFiles) override;
  int GetIncrementalFile(tRetrievalEntryMap& packages, tRetrievalEntryMap& cuPacks,
                         tRetrievalEntryMap& updates, tRetrievalEntryMap& appliances,
                         tApplianceFilesMap& applianceFiles) override;
  uint64_t GetNumFilesDownloaded() override;
  int GetRetrievalResult(const tRetrievalEntryMap& packages, const tRetrievalEntryMap& cuPacks,
                         const tRetrievalEntryMap& updates, tSideList& packagesSuccess,
                         tSideList& packagesFailed, tSideList& cuPacksSuccess,
                         tSideList& cuPacksFailed, tSideList& updatesSuccess,
                         tSideList& updatesFailed,
                         std::map<std::string, tRetrievalEntry>& failedApplianceOSes) override;
  void AppendSidesToRemove(tSideList& packagesSuccess, tSideList& packagesFailed,
                           tSideList& cuPacksSuccess, tSideList& cuPacksFailed,
                           tSideList& updatesSuccess, tSideList& updatesFailed) override;
  int DoRootFilesPatching(tSideList& packagesSuccess, tSideList& cuPacksSuccess,
                          tSideList& updatesSuccess, tSideList& packagesFailed,
                          tSideList& cuPacksFailed, tSideList& updatesFailed) override;
  bool DeleteInstallerCacheReg() override;
  int CommitAppliancePatches() override;

  // ---- Added by the orchestrator, in this order.
  virtual uint64_t GetTotalBytesDownloaded();
  // UNIX appliance configuration files ("PlatformInfo_Unix.xml" for feature
  // releases above 22, else "KWApplianceConfig_Unix.xml").
  virtual int DownloadUnixApplianceConfigFiles(bool& newLayout);
  virtual int initializeMembers(ePatchTypeSupported kind, const tVersionSidesMap& versions) = 0;
  // Note the order: packages, updates, maintenance-release packs.
  virtual int parsePolicy(tVersionSidesMap& packages, tVersionSidesMap& updates,
                          tVersionSidesMap& cuPacks) = 0;
  // Closest lower CU in the cache; caller type 3 queues older CU folders.
  virtual int processExistingCUs(int osId, const FullVersion& version);
  virtual int getAllUnixAppOSPatchesRequired(tKWApplainceFilesInfo& files) = 0;
  // Newest feature-release folder below the candidate; caller type 3 queues
  // the folders no longer needed (never while the Mainhost's service pack is
  // unknown).
  virtual bool getLatestServicePackDownloaded(const FullVersion& candidate, FullVersion& previous);

  // ---- The driver marks a release level whose outcome was success; only
  // then does the destructor delete the queued folders.
  void SetLevelSucceeded(bool succeeded) { m_levelSucceeded = succeeded; }

  // ---- Orchestrator helpers
  int initializeTP();
  int generateSourceMapForDownload(const std::set<int>& osIds,
                                   std::map<int, std::string>& sourceRoots);
  void generateSupportedMap(const FullVersion& version, std::map<int, std::set<int> > packageIds,
                            std::set<int> osIds, tVersionSidesMap& out);
  int updatePackagesAndUpdatesInDB(std::shared_ptr<IComponentsRetrieval> retrieval,
                                   const FullVersion& version);
  void resetAllFlags();
  tRetrievalMap& getSupportedRetrievals(const ePatchTypeSupported& kind);
  static const char* getComponentsType(const ePatchTypeSupported& kind);
  static const char* getRetrievalType(bool isCopy);

  // ---- Check and get of one kind
  int calculatePendingIncrementalFiles(const ePatchTypeSupported& kind,
                                       tRetrievalEntryMap& entries);
  int getIncrementalFile(const ePatchTypeSupported& kind, tRetrievalEntryMap& entries,
                         tRetrievalEntryMap& packages, tRetrievalEntryMap& cuPacks);

  // ---- Results and sides to remove
  int getRetrievalResult(ePatchTypeSupported kind, const tRetrievalEntryMap& entries,
                         tSideList& success, tSideList& failed);
  KWInstallCommonUtils::IFolderStruct* GetLocalFolderStructBySide(const tRetrievalSide& side,
                                                                  ePatchTypeSupported kind);
  void ShowResultInLogging(tSideList& packages, tSideList& cuPacks, tSideList& updates, bool toAdd);
  static bool IsSPAllowed(FullVersion release, tSideList& installed, std::set<int>& osIds,
                          CompareType& compareType, FullVersion mainhostRelease);
  static bool GetLatestInstalledDVDForSP(FullVersion& candidate, tSideList& installed);
  void setSelectedUADetails(std::list<uint64_t> uaList, bool flag);

  // ---- Root-file patching and media to keep
  static bool populateMediaToKeep(tSideList& mediaToKeep, const std::string& mediaRoot,
                                  IPatchEvent& events, IPatchDataManager& dataManager);

  // ---- Appliance check and stale files
  int calculatePendingApplianceFiles(tApplianceFilesMap& appliance);
  int calculatePendingWindowsOSPatchFiles(tApplianceFilesMap& appliance);
  int checkApplianceOSPatches(tApplianceFilesMap& appliance,
                              const std::set<std::string>& windowsOSes,
                              const std::set<std::string>& sqlVersions);
  static void generatePatchList(tApplianceFilesMap& complete, tApplianceFilesMap& pending,
                                std::string root, EvDebug& log);
  int cleanStaleLocalApplianceFiles(const std::set<std::string>& keep, const std::string& folder);
  void addToFailedAppliance(const tRetrievalSide& side);

  // ---- Appliance patch lists
  static int getPatchFilesList(const std::string& configPath,
                               const std::set<std::string>& windowsOSes,
                               const std::set<std::string>& sqlVersions, tApplianceFilesMap& out,
                               const FullVersion& version, EvDebug& log, bool updateInstall);
  static int getPatchFilesListBasedOnOS(const std::string& path,
                                        const std::set<std::string>& windowsOSes,
                                        const std::set<std::string>& sqlVersions,
                                        tApplianceFilesMap& out,
                                        UpdatePatches::KWApplianceOSPatches& patches,
                                        const FullVersion& version, EvDebug& log);
  static int getPatchFilesListBasedOnOSUpdInstall(const std::string& path,
                                                  const std::set<std::string>& windowsOSes,
                                                  const std::set<std::string>& sqlVersions,
                                                  tApplianceFilesMap& out,
                                                  UpdatePatches::KWApplianceOSPatches& patches,
                                                  const FullVersion& version, EvDebug& log);
  int getApplianceOSIdByName(const std::string& name);

  // ---- UNIX appliance check, appliance get
  int calculatePendingUnixOSPatchFiles(tKWApplainceFilesInfo& files);
  int getOSAppliancePatches(tApplianceFilesMap& appliance);
  void addToFailedApplianceOS(std::string name, tRetrievalEntry& entry);
  int DownloadUnixPlatformInfoConfigFile();
  int DownloadUnixApplianceConfigFiles_old();
  int downloadAllRepodataFiles(const std::set<std::string>& names);

  // ---- Read by the result messages and tests.
  const std::map<int, int>& GetOSRetrievalStatus() const { return m_osRetrievalStatus; }
  const std::vector<std::string>& GetFoldersToDelete() const { return m_foldersToDelete; }
  const tSideList& GetSidesToRemove() const { return m_sidesToRemove; }
  const FullVersion& GetClosestLowerCU() const { return m_closestLowerCU; }

 protected:
  // The appliance steps' view of this orchestrator (cache root, policy, media,
  // counters, failed appliance OSes).
  appliance::tApplianceJob applianceJob();
  // Free space of the software cache in KB (the phases' one measure), logged
  // under tag; a failure's code is returned.
  int measureCacheFreeSpace(const char* tag, uint64_t& freeKB);
  // Logs and records the quit request (0x44000061, job status 4).
  void recordInterrupted(const char* tag);

  // A visit of one side of one version of a kind; non-zero ends the walk.
  typedef std::function<int(const FullVersion&, IComponentsRetrieval&, const tRetrievalSide&)>
      tSideVisit;
  // Visits every side of every version in retrievals, in order, until a
  // visit returns non-zero (returned) or the job is told to quit (recorded
  // under tag, kSwErrJobStopped).
  int forEachSideUntilQuit(tRetrievalMap& retrievals, const char* tag, const tSideVisit& visit);
  // The check phase's verdict on one side whose tasks have ended (done: the
  // files it processed): an incomplete side is marked invalid and its pending
  // files are logged; kSwErrCacheFull when the cache ran out of space.
  int checkVerdictOfSide(const ePatchTypeSupported& kind, const FullVersion& version,
                         const tRetrievalSide& side, tRetrievalEntry& entry, uint64_t done);
  // Makes this job's private temporary folder for the get phase (logged
  // under tag); 0 or the failure's code.
  int makeJobTempFolder(const char* tag, JobPrivateFolder& folder);
  // Starts the get of every valid side of the kind on the pools; the last
  // side's code (a failure stops the starting).
  int startGetOfSides(const ePatchTypeSupported& kind, tRetrievalEntryMap& entries,
                      tRetrievalEntryMap& packages, tRetrievalEntryMap& cuPacks,
                      const std::string& baseFolder, tSyncBigInteger& freeSpace,
                      std::map<tRetrievalSide, std::mutex>& retrievalLocks);
  // After the get's tasks ended: marks invalid (and lists in incomplete) each
  // side that did not get all its files or a file it left to another side;
  // kSwErrJobStopped on a quit.
  int markIncompleteSides(const ePatchTypeSupported& kind, tRetrievalEntryMap& entries,
                          std::set<tRetrievalSide>& incomplete);
  // Runs each side's post-get operations; last takes each one's code.
  void runPostGetOperations(const ePatchTypeSupported& kind, tRetrievalEntryMap& entries,
                            int& last);
  // Fetches the installer files for each complete side that got updates or
  // packs: kSwErrJobStopped on a quit, else the last code (last when none ran).
  int getInstallerFilesOfSides(const ePatchTypeSupported& kind, tRetrievalEntryMap& entries,
                               const std::set<tRetrievalSide>& incomplete,
                               const std::string& baseFolder, int last);
  // A reader of the layout for version below root ("/" separated), with
  // status 0; otherwise the failure is logged under tag, the reader is null
  // and status is the code.
  std::unique_ptr<KWInstallCommonUtils::IFolderStruct> openFolderStruct(const FullVersion& version,
                                                                        const std::string& layout,
                                                                        const std::string& root,
                                                                        const char* tag,
                                                                        int& status);

  // The cache root (the media configuration's local cache) as the job holds
  // it and lends it through the data manager (its software cache root),
  // never looked up by its name. Not lent: nothing is held, and the folders
  // below it are not there.
  CacheRootHold CacheRoot() const;

  tSideList m_mediaToKeep;
  IPatchJobObject& m_jobObject;
  IPatchEvent& m_event;
  IPatchDataManager& m_dataManager;
  CPolicyProvider& m_policy;
  IFilesDependencyBuilder& m_dependencyBuilder;
  IPatchThreadPool& m_checkFilePool;
  IPatchThreadPool& m_getFilePool;
  IMediaAccess& m_mediaAccess;
  tRetrievalMap m_packagesRetrievals;
  tRetrievalMap m_cuPackRetrievals;
  tRetrievalMap m_updatesRetrievals;
  std::mutex m_filesLock;
  std::mutex m_bytesLock;
  uint64_t m_filesDownloaded;
  uint64_t m_bytesDownloaded;
  std::string m_cacheRoot;
  std::string m_mediaRoot;
  std::string m_winVersionRoot;
  std::string m_unixVersionRoot;
  FullVersion m_latestSPDownloaded;
  FullVersion m_closestLowerCU;
  std::string m_downloadCenterTemplate;
  std::string m_localCacheTemplate;
  tSideList m_sidesToRemove;
  tSideList m_failedApplianceSides;
  std::vector<std::string> m_foldersToDelete;
  std::set<std::string> m_pendingFileNames;
  std::map<std::string, tRetrievalEntry> m_failedApplianceOSes;
  std::string m_applianceConfigFile;
  std::list<uint64_t> m_selectedUAList;
  bool m_selectedUAFlag;
  std::map<int, int> m_osRetrievalStatus;
  bool m_levelSucceeded;
};

}  // namespace nPatchDownload
