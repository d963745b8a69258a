// One release level of a download or copy job, as the download job driver
// sees it.
//
// The six result lists are side lists (side -> borrowed local-cache reader).
// GetRetrievalResult and AppendSidesToRemove take them kind by kind (packages
// success, packages failed, maintenance-release success, maintenance-release
// failed, updates success, updates failed); DoRootFilesPatching takes the
// three success lists, then the three failed lists.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "installcommon/CPatchInstallCommon.h"
#include "nPatchDownload/RetrievalInterfaces.h"
#include "installcommon/RetrievalRecords.h"
#include "nPatchDownload/ApplianceSideFiles.h"

namespace nPatchDownload {

// A side list: side -> borrowed folder-structure reader of its local copy.
typedef tSideFolderStructMap tSideList;

class ISoftwareRetrieval {
 public:
  virtual ~ISoftwareRetrieval() {}

  // Connection check, policy parsing, pool start, retrieval objects.
  virtual int Initialize() = 0;
  // Check phase: which files each side must fetch.
  virtual int CalculatePendingIncrementalFiles(tRetrievalEntryMap& packages,
                                               tRetrievalEntryMap& cuPacks,
                                               tRetrievalEntryMap& updates,
                                               tRetrievalEntryMap& appliances,
                                               tApplianceFilesMap& applianceFiles) = 0;
  // Get phase: fetch the pending files, post-get clean-ups, installer files.
  virtual int GetIncrementalFile(tRetrievalEntryMap& packages, tRetrievalEntryMap& cuPacks,
                                 tRetrievalEntryMap& updates, tRetrievalEntryMap& appliances,
                                 tApplianceFilesMap& applianceFiles) = 0;
  // Files fetched in this release level (safe from any thread).
  virtual uint64_t GetNumFilesDownloaded() = 0;
  virtual int GetRetrievalResult(const tRetrievalEntryMap& packages,
                                 const tRetrievalEntryMap& cuPacks,
                                 const tRetrievalEntryMap& updates, tSideList& packagesSuccess,
                                 tSideList& packagesFailed, tSideList& cuPacksSuccess,
                                 tSideList& cuPacksFailed, tSideList& updatesSuccess,
                                 tSideList& updatesFailed,
                                 std::map<std::string, tRetrievalEntry>& failedApplianceOSes) = 0;
  virtual void AppendSidesToRemove(tSideList& packagesSuccess, tSideList& packagesFailed,
                                   tSideList& cuPacksSuccess, tSideList& cuPacksFailed,
                                   tSideList& updatesSuccess, tSideList& updatesFailed) = 0;
  virtual int DoRootFilesPatching(tSideList& packagesSuccess, tSideList& cuPacksSuccess,
                                  tSideList& updatesSuccess, tSideList& packagesFailed,
                                  tSideList& cuPacksFailed, tSideList& updatesFailed) = 0;
  virtual bool DeleteInstallerCacheReg() = 0;
  virtual int CommitAppliancePatches() = 0;
};

}  // namespace nPatchDownload
