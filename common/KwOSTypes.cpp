// The tables of operating systems, releases and update types, their fillers
// (SetOSTypesInfo, SetReleasesSupportedOnClient, SetUpdateTypesInfo) and their
// lookups by id, name and index; the 900-layout prefixes and the client's
// installed version read from the registry.
#include "common/KwOSTypes.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/EvDebug.h"
#include "platform/KWPlatformInfo.h"

// ---------------------------------------------------------------------------
// Process-wide tables and their locks, built empty at load, in this order.

QU_OSType OSTypesInfo[KW_NUM_OS_TYPES];
// Written once by SetReleasesSupportedOnClient, under csReleaseInfoLock. A non-empty name in slot
// 0 marks the table as filled. Slot 0 holds the client's own release and each later slot a release
// one major older.
QU_ReleaseInfo ReleasesSupported[KW_NUM_RELEASES];
QU_UpdateType UpdateTypesInfo[KW_NUM_UPDATE_TYPES];
// Both 900 tables are indexed by operating-system id, like OSTypesInfo, and filled with it in
// SetOSTypesInfo. The Get...Prefix functions return pointers into these strings, so changing an
// entry later would break texts already handed out.
std::string sPrefixes900[KW_NUM_OS_TYPES];
std::string sFolders900[KW_NUM_OS_TYPES];

// Taken by the release filler and by each release lookup below, so a lookup waits while the filler
// reads the registry.
KwCriticalSection csReleaseInfoLock;
// Taken here only by SetOSTypesInfo. The operating-system lookups read OSTypesInfo without it, so
// the filler must have returned before they are used.
KwCriticalSection csOSInfoLock;

