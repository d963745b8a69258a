// The policy of one release level of a download job, and the bundle of
// collaborators from which one retrieval kind for one version is built.
//
// The policy holds what the retrieval kinds read: whether the job copies from
// a media path (download type 4) or downloads, the copy-source root per
// operating system, the candidate version being retrieved, the caller type,
// the configuration-file style and the installer-cache flag.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "nPatchDownload/CPatchThreadPool.h"
#include "installcommon/RetrievalRecords.h"
#include "platform/FullVersion.h"

namespace KWInstallCommonUtils {
class IFolderStruct;
}

namespace nPatchDownload {

class IPatchJobObject;
class IPatchEvent;
class IFilesDependencyBuilder;
class IPatchThreadPool;
class IPatchDataManager;

// Kinds of retrieval.
enum ePatchTypeSupported : int {
  kPatchTypePackages = 1,
  kPatchTypeUpdates = 2,
  kPatchTypeCUPacks = 3,
  kPatchTypeAppliance = 101
};

// 4: copy from a media path; anything else: download (the download job uses 3).
typedef int eDownloadType;
constexpr eDownloadType kDownloadTypeCopy = 4;
constexpr eDownloadType kDownloadTypeDownload = 3;

// Order of every version-keyed map of the download job: newest first
// (compare type 1). Versions equal under compare type 1 are one key.
struct compareMediaVersion {
  bool operator()(const FullVersion& a, const FullVersion& b) const { return a.Compare(b, 1) > 0; }
};

// Versions with the sides wanted at each of them.
typedef std::map<FullVersion, std::set<tRetrievalSide>, compareMediaVersion> tVersionSidesMap;

class CPolicyProvider {
 public:
  CPolicyProvider(const std::set<int>& osIds, const std::map<int, std::set<int> >& packageIdsPerOs,
                  eDownloadType type, const FullVersion& specificServicePack,
                  const std::string& text, tThreadPoolParams checkFilePool,
                  tThreadPoolParams getFilePool, bool flag, int callerType)
      : m_packageIds(packageIdsPerOs),
        m_downloadType(type),
        m_specificServicePack(specificServicePack),
        m_text(text),
        m_checkFilePool(checkFilePool),
        m_getFilePool(getFilePool),
        m_flag(flag),
        m_callerType(callerType) {
    if (!osIds.empty()) {
      m_oses[kPatchTypePackages] = osIds;
      m_oses[kPatchTypeCUPacks] = osIds;
      m_oses[kPatchTypeUpdates] = osIds;
    }
  }

  bool IsCopy() const { return m_downloadType == kDownloadTypeCopy; }
  bool IsDownload() const { return !IsCopy(); }
  bool IsDVDRootEmpty() const { return m_sourceRoots.empty(); }
  // The copy-source root of the OS, or "" (the download job's source roots
  // are the download center's media folders).
  std::string GetSourcePathByOSId(int osId) const {
    auto it = m_sourceRoots.find(osId);
    return it == m_sourceRoots.end() ? std::string() : it->second;
  }
  // An empty map keeps the roots stored before.
  void PopulateSourceRoots(const std::map<int, std::string>& roots) {
    if (!roots.empty()) m_sourceRoots = roots;
  }

