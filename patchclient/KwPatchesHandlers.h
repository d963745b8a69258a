// Request handlers of the library that are free functions (the handlers
// that are methods live on CKwPatchesUpdateDBClient).
#pragma once

// The recorded statuses of CDN download jobs sit with the other per-job maps.
#include "KwPatchesCommon/KwSyncMaps.h"

class CKwNetwork;
class CNMessageBase;

// A software-cache operation request of the Mainhost (tag 0x17e9127c),
// served on this machine's software cache and answered on the session with
// UpdatePatches::SWAgentCacheOpResp.
bool PerformSWCacheOperation(CKwNetwork* session, CNMessageBase* request);

// Starts <install home>/Base/RemoveUpdates with the remove-updates answer
// file; 0 when the program could not be started.
int launchRemoveUpdates(bool flag);
