// The numeric settings of the registry that the platform and the library
// read: one enumerator for each, and the table of their sections, defaults
// and ranges (KwSettingsTable.cpp). A setting is read by its enumerator
// (KWPlatformInfo::getSetting), so a value the table does not hold cannot
// be read as a setting.
#pragma once

#include <vector>

namespace kwsettings {

// One enumerator per setting, named as its registry value; the table holds
// one row for each, in this order.
enum Setting : int {
  nMaxSessionsPerPeer,
  nMaxExtractedMB,
  nLogFileMaxKB,
  nDebugLevel,
  nMessageDumpMaxKB,
  nThreadPoolSizeCheck,
  nThreadPoolSizeRCSync,
  nSyncup10PlusUpdatesTimeOutInMin,
  bUseOldRCSync,
  nMaxClientCntForRemoteCache,
  nRemClientConnectTimeOutInMin,
  nDistributeConnectionTimeOutInMin,
  nAnswerStallTimeOutInSec,
  nMaxInventoryEntries,
  nInstallLockWaitTimeOutInMin,
  nInstallUpdatesTimeOutInMin,
  nUnixApplianceScriptTimeOutInMin,
  nProgramRunTimeOutInMin,
  nExpireUpdates,
  nDownloadLowSpeedLimit,
  nDownloadLowSpeedTimeSec,
  nAllowReducedUpdates,
  nIgnoreSkipDownload,
  useRsync,
  bAllowPushAsRootUser,
  nUseRetryForClientConnectivityCheck,
  sDebugSilentInstall,
  nSILClient,
  kSettingCount
};

struct NumberSetting {
  Setting id;
  const char* section;
  const char* name;
  long long defaultValue;
  long long min;
  long long max;
};

// The upper bound of a setting whose row states none: what an int holds.
constexpr long long kNoUpperBound = 2147483647;

// A value of a section of the table that is no numeric setting (a text or a
// flag the library reads or writes there).
struct OtherValue {
  const char* section;
  const char* name;
};
// Every such value.
const std::vector<OtherValue>& OtherValues();

// The row of a setting.
const NumberSetting& Of(Setting setting);
// Every row, in the order of the enumerators.
const std::vector<NumberSetting>& Table();

}  // namespace kwsettings
