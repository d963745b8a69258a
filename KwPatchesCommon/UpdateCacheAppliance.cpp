// Appliance OS-patch files in the cache: per appliance main OS kind, the
// patch files that the appliance configurations name and the cache holds,
// with their checksum texts (the decimal CRC-32 form for every file), named
// relative to the cache root beginning with "KWAppliance".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "installcommon/CPatchDebug.h"
#include "installcommon/CacheFolder.h"
#include "installcommon/CPatchInstallCommon.h"
#include "common/KwFileUtils.h"
#include "common/KwStringUtils.h"
#include "platform/CTqFile.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/XMLEncoder.h"

namespace {

const char kUnixConfig[] = "KWApplianceConfig_Unix.xml";
const char kWindowsConfig[] = "KWApplianceConfig_Windows.xml";
const char kMiniPrefix[] = "KWApplianceMiniConfig_";

// The appliance folder a listing works in: the folder held (reached: how its
// reach went; a failed reach is every look below it failing as that reach
// failed) and the text it was named by, for the lines and the cache names.
// Every look, read, listing and checksum below it starts from that handle.
struct Appliance {
  const CTqError& reached;
  const kwfolder::Folder& folder;
  const std::string& text;
};

// What stands at name (one or more components) below the appliance folder,
// looked at as a stat by path looks (a link inside the folder's root
// followed, one leading out refused): success, or why not.
CTqError LookBelow(const Appliance& at, const std::string& name) {
  if (at.reached.IsError()) return at.reached;
  kwfolder::Folder holder;
  std::string last;
  struct stat st;
  CTqError looked = at.folder.Child(name, kwfolder::kParent, holder, &last);
  if (looked.IsSuccess()) looked = LookFollowing(holder, last, st);
  return looked;
}

// Whether the entry name of the appliance folder is the mini configuration
// with prefix and suffix; false, with stop set, when the entry cannot be
// examined. A link leading out of the folder's root is said with its line
// and judged by its name alone: one taken is refused again, aloud, where it
// is read.
bool IsMiniConfig(const Appliance& at, const std::string& name, const std::string& prefix,
                  const std::string& suffix, EvDebug& log, bool& stop) {
  const char* tag = "retrieveMiniConfigFile";
  const std::string path = at.text + "/" + name;
  // Only looked at here, a link followed as stat follows it: the
  // configuration found is read later below the same folder.
  struct stat st;
  const CTqError looked = LookFollowing(at.folder, name, st);
  const bool refused = IsRefusedLink(looked);
  if (refused) log.DebugLvl(tag, 0, "%s", looked.AsString().c_str());
  if (looked.IsError() && !refused) {
    log.DebugLvl(tag, 1, "Cannot stat on [%s] with error [%s], continuing", path.c_str(),
                 strerror(kwfolder::Errno(looked)));
    stop = true;
    return false;
  }
  if (!refused && !S_ISREG(st.st_mode)) return false;
  if (name.size() <= prefix.size() + suffix.size() || !EndsWith(name, suffix.c_str(), false)) {
    log.DebugLvl(tag, 2, "Skipping file [%s]", name.c_str());
    return false;
  }
  return name.compare(0, prefix.size(), prefix) == 0;
}

// The UNIX configuration and its repository archive: their names below the
// appliance folder (what is opened) and their paths (for the lines and the
// cache names).
struct UnixPair {
  std::string configName, archiveName;
  std::string configPath, archivePath;
};

// The mini configuration prepared for one remote cache, and its archive: the
// first match in listing order. A listing that cannot be read further ends
// the search.
bool retrieveMiniConfigFile(const Appliance& at, const std::string& remoteName, UnixPair& pair,
                            EvDebug& log) {
  const char* tag = "retrieveMiniConfigFile";
  const std::string prefix = std::string(kMiniPrefix) + remoteName + "_-_";
  const std::string suffix = ".xml";
  log.DebugLvl(tag, 8, "Browsing folder [%s]", at.text.c_str());
  std::vector<std::string> names;
  CTqError error = at.reached;
  if (error.IsSuccess()) error = at.folder.List(names);
  if (error.IsError() && names.empty()) {
    log.DebugLvl(tag, 1, "Cannot open folder [%s] with error [%s], continuing", at.text.c_str(),
                 error.AsString().c_str());
    return false;
  }
  bool stop = false;
  for (const std::string& name : names) {
    if (!IsMiniConfig(at, name, prefix, suffix, log, stop)) {
      if (stop) return false;
      continue;
    }
    const std::string path = at.text + "/" + name;
    log.DebugLvl(tag, 1, "Found mini config file [%s], try retrieving the repodata", path.c_str());
    const std::string repodata =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    log.DebugLvl(tag, 1, "Repodata string is [%s] for Remote Cache [%s]", repodata.c_str(),
                 remoteName.c_str());
    pair.configName = name;
    pair.archiveName = "Unix/" + repodata + ".tar";
    pair.configPath = path;
    pair.archivePath = at.text + "/" + pair.archiveName;
    UnixPath(pair.configPath);
    UnixPath(pair.archivePath);
    return true;
  }
  if (error.IsError())
    log.DebugLvl(tag, 1, "Cannot get entry on [%s] with error [%s], continuing", at.text.c_str(),
                 error.AsString().c_str());
  return false;
}

// "KWAppliance" + the path after the appliance folder, in Windows form.
bool CacheRelativeName(const std::string& folder, const std::string& path, std::string& name) {
  const size_t at = path.find(folder);
  if (at == std::string::npos) return false;
  name = "KWAppliance" + path.substr(at + folder.size());
  WinPath(name);
  return true;
}

// The decimal standard CRC-32 of the file name below the appliance folder,
// opened there.
bool StandardCrcText(const Appliance& at, const std::string& name, std::string& text) {
  nPatchDownload::CPatchDebug events;
  unsigned long crc = 0;
  if (nPatchDownload::CalculateCRCBelow(true, at.folder, name, crc, events) != 0) return false;
  text = std::to_string(static_cast<unsigned long long>(crc));
  return true;
}

const char kUnixTag[] = "[ExtractUnixOSApplPatchesFromCache]";

// True when nothing is at name below the appliance folder (path names it);
// then logs text (which takes the path) at level. A link leading out of the
// folder's root (at name, or the folder itself) stands there: the step that
// opens it fails, its line naming the refusal.
bool IsMissing(const Appliance& at, const std::string& name, const std::string& path, EvDebug& log,
               const char* tag, int level, const char* text) {
  const CTqError looked = LookBelow(at, name);
  if (looked.IsSuccess() || IsRefusedLink(looked)) return false;
  log.DebugLvl(tag, level, text, path.c_str());
  return true;
}

// The UNIX configuration and its repository archive: those of the mini
// configuration prepared for the remote cache, else the shared ones.
void LocateUnixConfig(const Appliance& at, const std::string& remoteName, UnixPair& pair,
                      EvDebug& log) {
  pair.configName = kUnixConfig;
  pair.archiveName = "Unix/repodata.tar";
  pair.configPath = at.text + "/" + kUnixConfig;
  pair.archivePath = at.text + "/Unix/repodata.tar";
  UnixPath(pair.configPath);
  UnixPath(pair.archivePath);
  if (retrieveMiniConfigFile(at, remoteName, pair, log))
    log.DebugLvl(kUnixTag, 1,
                 "Found mini config file path [%s] and repodata path [%s] for Remote Cache [%s]",
                 pair.configPath.c_str(), pair.archivePath.c_str(), remoteName.c_str());
  else
    log.DebugLvl(kUnixTag, 1,
                 "Not found mini config file path for Remote Cache [%s], will use old one.",
                 remoteName.c_str());
}

// Reads and decodes the UNIX configuration below the appliance folder;
// false when it cannot be.
bool LoadUnixConfig(const Appliance& at, const UnixPair& pair,
                    UpdatePatches::UnixKWApplianceOSPatches& config, EvDebug& log) {
  std::string text;
  kwio::KwFd fd;
  CTqError opened = at.reached;
  if (opened.IsSuccess()) opened = at.folder.OpenFile(pair.configName, O_RDONLY, fd);
  if (LoadConfigOpened(opened, fd.get(), pair.configPath, text) != 0) {
    log.DebugLvl(kUnixTag, 0, "Unable to load appliance config file [%s]", pair.configPath.c_str());
    return false;
  }
  UpdatePatches::RegisterSubsystem();
  if (XMLDecoder::initialize() != 0) {
    log.DebugLvl(kUnixTag, 0, "Failed to initialize XMLDecoder");
    return false;
  }
  const int code = XMLDecoder::unSerialize(config, text, 0);
  if (code != 0) {
    log.DebugLvl(kUnixTag, 0, "Failed to unserialize XML file [%s] with error code [%d]",
                 text.c_str(), code);
    return false;
  }
  if (log.getDebugLevel() >= 10) {
    std::string decoded;
    if (XMLEncoder::serialize(config, decoded) == 0)
      log.DebugLvl(kUnixTag, 10, "XML File = %s", decoded.c_str());
  }
  return true;
}

// The files below "Unix" of the appliance folder, relative to it.
std::set<std::string> UnixFilesPresent(const Appliance& at, EvDebug& log) {
  std::vector<std::string> listed;
  if (!GetAllFilesInDirIn(at.folder, at.text, "Unix", listed, true))
    log.DebugLvl(kUnixTag, 0, "Failed to get the list of files present at [%s]",
                 (at.text + "/Unix").c_str());
  if (log.getDebugLevel() == 10 && !listed.empty()) {
    log.DebugLvl(kUnixTag, 1, "Local cache appliance files size = [%zu]", listed.size());
    log.DebugLvl(kUnixTag, 1, "The list of appliance files in cache");
    int number = 0;
    for (const std::string& name : listed)
      log.DebugLvl(kUnixTag, 1, "[%d] -> [%s]", ++number, name.c_str());
  }
  return std::set<std::string>(listed.begin(), listed.end());
}
// Adds the patch files that the configuration names and the cache holds,
// with the checksums the configuration gives (as decimal texts).
void AddPresentUnixPatches(const UpdatePatches::UnixKWApplianceOSPatches& config,
                           const std::set<std::string>& present,
                           std::vector<UpdatePatches::File>& files, EvDebug& log) {
  std::vector<UpdatePatches::KWApplianceUnixOSInfo> oses;
  kwcache::AppendFromList(config.getOsList(), oses);
  for (const UpdatePatches::KWApplianceUnixOSInfo& os : oses) {
    if (!os.isSetOsName() || os.getOsName().empty() || os.getPatchFiles() == nullptr ||
        os.getPatchFiles()->empty())
      continue;
    log.DebugLvl(kUnixTag, 2, "Processing files for appliance OS [%s]", os.getOsName().c_str());
    std::vector<UpdatePatches::BinaryV11> patches;
    kwcache::AppendFromList(os.getPatchFiles(), patches);
    for (const UpdatePatches::BinaryV11& patch : patches) {
      std::string relative = patch.getPath();
      if (relative.empty()) continue;
      std::string name = "KWAppliance/" + relative;
      WinPath(name);
      UnixPath(relative);
      if (present.count(relative) == 0) {
        log.DebugLvl(kUnixTag, 10, "Not adding file [%s] to the list of UNIX appliance files",
                     name.c_str());
        continue;
      }
      const std::string checksum = patch.getChecksum();
      files.push_back(
          kwcache::MakeFile(name, std::to_string(strtoull(checksum.c_str(), nullptr, 0))));
      log.DebugLvl(kUnixTag, 2, "Added file [%s] to the list of UNIX appliance files",
                   name.c_str());
    }
  }
}

// Adds the configuration file and its repository archive with their
// checksums; false when either checksum or cache name cannot be had.
bool AddUnixConfigFiles(const Appliance& at, const UnixPair& pair,
                        std::vector<UpdatePatches::File>& files, EvDebug& log) {
  const std::string& folder = at.text;
  std::string configName, configSum;
  if (!StandardCrcText(at, pair.configName, configSum)) {
    log.DebugLvl(kUnixTag, 0, "Unable to find checksum of file [%s/%s] ", folder.c_str(),
                 kUnixConfig);
    return false;
  }
  if (!CacheRelativeName(folder, pair.configPath, configName)) {
    log.DebugLvl(kUnixTag, 0, "Cannot find valid appliance config path from [%s]",
                 pair.configPath.c_str());
    return false;
  }
  files.push_back(kwcache::MakeFile(configName, configSum));
  log.DebugLvl(kUnixTag, 2,
               "Added file [%s] to the list of UNIX appliance files present at [%s] with checksum "
               "[%s]",
               kUnixConfig, folder.c_str(), configSum.c_str());
  std::string archiveName, archiveSum;
  if (!StandardCrcText(at, pair.archiveName, archiveSum)) {
    log.DebugLvl(kUnixTag, 0, "Unable to find checksum of  file [%s/%s] at path [%s] ", "Unix",
                 "repodata.tar", folder.c_str());
    return false;
  }
  if (!CacheRelativeName(folder, pair.archivePath, archiveName)) {
    log.DebugLvl(kUnixTag, 0, "Cannot find valid appliance repodata path from [%s]",
                 pair.archivePath.c_str());
    return false;
  }
  files.push_back(kwcache::MakeFile(archiveName, archiveSum));
  log.DebugLvl(kUnixTag, 2,
               "Added file [%s/%s] to the list of UNIX appliance files present at [%s] with "
               "checksum [%s]",
               "Unix", "repodata.tar", folder.c_str(), archiveSum.c_str());
  return true;
}

// The one body of both forms of ExtractUnixOSApplPatchesFromCache.
bool UnixPatchesFrom(const Appliance& at, const std::string& remoteName,
                     std::vector<UpdatePatches::File>& files) {
  EvDebug log;
  UnixPair pair;
  LocateUnixConfig(at, remoteName, pair, log);
  const std::pair<const std::string&, const std::string&> needed[] = {
      {pair.configName, pair.configPath}, {pair.archiveName, pair.archivePath}};
  for (const auto& file : needed) {
    if (IsMissing(at, file.first, file.second, log, kUnixTag, 1,
                  "Cannot calculate UNIX appliance OS pacthes as configuration file [%s] does not "
                  "exists"))
      return true;
  }
  log.DebugLvl(kUnixTag, 1, "Finding UNIX appliance OS pacthes from configutration file [%s]",
               pair.configPath.c_str());
  UpdatePatches::UnixKWApplianceOSPatches config;
  if (!LoadUnixConfig(at, pair, config, log)) return false;
  const std::set<std::string> present = UnixFilesPresent(at, log);
  AddPresentUnixPatches(config, present, files, log);
  return AddUnixConfigFiles(at, pair, files, log);
}

// The one body of both forms of ExtractWinOSApplPatchesFromCache.
bool WinPatchesFrom(const Appliance& at, const UpdatePatches::KWApplianceOSInfo& osInfo,
                    FullVersion& version, std::vector<UpdatePatches::File>& files,
                    const KwWindowsApplianceReader& readWindowsConfig) {
  const char* tag = "ExtractWinOSApplPatchesFromCache";
  EvDebug log;
  const std::string configPath = at.text + "/" + kWindowsConfig;
  if (IsMissing(at, kWindowsConfig, configPath, log, tag, 0,
                "Windows appliance OS pacthes configuration file [%s] does not exists, ignore "
                "syncing OS patch files"))
    return true;
  if (!osInfo.isSetMainOSType() || !osInfo.isSetOsName()) {
    log.DebugLvl(tag, 1, "Either OS type or OS name is not set, ignoring syncing OS patch files");
    return true;
  }
  const int64_t kind = osInfo.getMainOSType();
  if (kind != 2 && kind != 1) {
    log.DebugLvl(tag, 1, "OS type is neither Windows nor MSSQL, ignoring syncing OS patch files");
    return true;
  }
  if (osInfo.getOsName().empty()) {
    log.DebugLvl(tag, 1, "OS name is empty, ignoring syncing OS patch files");
    return true;
  }
  std::set<std::string> windowsNames, sqlNames;
  (kind == 2 ? windowsNames : sqlNames).insert(osInfo.getOsName());
  std::vector<UpdatePatches::File> patches;
  // A folder refused where it was reached has nothing to read from: said
  // here, the reader then fails.
  if (at.reached.IsError()) log.DebugLvl(tag, 0, "%s", at.reached.AsString().c_str());
  if (!readWindowsConfig || readWindowsConfig(at.folder, kWindowsConfig, configPath, windowsNames,
                                              sqlNames, version, patches, log) != 0) {
    log.DebugLvl(tag, 0, "Failed to get Windows appliance OS patch files list");
    return false;
  }
  for (const UpdatePatches::File& f : patches) {
    log.DebugLvl(tag, 2, "   Adding Win Appliance file [%s] with checksum [%s]",
                 f.getName().c_str(), f.getChecksum().c_str());
    files.push_back(f);
  }
  std::string sum;
  if (!StandardCrcText(at, kWindowsConfig, sum)) {
    log.DebugLvl(tag, 1,
                 "Cannot calcualte the checksum of appliance config file at [%s], continuing",
                 configPath.c_str());
    sum = "4660";
  }
  files.push_back(kwcache::MakeFile("KWAppliance/KWApplianceConfig_Windows.xml", sum));
  return true;
}

// The one body of both forms of ExtractAppliancePatchesFromCache.
bool AppliancePatchesFrom(
    const Appliance& at, const UpdatePatches::KWApplianceOSInfoList& osInfoList,
    FullVersion highestFeatureRelease, const std::string& clientName,
    std::map<UpdatePatches::KWApplianceMainOSType, std::vector<UpdatePatches::File> >& result,
    const KwWindowsApplianceReader& readWindowsConfig) {
  const char* tag = "[GetApplianceOSPatches]";
  EvDebug log;
  std::vector<UpdatePatches::KWApplianceOSInfo> entries;
  kwcache::AppendFromList(osInfoList.getApplianceOSInfos(), entries);
  bool unixListed = false;
  for (const UpdatePatches::KWApplianceOSInfo& entry : entries) {
    if (!entry.isSetMainOSType() || !entry.isSetOsName()) {
      log.DebugLvl(tag, 0, "Ignoring invalid OS info node");
      continue;
    }
    const int kind = static_cast<int>(entry.getMainOSType());
    const std::string name = entry.getOsName();
    log.DebugLvl(tag, 2, "Now checking appliance OS [%s] with type [%d]", name.c_str(), kind);
    const UpdatePatches::KWApplianceMainOSType type =
        static_cast<UpdatePatches::KWApplianceMainOSType>(kind);
    std::vector<UpdatePatches::File> listed;
    bool ok;
    if (kind == 0 && !unixListed) {
      log.DebugLvl(tag, 2, "Found appliance OS [%s]",
                   KWUpdateCache::GetKWApplianceOSName(type).c_str());
      ok = UnixPatchesFrom(at, clientName, listed);
      if (ok) unixListed = true;
    } else if (kind == 2 || kind == 1) {
      log.DebugLvl(tag, 2, "Found appliance OS [%s]",
                   KWUpdateCache::GetKWApplianceOSName(type).c_str());
      ok = WinPatchesFrom(at, entry, highestFeatureRelease, listed, readWindowsConfig);
    } else {
      log.DebugLvl(tag, 1, "Skipping calculating of unsupported Appliance OS type [%d]", kind);
      continue;
    }
    if (!ok) {
      log.DebugLvl(tag, 0, "Failed to caluclate all OS patch files for [%s]", name.c_str());
      return false;
    }
    log.DebugLvl(tag, 2, "Successfully caluclated all OS patch files for [%s]", name.c_str());
    std::vector<UpdatePatches::File>& slot = result[type];
    slot.insert(slot.end(), listed.begin(), listed.end());
  }
  return true;
}

}  // namespace

