// The worker object of the update library.
//
// One CKwPatchesUpdateDBClient carries one piece of work from start to end:
//  - an incoming request: the request dispatcher makes one per XML request
//    and the session loop keeps one for the whole session (session
//    constructor; the peer is learnt from the session, which the object
//    borrows and never closes);
//  - an outgoing operation towards a peer (peer constructor, with the names
//    and platform types of both ends): the object opens sessions of its own
//    and closes them when it is replaced or destroyed;
//  - local work without a peer (default constructor).
//
// It holds the session, the job id, a logger, the text of the last failure,
// the install home, the host names and platform types of both ends, the
// legacy (XDR) and XML message slots with their buffers, the receive
// time-outs, the push-install progress status and a few per-operation flags
// that the handlers set and read. It is used by one thread at a time, owned
// by the function that creates it, and never copied.
//
// The methods live in several source files of patchclient/, one area of the
// library each. The class below lists them by the file that defines them,
// each group headed "Defined in <file>" (a method written out here, in the
// header, stands in the group of its area); scripts/check-worker-header.sh
// checks that every group's file exists and defines what the group declares.

#pragma once

#include <cerrno>
#include <cstdint>
#include <list>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/KwPatchesRecords.h"
#include "common/PlatformKeys.h"
#include "patchclient/RolesMgrStatus.h"
#include "platform/CKwNetwork.h"
#include "platform/CNMessageBase.h"
#include "platform/CTimeStamp.h"
#include "platform/EvDebug.h"
#include "platform/FullVersion.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "platform/kwsDatabuf.h"
#include "platform/kwsRecords.h"

// Types of other areas of the library, used here by pointer or reference.
class KWJobCtrlClient;
class LocalAndRemClientDetails;  // sync-partner record of the cache sync
class fileNode;                  // one entry of a sync transfer list
class InstalledUpdatesMap;       // optional output of the registry patch-level readers
struct PInfo;                    // package-file record of the legacy copy code
namespace kwhost {
struct Turned;  // a path from outside turned into its root, held (platform/KwHost.h)
}
namespace nPatchDownload {
class CRCTransferMgr;
}
namespace UpdatePatches {
class DownloadFile;    // gateway download request
class ConnectFTPSite;  // gateway connect request
}  // namespace UpdatePatches

// Size of the legacy send scratch area (0xffd1).
enum { KW_SEND_DATA_SIZE = 65489 };
// Size of the text buffers of the object.
enum { KW_TEXT_BUFFER_SIZE = 1024 };
// Name prefix of the folder of one package-support check on a client (below
// the folder that receives the packages); the client removes such a folder
// after the check.
inline constexpr char kPrecheckFolderPrefix[] = ".kwprecheck-";

// Formats into one of the worker's fixed text buffers, cut at its size.
void KwSetText(char (&buffer)[KW_TEXT_BUFFER_SIZE], const char* format, ...)
    __attribute__((format(printf, 2, 3)));

class CKwPatchesUpdateDBClient {
 public:
  // ------------------------------------------------------------------
  // Defined in patchclient/KwPatchesUpdateDBClient.cpp

  // Local work without a peer.
  CKwPatchesUpdateDBClient();
  // Serving a request on a session that the object does not own: a live
  // session (or null), the job id, the received request (or null).
  CKwPatchesUpdateDBClient(CKwNetwork* session, unsigned long long jobId, CNMessageBase* request);
  // Outgoing work towards a peer: instance (may be null), this machine's
  // host name, its platform type, the peer's host name, its platform type,
  // two reserved arguments (not read), a session to work on (usually null:
  // the object then opens its own), the job id, whether to fill the
  // release table.
  CKwPatchesUpdateDBClient(const char* instance, const char* localHost, int localPlatformType,
                           const char* remoteHost, int remotePlatformType, const char* reserved1,
                           int reserved2, CKwNetwork* session, unsigned long jobId,
                           bool loadReleases);
  // Releases everything the object owns: its host-name copies, its send
  // area, a session it opened itself (sent a disconnect request first when
  // its connection is still good) and the last XML message it received.
  // Never touches the request or a lent send message.
  ~CKwPatchesUpdateDBClient();
  CKwPatchesUpdateDBClient(const CKwPatchesUpdateDBClient&) = delete;
  CKwPatchesUpdateDBClient& operator=(const CKwPatchesUpdateDBClient&) = delete;
  // Logger, Mainhost flag and time-outs; run last by every constructor.
  void initGlobals();
  int getSendStatusToMHDB();
  // Copies the last failure text (with its NUL) into a 1,024-byte buffer;
  // nothing for a null buffer.
  void GetErrorMsg(char* buffer);
  // The last failure text.
  const char* GetErrorMsg() const { return m_szLastError; }
  // Sets the last failure text (formatted, cut to 1,023 characters).
  void setLastError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Forgets the last failure text.
  void ClearLastError() { m_szLastError[0] = '\0'; }
  RolesMgrStatus* GetRolesMgrObject();
  // Sends a disconnect request on the session; true.
  bool SendDisConnectReq();
  // Releases the message in the receive slot (and its share of the message
  // budget) and clears the slot; true.
  bool freeXMLReceiveData();
  // The client-name part of a mangled host name.
  void GetClientNameFromMangledName(std::string mangledName, std::string& clientName);
  void SetPlatformsList();
  KwPlatformKey* GetPlatformList();

  // ------------------------------------------------------------------
  // Defined in patchclient/KwPatchesSession.cpp

