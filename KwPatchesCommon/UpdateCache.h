// KWUpdateCache: the reader (and comparer) of a software cache.
//
// A software cache is a folder tree with three parts under its root:
//
//   KWUpdates/<release name>/...   update tree of the releases up to id 15
//   KWMedia/<release name>/...     media tree of the releases from id 16
//   KWAppliance/<os>/...           appliance operating-system patches
//
// Every file list that the reader builds names files relative to a folder and
// carries a checksum text per file:
//
//   Windows form  the CRC-32 (zlib/ISO-HDLC) as an unsigned decimal ("%llu")
//   UNIX form     "0x%08llx" of the CRC-32 XOR 0xffffffff (the register
//                 before the final inversion)
//
// The text "0" stands for a checksum that was not computed; it never equals
// another text. Checksum texts are compared without regard to case.
//
// An object is built on the caller's stack for one piece of work and carries
// only its job id (log lines, checksum-pool key), its logger, the caller's
// fill-version flag, a map of package platforms and, for a request, the
// cache root its owner reached once (the folders of the request lie below it). Lists go into
// containers that the caller passes in; they are appended to, never cleared, unless an operation
// says otherwise.
//
// The methods are grouped by topic below; each group lives in its own source
// file (UpdateCache*.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/KwPatchesRecords.h"
#include "platform/CTqError.h"
#include "platform/EvDebug.h"
#include "platform/FullVersion.h"
#include "platform/IFolderStruct.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "platform/KwThread.h"
#include "platform/kwsRecords.h"

class KWUpdateCache;
class LocalAndRemClientDetails;  // sync-partner record of the cache-sync engine

// Appliance main OS kind -> its files.
typedef std::map<UpdatePatches::KWApplianceMainOSType, UpdatePatches::ApplianceFilesInfo>
    KwApplianceFilesMap;

// A reader of the Windows appliance configuration, the file name below
// folder (the appliance folder the listing holds; read from there, never by
// its path; configPath names it in the lines): the patch files it names for
// the given Windows and MSSQL appliance OS names, as files relative to the
// cache root ("KWAppliance/...") with their checksum texts; 0 on success.
// The cache reader does not read that configuration itself: its caller gives
// the download job's reader (GetWindowsAppliancePatchFiles,
// nPatchDownload/ApplianceLists.h).
typedef std::function<int(const kwfolder::Folder& folder, const std::string& name,
                          const std::string& configPath, const std::set<std::string>& windowsNames,
                          const std::set<std::string>& sqlNames, FullVersion& version,
                          std::vector<UpdatePatches::File>& files, EvDebug& log)>
    KwWindowsApplianceReader;

// Build number of a release major number: 9 -> 84, 10 -> 116, 11 -> 80, else 0.
int GetBuildNumberFromReleaseVersion(int major);
// Sets the release number of version to releaseId - 5 and its build number
// from that; the other members stay.
void SetReleaseVersionBuildFromReleaseId(_SPVersion& version, int releaseId);

// True when a name read from an install map may be used as a path relative to
// the folder of its list: not empty, not absolute (no leading "/" or "\", no
// drive letter), no "." or ".." component, no NUL or other control byte.
// Backslashes count as separators.
bool IsSafeCacheRelativeName(const std::string& name);

// ---------------------------------------------------------------------------
// Folder checksums on the per-job pool

// The walk context of a folder checksum, and the work item of one file.
class CalcChecksumParams {
 public:
  CalcChecksumParams();
  ~CalcChecksumParams() {}

  std::string relativeName;  // context: the base folder; item: name of the entry
  std::string fullPath;      // item: full path of the file
  // The folder the walk's owner holds: each file's folder is reached from
  // it (by the file's path below it), never from the path's name again.
  const kwfolder::Folder* root;
  bool isUnix;               // UNIX checksum form
  std::atomic<bool>* allOk;  // shared success flag of the folder checksum
  uint64_t jobId;
  KWUpdateCache* cache;
  std::mutex* resultsLock;
  std::vector<UpdatePatches::File>* results;
  EvDebug* logger;
  KwThreadPool* pool;  // context only
};

// Directory-walk callback of a folder checksum: queues one work item per file
// (a context without a root held is refused as empty input).
CTqError CalcCheckSum(const char* folder, const char* name, bool isFolder, void* context);
// Pool task: computes the checksum text of one file; deletes its item.
void* CalcCheckSumForFileUsingTP(void* item);

// ---------------------------------------------------------------------------

class KwAnswerMeter;

class KWUpdateCache {
 public:
  KWUpdateCache(uint64_t jobId, bool flag);
  KWUpdateCache(uint64_t extraValue, std::string extraText, uint64_t jobId, bool flag);
  // A reader of the cache whose root its owner reached once (cacheRoot):
  // every folder it reaches for a request lies below that folder.
  KWUpdateCache(uint64_t jobId, bool flag, kwfolder::Folder cacheRoot);
  ~KWUpdateCache();

