// Transaction id of an update, from its update description file.
//
// The reader of update description files belongs to the software-cache
// reader, which is not built into this library yet: until it is, no
// description can be read here and the call reports the read failure.
#include "KwPatchesCommon/nPatchDownload/CPatchInstallCommon.h"

namespace nPatchDownload {

int CPatchInstallCommon::GetTransIdForUpdate(const std::string& updateFolder, int& transactionId) {
  EvDebug log(nullptr);
  (void)transactionId;
  log.Debug("GetTransIdForUpdate", "Cannot read ini files in [%s], continuing", updateFolder.c_str());
  return kPatchErrFileIO;
}

}  // namespace nPatchDownload