  bool dllConnect();
  void disconnect();
  bool messageInitialized();
  bool setupSendData();
  bool setupReceiveData();
  // Clears both buffers and names the peer's entry and the legacy exchange
  // that follows: the message family, the request sent and the reply expected.
  void setupLegacyExchange(const char* libraryKey, const char* entryKey, unsigned long long family,
                           unsigned long long sendId, unsigned long long receiveId);
  bool SendRequestToMH(CNMessageBase* message);
  bool SendRequestToCC(CNMessageBase* message);
  // The received message goes to the caller in message (empty when the peer
  // sent an empty one); on failure message is left as it was.
  bool ReceiveResponse(std::unique_ptr<CNMessageBase>& message);
  // The Mainhost's patch information goes to the caller in response. A
  // message of another class stays in the receive slot; on failure response
  // is left as it was.
  bool ReceivePatchInfoFromMH(std::unique_ptr<UpdatePatches::MHPatchInfoResp>& response);
  // The only places where the object's own session is made and released:
  // startOwnSession makes a new session of the object's own the current one
  // (the old one must have been dropped), false when it cannot be allocated;
  // dropSession drops the current session: one of the object's own is
  // destroyed (no disconnect request is sent), a borrowed one is forgotten.
  bool startOwnSession();
  void dropSession();
  // True while the session in use is one this object opened (and will close).
  bool ownsSession() const { return m_ownNetwork != nullptr; }

  // ------------------------------------------------------------------
  // Defined in patchclient/KwPatchesExchange.cpp

  bool networkOperations();
  // One XML exchange: connects when the session is not open, sends request,
  // receives the reply into the receive slot and processes it. The request
  // stays the caller's. The two numbers are not read.
  bool networkOperationsXML(CNMessageBase& request, int reserved1 = 0, int reserved2 = 0);
  bool messageOperations();
  bool messageOperationsXML(CNMessageBase& request);
  bool sendMessage();
  bool receiveMessage();
  bool sendXMLMessage(CNMessageBase& request);
  bool receiveXMLMessage();
  bool processXMLMessage();
  bool XMLReqMsgHandler();

  // ------------------------------------------------------------------
  // Defined in patchclient/KwTrustedSources.cpp

  bool isTrustedSource(std::string destination);
  bool receivePatchFile(kwsFilexferRequest* request);
  bool receivePatchFile80(kwsFilexferRequest80* request);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwUpdateSummary.cpp

  bool CheckForPackage(KWSP_UpdatePackageCheckReq* request);
  bool DeleteUpgradePackages();
  // The folder that holds the install home home: the home up to its last
  // '/' ("/" for a home directly below "/" or an empty one, "." the working
  // folder when it has no '/'). HoldInstallHome takes hold of it with the
  // home (FolderAboveInstallHome); nothing is reached here.
  static std::string FolderAboveHome(const std::string& home);
  bool CheckForSpace(KWSP_UpdateSpaceCheckReq* request);
  bool requestSyncUpWithMH(char* errorText);
  bool updateDBOnRemoteMH(NameValList* updates, int jobId, int jobStatus, int number,
                          const char* text);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwInstalledUpdates.cpp

  // Registry inventory of installed packages and patch levels.
  void GetInstalledPlatforms(char* instance, std::list<int>& ids);
  int GetInstallState(char* instance, int packageId);
  int GetPatchesInfo(char* instance, std::list<int>& ids, KWSP_LocalSPDataRsp*& reply);
  int GetPatchSPFromReg(char* updateKey, InstalledUpdatesMap* installed);
  int GetPatchesOnly(char* updateKey, InstalledUpdatesMap* installed);
  int UpdatePatchList(char* updateKey, char* spUpdateList, InstalledUpdatesMap* installed);
  int GetHighestSPAndItsPatches(char* updateKey, char* valueName, std::string& updateList,
                                InstalledUpdatesMap* installed);
  bool GatherUpdateInfoFromRegistry_Unix(NameValList* list, InstalledUpdatesMap* installed,
                                         bool writeFile, const char* fileName);
  bool SetUpdateInfoInDB_Unix();
  bool SyncUpdateInfoInMHDB(EvDebug& log, KWPlatformInfo& info);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwPushReceiveHelpers.cpp

  // Reads the install home's setting and takes hold of the home there, once
  // (kwhost::ReachFromOutside): InstallHome() names it, InstallHomeFolder()
  // is the folder held.
  bool SetVesperaDir();
  // Takes hold of the install home for a road that read its setting itself
  // (home, the value it read): the home this worker holds already when home
  // names it (taken where SetVesperaDir or an earlier road read it), else
  // home reached here, once, at the edge (kMake makes it along its path),
  // and kept as InstallHomeFolder() for the worker's next roads. Each road
  // of the worker reaches below InstallHomeFolder(), never from home again.
  // Success when one is held; else the error of the reach (nothing held).
  // The folder above the home (FolderAboveHome) is taken hold of with it,
  // from the same value, as a root of its own (FolderAboveInstallHome),
  // also when the home itself cannot be reached.
  CTqError HoldInstallHome(const std::string& home, kwfolder::Flags flags = kwfolder::kNone);
  // Takes hold of the configured software cache root for a road whose
  // request names no cache root of its own: the root this worker holds
  // already when the cache-root setting still names it, else the setting's
  // root taken hold of here, once, at the edge (HoldCacheRootSetting), and
  // kept as SoftwareCacheRoot() for the worker's next roads and gates, which
  // reach and turn below it, never from the setting's name again (a missing
  // root kept by its name). Success when one is held; else why not
  // (kwhost::HoldNamedRoot's answer).
  CTqError HoldSoftwareCacheRoot();
  bool getTempCache(char* folder);
  bool isLastFile(char* folder, char* fileName);
  bool copyToDest(char* source, char* destination, char* userName);
  // A file of this object's push for a UNIX user has arrived at path (in the
  // push's temporary folder): the copy checks that it reaches the destination.
  void notePushedFile(const std::string& path);
  // Removes this object's temporary push folder with what it holds.
  void removePushTempFolder();
  // The free space of the folder path, reached once from its path (made
  // with its parents when missing) and measured through the handle reached.
  bool CheckDiskSpace(char* path, unsigned long requiredKB, unsigned long& availableKB);
  // The same for a folder its caller holds (path names it in the lines and
  // events): measured through that handle, never looked up by path, nothing made.
  bool CheckDiskSpaceOf(const kwfolder::Folder& folder, const char* path, unsigned long requiredKB,
                        unsigned long& availableKB);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwCacheDeletion.cpp

  bool getMediaFolderSize(unsigned long long& size);
  void SortUpdates(std::string& list);
  bool DeleteSWCache(const char* root, bool deleteUpdates, bool deleteMedia, std::string& errorText,
                     const char* reserved1 = nullptr, const char* reserved2 = nullptr);
  bool DeleteSWCacheGranular(const char* root, const std::vector<std::string>& items,
                             std::string& errorText);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwCacheAsUser.cpp

