// Cache housekeeping: the latest service pack already in the cache and the
// existing CU folders.
#include "KwPatchesCommon/nPatchDownload/CSoftwareRetrieval.h"
#include "KwPatchesCommon/nPatchDownload/IPatchEvent.h"

namespace nPatchDownload {

bool CSoftwareRetrieval::getLatestServicePackDownloaded(const FullVersion&, FullVersion&) {
  m_event.Debug("getLatestServicePackDownloaded", "Operation [%s] is not available on this host",
                "getLatestServicePackDownloaded");
  return false;
}

int CSoftwareRetrieval::processExistingCUs(int, const FullVersion&) {
  m_event.Debug("processExistingCUs", "Operation [%s] is not available on this host",
                "processExistingCUs");
  return kSwErrUnavailable;
}

}  // namespace nPatchDownload
