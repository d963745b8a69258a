// Merging and looking up content configurations of update agents.
#include "KwPatchesCommon/UpdateCacheContentConfig.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/KwStringUtils.h"
#include "platform/EvDebug.h"

namespace {

// Folds one content configuration entry into lists held in messages, and answers questions about
// such lists. Both merges follow one path: find the matching element, append a new one if there is
// none, otherwise copy its lists out, add the missing values and set the lists back. Lookups hand
// out pointers into the caller's message, so a merge changes it in place. Package ids are text in
// an entry but numbers in a release file list, so they are parsed before being compared.
const char kSeparator[] = ",";

std::vector<unsigned int> PackageIdsOf(const std::string& text) {
  std::vector<unsigned int> ids;
  // An empty text never reaches the parser and gives an empty id list.
  if (!text.empty()) StringToVector(text, ids, kSeparator);
  return ids;
}

bool Contains(const std::vector<int64_t>& values, int64_t value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

bool Contains(const std::vector<unsigned int>& values, unsigned int value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Appends to target every value of source it lacks, in source's order.
void AppendMissing(std::vector<int64_t>& target, const std::vector<int64_t>& source) {
  // Values already appended count as present, so a repeat in source is added once: target {5} with
  // source {7, 5, 7} becomes {5, 7}.
  for (int64_t value : source)
    if (!Contains(target, value)) target.push_back(value);
}

std::vector<int64_t> IntListOf(const std::vector<int64_t>* list) {
  // Returns a copy, with null read as empty, so callers can extend the result and must set it back
  // for the change to take effect.
  return list != nullptr ? *list : std::vector<int64_t>();
}

bool SameKey(const EVGui::PatchUAContentConfig& a, const EVGui::PatchUAContentConfig& b) {
  return a.getUaClientId() == b.getUaClientId() && a.getRelId() == b.getRelId() &&
         a.getOsId() == b.getOsId();
}

EVGui::PatchUAContentConfig* FindEntry(const EVGui::PatchUAContentConfigs& list,
                                       const EVGui::PatchUAContentConfig& entry) {
  // The pointer returned refers to the element inside the list, not to a copy; null means that
  // there is no list or no match.
  CNObjectList* entries = list.getContentConfigs();
  if (entries == nullptr) return nullptr;
  for (size_t i = 0; i < entries->size(); ++i) {
    EVGui::PatchUAContentConfig* candidate = entries->at<EVGui::PatchUAContentConfig>(i);
    if (candidate != nullptr && SameKey(*candidate, entry)) return candidate;
  }
  return nullptr;
}

UpdatePatches::FilesForOS NewSide(int64_t osId, const std::vector<unsigned int>& ids,
                                  const std::vector<int64_t>& sets) {
  UpdatePatches::FilesForOS side;
  side.setOsId(osId);
  // Widens the ids to the 64-bit type the message stores; repeats are kept, as nothing is compared
  // here.
  std::vector<int64_t> packageIds(ids.begin(), ids.end());
  side.setPackageIds(packageIds);
  side.setBinarySetIds(sets);
  return side;
}

// The mode an existing entry of mode current takes when an entry of mode
// incoming is merged into it (current is not 1).
int64_t MergedMode(int64_t current, int64_t incoming) {
  // Mode 2 gives way to 3 but not the reverse: (2, 3) gives 3, (3, 2) stays 3, and an incoming 0
  // changes nothing.
  if (current == 0) return incoming;
  if (current == 2 && incoming != 0) return incoming;
  if (current == 3 && incoming == 1) return 1;
  return current;
}

}  // namespace

bool findAndInsertInFileForRelList(EVGui::PatchUAContentConfig& entry,
                                   std::vector<UpdatePatches::FilesForRel>* releases) {
  if (releases == nullptr) return true;
  const std::string idText = entry.getPackageIds();
  const std::vector<unsigned int> ids = PackageIdsOf(idText);
  const std::vector<int64_t> sets = IntListOf(entry.getBinarySetIdList());
  const int64_t osId = entry.getOsId();

  UpdatePatches::FilesForRel* release = nullptr;
  for (UpdatePatches::FilesForRel& candidate : *releases) {
    if (candidate.getReleaseId() == entry.getRelId()) {
      // The address stays valid because the vector grows only when no release matched, and that
      // branch returns at once.
      release = &candidate;
      break;
    }
  }
  if (release == nullptr) {
    UpdatePatches::FilesForRel added;
    added.setReleaseId(entry.getRelId());
    added.makeOsFiles();
    // The side goes in before the release is pushed, since push_back stores a copy of it.
    added.addOsFiles(NewSide(osId, ids, sets));
    releases->push_back(added);
    return true;
  }

  CNObjectList* sides = release->getOsFiles();
  UpdatePatches::FilesForOS* side = nullptr;
  for (size_t i = 0; sides != nullptr && i < sides->size(); ++i) {
    UpdatePatches::FilesForOS* candidate = sides->at<UpdatePatches::FilesForOS>(i);
    if (candidate != nullptr && candidate->getOsId() == osId) {
      side = candidate;
      break;
    }
  }
  if (side == nullptr) {
    // Made only when the release has no list yet; otherwise the new side joins those already
    // there.
    if (sides == nullptr) release->makeOsFiles();
    release->addOsFiles(NewSide(osId, ids, sets));
    return true;
  }

  std::vector<int64_t> packageIds = IntListOf(side->getPackageIds());
  // Both conditions count: mode 1 with text "12" still appends 12, while mode 1 without text turns
  // {10, 11} into {}.
  if (entry.getPackageSyncMode() == 1 && idText.empty()) {
    packageIds.clear();  // all packages
  } else {
    AppendMissing(packageIds, std::vector<int64_t>(ids.begin(), ids.end()));
  }
  side->setPackageIds(packageIds);

  std::vector<int64_t> binarySets = IntListOf(side->getBinarySetIds());
  AppendMissing(binarySets, sets);
  side->setBinarySetIds(binarySets);
  return true;
}

bool findAndInsertInUAContentConfigLst(EVGui::PatchUAContentConfigs* list,
                                       EVGui::PatchUAContentConfig& entry) {
  if (list == nullptr) return true;
  EVGui::PatchUAContentConfig* old = FindEntry(*list, entry);
  if (old == nullptr) {
    if (list->getContentConfigs() == nullptr) list->makeContentConfigs();
    list->addContentConfigs(entry);
    return true;
  }

  // An entry of mode 1 already covers all packages, so its mode and text stay untouched.
  if (old->getPackageSyncMode() != 1) {
    old->setPackageSyncMode(MergedMode(old->getPackageSyncMode(), entry.getPackageSyncMode()));
    std::vector<unsigned int> ids = PackageIdsOf(old->getPackageIds());
    // Old ids keep their place and new ones follow: "10,11," merged with "11,12" is written back
    // as "10,11,12,".
    for (unsigned int id : PackageIdsOf(entry.getPackageIds()))
      if (!Contains(ids, id)) ids.push_back(id);
    old->setPackageIds(VectorToString<unsigned int>(ids, kSeparator));
  }

  // Outside the mode test, because mode 1 speaks for packages only and binary sets must still be
  // merged.
  std::vector<int64_t> sets = IntListOf(old->getBinarySetIdList());
  AppendMissing(sets, IntListOf(entry.getBinarySetIdList()));
  old->setBinarySetIdList(sets);
  return true;
}

bool findInUAContentConfigLst(EVGui::PatchUAContentConfigs& list,
                              EVGui::PatchUAContentConfig& entry, bool& configured,
                              bool& allConfigured) {
  const EVGui::PatchUAContentConfig* found = FindEntry(list, entry);
  if (found == nullptr) {
    configured = false;
    allConfigured = false;
    return true;
  }
  const int64_t mode = found->getPackageSyncMode();
  const std::string configuredText = found->getConfiguredPackages();
  if (mode == 1) {
    configured = true;
    // With any other text allConfigured is not assigned and keeps the value the caller passed in.
    if (strcasecmp(configuredText.c_str(), "all") == 0) allConfigured = true;
  } else if (mode == 2 || mode == 3) {
    if (!configuredText.empty()) configured = true;
    // Starts true and drops at the first missing id: configured "10,11" against entry "10,12" ends
    // false at 12. An entry without ids leaves it true, even when nothing is configured.
    allConfigured = true;
    const std::vector<unsigned int> available = PackageIdsOf(configuredText);
    for (unsigned int id : PackageIdsOf(entry.getPackageIds())) {
      if (!Contains(available, id)) {
        EvDebug log;
        log.DebugLvl("[findInUAContentConfigLst]", 0,
                     "Package with id %d is not configured for the remote cache",
                     static_cast<int>(id));
        allConfigured = false;
        break;
      }
    }
  }
  return true;
}

bool isPackageSyncupEnabled(EVGui::PatchUAContentConfigs& list, bool& enabled) {
  CNObjectList* entries = list.getContentConfigs();
  for (size_t i = 0; entries != nullptr && i < entries->size(); ++i) {
    EVGui::PatchUAContentConfig* entry = entries->at<EVGui::PatchUAContentConfig>(i);
    // Tests for anything but 0, so one such entry settles the answer and the search stops.
    if (entry != nullptr && entry->getPackageSyncMode() != 0) {
      enabled = true;
      break;
    }
  }
  return true;
}
