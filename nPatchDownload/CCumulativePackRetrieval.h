// Retrieval kind of the cumulative update packs (maintenance releases) of one
// release version: the maintenance-release configuration, the pack's install
// map per operating system, the pack paths and the update installer.
#pragma once

#include "nPatchDownload/CComponentsRetrieval.h"

namespace nPatchDownload {

class CCumulativePackRetrieval : public CComponentsRetrieval {
 public:
  CCumulativePackRetrieval(tComponentsParams params, int& status);
  ~CCumulativePackRetrieval() override {}

  int RetrieveSeedFiles(IMediaAccess& media, const std::string&, const std::string&) override;
  int GetInstallerFiles(const std::string& baseFolder, IMediaAccess& media, int osId) override;
  int preCheckFilesNeeded(const tRetrievalSide& side, std::vector<tListedFile>& files,
                          IMediaAccess* media) override;
  int getLocalCheckType() override { return 9; }
  void buildPathNameForCheck(std::string& previousPath, std::string& currentPath, std::string& name,
                             const std::string& previousRoot, const std::string& previousMRRoot,
                             const std::string& currentRoot, const std::string& path,
                             const std::string& relativeName) override;
  int buildPathNameForRetrieval(const std::string& sourceRoot, const std::string& currentRoot,
                                const std::string& name, int osId, std::string& source,
                                std::string& destination) override;

  int retrieveConfigFile(IMediaAccess& media, unsigned long& count);
};

// Fetches "PatchInstaller.exe" from sourceFolder into localFolder and unpacks
// it there. The archive is unpacked only when its CRC equals the checksum
// published beside it ("PatchInstaller.exe.description"); otherwise nothing
// from it is used. The archive is removed afterwards, whether or not it was
// unpacked. Shared by the pack and the updates kinds; kind decides whether
// "InstallUpdates" is made executable and what a failed removal of the
// archive returns (see InstallerKind).
int FetchAndExtractInstaller(IPatchEvent& events, IMediaAccess& media,
                             const std::string& baseFolder, const std::string& sourceFolder,
                             const std::string& localFolder, int osId, InstallerKind kind);

}  // namespace nPatchDownload
