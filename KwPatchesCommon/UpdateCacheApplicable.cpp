// Applicable binaries of an update or an update pack: the binaries of the
// client's binary set and installed packages, as file entries, and whether the
// update or pack applies to the client at all.
#include <algorithm>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "common/KwFileUtils.h"

// Picks the files a client needs from an update record by narrowing step by step: binary sets by
// id, then packages by id, then the binaries in them. The pack method runs that selection once for
// each update it holds, adds the config files of the updates that apply, and ends with the pack's
// own config files. Both methods append to the caller's list without removing duplicates, and only
// ever raise the applicable flag, so the caller must set it to false beforehand. Null records and
// lists count as empty, and a refused path costs only its own entry.
void KWUpdateCache::LoadApplicableBinFromUpdate(
    int binarySetId, const std::vector<UpdatePatches::PackageDesc>& packages,
    UpdatePatches::SingleUpdate* update, bool& applicable, std::vector<UpdatePatches::File>& out,
    bool skipStubs) {
  if (update == nullptr) return;
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[LoadApplicableBinFromUpdate]";
  const std::vector<uint32_t> ids = kwcache::PackageIds(packages);
  const std::string updateName = update->getUpdateName();

  const CNObjectList* sets = update->getBinarySets();
  for (size_t s = 0; sets && s < sets->size(); ++s) {
    const UpdatePatches::BinarySet* set = sets->at<UpdatePatches::BinarySet>(s);
    if (set == nullptr) continue;
    // A binarySetId of 0 matches every set, so a binary listed in two sets then comes out twice.
    if (binarySetId != 0 && static_cast<int32_t>(set->getId()) != binarySetId) continue;
    const CNObjectList* setPackages = set->getPackages();
    for (size_t p = 0; setPackages && p < setPackages->size(); ++p) {
      const UpdatePatches::Package* package = setPackages->at<UpdatePatches::Package>(p);
      if (package == nullptr) continue;
      const uint32_t packageId = static_cast<uint32_t>(package->getId());
      // An empty id list filters nothing. With ids 3 and 7, package 5 is passed over and package 7
      // is taken.
      if (!ids.empty() && std::find(ids.begin(), ids.end(), packageId) == ids.end()) continue;
      const CNObjectList* binaries = package->getBinaries();
      for (size_t b = 0; binaries && b < binaries->size(); ++b) {
        const UpdatePatches::Binary* binary = binaries->at<UpdatePatches::Binary>(b);
        if (binary == nullptr) continue;
        std::string path = binary->getPath();
        if (!IsSafeCacheRelativeName(path)) {
          // The loaders refuse such maps; a record from elsewhere names nothing outside its folder
          // either.
          logger.DebugJob(0, tag, job,
                          "Ignoring binary [%s] of update [%s]: not a path relative to its folder",
                          path.c_str(), updateName.c_str());
          // Leaves the flag alone: an update whose matching binaries are all refused here does not
          // become applicable through them.
          continue;
        }
        if (skipStubs && binary->getInstallFlag() == "Stub") {
          logger.DebugJob(10, tag, job, "Ignoring stubbed file [%s] from update [%s] for pkg [%d]",
                          path.c_str(), updateName.c_str(), static_cast<int32_t>(packageId));
          // A stub proves that the update applies although it yields no file, so the flag can be
          // true while the list gained nothing.
          applicable = true;
          continue;
        }
        UnixPath(path);
        out.push_back(kwcache::MakeFile(path, binary->getChecksum()));
        logger.DebugJob(10, tag, job, "Applicable Update [%s] : Pkg [%d]: binary [%s]",
                        updateName.c_str(), static_cast<int32_t>(packageId), path.c_str());
        applicable = true;
      }
    }
  }
}

// Gathers each update's files separately before joining them to the result, in pack order: an
// update's binaries, then its config files, and the pack's config files last.
void KWUpdateCache::LoadApplicableBinFromCumulativeUpdatePack(
    int binarySetId, const std::vector<UpdatePatches::PackageDesc>& packages,
    UpdatePatches::CumulativeUpdatePack* pack, bool& applicable,
    std::vector<UpdatePatches::File>& out) {
  if (pack == nullptr) return;
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[LoadApplicableBinFromCumulativeUpdatePack]";
  const std::string packageText = kwcache::PackageText(packages);
  logger.DebugJob(10, tag, job, "Client binary set ID = [%d], client package list = [%s]",
                  binarySetId, packageText.c_str());

  const CNObjectList* updates = pack->getPackUpdates();
  for (size_t i = 0; updates && i < updates->size(); ++i) {
    UpdatePatches::SingleUpdate* update = updates->at<UpdatePatches::SingleUpdate>(i);
    if (update == nullptr) continue;
    const std::string updateName = update->getUpdateName();
    logger.DebugJob(2, tag, job, "Checking the applicable binaries for update = [%s]",
                    updateName.c_str());
    std::vector<UpdatePatches::File> binaries;
    // Fresh for each update: the callee never clears the flag, so one shared across the loop would
    // make every update after the first applicable one look applicable too.
    bool updateApplies = false;
    // Stubs are skipped here, yet an update with nothing but stubs still applies and goes on to
    // contribute its config files below.
    LoadApplicableBinFromUpdate(binarySetId, packages, update, updateApplies, binaries, true);
    if (!updateApplies) {
      logger.DebugJob(1, tag, job, "Update [%s] is not applicable for packages = [%s]",
                      updateName.c_str(), packageText.c_str());
      continue;
    }
    applicable = true;
    out.insert(out.end(), binaries.begin(), binaries.end());
    const UpdatePatches::UpdateConfig* config = update->getUpdateConfig();
    if (config == nullptr) continue;
    std::vector<UpdatePatches::File> configFiles;
    kwcache::AppendFromList(config->getUpdateConfigFiles(), configFiles);
    for (const UpdatePatches::File& file : configFiles) {
      std::string name = file.getName();
      // Converted ahead of the check, so that the name checked is the very text stored in the
      // entry.
      UnixPath(name);
      if (!IsSafeCacheRelativeName(name)) {
        logger.DebugJob(
            0, tag, job,
            "Ignoring config file [%s] of update [%s]: not a path relative to its folder",
            name.c_str(), updateName.c_str());
        continue;
      }
      logger.DebugJob(10, tag, job, "Applicable Update [%s], its config file [%s]",
                      updateName.c_str(), name.c_str());
      out.push_back(kwcache::MakeFile(name, file.getChecksum()));
    }
  }

  // Reached whether or not an update applied, and the flag is not touched from here on. The list
  // can therefore hold pack config files while applicable is still false, so an applicable pack
  // cannot be told by a non-empty list.
  const UpdatePatches::PackConfig* packConfig = pack->getPackConfig();
  if (packConfig == nullptr) return;
  std::vector<UpdatePatches::File> configFiles;
  kwcache::AppendFromList(packConfig->getPackConfigFiles(), configFiles);
  for (const UpdatePatches::File& file : configFiles) {
    std::string name = file.getName();
    UnixPath(name);
    if (!IsSafeCacheRelativeName(name)) {
      logger.DebugJob(0, tag, job,
                      "Ignoring update pack config file [%s]: not a path relative to its folder",
                      name.c_str());
      continue;
    }
    logger.DebugJob(10, tag, job, "Update pack config file : [%s] Checksum: [%s]", name.c_str(),
                    file.getChecksum().c_str());
    out.push_back(kwcache::MakeFile(name, file.getChecksum()));
  }
}