  KWUpdateCache(const KWUpdateCache&) = delete;
  KWUpdateCache& operator=(const KWUpdateCache&) = delete;

  void doInit(bool flag);
  // Package platform kind -> OS ids: kind 1 gets 1, 2, 3; kind 2 gets 5 (appended on every call).
  void SetPackageOsTypes();
  // "UpdateFlags" / "nAllowReducedUpdates" read and non-zero; logged once per process.
  bool IsReducedSPAllowedInCache();

  uint64_t GetJobId() const { return jobId; }
  bool GetFillVersionInfo() const { return fillVersionInfo; }
  const std::map<int, std::vector<int> >& GetPackageOsTypes() const { return packageOsTypes; }
  EvEvent& GetLogger() { return logger; }

  // The cache root this reader holds (reached once where the root arrived:
  // the request's cache path, at the edge, or the setting), or none yet.
  // While it holds one, the folders of a request are reached below it from
  // its handle, never from their paths again: a root renamed away or
  // replaced meanwhile leaves the request on the folder it began with.
  bool HoldsCacheRoot() const { return cacheRoot.IsOpen(); }
  const kwfolder::Folder& CacheRoot() const { return cacheRoot; }
  // error: why the root could not be reached where it arrived (root is
  // then none): every reach below it fails as that reach failed.
  void HoldCacheRoot(kwfolder::Folder root, const CTqError& error = CTqError()) {
    cacheRoot = std::move(root);
    cacheRootError = error;
  }
  // This host's software-cache root as its setting names it, taken hold of
  // at the first gate of a request that asks (HoldCacheRootSetting: again
  // only when the setting names another root or none was held) and lent to
  // the gates that turn the request's paths below it.
  const kwhost::RootHold& SoftwareCacheRoot();
  // Reaches path (absolute, or relative to the root) below the held cache
  // root, from its handle; never from the path. A reader that holds none
  // fails as taking hold of its root failed (RootOfRoad), or EBADF when no
  // road took hold of one. Flags and errors as kwfolder::Reach.
  CTqError ReachBelowCache(const std::string& path, kwfolder::Flags flags, kwfolder::Folder& out,
                           std::string* name = nullptr) const;
  // How a root that arrives from outside is taken hold of: as a root of
  // its own (kwhost::HoldRootFromOutside: the cache root a request or a
  // setting names), or as the folder an entry that takes a bare path is
  // given, reached below the configured root it lies below
  // (kwhost::ReachFromOutside: its links judged as that root's); or, for a
  // road of a request that names no cache, this host's software-cache root
  // as the reader holds it from its setting (SoftwareCacheRoot).
  enum class RootTaken { kOfItsOwn, kBelowConfiguredRoot, kCacheRootSetting };
  // Takes hold of root, as it arrives from outside (a request's field, a
  // setting's value, the path a caller gives an entry), here, at the edge,
  // once, and holds it; the error of a root that could not be reached is
  // kept, and every reach below it fails as it failed.
  CTqError TakeHoldOfCacheRoot(const std::string& root, RootTaken how = RootTaken::kOfItsOwn);

  // The cache root of one road (a deletion, an obsolete removal, the legacy
  // inventory and its deletion), held from where the road begins to its
  // end: the root the reader holds (root then receives its path), or for a
  // reader that holds none root as the road was given it, taken hold of at
  // the edge (TakeHoldOfCacheRoot) and let go of as the road ends, so that
  // a reader used again meets the next road's root. Every reach of the road
  // starts from it (ReachBelowCache, CacheRoot()). An entry given a bare
  // folder works below the folder so taken (RootTaken::kBelowConfiguredRoot)
  // when its reader holds no root. With RootTaken::kCacheRootSetting root
  // receives the root the setting names, and the road holds the reader's
  // hold of it a second time (or why it could not be held).
  class RootOfRoad {
   public:
    RootOfRoad(KWUpdateCache& cache, std::string& root, RootTaken how = RootTaken::kOfItsOwn);
    ~RootOfRoad();
    RootOfRoad(const RootOfRoad&) = delete;
    RootOfRoad& operator=(const RootOfRoad&) = delete;
    // Why the root could not be taken hold of (success when it was).
    const CTqError& Error() const { return m_cache.cacheRootError; }

   private:
    KWUpdateCache& m_cache;
    const bool m_given;
  };

