#include "installcommon/RetrievalRecords.h"

namespace nPatchDownload {

bool tRetrievalSide::operator<(const tRetrievalSide& other) const {
  int c = version.Compare(other.version, 3);
  if (c < 0) return true;
  if (c > 0) return false;
  return osId < other.osId;
}

}  // namespace nPatchDownload