int LoadConfigOpened(const CTqError& opened, int fd, const std::string& path, std::string& text) {
  const char* tag = "loadKWApplianceConfigFile";
  EvDebug log;
  if (opened.IsError()) {
    log.DebugLvl(tag, 0, "Cannot to open file [%s] with error [%d:%s]", path.c_str(),
                 opened.GetErrorCode(), opened.AsString().c_str());
    return 1;
  }
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    const CTqError error = CTqError::FromErrno(errno, path);
    log.DebugLvl(tag, 0, "Failed to seek file [%s] with error [%d: %s]", path.c_str(),
                 error.GetErrorCode(), error.AsString().c_str());
    return 1;
  }
  const long long size = static_cast<long long>(end);
  log.DebugLvl(tag, 2, "Current file [%s] size is [%lld] [%u]", path.c_str(), size,
               static_cast<unsigned>(size));
  // Only a regular file of a configuration's size is read: a folder at the
  // name (whose end a seek puts anywhere) or a file past what a
  // configuration may hold fails here, never as a buffer of that size.
  struct stat st;
  const int notReadable = fstat(fd, &st) != 0                                        ? errno
                          : !S_ISREG(st.st_mode)                                     ? EISDIR
                          : static_cast<unsigned long long>(size) > kXmlMaxFileBytes ? EFBIG
                                                                                     : 0;
  CTqError error;
  if (notReadable != 0) {
    error = CTqError::FromErrno(notReadable, path);
    log.DebugLvl(tag, 0, "Failed to read file [%s] with error [%d: %s]", path.c_str(),
                 error.GetErrorCode(), error.AsString().c_str());
    return 1;
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    error = CTqError::FromErrno(errno, path);
    log.DebugLvl(tag, 0, "Failed to rewind file [%s] with error [%d: %s]", path.c_str(),
                 error.GetErrorCode(), error.AsString().c_str());
    return 1;
  }
  std::string buffer(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd, &buffer[done], buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = CTqError::FromErrno(errno, path);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (error.IsError() || done != buffer.size()) {
    log.DebugLvl(tag, 0, "Failed to read file [%s] with error [%d: %s]", path.c_str(),
                 error.GetErrorCode(), error.AsString().c_str());
    return 1;
  }
  text.assign(buffer.c_str());  // up to the first zero byte
  return 0;
}

