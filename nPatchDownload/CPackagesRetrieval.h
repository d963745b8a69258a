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
  // The media folder media reached below the root held (a link inside
  // followed, one leading out refused) and held here for the retrieval's
  // length, where the package cache reads the descriptions and the files of
  // the media, never at its name (its lines name media); reached again while
  // it could not be (a folder the seed files are fetched into later). The
  // caller keeps what it is given for its use.
  std::shared_ptr<const CacheFolder> HeldMedia(const std::string& media);

  std::mutex m_mediaMutex;
  std::map<std::string, std::shared_ptr<const CacheFolder> > m_heldMedia;  // under m_mediaMutex
};

}  // namespace nPatchDownload