namespace {

// Guards the one fill of the update-type table.
KwCriticalSection csUpdateTypeInfoLock;

struct OSRow {
  int id;
  const char* name;
  const char* shortName;
  int supported;
};

// Each row's id equals its position. Keep it so: the lookups search by id, while the prefix
// functions and the 900 tables index by position.
const OSRow kOSRows[KW_NUM_OS_TYPES] = {
    {0, "Unknown", "Unknown", 0},
    {1, "Windows", "win", 1},
    {2, "Windows64", "win64", 0},
    {3, "WinX64", "winx64", 1},
    {4, "Netware", "nw", 0},
    {5, "Unix", "unix", 0},
    {6, "solaris", "sol", 0},
    {7, "hp", "hp", 0},
    {8, "aix", "aix", 0},
    {9, "linux", "linux", 0},
    {10, "freebsd", "fbsd", 0},
    {11, "osf", "osf", 0},
    {12, "darwin", "dwn", 0},
    {13, "irix", "irix", 0},
    {14, "aix-ppc", "aix-ppc", 1},
    {15, "linux-x86", "linux-x86", 1},
    {16, "linux-x8664", "linux-x8664", 1},
    {17, "linux-ppc64", "linux-ppc64", 1},
    {18, "linux-s390", "linux-s390", 1},
    {19, "linux-ia64", "linux-ia64", 0},
    {20, "hp-ia64", "hp-ia64", 1},
    {21, "hp-risc", "hp-risc", 0},
    {22, "sol-sparc", "sol-sparc", 1},
    {23, "sol-x8664", "sol-x8664", 1},
    {24, "dwn-x86", "dwn-x86", 0},
    {25, "fbsd-x86", "fbsd-x86", 1},
    {26, "fbsd-x8664", "fbsd-x8664", 1},
    {27, "dwn-x8664", "dwn-x8664", 1},
    {28, "aix-ppc-32", "aix-ppc-32", 0},
    {29, "linux-s390-31", "linux-s390-31", 0},
    {30, "sol-sparc-x86", "sol-sparc-x86", 0},
    {31, "sol-x86", "sol-x86", 0},
    {32, "linux-ppc64-le", "linux-ppc64-le", 1},
    {33, "aix52-32", "aix52-32", 0},
    {34, "linux-arm64", "linux-arm64", 1},
};

// Once-flags. Each is written only under its table's lock; a caller that has
// returned from the filler sees it through that lock.
bool s_osTypesFilled = false;
bool s_updateTypesFilled = false;

// The connect-with-retry flag, read once per process.
std::atomic<bool> s_connectRetryComputed(false);
// Means something only once s_connectRetryComputed is true.
std::atomic<bool> s_connectRetryValue(false);

// Decimal value of the leading digits (after blanks and a sign), as atoi
// reads it but clamped to the int range.
int LeadingNumber(const char* text) {
  // Reading stops at the first character that is not a digit, so "11.0" gives 11, and text without
  // leading digits gives 0. Where long is wider than int, "99999999999" is cut to INT_MAX instead
  // of wrapping in the cast.
  long value = strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Fillers

void SetOSTypesInfo() {
  KwCriticalSectionLock lock(&csOSInfoLock);
  if (s_osTypesFilled) return;

  for (int i = 0; i < KW_NUM_OS_TYPES; ++i) OSTypesInfo[i].id = 0;

  // Must run before the 900 tables are filled, since slots 4 to 33 copy their names from
  // OSTypesInfo.
  for (int i = 0; i < KW_NUM_OS_TYPES; ++i) {
    OSTypesInfo[i].id = kOSRows[i].id;
    OSTypesInfo[i].name = kOSRows[i].name;
    OSTypesInfo[i].shortName = kOSRows[i].shortName;
    OSTypesInfo[i].supported = kOSRows[i].supported;
  }

  // 900 layout: the Windows slots have names of their own; slots 4 to 33
  // take the row's name and short name; 0 and 34 stay empty.
  sFolders900[1] = "Win32";
  sPrefixes900[1] = "Win32";
  sFolders900[2] = "WinIA64";
  sPrefixes900[2] = "WinIA64";
  sFolders900[3] = "WinX64";
  sPrefixes900[3] = "WinX64";
  // Folders take the long name and prefixes the short one: slot 6 gets folder "solaris" and prefix
  // "sol".
  for (int i = 4; i <= 33; ++i) {
    sFolders900[i] = OSTypesInfo[i].name;
    sPrefixes900[i] = OSTypesInfo[i].shortName;
  }

  // Set last and still under the lock, so a second caller that finds it true also finds every
  // table complete.
  s_osTypesFilled = true;
}

void SetReleasesSupportedOnClient() {
  KwCriticalSectionLock lock(&csReleaseInfoLock);
  // Slot 0's name serves as the once-flag. Both ways through the rest of the function leave it
  // non-empty, so the registry is consulted for this table by the first call only.
  if (!ReleasesSupported[0].name.empty()) return;

  for (int i = 0; i < KW_NUM_RELEASES; ++i) {
    ReleasesSupported[i].relId = 0;
    ReleasesSupported[i].name.clear();
  }

  std::string relNum;
  // Without a readable client version the table gets fixed entries, the same pairs a major of 11
  // would give (11 + 5 = 16, then 15 and 14). They stay for the life of the process, because slot
  // 0 is then named.
  if (!GetRelNumOfClient(relNum)) {
    ReleasesSupported[0].relId = 16;
    ReleasesSupported[0].name = "11.0.0";
    ReleasesSupported[1].relId = 15;
    ReleasesSupported[1].name = "10.0.0";
    ReleasesSupported[2].relId = 14;
    ReleasesSupported[2].name = "9.0.0";
    return;
  }

  EvDebug evDebug;
  int major = LeadingNumber(relNum.c_str());
  for (int i = 0; i < KW_NUM_RELEASES; ++i) {
    // The id is the slot's major plus 5: for major 11, slot 0 gets 16 and slot 2 gets 14. The sum
    // is made in 64 bits because a major clamped to INT_MAX would overflow an int.
    ReleasesSupported[i].relId = static_cast<int32_t>(static_cast<int64_t>(major) + 5 - i);
    // Slot 0 keeps the release text as it was read, while later slots are rebuilt from the number:
    // "09" gives "09.0.0" in slot 0 and "8.0.0" in slot 1.
    if (i == 0)
      ReleasesSupported[i].name = relNum + ".0.0";
    else
      ReleasesSupported[i].name = std::to_string(static_cast<int64_t>(major) - i) + ".0.0";
    evDebug.DebugLvl("::SetReleasesSupportedOnClient", 10, "RelId %d,RelName %s",
                     ReleasesSupported[i].relId, ReleasesSupported[i].name.c_str());
  }
}

// The table is written once, under its own lock, and never rewritten: a
// lookup on another thread never meets a row whose name is being replaced,
// and the texts handed out by GetUtypeNameFromId stay valid.
void SetUpdateTypesInfo() {
  KwCriticalSectionLock lock(&csUpdateTypeInfoLock);
  if (s_updateTypesFilled) return;

  for (int i = 0; i < KW_NUM_UPDATE_TYPES; ++i) {
    UpdateTypesInfo[i].id = 0;
    UpdateTypesInfo[i].name.clear();
  }
  UpdateTypesInfo[0].id = 0;
  UpdateTypesInfo[0].name = "ServicePacks";
  UpdateTypesInfo[1].id = 1;
  UpdateTypesInfo[1].name = "Updates";

  s_updateTypesFilled = true;
}

bool SetReleasesSupported() {
  return true;
}

// Hands out the lock the release filler and lookups use, so a caller can keep the table steady
// over several reads. Other threads' lookups wait while it is held.
KwCriticalSection* getMHReleaseInfoCS() {
  return &csReleaseInfoLock;
}

// ---------------------------------------------------------------------------
// Operating-system lookups and predicates

const char* GetOSNameFromId(int osId) {
  // The result points into the table, so the caller must not free it. An id with no row gives
  // nullptr, which callers have to test.
  for (int i = 0; i < KW_NUM_OS_TYPES; ++i) {
    if (OSTypesInfo[i].id == osId) return OSTypesInfo[i].name.c_str();
  }
  return nullptr;
}

// Compares the whole long name, case included: "Windows" gives 1, but the short name "win" gives
// -1.
int GetOSIdFromName(std::string name) {
  for (int i = 0; i < KW_NUM_OS_TYPES; ++i) {
    if (OSTypesInfo[i].name == name) return OSTypesInfo[i].id;
  }
  return -1;
}

int GetOsIdFromBSName(std::string bsName) {
  // Table order: the short family names come before the platform names,
  // so "linux-x8664" finds row "linux" first.
  for (int i = 1; i < KW_NUM_OS_TYPES; ++i) {
    // A prefix test, so "Windows64" already matches row 1, "Windows". The table must be filled
    // first: an empty name is a prefix of any text, and row 1 would then match everything. Row 0
    // is left out, so "Unknown" gives -1.
    if (bsName.find(OSTypesInfo[i].name) == 0) return OSTypesInfo[i].id;
  }
  return -1;
}

bool FindOsInList(int osId, std::vector<int> list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == osId) return true;
  }
  return false;
}