  // A link that leads out of its root, or loops, or passes 40 links
  // (IsRefusedLink, UpdateCacheGuards.h), met on the way to a folder or an
  // entry this object reads or changes, fails the step that met it.
  // SayRefusal writes the error's text (for a link leading out its line,
  // kwfolder::RefusalLine) under tag and keeps it when error is such a link
  // (true), and does nothing otherwise. GetLastRefusal gives the line of the
  // last one this object met ("" when none), for the answer of the request
  // that failed.
  bool SayRefusal(const char* tag, const CTqError& error);
  // The result of a reach passed on, its refusal said as SayRefusal says it.
  CTqError Reached(const char* tag, const CTqError& reached) {
    SayRefusal(tag, reached);
    return reached;
  }
  const std::string& GetLastRefusal() const { return lastRefusal; }
  // How many SayRefusal has said so far (a step tells whether one of its
  // own was said).
  size_t RefusalsSaid() const { return refusalsSaid; }

  // ---- File checksums on the per-job pool (UpdateCacheChecksums.cpp)
  bool CalculateFileCksumForFile(bool isUnix, std::string path, std::string& checksum);
  bool CalculateFileCksumForFile(int osId, std::string path, std::string& checksum);
  // The same for the file name (one or more components) of folder, a folder
  // its owner holds: opened there (a link inside its root followed, one
  // leading out refused), never found again from a path; shown names it in
  // the line of a failure.
  bool CalculateFileCksumForFile(bool isUnix, const kwfolder::Folder& folder,
                                 const std::string& name, const std::string& shown,
                                 std::string& checksum);
  bool CalculateFileCksumForDir(std::string baseFolder, std::string subFolder, bool isUnix,
                                bool recursive, std::vector<UpdatePatches::File>& results);
  // The same for a folder reached through the folder vocabulary: walked
  // (named by its Path(), which is baseFolder or lies below it) is walked,
  // its files named relative to baseFolder.
  bool CalculateFileCksumForDir(const kwfolder::Folder& walked, const std::string& baseFolder,
                                bool isUnix, bool recursive,
                                std::vector<UpdatePatches::File>& results);
  KwThreadPool* GetCheckFileTP(uint32_t key);
  bool ReleaseCheckFileTP(uint32_t key);

  // ---- Install-map loaders and binary-set names (UpdateCacheInstallMaps.cpp)
  bool LoadInstallFileChecksum(std::string folder, int osId, UpdatePatches::InstallFiles* map,
                               std::vector<UpdatePatches::File>* list);
  bool LoadSPInstallMap(std::string folder, int osId, _SPVersion& version,
                        UpdatePatches::ServicePack* map, std::vector<UpdatePatches::File>* list);
  bool LoadSingleUpdateInstallMap(std::string updatesFolder, int osId, std::string updateName,
                                  UpdatePatches::SingleUpdate* map,
                                  std::vector<UpdatePatches::File>* list);
  bool LoadCumulativeUpdatePackInstallMap(std::string packsFolder, int osId, std::string packName,
                                          UpdatePatches::CumulativeUpdatePack* map,
                                          std::vector<UpdatePatches::File>* list);
  void ConvertCacheFilesPerRelOS(int releaseId, int osId,
                                 std::vector<UpdatePatches::File>* featureReleaseFiles,
                                 std::vector<UpdatePatches::File>* looseUpdateFiles,
                                 std::vector<UpdatePatches::File>* installerFiles,
                                 std::vector<UpdatePatches::BinaryV11>* mediaFiles,
                                 std::vector<UpdatePatches::FilesForRel>* releases);
  bool getBsNameListFromCache(std::string osFolder, int osId,
                              std::vector<UpdatePatches::BinarySet>& binarySets);

  // ---- File-list conversions and printing (UpdateCacheLists.cpp)
  void ConvertFileListToBinaryV11List(const std::vector<UpdatePatches::File>& in,
                                      std::vector<UpdatePatches::BinaryV11>& out);
  void ConvertBinaryV11ListToFileList(const std::vector<UpdatePatches::BinaryV11>& in,
                                      std::vector<UpdatePatches::File>& out);
  // One level-10 line "[<name> : <checksum>]" per entry, under the tag of the
  // reader that printed the list.
  void PrintFileCheckSumList(const std::vector<UpdatePatches::File>* list, const char* tag);
  void PrintFileCheckSumList(const std::vector<UpdatePatches::BinaryV11>* list, const char* tag);
  void PrependLooseUpdateLoc(int osId, std::vector<UpdatePatches::File>* list, bool isUpdatePack);

  // ---- Checksum lists by kind (UpdateCacheLists.cpp)
  bool GetInstallFilesCheckSumList(std::string folder, int osId,
                                   std::vector<UpdatePatches::File>& out);
  bool GetServicePackFilesCheckSumList(std::string folder, int osId, int binarySetId,
                                       _SPVersion& version,
                                       const std::vector<UpdatePatches::PackageDesc>& packages,
                                       std::vector<UpdatePatches::File>& out);
  bool GetLooseUpdateFilesCheckSumList(std::string folder, int osId, int binarySetId,
                                       const std::vector<UpdatePatches::PackageDesc>& packages,
                                       std::vector<UpdatePatches::File>& out,
                                       std::vector<std::string>* applicableUpdates);
  bool GetCumulativeUpdatePackFilesCheckSumList(
      std::string parent, int osId, int binarySetId, std::string packName,
      const std::vector<UpdatePatches::PackageDesc>& packages,
      std::vector<UpdatePatches::File>& out, bool withLooseUpdates);
  bool GetAllCumulativeUpdatePackFilesCheckSumList(
      std::string parent, int osId, int binarySetId,
      const std::vector<UpdatePatches::PackageDesc>& packages,
      std::vector<UpdatePatches::File>& out);

