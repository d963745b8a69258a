// Update description files ("update.ini", "<update name>.ini",
// "KWUpdatePack_Update.ini"): the line reader, the stream reader and the
// description lists of a legacy inventory.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "common/KwCacheNaming.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/PlatformKeys.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwSafePath.h"

namespace {

const size_t kLineBuffer = 8192;
const size_t kPathBuffer = 1024;

bool ContainsI(const std::string& line, const char* key) {
  return strcasestr(line.c_str(), key) != nullptr;
}

// The value of a key: the text after the last "=" of the line. False when the
// line holds no "=" (the field is then left as it is).
bool LastValue(const std::string& line, std::string& value) {
  size_t pos = line.rfind('=');
  if (pos == std::string::npos) return false;
  value = line.substr(pos + 1);
  return true;
}

// atoi rules widened with the sign: blanks, an optional sign, digits up to the
// first other character; 0 when there are none. Clamped to 32 bits.
int64_t AtoiValue(const std::string& text) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > 2147483648LL) value = 2147483648LL;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) value = 2147483647LL;
  return value;
}

// Applies the key rows that both readers know (name, space, requires,
// obsoletes, alias, reboot packages).
void ApplyCommonKeys(const std::string& line, INIInfoForPatch& info) {
  std::string value;
  if (line.compare(0, 7, "[NAME]=") == 0 || line.compare(0, 5, "NAME=") == 0) {
    if (LastValue(line, value)) info.name = value;
  }
  if (ContainsI(line, "SpaceNeeded") && LastValue(line, value)) info.spaceNeeded = AtoiValue(value);
  if (ContainsI(line, "REQUIRES") && !ContainsI(line, "REQUIRESSP")) {
    if (!(!ContainsI(line, "[REQUIRES]") && ContainsI(line, "None")) && LastValue(line, value))
    info.requires = value;
  }
  if (ContainsI(line, "OBSOLETES")) {
    if (!(!ContainsI(line, "[OBSOLETES]") && ContainsI(line, "None")) && LastValue(line, value))
      info.obsoletes = value;
  }
  if (ContainsI(line, "ALIASNAME") && LastValue(line, value)) info.aliasName = value;
  if (ContainsI(line, "REBOOTPKGS")) {
    if (!(!ContainsI(line, "[REBOOTPKGS]") && ContainsI(line, "None")) && LastValue(line, value))
      info.rebootPackages = value;
  }
}

bool IsHasJarLine(const std::string& line) {
  return ContainsI(line, "HASJAR") && ContainsI(line, "=Yes");
}

// A new-form package line "[<id>:<name>]=Yes": the id is the text from the
// second character to the first ":", the name the text after it up to the
// next "]". minIdPos is the least position of the ":" that the reader accepts.
bool ParseNewFormPackage(const std::string& line, size_t minIdPos, std::string& id,
                         std::string& name) {
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon < minIdPos || colon == 0) return false;
  size_t close = line.find(']', colon + 1);
  if (close == std::string::npos) return false;
  id = line.substr(1, colon - 1);
  name = line.substr(colon + 1, close - colon - 1);
  return true;
}

// Rebuilds the reboot list from the ids of the package names of the file.
void TranslateRebootPackages(INIInfoForPatch& info, const std::map<std::string, std::string>& ids) {
  if (info.rebootPackages.empty() || info.rebootPackages == "None") return;
  std::string rebuilt;
  size_t start = 0;
  const std::string& text = info.rebootPackages;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    if (!piece.empty()) {
      std::map<std::string, std::string>::const_iterator it = ids.find(piece);
      if (it != ids.end()) rebuilt += it->second + ",";
    }
    start = end + 1;
  }
  info.rebootPackages = rebuilt;
}

// The short names of the platform's package table, in row order (rows
// without one skipped).
std::vector<std::string> PackageShortNames() {
  std::vector<std::string> names;
  const KwPlatformKey* table = PlatformKeyTable();
  for (int row = 0; table != nullptr && row < KW_PLATFORM_KEYS_COUNT; ++row)
    if (table[row].key != nullptr) names.push_back(table[row].key);
  return names;
}

}  // namespace

