// Legacy binary records of the session layer.
//
// The remote service-pack update family (message ids REMOTESPUPDATE_ID + n)
// and the session's file-transfer requests are fixed records. The library
// fills a record in a kwsDatabuf_v2 (usually the worker object's 65,489-byte
// send area) and the session encodes it by its message id; a received message
// is decoded into a freshly allocated record of the same type that the session
// hands out through the receive buffer (see kwxdr.h and kwsDatabuf.h).
//
// Conventions of every record:
// - a text field (char*) holds the address of a zero-terminated text, or 0
//   for "no text"; an empty text ("") is a text and travels as such;
// - a list is a count followed by the address of an array of that many
//   elements (0 when the count is 0);
// - a field the library does not set stays 0.
//
// Records without a name of their own in the family are named after their
// request in the same style (KWSP_<Name>Rsp).
#pragma once

#include <cstddef>
#include <cstdint>

// Base of the remote service-pack update family.
constexpr uint64_t REMOTESPUPDATE_ID = 0x3c000000;

// Message ids of the legacy records (see the record of each for its layout).
enum : uint32_t {
  KWSP_UPDATESTATUS_RSP = 0x3c000002,        // KWSP_UpdateStatusRsp
  KWSP_LOCALSPDATA_REQ = 0x3c000003,         // KWSP_LocalSPDataReq
  KWSP_AUTOUPDATEDATA_RSP = 0x3c000006,      // KWSP_AutoUpdateDataRsp
  KWSP_AUTOUPDATEDATA_REQ = 0x3c000008,      // KWSP_AutoUpdateDataReq61
  KWSP_UPDATESPACECHECK_REQ = 0x3c000009,    // KWSP_UpdateSpaceCheckReq
  KWSP_UPDATESPACECHECK_RSP = 0x3c00000a,    // KWSP_UpdateSpaceCheckRsp
  KWSP_GETREMOTECACHEINFO_REQ = 0x3c000010,  // KWSP_GetRemoteCacheInfoReq
  KWSP_GETREMOTECACHEINFO_RSP = 0x3c000011,  // KWSP_GetRemoteCacheInfoRsp
  KWSP_LOCALSPDATA_RSP = 0x3c000012,         // KWSP_LocalSPDataRsp
  KWSP_UAREMOTEUPDATE_REQ = 0x3c000013,      // KWSP_UARemoteUpdateReq
  KWSP_UAREMOTEUPDATE_RSP = 0x3c000014,      // KWSP_UARemoteUpdateRsp
  KWSP_UAFILEXFERCOMPLETE_REQ = 0x3c000015,  // KWSP_UAFilexferCompleteReq
  KWSP_UAFILEXFERCOMPLETE_RSP = 0x3c000016,  // KWSP_UAFilexferCompleteRsp
  KWSP_LOCALCACHEPROP_REQ = 0x3c000017,      // KWSP_LocalCachePropReq
  KWSP_LOCALCACHEPROP_RSP = 0x3c000018,      // KWSP_LocalCachePropRsp
  KWSP_UPDATEPACKAGECHECK_REQ = 0x3c000019,  // KWSP_UpdatePackageCheckReq
  KWSP_UPDATEPACKAGECHECK_RSP = 0x3c00001a,  // KWSP_UpdatePackageCheckRsp
  KWSP_CACHESYNC_REQ = 0x3c00001b,           // KWSP_CacheSyncReq
  KWSP_CACHESYNC_RSP = 0x3c00001c,           // KWSP_CacheSyncRsp

  KWS_FILEXFER_REQUEST = 0x09000308,    // kwsFilexferRequest
  KWS_FILEXFER_REQUEST80 = 0x09000702,  // kwsFilexferRequest80
};

// Room of a fixed text field of the file-transfer requests (with its NUL).
constexpr size_t KWS_FILEXFER_TEXT_SIZE = 1024;

