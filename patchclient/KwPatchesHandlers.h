// Request handlers of the library that are free functions (the handlers
// that are methods live on CKwPatchesUpdateDBClient).
#pragma once

// The recorded statuses of CDN download jobs sit with the other per-job maps.
#include "KwPatchesCommon/KwSyncMaps.h"

#include <string>

#include "platform/CTqError.h"

class CKwNetwork;
class CNMessageBase;
namespace kwfolder {
class Folder;
}

// A software-cache operation request of the Mainhost (tag 0x17e9127c),
// served on this machine's software cache and answered on the session with
// UpdatePatches::SWAgentCacheOpResp.
bool PerformSWCacheOperation(CKwNetwork* session, CNMessageBase* request);

// Starts <install home>/Base/RemoveUpdates with the remove-updates answer
// file (flag false) or to expire old updates (flag true), in the install
// home home that the caller holds (held, reached once where its setting was
// read; heldReached the error of that reach): the program is opened from
// held's "Base", never from the home's name; a home "" (its setting not
// read) starts nothing and says so. 0 when the program could not be started.
int launchRemoveUpdates(const std::string& home, const kwfolder::Folder& held,
                        const CTqError& heldReached, bool flag);