  // ---- Applicable binaries of updates and update packs (UpdateCacheApplicable.cpp)
  void LoadApplicableBinFromUpdate(int binarySetId,
                                   const std::vector<UpdatePatches::PackageDesc>& packages,
                                   UpdatePatches::SingleUpdate* update, bool& applicable,
                                   std::vector<UpdatePatches::File>& out, bool skipStubs);
  void LoadApplicableBinFromCumulativeUpdatePack(
      int binarySetId, const std::vector<UpdatePatches::PackageDesc>& packages,
      UpdatePatches::CumulativeUpdatePack* pack, bool& applicable,
      std::vector<UpdatePatches::File>& out);

  // ---- Release and OS file lists for a package list
  bool ReadCacheFilesPerRelOS(std::string cachePath, int releaseId, int osId, int binarySetId,
                              _SPVersion& version,
                              std::vector<UpdatePatches::PackageDesc>& packages,
                              std::vector<UpdatePatches::File>& featureReleaseFiles,
                              std::vector<UpdatePatches::File>& looseUpdateFiles,
                              std::vector<UpdatePatches::File>& installerFiles,
                              std::vector<UpdatePatches::BinaryV11>& mediaFiles,
                              bool installUpdatesJob, std::string updatePackLevel);

  // ---- Cache checksum requests
  bool CalculateCheckSumForCacheFiles(const UpdatePatches::CacheOpReq& request,
                                      UpdatePatches::CacheOpReq& reply);
  bool CalculateCheckSumForComplCacheFiles(const UpdatePatches::CacheOpReq& request,
                                           UpdatePatches::CacheOpReq& reply);
  // Whether an inventory request names no more entries (its releases and
  // the operating systems each names) than "UpdateFlags" /
  // "nMaxInventoryEntries" allows. A longer one is refused before anything
  // of the cache is read: a line names the bound and the count, the reply
  // carries it as its error text with an empty release list; false. Both
  // methods above ask it first.
  bool InventoryWithinBound(const UpdatePatches::CacheOpReq& request,
                            UpdatePatches::CacheOpReq& reply);
  // The last inventory stopped gathering its lists when they passed the
  // limit of an answer's text (the reply holds no list, its error text says
  // so).
  bool AnswerPassedLimit() const { return answerOver; }
  // The limit of an answer's text the inventory gathers its lists against
  // (0, the default: kwnet::kMaxXmlAnswer); tests make it small. share: the
  // limit is that of the share kept for small answers (an answer passing it
  // is gathered again in a turn of the room, not refused; its line says so).
  void SetAnswerLimit(size_t bytes, bool share = false) {
    answerLimit = bytes;
    answerLimitIsShare = share;
  }
  bool AnswerLimitIsShare() const { return answerLimitIsShare; }
  // While an inventory gathers its lists: the meter its folder checksums
  // count the names they walk into (null: none, the walks are not bounded).
  KwAnswerMeter* GatheringMeter() const { return gatheringMeter; }
  void SetGatheringMeter(KwAnswerMeter* meter) { gatheringMeter = meter; }
  bool CalculateFileCheckSumForOS(std::string osFolder,
                                  std::vector<UpdatePatches::File>& featureReleaseFiles,
                                  std::vector<UpdatePatches::File>& looseUpdateFiles,
                                  std::vector<UpdatePatches::File>& installerFiles,
                                  std::vector<UpdatePatches::BinaryV11>& mediaFiles, int releaseId,
                                  int osId);
  bool CalculateFileCksumForV11Media(std::string sideFolder, int osId,
                                     std::vector<UpdatePatches::BinaryV11>& media);
  static std::string GetCacheOperationName(int opcode);

  // ---- Appliance and additional-sync file checksums
  bool CalculateCheckSumForApplianceFiles(std::string folder, std::string prefix,
                                          UpdatePatches::ApplianceFilesInfo& info);
  bool CalculateCheckSumForAdditionalSyncFiles(std::string folder,
                                               UpdatePatches::AdditionalSyncFilesList& list);
  // The same for the additional-sync folder its owner reached (folder names
  // it in the lines): walked from its handle, never found again by a path.
  bool CalculateCheckSumForAdditionalSyncFiles(const kwfolder::Folder& reached,
                                               const std::string& folder,
                                               UpdatePatches::AdditionalSyncFilesList& list);

