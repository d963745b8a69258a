// The Windows appliance configuration turned into patch-file lists (plain
// and update-install choice), and the install client library behind the
// update-install choice.
#include "nPatchDownload/ApplianceLists.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KwPatchesCommon/KwSyncLists.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "installcommon/CPatchInstallCommon.h"
#include "nPatchDownload/XmlFileReader.h"
#include "platform/CTqFile.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwLibraryLoad.h"
#include "platform/KwMakeUnique.h"

namespace nPatchDownload {
namespace appliance {

namespace {

constexpr int kErrConfigUnreadable = static_cast<int>(0x80000010);

const char kInstallClientName[] = "KwInstallClient.dll";

typedef int (*GetWinOSVersionFn)(std::string* windowsName, std::vector<std::string>* updates);
typedef int (*GetSQLVersionFn)(std::string* sqlName, std::string* sqlVersion);

// The process-wide install client library: loaded by the first update-install
// call that needs it, kept until the process ends; a failed load leaves none.
std::mutex g_libraryMutex;
CTqLibrary* g_library = nullptr;

std::string SideText(const tRetrievalSide& side) {
  return side.version.formatted_str(VFMT_LONG);
}

// The list of a message field: null when the field is unset or its list is
// missing.
template <class Message, class Getter, class Tester>
CNObjectList* ListOf(const Message& message, Getter get, Tester isSet) {
  if (!(message.*isSet)()) return nullptr;
  return (message.*get)();
}

tRetrievalEntry& EntryOf(tApplianceFilesMap& result, const tRetrievalSide& side,
                         const std::string& key) {
  return result[side].osFiles[key];
}

// Appends a copy of file, its path put below prefix, to the pending list of
// key under side, and logs it under tag as a file of section.
void AddPendingCopy(const UpdatePatches::BinaryV11& file, const char* section,
                    const std::string& prefix, tApplianceFilesMap& result,
                    const tRetrievalSide& side, const std::string& key, EvDebug& log,
                    const char* tag) {
  UpdatePatches::BinaryV11 copy(file);
  copy.setRelativePath(prefix + "/" + file.getRelativePath());
  EntryOf(result, side, key).m_pendingFiles.push_back(copy);
  log.DebugLvl(tag, 8, "Adding %s file [%s] of checksum [%s] to the [%s] list of [%s:%s]", section,
               copy.getRelativePath().c_str(), copy.getChecksum().c_str(), key.c_str(),
               SideText(side).c_str(),
               CPatchInstallCommon::GetUpdateOSNameFromID(side.osId, false));
}

// Appends a copy of every file of the list, its path put below prefix, to the
// pending list of key under side.
bool fillFilesToList(bool listSet, CNObjectList* files, const char* section,
                     const std::string& prefix, tApplianceFilesMap& result,
                     const tRetrievalSide& side, const std::string& key, EvDebug& log) {
  const char* tag = "fillFilesToList";
  if (!listSet || files == nullptr) {
    log.DebugLvl(tag, 8, "%s section is empty", section);
    return true;
  }
  for (size_t i = 0; i < files->size(); ++i) {
    UpdatePatches::BinaryV11* file = files->at<UpdatePatches::BinaryV11>(i);
    if (file == nullptr) continue;
    AddPendingCopy(*file, section, prefix, result, side, key, log, tag);
  }
  return true;
}

// Walks the main OS sections of the configuration and their sub-OS details,
// logging (under tag) and passing over sections without a name or details;
// takeOS passes over a main OS by its name, visit gets each named detail.
template <class TakeOS, class Visit>
void ForEachOSDetail(const UpdatePatches::KWApplianceOSPatches& config, EvDebug& log,
                     const char* tag, TakeOS takeOS, Visit visit) {
  CNObjectList* oses = ListOf(config, &UpdatePatches::KWApplianceOSPatches::getOsList,
                              &UpdatePatches::KWApplianceOSPatches::isSetOsList);
  if (oses == nullptr) {
    log.Debug(tag, "Empty section in OSPatches");
    return;
  }
  for (size_t i = 0; i < oses->size(); ++i) {
    UpdatePatches::ApplianceOSInfo* os = oses->at<UpdatePatches::ApplianceOSInfo>(i);
    if (os == nullptr) continue;
    if (!os->isSetOsName()) {
      log.Debug(tag, "OS name is not set, continuing");
      continue;
    }
    const std::string name = os->getOsName();
    if (!takeOS(name)) continue;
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
      visit(name, *detail);
    }
  }
}

// The bundles of a sub-OS detail; null (logged under tag) when there are none.
CNObjectList* BundlesOf(const UpdatePatches::ApplianceOSDetails& detail, EvDebug& log,
                        const char* tag) {
  CNObjectList* bundles = ListOf(detail, &UpdatePatches::ApplianceOSDetails::getBundles,
                                 &UpdatePatches::ApplianceOSDetails::isSetBundles);
  if (bundles == nullptr) log.Debug(tag, "feature release section is not set, continuing");
  return bundles;
}

// Nothing stands at the library's path (the open of its file said so): no
// such file or folder on the way, a file where a folder should be, a link to
// nothing or a loop of links.
bool NothingAt(const CTqError& opened) {
  const int err = kwfolder::Errno(opened);
  return err == ENOENT || err == ENOTDIR || kwfolder::IsLinkLoop(opened);
}

// 0 with the library loaded; 1 when the library is not present on this host
// (nothing is required); otherwise the load error's code.
int LoadInstallClient(EvDebug& log, const char* tag) {
  std::lock_guard<std::mutex> hold(g_libraryMutex);
  if (g_library != nullptr) return 0;
  std::string why;
  const std::string path = InstallClientLibraryPath(&why);
  if (path.empty()) {
    log.Debug(tag, "Unable to load kwinstallclient with error: %s", why.c_str());
    return kErrConfigUnreadable;
  }
  // The file is opened once at the path the setting names: whether it is
  // there is told by that open, and what it opened is what is loaded, never
  // what stands at the path later.
  kwio::KwFd file;
  const CTqError opened = kwlib::OpenPath(path, file);
  if (NothingAt(opened)) {
    log.Debug(tag, "KwInstallClient is not present at [%s], OS and SQL updates are NOT required",
              path.c_str());
    return 1;
  }
  std::unique_ptr<CTqLibrary> library = kw::MakeUniqueNoThrow<CTqLibrary>(true);
  if (library == nullptr) return static_cast<int>(0x80000001);
  CTqError error = opened.IsError() ? CTqLibrary::NotLoaded(path, opened)
                                    : library->LoadOpened(file.get(), path, true);
  if (error.IsError()) {
    log.Debug(tag, "Unable to load kwinstallclient with error: %s", error.AsString().c_str());
    return error.GetErrorCode() != 0 ? error.GetErrorCode() : kErrConfigUnreadable;
  }
  // Once loaded the library stays for the life of the process.
  g_library = library.release();
  return 0;
}

void* LookUp(const char* symbol, int& code, std::string& text) {
  std::lock_guard<std::mutex> hold(g_libraryMutex);
  CTqError error;
  void* address = g_library != nullptr ? g_library->GetProcAddress(symbol, &error) : nullptr;
  code = error.IsError() ? error.GetErrorCode() : 0;
  text = error.IsError() ? error.AsString() : std::string("no address");
  return address;
}

// What the install client library says this machine has: whether OS and SQL
// updates are still wanted, the Windows name and its installed updates, the
// SQL name and version.
struct InstalledUpdates {
  bool windows = false;
  bool sql = false;
  std::string windowsName;
  std::vector<std::string> windowsUpdates;
  std::string sqlName;
  std::string sqlVersion;

