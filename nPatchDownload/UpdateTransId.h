// The transaction id of an update, read from its update description file
// (<update folder>/Config/update.ini) by the software-cache reader.
#pragma once

#include <string>

namespace nPatchDownload {

// transactionId gets the description's "[TransactionID]" (0 when it has
// none); 0 on success, kPatchErrFileIO (transactionId unchanged) when the
// description cannot be read.
int GetTransIdForUpdate(const std::string& updateFolder, int& transactionId);

}  // namespace nPatchDownload