  void LogDeletedUpdates();
  bool ManageCache(char* additionalUpdateFolder, char* spUpdateFolder, char* userName, int opcode);
  bool DeleteCacheAsUnixUser(CacheProp properties, UpdatesAtCache* updates);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwCacheAgent.cpp

  bool TestSWCacheAccessibility(const char* path, const char* reserved1 = nullptr,
                                const char* reserved2 = nullptr);
  void ShareSoftwareCache();
  bool ProcessPackageSupportCheckRequest(CNMessageBase* request);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwLegacyCacheInfo.cpp

  bool getUACacheInfo(CacheProp* properties, UpdatesAtCache* content);
  int GetLocalCacheInfo(KWSP_GetRemoteCacheInfoReq* request);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwSerialCopy.cpp

  bool CopyAllPatchFilesUnix(char* source, char* destination, char** subFolder,
                             std::vector<PInfo*> files, bool& inUpdates, char* passOn, bool copyAll,
                             char* note, char* singleUpdateFolder, bool inUpdateFolder,
                             char* platformFolder, bool rsyncAllowed);
  // CopyAllPatchFilesUnix from a source folder its caller holds (reached:
  // how reaching it went; when that failed the copy fails as for a source
  // that cannot be opened, with its line): the walk and every file it sends
  // go below that folder, never from a path. shown names the folder in the
  // lines.
  bool CopyAllPatchFilesFrom(const CTqError& reached, const kwfolder::Folder& source,
                             const char* shown, char* destination, char** subFolder,
                             std::vector<PInfo*> files, bool& inUpdates, bool copyAll, char* note,
                             char* singleUpdateFolder, bool inUpdateFolder, char* platformFolder,
                             bool rsyncAllowed);
  bool CopylooseFiles(const char* source, const char* destination, std::list<std::string> files,
                      const char* note, const char* text2, bool rsyncMode, int remoteOsId,
                      long* jobStatus, KWJobCtrlClient* jobControl);
  // CopylooseFiles from source, a folder its caller holds (reached: how
  // reaching it went; when that failed every listed file is missing): each
  // file opened below that handle, never from a path. shown names the folder
  // in the lines.
  bool CopylooseFilesFrom(const CTqError& reached, const kwfolder::Folder& source,
                          const std::string& shown, const char* destination,
                          std::list<std::string> files, bool rsyncMode, int remoteOsId,
                          long* jobStatus, KWJobCtrlClient* jobControl);
  bool CopyAllPatchFiles_XML(char* source, char* destination, char** subFolder,
                             std::vector<UpdatePatches::PatchInfo> updates, bool& inUpdates,
                             char* passOn, bool copyAll, char* note, char* singleUpdateFolder,
                             bool inUpdateFolder, char* platformFolder, bool rsyncAllowed);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwPooledCopy.cpp

  bool CopylooseFilesUsingTP(const char* sourceRoot, const char* destinationRoot,
                             std::list<fileNode>& files, std::list<fileNode>* sharedList,
                             const char* text, bool transferMode8, int sideOsId,
                             int destinationOsId, long long* errorWord, KWJobCtrlClient* jobControl,
                             nPatchDownload::CRCTransferMgr* manager, FullVersion* version,
                             bool reportInProgress);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwLegacyRemoteCopy.cpp

  bool CreateConfigFiles(KWSP_UARemoteUpdateReq* request, std::string folder,
                         std::string installPath, bool newFormat);
  bool CopyPatchFiles(KWSP_UARemoteUpdateReq* request);
  // CopyPatchFiles with the request's source folder as its gate turned it
  // (the software cache held where the request arrived, the folder below
  // it): the walk goes below the folder reached from that held root, never
  // from the source's text again.
  bool CopyPatchFilesFrom(KWSP_UARemoteUpdateReq* request, const kwhost::Turned& source);
  int CopyAsUnixUser(KWSP_UAFilexferCompleteReq* request);
  int PerformRemoteCopy(KWSP_UARemoteUpdateReq* request);
  bool checkUACanProcessClient();

  // ------------------------------------------------------------------
  // Defined in patchclient/KwPreCopyChecks.cpp

  bool CheckIfPackagesSupportedOnRemoteClient(
      UpdatePatches::CheckPackagesSupportOnRemoteClient* request,
      UpdatePatches::CheckPackagesSupportOnRemoteClient* reply);
  bool CheckSpaceBeforeCopy(const char* folder, unsigned long long required,
                            unsigned long long& available);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwUpdatesToClient.cpp

  bool CopyUpdatesToRemoteClient(UpdatePatches::PerformOperationOnRemoteClient* request);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwCacheOps.cpp

  // Cache-operation handlers (answer on the request's session themselves).
  bool ProcessNewCacheRequest(CNMessageBase* request);
  bool ProcessRCTransferInfoRequest(CNMessageBase* request);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwCacheOpsReceive.cpp

  bool ProcessNewGetCacheInfoReq(UpdatePatches::CacheOpReq* request,
                                 UpdatePatches::CacheOpReq* reply);
  bool ProcessDeleteObsoleteSPMediaReq(UpdatePatches::CacheOpReq* request);
  bool ProcessNewDeleteFilesReq(UpdatePatches::CacheOpReq* request);
  bool ProcessRenameSPDirReq(CNMessageBase* request);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwSyncEntries.cpp

  bool ProcessGetCacheBaselineReq(LocalAndRemClientDetails* pairing,
                                  std::vector<UpdatePatches::FilesForRel>* wanted,
                                  unsigned long long& sendCount, unsigned long long& deleteCount,
                                  std::vector<std::string>* obsoleteFolders,
                                  UpdatePatches::CacheSyncRsp* response);
  bool SyncClientForUpdInstall(LocalAndRemClientDetails* pairing,
                               std::vector<UpdatePatches::PackageDesc>* packages,
                               std::vector<UpdatePatches::BinaryV11>* sqlUpdates,
                               std::vector<UpdatePatches::BinaryV11>* windowsOsUpdates);
  bool SyncRemoteCache(LocalAndRemClientDetails* pairing,
                       std::vector<UpdatePatches::FilesForRel>* wanted,
                       unsigned long long& sendCount, unsigned long long& deleteCount,
                       KWJobCtrlClient* jobControl, std::vector<std::string>* obsoleteFolders);
  bool SyncClientForInstallOpV11(UpdatePatches::PerformOperationOnRemoteClient* request);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwApplianceUnix.cpp

