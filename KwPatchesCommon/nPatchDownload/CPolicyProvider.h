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

#include "KwPatchesCommon/nPatchDownload/CPatchThreadPool.h"
#include "KwPatchesCommon/nPatchDownload/RetrievalRecords.h"
#include "platform/FullVersion.h"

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

// 4: copy from a media path; anything else: download.
typedef int eDownloadType;
constexpr eDownloadType kDownloadTypeCopy = 4;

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
  void PopulateSourceRoots(const std::map<int, std::string>& roots) { m_sourceRoots = roots; }

  void SetUseInstallerCache(bool use) { m_useInstallerCache = use; }
  bool GetUseInstallerCache() const { return m_useInstallerCache; }
  void SetCandidateVersion(const FullVersion& version) { m_candidate = version; }
  const FullVersion& GetCandidateVersion() const { return m_candidate; }
  bool GetIsUseNewConfigFiles() const { return m_useNewConfigFiles; }
  void SetIsUseNewConfigFiles(bool use) { m_useNewConfigFiles = use; }
  int GetCallerType() const { return m_callerType; }
  void GetSupportedOSes(int kind, std::set<int>& oses) const {
    auto it = m_oses.find(kind);
    if (it != m_oses.end()) oses = it->second;
  }
  void SetOSes(int kind, const std::set<int>& oses) { m_oses[kind] = oses; }
  void GetPackagesIds(std::map<int, std::set<int> >& ids) const { ids = m_packageIds; }
  void GetSpecificServicePack(FullVersion& version) const { version = m_specificServicePack; }
  const tThreadPoolParams& GetCheckFileTPParams() const { return m_checkFilePool; }
  const tThreadPoolParams& GetGetFileTPParams() const { return m_getFilePool; }

 private:
  std::map<int, std::set<int> > m_oses;
  std::map<int, std::set<int> > m_packageIds;
  eDownloadType m_downloadType;
  FullVersion m_specificServicePack;
  std::string m_text;
  tThreadPoolParams m_checkFilePool;
  tThreadPoolParams m_getFilePool;
  bool m_flag;
  std::map<int, std::string> m_sourceRoots;
  FullVersion m_candidate;
  bool m_useInstallerCache = false;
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