// ---------------------------------------------------------------------------
// Line reader

int KWUpdateCache::ReadUpdateINIFile(INIInfoForPatch& info, std::string folder, bool inConfig,
                                     bool updatePack, std::string fileName) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[ReadUpdateINIFile]";

  const std::vector<std::string> shortNames = PackageShortNames();

  std::string name =
      !fileName.empty() ? fileName : (updatePack ? "KWUpdatePack_Update.ini" : "update.ini");
  std::string path = folder + (inConfig ? "/Config/" : "/") + name;
  UnixPath(path);
  if (path.size() >= kPathBuffer) {
    // A longer path would have to be cut, which names another file.
    logger.DebugJob(tag, job, "Failed to open update.ini file [%s] with errno [%d]", path.c_str(),
                    ENAMETOOLONG);
    return 0;
  }

  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) {
    logger.DebugJob(tag, job, "Failed to open update.ini file [%s] with errno [%d]", path.c_str(),
                    errno);
    return 0;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, fclose);

  info.hasJar = 0;
  info.spare = 0;

  std::unique_ptr<char[]> buffer = kw::MakeUniqueNoThrow<char[]>(kLineBuffer);
  if (!buffer) return 0;

  bool newForm = false;
  std::map<std::string, std::string> packageIds;  // package name -> id
  while (fgets(buffer.get(), static_cast<int>(kLineBuffer), file) != nullptr) {
    std::string line(buffer.get());
    size_t cut = line.rfind('\r');
    if (cut != std::string::npos) line.erase(cut);
    cut = line.rfind('\n');
    if (cut != std::string::npos) line.erase(cut);

    ApplyCommonKeys(line, info);
    std::string value;
    if (ContainsI(line, "[TransactionID]=") && LastValue(line, value)) info.transactionId = value;
    if (ContainsI(line, "ActiveSP") && LastValue(line, value)) info.activeSP = value;
    if (ContainsI(line, "[ServicePackHotFix]") && LastValue(line, value)) info.activeSP = value;
    if (ContainsI(line, "[MaxMediaTransactionID]") && LastValue(line, value))
      info.maxMediaTransactionId = value;
    if (IsHasJarLine(line)) {
      info.hasJar = 1;
      continue;
    }

    if (ContainsI(line, "VERSION")) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) {
        std::string text = line.substr(eq + 1);
        std::string major = text.substr(0, text.find('.'));
        if (!major.empty() && atoi(major.c_str()) > 8) newForm = true;
      }
    }

    if (!newForm) {
      for (const std::string& shortName : shortNames) {
        if (shortName.empty()) continue;
        std::string bracketed = "[" + shortName + "]=Yes";
        std::string plain = shortName + "=Yes";
        if (strcasecmp(line.c_str(), bracketed.c_str()) == 0 ||
            strcasecmp(line.c_str(), plain.c_str()) == 0)
          info.packages += shortName + ",";
      }
    } else if (ContainsI(line, "=Yes")) {
      std::string id;
      std::string packageName;
      if (ParseNewFormPackage(line, 1, id, packageName)) {
        info.packages += id + ",";
        packageIds[packageName] = id;
      }
    }
  }
  if (ferror(file)) {
    logger.DebugJob(tag, job, "Failed to read update.ini file [%s] with errno [%d]", path.c_str(),
                    errno);
    return 0;
  }
  if (newForm) TranslateRebootPackages(info, packageIds);
  return 1;
}

// ---------------------------------------------------------------------------
// Stream reader