  bool ProcessGetKWApplianceUnixOSPacthesRequired(CNMessageBase* request);
  bool ProcessUnixReporDataPath(CNMessageBase* request);
  bool LaunchCmdToGetUnixOSAppliancePacthes(bool queryPlatform,
                                            UpdatePatches::UnixKWApplianceOSPatches* patches,
                                            UpdatePatches::KWApplianceUnixPlatforms* platforms);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwRemoteRegistry.cpp

  bool ProcessPerformRegKeyOperations(CNMessageBase* request);
  bool SendAndRecievePerformRegKeyOperationMsg(LocalAndRemClientDetails* partner,
                                               UpdatePatches::PerformRegKeyOperation* request,
                                               UpdatePatches::PerformRegKeyOperation* reply);
  bool DelRegApplFilesSyncInProgress(LocalAndRemClientDetails* partner);
  bool SetRegApplFilesSyncInProgress(LocalAndRemClientDetails* partner);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwCdnDownload.cpp

  bool ProcessAkamaiDownloadReq(UpdatePatches::CacheOpReq* request);
  bool SendAkamaiDownloadReq(UpdatePatches::CacheOpReq* request);
  bool StartAndWaitForAkamaiDownload(UpdatePatches::AkamaiDownloadReq* request,
                                     std::vector<UpdatePatches::FRConfig>* featureReleases);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwCacheOpsSend.cpp

  // Requests to a remote cache.
  bool SendClearXMLCache(LocalAndRemClientDetails* pairing);
  bool SendGetCacheInfoFromRem(LocalAndRemClientDetails* pairing,
                               UpdatePatches::CacheOpReq* request,
                               UpdatePatches::CacheOpReq* reply);
  bool DelCacheFilesFromRem(LocalAndRemClientDetails* pairing,
                            std::vector<UpdatePatches::FilesForRel>* filesToDelete,
                            UpdatePatches::AdditionalSyncFilesList* additionalSyncFiles,
                            UpdatePatches::ApplianceFilesInfo* applianceFiles);
  bool GetCacheInfoFromRem(LocalAndRemClientDetails* pairing,
                           std::vector<UpdatePatches::FilesForRel>* wanted,
                           std::vector<UpdatePatches::FilesForRel>* remoteFiles, bool updateInstall,
                           UpdatePatches::AdditionalSyncFilesList* remoteAdditionalSync,
                           std::map<UpdatePatches::KWApplianceMainOSType,
                                    UpdatePatches::ApplianceFilesInfo>* remoteAppliance,
                           std::vector<std::string>* obsoleteFolders);
  bool RenameSPDirOnRem(std::string folder, LocalAndRemClientDetails* pairing, _SPVersion* version);
  bool SendReqToDeleteObsoleteSP(LocalAndRemClientDetails* pairing,
                                 UpdatePatches::CacheOpReq* request);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwRemoteCacheSync.cpp

  // Sync engine.
  bool SyncCacheFilesOnRem(LocalAndRemClientDetails* pairing, KWJobCtrlClient* jobControl,
                           std::vector<UpdatePatches::FilesForRel>* sendList,
                           std::vector<UpdatePatches::FilesForRel>* deleteList,
                           UpdatePatches::AdditionalSyncFilesList* additionalSend,
                           UpdatePatches::AdditionalSyncFilesList* additionalDelete,
                           std::map<UpdatePatches::KWApplianceMainOSType,
                                    UpdatePatches::ApplianceFilesInfo>* applianceSend,
                           std::map<UpdatePatches::KWApplianceMainOSType,
                                    UpdatePatches::ApplianceFilesInfo>* applianceDelete,
                           std::vector<UpdatePatches::BinaryV11>* sqlUpdates,
                           std::vector<UpdatePatches::BinaryV11>* windowsOsUpdates);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwRemoteCacheXfer.cpp

  bool XferCacheFilesToRem(LocalAndRemClientDetails* pairing, std::string sourceFolder,
                           std::string destinationFolder, _SPVersion* version, int releaseId,
                           int osId, std::vector<UpdatePatches::File>* spFiles,
                           std::vector<UpdatePatches::File>* looseUpdateFiles,
                           std::vector<UpdatePatches::File>* installerFiles,
                           std::vector<UpdatePatches::BinaryV11>* mediaFiles,
                           KWJobCtrlClient* jobControl, nPatchDownload::CRCTransferMgr* manager);
  bool XferAdditionalSyncFilesToRem(LocalAndRemClientDetails* pairing, std::string sourceFolder,
                                    std::string destinationFolder,
                                    std::vector<UpdatePatches::File>* files,
                                    KWJobCtrlClient* jobControl,
                                    nPatchDownload::CRCTransferMgr* manager);
  bool XferFilesToRem(LocalAndRemClientDetails* pairing, std::string sourceFolder,
                      std::string destinationFolder, std::vector<UpdatePatches::File>* files,
                      int osId, KWJobCtrlClient* jobControl,
                      nPatchDownload::CRCTransferMgr* manager);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwRemoteBaseline.cpp

