// The Windows appliance configuration turned into patch-file lists (plain
// and update-install choice), and the install client library behind the
// update-install choice.
#include "KwPatchesCommon/nPatchDownload/ApplianceLists.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "KwPatchesCommon/KwSyncLists.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "installcommon/CPatchInstallCommon.h"
#include "KwPatchesCommon/nPatchDownload/loadXMLFromFile.h"
#include "platform/CTqFile.h"
#include "platform/KWPlatformInfo.h"

namespace nPatchDownload {
namespace appliance {

namespace {

// Stands for three failures: an appliance configuration that does not load, a library path that
// cannot be worked out, and a load error that carries no code of its own. As an int it is
// negative, so it cannot be mistaken for the 1 that LoadInstallClient uses for an absent library.
constexpr int kErrConfigUnreadable = static_cast<int>(0x80000010);

// Appended to the install home only when no library path is configured.
const char kInstallClientName[] = "KwInstallClient.dll";

// The shapes of the two library functions called below. LookUp hands back an untyped address that
// is cast to these, so nothing checks them against the library: a changed parameter list must be
// changed on both sides. The std::string and std::vector arguments also need both sides to share
// one C++ runtime layout.
typedef int (*GetWinOSVersionFn)(std::string* windowsName, std::vector<std::string>* updates);
typedef int (*GetSQLVersionFn)(std::string* sqlName, std::string* sqlVersion);

// The process-wide install client library: loaded by the first update-install
// call that needs it, kept until the process ends; a failed load leaves none.
std::mutex g_libraryMutex;
// Read and written only under g_libraryMutex, and set only after Load succeeded, so a non-null
// value means a usable library.
CTqLibrary* g_library = nullptr;

std::string SideText(const tRetrievalSide& side) {
  return side.version.formatted_str(VFMT_LONG);
}

// The list of a message field: null when the field is unset or its list is
// missing.
template <class Message, class Getter, class Tester>
CNObjectList* ListOf(const Message& message, Getter get, Tester isSet) {
  // The field is tested before its getter is called, which leaves callers a single null check for
  // both cases.
  if (!(message.*isSet)()) return nullptr;
  return (message.*get)();
}

tRetrievalEntry& EntryOf(tApplianceFilesMap& result, const tRetrievalSide& side,
                         const std::string& key) {
  // Both subscripts create an entry when the key is new. Callers therefore come here only with a
  // file in hand; a name without files gets no empty entry in the result.
  return result[side].osFiles[key];
}

// Appends a copy of every file of the list, its path put below prefix, to the
// pending list of key under side.
bool fillFilesToList(bool listSet, CNObjectList* files, const char* section,
                     const std::string& prefix, tApplianceFilesMap& result,
                     const tRetrievalSide& side, const std::string& key, EvDebug& log) {
  const char* tag = "fillFilesToList";
  // A bundle without files is an ordinary case and not a failure, so the answer is true here as
  // well.
  if (!listSet || files == nullptr) {
    log.DebugLvl(tag, 8, "%s section is empty", section);
    return true;
  }
  for (size_t i = 0; i < files->size(); ++i) {
    UpdatePatches::BinaryV11* file = files->at<UpdatePatches::BinaryV11>(i);
    if (file == nullptr) continue;
    // The prefix goes on a copy, so the configuration message keeps the path it was loaded with
    // and can be walked again without prefixes piling up. A file "a/b.msu" is listed as the prefix
    // followed by "/a/b.msu".
    UpdatePatches::BinaryV11 copy(*file);
    copy.setRelativePath(prefix + "/" + file->getRelativePath());
    EntryOf(result, side, key).m_pendingFiles.push_back(copy);
    log.DebugLvl(tag, 8, "Adding %s file [%s] of checksum [%s] to the [%s] list of [%s:%s]",
                 section, copy.getRelativePath().c_str(), copy.getChecksum().c_str(), key.c_str(),
                 SideText(side).c_str(),
                 CPatchInstallCommon::GetUpdateOSNameFromID(side.osId, false));
  }
  return true;
}

// Asks for existence alone: a directory passes as well, and whether the file can really be loaded
// is left to Load.
bool FileExists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// 0 with the library loaded; 1 when the library is not present on this host
// (nothing is required); otherwise the load error's code.
int LoadInstallClient(EvDebug& log, const char* tag) {
  // Held through the whole load, so two first callers cannot both load the library; the second
  // finds it set and returns 0. LookUp takes the same mutex, which is not recursive, so it may
  // only be called after this function has returned.
  std::lock_guard<std::mutex> hold(g_libraryMutex);
  if (g_library != nullptr) return 0;
  std::string why;
  const std::string path = InstallClientLibraryPath(&why);
  // Not knowing where the library should be is an error, unlike knowing the place and finding no
  // file there, which gives 1 below.
  if (path.empty()) {
    log.Debug(tag, "Unable to load kwinstallclient with error: %s", why.c_str());
    return kErrConfigUnreadable;
  }
  if (!FileExists(path)) {
    log.Debug(tag, "KwInstallClient is not present at [%s], OS and SQL updates are NOT required",
              path.c_str());
    return 1;
  }
  // The nothrow form is what makes the null test below meaningful; plain new would throw instead.
  CTqLibrary* library = new (std::nothrow) CTqLibrary(true);
  if (library == nullptr) return static_cast<int>(0x80000001);
  CTqError error = library->Load(path.c_str(), true);
  if (error.IsError()) {
    log.Debug(tag, "Unable to load kwinstallclient with error: %s", error.AsString().c_str());
    // g_library is still null at this point, so the next update-install call tries the load
    // afresh.
    delete library;
    // An error whose code is 0 would read as "loaded" to the caller, so it is replaced by a code
    // that is not 0.
    return error.GetErrorCode() != 0 ? error.GetErrorCode() : kErrConfigUnreadable;
  }
  g_library = library;
  return 0;
}

// Finds a function of the loaded library under the library lock. Both code and text are
// overwritten on each call, and text is filled even when the lookup succeeds, so the returned
// address is what tells success from failure.
void* LookUp(const char* symbol, int& code, std::string& text) {
  std::lock_guard<std::mutex> hold(g_libraryMutex);
  CTqError error;
  void* address = g_library != nullptr ? g_library->GetProcAddress(symbol, &error) : nullptr;
  code = error.IsError() ? error.GetErrorCode() : 0;
  text = error.IsError() ? error.AsString() : std::string("no address");
  return address;
}

}  // namespace

// Picks the configured path first and the install home second; an empty return means neither gave
// an absolute path, with the reason in why when the caller passed one. Whether the file exists is
// not checked here but in LoadInstallClient.
std::string InstallClientLibraryPath(std::string* why) {
  KWPlatformInfo info;
  std::string path;
  // An empty setting counts as not set and falls through to the install home. A relative one is
  // refused outright, without that fallback, since it would depend on the current directory of the
  // process.
  if (info.getString("UpdateFlags", "sInstallClientLibrary", &path) && !path.empty()) {
    if (path[0] != '/') {
      if (why) *why = "the configured library path [" + path + "] is not absolute";
      return std::string();
    }
    return path;
  }
  std::string home;
  if (!info.getString("Base", "dBASEHOME", &home) || home.empty() || home[0] != '/') {
    if (why) *why = "the install home is not known";
    return std::string();
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // Trailing slashes are gone by now, so a home of "/opt/base//" gives
  // "/opt/base/Base/KwInstallClient.dll".
  return home + "/Base/" + kInstallClientName;
}

// Case is ignored, so "RHEL-7.3" also gives 16; any other name gives 0.
int getApplianceOSIdByName(const std::string& name) {
  return strcasecmp(name.c_str(), "rhel-7.3") == 0 ? 16 : 0;
}

// Loads the configuration once and hands it to one of the two choices. Files are added to result,
// which is not cleared first, so a caller that wants only this configuration's files passes an
// empty map.
int getPatchFilesList(const std::string& configPath, const std::set<std::string>& windowsNames,
                      const std::set<std::string>& sqlVersions, tApplianceFilesMap& result,
                      const FullVersion& version, EvDebug& log, bool updateInstall) {
  UpdatePatches::KWApplianceOSPatches config;
  if (!loadXMLFromFile(configPath, config, log)) {
    log.Debug("getPatchFilesList", "Failed to load appliance config file [%s]", configPath.c_str());
    return kErrConfigUnreadable;
  }
  if (updateInstall)
    return getPatchFilesListBasedOnOSUpdInstall(configPath, windowsNames, sqlVersions, result,
                                                config, version, log);
  return getPatchFilesListBasedOnOS(configPath, windowsNames, sqlVersions, result, config, version,
                                    log);
}

// The plain choice: lists each file of every sub-OS whose name is in the matching installed set,
// whether or not the update is already installed. Missing sections are logged and passed over, so
// the answer is 0 on every path. A file named in two bundles is listed twice.
int getPatchFilesListBasedOnOS(const std::string&, const std::set<std::string>& windowsNames,
                               const std::set<std::string>& sqlVersions, tApplianceFilesMap& result,
                               const UpdatePatches::KWApplianceOSPatches& config,
                               const FullVersion& version, EvDebug& log) {
  const char* tag = "getPatchFilesListBasedOnOS";
  CNObjectList* oses = ListOf(config, &UpdatePatches::KWApplianceOSPatches::getOsList,
                              &UpdatePatches::KWApplianceOSPatches::isSetOsList);
  if (oses == nullptr) {
    log.Debug(tag, "Empty section in OSPatches");
    return 0;
  }
  // All files go under this one side, the Windows appliance id with the caller's version; below it
  // only the sub-OS name keeps the lists apart.
  const tRetrievalSide side(kWindowsApplianceOSId, version);
  for (size_t i = 0; i < oses->size(); ++i) {
    UpdatePatches::ApplianceOSInfo* os = oses->at<UpdatePatches::ApplianceOSInfo>(i);
    if (os == nullptr) continue;
    if (!os->isSetOsName()) {
      log.Debug(tag, "OS name is not set, continuing");
      continue;
    }
    CNObjectList* details = ListOf(*os, &UpdatePatches::ApplianceOSInfo::getOsDetails,
                                   &UpdatePatches::ApplianceOSInfo::isSetOsDetails);
    if (details == nullptr) {
      log.Debug(tag, "Empty subOS section, continuing");
      continue;
    }
    const std::string name = os->getOsName();
    log.DebugLvl(tag, 8, "Checking [%s] section", name.c_str());
    // Only a section named "Windows", in any case, is checked against the Windows names. Every
    // other section, whatever its name, is checked against the SQL set.
    const std::set<std::string>& installed =
        strcasecmp(name.c_str(), "Windows") == 0 ? windowsNames : sqlVersions;
    for (size_t d = 0; d < details->size(); ++d) {
      UpdatePatches::ApplianceOSDetails* detail = details->at<UpdatePatches::ApplianceOSDetails>(d);
      if (detail == nullptr) continue;
      if (!detail->isSetOsName()) {
        log.Debug(tag, "SubOS name is not set, continuing");
        continue;
      }
      CNObjectList* bundles = ListOf(*detail, &UpdatePatches::ApplianceOSDetails::getBundles,
                                     &UpdatePatches::ApplianceOSDetails::isSetBundles);
      if (bundles == nullptr) {
        log.Debug(tag, "feature release section is not set, continuing");
        continue;
      }
      const std::string subOS = detail->getOsName();
      // This match is exact, unlike that of the section name: a sub-OS that differs from the
      // installed name in case alone is skipped.
      if (installed.count(subOS) == 0) {
        log.Debug(tag, "SubOS [%s] is not installed in current Dunmere, skipping it",
                  subOS.c_str());
        continue;
      }
      for (size_t b = 0; b < bundles->size(); ++b) {
        UpdatePatches::ApplianceUpdateBundle* bundle =
            bundles->at<UpdatePatches::ApplianceUpdateBundle>(b);
        if (bundle == nullptr) continue;
        fillFilesToList(bundle->isSetFiles(), bundle->getFiles(), "patchFile", kApplianceFolderName,
                        result, side, subOS, log);
      }
    }
  }
  return 0;
}

// The update-install choice: asks the install client what the host runs and lists only what is not
// installed yet. The two name sets matter here only by being empty or not; the names compared come
// from the library. All queries come before the walk over the configuration, so an error return
// leaves result untouched.
int getPatchFilesListBasedOnOSUpdInstall(const std::string&,
                                         const std::set<std::string>& windowsNames,
                                         const std::set<std::string>& sqlVersions,
                                         tApplianceFilesMap& result,
                                         const UpdatePatches::KWApplianceOSPatches& config,
                                         const FullVersion& version, EvDebug& log) {
  const char* tag = "getPatchFilesListBasedOnOSUpdInstall";
  bool windows = !windowsNames.empty();
  bool sql = !sqlVersions.empty();
  if (!windows && !sql) {
    log.Debug(tag, "Install option is not enabled for SQL & Win OS.");
    return 0;
  }
  const int loaded = LoadInstallClient(log, tag);
  // The value 1 is tested before the general error check, which would otherwise return it to the
  // caller as a failure.
  if (loaded == 1) {
    // A Windows library that this host does not have: nothing is required.
    log.Debug(tag, "No need to get installed update info of SQL & Win OS.");
    return 0;
  }
  if (loaded != 0) return loaded;
  log.Debug(tag, "KwInstallClient is loaded");

  std::string windowsName;
  std::vector<std::string> installedUpdates;
  std::string sqlName;
  std::string sqlVersion;
  int code = 0;
  std::string why;
  if (windows) {
    auto fn = reinterpret_cast<GetWinOSVersionFn>(LookUp("GetWinOSVersion", code, why));
    if (fn == nullptr) {
      log.Debug(tag, "Unable to obtain addres of GetWinOSVersion with error: %s", why.c_str());
      return code;
    }
    const int answer = fn(&windowsName, &installedUpdates);
    // With the flag cleared, the walk below skips the whole Windows section, so windowsName and
    // installedUpdates are not consulted after this answer.
    if (answer == 1) {
      windows = false;
      log.Debug(tag, "OS update is NOT required");
    } else if (answer != 0) {
      log.Debug(tag, "Failed to get Windows OS update info");
      return answer;
    }
  }
  if (sql) {
    auto fn = reinterpret_cast<GetSQLVersionFn>(LookUp("GetSQLVersion", code, why));
    if (fn == nullptr) {
      log.Debug(tag, "Unable to obtain addres of GetSQLVersion with error: %s", why.c_str());
      return code;
    }
    const int answer = fn(&sqlName, &sqlVersion);
    if (answer == 1) {
      log.Debug(tag, "SQL update is NOT required");
    } else if (answer != 0) {
      log.Debug(tag, "Failed to get SQL update info");
      return answer;
    }
  }
  if (!windows && !sql) {
    log.Debug(tag, "No need to get installed update info of SQL & Win OS.");
    return 0;
  }
  CNObjectList* oses = ListOf(config, &UpdatePatches::KWApplianceOSPatches::getOsList,
                              &UpdatePatches::KWApplianceOSPatches::isSetOsList);
  if (oses == nullptr) {
    log.Debug(tag, "Empty section in OSPatches");
    return 0;
  }
  const tRetrievalSide side(kWindowsApplianceOSId, version);
  // Looked up once, ahead of the loops, because it only serves the log line of each added file.
  const char* osName = CPatchInstallCommon::GetUpdateOSNameFromID(side.osId, false);
  for (size_t i = 0; i < oses->size(); ++i) {
    UpdatePatches::ApplianceOSInfo* os = oses->at<UpdatePatches::ApplianceOSInfo>(i);
    if (os == nullptr) continue;
    if (!os->isSetOsName()) {
      log.Debug(tag, "OS name is not set, continuing");
      continue;
    }
    const std::string name = os->getOsName();
    const bool isWindows = name == "Windows";
    const bool isSQL = name == "MSSQL";
    if (isWindows && !windows) {
      log.Debug(tag, "[%s] is skipped as WinOS update is not required", name.c_str());
      continue;
    }
    if (isSQL && !sql) {
      log.Debug(tag, "[%s] is skipped as SQL update is not required", name.c_str());
      continue;
    }
    CNObjectList* details = ListOf(*os, &UpdatePatches::ApplianceOSInfo::getOsDetails,
                                   &UpdatePatches::ApplianceOSInfo::isSetOsDetails);
    if (details == nullptr) {
      log.Debug(tag, "Empty subOS section, continuing");
      continue;
    }
    log.DebugLvl(tag, 8, "Checking [%s] section", name.c_str());
    for (size_t d = 0; d < details->size(); ++d) {
      UpdatePatches::ApplianceOSDetails* detail = details->at<UpdatePatches::ApplianceOSDetails>(d);
      if (detail == nullptr) continue;
      if (!detail->isSetOsName()) {
        log.Debug(tag, "SubOS name is not set, continuing");
        continue;
      }
      const std::string subOS = detail->getOsName();
      // Past the skip above, a Windows section means that the library has answered 0, so the name
      // it gave decides which single sub-OS is taken.
      if (isWindows && subOS != windowsName) {
        log.Debug(tag, "Windows SubOS name [%s] doesn't match client OS [%s], continuing",
                  subOS.c_str(), windowsName.c_str());
        continue;
      }
      if (isSQL && subOS != sqlName) {
        log.Debug(tag, "SQL SubOS name [%s] doesn't match client SQL [%s], continuing",
                  subOS.c_str(), sqlName.c_str());
        continue;
      }
      CNObjectList* bundles = ListOf(*detail, &UpdatePatches::ApplianceOSDetails::getBundles,
                                     &UpdatePatches::ApplianceOSDetails::isSetBundles);
      if (bundles == nullptr) {
        log.Debug(tag, "feature release section is not set, continuing");
        continue;
      }
      for (size_t b = 0; b < bundles->size(); ++b) {
        UpdatePatches::ApplianceUpdateBundle* bundle =
            bundles->at<UpdatePatches::ApplianceUpdateBundle>(b);
        if (bundle == nullptr) continue;
        CNObjectList* files = bundle->isSetFiles() ? bundle->getFiles() : nullptr;
        if (files == nullptr) {
          log.Debug(tag, "patch file list under [%s] is not set, continuing", subOS.c_str());
          continue;
        }
        for (size_t f = 0; f < files->size(); ++f) {
          UpdatePatches::BinaryV11* file = files->at<UpdatePatches::BinaryV11>(f);
          if (file == nullptr) continue;
          // The name is what decides below whether the patch is installed, so a file without one
          // cannot be judged and is left out. The plain choice has no such test.
          if (!file->isSetName()) {
            log.Debug(tag, "Patch name is not set, continuing");
            continue;
          }
          const std::string patch = file->getName();
          // For Windows a patch is installed when its name is among the reported updates: with KB1
          // and KB2 reported, KB1 is skipped and KB3 is listed. For SQL the patch name is itself
          // compared as a version with the reported one, and a result of 0 or below counts as
          // installed.
          bool installed = false;
          if (isWindows)
            installed = std::find(installedUpdates.begin(), installedUpdates.end(), patch) !=
                        installedUpdates.end();
          else if (isSQL)
            installed = compareSQLVersion(patch, sqlVersion) <= 0;
          if (installed) continue;
          UpdatePatches::BinaryV11 copy(*file);
          copy.setRelativePath(std::string(kApplianceFolderName) + "/" + file->getRelativePath());
          // Reached only for a file that is still needed, so a sub-OS with all its patches
          // installed gets no entry in the result.
          EntryOf(result, side, subOS).m_pendingFiles.push_back(copy);
          log.DebugLvl(tag, 8,
                       "Adding j.getName() file [%s] of checksum [%s] to the [%s] list of [%s:%s]",
                       copy.getRelativePath().c_str(), copy.getChecksum().c_str(), subOS.c_str(),
                       SideText(side).c_str(), osName);
        }
      }
    }
  }
  return 0;
}

}  // namespace appliance
}  // namespace nPatchDownload

// The cache comparison's reader of the Windows appliance configuration: the
// plain list as files relative to the cache root with their checksum texts.
int GetWindowsAppliancePatchFiles(const std::string& configPath,
                                  const std::set<std::string>& windowsNames,
                                  const std::set<std::string>& sqlNames, FullVersion& version,
                                  std::vector<UpdatePatches::File>& files, EvDebug& log) {
  const char* tag = "ExtractWinOSApplPatchesFromCache";
  // The lists are gathered in a local map first, so files gains nothing when the configuration
  // cannot be read.
  nPatchDownload::tApplianceFilesMap listed;
  // The final false selects the plain choice: the install client is not loaded, and the comparison
  // covers the files of all installed names, including updates this host already has.
  const int rc = nPatchDownload::appliance::getPatchFilesList(configPath, windowsNames, sqlNames,
                                                              listed, version, log, false);
  if (rc != 0) return rc;
  for (const auto& side : listed) {
    log.Debug(tag, "Now adding all appliance files for Side [%s:%s]",
              side.first.version.formatted_str(VFMT_TOKEN).c_str(),
              nPatchDownload::CPatchInstallCommon::GetUpdateOSNameFromID(side.first.osId, false));
    // The paths already carry the appliance folder put in front by fillFilesToList, so they are
    // taken over unchanged. Entries are appended behind what files held before, and duplicates are
    // not removed here.
    for (const auto& os : side.second.osFiles)
      for (const UpdatePatches::BinaryV11& file : os.second.m_pendingFiles)
        files.push_back(kwcache::MakeFile(file.getRelativePath(), file.getChecksum()));
  }
  return 0;
}