int loadKWApplianceConfigFile(const std::string& path, std::string& text) {
  CTqFile file;
  const CTqError opened = file.Open(path.c_str(), 0, 0x100);
  return LoadConfigOpened(opened, file.GetFd(), path, text);
}

bool ExtractUnixOSApplPatchesFromCache(std::string folder, UpdatePatches::KWApplianceOSInfo osInfo,
                                       std::string& remoteName, FullVersion& version,
                                       std::vector<UpdatePatches::File>& files) {
  (void)osInfo;
  (void)version;
  kwfolder::Folder held;
  // The folder its caller names, reached once (from the configured root it
  // lies below, else as named) and held for every step below it.
  const CTqError reached = kwhost::ReachFromOutside(folder, kwfolder::kNone, held);
  return UnixPatchesFrom(Appliance{reached, held, folder}, remoteName, files);
}

bool ExtractUnixOSApplPatchesFrom(const CTqError& reached, const kwfolder::Folder& appliance,
                                  const std::string& folder, const std::string& remoteName,
                                  std::vector<UpdatePatches::File>& files) {
  return UnixPatchesFrom(Appliance{reached, appliance, folder}, remoteName, files);
}

bool ExtractWinOSApplPatchesFromCache(std::string folder, UpdatePatches::KWApplianceOSInfo osInfo,
                                      FullVersion& version, std::vector<UpdatePatches::File>& files,
                                      const KwWindowsApplianceReader& readWindowsConfig) {
  kwfolder::Folder held;
  // The folder its caller names, reached once (from the configured root it
  // lies below, else as named) and held for every step below it.
  const CTqError reached = kwhost::ReachFromOutside(folder, kwfolder::kNone, held);
  return WinPatchesFrom(Appliance{reached, held, folder}, osInfo, version, files,
                        readWindowsConfig);
}