  // ---- Cache file lists for a remote client
  bool GetCacheFilesFromXML(
      std::string cachePath, const std::vector<UpdatePatches::FilesForRel>& wanted,
      _SPVersion version, std::vector<UpdatePatches::PackageDesc>& packages,
      std::vector<UpdatePatches::FilesForRel>& result, std::string remoteClientName,
      std::string additionalSyncFolder, UpdatePatches::AdditionalSyncFilesList* additionalSync,
      bool installUpdatesJob, std::string text, KwApplianceFilesMap& applianceFiles,
      UpdatePatches::KWApplianceOSInfoList* applianceOSes, std::string updatePackLevel,
      const KwWindowsApplianceReader& readWindowsConfig);
  bool GetCacheFilesFromXMLPerRelOS(std::string cachePath, int releaseId, int osId, int binarySetId,
                                    _SPVersion* version,
                                    std::vector<UpdatePatches::PackageDesc>& packages,
                                    UpdatePatches::FilesForOS& osFiles, bool installUpdatesJob,
                                    std::string updatePackLevel);
  bool GetCacheFilesFromXMLPerRelOS(std::string cachePath, int releaseId, int osId, int binarySetId,
                                    _SPVersion* version,
                                    std::vector<UpdatePatches::PackageDesc>& packages,
                                    std::vector<UpdatePatches::FilesForRel>& releases,
                                    bool installUpdatesJob, std::string updatePackLevel);

  // ---- Loose updates for the CDN download
  bool GetLooseUpdatesForAkamaiDownload(std::string folder, int osId, int binarySetId,
                                        const std::vector<int>& packageIds,
                                        _SPVersion featureRelease,
                                        std::vector<UpdatePatches::BinaryV11>& result);

  // ---- Update description files
  int ReadUpdateINIFile(INIInfoForPatch& info, std::string folder, bool inConfig, bool updatePack,
                        std::string fileName);
  int ReadNewUpdateINIFile(INIInfoForPatch& info, std::string folder);
  // The same for the file a gate turned (the "<name>.ini" of info's name in
  // folder, which names it in the lines): opened in its folder reached from
  // the root the gate held, never found again from a path.
  int ReadNewUpdateINIFile(INIInfoForPatch& info, const kwhost::Turned& turned,
                           const std::string& folder);
  int GetINIInfo(UpdatesAtCache* inventory, std::string cacheRoot);
  int GetINIInfoNew(UpdatesAtCache* inventory, std::string cacheRoot,
                    KWInstallCommonUtils::IFolderStruct* reader);

  // ---- Feature-release integrity check
  // The feature releases (releases above 14) of the cache below cacheRoot, a
  // root its owner holds: every folder reached from it, never from a path.
  int CheckServicePackIntegrity(const kwfolder::Folder& cacheRoot, UpdatesAtCache& inventory);
  // The names listed in fileName (one or more components) of folder, a
  // folder its owner holds: read from its handle, never by path.
  void GrabManifest(const kwfolder::Folder& folder, const char* fileName,
                    std::map<std::string, int>& names);
  std::string GetOSPrefix(const std::string& updateName);

  // ---- Legacy cache inventory
  void InitCacheInfo(UpdatesAtCache& inventory);
  bool GetAllUpadtesFromCache(CacheProp cacheProp, UpdatesAtCache& inventory, bool flag);
  bool GetAllUpdatesInCacheNew(CacheProp cacheProp, UpdatesAtCache& inventory);
  bool GetOSUpdatesAtCache(int releaseId, int osId, int updateType, CacheProp cacheProp,
                           _SPVersion& version, std::vector<std::string>& names);
  bool GetOSUpdatesInCacheNew(int releaseId, int osId, int updateType, CacheProp cacheProp,
                              _SPVersion& version, std::vector<std::string>& names);
  // The update folders of folder (below the cache root this reader holds).
  bool GetUpdatesOnUnix(std::string folder, std::vector<std::string>& names);
  bool GetUpdatesOnWin(std::string folder, std::vector<std::string>& names);
  bool PrintCacheInfo(UpdatesAtCache& inventory);
  bool GetSpaceNeededAtCache(UpdatesAtCache inventory, uint64_t& total);
  bool IsCacheEmpty(UpdatesAtCache& inventory);

  // ---- Legacy inventory message record
  bool FreeCacheMessage(KWSP_UpdatesAtCache& record);
  bool CacheStruct_Message(UpdatesAtCache& inventory, KWSP_UpdatesAtCache& record);
  bool Message_CacheStruct(KWSP_UpdatesAtCache& record, UpdatesAtCache& inventory);

  // ---- Legacy cache diff and deletion
  bool GetCacheDiff(UpdatesAtCache& mainhost, UpdatesAtCache& client, UpdatesAtCache& diff,
                    bool copyUnlistedOS, UpdatesAtCache& need);
  bool DeleteCache(CacheProp cacheProp, UpdatesAtCache& inventory);

