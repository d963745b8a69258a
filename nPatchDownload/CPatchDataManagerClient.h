// The download job's data manager.
//
// It keeps no database records: most operations succeed with no data. The
// others answer from the download request (appliance operating systems, the
// UNIX appliance files, the updates per operating system), from the job's
// software-cache root and from the platform registry, and it collects over
// the job the Windows media files that the job deletes at its end. Every
// caller runs on the job's own thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "nPatchDownload/CPolicyProvider.h"
#include "nPatchDownload/IPatchDataManager.h"

namespace nPatchDownload {

class CPatchDataManagerClient : public CPatchDataManager {
 public:
  explicit CPatchDataManagerClient(IPatchEvent& sink);
  ~CPatchDataManagerClient() override;

  // ---- Fed by the download job.
  void SetSWCacheRoot(const std::string& root);
  // The root as the job holds it (the folder named by SetSWCacheRoot), which
  // outlives the client; see IPatchDataManager::HeldSWCacheRoot.
  void HoldSWCacheRoot(const kwfolder::Folder& root) { m_heldSWCacheRoot = &root; }
  // Pointers into the request, which outlives the client; files may be null.
  void SetApplOSInfoList(UpdatePatches::KWApplianceOSInfoList* oses,
                         UpdatePatches::ApplianceFilesInfo* files);
  // Records the binary sets and the updates of every OS entry of one release
  // level (entries without binary-set ids are skipped). Always 0.
  int PopulateBinarySetIdToNewUpdateOSIdMap(UpdatePatches::FRConfig* config);
  // The Windows media files reported as obsolete and by no side as needed.
  void GetWinMediaFilesToDel(std::set<std::string>& out);

  // ---- IPatchDataManager (the registry getters, GetAllCUPacksList and
  // GetCUFilesList are the base's).
  int QueryDownloadConfigs(CMediaConfiguration& files, CMediaConfiguration& configUrl) override;
  int StoreUpdatesInfo(int32_t a, const std::string& b, uint64_t c) override;
  int GetLatestServicePackOnDownloadCenter(FullVersion& a, FullVersion& b, uint64_t c,
                                           int32_t d) override;
  int GetMainhostInstalledVersion(FullVersion& version) override;
  int GetAllUpdatesList(const std::string& a, uint64_t b, uint64_t& c, const FullVersion& d,
                        bool e) override;
  int GetUpdatesList(int32_t osId, std::vector<UpdatePatches::BinaryV11>& files,
                     std::set<int32_t> packageIds) override;
  int GetAllowedSPs(std::set<tRetrievalSide>& sides) override;
  int UpdateTableWithCU(const std::string& a, bool b) override;
  int GetSWCacheRoot(std::string& root) override;
  const kwfolder::Folder* HeldSWCacheRoot() const override { return m_heldSWCacheRoot; }
  int StoreDVDInfo(std::string& a) override;
  int UpdateSPVersionInfo(const std::string& a, const std::string& b, FullVersion& c, int32_t& d,
                          int32_t& e, bool f) override;
  int GetClientReleaseBuildId(int32_t a, int32_t b, std::string& c) override;
  int UpdateDVDInfoTable(const std::string& a, bool b) override;
  int GetCurrentActiveCacheVersion(FullVersion& version) override;
  int GetBaseFolder(std::string& folder) override;
  int IsUpdateExistingInDB(const std::string& a, const FullVersion& b, bool& c, int32_t d) override;
  int GetDVDVersionByMaxMediaTransId(int32_t a, uint64_t b, FullVersion& c) override;
  int GetSidesAlreadyExistInDB(std::set<tRetrievalSide>& sides) override;
  int HasApplianceClient(bool& a, std::set<std::string>& windowsOSes,
                         std::set<std::string>& sqlVersions) override;
  int GetCUDetails(FullVersion& a, int32_t b) override;
  int GetAllCUsInDB(
      const FullVersion& a,
      std::map<FullVersion, std::set<int32_t>, compareMediaVersionWithUP>& b) override;
  int GetDanglingCUsInDB(const FullVersion& a, const std::string& b, std::set<uint32_t>& c,
                         int32_t d) override;
  int DoAppliancePatchCommit(const std::string& a) override;
  int DoAppliancePatchCommit(const std::string& a, const std::set<std::string>& b,
                             const std::set<std::string>& c) override;
  int GetLatestDVDForSP(const std::string& a, FullVersion& b) override;
  void SetWinMediaFilesToDel(std::set<std::string>& keep, std::set<std::string>& remove) override;
  int GetRCSyncStatus(int32_t a, int32_t b, int32_t& c, int32_t& d) override;
  int SetRCSyncStatus(int32_t a, int32_t b, int32_t* c, int32_t* d) override;
  void GetUnixApplFiles(UpdatePatches::ApplianceFilesInfo* files) override;

 private:
  std::map<int, int> m_binarySetToOSId;
  tUpdatesConfig m_updatesConfig;
  std::map<FullVersion, std::set<int>, compareMediaVersionWithUP> m_versions;
  UpdatePatches::KWApplianceOSInfoList* m_applianceOSes;
  UpdatePatches::ApplianceFilesInfo* m_applianceFiles;
  std::string m_swCacheRoot;
  const kwfolder::Folder* m_heldSWCacheRoot = nullptr;
  std::map<int, std::vector<UpdatePatches::BinaryV11> > m_updatesPerOS;
  std::unordered_set<std::string> m_mediaFilesToDelete;
  // The paths some side needs, kept as their hashes (a media lists every file
  // of its OS, and a needed path is only ever looked up): a path whose hash
  // another needed path shares is kept too, never deleted by mistake.
  std::vector<size_t> m_mediaFilesToKeep;
};

}  // namespace nPatchDownload
