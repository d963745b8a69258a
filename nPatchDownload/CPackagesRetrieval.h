// Retrieval kind of the install packages of one release version: the
// package-description (seed) files, the files a side's packages need, and
// the paths of a package file in the caches and at the source.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

 private:
  // The name the package cache reads the descriptions of the media folder
  // media by: the folder reached below the root held (a link inside
  // followed, one leading out refused) and held here for the retrieval's
  // length, named by its handle (/proc/self/fd/<fd>), so that they are read
  // where the root stands, never at its name; media itself when the folder
  // cannot be reached (the package cache then says what it misses).
  std::string HeldMediaName(const std::string& media);

  std::mutex m_mediaMutex;
  std::map<std::string, std::unique_ptr<CacheFolder> > m_heldMedia;  // under m_mediaMutex
};

}  // namespace nPatchDownload