  // ---- Package-folder inventory and comparison
  bool GetPackageInfoFromCache(CacheProp cacheProp, int releaseId,
                               UpdatePatches::PackagesAtCache& result);
  bool FindTimeStampFilesInDir(std::string baseFolder, std::string subFolder,
                               std::vector<UpdatePatches::PackageInfo>& list);
  bool IsPackageCacheEmpty(UpdatePatches::PackagesAtCache inventory);
  bool checkForTheParent(std::vector<std::string>& folders, std::string path);
  bool computeLooseFiles(const char* folder, const char* relativeName,
                         std::vector<std::string>& files, uint64_t& size);
  bool ComputeMissingFolders(UpdatePatches::PackagesAtCache source,
                             UpdatePatches::PackagesAtCache destination,
                             std::vector<std::string>& missingFolders,
                             std::vector<std::string>& looseFiles, std::string root,
                             uint64_t& size);
  void GetTimeStampOfFolder(UpdatePatches::PackageInfo folder,
                            UpdatePatches::PackagesAtCache inventory, unsigned long& timeStamp,
                            int osId);
  bool GetTimeStampOfFolder(std::string& folder, const UpdatePatches::PackagesAtCache& inventory,
                            unsigned long& timeStamp, int osId);
  bool ComputeMissingRedFolders(const UpdatePatches::PackagesAtCache& source,
                                const UpdatePatches::PackagesAtCache& destination,
                                std::vector<std::string> folders, std::vector<std::string> files,
                                std::vector<std::string>& missingFolders,
                                std::vector<std::string>& looseFiles, std::string root,
                                uint64_t& size);
  bool ComputeExtraFolders(UpdatePatches::PackagesAtCache& inventory,
                           std::vector<std::string> folders, std::vector<std::string> files,
                           std::vector<std::string>& extraFolders);

  // ---- Cache file-list comparison (cache comparison and sync lists)
  bool CompareFileCksums(std::vector<UpdatePatches::File>* source,
                         std::vector<UpdatePatches::File>* remote,
                         std::vector<UpdatePatches::File>& send,
                         std::vector<UpdatePatches::File>& del);
  bool CompareCacheFiles(std::vector<UpdatePatches::FilesForRel>* source,
                         std::vector<UpdatePatches::FilesForRel>* remote,
                         std::vector<UpdatePatches::FilesForRel>* send,
                         std::vector<UpdatePatches::FilesForRel>* del, bool noRetain,
                         std::vector<UpdatePatches::FilesForRel>* osToDelete);
  bool CompareApplianceFiles(UpdatePatches::ApplianceFilesInfo source,
                             UpdatePatches::ApplianceFilesInfo remote,
                             UpdatePatches::ApplianceFilesInfo& send,
                             UpdatePatches::ApplianceFilesInfo& del);
  bool CompareAdditionalSyncFiles(UpdatePatches::AdditionalSyncFilesList source,
                                  UpdatePatches::AdditionalSyncFilesList remote,
                                  UpdatePatches::AdditionalSyncFilesList& send,
                                  UpdatePatches::AdditionalSyncFilesList& del);
  uint64_t CountFilesForRelVec(std::vector<UpdatePatches::FilesForRel>* releases);
  void PrintFilesForRelVec(std::vector<UpdatePatches::FilesForRel>* releases);
  void PrintApplianceFileVec(UpdatePatches::ApplianceFilesInfo info, bool withChecksums);
  void PrintFilesForAddSyncVec(UpdatePatches::AdditionalSyncFilesList list, bool withChecksums);