// ---------------------------------------------------------------------------
// Status reply: 0x3c000002 (answer to the update summary 0x3c000012 and to
// the update-information request 0x3c000003) and cache sync reply 0x3c00001c.
struct KWSP_UpdateStatusRsp {
  char* message;   // failure text of the answering side, or 0
  int32_t status;  // 0 success; update summary: 1 failure, 100 updates available
};
typedef KWSP_UpdateStatusRsp KWSP_CacheSyncRsp;  // 0x3c00001c

// 0x3c000003: update-information request; carries no field.
struct KWSP_LocalSPDataReq {};

// ---------------------------------------------------------------------------
// One update entry of the remote-update and auto-update requests.
struct KWSP_PatchInfo {
  int32_t updateType = 0;      // 0 additional update, otherwise a service-pack update
  char* updateName = nullptr;  // name of the update
};

// 0x3c000008: auto-update request.
// A new record has every field zero or absent.
struct KWSP_AutoUpdateDataReq61 {
  char* updateLocation = nullptr;       // folder of the update and client installers
  char* clientInterfaceName = nullptr;  // the client's mangled host name
  char* mhInterfaceName = nullptr;      // the Mainhost's interface name
  char* spName = nullptr;               // service-pack name, may be absent
  char* carriedText1 = nullptr;         // carried over from the remote-update request
  char* carriedText2 = nullptr;         // carried over from the remote-update request
  int32_t locationType = 0;             // 1: updates copied to the client ("-Local")
  uint32_t numPatches = 0;              // number of update entries
  KWSP_PatchInfo* patches = nullptr;    // update entries
  int32_t carriedInt1 = 0;              // carried over from the remote-update request
  int32_t jobId = 0;
  int32_t carriedInt2 = 0;    // carried over from the remote-update request
  int32_t operationType = 0;  // 1, 3, 5: run the client installer; else install updates
};

// 0x3c000006: reply to the auto-update request.
struct KWSP_AutoUpdateDataRsp {
  char* status;  // status text
};

// ---------------------------------------------------------------------------
// 0x3c000009: space-check request.
struct KWSP_UpdateSpaceCheckReq {
  char* destDir;           // folder whose file system is measured
  uint64_t requiredSpace;  // KB
  int32_t flag;            // not acted upon by the client
};

// 0x3c00000a: space-check reply.
struct KWSP_UpdateSpaceCheckRsp {
  int32_t status;           // 0 enough, 1 not enough, 2 could not be determined
  uint64_t availableSpace;  // KB
};

// ---------------------------------------------------------------------------
// Legacy inventory of a software cache, as the cache-information messages
// carry it. The memory layout below is the one the library fills and reads
// (natural alignment, 32-bit integers, 64-bit addresses).

// Name of one update.
struct KWSP_UpdateName {
  char* name = nullptr;
};

// Description of one update.
struct KWSP_INIInfoForPatch {
  char* name = nullptr;
  char* packages = nullptr;
  char* rebootPackages = nullptr;
  char* requires = nullptr;
  char* obsoletes = nullptr;
  char* aliasName = nullptr;
  int64_t spaceNeeded = 0;
  int32_t isSPUpdate = 0;  // 1 or 0
};

// One operating-system slot of a release.
struct KWSP_UpdatesForOS {
  int32_t osId;       // 0 = unused
  char* spVersion;    // feature-release version text, or 0
  int32_t spIntact;   // 1 complete, 0 incomplete
  uint32_t padding1;  // layout: keeps the counts at 24, 40, 56
  int32_t additionalUpdateCount;
  KWSP_UpdateName* additionalUpdates;
  int32_t spUpdateCount;
  KWSP_UpdateName* spUpdates;
  int32_t iniInfoCount;
  KWSP_INIInfoForPatch* iniInfo;
};

constexpr int KWSP_OS_SLOTS = 14;      // OS slots of a release that travel
constexpr int KWSP_RELEASE_SLOTS = 3;  // release slots of an inventory

// One release slot.
struct KWSP_UpdatesForVersion {
  int32_t relId;  // 0 = empty slot
  KWSP_UpdatesForOS updatesForOS[KWSP_OS_SLOTS];
  int32_t needOSCount;
  int32_t* needOS;  // OS ids the release needs
};

