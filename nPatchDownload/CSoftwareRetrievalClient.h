// The download job's retrieval client: the orchestrator of one release level
// (CSoftwareRetrieval) with the decisions the orchestrator leaves open:
//
//  - policy parsing: which version each retrieval kind brings into the
//    software cache and for which sides, the roots, the folder-structure
//    templates and the job's private temporary folder;
//  - one download client per version and kind (packages, maintenance-release
//    packs, updates);
//  - the UNIX appliance patch files the request asks for;
//  - the status records of the release level for the requester (per-OS
//    results and appliance lists after the check phase and after the results).
#pragma once

#include <string>

#include "nPatchDownload/CSoftwareRetrieval.h"
#include "nPatchDownload/DownloadResultMessages.h"
#include "nPatchDownload/JobPrivateFolder.h"

namespace nPatchDownload {

class CSoftwareRetrievalClient : public CSoftwareRetrieval {
 public:
  // The arguments are handed to the orchestrator unchanged.
  CSoftwareRetrievalClient(IPatchJobObject& job, IPatchEvent& events,
                           IPatchDataManager& dataManager, CPolicyProvider& policy,
                           IFilesDependencyBuilder& dependencyBuilder,
                           IPatchThreadPool& checkFilePool, IPatchThreadPool& getFilePool,
                           IMediaAccess& media, int& status);
  // Removes the job's private temporary folder, then the orchestrator ends.
  ~CSoftwareRetrievalClient() override;

  int initializeMembers(ePatchTypeSupported kind, const tVersionSidesMap& versions) override;
  int parsePolicy(tVersionSidesMap& packages, tVersionSidesMap& updates,
                  tVersionSidesMap& cuPacks) override;
  int getAllUnixAppOSPatchesRequired(tKWApplainceFilesInfo& files) override;
  // The download center's and the local cache's layout templates. Always 0.
  int getFolderDescriptionFiles(std::string& downloadCenter, std::string& localCache,
                                const FullVersion& version);

  // The first status record of a release level (after the check phase).
  int setInvalidAndSuccessfullSides(UpdatePatches::AkamaiDownloadResp& record,
                                    UpdatePatches::SPVersion& servicePack,
                                    tRetrievalEntryMap& packages, tRetrievalEntryMap& cuPacks,
                                    tRetrievalEntryMap& updates, tApplianceFilesMap& appliance);
  static void setInvalidAndSuccessfullSidesFromMap(CNObjectList& osConfigs,
                                                   tRetrievalEntryMap& entries);
  // The result record of a release level; sets bits 2 (MSSQL) and 8
  // (Windows) of failedKindsMask for failed appliance operating systems.
  int setDownloadMediaStatus(UpdatePatches::AkamaiDownloadResp& record,
                             UpdatePatches::AkamaiDownloadReq& request, int& failedKindsMask);

 private:
  std::string m_privateTempFolder;
  // The job's private temporary folder, made and removed through handles.
  JobPrivateFolder m_privateFolder;
};

}  // namespace nPatchDownload