int KWUpdateCache::ReadNewUpdateINIFile(INIInfoForPatch& info, std::string folder) {
  const long long job = static_cast<long long>(jobId);
  if (!kwsafe::IsSafeName(info.name)) {
    // The name is the file's name in the folder: one path component.
    logger.DebugJob("[ReadNewUpdateINIFile]", job,
                    "Refusing update name [%s]: not one path component", info.name.c_str());
    return 0;
  }
  std::string path = folder + "/" + info.name + ".ini";
  UnixPath(path);

  std::ifstream stream(path.c_str());
  if (!stream.is_open()) {
    int error = errno;
    if (!IsReducedSPAllowedInCache())
      logger.DebugJob("[ReadNewUpdateINIFile]", job,
                      "Failed to open update.ini file [%s]. Error [%d]", path.c_str(), error);
    return 0;
  }
  info.hasJar = 0;
  info.spare = 0;

  std::map<std::string, std::string> packageIds;
  std::string line;
  while (std::getline(stream, line)) {
    ApplyCommonKeys(line, info);
    if (IsHasJarLine(line)) {
      info.hasJar = 1;
      continue;
    }
    if (ContainsI(line, "=Yes")) {
      std::string id;
      std::string packageName;
      if (ParseNewFormPackage(line, 2, id, packageName)) {
        info.packages += id + ",";
        packageIds[packageName] = id;
      }
    }
  }
  TranslateRebootPackages(info, packageIds);
  return 1;
}

// ---------------------------------------------------------------------------
// Description lists of a legacy inventory

namespace {

// The update folder of a name from an inventory, when the name may be used as
// a path component and the folder lies under the cache root.
bool UpdateFolderIsSafe(EvEvent& logger, long long job, const char* tag,
                        const std::string& cacheRoot, const std::string& name,
                        const std::string& folder) {
  if (!IsSafeInventoryUpdateName(name)) {
    logger.DebugJob(0, tag, job, "Refusing update name [%s]: not a valid update name",
                    name.c_str());
    return false;
  }
  std::string why;
  if (!IsPathUnderRoot(cacheRoot, folder, nullptr, &why)) {
    logger.DebugJob(0, tag, job, "Refusing update folder [%s]: %s", folder.c_str(), why.c_str());
    return false;
  }
  return true;
}

}  // namespace

int KWUpdateCache::GetINIInfo(UpdatesAtCache* inventory, std::string cacheRoot) {
  if (inventory == nullptr) return 1;
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[GetINIInfo]";
  UnixPath(cacheRoot);
  for (int i = 0; i < UpdatesAtCache::NUM_RELEASES; ++i) {
    UpdatesForVersion& release = inventory->updatesForVersion[i];
    const int tableRelId = GetRelIdFromIndex(i);
    if (release.relId == 0 || tableRelId >= 15) continue;
    const int numOS = GetNumOSForRelease(tableRelId);
    for (int j = 0; j < numOS && j < UpdatesForVersion::NUM_OS; ++j) {
      UpdatesForOS& os = release.updatesForOS[j];
      if (os.additionalUpdates.empty() && os.spUpdates.empty()) continue;

      for (const std::string& name : os.spUpdates) {
        INIInfoForPatch info;
        info.isSPUpdate = true;
        info.name = name;
        std::string folder = cacheRoot;
        if (!FindPathForOS(release.relId, os.osId, 0, folder) ||
            !FindSPPathForOS(os.osId, os.spVersion, folder))
          continue;
        folder += "/" + name;
        if (!UpdateFolderIsSafe(logger, job, tag, cacheRoot, name, folder)) continue;
        if (ReadUpdateINIFile(info, folder, true, false, "") == 1) os.iniInfo.push_back(info);
      }
      for (const std::string& name : os.additionalUpdates) {
        INIInfoForPatch info;
        info.isSPUpdate = false;
        info.name = name;
        std::string folder = cacheRoot;
        if (!FindPathForOS(release.relId, os.osId, 1, folder)) continue;
        folder += "/" + name;
        if (!UpdateFolderIsSafe(logger, job, tag, cacheRoot, name, folder)) continue;
        if (ReadUpdateINIFile(info, folder, true, false, "") == 1) os.iniInfo.push_back(info);
      }
    }
  }
  return 1;
}

