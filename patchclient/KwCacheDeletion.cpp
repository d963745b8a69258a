// The worker object: the size of the install media, a sorted update list and
// the deletion of a software cache, whole or item by item.
//
// Layout of a software cache as the deletions use it:
//   KWUpdates/                      updates of releases before id 16
//   KWMedia/<release>/SP<n>...      feature releases of a release
//   KWAppliance/{Windows,MSSQL,Unix} and KWApplianceConfig_{Windows,Unix}.xml
//
// Items of a granular deletion: "<major>.<n>" (release id = major + 5; up
// to release 15 the whole update tree, from release 16 the feature-release
// folders of feature release n; from release 16 an item without n deletes
// nothing and fails the deletion), "KWAppliance_Windows" (Windows and MSSQL
// appliance content) and "KWAppliance_Unix"; anything else is ignored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwStringUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/CTqFile.h"
#include "platform/KwFd.h"
#include "platform/KwTreeWalk.h"

namespace {

const char kApplianceFolder[] = "KWAppliance";

// True when name holds "SP" followed by the number text n and then a
// character that is not a digit, or the end ("SP3" is in "SP3_12_R1" but not
// in "SP32_12_R1").
bool NamesFeatureRelease(const std::string& name, const std::string& n) {
  if (n.empty()) return false;
  const std::string wanted = "SP" + n;
  for (size_t at = name.find(wanted); at != std::string::npos; at = name.find(wanted, at + 1)) {
    size_t after = at + wanted.size();
    if (after == name.size() || !std::isdigit(static_cast<unsigned char>(name[after]))) return true;
  }
  return false;
}

// One folder of a granular deletion below the cache root, reached from the
// root's handle without following a link; the outcome is logged.
bool DeleteFolderLogged(EvDebug& log, const char* tag, const std::string& root,
                        const std::string& path, std::string& errorText) {
  if (DeleteDirBelow(root, path, errorText)) {
    log.Debug(tag, "Successfully deleted the folder %s", path.c_str());
    return true;
  }
  log.Debug(tag, "Unable to delete the folder %s.", path.c_str());
  return false;
}

// One configuration file of a granular deletion (a missing one is deleted),
// its folder reached from the cache root's handle without following a link.
bool DeleteConfigFileLogged(EvDebug& log, const char* tag, const std::string& root,
                            const std::string& path) {
  const int error = RemoveFileBelow(root, path);
  if (error == 0 || error == ENOENT) {
    log.Debug(tag, "Successfully deleted the config file %s", path.c_str());
    return true;
  }
  log.Debug(tag, "Failed to delete the config file %s. ErrorCode [%d]", path.c_str(), error);
  return false;
}

// True when the folder path below root, opened from the root's handle as the
// deletions reach it, holds nothing, or cannot be opened (its removal then
// says why, or finds nothing to remove).
bool FolderEmptyBelow(const std::string& root, const std::string& path) {
  const kwio::KwFd folder(OpenFolderFromRoot(root, path));
  if (!folder) return true;
  std::vector<std::string> names;
  return kwtree::ListNames(folder.get(), names) == 0 && names.empty();
}

}  // namespace

bool CKwPatchesUpdateDBClient::getMediaFolderSize(unsigned long long& size) {
  const char* tag = "[getMediaFolderSize]";
  size = 0;
  KWPlatformInfo platform;
  std::string home;
  if (platform.getString("Base", "dVESPERAHOME", home) != 1) {
    m_evDebug.Debug(tag, "Cannot get Home directory for client");
    return false;
  }
  std::string folder = home + "/KWMedia";
  uint64_t bytes = 0;
  if (!GetDirectorySize(folder.c_str(), bytes)) {
    m_evDebug.Debug(tag, "Cannot get folder size of [%s] on client", folder.c_str());
    return false;
  }
  size = bytes;
  if (size == 0)
    m_evDebug.Debug(tag, "KWMedia Folder [%s] is empty.", folder.c_str());
  else
    m_evDebug.DebugLvl(tag, 10, "KWMedia Folder [%s] size is [%llu] KB", folder.c_str(),
                       size >> 10);
  return true;
}

void CKwPatchesUpdateDBClient::SortUpdates(std::string& list) {
  std::vector<std::string> tokens;
  StringToVector(list, tokens, ",");
  if (tokens.empty()) return;
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  list = VectorToString(tokens, ",");
}

