// The keys that reach the patch service of a client, an update agent or a
// cache host: a worker made for outgoing work towards such a machine sets
// them before its first connect.
#include "patchclient/CKwPatchesUpdateDBClient.h"

namespace {

const char kClientLibraryKey[] = "sLNPATCHUPDATECLIENT";
const char kClientEntryKey[] = "sLPUPDATEPATCHES";

}  // namespace

void CKwPatchesUpdateDBClient::SetDefaultEntryDLLAndLib() {
  m_strLibraryKey = kClientLibraryKey;
  m_strEntryKey = kClientEntryKey;
}
