// Transaction id of an update, from its update description file
// (<update folder>/Config/update.ini).
#include "nPatchDownload/UpdateTransId.h"

#include <cstdlib>

#include "common/INIInfoForPatch.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "installcommon/CPatchInstallCommon.h"

namespace nPatchDownload {

// Parses the description into a local record and converts its id last, so a failed read leaves the
// caller's value alone.
int GetTransIdForUpdate(const std::string& updateFolder, int& transactionId) {
  EvDebug log(nullptr);
  KWUpdateCache cache(0, true);
  INIInfoForPatch info;
  // Zero is this reader's failure result, the reverse of this function's own.
  if (cache.ReadUpdateINIFile(info, updateFolder, true, false, std::string()) == 0) {
    log.Debug("GetTransIdForUpdate", "Cannot read ini files in [%s], continuing",
              updateFolder.c_str());
    return kPatchErrFileIO;
  }
  // Text with no leading number also gives 0 and still counts as success; "12x" gives 12.
  transactionId = atoi(info.transactionId.c_str());
  return 0;
}

}  // namespace nPatchDownload