// Rows 5 and up are the Unix family; 0 (unknown), the Windows rows and 4 (Netware) are not. There
// is no upper bound, so an id beyond the table also counts as Unix.
bool IsUnix(int osId) {
  return osId > 4;
}

// Uses the same cutoff as IsUnix; a change to one belongs in both.
bool isUnixBsId(int id) {
  return id > 4;
}

int GetNumOSForRelease(int relId) {
  // Release ids up to 14 (the id paired with "9.0.0") see only the first 14 rows, ids 0 to 13,
  // which end before "aix-ppc". Id 0 means no release is known and gets the full table.
  if (relId != 0 && relId <= 14) return 14;
  return KW_NUM_OS_TYPES;
}

const char* GetCPUFolderName(int osId) {
  // Returns literals, so it works before SetOSTypesInfo has run and never gives nullptr; other ids
  // get an empty text.
  switch (osId) {
    case 1:
      return "Win32";
    case 2:
      return "WinIA64";
    case 3:
      return "WinX64";
    default:
      return "";
  }
}

const char* GetMainOsName(int family) {
  return family == PUSHUPD_OS_WINDOWS ? "Windows" : "Unix";
}

std::string GetBinaryPayloadNameForOS(int osId) {
  if (osId == 1) return "BinaryPayload32";
  if (osId == 3) return "BinaryPayload";
  const char* name = GetOSNameFromId(osId);
  // The null test is needed because a std::string cannot be built from a null pointer. An unknown
  // id gives "", and id 6 gives "solaris".
  return name != nullptr ? std::string(name) : std::string();
}