  void SetUseInstallerCache(bool use) { m_useInstallerCache = use; }
  bool GetUseInstallerCache() const { return m_useInstallerCache; }
  void SetCandidateVersion(const FullVersion& version) { m_candidate = version; }
  FullVersion GetCandidateVersion() const { return m_candidate; }
  bool GetIsUseNewConfigFiles() const { return m_useNewConfigFiles; }
  int GetCallerType() const { return m_callerType; }
  // Leaves oses untouched when the kind has no entry.
  void GetSupportedOSes(int kind, std::set<int>& oses) const {
    auto it = m_oses.find(kind);
    if (it != m_oses.end()) oses = it->second;
  }
  void SetOSes(int kind, const std::set<int>& oses) { m_oses[kind] = oses; }
  void GetPackagesIds(std::map<int, std::set<int> >& ids) const { ids = m_packageIds; }
  void GetSpecificServicePack(FullVersion& version) const { version = m_specificServicePack; }
  void GetSupportedPackages(tVersionSidesMap& out) const { out = m_supportedPackages; }
  void GetSupportedCUPacks(tVersionSidesMap& out) const { out = m_supportedCUPacks; }
  void GetSupportedUpdates(tVersionSidesMap& out) const { out = m_supportedUpdates; }
  // first true: the first temporary folder, false: the second (the job's
  // "DownloadSoftware" folder).
  void SetTempFolderPath(const std::string& path, bool first) {
    (first ? m_tempFolder1 : m_tempFolder2) = path;
  }
  const std::string& GetTempFolderPath(bool first) const {
    return first ? m_tempFolder1 : m_tempFolder2;
  }
  const tThreadPoolParams& GetCheckFileTPParams() const { return m_checkFilePool; }
  const tThreadPoolParams& GetGetFileTPParams() const { return m_getFilePool; }
  void GetCheckFileTPParams(tThreadPoolParams& out) const { out = m_checkFilePool; }
  void GetGetFileTPParams(tThreadPoolParams& out) const { out = m_getFilePool; }
  // The Mainhost's service pack: the default (unknown) version, as nothing
  // here learns it.
  FullVersion GetMainhostSP() const { return m_mainhostSP; }
  // Appliance main OS kind to its copy source (copy jobs only).
  std::map<UpdatePatches::KWApplianceMainOSType, std::string>& RetrieveApplianceOSes() {
    return m_applianceSources;
  }
  void GetCUPacksInLooseUpdates(
      std::map<tRetrievalSide, KWInstallCommonUtils::IFolderStruct*>& out) const {
    out = m_cuPacksInLooseUpdates;
  }

 private:
  tVersionSidesMap m_supportedPackages;
  tVersionSidesMap m_supportedCUPacks;
  tVersionSidesMap m_supportedUpdates;
  std::map<int, std::set<int> > m_oses;
  std::map<int, std::set<int> > m_packageIds;
  eDownloadType m_downloadType;
  FullVersion m_specificServicePack;
  std::string m_text;
  tThreadPoolParams m_checkFilePool;
  tThreadPoolParams m_getFilePool;
  bool m_flag;
  std::map<int, std::string> m_sourceRoots;
  FullVersion m_mainhostSP;
  std::string m_tempFolder1;
  std::string m_tempFolder2;
  FullVersion m_candidate;
  bool m_useInstallerCache = false;
  std::map<UpdatePatches::KWApplianceMainOSType, std::string> m_applianceSources;
  std::map<tRetrievalSide, KWInstallCommonUtils::IFolderStruct*> m_cuPacksInLooseUpdates;
  int m_callerType;
  bool m_useNewConfigFiles = false;
};

// What one retrieval kind for one version is built from. Only the version is
// owned; the sides and the folder-structure parameters need to live only
// while the kind is constructed (it copies the sides and builds its readers).
class tComponentsParams {
 public:
  tComponentsParams(IPatchJobObject& job, IPatchEvent& events, IFilesDependencyBuilder& builder,
                    IPatchThreadPool& checkPool, IPatchThreadPool& getPool,
                    const FullVersion& version, std::set<tRetrievalSide>& sides,
                    tFolderStructParamWrapper& folderStructParams, IPatchDataManager& dataManager,
                    CPolicyProvider& policy)
      : jobObject(job),
        events(events),
        dependencyBuilder(builder),
        checkPool(checkPool),
        getPool(getPool),
        version(version),
        sides(sides),
        folderStructParams(folderStructParams),
        dataManager(dataManager),
        policy(policy) {}

  IPatchJobObject& jobObject;
  IPatchEvent& events;
  IFilesDependencyBuilder& dependencyBuilder;
  IPatchThreadPool& checkPool;
  IPatchThreadPool& getPool;
  FullVersion version;
  std::set<tRetrievalSide>& sides;
  tFolderStructParamWrapper& folderStructParams;
  IPatchDataManager& dataManager;
  CPolicyProvider& policy;
};

}  // namespace nPatchDownload
