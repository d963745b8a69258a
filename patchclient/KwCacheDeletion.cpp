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
#include <unordered_set>
#include <vector>

#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwStringUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"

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

// Removes the entry relative (one or more components) of the cache folder,
// its parent reached from the cache (a link inside the cache followed, one
// leading out refused). A folder goes with all it holds; a link in its place
// goes as the link when it stays inside the cache, and is refused (it stays)
// when it leads out, since what the deletion means to remove then lies on
// another disk. Nothing there (nor a cache) is success.
CTqError RemoveCacheFolder(const kwfolder::Folder& cache, const std::string& relative) {
  if (!cache) return CTqError();
  kwfolder::Folder holder;
  std::string name;
  CTqError error = cache.Child(relative, kwfolder::kParent, holder, &name);
  if (kwfolder::Errno(error) == ENOENT) return CTqError();
  if (error.IsError()) return error;
  struct stat st;
  error = holder.Look(name, st);
  if (kwfolder::Errno(error) == ENOENT) return CTqError();
  if (error.IsError()) return error;
  if (S_ISLNK(st.st_mode)) {
    kwfolder::Folder behind;
    error = holder.Child(name, kwfolder::kNone, behind);
    if (kwfolder::IsRefusal(error)) return error;
  }
  return holder.Remove(name);
}

// One folder of a granular deletion below the cache, removed as
// RemoveCacheFolder removes it; the outcome is logged (a refusal with its
// line, which becomes the error text).
bool DeleteFolderLogged(EvDebug& log, const char* tag, const kwfolder::Folder& cache,
                        const std::string& relative, const std::string& path,
                        std::string& errorText) {
  const CTqError error = RemoveCacheFolder(cache, relative);
  if (error.IsSuccess()) {
    log.Debug(tag, "Successfully deleted the folder %s", path.c_str());
    return true;
  }
  errorText = error.AsString();
  if (kwfolder::IsRefusal(error)) log.Error(tag, "%s", errorText.c_str());
  log.Debug(tag, "Unable to delete the folder %s.", path.c_str());
  return false;
}

// One configuration file of a granular deletion (a missing one is deleted;
// a link in its place goes as the link), its folder reached from the cache.
bool DeleteConfigFileLogged(EvDebug& log, const char* tag, const kwfolder::Folder& cache,
                            const std::string& relative, const std::string& path) {
  kwfolder::Folder holder;
  std::string name;
  CTqError error;
  if (cache) error = cache.Child(relative, kwfolder::kParent, holder, &name);
  if (cache && error.IsSuccess()) error = holder.Remove(name, kwfolder::kFileOnly);
  const int code = kwfolder::Errno(error);
  if (error.IsSuccess() || code == ENOENT) {
    log.Debug(tag, "Successfully deleted the config file %s", path.c_str());
    return true;
  }
  if (kwfolder::IsRefusal(error)) log.Error(tag, "%s", error.AsString().c_str());
  log.Debug(tag, "Failed to delete the config file %s. ErrorCode [%d]", path.c_str(), code);
  return false;
}

// True when the folder relative of the cache, reached as the deletions reach
// it, holds nothing, or cannot be reached (its removal then says why, or
// finds nothing to remove).
bool FolderEmptyBelow(const kwfolder::Folder& cache, const std::string& relative) {
  kwfolder::Folder folder;
  if (cache.Child(relative, kwfolder::kNone, folder).IsError()) return true;
  std::vector<std::string> names;
  return folder.List(names).IsSuccess() && names.empty();
}