  // ---- Send-list reduction and retention
  void ConvertFileVec(std::vector<UpdatePatches::File>* list);
  // The highest feature release of spRoot, a "ServicePacks" folder given as
  // an absolute path below sourceCache (the source cache a sync's record
  // holds): the folder is reached from the held one, the source cache seen as
  // a root of its own, never found again from its path, into servicePacks,
  // and listed as GetHighestSP lists it (HighestSPIn: true once reached, with
  // what the listing gave). False, highest untouched, when it is not there or
  // cannot be reached; a link on the way that leads out of the source cache,
  // or a path not below it, is said under tag.
  bool HighestSPBelowSourceCache(const kwfolder::Folder& sourceCache, const std::string& spRoot,
                                 const char* tag, _SPVersion& highest,
                                 kwfolder::Folder& servicePacks);
  // The folder at path, an absolute path below sourceCache (the source cache
  // a sync's record holds), reached from the held one, the source cache seen
  // as a root of its own, never found again from its path. A path not below
  // it is said under tag as "Refusing <what> [<path>]: <why>" (EINVAL), a
  // link on the way that leads out as SayRefusal says it; other failures
  // (a folder not there) are passed on unsaid.
  CTqError ReachInSourceCache(const kwfolder::Folder& sourceCache, const std::string& path,
                              const char* tag, const char* what, kwfolder::Folder& out);
  // Keeps in list the feature-release files of the OS folder osFolder (an
  // absolute path below the source cache sourceCache, the folder the sync's
  // record holds) that its highest feature release holds; the folders are
  // reached and the files looked for below sourceCache, never from the path.
  void GenerateReducedFilesV10(const kwfolder::Folder& sourceCache, std::string& osFolder,
                               std::vector<UpdatePatches::File>* list);
  // Keeps in list the media files that the media side folder sideFolder (an
  // absolute path below sourceCache, the folder the sync's record holds)
  // holds; the folder is reached once and the files looked for below
  // sourceCache, never from the path (a link that stays inside followed).
  void GenerateReducedFiles(const kwfolder::Folder& sourceCache, std::string& sideFolder,
                            std::vector<UpdatePatches::BinaryV11>* list);
  void RemoveNonExistentFiles(LocalAndRemClientDetails* details,
                              std::vector<UpdatePatches::FilesForRel>* send);
  bool RetainFilesNeededForCache(std::vector<UpdatePatches::FilesForRel>* del,
                                 std::vector<UpdatePatches::FilesForRel>* source);
  void ToFileNamesRelativeToCachePath(std::vector<UpdatePatches::FilesForRel>* releases,
                                      std::vector<std::string>* names);

  // ---- Deletion on the receiving cache
  // Each road works below the cache root the reader holds, or for a reader
  // that holds none a root taken hold of where the road begins (RootOfRoad):
  // this host's software-cache root (the setting), which the folders a
  // request names lie below; for the additional-sync files the folder the
  // request names. DeleteFilesFromVec and DeleteFolderIfEmpty work below the
  // root the reader holds (the road's), or below the folder they are given.
  bool DeleteLocalCacheContents(UpdatePatches::CacheOpReq request);
  // The held form: the request's additional-sync files go from
  // additionalSync, the folder its gate reached (reached: the error of that
  // reach; every step below it then fails as that reach failed), never from
  // the request's path again; the request's additional-sync path is the
  // folder's text for lines.
  bool DeleteLocalCacheContents(UpdatePatches::CacheOpReq request,
                                const kwfolder::Folder& additionalSync, const CTqError& reached);
  bool DeleteLocalCacheAdditionalSyncContents(UpdatePatches::CacheOpReq request);
  bool DeleteFilesFromVec(std::string folder, std::vector<UpdatePatches::File>* files);
  bool DeleteFolderIfEmpty(std::string folder);
  bool DeleteLocalObsoleteSPMediaCacheContents(UpdatePatches::CacheOpReq request);

  // ---- Appliance OS-patch files, appliance-content deletion, update-pack rename
  static std::string GetKWApplianceOSName(UpdatePatches::KWApplianceMainOSType type);
  static UpdatePatches::KWApplianceMainOSType GetKWApplianceOSType(std::string name);
  bool DeleteLocalCacheApplianceContents(UpdatePatches::CacheOpReq request);
  bool RenameUpdatePackDirOnClientCache(UpdatePatches::CacheOpReq* request);

  // ---- Delta and transfer lists, valid sides
  bool CalculateDeltaFilesList(std::vector<UpdatePatches::FilesForRel>* send,
                               LocalAndRemClientDetails* details);
  bool SetValidSides(std::vector<UpdatePatches::FilesForRel>* send,
                     std::vector<UpdatePatches::FilesForRel>* request,
                     std::vector<UpdatePatches::FilesForRel>* del,
                     KwApplianceFilesMap* applianceSend, KwApplianceFilesMap* applianceDelete,
                     LocalAndRemClientDetails* details, UpdatePatches::CacheSyncRsp* answer);

  // ---- Removal of obsolete media after a CDN download
  // The entry takes the request's cache path as its root (RootOfRoad);
  // DeleteObsoleteMediaBelow does the same clean-up below root, a cache
  // root its owner holds (the download job's, its request's cache root
  // turned once at its gate): every file and folder removed is reached from
  // that folder's handle, the request's cache path is not looked at, and
  // the reader holds no root after it.
  int DeleteObsoleteMediaFromCache(std::set<std::string>& files, FullVersion& version,
                                   UpdatePatches::AkamaiDownloadReq* request);
  int DeleteObsoleteMediaBelow(const kwfolder::Folder& root, std::set<std::string>& files,
                               FullVersion& version, UpdatePatches::AkamaiDownloadReq& request);

 private:
  // The stream reader's work on the file opened (opened: the error of its
  // reach and open), path naming it in the lines.
  int ReadNewUpdateINIStream(INIInfoForPatch& info, const CTqError& opened, kwio::KwFd& fd,
                             const std::string& path);
  // The body of DeleteLocalCacheContents, the request's additional-sync
  // files deleted by deleteAdditionalSync.
  bool DeleteContents(const UpdatePatches::CacheOpReq& request,
                      const std::function<bool()>& deleteAdditionalSync);
  // The request's additional-sync files deleted from folder (reached: the
  // error of its reach), then the folders left empty below it.
  bool DeleteAdditionalSyncFilesIn(const UpdatePatches::CacheOpReq& request,
                                   const kwfolder::Folder& folder, const CTqError& reached);

