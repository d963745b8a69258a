// Exported functions about the local machine's update state and its
// software cache: registry flags, pending packages, the installed patch
// level, upgrade and release queries to the Mainhost, the cache sync and
// cache description requests, the operating-system information, and the
// install-updates request that the Mainhost hands to the library.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "common/KwOSTypes.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwUpdateInstallFiles.h"
#include "patchclient/KwClientServices.h"
#include "patchclient/KwMainhostPeers.h"
#include "common/KwPatchesExports.h"
#include "platform/KwMakeUnique.h"

namespace {

using kwmh::kNoJob;

const unsigned int kUpgradeCheckLogId = 0x3aa77961;
const uint32_t kTagUpgradeCheckResp = 0x17d45a5c;
const uint32_t kTagReleasesSupportedResp = 0x177fbf92;

const char kServicePackKey[] = "ServicePack:";
const char kAdditionalUpdatesKey[] = "AdditionalUpdates:";

// A token read as "%d" reads it: optional blanks, an optional sign, digits.
// Numbers outside the range of int do not read.
bool ReadDecimal(const std::string& token, int& value) {
  // The digits need not fill the token: strtoll stops at the first character that does not fit, so
  // "12abc" reads as 12, while "abc" leaves end at start and fails. On failure value keeps what
  // the caller put in it.
  const char* start = token.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an ERANGE left by an earlier call
  // would reject a good number.
  errno = 0;
  long long number = std::strtoll(start, &end, 10);
  if (end == start || errno == ERANGE || number < INT_MIN || number > INT_MAX) return false;
  value = static_cast<int>(number);
  return true;
}

// Sets the instance focus (when one is given) before the logger starts, as
// the cache functions do.
void FocusOn(const char* instance) {
  if (instance != nullptr) KWPI_Focus::setFocus(instance);
}

// Runs one call of the cache functions on a worker towards the Mainhost, with
// the library's log open for the instance; false when either cannot be had.
template <typename Call>
bool WithLocalCacheWorker(const char* instance, Call call) {
  FocusOn(instance);
  return kwmh::WithMainhostWorker(
      false,
      [instance]() {
        // The instance is set on this object as well as through FocusOn; with a null instance
        // neither is touched.
        KWPlatformInfo platform;
        if (instance != nullptr) platform.setFocus(instance);
        return platform;
      },
      [&](EvDebug&, KWPlatformInfo&, CKwPatchesUpdateDBClient& worker) -> bool {
        return call(worker);
      });
}

}  // namespace

// Overwrites servicePack but appends to additionalUpdates. For the single text
// "ServicePack:SP2;AdditionalUpdates:(A,1)(B)", the version is made from "SP2" and "A,B" is
// appended; the ",1" after A is passed over.
void KwSummarizePatchLevels(const NameValList& list, std::string& servicePack,
                            std::string& additionalUpdates) {
  _SPVersion highest;
  std::set<std::string> names;
  for (NameVal* pair : list.entries) {
    if (pair == nullptr || pair->value.empty()) continue;
    const std::string& value = pair->value;
    size_t pos = 0;
    // sizeof counts the closing null character of the key, hence the - 1 here and below. In
    // "ServicePack:SP2;..." start is 12 and the ";" stands at 15, so three characters are taken.
    if (value.compare(0, sizeof(kServicePackKey) - 1, kServicePackKey) == 0) {
      size_t start = sizeof(kServicePackKey) - 1;
      size_t end = value.find(';', start);
      if (end == std::string::npos) end = value.size();
      _SPVersion version(value.substr(start, end - start), "", 0, 0, 0);
      if (version > highest) highest = version;
      // pos now stands on the ";" or at the end of the text. A text without a service pack keeps
      // pos at 0, so its additional updates are still read.
      pos = end;
    }
    // Keeps the index below and the compare after it within the text: compare throws for a
    // position beyond the size, but accepts one equal to it, which is what a trailing ";" gives.
    if (pos >= value.size()) continue;
    if (value[pos] == ';') ++pos;
    // The additional updates count only where they open the text or directly follow the service
    // pack; with anything else in between, the text adds no names.
    if (value.compare(pos, sizeof(kAdditionalUpdatesKey) - 1, kAdditionalUpdatesKey) != 0) continue;
    pos += sizeof(kAdditionalUpdatesKey) - 1;
    size_t end = value.find(';', pos);
    if (end == std::string::npos) end = value.size();
    while (pos < end) {
      if (value[pos] == '(') {
        size_t nameEnd = value.find_first_of("),", pos + 1);
        // The search for the closing character runs over the whole text, so it can pass the ";"
        // that ends this section; an unclosed "(A;" still gives just "A".
        if (nameEnd == std::string::npos || nameEnd > end) nameEnd = end;
        names.insert(value.substr(pos + 1, nameEnd - pos - 1));
      }
      ++pos;
    }
  }

  servicePack = highest.ToStr(false);
  // Only the "," after the last name appended here is taken off again.
  for (const std::string& name : names) additionalUpdates += name + ",";
  // Without names there is no "," to remove: the erase would cut the last character of the
  // caller's text, or throw on an empty one.
  if (!names.empty()) additionalUpdates.erase(additionalUpdates.size() - 1);
}