int KWUpdateCache::GetINIInfoNew(UpdatesAtCache* inventory, std::string cacheRoot,
                                 KWInstallCommonUtils::IFolderStruct* reader) {
  if (inventory == nullptr) return 1;
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[GetINIInfoNew]";
  UnixPath(cacheRoot);
  const bool reducedAllowed = IsReducedSPAllowedInCache();

  for (int i = 0; i < UpdatesAtCache::NUM_RELEASES; ++i) {
    UpdatesForVersion& release = inventory->updatesForVersion[i];
    const int tableRelId = GetRelIdFromIndex(i);
    if (release.relId == 0 || tableRelId != 15) continue;
    const int numOS = GetNumOSForRelease(15);
    for (int j = 0; j < numOS && j < UpdatesForVersion::NUM_OS; ++j) {
      UpdatesForOS& os = release.updatesForOS[j];
      logger.DebugJob(8, tag, job, "Start to find update.ini for Rel Id [%d], OS Id [%d]",
                      tableRelId, j);
      if (os.additionalUpdates.empty() && os.spUpdates.empty()) {
        logger.DebugJob(
            8, tag, job,
            "Both AddUpdates and SPUpdates are emtpy for Rel Id [%d], OS Id [%d], continuing",
            tableRelId, j);
        continue;
      }

      for (const std::string& name : os.spUpdates) {
        INIInfoForPatch info;
        info.isSPUpdate = true;
        info.name = name;
        std::string folder = cacheRoot;
        bool built = FindNewPathForOS(release.relId, os.osId, 0, folder) &&
                     FindNewSPPathForOS(os.osId, os.spVersion, folder);
        folder += "/UpdateINI";
        logger.DebugJob(8, tag, job, "Update ini search path is [%s]", folder.c_str());
        int result = 0;
        if (built &&
            UpdateFolderIsSafe(logger, job, tag, cacheRoot, name, folder + "/" + name + ".ini"))
          result = ReadNewUpdateINIFile(info, folder);
        if (result == 1) {
          logger.DebugJob(8, tag, job,
                          "Adding SP patchinfo with patchName [%s], aliasName [%s], pkgList [%s]",
                          info.name.c_str(), info.aliasName.c_str(), info.packages.c_str());
          os.iniInfo.push_back(info);
        } else if (!reducedAllowed) {
          logger.DebugJob(
              1, tag, job,
              "Reading SP update.ini files for release [%d] and os type [%d] returned error",
              release.relId, j);
          return 0;
        }
      }

      for (const std::string& name : os.additionalUpdates) {
        INIInfoForPatch info;
        info.isSPUpdate = false;
        info.name = name;
        std::string folder;
        bool built = true;
        if (release.relId < 15) {
          folder = cacheRoot;
          built = FindPathForOS(release.relId, os.osId, 1, folder);
        } else if (release.relId == 15) {
          folder = cacheRoot;
          built = FindNewPathForOS(release.relId, os.osId, 1, folder);
        } else if (reader == nullptr) {
          folder = cacheRoot + "/" + GetLooseUpdateFolder(release.relId, os.osId, false, false) +
                   "/Updates";
        } else {
          const char* osName = GetOSNameFromId(os.osId);
          folder = reader->GetFolderPath(UpdatePatches::DirectoryUpdates, osName ? osName : "",
                                         FullVersion(os.spVersion), false);
          logger.DebugJob(8, tag, job, "Updates path is [%s]", folder.c_str());
        }
        folder += "/" + name;
        logger.DebugJob(8, tag, job, "Ini search path is set to [%s]", folder.c_str());
        int result = 0;
        if (built && UpdateFolderIsSafe(logger, job, tag, cacheRoot, name, folder))
          result = ReadUpdateINIFile(info, folder, true, false, "");
        if (result != 1) {
          logger.DebugJob(1, tag, job,
                          "Reading additional update.ini files for release [%d] and os type [%d] "
                          "returned error",
                          release.relId, j);
          return 0;
        }
        logger.DebugJob(8, tag, job,
                        "Adding patchinfo with patchName [%s], aliasName [%s], pkgList [%s]",
                        info.name.c_str(), info.aliasName.c_str(), info.packages.c_str());
        os.iniInfo.push_back(info);
      }
    }
  }
  return 1;
}
