// Retrieval kind of the updates of one version: hotfixes, or loose updates
// when no hotfix is offered. An update is one archive; once fetched it is
// unpacked into its update folder, where "updatesChecksum.txt" records the
// archive's CRC so that later checks need not fetch it again.
#pragma once

#include "nPatchDownload/CComponentsRetrieval.h"

namespace nPatchDownload {

class CacheFolder;

class CUpdatesRetrieval : public CComponentsRetrieval {
 public:
  CUpdatesRetrieval(tComponentsParams params, bool allowLooseUpdates, int& status);
  ~CUpdatesRetrieval() override {}

  int RetrieveSeedFiles(IMediaAccess& media, const std::string&, const std::string&) override;
  int DoCopyIfNeeded(int osId, const std::string& previousPath, const std::string& currentPath,
                     const std::string& name, uint64_t checksum, tSyncBigInteger& freeSpace,
                     bool& needDownload, bool& modified, const std::set<int>* packageIds) override;
  int ExtractFilesIfNeeded(const std::string& baseFolder, const std::string& file,
                           const std::map<tRetrievalSide, tRetrievalEntry>* packages,
                           const std::map<tRetrievalSide, tRetrievalEntry>* cuPacks,
                           eUpdatesType type) override;
  int GetInstallerFiles(const std::string& baseFolder, IMediaAccess& media, int osId) override;
  int preCheckFilesNeeded(const tRetrievalSide& side, std::vector<tListedFile>& files,
                          IMediaAccess* media) override;
  int getLocalCheckType() override;
  // An update goes by its name (the cache holds it in a folder of that name).
  bool namesFilesByListedName() const override { return true; }
  void buildPathNameForCheck(std::string& previousPath, std::string& currentPath, std::string& name,
                             const std::string& previousRoot, const std::string& previousMRRoot,
                             const std::string& currentRoot, const std::string& path,
                             const std::string& relativeName) override;
  int buildPathNameForRetrieval(const std::string& sourceRoot, const std::string& currentRoot,
                                const std::string& name, int osId, std::string& source,
                                std::string& destination) override;

  int retrieveConfigFile(IMediaAccess& media, bool hotfix, unsigned long& count);
  // The checksum the file fileName of the update folder held as update
  // (named folder in the lines) records; 0 or a code (logged).
  int getChecksumFromFile(const kwfolder::Folder& update, const std::string& folder,
                          const std::string& fileName, unsigned long& value);
  // Writes the archive's crc as "updatesChecksum.txt" of the update folder
  // held as updates (named folder in the lines); 0 or a code (logged).
  int createChecksumInUpdatesFolder(const kwfolder::Folder& updates, const std::string& folder,
                                    unsigned long crc);

 protected:
  bool m_bAllowLooseUpdates;
  bool m_bUseLooseUpdates;

 private:
  // Puts the unpacked staging folder (an entry of updates) in place of the
  // update folder base, the previous one moved aside and removed; 0 or a
  // code (logged under tag), the previous update kept then.
  // Whether the unpacked update held as staging (named folder, its INI file
  // ini in the lines) has its "Config/update.ini", a regular file that
  // opens: 0, or kRetrErrMissing (logged under tag).
  int CheckUpdateIni(const kwfolder::Folder& staging, const std::string& folder,
                     const std::string& ini, const char* tag);
  int ReplaceUpdateFolder(const CacheFolder& updates, const std::string& stagingName,
                          const std::string& base, const char* tag);
};

// The relative paths of the files an update's install map lists, per package:
// false when the map cannot be read or has no binary sets.
bool ReadInstallMapFiles(const std::string& updateFolder, IPatchEvent* events, const char* tag,
                         std::vector<std::pair<int, std::string> >& files);
// The same from the update folder its owner reached (update, named
// updateFolder in the lines): the map read through its handle.
bool ReadInstallMapFiles(const kwfolder::Folder& update, const std::string& updateFolder,
                         IPatchEvent* events, const char* tag,
                         std::vector<std::pair<int, std::string> >& files);

}  // namespace nPatchDownload
