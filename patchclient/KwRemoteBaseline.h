// The sync decision of a source cache host towards a remote cache or a
// client's update cache, split into the parts that do not talk to the remote
// side, so that the comparison of real cache trees and the choice of what may
// be deleted there can be used (and tried) on their own.
#pragma once

#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "platform/EvDebug.h"
#include "platform/FullVersion.h"
#include "platform/KwFolder.h"
#include "platform/KwMessages.h"

class CKwPatchesUpdateDBClient;
class LocalAndRemClientDetails;

namespace kwsync {

// What the remote side holds: its release/OS lists, additional-sync files
// and appliance files.
struct RemoteContent {
  std::vector<UpdatePatches::FilesForRel> releases;
  UpdatePatches::AdditionalSyncFilesList additionalSync;
  KwApplianceFilesMap appliance;
};

// Where the decision writes. The additional-sync outputs may both be null
// (no additional-sync comparison).
struct SyncLists {
  std::vector<UpdatePatches::FilesForRel>* send = nullptr;
  std::vector<UpdatePatches::FilesForRel>* del = nullptr;
  UpdatePatches::AdditionalSyncFilesList* additionalSend = nullptr;
  UpdatePatches::AdditionalSyncFilesList* additionalDelete = nullptr;
  KwApplianceFilesMap* applianceSend = nullptr;
  KwApplianceFilesMap* applianceDelete = nullptr;
};

// Lists the source cache for the wanted releases and OSes and compares it
// with the remote content: fills the send and delete lists and the (release,
// OS) sides that the remote holds and the source does not list. False when
// the source cannot be listed or the release lists cannot be compared.
bool CompareSourceWithRemote(EvDebug& log, long long jobId, _SPVersion featureRelease,
                             LocalAndRemClientDetails& pairing,
                             const std::vector<UpdatePatches::PackageDesc>& packages,
                             const std::vector<UpdatePatches::FilesForRel>& wanted,
                             bool updateInstall, RemoteContent& remote, const SyncLists& out,
                             std::vector<UpdatePatches::FilesForRel>& sidesNotListed);

// Of the remote sides that the source did not list, those known to be
// obsolete: OSes of a release that the wanted list names with its OSes, that
// are not among them. A side the wanted list names (the whole release when
// the entry names no OS) is kept: the source had nothing to list for it,
// which says nothing about the remote's copy. A release the wanted list does
// not name is kept: the request is not about it. Nothing is obsolete when the
// wanted list is empty. Each kept side is logged.
std::vector<UpdatePatches::FilesForRel> KnownObsoleteSides(
    EvDebug& log, long long jobId, const std::string& remoteClientName,
    const std::vector<UpdatePatches::FilesForRel>& wanted,
    const std::vector<UpdatePatches::FilesForRel>& sidesNotListed);

// Drops from a remote-cache delete list the media files (releases 16 and
// later) that the source cache holds at the same place: a remote cache
// mirrors the source, so such a file is not in excess there even when the
// source's lists leave it out (its package descriptions, for instance).
// source: the source cache the sync's record holds (nothing is kept when it
// is not open).
void KeepFilesTheSourceHolds(EvDebug& log, long long jobId, const kwfolder::Folder& source,
                             std::vector<UpdatePatches::FilesForRel>& del);

// Sets the worker's last error to text and logs it as the job's error; false.
bool FailWithLastError(CKwPatchesUpdateDBClient& worker, const char* tag, const char* text);

// Files of an additional-sync list.
unsigned long long CountAdditionalSyncFiles(const UpdatePatches::AdditionalSyncFilesList& list);

}  // namespace kwsync