  // Whether the main OS section of this name is wanted (logged under tag
  // when not).
  bool TakesOS(const std::string& name, EvDebug& log, const char* tag) const {
    if (name == "Windows" && !windows) {
      log.Debug(tag, "[%s] is skipped as WinOS update is not required", name.c_str());
      return false;
    }
    if (name == "MSSQL" && !sql) {
      log.Debug(tag, "[%s] is skipped as SQL update is not required", name.c_str());
      return false;
    }
    return true;
  }
};

// Asks the loaded install client library what this machine has, for the
// kinds of update still wanted; an answer of 1 clears the Windows kind (the
// SQL kind stays). 0 or the failure's code.
int AskInstalledUpdates(InstalledUpdates& installed, EvDebug& log, const char* tag) {
  int code = 0;
  std::string why;
  if (installed.windows) {
    auto fn = reinterpret_cast<GetWinOSVersionFn>(LookUp("GetWinOSVersion", code, why));
    if (fn == nullptr) {
      log.Debug(tag, "Unable to obtain addres of GetWinOSVersion with error: %s", why.c_str());
      return code;
    }
    const int answer = fn(&installed.windowsName, &installed.windowsUpdates);
    if (answer == 1) {
      installed.windows = false;
      log.Debug(tag, "OS update is NOT required");
    } else if (answer != 0) {
      log.Debug(tag, "Failed to get Windows OS update info");
      return answer;
    }
  }
  if (installed.sql) {
    auto fn = reinterpret_cast<GetSQLVersionFn>(LookUp("GetSQLVersion", code, why));
    if (fn == nullptr) {
      log.Debug(tag, "Unable to obtain addres of GetSQLVersion with error: %s", why.c_str());
      return code;
    }
    const int answer = fn(&installed.sqlName, &installed.sqlVersion);
    if (answer == 1) {
      log.Debug(tag, "SQL update is NOT required");
    } else if (answer != 0) {
      log.Debug(tag, "Failed to get SQL update info");
      return answer;
    }
  }
  return 0;
}

// Whether the patch of a main OS section is already on this machine: a
// Windows update it lists, or an SQL version at or below its own.
bool IsPatchInstalled(const InstalledUpdates& installed, const std::string& name,
                      const std::string& patch) {
  if (name == "Windows")
    return std::find(installed.windowsUpdates.begin(), installed.windowsUpdates.end(), patch) !=
           installed.windowsUpdates.end();
  if (name == "MSSQL") return compareSQLVersion(patch, installed.sqlVersion) <= 0;
  return false;
}

// Lists, for the sub-OS of a detail that is this machine's, every patch of
// its bundles that the machine does not have yet.
void AddMissingPatchesOfDetail(const InstalledUpdates& installed, const std::string& name,
                               const UpdatePatches::ApplianceOSDetails& detail,
                               const tRetrievalSide& side, tApplianceFilesMap& result, EvDebug& log,
                               const char* tag) {
  const std::string subOS = detail.getOsName();
  if (name == "Windows" && subOS != installed.windowsName) {
    log.Debug(tag, "Windows SubOS name [%s] doesn't match client OS [%s], continuing",
              subOS.c_str(), installed.windowsName.c_str());
    return;
  }
  if (name == "MSSQL" && subOS != installed.sqlName) {
    log.Debug(tag, "SQL SubOS name [%s] doesn't match client SQL [%s], continuing", subOS.c_str(),
              installed.sqlName.c_str());
    return;
  }
  CNObjectList* bundles = BundlesOf(detail, log, tag);
  if (bundles == nullptr) return;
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
      if (!file->isSetName()) {
        log.Debug(tag, "Patch name is not set, continuing");
        continue;
      }
      if (IsPatchInstalled(installed, name, file->getName())) continue;
      AddPendingCopy(*file, "j.getName()", kApplianceFolderName, result, side, subOS, log, tag);
    }
  }
}

}  // namespace

