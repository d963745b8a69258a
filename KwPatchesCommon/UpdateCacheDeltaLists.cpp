// The delta and transfer lists of a remote-cache sync, computed from the send
// list of a baseline, and the sides of a sync request that are already in
// step.
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "KwPatchesCommon/KwObjectListItems.h"
#include "KwPatchesCommon/KwSyncMaps.h"
#include "KwPatchesCommon/KwSyncPartner.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "common/KwOSTypes.h"

namespace {

// The version of a release entry: its feature release (fields 2, 5 and 6).
FullVersion VersionOfEntry(const UpdatePatches::FilesForRel& entry) {
  // An entry without a service-pack version yields the default-built version, so all such entries
  // share one key in the version-keyed maps below.
  FullVersion version;
  const UpdatePatches::SPVersion* sp = entry.getSpVersion();
  if (sp != nullptr) {
    version.Set(VF_SP_MAJOR, static_cast<int>(sp->getServicePack()));
    version.Set(VF_TRANSACTION_ID, static_cast<int>(sp->getTransactionId()));
    version.Set(VF_REVISION, static_cast<int>(sp->getRevision()));
  }
  return version;
}

using kwsync::Items;

// A null list counts as empty, so callers can pass a getter's result without testing it first.
bool NotEmpty(const CNObjectList* list) {
  return list != nullptr && !list->empty();
}

// Something of the side is still to be sent or deleted: any of its four
// lists holds a file.
bool SideHasFiles(const UpdatePatches::FilesForOS& side) {
  return NotEmpty(side.getMediaFiles()) || NotEmpty(side.getFeatureReleaseFiles()) ||
         NotEmpty(side.getLooseUpdateFiles()) || NotEmpty(side.getInstallerFiles());
}

// An entry of the list (same release id and folder name) holds the OS side
// with files.
bool ListTouchesSide(const std::vector<UpdatePatches::FilesForRel>* list,
                     const UpdatePatches::FilesForRel& request, int64_t osId) {
  // A request without this kind of list touches no side.
  if (list == nullptr) return false;
  for (const UpdatePatches::FilesForRel& entry : *list) {
    // Both fields must match. The scan goes on after a match without the OS, because a later entry
    // may carry the same release and folder with other OS sides.
    if (entry.getReleaseId() != request.getReleaseId() ||
        entry.getSpFolderName() != request.getSpFolderName())
      continue;
    for (const UpdatePatches::FilesForOS* side :
         Items<UpdatePatches::FilesForOS>(entry.getOsFiles()))
      if (side->getOsId() == osId && SideHasFiles(*side)) return true;
  }
  return false;
}

// For each version, the paths already put on its delta list. The set keeps a path from being
// listed twice and later tells which transfer nodes to mark.
typedef std::map<FullVersion, std::unordered_set<std::string>, compareFullVersion> tPathsByVersion;

void LogList(EvDebug& log, long long jobId, const std::list<fileNode>& list) {
  int position = 0;
  for (const fileNode& node : list)
    log.DebugLvl("CalculateDeltaFilesList", 10, jobId, "%d. %s = %d", ++position, node.path.c_str(),
                 node.state);
}

}  // namespace

