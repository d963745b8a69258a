// The file-dependency builder: the files a side's packages need on its
// operating system, computed by the package cache.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "nPatchDownload/RetrievalInterfaces.h"
#include "installcommon/IPatchEvent.h"
#include "packages/KWPackageCache.h"

namespace nPatchDownload {

class CFilesDependencyBuilder : public IFilesDependencyBuilder {
 public:
  // The sink must outlive the builder.
  explicit CFilesDependencyBuilder(IPatchEvent& events) : m_events(&events) {}
  ~CFilesDependencyBuilder() override {}

  // 0 with the files appended, or 0x80000017 when the package cache fails.
  int ComputeFilesNeeded(std::string mediaRoot, int32_t osId, int32_t binarySetId, uint64_t jobId,
                         std::vector<uint32_t>& packageIds,
                         std::vector<tListedFile>& files) override;
  // The same in the media folder media, named mediaRoot in the lines.
  int ComputeFilesNeeded(const kwfolder::Folder& media, const std::string& mediaRoot, int32_t osId,
                         int32_t binarySetId, uint64_t jobId, std::vector<uint32_t>& packageIds,
                         std::vector<tListedFile>& files) override;
  // Starts reading the descriptions of the media folder media (named
  // mediaRoot) for osId into the parse cache
  // (KWPackageCache::ReadDescriptionsAhead); the readings end by the
  // builder's end at the latest.
  void ReadDescriptionsAhead(const kwfolder::Folder& media, const std::string& mediaRoot,
                             int32_t osId) override;

 private:
  IPatchEvent* m_events;
  std::mutex m_aheadLock;
  std::vector<std::unique_ptr<DescriptionsReadAhead> > m_ahead;
};

}  // namespace nPatchDownload