  uint64_t extraValue;
  std::string extraText;
  uint64_t jobId;
  std::map<int, std::vector<int> > packageOsTypes;
  EvEvent logger;
  bool fillVersionInfo;
  std::string lastRefusal;
  size_t refusalsSaid = 0;
  size_t answerLimit = 0;
  bool answerOver = false;
  bool answerLimitIsShare = false;
  KwAnswerMeter* gatheringMeter = nullptr;
  kwfolder::Folder cacheRoot;
  CTqError cacheRootError;             // why the root a road named could not be taken hold of
  kwhost::RootHold softwareCacheRoot;  // the setting's root (SoftwareCacheRoot)
};

// Name of the machine-wide lock (KwNamedMutex) under which the appliance
// flags of the registry section "Holdwright" are tested and changed.
extern const char* const kApplianceSyncMutexName;

// Appends one full folder path per name: the remote cache's release folder
// (with the separators of the OS id) and the name. Only feature-release
// folder names ("SP<n>_<n>_R<n>") of a known release are taken; the
// receiving cache rebuilds the path from its last two components.
bool addClientCacheReleasePathToValidSPDirNames(std::string remoteCachePath, int releaseId,
                                                int osId, std::vector<std::string> folderNames,
                                                std::vector<std::string>* output);

// The appliance OS-patch files of a cache for the appliance operating systems
// of a client (names relative to the cache root), by appliance main OS kind
// (appended when a kind is already there). One UNIX listing covers every UNIX
// entry; Windows and MSSQL entries are listed one by one, with
// readWindowsConfig. False at the first listing that fails (the map keeps the
// listings before it).
bool ExtractAppliancePatchesFromCache(
    std::string applianceFolder, UpdatePatches::KWApplianceOSInfoList osInfoList,
    FullVersion highestFeatureRelease, std::string clientName,
    std::map<UpdatePatches::KWApplianceMainOSType, std::vector<UpdatePatches::File> >& result,
    const KwWindowsApplianceReader& readWindowsConfig);
// The same for the appliance folder as its owner holds it (appliance;
// reached: how its reach went, a failed one failing every look below it as
// it failed; applianceFolder: its text for the lines): every look, read,
// listing and checksum below it starts from that handle, never from a path
// (a link inside its root followed, one leading out refused: the step that
// opens it fails, its line naming the refusal).
bool ExtractAppliancePatchesFrom(
    const CTqError& reached, const kwfolder::Folder& appliance, const std::string& applianceFolder,
    const UpdatePatches::KWApplianceOSInfoList& osInfoList, FullVersion highestFeatureRelease,
    const std::string& clientName,
    std::map<UpdatePatches::KWApplianceMainOSType, std::vector<UpdatePatches::File> >& result,
    const KwWindowsApplianceReader& readWindowsConfig);
// The UNIX appliance files: those the UNIX configuration (or the mini
// configuration prepared for remoteName) names and the cache holds below
// "Unix", then the configuration file and its repository archive. True with
// nothing added when the configuration or the archive is missing.
bool ExtractUnixOSApplPatchesFromCache(std::string folder, UpdatePatches::KWApplianceOSInfo osInfo,
                                       std::string& remoteName, FullVersion& version,
                                       std::vector<UpdatePatches::File>& files);
// The same for the appliance folder as its owner holds it, as
// ExtractAppliancePatchesFrom works below it.
bool ExtractUnixOSApplPatchesFrom(const CTqError& reached, const kwfolder::Folder& appliance,
                                  const std::string& folder, const std::string& remoteName,
                                  std::vector<UpdatePatches::File>& files);
// The patch files of one Windows or MSSQL appliance OS (as readWindowsConfig
// reads them from the configuration), then the Windows configuration file.
// True with nothing added when there is no configuration or the entry names
// no Windows or MSSQL OS.
bool ExtractWinOSApplPatchesFromCache(std::string folder, UpdatePatches::KWApplianceOSInfo osInfo,
                                      FullVersion& version, std::vector<UpdatePatches::File>& files,
                                      const KwWindowsApplianceReader& readWindowsConfig);
// Reads a configuration file whole (up to its first zero byte); 0 on success.
int loadKWApplianceConfigFile(const std::string& path, std::string& text);
// The same for the file as its open went (opened; fd the file, borrowed, when
// it succeeded), path naming it in the lines: the one body of both, for a
// file opened in a folder its caller reached.
int LoadConfigOpened(const CTqError& opened, int fd, const std::string& path, std::string& text);
