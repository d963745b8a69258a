// CFilesDependencyBuilder::ComputeFilesNeeded: the files one side's packages
// need, computed as the media file set (ComputeKWMedia) and made listed files
// as the set hands them over; ReadDescriptionsAhead: the descriptions it
// reads, read ahead into the parse cache.
#include "nPatchDownload/CFilesDependencyBuilder.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <list>

#include "KwPatchesCommon/MediaFileSet.h"
#include "packages/KWPackageCache.h"

namespace nPatchDownload {

namespace {

// Appends each file of the media set to a side's list as it comes, so that
// no message record is made for it.
class ListedFileSink : public MediaFileSink {
 public:
  explicit ListedFileSink(std::vector<tListedFile>& files) : m_files(files) {}
  void Expect(size_t count) override { m_files.reserve(m_files.size() + count); }
  void Add(std::string_view name, std::string_view relativePath,
           std::string_view checksum) override {
    m_files.emplace_back(relativePath, name, checksum);
  }

 private:
  std::vector<tListedFile>& m_files;
};

}  // namespace

namespace {

// The steps of ComputeFilesNeeded, the media file set computed by compute.
int FilesNeededBy(IPatchEvent& events,
                  const std::function<bool(std::list<unsigned int>&, MediaFileSink&)>& compute,
                  const std::string& mediaRoot, int32_t osId, int32_t binarySetId,
                  std::vector<uint32_t>& packageIds, std::vector<tListedFile>& files) {
  const char* tag = "ComputeFilesNeeded";
  events.Debug(tag, "Compute needed files for OSId [%d], bsId [%d] under [%s]", osId, binarySetId,
               mediaRoot.c_str());
  // The package cache works on a list of ids; the ids it adds are appended
  // to the caller's vector.
  std::list<unsigned int> ids(packageIds.begin(), packageIds.end());
  ListedFileSink sink(files);
  const bool ok = compute(ids, sink);
  auto it = ids.begin();
  std::advance(it, static_cast<long>(std::min(packageIds.size(), ids.size())));
  for (; it != ids.end(); ++it) packageIds.push_back(*it);
  if (!ok) {
    events.Debug(tag, "Failed to compute the file dependency of [%s]", mediaRoot.c_str());
    return static_cast<int>(0x80000017);
  }
  return 0;
}

}  // namespace

int CFilesDependencyBuilder::ComputeFilesNeeded(std::string mediaRoot, int32_t osId,
                                                int32_t binarySetId, uint64_t jobId,
                                                std::vector<uint32_t>& packageIds,
                                                std::vector<tListedFile>& files) {
  return FilesNeededBy(
      *m_events,
      [&](std::list<unsigned int>& ids, MediaFileSink& sink) {
        return ComputeKWMedia(mediaRoot, osId, binarySetId, jobId, ids, sink, false);
      },
      mediaRoot, osId, binarySetId, packageIds, files);
}

int CFilesDependencyBuilder::ComputeFilesNeeded(const kwfolder::Folder& media,
                                                const std::string& mediaRoot, int32_t osId,
                                                int32_t binarySetId, uint64_t jobId,
                                                std::vector<uint32_t>& packageIds,
                                                std::vector<tListedFile>& files) {
  return FilesNeededBy(
      *m_events,
      [&](std::list<unsigned int>& ids, MediaFileSink& sink) {
        return ComputeKWMedia(media, mediaRoot, osId, binarySetId, jobId, ids, sink, false);
      },
      mediaRoot, osId, binarySetId, packageIds, files);
}

void CFilesDependencyBuilder::ReadDescriptionsAhead(const kwfolder::Folder& media,
                                                    const std::string& mediaRoot, int32_t osId) {
  std::unique_ptr<DescriptionsReadAhead> reading =
      KWPackageCache::ReadDescriptionsAhead(media, mediaRoot, osId);
  if (!reading) return;
  std::lock_guard<std::mutex> lock(m_aheadLock);
  m_ahead.push_back(std::move(reading));
}

}  // namespace nPatchDownload