int GetApptypeForOS(int appType, int osId) {
  // Only application type 1 depends on the system. With type 1, id 9 gives 29, while id 16 has no
  // case and keeps 1; type 5 stays 5 on any system.
  if (appType != 1) return appType;
  switch (osId) {
    case 6:
      return 19;
    case 7:
      return 17;
    case 8:
      return 21;
    case 9:
      return 29;
    case 10:
      return 74;
    case 11:
      return 36;
    case 12:
      return 63;
    case 13:
      return 64;
    default:
      return appType;
  }
}

bool IsThirdPartyPackage(int packageId) {
  // Both bounds belong to the range.
  return packageId >= 6000 && packageId <= 7000;
}

bool IsDBRelatedPackage(int packageId) {
  return packageId >= 801 && packageId <= 899;
}

bool IsSIMPkgIDValid(const char* text, int& packageId) {
  if (text == nullptr) return false;
  // Refuses the blanks and signs LeadingNumber would accept, and leaves packageId untouched when
  // it does.
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  // Only digits: the decimal value, clamped to the int range.
  packageId = LeadingNumber(text);
  // Empty text and "0" pass the digit loop and are refused here, after packageId has been set to
  // 0. "007" is accepted as 7.
  return packageId >= 1;
}

// ---------------------------------------------------------------------------
// Update-type lookups

int GetUtypeIdFromName(std::string name) {
  for (int i = 0; i < KW_NUM_UPDATE_TYPES; ++i) {
    if (UpdateTypesInfo[i].name == name) return UpdateTypesInfo[i].id;
  }
  // Not found is -1 because 0 is a real id, that of "ServicePacks".
  return -1;
}

