// The table of the numeric settings: for each its section, its registry
// value, its default and its range. This is the one place that states them;
// the readers take the value in force from KWPlatformInfo::getSetting.
#include "platform/KwSettingsTable.h"

#include <iterator>

namespace kwsettings {

namespace {

// A row: section, value (the enumerator, whose name is the value's name),
// default, lowest, highest.
#define SETTING(section, value, defaultValue, lowest, highest) \
  { value, section, #value, defaultValue, lowest, highest }

constexpr NumberSetting kRows[] = {
    SETTING("CommServer", nMaxSessionsPerPeer, 16, 1, 248),
    SETTING("Archives", nMaxExtractedMB, 16384, 1, kNoUpperBound),
    SETTING("EventManager", nLogFileMaxKB, 10240, 1, 4194304),
    SETTING("EventManager", nDebugLevel, 1, 0, 1000),
    SETTING("EventManager", nMessageDumpMaxKB, 1024, 1, 4194304),
    SETTING("UpdateFlags", nThreadPoolSizeCheck, 5, 1, 64),
    SETTING("UpdateFlags", nThreadPoolSizeRCSync, 10, 1, 1024),
    SETTING("UpdateFlags", nSyncup10PlusUpdatesTimeOutInMin, 120, 1, 10080),
    SETTING("UpdateFlags", bUseOldRCSync, 0, 0, kNoUpperBound),
    SETTING("UpdateFlags", nMaxClientCntForRemoteCache, 200, 1, kNoUpperBound),
    SETTING("UpdateFlags", nRemClientConnectTimeOutInMin, 2, 1, 10080),
    SETTING("UpdateFlags", nDistributeConnectionTimeOutInMin, 20, 0, 10080),
    SETTING("UpdateFlags", nAnswerStallTimeOutInSec, 120, 1, 86400),
    SETTING("UpdateFlags", nMaxInventoryEntries, 256, 1, 1048576),
    SETTING("UpdateFlags", nInstallLockWaitTimeOutInMin, 60, 1, 10080),
    SETTING("UpdateFlags", nInstallUpdatesTimeOutInMin, 240, 1, 10080),
    SETTING("UpdateFlags", nUnixApplianceScriptTimeOutInMin, 60, 1, 1440),
    SETTING("UpdateFlags", nProgramRunTimeOutInMin, 120, 1, 10080),
    SETTING("UpdateFlags", nExpireUpdates, 60, 1, kNoUpperBound),
    SETTING("UpdateFlags", nDownloadLowSpeedLimit, 20480, 0, kNoUpperBound),
    SETTING("UpdateFlags", nDownloadLowSpeedTimeSec, 120, 1, 86400),
    SETTING("UpdateFlags", nAllowReducedUpdates, 0, 0, kNoUpperBound),
    SETTING("UpdateFlags", nIgnoreSkipDownload, 0, 0, kNoUpperBound),
    SETTING("UpdateFlags", useRsync, 0, 0, kNoUpperBound),
    SETTING("UpdateFlags", bAllowPushAsRootUser, 0, 0, kNoUpperBound),
    SETTING("UpdateFlags", nUseRetryForClientConnectivityCheck, 0, 0, kNoUpperBound),
    SETTING("Deployment", sDebugSilentInstall, 0, 0, kNoUpperBound),
    SETTING("Installer", nSILClient, 0, 0, kNoUpperBound),
};

#undef SETTING

// Every enumerator has its row, at its own place, with a range that holds
// its default.
constexpr bool RowsInOrder() {
  if (std::size(kRows) != kSettingCount) return false;
  for (int i = 0; i < kSettingCount; ++i) {
    const NumberSetting& row = kRows[i];
    if (row.id != i || row.min > row.defaultValue || row.defaultValue > row.max ||
        row.max > kNoUpperBound || row.min < 0)
      return false;
  }
  return true;
}
static_assert(RowsInOrder(), "one row per setting, in the order of the enumerators");

}  // namespace

const std::vector<OtherValue>& OtherValues() {
  static const std::vector<OtherValue> values = {
      {"UpdateFlags", "sDownloadCAFile"},
      {"UpdateFlags", "sUnixInstallUser"},
      {"UpdateFlags", "sInstallClientLibrary"},
      {"UpdateFlags", "bNeedUpdate"},
      {"UpdateFlags", "UpdatesAvailableForInstall"},
      {"UpdateFlags", "sOSCInstallPackages"},
  };
  return values;
}

const NumberSetting& Of(Setting setting) {
  return kRows[setting];
}

const std::vector<NumberSetting>& Table() {
  static const std::vector<NumberSetting> table(std::begin(kRows), std::end(kRows));
  return table;
}

}  // namespace kwsettings