  bool CheckIfSyncRequiredToRem(_SPVersion spVersion, LocalAndRemClientDetails* pairing,
                                std::vector<UpdatePatches::PackageDesc>* packages,
                                std::vector<UpdatePatches::FilesForRel>* wanted,
                                std::vector<UpdatePatches::FilesForRel>* sendList,
                                std::vector<UpdatePatches::FilesForRel>* deleteList,
                                bool updateInstall,
                                UpdatePatches::AdditionalSyncFilesList* additionalSend,
                                UpdatePatches::AdditionalSyncFilesList* additionalDelete,
                                std::map<UpdatePatches::KWApplianceMainOSType,
                                         UpdatePatches::ApplianceFilesInfo>* applianceSend,
                                std::map<UpdatePatches::KWApplianceMainOSType,
                                         UpdatePatches::ApplianceFilesInfo>* applianceDelete,
                                std::vector<std::string>* obsoleteFolders);
  bool CheckIfSyncReqForUpdateInstall(_SPVersion spVersion, LocalAndRemClientDetails* pairing,
                                      std::vector<UpdatePatches::PackageDesc>* packages,
                                      std::vector<UpdatePatches::FilesForRel>* sendList,
                                      std::vector<UpdatePatches::FilesForRel>* deleteList,
                                      std::map<UpdatePatches::KWApplianceMainOSType,
                                               UpdatePatches::ApplianceFilesInfo>* applianceSend,
                                      std::map<UpdatePatches::KWApplianceMainOSType,
                                               UpdatePatches::ApplianceFilesInfo>* applianceDelete);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwApplianceWin.cpp

  bool GetWinApplianceUpdatesToPush(std::vector<UpdatePatches::BinaryV11>& sqlUpdates,
                                    std::vector<UpdatePatches::BinaryV11>& osUpdates,
                                    LocalAndRemClientDetails* partner, int updateKinds);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwRemoteOpDispatch.cpp

  bool DoOperationOnRemoteClient();

  // ------------------------------------------------------------------
  // Defined in patchclient/KwPatchesOriginCheck.cpp

  bool CheckIfReqFromLocalForMH(CKwNetwork* session, bool& local);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwAdditionalPackages.cpp

  bool PushAndInstallAdditionalPkg();
  bool CopyAddPkgs(UpdatePatches::InstallAdditionalPackage* request);
  bool LaunchProcess(UpdatePatches::InstallAdditionalPackage* request, int* status);
  bool LaunchAddPkgInstaller(UpdatePatches::InstallAdditionalPackage* request);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwUpdateOps.cpp

  bool ProcessNewUpdateRequest(CNMessageBase* request);
  bool SendUpdInstallReqToRem(LocalAndRemClientDetails* partner,
                              UpdatePatches::UpdatesOpReq* request);
  bool UpdatePatches10PlusClients(UpdatePatches::UpdatesOpReq* request);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwMachineRequests.cpp

  void PerformClearXMLCache(CNMessageBase* request);
  bool ComputeOSInfo(bool answerRequest);
  // Gateway transfers (nothing to do on this platform).
  bool ConnectToTheFTPSite(CNMessageBase* request);
  bool DownloadFileFromFTP(UpdatePatches::DownloadFile* request, std::string& path,
                           UpdatePatches::GenericResponse& response);
  bool DownloadAndSendFile(CNMessageBase* request);
  bool GetFileListFromFTP(CNMessageBase* request, UpdatePatches::FTPFileListResp& response);
  bool SetFTPSessionTimeOut();
  bool RequestFileListThruInternetGtwy(const char* folder, std::list<std::string>& files,
                                       std::list<std::string>& folders, int& errorCode,
                                       std::string& errorText);
  bool ReqConnectFTPThroughInternetGtwy(UpdatePatches::ConnectFTPSite* request, int& errorCode,
                                        std::string& errorText);
  bool ReqDownloadFileThroughInternetGtwy(const char* source, const char* destination,
                                          int& errorCode, std::string& errorText);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwInstallerLaunch.cpp

  bool CheckAndReebotClientIfNeeded();
  bool LaunchUninstaller();
  bool InstallWinSeed();
  bool InstallWinSeedUsingVSA(int& status);
  bool LaunchInstaller(UpdatePatches::PerformOperationOnRemoteClient* request);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwSeedInstallUnix.cpp

  bool InstallUnixSeed();
  bool InstallUnixSeedFromUnixSA();
  bool decryptCipher(const char* cipher, std::string& clear);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwLegacyUpdateReq.cpp

  int updatePatches(KWSP_AutoUpdateDataReq61* record, bool flag);
  bool launchInstallUpdatesReq(KWSP_UARemoteUpdateReq* request);
  bool prepareInstallUpdatesReq(KWSP_UARemoteUpdateReq* request, KWSP_AutoUpdateDataReq61* record);
  bool initiatePatchInstallation(KWSP_AutoUpdateDataReq61* record);
  bool launchOInstaller(KWSP_AutoUpdateDataReq61* record);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwRemoveUpdates.cpp

  // Writes the remove-updates answer file in the install home home that the
  // caller holds (held, reached once where its setting was read; heldReached
  // the error of that reach): the "Updates" folder, its lock and the answer
  // file are reached from held, never from the home's name again; a home ""
  // (its setting not read) fails with the text that says so.
  static bool createRemoveUpdatesAnswerFile(const std::string& home, const kwfolder::Folder& held,
                                            const CTqError& heldReached,
                                            const AUJobConfigParams_t& params,
                                            std::string& errorText);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwPushInstall.cpp

  bool CopyPackagesToRemoteClient(UpdatePatches::PerformOperationOnRemoteClient* request);
  bool remoteCopyPackages(char* source, char* destination, char* reserved1, char* reserved2,
                          std::list<std::string> files, std::list<std::string> folders, char* text1,
                          char* text2, bool newerClient);
  // remoteCopyPackages from media, the media folder its caller holds
  // (reached: how reaching it went): the loose files opened below it, each
  // listed folder reached below it and its tree walked there, never from a
  // path. shown names the media folder in the lines; each folder's text is
  // joined to it.
  bool remoteCopyPackagesFrom(const CTqError& reached, const kwfolder::Folder& media,
                              const char* shown, char* destination, std::list<std::string> files,
                              std::list<std::string> folders, char* text1, bool newerClient);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwPackagePrecheck.cpp

  int CheckPackagesSupportedForInstallJob(UpdatePatches::PerformOperationOnRemoteClient* request,
                                          std::vector<int>& packageIds);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwClientKeys.cpp

  void SetDefaultEntryDLLAndLib();

  // ------------------------------------------------------------------
  // Defined in patchclient/KwUpdateInstaller.cpp