// Builds one transfer list per OS side from the media files of the send list, and one delta list
// per version for paths met more than once, kept apart for Unix and Windows. Example: three Unix
// sides of one version send path p. The first only records p in seen; the second gets state 1 and
// adds p to the Unix delta list; the third gets state 1 but adds nothing more. The pass after the
// loop then marks the first.
bool KWUpdateCache::CalculateDeltaFilesList(std::vector<UpdatePatches::FilesForRel>* send,
                                            LocalAndRemClientDetails* details) {
  const char* tag = "CalculateDeltaFilesList";
  const long long job = static_cast<long long>(jobId);
  tSideTransferListMap sides;
  tDeltaListMap windows, unixLists;
  tPathsByVersion windowsPaths, unixPaths;
  // Spans the whole send list, across entries, versions and OS sides, so a repeat is noticed
  // wherever the path was first met.
  std::unordered_set<std::string> seen;
  const std::string remote = details != nullptr ? details->m_remoteHostName : std::string();

  if (send != nullptr) {
    for (const UpdatePatches::FilesForRel& entry : *send) {
      FullVersion version = VersionOfEntry(entry);
      auto shared = std::make_shared<const FullVersion>(version);
      // Both maps get a list for each version, even if nothing turns out to be shared. The
      // emplace_back below dereferences that pointer and relies on it being there.
      if (!windows.count(version)) windows[version] = std::make_shared<std::list<fileNode>>();
      if (!unixLists.count(version)) unixLists[version] = std::make_shared<std::list<fileNode>>();
      for (const UpdatePatches::FilesForOS* os :
           Items<UpdatePatches::FilesForOS>(entry.getOsFiles())) {
        const int osId = static_cast<int>(os->getOsId());
        // Indexing creates the side even when it has no media files, so such a side is stored with
        // an empty transfer list.
        std::list<fileNode>& list = sides[nPatchDownload::RCSyncSide(remote, shared, osId)];
        const bool isUnix = IsUnix(osId);
        for (const UpdatePatches::BinaryV11* file :
             Items<UpdatePatches::BinaryV11>(os->getMediaFiles())) {
          fileNode node(file->getRelativePath());
          if (!seen.insert(node.path).second) {
            node.state = 1;
            std::unordered_set<std::string>& paths =
                isUnix ? unixPaths[version] : windowsPaths[version];
            // The delta node is a separate object with state 0 and its own shared state; the state
            // 1 set above belongs to the transfer node.
            if (paths.insert(node.path).second)
              (isUnix ? unixLists : windows)[version]->emplace_back(
                  node.path, 0, std::make_shared<KwSharedFileState>());
          }
          // The node is moved from here, so its path must not be read after this line.
          list.push_back(std::move(node));
        }
      }
    }
  }
  // The first sender of a shared file is marked too.
  for (auto& side : sides) {
    if (!side.first.version) continue;
    // Marks go by version and platform family: a side is compared only with the paths shared under
    // its own version and family.
    tPathsByVersion& byVersion = IsUnix(side.first.osId) ? unixPaths : windowsPaths;
    auto paths = byVersion.find(*side.first.version);
    if (paths == byVersion.end() || paths->second.empty()) continue;
    for (fileNode& node : side.second)
      if (paths->second.count(node.path)) node.state = 1;
  }

  // Without details the lists are stored under client 0 and this object's own job id. Log lines
  // carry the own job id in either case.
  const int clientId = details != nullptr ? details->m_clientId : 0;
  const long long syncJob = details != nullptr ? static_cast<long long>(details->m_jobId) : job;
  // Tested once up front so that the lists are not walked when level 10 is off.
  if (logger.getDebugLevel() >= 10) {
    for (const auto& side : sides) {
      logger.DebugLvl(tag, 10, job,
                      "Transfer list for %s [%s:%d]  =========", side.first.client.c_str(),
                      side.first.VersionText().c_str(), side.first.osId);
      LogList(logger, job, side.second);
    }
    for (const tDeltaListMap* map : {&windows, &unixLists})
      for (const auto& version : *map) {
        logger.DebugLvl(tag, 10, job, "Delta list for [%d] [%s]  =========", clientId,
                        version.first.formatted_str(VFMT_TOKEN).c_str());
        LogList(logger, job, *version.second);
      }
  }
  // The maps are moved into the setters, so logging has to come before this. Unix lists are stored
  // under -3, Windows lists under -2.
  SetDeltaList(clientId, syncJob, -3, std::move(unixLists));
  SetDeltaList(clientId, syncJob, -2, std::move(windows));
  SetTransferList(clientId, syncJob, std::move(sides));
  return true;
}