std::string InstallClientLibraryPath(std::string* why) {
  KWPlatformInfo info;
  std::string path;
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
  return home + "/Base/" + kInstallClientName;
}

int getApplianceOSIdByName(const std::string& name) {
  return strcasecmp(name.c_str(), "rhel-7.3") == 0 ? 16 : 0;
}

namespace {

// The one body of both forms of getPatchFilesList, after the load of the
// configuration (loaded: whether it went; its failure already said).
int PatchFilesListOf(bool loaded, const UpdatePatches::KWApplianceOSPatches& config,
                     const std::string& configPath, const std::set<std::string>& windowsNames,
                     const std::set<std::string>& sqlVersions, tApplianceFilesMap& result,
                     const FullVersion& version, EvDebug& log, bool updateInstall) {
  if (!loaded) {
    log.Debug("getPatchFilesList", "Failed to load appliance config file [%s]", configPath.c_str());
    return kErrConfigUnreadable;
  }
  if (updateInstall)
    return getPatchFilesListBasedOnOSUpdInstall(configPath, windowsNames, sqlVersions, result,
                                                config, version, log);
  return getPatchFilesListBasedOnOS(configPath, windowsNames, sqlVersions, result, config, version,
                                    log);
}

}  // namespace

int getPatchFilesList(const std::string& configPath, const std::set<std::string>& windowsNames,
                      const std::set<std::string>& sqlVersions, tApplianceFilesMap& result,
                      const FullVersion& version, EvDebug& log, bool updateInstall) {
  UpdatePatches::KWApplianceOSPatches config;
  const bool loaded = loadXMLFromFile(configPath, config, log);
  return PatchFilesListOf(loaded, config, configPath, windowsNames, sqlVersions, result, version,
                          log, updateInstall);
}

int getPatchFilesList(const kwfolder::Folder& folder, const std::string& name,
                      const std::string& configPath, const std::set<std::string>& windowsNames,
                      const std::set<std::string>& sqlVersions, tApplianceFilesMap& result,
                      const FullVersion& version, EvDebug& log, bool updateInstall) {
  UpdatePatches::KWApplianceOSPatches config;
  const bool loaded = loadXMLFromFolder(CTqError(), folder, name, configPath, config, log);
  return PatchFilesListOf(loaded, config, configPath, windowsNames, sqlVersions, result, version,
                          log, updateInstall);
}

