// Pieces of the cache-operation protocol (KwCacheOps*.cpp) that more than
// one of its files, the request table and the tests use.
#pragma once

#include <string>

#include "platform/KwHost.h"

class CNMessageBase;
class EvDebug;
class RolesMgrStatus;

// Logs a cache-operation request as "Cache operation request is [<its XML>]"
// (KwLogMessageText): its job-control text and the user information and query
// of every URL in it masked, as well as every secret KwLogMessageText masks;
// "Cache operation request is []" when it cannot be written.
void KwLogCacheOpRequest(EvDebug& log, const char* tag, int level, long long job,
                         const CNMessageBase& request);

// Records the job and the cache-operation progress code in the push-install
// progress status, unless that status holds the progress of another job
// that is not a cache operation (a push install in progress is never
// overwritten). True when recorded.
bool KwRecordCacheOperationProgress(RolesMgrStatus& status, unsigned long jobId, EvDebug& log);

// True when path (a request's cache path, "\" or "/" separated) resolves to
// this host's software-cache root itself, as cacheRoot holds it (the root
// the request's owner took hold of once from the cache-root setting:
// HoldSoftwareCacheRoot, HoldCacheRootSetting). The path is turned once,
// here, below that hold (kwhost::TurnBelowRoot; the root never looked up by
// its name again): turned receives the root held (not open when the root
// did not exist when its owner took hold of it) and, in resolved, where it
// stands; the request's work is done below that folder, never from the path
// again. Otherwise false with the reason in why.
bool KwIsThisHostsCacheRoot(const kwhost::RootHold& cacheRoot, const std::string& path,
                            kwhost::Turned& turned, std::string& why);

// KwIsThisHostsCacheRoot for a path taken as it is written ("/" separated,
// no separator dropped): the one turning both gates share.
bool KwTurnThisHostsCacheRoot(const kwhost::RootHold& cacheRoot, const std::string& path,
                              kwhost::Turned& turned, std::string& why);

// True when name is a feature-release folder name that a rename may give:
// "SP" followed by digits, "_" and "R" only ("SP32", "SP32_2300_R1000"), at
// most 64 characters; one path component by construction.
bool KwIsNewFeatureReleaseName(const std::string& name);

// Test hook: called with the folder of a feature-release rename
// (ProcessRenameSPDirReq) once it was found inside the software cache, just
// before the folder is opened; null (the default) calls nothing.
void KwSetFeatureReleaseRenameHook(void (*hook)(const std::string& folder));

// Test hook: called with where the path stands (kwhost::Turned::resolved)
// each time a request's path has passed its gate (KwIsThisHostsCacheRoot,
// the cache agent's operations, the installer launch's folders), after the
// gate's one turning, before any work is done below it (the package probe's
// folder, an additional package's source and a deletion's additional-sync
// folder: once the folder is reached from the root held; the Windows
// appliance folder of a sync partner's source cache); null (the default)
// calls nothing.
// KwPathGatePassed is what the gates call.
void KwSetPathGateHook(void (*hook)(const std::string& resolved));
void KwPathGatePassed(const std::string& resolved);