// Reports the requested sides that need no work. Example: a request names OS 1, 2 and 3 of a
// release, send holds a file for 2 and del one for 3, so only 1 is reported. An entry for 1 whose
// four lists are empty would not change that.
bool KWUpdateCache::SetValidSides(std::vector<UpdatePatches::FilesForRel>* send,
                                  std::vector<UpdatePatches::FilesForRel>* request,
                                  std::vector<UpdatePatches::FilesForRel>* del,
                                  KwApplianceFilesMap* applianceSend,
                                  KwApplianceFilesMap* applianceDelete,
                                  LocalAndRemClientDetails* details,
                                  UpdatePatches::CacheSyncRsp* answer) {
  const char* tag = "SetValidSides";
  const long long job = static_cast<long long>(jobId);
  if (answer == nullptr) return true;
  std::vector<UpdatePatches::FilesForRel> valid;
  if (request != nullptr) {
    for (const UpdatePatches::FilesForRel& entry : *request) {
      // Points into the request's entries, which must stay unchanged until the sides have been put
      // into the new entry below.
      std::vector<const UpdatePatches::FilesForOS*> inStep;
      for (const UpdatePatches::FilesForOS* os :
           Items<UpdatePatches::FilesForOS>(entry.getOsFiles())) {
        if (ListTouchesSide(send, entry, os->getOsId()) ||
            ListTouchesSide(del, entry, os->getOsId()))
          continue;
        logger.DebugLvl(tag, 1, job, "Added [%s] OS [%d] to valid side",
                        entry.getSpFolderName().c_str(), static_cast<int>(os->getOsId()));
        inStep.push_back(os);
      }
      // An entry with no side in step is left out rather than reported with an empty OS list.
      if (inStep.empty()) continue;
      UpdatePatches::FilesForRel side;
      side.setReleaseId(entry.getReleaseId());
      side.setSpFolderName(entry.getSpFolderName());
      CNObjectList* list = side.makeOsFiles();
      for (const UpdatePatches::FilesForOS* os : inStep)
        if (list != nullptr) list->push_back(*os);
      if (entry.getSpVersion() != nullptr) side.setSpVersion(*entry.getSpVersion());
      valid.push_back(std::move(side));
    }
  }
  // With nothing in step, makeValidSides is not called and the answer's list is not touched.
  if (!valid.empty()) {
    // Moved into the answer, not copied.
    CNObjectList* list = answer->makeValidSides();
    for (UpdatePatches::FilesForRel& entry : valid)
      if (list != nullptr)
        list->push_back(
            std::unique_ptr<CNMessageBase>(new UpdatePatches::FilesForRel(std::move(entry))));
  }

  // A null map, a kind not in the map and an empty file list all mean no files. The lookup uses
  // find, so asking adds no entry to the caller's map.
  auto hasFiles = [](KwApplianceFilesMap* map, UpdatePatches::KWApplianceMainOSType kind) {
    if (map == nullptr) return false;
    auto found = map->find(kind);
    return found != map->end() && NotEmpty(found->second.getFiles());
  };
  // Points into the list held by details, used only before this method returns.
  std::vector<const UpdatePatches::KWApplianceOSInfo*> appliances;
  if (details != nullptr && details->m_applianceOSList != nullptr) {
    for (const UpdatePatches::KWApplianceOSInfo* info : Items<UpdatePatches::KWApplianceOSInfo>(
             details->m_applianceOSList->getApplianceOSInfos())) {
      auto kind = static_cast<UpdatePatches::KWApplianceMainOSType>(info->getMainOSType());
      // The test is by main OS type, not by the single appliance OS: if two have the same type and
      // a file is to be sent for it, both are left out.
      if (hasFiles(applianceSend, kind) || hasFiles(applianceDelete, kind)) continue;
      logger.DebugLvl(tag, 1, job, "Added Appliance OS [%s] wint MainOSType [%d] to valid list",
                      info->getOsName().c_str(), static_cast<int>(kind));
      appliances.push_back(info);
    }
  }
  if (!appliances.empty()) {
    UpdatePatches::KWApplianceOSInfoList list;
    CNObjectList* infos = list.makeApplianceOSInfos();
    for (const UpdatePatches::KWApplianceOSInfo* info : appliances)
      if (infos != nullptr) infos->push_back(*info);
    answer->setValidApplianceOSes(list);
  }
  return true;
}