// The answer is in available; the return value is true even when the flag is not set. value starts
// at 0 so that an unset flag reads as no updates.
bool fnKWCheckUpdatesAvailableForInstall(int /*unused*/, bool& available) {
  EvDebug log(nullptr);
  KWPlatformInfo platform;
  unsigned long long value = 0;
  if (platform.getNumber("UpdateFlags", "bNeedUpdate", &value) != 1)
    log.DebugLvl("fnKWCheckUpdatesAvailableForInstall", 2,
                 "RegKey [UpdateFlags/bNeedUpdate] is not set");
  available = value != 0;
  return true;
}

// True as soon as one listed package id is positive and not among the installed packages. With
// "51,702," and only 51 installed, 51 is skipped and 702 ends the search with true. An unset or
// empty list gives false before the installed packages are gathered.
bool fnKWCheckPackagesPendingToInstall() {
  const char* tag = "fnKWCheckPackagesPendingToInstall";
  const char* section = "UpdateFlags";
  const char* name = "sOSCInstallPackages";
  EvDebug log(nullptr);
  KWPlatformInfo platform;
  bool pending = false;

  std::string text;
  if (platform.getString(section, name, &text) != 1) {
    log.DebugLvl(tag, 2, "RegKey [%s/%s] is not set", section, name);
  } else {
    log.DebugLvl(tag, 2, "RegKey [%s/%s] is found with value [%s]", section, name, text.c_str());
  }
  if (text.empty()) return false;

  std::vector<int> installed;
  platform.GetListOfInstalledPackages(installed);

  // Only an id that a "," follows is looked at.
  size_t comma;
  while ((comma = text.find(',')) != std::string::npos) {
    std::string token = text.substr(0, comma);
    // The token is cut off before it is judged, so each "continue" below still shortens the text
    // and the loop comes to an end.
    text = text.substr(comma + 1);
    int id = 0;
    if (!ReadDecimal(token, id)) {
      log.DebugLvl(tag, 0, "Bad package string [%s] is found from [%s]", token.c_str(),
                   text.c_str());
      continue;
    }
    bool isInstalled = false;
    for (int installedId : installed) isInstalled = isInstalled || installedId == id;
    // Zero and negative ids take the same path as installed ones and can't make the job pending.
    if (id <= 0 || isInstalled) {
      log.DebugLvl(tag, 2, "Package [%d] is already installed", id);
      continue;
    }
    log.DebugLvl(tag, 1, "Mark OSC job pending because package [%d] is not installed", id);
    pending = true;
    break;
  }
  return pending;
}

bool fnKWOnRemoveUpdatesSchedule(int /*unused*/) {
  KWPlatformInfo platform;
  platform.setNumber("UpdateFlags", "UpdatesAvailableForInstall", 0);
  return true;
}