bool CKwPatchesUpdateDBClient::DeleteSWCache(const char* root, bool deleteUpdates, bool deleteMedia,
                                             std::string& errorText, const char*, const char*) {
  const char* tag = "::DeleteSWCache";
  if (root == nullptr || root[0] == '\0') {
    m_evDebug.Error(tag, "Empty SW Cache path");
    return false;
  }
  std::string base = root;
  if (base.back() != '/') base += "/";
  const std::pair<bool, const char*> parts[] = {{deleteUpdates, "KWUpdates"},
                                                {deleteMedia, "KWMedia"}};
  // The parts are looked at from the root's handle, as their removal reaches
  // them.
  const kwio::KwFd rootFd(::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& part : parts) {
    if (!part.first) continue;
    std::string path = base + part.second;
    if (::faccessat(rootFd.get(), part.second, F_OK, 0) != 0) {
      m_evDebug.Debug(tag, "Could not access directory [%s], continuing", path.c_str());
      continue;
    }
    struct stat st;
    if (::fstatat(rootFd.get(), part.second, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      m_evDebug.Debug(tag, "Unable to stat [%s] with errno [%d]", path.c_str(), errno);
      return false;
    }
    m_evDebug.DebugLvl(tag, 1, static_cast<long long>(m_jobId),
                       "Deleting old software cache directory [%s] from cache", path.c_str());
    if (!DeleteDirBelow(root, path, errorText)) {
      m_evDebug.Debug(tag, "Unable to delete dir [ %s ]", path.c_str());
      return false;
    }
  }
  std::string appliance = std::string(root) + "/" + kApplianceFolder;
  if (!DeleteDirBelow(root, appliance, errorText)) {
    m_evDebug.Debug(tag, "Unable to delete appliance dir [ %s ]", appliance.c_str());
    return false;
  }
  return true;
}

bool CKwPatchesUpdateDBClient::DeleteSWCacheGranular(const char* root,
                                                     const std::vector<std::string>& items,
                                                     std::string& errorText) {
  const char* tag = "DeleteSWCacheGranular";
  if (root == nullptr || root[0] == '\0') {
    m_evDebug.Error(tag, "Empty SW Cache path");
    return false;
  }
  std::string base = root;
  if (base.back() != '/') base += "/";
  UnixPath(base);
  const std::string appliance = base + kApplianceFolder;

  bool result = true;
  for (const std::string& item : items) {
    size_t dot = item.find('.');
    if (dot != std::string::npos) {
      int major = std::atoi(item.substr(0, dot).c_str());
      std::string n = item.substr(dot + 1);
      int releaseId = major + 5;
      if (n.empty() && releaseId > 15) {
        // "SP" followed by nothing is in every feature-release folder: an
        // item without its number would take the whole release's media.
        // It deletes nothing and the request is answered as failed.
        m_evDebug.Debug(tag, "Item [%s] names no feature release, nothing deleted for it",
                        item.c_str());
        result = false;
        continue;
      }
      if (releaseId <= 15) {
        result = DeleteFolderLogged(m_evDebug, tag, root, base + "KWUpdates", errorText) && result;
        continue;
      }
      std::string releaseName = GetRelNameFromId(releaseId);
      if (releaseName.empty()) {
        // No release folder to look in: the whole media tree is not it.
        m_evDebug.Debug(tag, "No release is known for item [%s], nothing deleted for it",
                        item.c_str());
        continue;
      }
      std::string releaseFolder = base + "KWMedia/" + releaseName;
      std::list<std::string> folders;
      GetFolderList(releaseFolder, folders);
      for (const std::string& name : folders) {
        if (!NamesFeatureRelease(name, n)) continue;
        result = DeleteFolderLogged(m_evDebug, tag, root, releaseFolder + "/" + name, errorText) &&
                 result;
      }
      continue;
    }
    size_t underscore = item.find('_');
    if (underscore == std::string::npos || item.compare(0, underscore, kApplianceFolder) != 0)
      continue;
    std::string kind = item.substr(underscore + 1);
    if (kind == "Windows") {
      result =
          DeleteFolderLogged(m_evDebug, tag, root, appliance + "/Windows", errorText) && result;
      result = DeleteFolderLogged(m_evDebug, tag, root, appliance + "/MSSQL", errorText) && result;
      result = DeleteConfigFileLogged(m_evDebug, tag, root,
                                      appliance + "/KWApplianceConfig_Windows.xml") &&
               result;
    } else if (kind == "Unix") {
      result = DeleteFolderLogged(m_evDebug, tag, root, appliance + "/Unix", errorText) && result;
      result =
          DeleteConfigFileLogged(m_evDebug, tag, root, appliance + "/KWApplianceConfig_Unix.xml") &&
          result;
    }
  }
  if (FolderEmptyBelow(root, appliance))
    result = DeleteFolderLogged(m_evDebug, tag, root, appliance, errorText) && result;
  return result;
}