int getPatchFilesListBasedOnOS(const std::string&, const std::set<std::string>& windowsNames,
                               const std::set<std::string>& sqlVersions, tApplianceFilesMap& result,
                               const UpdatePatches::KWApplianceOSPatches& config,
                               const FullVersion& version, EvDebug& log) {
  const char* tag = "getPatchFilesListBasedOnOS";
  const tRetrievalSide side(kWindowsApplianceOSId, version);
  ForEachOSDetail(
      config, log, tag, [](const std::string&) { return true; },
      [&](const std::string& name, const UpdatePatches::ApplianceOSDetails& detail) {
        CNObjectList* bundles = BundlesOf(detail, log, tag);
        if (bundles == nullptr) return;
        const std::set<std::string>& installed =
            strcasecmp(name.c_str(), "Windows") == 0 ? windowsNames : sqlVersions;
        const std::string subOS = detail.getOsName();
        if (installed.count(subOS) == 0) {
          log.Debug(tag, "SubOS [%s] is not installed in current Dunmere, skipping it",
                    subOS.c_str());
          return;
        }
        for (size_t b = 0; b < bundles->size(); ++b) {
          UpdatePatches::ApplianceUpdateBundle* bundle =
              bundles->at<UpdatePatches::ApplianceUpdateBundle>(b);
          if (bundle == nullptr) continue;
          fillFilesToList(bundle->isSetFiles(), bundle->getFiles(), "patchFile",
                          kApplianceFolderName, result, side, subOS, log);
        }
      });
  return 0;
}

int getPatchFilesListBasedOnOSUpdInstall(const std::string&,
                                         const std::set<std::string>& windowsNames,
                                         const std::set<std::string>& sqlVersions,
                                         tApplianceFilesMap& result,
                                         const UpdatePatches::KWApplianceOSPatches& config,
                                         const FullVersion& version, EvDebug& log) {
  const char* tag = "getPatchFilesListBasedOnOSUpdInstall";
  InstalledUpdates installed;
  installed.windows = !windowsNames.empty();
  installed.sql = !sqlVersions.empty();
  if (!installed.windows && !installed.sql) {
    log.Debug(tag, "Install option is not enabled for SQL & Win OS.");
    return 0;
  }
  const int loaded = LoadInstallClient(log, tag);
  if (loaded == 1) {
    // A Windows library that this host does not have: nothing is required.
    log.Debug(tag, "No need to get installed update info of SQL & Win OS.");
    return 0;
  }
  if (loaded != 0) return loaded;
  log.Debug(tag, "KwInstallClient is loaded");
  const int asked = AskInstalledUpdates(installed, log, tag);
  if (asked != 0) return asked;
  if (!installed.windows && !installed.sql) {
    log.Debug(tag, "No need to get installed update info of SQL & Win OS.");
    return 0;
  }
  const tRetrievalSide side(kWindowsApplianceOSId, version);
  ForEachOSDetail(
      config, log, tag, [&](const std::string& name) { return installed.TakesOS(name, log, tag); },
      [&](const std::string& name, const UpdatePatches::ApplianceOSDetails& detail) {
        AddMissingPatchesOfDetail(installed, name, detail, side, result, log, tag);
      });
  return 0;
}

}  // namespace appliance
}  // namespace nPatchDownload

// The cache comparison's reader of the Windows appliance configuration: the
// plain list as files relative to the cache root with their checksum texts.
int GetWindowsAppliancePatchFiles(const kwfolder::Folder& folder, const std::string& name,
                                  const std::string& configPath,
                                  const std::set<std::string>& windowsNames,
                                  const std::set<std::string>& sqlNames, FullVersion& version,
                                  std::vector<UpdatePatches::File>& files, EvDebug& log) {
  const char* tag = "ExtractWinOSApplPatchesFromCache";
  nPatchDownload::tApplianceFilesMap listed;
  const int rc = nPatchDownload::appliance::getPatchFilesList(
      folder, name, configPath, windowsNames, sqlNames, listed, version, log, false);
  if (rc != 0) return rc;
  for (const auto& side : listed) {
    log.Debug(tag, "Now adding all appliance files for Side [%s:%s]",
              side.first.version.formatted_str(VFMT_TOKEN).c_str(),
              nPatchDownload::CPatchInstallCommon::GetUpdateOSNameFromID(side.first.osId, false));
    for (const auto& os : side.second.osFiles)
      for (const UpdatePatches::BinaryV11& file : os.second.m_pendingFiles)
        files.push_back(kwcache::MakeFile(file.getRelativePath(), file.getChecksum()));
  }
  return 0;
}
