// Helpers over the file lists of a sync request.
#include <cctype>
#include <climits>
#include <cstring>

#include "KwPatchesCommon/KwSyncLists.h"
#include "KwPatchesCommon/KwObjectListItems.h"
#include "common/KwOSTypes.h"
#include "platform/EvDebug.h"

namespace {

// A media file whose source name names a loose-update folder.
bool IsLooseUpdateFile(const UpdatePatches::BinaryV11& file) {
  // The match is case-sensitive and finds the text anywhere in the name, not just as a whole
  // folder.
  return file.getName().find("LooseUpdates") != std::string::npos;
}

using kwsync::Items;

// The leading number of a part: white space, an optional sign, decimal
// digits up to the first other character (0 without digits), kept in 32 bits.
int32_t PartNumber(const std::string& part) {
  size_t i = 0;
  while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i]))) ++i;
  bool negative = false;
  // At most one sign is taken, so "+-5" stops at the "-" and gives 0.
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
  long long value = 0;
  for (; i < part.size() && std::isdigit(static_cast<unsigned char>(part[i])); ++i) {
    value = value * 10 + (part[i] - '0');
    // Holding value at 2147483648 keeps the next multiplication within long long however many
    // digits follow. The limit is one above INT_MAX so that a negative part can still reach
    // -2147483648; a positive one is cut to 2147483647 after the loop.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int32_t>(value);
}

// Takes the part before the first "." off text.
std::string TakePart(std::string& text) {
  // Without a dot, find gives npos, so substr takes the whole text and text becomes empty, which
  // ends the loop in compareSQLVersion. "10.50" gives "10" and leaves "50"; "10." leaves nothing,
  // so a trailing dot adds no part.
  size_t dot = text.find('.');
  std::string part = text.substr(0, dot);
  text = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  return part;
}

}  // namespace

std::string GetMHLevelSPFolderNameFromSyncRequest(
    std::vector<UpdatePatches::FilesForRel>* releases) {
  EvDebug log;
  const int mhRelease = getMHReleaseID();
  if (releases != nullptr) {
    for (const UpdatePatches::FilesForRel& entry : *releases) {
      if (entry.getReleaseId() != mhRelease || !entry.isSetMhLevelSP() ||
          !entry.isSetSpFolderName() || entry.getMhLevelSP() == 0)
        continue;
      std::string name = entry.getSpFolderName();
      log.DebugLvl("[GetMHLevelSPFolderNameFromSyncRequest]", 2,
                   "MH Level SP folder name in sync request [%s]", name.c_str());
      return name;
    }
  }
  log.DebugLvl("[GetMHLevelSPFolderNameFromSyncRequest]", 2,
               "MH Level SP folder name is not set in  sync request.");
  return std::string();
}

bool SetMHLevelSPFlagInFilesToSync(std::vector<UpdatePatches::FilesForRel>* releases,
                                   std::string name) {
  if (releases == nullptr) return true;
  EvDebug log;
  const int mhRelease = getMHReleaseID();
  for (UpdatePatches::FilesForRel& entry : *releases) {
    // An entry whose folder name is not set is passed over even when name is empty.
    if (entry.getReleaseId() != mhRelease || !entry.isSetSpFolderName() ||
        entry.getSpFolderName() != name)
      continue;
    entry.setMhLevelSP(1);
    log.DebugLvl("[SetMHLevelSPInFilesToSync]", 2, "Successully set MH Level SP flag for [%s]",
                 name.c_str());
  }
  return true;
}

bool CheckIfSyncHasMHSPLevelPackageFiles(std::vector<UpdatePatches::FilesForRel> releases) {
  // The release id plays no part here, unlike in the two functions above: a flagged entry of any
  // release counts.
  for (const UpdatePatches::FilesForRel& entry : releases)
    if (entry.isSetSpFolderName() && entry.getMhLevelSP() != 0 && CheckIfSyncHasPackageFiles(entry))
      return true;
  return false;
}

bool CheckIfSyncHasPackageFiles(UpdatePatches::FilesForRel release) {
  for (const UpdatePatches::FilesForOS* side :
       Items<UpdatePatches::FilesForOS>(release.getOsFiles()))
    for (const UpdatePatches::BinaryV11* file :
         Items<UpdatePatches::BinaryV11>(side->getMediaFiles()))
      if (!IsLooseUpdateFile(*file)) return true;
  return false;
}

std::pair<uint64_t, uint64_t> GetPackageAndUpdatesFileCount(UpdatePatches::FilesForOS side) {
  std::pair<uint64_t, uint64_t> counts(0, 0);
  // The conditional picks the counter to raise, so the two add up to the media files seen: three
  // files, one of them loose, give (2, 1).
  for (const UpdatePatches::BinaryV11* file : Items<UpdatePatches::BinaryV11>(side.getMediaFiles()))
    ++(IsLooseUpdateFile(*file) ? counts.second : counts.first);
  return counts;
}

bool isBinaryV11LessThan(const UpdatePatches::BinaryV11& a, const UpdatePatches::BinaryV11& b) {
  return a.getRelativePath() < b.getRelativePath();
}

bool isSPFileLessThan(const UpdatePatches::File& a, const UpdatePatches::File& b) {
  return a.getName() < b.getName();
}

int compareSQLVersion(std::string a, std::string b) {
  if (a == b) return 0;
  // Parts compare as numbers, so "9.0" is below "10.0" although its text sorts above. "12.0" and
  // "12.0.5" come out level because the loop ends when the first runs out; a result of 0 therefore
  // does not mean equal texts.
  while (!a.empty() && !b.empty()) {
    int32_t x = PartNumber(TakePart(a));
    int32_t y = PartNumber(TakePart(b));
    if (x > y) return 1;
    if (x < y) return -1;
  }
  return 0;
}