// The whole inventory.
struct KWSP_UpdatesAtCache {
  KWSP_UpdatesForVersion updatesForVersion[KWSP_RELEASE_SLOTS];
};

// 0x3c000010: cache-information request.
struct KWSP_GetRemoteCacheInfoReq {
  char* cacheDir;  // root of the cache to work on
  char* userName;  // UNIX user; absent = "root"
  uint64_t reserved;
  int32_t opcode;  // 0 GetCacheInfo, 2 DeleteFromCache, 3 GetCacheINIInfo, 4 CheckSPIntegrity
  KWSP_UpdatesAtCache updatesAtCache;
  uint64_t jobId;
};

// 0x3c000011: cache-information reply.
struct KWSP_GetRemoteCacheInfoRsp {
  int32_t status;   // 0 success, 1 failure
  char* errorText;  // absent unless status is 1
  KWSP_UpdatesAtCache updatesAtCache;
};

// 0x3c000017: local-cache-properties request; 0x3c000018: its reply (same shape).
struct KWSP_LocalCachePropReq {
  char* cacheRoot;
  char* unixUser;
  char* thirdText;
  KWSP_UpdatesAtCache updatesAtCache;
  int32_t status;  // 0 success
  char* errorText;
};
typedef KWSP_LocalCachePropReq KWSP_LocalCachePropRsp;  // 0x3c000018

// ---------------------------------------------------------------------------
// One package's patch level (update summary).
struct KWSP_PlatformPatchInfo {
  char* name = nullptr;   // package id in decimal
  char* value = nullptr;  // that package's patch-level text
};

// 0x3c000012: update summary sent to the Mainhost.
struct KWSP_LocalSPDataRsp {
  int32_t jobId;
  int32_t jobStatus;
  uint32_t reserved1;  // not set
  int32_t number;
  char* text;
  char* localHost;   // this machine's host name
  char* clientName;  // this machine's client name
  uint32_t count;    // number of entries
  KWSP_PlatformPatchInfo* entries;
  uint64_t reserved2;  // not set
  void* secondArray;   // always 0
};

// ---------------------------------------------------------------------------
// 0x3c000013: remote-update request to an update agent.
struct KWSP_UARemoteUpdateReq {
  char* updateLocation;       // destination root folder on the client
  char* sourceDir;            // root folder in the agent's software cache
  char* clientInterfaceName;  // the client's mangled name
  char* reservedText;         // not read by the library
  char* mhInterfaceName;      // passed on to the auto-update request
  char* spName;               // service-pack name
  char* carriedText1;         // passed on to the auto-update request
  char* carriedText2;         // passed on to the auto-update request
  char* updateFolder;         // optional: the one folder under "Updates" to copy from
  char* platformFolder;       // optional: platform sub-folder kept in each update
  int32_t locationType;       // copy required: 0 = no copy before the install
  uint32_t numPatches;        // number of update entries
  KWSP_PatchInfo* patches;    // update entries
  int32_t carriedInt1;        // passed on to the auto-update request
  int32_t carriedInt2;        // passed on to the auto-update request
  int32_t jobId;
  int32_t operationType;  // job type; the copy runs only for 0
  int32_t releaseId;      // the client's release id
};

// 0x3c000014: reply to the remote-update request; 0x3c000016: reply to the
// transfer-complete request (same shape).
struct KWSP_UARemoteUpdateRsp {
  uint64_t status;  // 0
};
typedef KWSP_UARemoteUpdateRsp KWSP_UAFilexferCompleteRsp;  // 0x3c000016

// 0x3c000015: pushed files have arrived; move them into place as a UNIX user.
struct KWSP_UAFilexferCompleteReq {
  char* reservedText;  // not read
  char* destDir;       // destination folder
  char* userName;      // UNIX user
};

// ---------------------------------------------------------------------------
// 0x3c000019: package-check request; carries no field.
struct KWSP_UpdatePackageCheckReq {};

// One installed package of the package-check reply.
struct KWSP_PackageInfo {
  char* packageId = nullptr;  // package id in decimal
};

