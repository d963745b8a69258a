// The order of retrieval sides (tRetrievalSide::operator<): by the first three
// parts of the version, then by operating-system id. The other records of
// RetrievalRecords.h are plain values.
#include "installcommon/RetrievalRecords.h"

namespace nPatchDownload {

bool tRetrievalSide::operator<(const tRetrievalSide& other) const {
  int c = version.Compare(other.version, 3);
  if (c < 0) return true;
  if (c > 0) return false;
  return osId < other.osId;
}

}  // namespace nPatchDownload
