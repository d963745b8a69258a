// Registry values of the session layer and the host service.
//
// * This host's name: "Base" / "sClientName" (KWPlatformInfo::getLocalClientName)
//   or "Base" / "sHostName" names this host's line of the host table.
// * Library entries that peers may attach to, section "CommServer/Libraries":
//     value <library key>  (text) = absolute path of a shared object
//     value <entry key>    (text) = name of the entry symbol in it
//   e.g.  sLNPATCHUPDATECLIENT = /opt/kw/lib/libKwPatchesUpdate.so
//         sLPUPDATEPATCHES     = LocalSPDataReqHandler
//   A key that is not there is refused.
#pragma once

#include <string>
#include <vector>

namespace kwnet {

constexpr const char* kLibrariesSection = "CommServer/Libraries";

// Names this host may go by in the registry (client name, host name), in the
// order to try them. False when the registry gives none.
bool ReadSelfHostNames(std::vector<std::string>& names);

// True when a key sent by a peer is well-formed: 1 to 256 letters, digits,
// '_', '-', '.', not beginning with '.' or '-'.
bool IsValidEntryKey(const std::string& key);

// Looks a library key and an entry key up. False with a reason.
bool ResolveEntry(const std::string& libraryKey, const std::string& entryKey,
                  std::string& libraryPath, std::string& symbol, std::string& error);

}  // namespace kwnet
