// The platform's vocabulary: operating systems, releases and update types.
//
// Three process-wide tables, built empty when the library is loaded and
// filled by explicit fillers; no lookup ever fills a table. Every caller runs
// the fillers before its first lookup:
//   SetOSTypesInfo()               before any operating-system lookup, any of
//                                  the 900 prefix functions, any read of
//                                  OSTypesInfo, sFolders900 or sPrefixes900;
//   SetReleasesSupportedOnClient() before any release lookup or direct read
//                                  of ReleasesSupported (under its lock);
//   SetUpdateTypesInfo()           before any update-type lookup or direct
//                                  read of UpdateTypesInfo.
// Every constructor of the worker object runs the three, in that order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/KwPatchesRecords.h"

#include "platform/FullVersion.h"

// Number of operating-system ids (0 to 34), releases and update types.
enum { KW_NUM_OS_TYPES = 35, KW_NUM_RELEASES = 3, KW_NUM_UPDATE_TYPES = 2 };

// Family folder of a media path.
enum PushUpdOSType { PUSHUPD_OS_WINDOWS = 1, PUSHUPD_OS_UNIX = 2 };

// One row of the operating-system table.
struct QU_OSType {
  int32_t id = 0;
  std::string name;       // folder name, used in messages
  std::string shortName;  // used inside update-file names
  int32_t supported = 0;  // 1 or 0
};

// One row of the release table.
struct QU_ReleaseInfo {
  std::string name;   // "<major>.0.0"
  int32_t relId = 0;  // major + 5
};

// One row of the update-type table: 0 "ServicePacks", 1 "Updates".
struct QU_UpdateType {
  int32_t id = 0;
  std::string name;
};

// The tables. Their texts never change once filled.
extern QU_OSType OSTypesInfo[KW_NUM_OS_TYPES];
extern QU_ReleaseInfo
    ReleasesSupported[KW_NUM_RELEASES];  // newest first; read under csReleaseInfoLock
extern QU_UpdateType UpdateTypesInfo[KW_NUM_UPDATE_TYPES];
extern std::string sPrefixes900[KW_NUM_OS_TYPES];  // update-file prefixes of the 900 layout
extern std::string sFolders900[KW_NUM_OS_TYPES];   // folder names of the 900 layout

extern KwCriticalSection csReleaseInfoLock;
extern KwCriticalSection csOSInfoLock;

// ---- Fillers
void SetOSTypesInfo();
void SetReleasesSupportedOnClient();
void SetUpdateTypesInfo();
bool SetReleasesSupported();              // always true; changes nothing
KwCriticalSection* getMHReleaseInfoCS();  // &csReleaseInfoLock

// ---- Operating-system lookups and predicates (no lock taken)
const char* GetOSNameFromId(int osId);
int GetOSIdFromName(std::string name);
int GetOsIdFromBSName(std::string bsName);
bool FindOsInList(int osId, std::vector<int> list);
bool IsUnix(int osId);
bool isUnixBsId(int id);
int GetNumOSForRelease(int relId);
const char* GetCPUFolderName(int osId);
const char* GetMainOsName(int family);
std::string GetBinaryPayloadNameForOS(int osId);
int GetApptypeForOS(int appType, int osId);
bool IsThirdPartyPackage(int packageId);
bool IsDBRelatedPackage(int packageId);
bool IsSIMPkgIDValid(const char* text, int& packageId);

// ---- Update-type lookups (no lock taken)
int GetUtypeIdFromName(std::string name);
const char* GetUtypeNameFromId(int id);

// ---- Release lookups (each holds csReleaseInfoLock for its run)
int GetRelIdFromIndex(int index);
std::string GetNameFromIndex(int index);
std::string GetRelNameFromId(int relId);
int GetRelIdFromName(std::string name);
int GetIndexForRelId(int relId);

// ---- 900-layout helpers
bool Use900DirNames(const char* path);
const char* GetWin32Prefix(const char* path);
const char* GetWinIA64Prefix(const char* path, bool flag);
const char* GetWinX64Prefix(const char* path, bool flag);
std::string ExtractUnixFlavor(const char* path);

// ---- This machine's release and version (platform registry)
bool GetProductVersionOfClient(std::string& version);
bool GetRelNumOfClient(std::string& releaseNumber);
bool GetFullVersionInstalledOnClient(FullVersion& version);
int getMHReleaseID();
bool isConnectWithRetryRegistrySet();
