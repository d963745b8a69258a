// Retrieval kind of the install packages of one release version: the
// package-description (seed) files, the files a side's packages need, and
// the paths of a package file in the caches and at the source.
#pragma once

#include "nPatchDownload/CComponentsRetrieval.h"

namespace nPatchDownload {

class CPackagesRetrieval : public CComponentsRetrieval {
 public:
  CPackagesRetrieval(tComponentsParams params, int& status);
  ~CPackagesRetrieval() override {}

  int RetrieveSeedFiles(IMediaAccess& media, const std::string&, const std::string&) override;
  int preCheckFilesNeeded(const tRetrievalSide& side, std::vector<tListedFile>& files,
                          IMediaAccess* media) override;
  // Reads ahead the descriptions of each side's media folder.
  void StartReadingDescriptionsAhead() override;
  int getLocalCheckType() override { return 2; }
  void buildPathNameForCheck(std::string& previousPath, std::string& currentPath, std::string& name,
                             const std::string& previousRoot, const std::string& previousMRRoot,
                             const std::string& currentRoot, const std::string& path,
                             const std::string& relativeName) override;
  int buildPathNameForRetrieval(const std::string& sourceRoot, const std::string& currentRoot,
                                const std::string& name, int osId, std::string& source,
                                std::string& destination) override;

  // Fetches the named seed files of the OS into its local media folder.
  virtual int getSeedFiles(int osId, const std::vector<std::string>& names, IMediaAccess& media);
};

}  // namespace nPatchDownload