  bool InitiatePatchInstall10PlusClient(UpdatePatches::UpdatesOpReq* request);
  bool InitiatePatchInstall10PlusWinClient(UpdatePatches::UpdatesOpReq* request,
                                           std::string clientName, int reserved1, int reserved2,
                                           bool& installerMissing);
  bool InitiatePatchInstall10PlusUnixClient(UpdatePatches::UpdatesOpReq* request,
                                            std::string clientName, int reserved1, int reserved2,
                                            bool& installerMissing);
  // Runs an update installer command line and waits for it, at most
  // UpdateFlags / nInstallUpdatesTimeOutInMin minutes (log tag
  // "[launchPatchInstaller]", every line at level 1 with the job id). No
  // shell reads the command: it is split into arguments at blanks and tabs,
  // a part in double quotes staying one argument (the quotes dropped), and
  // the first argument is the program. True unless the program could not be
  // started or was stopped at the limit (the installer reports its own
  // outcome in its log); false, with a line, for a null command, one
  // without a program or one with an unmatched double quote. The other
  // three arguments are not read. Other modules call it; the library's own
  // installs run the same launch from the argument vector they build.
  bool launchPatchInstaller(char* command, char* reserved1, char* reserved2, char* reserved3);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwSelfPatchRequest.cpp

  bool SendSelfPatchingRequestToClient(UpdatePatches::PerformOperationOnRemoteClient* request);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwLocalAnswerFile.cpp

  bool CreateAnswerFileAndLaunchInstaller(UpdatePatches::PerformOperationOnRemoteClient* request);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwDownloadJob.cpp

  bool ProcessSelfPatchingRequest(CNMessageBase* request);
  int DownloadFiles(std::vector<UpdatePatches::BinaryV11>* files,
                    std::vector<UpdatePatches::BinaryV11>* hotfixes, std::string fileDownloadPath,
                    std::string hotfixDownloadPath, std::string fileDestDir,
                    std::string hotfixDestDir);
  int DownloadFilesFromAkamai(UpdatePatches::AkamaiDownloadReq* request);

  // ------------------------------------------------------------------
  // The object's state as the handlers of other files read and set it

  // Logger of the object.
  EvDebug& Log() { return m_evDebug; }
  // The job the object works for; 0: no job.
  unsigned long long JobId() const { return m_jobId; }
  void SetJobId(unsigned long long jobId) { m_jobId = jobId; }
  // The session in use (the object's own or the caller's), or null.
  CKwNetwork* Network() const { return m_pNetwork; }
  // The install home; "" until SetVesperaDir has found it.
  const char* InstallHome() const { return m_szInstallHome; }
  // The install home held, reached once where SetVesperaDir read its setting
  // (a home not there then is taken, made along its path, by the first push
  // that stages a file in it); not open until then. Every folder of this
  // object below the home (a push's staging folder and what it receives) is
  // reached from it, never from the home's name again.
  const kwfolder::Folder& InstallHomeFolder() const { return m_installHome; }
  // The folder above the install home, held as a root of its own where
  // HoldInstallHome took the home, and its name (FolderAboveHome); not open
  // until then or when it could not be taken. The day-old package folder's
  // removal and the Windows form's updates folder start from it.
  const kwfolder::Folder& FolderAboveInstallHome() const { return m_aboveHome; }
  std::string FolderAboveInstallHomeName() const { return FolderAboveHome(m_szInstallHome); }
  // The software cache root this worker holds, taken hold of at the first
  // gate that asks (HoldSoftwareCacheRoot) and lent to the gates that turn a
  // request's path below it.
  const kwhost::RootHold& SoftwareCacheRoot() {
    HoldSoftwareCacheRoot();
    return m_softwareCacheRoot;
  }
  // The host names given to the object (the peer's is mangled) and the
  // installed instance; null when none was given.
  const char* RemoteHost() const { return m_remoteHost ? m_remoteHost->c_str() : nullptr; }
  const char* LocalHost() const { return m_localHost ? m_localHost->c_str() : nullptr; }
  const char* Instance() const { return m_instance ? m_instance->c_str() : nullptr; }
  // This machine is the Mainhost.
  bool LocalIsMainhost() const { return m_bLocalIsMH; }
  // Seconds an XML receive waits.
  int ReceiveTimeout() const { return m_receiveTimeout; }
  // Operation type of the remote operation being served.
  int OperationType() const { return m_operationType; }
  void SetOperationType(int operationType) { m_operationType = operationType; }
  // One end is not installed yet: dllConnect retries.
  void SetPreInstallMode(bool preInstall) { m_bPreInstallMode = preInstall; }
  // Pushed files go with transfer flag 8.
  bool UseRsync() const { return m_bUseRsync; }
  void SetUseRsync(bool useRsync) { m_bUseRsync = useRsync; }
  // A quit request was seen during a file push or copy.
  bool JobQuit() const { return m_bJobQuit; }
  void SetJobQuit() { m_bJobQuit = true; }
  // Event id of the last push or copy failure, 0 when none.
  int CopyStatus() const { return m_copyStatus; }
  void SetCopyStatus(int eventId) { m_copyStatus = eventId; }
  // The next pushed file first checks the UNIX user's rights.
  bool CheckUserPermission() const { return m_bCheckUserPermission; }
  void SetCheckUserPermission(bool check) { m_bCheckUserPermission = check; }
  // Job-manager event id of the last transport failure (read with
  // getSendStatusToMHDB).
  void SetSendStatusToMHDB(int eventId) { m_sendStatusToMHDB = eventId; }
  // Kinds of sync files that failed (bits 0x2 and 0x8).
  int FailedSyncKinds() const { return m_failedSyncKinds; }
  void SetFailedSyncKinds(int kinds) { m_failedSyncKinds = kinds; }
  // Whether the download job's media configurations may reach the media.
  void SetMediaAccessFlag(bool allowed) { m_bMediaAccessFlag = allowed; }
  // The legacy exchange: the registry keys naming the peer's library and
  // its entry, the message family, the message to send next, the reply
  // expected next and the two buffers (setupLegacyExchange sets them all).
  void SetEntryKeys(const char* libraryKey, const char* entryKey) {
    m_strLibraryKey = libraryKey;
    m_strEntryKey = entryKey;
  }
  void SetMessageFamily(unsigned long long family) { m_msgFamilyBase = family; }
  unsigned long long SendMsgId() const { return m_sendMsgId; }
  void SetSendMsgId(unsigned long long id) { m_sendMsgId = id; }
  void SetReceiveMsgId(unsigned long long id) { m_receiveMsgId = id; }
  kwsDatabuf_v2& SendBuffer() { return m_sendBuf; }
  kwsDatabuf_v2& ReceiveBuffer() { return m_receiveBuf; }
  // The XML message received last (the receive slot): lent, or taken
  // over by the caller, which leaves the slot empty.
  CNMessageBase* ReceivedMessage() const { return m_pXMLReceiveMsg.get(); }
  std::unique_ptr<CNMessageBase> TakeReceivedMessage() { return std::move(m_pXMLReceiveMsg); }