bool ExtractAppliancePatchesFromCache(
    std::string applianceFolder, UpdatePatches::KWApplianceOSInfoList osInfoList,
    FullVersion highestFeatureRelease, std::string clientName,
    std::map<UpdatePatches::KWApplianceMainOSType, std::vector<UpdatePatches::File> >& result,
    const KwWindowsApplianceReader& readWindowsConfig) {
  kwfolder::Folder held;
  // The folder its caller names, reached once (from the configured root it
  // lies below, else as named) and held for every step below it.
  const CTqError reached = kwhost::ReachFromOutside(applianceFolder, kwfolder::kNone, held);
  return AppliancePatchesFrom(Appliance{reached, held, applianceFolder}, osInfoList,
                              highestFeatureRelease, clientName, result, readWindowsConfig);
}

bool ExtractAppliancePatchesFrom(
    const CTqError& reached, const kwfolder::Folder& appliance, const std::string& applianceFolder,
    const UpdatePatches::KWApplianceOSInfoList& osInfoList, FullVersion highestFeatureRelease,
    const std::string& clientName,
    std::map<UpdatePatches::KWApplianceMainOSType, std::vector<UpdatePatches::File> >& result,
    const KwWindowsApplianceReader& readWindowsConfig) {
  return AppliancePatchesFrom(Appliance{reached, appliance, applianceFolder}, osInfoList,
                              highestFeatureRelease, clientName, result, readWindowsConfig);
}

std::string KWUpdateCache::GetKWApplianceOSName(UpdatePatches::KWApplianceMainOSType type) {
  return nPatchDownload::CPatchInstallCommon::GetKWApplianceOSName(type);
}

UpdatePatches::KWApplianceMainOSType KWUpdateCache::GetKWApplianceOSType(std::string name) {
  return nPatchDownload::CPatchInstallCommon::GetKWApplianceOSType(name);
}
