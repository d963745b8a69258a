// The download clients: the retrieval kinds as the download job uses them,
// each with the clean-up of the local cache that follows its get phase.
//
// A clean-up runs only for a side whose retrieval succeeded (status 0) and
// whose needed list is not empty. A failed Windows side still keeps what it
// needs in the media folder it shares with its siblings.
#pragma once

#include <memory>

#include "nPatchDownload/CCumulativePackRetrieval.h"
#include "nPatchDownload/CPackagesRetrieval.h"
#include "nPatchDownload/CUpdatesRetrieval.h"

namespace nPatchDownload {

class CacheFolder;
struct EarlyMediaListing;
class MediaPaths;

// Removes the media files of a side's OS that the side no longer needs (UNIX
// at once; Windows sides share one media folder, so their candidates go to
// the data manager, which deletes them at the end of the job).
//
// The walk of the media folder for its candidates starts beside the check
// (StartCleanupListing); the clean-up takes its result when the job fetched
// nothing and no folder walked has changed since, and walks again otherwise.
class CPackagesDownloadClient : public CPackagesRetrieval {
 public:
  CPackagesDownloadClient(tComponentsParams params, int& status)
      : CPackagesRetrieval(params, status) {}
  ~CPackagesDownloadClient() override;
  void StartCleanupListing(const tRetrievalSide& side) override;
  // Waits until the walks started ahead have ended (the clean-up waits for
  // its own).
  void WaitForCleanupListings();
  int RunPostGetFileOperations(tRetrievalSide side,
                               std::map<tRetrievalSide, tRetrievalEntry>& results) override;

 private:
  // The sorted media files of folder from the walk run ahead (kept by the
  // walk, not copied), its lines written; null when the clean-up must walk
  // the folder itself.
  const MediaPaths* TakeEarlyListing(const CacheFolder& folder,
                                     const std::map<tRetrievalSide, tRetrievalEntry>& results);
  // The walks run ahead, by the folder they walk.
  std::map<std::string, std::shared_ptr<EarlyMediaListing> > m_earlyListings;
  // A failed Windows side's needed files go to the data manager's keep set.
  void KeepFailedWindowsMedia(const tRetrievalSide& side,
                              const std::map<tRetrievalSide, tRetrievalEntry>& results,
                              const char* tag);
};

// Removes every pack folder ("CU<n>") of the side's OS but the side's own.
class CCumulativePackDownloadClient : public CCumulativePackRetrieval {
 public:
  CCumulativePackDownloadClient(tComponentsParams params, int& status)
      : CCumulativePackRetrieval(params, status) {}
  int RunPostGetFileOperations(tRetrievalSide side,
                               std::map<tRetrievalSide, tRetrievalEntry>& results) override;
};

// Removes the update folders the side's list no longer names and, inside the
// listed updates, the files that belong only to packages the side lacks.
class CUpdatesDownloadClient : public CUpdatesRetrieval {
 public:
  CUpdatesDownloadClient(tComponentsParams params, int& status)
      : CUpdatesRetrieval(params, true, status) {}
  int RunPostGetFileOperations(tRetrievalSide side,
                               std::map<tRetrievalSide, tRetrievalEntry>& results) override;
};

// Walk callbacks of the clean-ups.
CTqError getMediaFiles(const char* folder, const char* name, bool isFolder, void* context);
CTqError getLooseUpdatesToDelete(const char* folder, const char* name, bool isFolder,
                                 void* context);

}  // namespace nPatchDownload
