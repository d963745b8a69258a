// CDN download requests to update agents: the process-wide pool that runs
// them (CKwPatchesUpdateDBClient::ProcessAkamaiDownloadReq hands work to it).
#pragma once

// The pool's work function: item is a UpdatePatches::CacheOpReq copy that
// it owns and deletes. Returns null.
void* HandleAkamaiDownload(void* item);

// Stops the download pool: raises its stop flag (a running download ends its
// wait as if its job had been stopped, releases its locks and records its
// final status), lets queued work end and joins every thread. Runs at
// process exit before the library's static objects go; tests call it too.
// A later download request starts a new pool. True when every thread was
// joined (also when no pool was running).
bool KwStopAkamaiDownloadPool();