  // Names of the helper program that handles cache files as a UNIX user,
  // and of its parameter and status files. The files carry no folder: the
  // helper-program code places them in a private folder of its own under
  // the host root, created exclusively, never at a fixed path in a shared
  // folder.
  static constexpr const char* kManageFilesProgram = "ManageFilesAsUser";
  static constexpr const char* kManageFilesParams = "ManageFilesAsUser.params";
  static constexpr const char* kManageFilesStatus = "ManageFilesAsUser.status";

  // ------------------------------------------------------------------
  // Trusted-source cache (process-wide)

  // One peer that the Mainhost confirmed.
  struct tRemoteSourceContent {
    CTimeStamp m_timeStamp;   // when the Mainhost confirmed the peer; 0 in a new record
    std::string m_cachePath;  // the peer's cache path as the Mainhost returned it
  };
  // Peer client name (exact, case-sensitive) -> its confirmation; guarded
  // by sm_TrustedSourceMapCS, held for one lookup or change at a time.
  static std::map<std::string, tRemoteSourceContent> sm_TrustedSourceClients;
  static KwCriticalSection sm_TrustedSourceMapCS;

 private:
  // What one installer launch works with (KwInstallerLaunch.cpp).
  struct InstallerLaunch;

  // ------------------------------------------------------------------
  // Defined in patchclient/KwPatchesUpdateDBClient.cpp

  // The steps that the three constructors share.
  void construct(CNMessageBase* request);
  void finishConstruction(bool loadReleases);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwLegacyRemoteCopy.cpp

  // The steps of CopyPatchFiles and CopyPatchFilesFrom, the walk of the
  // source to the destination (as the request names it) being copy's.
  bool CopyPatchFilesWith(KWSP_UARemoteUpdateReq* request,
                          const std::function<bool(char* destination, std::vector<PInfo*>& updates,
                                                   bool& inUpdates, bool rsyncAllowed)>& copy);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwPatchesSession.cpp

  // Makes a session of the object's own in m_pNetwork; false (logged, last
  // error set) when it cannot be allocated.
  bool openOwnSession(const char* tag);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwPushReceiveHelpers.cpp

  // The steps of copyToDest: the roots it hands the helper (false, logged,
  // for a path that is not this push's), and the end of a copy the helper
  // ran (false, logged, when a received file is missing at the destination).
  bool pushCopyRoots(const char* tag, const char* source, const char* destination,
                     std::string& sourceRoot, std::string& destinationRoot);
  bool finishPushCopy(const char* tag, const std::string& sourceRoot,
                      const std::string& destinationRoot);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwPushReceiveHelpers.cpp

  // Takes hold of the install home named by m_szInstallHome when none is
  // held yet (at the edge, made along its path); success when one is held.
  CTqError holdInstallHome();

  // ------------------------------------------------------------------
  // Defined in patchclient/KwInstallerLaunch.cpp