// The return value tells whether the Mainhost gave a usable answer, not whether an upgrade is
// needed. upgradeNeeded is written only when the result is true, so callers must test the result
// first.
bool fnKWCheckUpgradeNeededForClient(int clientId, bool& upgradeNeeded) {
  const char* tag = "fnKWCheckUpgradeNeededForClient";
  EvDebug log(nullptr);
  if (!log.initialize(nullptr, kUpgradeCheckLogId, 0, false, std::string())) return false;
  log.Debug(tag, "INPUT:clientId %d", clientId);

  UpdatePatches::UpgradeCheckReq request;
  request.setClientId(static_cast<int64_t>(clientId));
  UpdatePatches::RegisterSubsystem();
  KWPlatformInfo platform;
  std::unique_ptr<CKwPatchesUpdateDBClient> worker = kwmh::MakeMainhostWorker(platform, true);
  if (!worker) return false;

  log.Debug(tag, "Sending request to check whether client needs upgrade");
  std::unique_ptr<CNMessageBase> owned;
  if (!kwmh::AskMainhost(*worker, request, kTagUpgradeCheckResp, log, tag, kNoJob,
                         "Failed to send request to the MH.",
                         "Failed to receive the response from MH.", owned))
    return false;
  UpdatePatches::UpgradeCheckResp answer(*owned);
  // An answer without an error code, or with code 0, goes on to the flag.
  if (answer.isSetErrorCode() && static_cast<int32_t>(answer.getErrorCode()) != 0) {
    log.DebugLvl(tag, 0, kNoJob,
                 "Failed to check whether upgrade needed for client. ErrorCode=%d, ErrorMsg=%s",
                 static_cast<int32_t>(answer.getErrorCode()), answer.getErrorText().c_str());
    return false;
  }
  // A missing flag is a failure, so that it is not taken for "no upgrade needed".
  if (!answer.isSetUpgradeNeeded()) {
    log.DebugLvl(tag, 0, kNoJob, "upgrade needed is not set");
    return false;
  }
  upgradeNeeded = answer.getUpgradeNeeded() != 0;
  log.Debug(tag, "%s",
            upgradeNeeded ? "Upgrade needed for the client" : "Upgrade not needed for the client");
  return true;
}

// Returns 0 in every case. When the worker cannot be made the list stays empty, and the texts come
// out as for a machine with no patch-level entries.
int fnKwGetLocalClientPatches(const char* instance, std::string& servicePack,
                              std::string& additionalUpdates) {
  NameValList list;
  KWPI_Focus::setFocus(instance);
  std::unique_ptr<CKwPatchesUpdateDBClient> worker =
      kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>();
  if (worker != nullptr) worker->GatherUpdateInfoFromRegistry_Unix(&list, nullptr, false, nullptr);

  KwSummarizePatchLevels(list, servicePack, additionalUpdates);

  // Must follow the summary, which reads the pairs through the list's pointers; the results are
  // strings of their own and outlive them.
  ReleaseNameValPairs(list);
  return 0;
}

// If no worker can be had, the call is not run and false comes back with errorText unwritten, so a
// caller should not count on a text after a failure.
bool fnKwSyncLocalCache(char* errorText, const char* instance) {
  return WithLocalCacheWorker(instance, [&](CKwPatchesUpdateDBClient& worker) {
    return worker.requestSyncUpWithMH(errorText);
  });
}

bool fnKwGetLocalCacheProp(CacheProp* properties, UpdatesAtCache* content, const char* instance) {
  return WithLocalCacheWorker(instance, [&](CKwPatchesUpdateDBClient& worker) {
    return worker.getUACacheInfo(properties, content);
  });
}

// Returns 1 on success and 0 on failure, taking one of three ways. A remote copy needs both
// installOnly flags clear and a nonzero locationType; otherwise installKind 2 installs through
// updatePatches, and any other kind goes to launchInstallUpdatesReq. With installOnly1 set,
// locationType 1 and installKind 2, the copy is passed over and updatePatches runs.
int HandleInstallUpdateReqONMH(InstallUpdatesOP* operation, unsigned long jobId) {
  if (operation == nullptr || operation->request == nullptr) return 0;
  KWSP_UARemoteUpdateReq* request = operation->request;

  std::unique_ptr<CKwPatchesUpdateDBClient> worker =
      kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>(
          KWPI_Focus::getFocus().c_str(), operation->localHostName, 1, request->clientInterfaceName,
          operation->remotePlatformType, nullptr, 0, nullptr, 0, true);
  if (!worker) return 0;
  worker->Log().DebugJob("[HandleInstallUpdateReqONMH]", static_cast<long long>(jobId),
                         "Received request to handle install update request on MH");

  if (!operation->installOnly1 && !operation->installOnly2 && request->locationType != 0) {
    if (worker->PerformRemoteCopy(request) == 0) return 0;
  } else if (operation->installKind == 2) {
    std::unique_ptr<KWSP_AutoUpdateDataReq61> record =
        kw::MakeUniqueNoThrow<KWSP_AutoUpdateDataReq61>();
    if (record == nullptr) return 0;
    worker->prepareInstallUpdatesReq(request, record.get());
    // A local installation that did not start is a failure for the caller.
    // The record holds copies of the request's texts and entries.
    int installed = worker->updatePatches(record.get(), true);
    // Runs before the result is tested, so the copies are released after a failed installation
    // too; the unique_ptr frees only the record itself.
    kwupd::ReleaseAutoUpdateRecordCopies(*record);
    if (installed == 0) return 0;
  } else {
    if (!worker->launchInstallUpdatesReq(request)) return 0;
  }
  return 1;
}

