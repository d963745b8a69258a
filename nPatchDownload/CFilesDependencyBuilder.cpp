// CFilesDependencyBuilder::ComputeFilesNeeded: the files one side's packages
// need, computed as the media file set (ComputeKWMedia) and moved from its
// lists into the caller's vectors; ReadDescriptionsAhead: the descriptions it
// reads, read ahead into the parse cache.
#include "nPatchDownload/CFilesDependencyBuilder.h"

#include <algorithm>
#include <iterator>
#include <list>

#include "KwPatchesCommon/MediaFileSet.h"
#include "packages/KWPackageCache.h"

namespace nPatchDownload {

int CFilesDependencyBuilder::ComputeFilesNeeded(std::string mediaRoot, int32_t osId,
                                                int32_t binarySetId, uint64_t jobId,
                                                std::vector<uint32_t>& packageIds,
                                                std::vector<UpdatePatches::BinaryV11>& files) {
  const char* tag = "ComputeFilesNeeded";
  m_events->Debug(tag, "Compute needed files for OSId [%d], bsId [%d] under [%s]", osId,
                  binarySetId, mediaRoot.c_str());
  // The package cache works on lists; the ids it adds and the files it
  // computes are appended to the caller's vectors.
  std::list<unsigned int> ids(packageIds.begin(), packageIds.end());
  std::list<UpdatePatches::BinaryV11> computed;
  const bool ok = ComputeKWMedia(mediaRoot, osId, binarySetId, jobId, ids, computed, false);
  auto it = ids.begin();
  std::advance(it, static_cast<long>(std::min(packageIds.size(), ids.size())));
  for (; it != ids.end(); ++it) packageIds.push_back(*it);
  // Each record leaves the list as it moves, so that the list and the vector
  // do not both hold every record at the end.
  files.reserve(files.size() + computed.size());
  while (!computed.empty()) {
    files.push_back(std::move(computed.front()));
    computed.pop_front();
  }
  if (!ok) {
    m_events->Debug(tag, "Failed to compute the file dependency of [%s]", mediaRoot.c_str());
    return static_cast<int>(0x80000017);
  }
  return 0;
}

void CFilesDependencyBuilder::ReadDescriptionsAhead(const std::string& mediaRoot, int32_t osId) {
  std::unique_ptr<DescriptionsReadAhead> reading =
      KWPackageCache::ReadDescriptionsAhead(mediaRoot, osId);
  if (!reading) return;
  std::lock_guard<std::mutex> lock(m_aheadLock);
  m_ahead.push_back(std::move(reading));
}

}  // namespace nPatchDownload