  // Sets the last error (formatted) and logs it under tag at level for job;
  // false.
  bool failWithLastError(const char* tag, int level, long long job, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // Prepares the worker for the client's patch service (no session opened).
  void prepareLaunchWorker(UpdatePatches::PerformOperationOnRemoteClient& request);
  // Reads the operation, job, client and target folder of the request.
  void readLaunchTarget(UpdatePatches::PerformOperationOnRemoteClient& request,
                        InstallerLaunch& launch);
  // Keeps the "launch failed" progress code and reports it to the job
  // manager unless the caller reports the outcome itself.
  void reportLaunchFailure(const InstallerLaunch& launch);
  // Whether the installer runs traced (Deployment\sDebugSilentInstall).
  void readShellTrace(const KWPlatformInfo& platform, InstallerLaunch& launch);
  // Whether this is a SIL client (Installer\nSILClient); its installer lies
  // in the install home.
  void readSilClient(const KWPlatformInfo& platform, InstallerLaunch& launch);
  // Turns path once into the root it lies under, the install home
  // (belowHome set) or the software cache, held, and where it lies below it
  // (turned); false (logged, last error set) when it lies under neither.
  bool confineLaunchFolder(const InstallerLaunch& launch, const std::string& path,
                           kwhost::Turned& turned, bool& belowHome);
  // The turning of confineLaunchFolder alone, nothing logged: false, why
  // receiving the reasons of both roots ("<home's>; <cache's>"), when path
  // lies under neither.
  bool turnLaunchFolder(const InstallerLaunch& launch, const std::string& path,
                        kwhost::Turned& turned, bool& belowHome, std::string& why);
  // The refusal of path, under neither root, for why: logged, last error
  // set; false.
  bool refuseLaunchFolder(const InstallerLaunch& launch, const std::string& path,
                          const std::string& why);
  // Chooses the installer program (or the package remover) for the operation.
  bool chooseInstallerProgram(InstallerLaunch& launch);
  // Checks the answer folder, the answer file's name and the program.
  bool checkLaunchInputs(InstallerLaunch& launch);
  // Runs the installer with argv and waits for its end; false when it failed.
  bool runInstaller(const InstallerLaunch& launch, std::vector<std::string> argv);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwLocalAnswerFile.cpp

  // Writes this machine's answer file from setup below the install home held
  // (homeHeld the error of taking hold of it); false (logged, last error set).
  bool writeClientAnswerFile(KWInstallManager::ClientSetup* setup, const std::string& answerPath,
                             const CTqError& homeHeld, long long job);
  // Writes the standby Mainhost's answer file when the request carries its
  // setup, below the install home held as above; false (logged, last error
  // set) when it cannot be written.
  bool writeStandbyAnswerFile(UpdatePatches::PerformOperationOnRemoteClient& request,
                              const std::string& folder, const CTqError& homeHeld, long long job);
  // Launches the installer of the request on this machine through a worker
  // built for the target; the caller reports the outcome.
  bool launchInstallerOnThisMachine(KWPlatformInfo& platform,
                                    UpdatePatches::PerformOperationOnRemoteClient& request,
                                    long long job);

  // ------------------------------------------------------------------
  // Defined in patchclient/KwSelfPatchRequest.cpp

  // Builds the self-patching order of the request and sends it; false with
  // status set to the failure's event (left as it is when no step names one).
  bool orderSelfPatching(UpdatePatches::PerformOperationOnRemoteClient& request, int& status);
  // Sends the self-patching order to the client's patch library (logged masked).
  bool sendSelfPatchingOrder(UpdatePatches::SelfPatchingReq& order, long long job);

  // ------------------------------------------------------------------
  // Data, used by this object's methods only

  // The test kit (tests/support/KwWorkerTestAccess.h) reads and sets a few of
  // these to check construction and to set up one step's input.
  friend class KwWorkerTestAccess;

  CNMessageBase* m_pRequestMsg;               // the XML request being served; not owned
  EvDebug m_evDebug;                          // logger of the object
  char m_szInstallHome[KW_TEXT_BUFFER_SIZE];  // install home, filled on demand by SetVesperaDir
  kwfolder::Folder m_installHome;             // the install home held (InstallHomeFolder)
  kwfolder::Folder m_aboveHome;               // the folder above it held (FolderAboveInstallHome)
  kwhost::RootHold m_softwareCacheRoot;       // the cache root held (SoftwareCacheRoot)
  char m_szLastError[KW_TEXT_BUFFER_SIZE];    // text of the last failure
  CKwNetwork* m_pNetwork;                     // the session in use: m_ownNetwork's or the caller's
  unsigned long long m_jobId;                 // 0: no job
  bool m_bJobQuit;                            // a quit request was seen during a file push
  bool m_bLocalIsMH;                          // this machine is the Mainhost
  // Why the folder above the install home is not held; success when it is.
  CTqError m_aboveHomeTaken{CTqError::FromErrno(EBADF)};
  int m_copyStatus;             // event id of the last push or copy failure, 0 when none
  bool m_bCheckUserPermission;  // the next pushed file first checks the UNIX user's rights
  bool m_bPreInstallMode;       // one end is not installed yet: dllConnect retries
  int m_remotePlatformType;     // 1 Mainhost, 4 client
  int m_localPlatformType;      // -1: this machine is not installed yet
  // Copies of the names given to the constructor; none when a name was not
  // given (messageInitialized then refuses every exchange), which differs
  // from an empty name.
  std::optional<std::string> m_remoteHost;  // peer's mangled host name
  std::optional<std::string> m_instance;    // installed-instance name
  std::optional<std::string> m_localHost;   // this machine's host name
  unsigned long long m_msgFamilyBase;       // 0x3c000000, the legacy remote-update family
  unsigned long long m_sendMsgId;           // legacy message to send next
  unsigned long long m_receiveMsgId;        // legacy reply expected next
  std::string m_strLibraryKey;              // registry key naming the remote library
  std::string m_strEntryKey;                // registry key naming the entry in it
  kwsDatabuf_v2 m_sendBuf;                  // legacy message to send
  kwsDatabuf_v2 m_receiveBuf;               // legacy reply
  std::unique_ptr<char[]> m_sendData;       // the 65,489-byte send scratch area
  std::string m_strUpdateList;              // update numbers of one package, each followed by ","
  std::string m_strUpdateDetails;           // name, blank, registry value and "," per update
  int m_sendStatusToMHDB;                   // job-manager event id of the last transport failure
  int m_operationType;                      // operation type of the remote operation being served
  bool m_bLongReceiveTimeout;               // XML receives wait m_longReceiveTimeout
  int m_longReceiveTimeout;                 // seconds (10,800)
  bool m_bUseRsync;                         // pushed files go with transfer flag 8
  int m_receiveTimeout;                     // seconds of an XML receive (1,200 or the registry's)
  bool m_bMediaAccessFlag;                  // handed to the download job's media configurations
  std::string m_strClientName;              // client name of a self-patching request
  std::string m_strPatchSummary;            // patch-level summary of the package being read
  long long m_lastExceptionCode;            // -1 after a registry read threw
  RolesMgrStatus m_rolesMgrStatus;          // push-install progress status
  int m_failedSyncKinds;                    // bits 0x2 and 0x8: kinds of sync files that failed
  std::unique_ptr<CNMessageBase> m_pXMLReceiveMsg;  // XML message received last
  EvDebugFileInstance m_logFileInstance;            // log-file state behind m_evDebug
  std::string m_strSPInfo;                          // service-pack part of m_strPatchSummary
  char m_szLastException[KW_TEXT_BUFFER_SIZE];      // text of the exception of m_lastExceptionCode
  bool m_reportLaunchFailure;  // LaunchInstaller reports its own failure (off when the caller does)
  // The push for a UNIX user that this object receives has a temporary
  // folder of its own, never shared with another push: <install home>/
  // TmpCache/push-XXXXXXXXXXXX (0700), made for its first file ("" until
  // then) and removed by this object only. The files received into it so far
  // (path below the folder's received set, size in bytes). Its received set
  // is held from where it was made: each pushed file's name is turned below
  // that hold, never below the folder's name.
  std::string m_pushTempFolder;
  kwfolder::Folder m_pushReceivedSet;
  std::vector<std::pair<std::string, unsigned long long>> m_pushReceivedFiles;
  // The session this object opened (startOwnSession), empty while the one in
  // use, if any, is the caller's; when set, m_pNetwork points at it.
  std::unique_ptr<CKwNetwork> m_ownNetwork;
};