// table must have at least KW_NUM_RELEASES rows and is shared under the getMHReleaseInfoCS lock. A
// name in the first row marks it as filled, and later calls then return 1 without asking the
// Mainhost. Two callers that both find it empty each ask, and each write the rows under the lock.
int fnKwGetReleasesSupported(QU_ReleaseInfo* table) {
  const char* tag = "fnKwGetReleasesSupported";
  if (table == nullptr) return 0;
  {
    KwCriticalSectionLock lock(getMHReleaseInfoCS());
    if (!table[0].name.empty()) return 1;
  }

  EvDebug log(nullptr);
  if (!log.initialize(nullptr, kwmh::kAutoInstallLogId, 0, false, std::string())) return 0;

  UpdatePatches::ReleasesSupportedReq request;
  UpdatePatches::RegisterSubsystem();
  KWPlatformInfo platform;
  std::unique_ptr<CKwPatchesUpdateDBClient> worker = kwmh::MakeMainhostWorker(platform, false);
  if (!worker) return 0;

  // The exchange runs without the release-table lock; the lock is taken
  // only to write the rows.
  log.DebugLvl(tag, 10, kNoJob, "Sending request to get the releases supported list");
  if (!worker->SendRequestToMH(&request)) {
    log.DebugLvl(tag, 0, kNoJob, "Failed to get the releases supported");
    return 0;
  }
  log.DebugLvl(tag, 10, kNoJob, "Returned true from SendRequestToMH");
  log.DebugLvl(tag, 10, kNoJob, "Starting ReceiveResponse");
  std::unique_ptr<CNMessageBase> owned;
  if (!kwmh::ReceiveMainhostAnswer(*worker, kTagReleasesSupportedResp, log, tag, kNoJob,
                                   "Failed to receive the releases supported", owned))
    return 0;
  UpdatePatches::ReleasesSupportedResp answer(*owned);
  CNObjectList* releases = answer.isSetReleases() ? answer.getReleases() : nullptr;
  if (releases == nullptr) {
    log.DebugLvl(tag, 0, kNoJob, "Failed to get the releases supported");
    return 0;
  }

  KwCriticalSectionLock lock(getMHReleaseInfoCS());
  // Releases beyond KW_NUM_RELEASES are dropped; with fewer, the rows behind the last one keep
  // what they held. An empty list still returns 1, but leaves the first name empty, so the next
  // call asks again.
  for (size_t i = 0; i < KW_NUM_RELEASES; ++i) {
    UpdatePatches::ReleaseInfo* release = answer.getReleasesAt<UpdatePatches::ReleaseInfo>(i);
    if (release == nullptr) break;
    table[i].relId = static_cast<int32_t>(release->getReleaseId());
    table[i].name = release->getReleaseName();
  }
  return 1;
}

bool fnKwComputeOSInfo(std::string instance) {
  const char* tag = "fnKwComputeOSInfo";
  if (instance.empty()) instance = KWPI_Focus::getFocus();
  if (instance.empty()) return false;
  // The platform object made below is given no instance, unlike in WithLocalCacheWorker, so the
  // instance is chosen here alone and a refused focus must end the call before ComputeOSInfo runs.
  if (!KWPI_Focus::setFocus(instance)) return false;

  return kwmh::WithMainhostWorker(
      false, []() { return KWPlatformInfo(); },
      [&](EvDebug& log, KWPlatformInfo&, CKwPatchesUpdateDBClient& worker) {
        if (worker.ComputeOSInfo(false)) return true;
        log.Debug(tag, "Failed to set the new binary set name in the registry");
        return false;
      });
}