// 0x3c00001a: package-check reply.
struct KWSP_UpdatePackageCheckRsp {
  int32_t status;  // 0 a package list follows, 1 no installed package found
  char* message;
  uint32_t count;  // number of package records
  KWSP_PackageInfo* packages;
};

// 0x3c00001b: cache sync request.
struct KWSP_CacheSyncReq {
  char* text;      // left without a text
  int32_t number;  // 0
};

// ---------------------------------------------------------------------------
// 0x09000308: request to put one file (session family). The texts are fixed
// zero-terminated buffers.
struct kwsFilexferRequest {
  char fileName[KWS_FILEXFER_TEXT_SIZE];  // name of the file inside the destination folder
  char destDir[KWS_FILEXFER_TEXT_SIZE];   // destination folder on the receiving machine
  uint64_t fileSize;
  uint32_t xferType;   // 2 for ".exe", ".dll", ".nlm", else 1
  uint32_t xferFlags;  // 8 rsync mode, else 1
  uint32_t reserved1;
  char userName[KWS_FILEXFER_TEXT_SIZE];  // UNIX user for the file set; empty for a plain push
  uint64_t jobId;
  uint64_t reserved2;
  uint32_t reserved3;
};

// 0x09000702: the newer form of the put request.
struct kwsFilexferRequest80 {
  char fileName[KWS_FILEXFER_TEXT_SIZE];
  char destDir[KWS_FILEXFER_TEXT_SIZE];
  uint64_t fileSize;
  uint32_t xferType;
  uint32_t xferFlags;
  uint32_t reserved1;
  char userName[KWS_FILEXFER_TEXT_SIZE];
  uint64_t jobId;
  uint64_t reserved2;
  uint32_t reserved3;
};

// The inventory's layout is what the library fills and reads.
static_assert(sizeof(void*) == 8, "the legacy records assume 64-bit addresses");
static_assert(sizeof(KWSP_UpdateName) == 8, "KWSP_UpdateName layout");
static_assert(sizeof(KWSP_INIInfoForPatch) == 64, "KWSP_INIInfoForPatch layout");
static_assert(offsetof(KWSP_INIInfoForPatch, spaceNeeded) == 48, "KWSP_INIInfoForPatch layout");
static_assert(offsetof(KWSP_INIInfoForPatch, isSPUpdate) == 56, "KWSP_INIInfoForPatch layout");
static_assert(sizeof(KWSP_UpdatesForOS) == 72, "KWSP_UpdatesForOS layout");
static_assert(offsetof(KWSP_UpdatesForOS, spVersion) == 8, "KWSP_UpdatesForOS layout");
static_assert(offsetof(KWSP_UpdatesForOS, spIntact) == 16, "KWSP_UpdatesForOS layout");
static_assert(offsetof(KWSP_UpdatesForOS, additionalUpdateCount) == 24, "KWSP_UpdatesForOS layout");
static_assert(offsetof(KWSP_UpdatesForOS, additionalUpdates) == 32, "KWSP_UpdatesForOS layout");
static_assert(offsetof(KWSP_UpdatesForOS, spUpdateCount) == 40, "KWSP_UpdatesForOS layout");
static_assert(offsetof(KWSP_UpdatesForOS, spUpdates) == 48, "KWSP_UpdatesForOS layout");
static_assert(offsetof(KWSP_UpdatesForOS, iniInfoCount) == 56, "KWSP_UpdatesForOS layout");
static_assert(offsetof(KWSP_UpdatesForOS, iniInfo) == 64, "KWSP_UpdatesForOS layout");
static_assert(sizeof(KWSP_UpdatesForVersion) == 1032, "KWSP_UpdatesForVersion layout");
static_assert(offsetof(KWSP_UpdatesForVersion, updatesForOS) == 8, "KWSP_UpdatesForVersion layout");
static_assert(offsetof(KWSP_UpdatesForVersion, needOSCount) == 1016,
              "KWSP_UpdatesForVersion layout");
static_assert(offsetof(KWSP_UpdatesForVersion, needOS) == 1024, "KWSP_UpdatesForVersion layout");
static_assert(sizeof(KWSP_UpdatesAtCache) == 3096, "KWSP_UpdatesAtCache layout");
