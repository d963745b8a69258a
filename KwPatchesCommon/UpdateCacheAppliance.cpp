// Appliance OS-patch files in the cache: per appliance main OS kind, the
// patch files that the appliance configurations name and the cache holds,
// with their checksum texts (the decimal CRC-32 form for every file), named
// relative to the cache root beginning with "KWAppliance".
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "common/KwFileUtils.h"
#include "common/KwStringUtils.h"
#include "platform/CTqFile.h"
#include "platform/KWInstallAccess.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/XMLEncoder.h"

namespace {

const char kUnixConfig[] = "KWApplianceConfig_Unix.xml";
const char kWindowsConfig[] = "KWApplianceConfig_Windows.xml";
const char kMiniPrefix[] = "KWApplianceMiniConfig_";

// Whether the entry name of folder is the mini configuration with prefix and
// suffix; false, with stop set, when the entry cannot be examined.
bool IsMiniConfig(const std::string& folder, const std::string& name, const std::string& prefix,
                  const std::string& suffix, EvDebug& log, bool& stop) {
  const char* tag = "retrieveMiniConfigFile";
  const std::string path = folder + "/" + name;
  // Only looked at (a link followed as stat follows it): the configuration
  // found is read later through the cache's folders.
  struct stat st;
  kwio::KwFd entry;
  const CTqError looked = kwfolder::OpenToLookFromOutside(path, true, entry);
  if (looked.IsError() || ::fstat(entry.get(), &st) != 0) {
    const int err = looked.IsError() ? kwfolder::Errno(looked) : errno;
    log.DebugLvl(tag, 1, "Cannot stat on [%s] with error [%s], continuing", path.c_str(),
                 strerror(err));
    stop = true;
    return false;
  }
  if (!S_ISREG(st.st_mode)) return false;
  if (name.size() <= prefix.size() + suffix.size() || !EndsWith(name, suffix.c_str(), false)) {
    log.DebugLvl(tag, 2, "Skipping file [%s]", name.c_str());
    return false;
  }
  return name.compare(0, prefix.size(), prefix) == 0;
}

// The mini configuration prepared for one remote cache, and its archive: the
// first match in listing order. A listing that cannot be read further ends
// the search.
bool retrieveMiniConfigFile(const std::string& folder, const std::string& remoteName,
                            std::string& configPath, std::string& archivePath, EvDebug& log) {
  const char* tag = "retrieveMiniConfigFile";
  const std::string prefix = std::string(kMiniPrefix) + remoteName + "_-_";
  const std::string suffix = ".xml";
  log.DebugLvl(tag, 8, "Browsing folder [%s]", folder.c_str());
  CTqDirectory listing;
  CTqError error = listing.Open(folder.c_str(), "*");
  if (error.IsError()) {
    log.DebugLvl(tag, 1, "Cannot open folder [%s] with error [%s], continuing", folder.c_str(),
                 error.AsString().c_str());
    return false;
  }
  std::string name;
  bool done = false;
  bool stop = false;
  for (error = listing.GetEntry(name, done); !error.IsError() && !done;
       error = listing.GetEntry(name, done)) {
    if (!IsMiniConfig(folder, name, prefix, suffix, log, stop)) {
      if (stop) return false;
      continue;
    }
    const std::string path = folder + "/" + name;
    log.DebugLvl(tag, 1, "Found mini config file [%s], try retrieving the repodata", path.c_str());
    const std::string repodata =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    log.DebugLvl(tag, 1, "Repodata string is [%s] for Remote Cache [%s]", repodata.c_str(),
                 remoteName.c_str());
    configPath = path;
    archivePath = folder + "/Unix/" + repodata + ".tar";
    UnixPath(configPath);
    UnixPath(archivePath);
    return true;
  }
  if (error.IsError())
    log.DebugLvl(tag, 1, "Cannot get entry on [%s] with error [%s], continuing", folder.c_str(),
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

bool StandardCrcText(const std::string& path, std::string& text) {
  nPatchDownload::CPatchDebug events;
  unsigned long crc = 0;
  if (nPatchDownload::CPatchInstallCommon::CalculateCRC(true, path, crc, events) != 0) return false;
  text = std::to_string(static_cast<unsigned long long>(crc));
  return true;
}

const char kUnixTag[] = "[ExtractUnixOSApplPatchesFromCache]";

// True when nothing is at path; then logs text (which takes the path) at level.
bool IsMissing(const std::string& path, EvDebug& log, const char* tag, int level,
               const char* text) {
  if (KWInstallAccess(path.c_str(), 0) == 0) return false;
  log.DebugLvl(tag, level, text, path.c_str());
  return true;
}

// The UNIX configuration and its repository archive: those of the mini
// configuration prepared for the remote cache, else the shared ones.
void LocateUnixConfig(const std::string& folder, const std::string& remoteName,
                      std::string& configPath, std::string& archivePath, EvDebug& log) {
  configPath = folder + "/" + kUnixConfig;
  archivePath = folder + "/Unix/repodata.tar";
  UnixPath(configPath);
  UnixPath(archivePath);
  if (retrieveMiniConfigFile(folder, remoteName, configPath, archivePath, log))
    log.DebugLvl(kUnixTag, 1,
                 "Found mini config file path [%s] and repodata path [%s] for Remote Cache [%s]",
                 configPath.c_str(), archivePath.c_str(), remoteName.c_str());
  else
    log.DebugLvl(kUnixTag, 1,
                 "Not found mini config file path for Remote Cache [%s], will use old one.",
                 remoteName.c_str());
}

// Reads and decodes the UNIX configuration; false when it cannot be.
bool LoadUnixConfig(const std::string& configPath, UpdatePatches::UnixKWApplianceOSPatches& config,
                    EvDebug& log) {
  std::string text;
  if (loadKWApplianceConfigFile(configPath, text) != 0) {
    log.DebugLvl(kUnixTag, 0, "Unable to load appliance config file [%s]", configPath.c_str());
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
std::set<std::string> UnixFilesPresent(const std::string& folder, EvDebug& log) {
  std::vector<std::string> listed;
  if (!GetAllFilesInDir(folder, "Unix", listed, true))
    log.DebugLvl(kUnixTag, 0, "Failed to get the list of files present at [%s]",
                 (folder + "/Unix").c_str());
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
bool AddUnixConfigFiles(const std::string& folder, const std::string& configPath,
                        const std::string& archivePath, std::vector<UpdatePatches::File>& files,
                        EvDebug& log) {
  std::string configName, configSum;
  if (!StandardCrcText(configPath, configSum)) {
    log.DebugLvl(kUnixTag, 0, "Unable to find checksum of file [%s/%s] ", folder.c_str(),
                 kUnixConfig);
    return false;
  }
  if (!CacheRelativeName(folder, configPath, configName)) {
    log.DebugLvl(kUnixTag, 0, "Cannot find valid appliance config path from [%s]",
                 configPath.c_str());
    return false;
  }
  files.push_back(kwcache::MakeFile(configName, configSum));
  log.DebugLvl(kUnixTag, 2,
               "Added file [%s] to the list of UNIX appliance files present at [%s] with checksum "
               "[%s]",
               kUnixConfig, folder.c_str(), configSum.c_str());
  std::string archiveName, archiveSum;
  if (!StandardCrcText(archivePath, archiveSum)) {
    log.DebugLvl(kUnixTag, 0, "Unable to find checksum of  file [%s/%s] at path [%s] ", "Unix",
                 "repodata.tar", folder.c_str());
    return false;
  }
  if (!CacheRelativeName(folder, archivePath, archiveName)) {
    log.DebugLvl(kUnixTag, 0, "Cannot find valid appliance repodata path from [%s]",
                 archivePath.c_str());
    return false;
  }
  files.push_back(kwcache::MakeFile(archiveName, archiveSum));
  log.DebugLvl(kUnixTag, 2,
               "Added file [%s/%s] to the list of UNIX appliance files present at [%s] with "
               "checksum [%s]",
               "Unix", "repodata.tar", folder.c_str(), archiveSum.c_str());
  return true;
}

}  // namespace

int loadKWApplianceConfigFile(const std::string& path, std::string& text) {
  const char* tag = "loadKWApplianceConfigFile";
  EvDebug log;
  CTqFile file;
  CTqError error = file.Open(path.c_str(), 0, 0x100);
  if (error.IsError()) {
    log.DebugLvl(tag, 0, "Cannot to open file [%s] with error [%d:%s]", path.c_str(),
                 error.GetErrorCode(), error.AsString().c_str());
    return 1;
  }
  long long size = 0;
  error = file.Seek(0, 2, &size);
  if (error.IsError()) {
    log.DebugLvl(tag, 0, "Failed to seek file [%s] with error [%d: %s]", path.c_str(),
                 error.GetErrorCode(), error.AsString().c_str());
    file.Close();
    return 1;
  }
  log.DebugLvl(tag, 2, "Current file [%s] size is [%lld] [%u]", path.c_str(), size,
               static_cast<unsigned>(size));
  // Only a regular file of a configuration's size is read: a folder at the
  // name (whose end a seek puts anywhere) or a file past what a
  // configuration may hold fails here, never as a buffer of that size.
  struct stat st;
  const int notReadable = fstat(file.GetFd(), &st) != 0                              ? errno
                          : !S_ISREG(st.st_mode)                                     ? EISDIR
                          : static_cast<unsigned long long>(size) > kXmlMaxFileBytes ? EFBIG
                                                                                     : 0;
  if (notReadable != 0) {
    error = CTqError::FromErrno(notReadable, path);
    log.DebugLvl(tag, 0, "Failed to read file [%s] with error [%d: %s]", path.c_str(),
                 error.GetErrorCode(), error.AsString().c_str());
    file.Close();
    return 1;
  }
  error = file.Seek(0, 0);
  if (error.IsError()) {
    log.DebugLvl(tag, 0, "Failed to rewind file [%s] with error [%d: %s]", path.c_str(),
                 error.GetErrorCode(), error.AsString().c_str());
    file.Close();
    return 1;
  }
  std::string buffer(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < buffer.size()) {
    size_t n = 0;
    error = file.Read(&buffer[done], buffer.size() - done, n);
    if (error.IsError() || n == 0) break;
    done += n;
  }
  if (error.IsError() || done != buffer.size()) {
    log.DebugLvl(tag, 0, "Failed to read file [%s] with error [%d: %s]", path.c_str(),
                 error.GetErrorCode(), error.AsString().c_str());
    file.Close();
    return 1;
  }
  file.Close();
  text.assign(buffer.c_str());  // up to the first zero byte
  return 0;
}

bool ExtractUnixOSApplPatchesFromCache(std::string folder, UpdatePatches::KWApplianceOSInfo osInfo,
                                       std::string& remoteName, FullVersion& version,
                                       std::vector<UpdatePatches::File>& files) {
  (void)osInfo;
  (void)version;
  EvDebug log;
  std::string configPath, archivePath;
  LocateUnixConfig(folder, remoteName, configPath, archivePath, log);
  for (const std::string& needed : {configPath, archivePath}) {
    if (IsMissing(needed, log, kUnixTag, 1,
                  "Cannot calculate UNIX appliance OS pacthes as configuration file [%s] does not "
                  "exists"))
      return true;
  }
  log.DebugLvl(kUnixTag, 1, "Finding UNIX appliance OS pacthes from configutration file [%s]",
               configPath.c_str());
  UpdatePatches::UnixKWApplianceOSPatches config;
  if (!LoadUnixConfig(configPath, config, log)) return false;
  const std::set<std::string> present = UnixFilesPresent(folder, log);
  AddPresentUnixPatches(config, present, files, log);
  return AddUnixConfigFiles(folder, configPath, archivePath, files, log);
}

bool ExtractWinOSApplPatchesFromCache(std::string folder, UpdatePatches::KWApplianceOSInfo osInfo,
                                      FullVersion& version, std::vector<UpdatePatches::File>& files,
                                      const KwWindowsApplianceReader& readWindowsConfig) {
  const char* tag = "ExtractWinOSApplPatchesFromCache";
  EvDebug log;
  const std::string configPath = folder + "/" + kWindowsConfig;
  if (IsMissing(configPath, log, tag, 0,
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
  if (!readWindowsConfig ||
      readWindowsConfig(configPath, windowsNames, sqlNames, version, patches, log) != 0) {
    log.DebugLvl(tag, 0, "Failed to get Windows appliance OS patch files list");
    return false;
  }
  for (const UpdatePatches::File& f : patches) {
    log.DebugLvl(tag, 2, "   Adding Win Appliance file [%s] with checksum [%s]",
                 f.getName().c_str(), f.getChecksum().c_str());
    files.push_back(f);
  }
  std::string sum;
  if (!StandardCrcText(configPath, sum)) {
    log.DebugLvl(tag, 1,
                 "Cannot calcualte the checksum of appliance config file at [%s], continuing",
                 configPath.c_str());
    sum = "4660";
  }
  files.push_back(kwcache::MakeFile("KWAppliance/KWApplianceConfig_Windows.xml", sum));
  return true;
}

bool ExtractAppliancePatchesFromCache(
    std::string applianceFolder, UpdatePatches::KWApplianceOSInfoList osInfoList,
    FullVersion highestFeatureRelease, std::string clientName,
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
      ok = ExtractUnixOSApplPatchesFromCache(applianceFolder, entry, clientName,
                                             highestFeatureRelease, listed);
      if (ok) unixListed = true;
    } else if (kind == 2 || kind == 1) {
      log.DebugLvl(tag, 2, "Found appliance OS [%s]",
                   KWUpdateCache::GetKWApplianceOSName(type).c_str());
      ok = ExtractWinOSApplPatchesFromCache(applianceFolder, entry, highestFeatureRelease, listed,
                                            readWindowsConfig);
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

std::string KWUpdateCache::GetKWApplianceOSName(UpdatePatches::KWApplianceMainOSType type) {
  return nPatchDownload::CPatchInstallCommon::GetKWApplianceOSName(type);
}

UpdatePatches::KWApplianceMainOSType KWUpdateCache::GetKWApplianceOSType(std::string name) {
  return nPatchDownload::CPatchInstallCommon::GetKWApplianceOSType(name);
}