// The names of the sub-folders of the folder relative of the cache (links
// and files passed over); a folder that cannot be reached has none, a
// refusal is logged with its line.
std::vector<std::string> SubFolders(EvDebug& log, const char* tag, const kwfolder::Folder& cache,
                                    const std::string& relative, bool& refused) {
  std::vector<std::string> out;
  kwfolder::Folder folder;
  const CTqError error = cache.Child(relative, kwfolder::kNone, folder);
  if (kwfolder::IsRefusal(error)) {
    log.Error(tag, "%s", error.AsString().c_str());
    refused = true;
  }
  std::vector<kwfolder::Listed> entries;
  if (error.IsError() || folder.List(entries).IsError()) return out;
  for (const kwfolder::Listed& entry : entries) {
    struct stat st;
    if (folder.Look(entry.name, st).IsSuccess() && S_ISDIR(st.st_mode)) out.push_back(entry.name);
  }
  return out;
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
  // Measured below the install home as the worker holds it (taken here when
  // it holds none, or the setting names another), never by its path.
  HoldInstallHome(home);
  uint64_t bytes = 0;
  if (!GetDirectorySizeBelow(m_installHome, "KWMedia", bytes)) {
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
  // The root is taken hold of at the edge, a root of its own; its parts are
  // reached and removed from its handle.
  kwfolder::Folder cache;
  const CTqError reached = kwhost::HoldRootFromOutside(root, kwfolder::kNone, cache);
  for (const auto& part : parts) {
    if (!part.first) continue;
    std::string path = base + part.second;
    kwfolder::Folder behind;
    CTqError error = cache ? cache.Child(part.second, kwfolder::kNone, behind) : reached;
    if (kwfolder::Errno(error) == ENOENT || (error.IsError() && !cache)) {
      m_evDebug.Debug(tag, "Could not access directory [%s], continuing", path.c_str());
      continue;
    }
    struct stat st;
    if (!kwfolder::IsRefusal(error) && (error = cache.Look(part.second, st)).IsError()) {
      m_evDebug.Debug(tag, "Unable to stat [%s] with errno [%d]", path.c_str(),
                      kwfolder::Errno(error));
      return false;
    }
    if (error.IsSuccess()) {
      m_evDebug.DebugLvl(tag, 1, static_cast<long long>(m_jobId),
                         "Deleting old software cache directory [%s] from cache", path.c_str());
      error = RemoveCacheFolder(cache, part.second);
    }
    if (error.IsError()) {
      errorText = error.AsString();
      if (kwfolder::IsRefusal(error)) m_evDebug.Error(tag, "%s", errorText.c_str());
      m_evDebug.Debug(tag, "Unable to delete dir [ %s ]", path.c_str());
      return false;
    }
  }
  std::string appliance = std::string(root) + "/" + kApplianceFolder;
  CTqError error = cache ? RemoveCacheFolder(cache, kApplianceFolder) : reached;
  if (!cache && kwfolder::Errno(error) == ENOENT) error = CTqError();
  if (error.IsError()) {
    errorText = error.AsString();
    if (kwfolder::IsRefusal(error)) m_evDebug.Error(tag, "%s", errorText.c_str());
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
  // The root is taken hold of at the edge, a root of its own; every folder
  // of an item is reached from its handle.
  kwfolder::Folder cache;
  const CTqError reached = kwhost::HoldRootFromOutside(base, kwfolder::kNone, cache);
  if (reached.IsError() && kwfolder::Errno(reached) != ENOENT) {
    errorText = reached.AsString();
    m_evDebug.Debug(tag, "Unable to delete the folder %s.", base.c_str());
    return false;
  }

  bool result = true;
  auto deleteFolder = [&](const std::string& relative) {
    if (!DeleteFolderLogged(m_evDebug, tag, cache, relative, base + relative, errorText))
      result = false;
  };
  // An item named again is passed over: each is worked and logged once, so
  // a request costs what the items it names once cost.
  std::unordered_set<std::string> seen;
  for (const std::string& item : items) {
    if (!seen.insert(item).second) continue;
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
        deleteFolder("KWUpdates");
        continue;
      }
      std::string releaseName = GetRelNameFromId(releaseId);
      if (releaseName.empty()) {
        // No release folder to look in: the whole media tree is not it.
        m_evDebug.Debug(tag, "No release is known for item [%s], nothing deleted for it",
                        item.c_str());
        continue;
      }
      const std::string releaseFolder = "KWMedia/" + releaseName;
      bool refused = false;
      const std::vector<std::string> folders =
          SubFolders(m_evDebug, tag, cache, releaseFolder, refused);
      if (refused) {
        m_evDebug.Debug(tag, "Unable to delete the folder %s.", (base + releaseFolder).c_str());
        result = false;
      }
      for (const std::string& name : folders)
        if (NamesFeatureRelease(name, n)) deleteFolder(releaseFolder + "/" + name);
      continue;
    }
    size_t underscore = item.find('_');
    if (underscore == std::string::npos || item.compare(0, underscore, kApplianceFolder) != 0)
      continue;
    std::string kind = item.substr(underscore + 1);
    auto deleteConfig = [&](const char* name) {
      const std::string relative = std::string(kApplianceFolder) + "/" + name;
      if (!DeleteConfigFileLogged(m_evDebug, tag, cache, relative, base + relative)) result = false;
    };
    if (kind == "Windows") {
      deleteFolder(std::string(kApplianceFolder) + "/Windows");
      deleteFolder(std::string(kApplianceFolder) + "/MSSQL");
      deleteConfig("KWApplianceConfig_Windows.xml");
    } else if (kind == "Unix") {
      deleteFolder(std::string(kApplianceFolder) + "/Unix");
      deleteConfig("KWApplianceConfig_Unix.xml");
    }
  }
  if (FolderEmptyBelow(cache, kApplianceFolder)) deleteFolder(kApplianceFolder);
  return result;
}