const char* GetUtypeNameFromId(int id) {
  if (id != 0 && id != 1) return nullptr;
  for (int i = 0; i < KW_NUM_UPDATE_TYPES; ++i) {
    if (UpdateTypesInfo[i].id == id) return UpdateTypesInfo[i].name.c_str();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Release lookups

int GetRelIdFromIndex(int index) {
  KwCriticalSectionLock lock(&csReleaseInfoLock);
  // An index out of range gives 0, whereas the searches by name and by id answer -1 when nothing
  // matches.
  if (index < 0 || index >= KW_NUM_RELEASES) return 0;
  return ReleasesSupported[index].relId;
}

std::string GetNameFromIndex(int index) {
  KwCriticalSectionLock lock(&csReleaseInfoLock);
  if (index < 0 || index >= KW_NUM_RELEASES) return std::string();
  // Returned as a copy made under the lock, so the caller's text does not depend on the table
  // afterwards.
  return ReleasesSupported[index].name;
}

std::string GetRelNameFromId(int relId) {
  KwCriticalSectionLock lock(&csReleaseInfoLock);
  for (int i = 0; i < KW_NUM_RELEASES; ++i) {
    if (ReleasesSupported[i].relId == relId) return ReleasesSupported[i].name;
  }
  return std::string();
}

int GetRelIdFromName(std::string name) {
  KwCriticalSectionLock lock(&csReleaseInfoLock);
  for (int i = 0; i < KW_NUM_RELEASES; ++i) {
    // The match is on the full text: with a client of major 11, "10.0.0" gives 15 and "10" gives
    // -1.
    if (ReleasesSupported[i].name == name) return ReleasesSupported[i].relId;
  }
  return -1;
}

int GetIndexForRelId(int relId) {
  KwCriticalSectionLock lock(&csReleaseInfoLock);
  for (int i = 0; i < KW_NUM_RELEASES; ++i) {
    // The reverse of GetRelIdFromIndex: with a client of major 11, id 15 is at index 1.
    if (ReleasesSupported[i].relId == relId) return i;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// 900-layout helpers

namespace {

// True when text begins with "7.0.0" or "8.0.0" followed by the end or "/".
bool NamesOldRelease(const char* text) {
  // Once five characters have matched, text has at least five, so reading text[5] stays within the
  // string or its terminator. "7.0.0/bin" passes and "7.0.01" does not.
  if (strncmp(text, "7.0.0", 5) != 0 && strncmp(text, "8.0.0", 5) != 0) return false;
  return text[5] == '\0' || text[5] == '/';
}

}  // namespace

bool Use900DirNames(const char* path) {
  if (path == nullptr) return true;
  // Covers a path that starts with the release itself; the loop only tests what follows a "/".
  if (NamesOldRelease(path)) return false;

  size_t length = strlen(path);
  size_t i = 0;
  while (i < length) {
    if (path[i] == '/') {
      // For "/a/8.0.0/b" the test after the second "/" finds the release and the answer is false.
      // After a trailing "/" the test sees an empty text, which does not match.
      if (NamesOldRelease(path + i + 1)) return false;
      // The character right after a tested "/" is not itself tested.
      i += 2;
    } else {
      ++i;
    }
  }
  return true;
}

const char* GetWin32Prefix(const char* path) {
  // Gives "Win32" for the 900 layout and "win" for a path naming 7.0.0 or 8.0.0. Both come from
  // tables SetOSTypesInfo fills, so before that call the text is empty.
  if (path == nullptr || Use900DirNames(path)) return sPrefixes900[1].c_str();
  return OSTypesInfo[1].shortName.c_str();
}

const char* GetWinIA64Prefix(const char* path, bool flag) {
  if (path == nullptr || Use900DirNames(path)) return sPrefixes900[2].c_str();
  return OSTypesInfo[2].shortName.c_str();
}

const char* GetWinX64Prefix(const char* path, bool flag) {
  if (path == nullptr || Use900DirNames(path)) return sPrefixes900[3].c_str();
  return OSTypesInfo[3].shortName.c_str();
}

std::string ExtractUnixFlavor(const char* path) {
  std::string result = "nounix";
  if (path == nullptr) return result;

  static const char kUnix[] = "/Unix/";
  // Leaves out the terminating null that sizeof counts, so p + kUnixLen is the first character
  // after the second "/".
  const size_t kUnixLen = sizeof(kUnix) - 1;
  for (const char* p = strstr(path, kUnix); p != nullptr; p = strstr(p + 1, kUnix)) {
    const char* flavor = p + kUnixLen;
    if (*flavor == '\0') continue;  // nothing after the second "/": does not count
    // The first character always, then up to the next "/" or the end.
    result.assign(1, *flavor);
    // "/x/Unix/linux-x8664/f" gives "linux-x8664". The first match with something after it
    // decides; later ones are not looked at.
    for (const char* q = flavor + 1; *q != '\0' && *q != '/'; ++q) result += *q;
    return result;
  }
  return result;
}

// ---------------------------------------------------------------------------
// This machine's release and version

bool GetProductVersionOfClient(std::string& version) {
  KWPlatformInfo platformInfo;
  // Only a result of 0 is a failure here; an empty version can still come back with true, so
  // GetRelNumOfClient tests for that itself.
  if (platformInfo.getString("", "sProductVersion", &version) == 0) {
    EvDebug evDebug;
    evDebug.DebugLvl("::GetProductVersionOfClient", 1,
                     "Failed to get Product version from the registry.");
    return false;
  }
  return true;
}

bool GetRelNumOfClient(std::string& releaseNumber) {
  std::string productVersion;
  if (!GetProductVersionOfClient(productVersion) || productVersion.empty()) return false;

  EvDebug evDebug;
  evDebug.DebugLvl("::GetRelNumOfClient", 2, "Product version from client registry %s",
                   productVersion.c_str());

  // The release number is the text before the first dot: "11.20.3" gives "11". Without a dot the
  // function fails and leaves releaseNumber as it was.
  size_t dot = productVersion.find('.');
  if (dot == std::string::npos) return false;

  releaseNumber = productVersion.substr(0, dot);
  if (releaseNumber.empty()) return false;

  evDebug.DebugLvl("::GetRelNumOfClient", 2, "Release number of client %s", releaseNumber.c_str());
  return true;
}

bool GetFullVersionInstalledOnClient(FullVersion& version) {
  static const char kTag[] = "::GetFullVersionInstalledOnClient";
  static const char kSection[] = "UpdateBinTransactions";
  EvDebug evDebug;
  KWPlatformInfo platformInfo;
  std::string value;

  // The one value that must be present: without it the function fails before touching version. The
  // two read after it are optional, and a missing one leaves its field as the caller passed it.
  if (platformInfo.getString(kSection, "SPTranID", &value) != 1 || value.empty()) {
    evDebug.DebugLvl(kTag, 0, "Could not find SPTranID in registry");
    return false;
  }
  version.set_formatted_str(8, value.c_str());

  value.clear();
  if (platformInfo.getString(kSection, "UP_Transaction", &value) != 1 || value.empty())
    evDebug.DebugLvl(kTag, 2, "Could not find UP_Transaction in registry");
  else
    version.set_formatted_str(7, value.c_str());

  value.clear();
  if (platformInfo.getString(kSection, "RevisionId", &value) != 1 || value.empty()) {
    evDebug.DebugLvl(kTag, 0, "Could not find RevisionId in registry");
  } else {
    // Base 0 lets the prefix choose the base: "0x1F" is 31, "010" is 8 and "10" is 10. Text that
    // is not a number gives 0.
    unsigned long revision = strtoul(value.c_str(), nullptr, 0);
    version.Set(6, static_cast<int32_t>(revision));
  }

  evDebug.DebugLvl(kTag, 2, "Full version installed on client is [%s]",
                   version.formatted_str(6).c_str());
  return true;
}

int getMHReleaseID() {
  KWClient client(2);
  // Starts at 0, so that is the answer if the client call stores nothing.
  unsigned long long releaseId = 0;
  client.getReleaseId(&releaseId, nullptr);
  return static_cast<int>(releaseId);
}

bool isConnectWithRetryRegistrySet() {
  // Later calls answer from memory, so a changed setting is seen only by a new process. There is
  // no lock: threads arriving together at first may each read the setting and store what they
  // read.
  if (s_connectRetryComputed.load()) return s_connectRetryValue.load();

  KWPlatformInfo platformInfo;
  bool set = platformInfo.getSetting(kwsettings::nUseRetryForClientConnectivityCheck) != 0;

  EvDebug evDebug;
  if (set) {
    s_connectRetryValue.store(true);
    evDebug.DebugLvl(
        "[isConnectWithRetryFlagSet]", 1,
        "UpdateFlags\\nUseRetryForClientConnectivityCheck registry key is set, client connectivity "
        "check during install and update job will USE retry.");
  } else {
    s_connectRetryValue.store(false);
    evDebug.DebugLvl(
        "[isConnectWithRetryFlagSet]", 2,
        "UpdateFlags\\nUseRetryForClientConnectivityCheck registry key is not set, client "
        "connectivity check during install and update job will NOT USE retry.");
  }
  // Must come after the value is stored; otherwise another thread could see the flag as computed
  // and return the initial false.
  s_connectRetryComputed.store(true);
  return set;
}
