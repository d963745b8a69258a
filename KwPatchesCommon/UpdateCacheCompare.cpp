// Cache file-list comparison: a source cache's lists against a remote cache's
// report, into send, delete and OS-to-delete lists; appliance and
// additional-sync comparison; counting and printing of release lists.
//
// Checksum texts are equal when their lower-case forms are; the text "0"
// (a checksum that was not computed) equals nothing, on either side. A
// source file with "0" is therefore always sent and keeps the remote file of
// its name off the delete list. The decimal CRC of an empty Windows file is
// also "0": empty files are always sent again, which costs a header and
// never loses a file.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "common/KwFileUtils.h"
#include "common/KwStringUtils.h"

namespace {

constexpr uint32_t kFeatureReleaseFilesField = UpdatePatches::FilesForOS::kFieldFeatureReleaseFiles;
constexpr uint32_t kLooseUpdateFilesField = UpdatePatches::FilesForOS::kFieldLooseUpdateFiles;
constexpr uint32_t kInstallerFilesField = UpdatePatches::FilesForOS::kFieldInstallerFiles;
constexpr uint32_t kMediaFilesField = UpdatePatches::FilesForOS::kFieldMediaFiles;
constexpr uint32_t kOsFilesField = UpdatePatches::FilesForRel::kFieldOsFiles;
const char kStars22[] = "**********************";

std::string LowerAscii(const std::string& text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool HasFolderName(const UpdatePatches::FilesForRel& release) {
  return release.isSetSpFolderName() && !release.getSpFolderName().empty();
}

int64_t ServicePackOf(const UpdatePatches::FilesForRel& release) {
  const UpdatePatches::SPVersion* version = release.getSpVersion();
  return version != nullptr ? version->getServicePack() : 0;
}

// The entries of a media list whose name lies below a loose-update folder.
size_t LooseUpdateEntries(const CNObjectList* media) {
  size_t n = 0;
  if (media == nullptr) return 0;
  for (size_t i = 0; i < media->size(); ++i) {
    const UpdatePatches::BinaryV11* b = media->at<UpdatePatches::BinaryV11>(i);
    if (b != nullptr && (b->getName().find("LooseUpdates") != std::string::npos ||
                         b->getPath().find("LooseUpdates") != std::string::npos))
      ++n;
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Flat lists

namespace {

// A file of a comparison: its name in UNIX form and its checksum text in lower case.
struct FileKey {
  std::string name;
  std::string lower;
};

// The keys of a list whose names are in UNIX form already.
std::vector<FileKey> FileKeys(const std::vector<UpdatePatches::File>* list) {
  std::vector<FileKey> keys;
  if (list == nullptr) return keys;
  keys.reserve(list->size());
  for (const UpdatePatches::File& f : *list)
    keys.push_back(FileKey{f.getName(), LowerAscii(f.getChecksum())});
  return keys;
}

// The rule of every comparison, on entries with a name and a lower-case
// checksum: a remote entry whose name the source lacks is deleted
// (onDelete(remote index), in remote order); a source entry is sent
// (onSend(source index), in source order) unless the remote has its name with
// an equal checksum, "0" equal to nothing. Of repeated remote names the last
// one counts.
template <class Entry, class OnSend, class OnDelete>
void CompareEntries(const std::vector<Entry>& source, const std::vector<Entry>& remote,
                    OnSend onSend, OnDelete onDelete) {
  std::unordered_set<std::string_view> sourceNames;
  std::unordered_map<std::string_view, const std::string*> remoteSums;
  sourceNames.reserve(source.size());
  remoteSums.reserve(remote.size());
  for (const Entry& e : source) sourceNames.insert(e.name);
  for (size_t i = 0; i < remote.size(); ++i) {
    if (sourceNames.find(remote[i].name) == sourceNames.end()) onDelete(i);
    remoteSums[remote[i].name] = &remote[i].lower;
  }
  for (size_t i = 0; i < source.size(); ++i) {
    const std::string& sum = source[i].lower;
    auto it = remoteSums.find(source[i].name);
    if (it == remoteSums.end() || sum == "0" || *it->second == "0" || *it->second != sum) onSend(i);
  }
}

}  // namespace

bool KWUpdateCache::CompareFileCksums(std::vector<UpdatePatches::File>* source,
                                      std::vector<UpdatePatches::File>* remote,
                                      std::vector<UpdatePatches::File>& send,
                                      std::vector<UpdatePatches::File>& del) {
  // Names in UNIX form, in place.
  ConvertFileVec(source);
  ConvertFileVec(remote);
  const std::vector<FileKey> sourceKeys = FileKeys(source);
  const std::vector<FileKey> remoteKeys = FileKeys(remote);
  CompareEntries(
      sourceKeys, remoteKeys, [&](size_t i) { send.push_back((*source)[i]); },
      [&](size_t i) { del.push_back((*remote)[i]); });
  return true;
}

// ---------------------------------------------------------------------------
// Two caches
//
// The release and OS lists are walked in place: a side is copied only when
// it goes whole onto an output list, and media lists are compared straight
// from their entries, so two caches of 50,000 files each cost two hash maps
// and no copy of either cache.

namespace {

constexpr uint32_t kOsIdField = UpdatePatches::FilesForOS::kFieldOsId;
constexpr uint32_t kRelativePathField = UpdatePatches::BinaryV11::kFieldRelativePath;
constexpr uint32_t kChecksumField = UpdatePatches::BinaryV11::kFieldChecksum;

struct MediaEntry {
  std::string name;  // the relative path in UNIX form
  std::string checksum;
  std::string lower;
};

void ReadMedia(const CNObjectList* list, std::vector<MediaEntry>& out) {
  if (list == nullptr) return;
  out.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const CNMessageBase* item = list->at(i);
    if (item == nullptr) continue;
    MediaEntry e;
    e.name = item->getstring(kRelativePathField);
    if (e.name.find('\\') != std::string::npos) UnixPath(e.name);
    e.checksum = item->getstring(kChecksumField);
    e.lower = LowerAscii(e.checksum);
    out.push_back(std::move(e));
  }
}

UpdatePatches::BinaryV11 MediaResult(const MediaEntry& e) {
  UpdatePatches::BinaryV11 b;
  b.setPath(e.name);
  b.setName(e.name);
  b.setChecksum(e.checksum);
  return b;
}

// Two media lists compared by the rule of CompareEntries on their
// file-list forms (name: the relative path in UNIX form); the results carry
// that name as path and name, and the entry's checksum text.
void CompareMediaLists(const CNObjectList* source, const CNObjectList* remote,
                       std::vector<UpdatePatches::BinaryV11>& send,
                       std::vector<UpdatePatches::BinaryV11>& del) {
  std::vector<MediaEntry> s, r;
  ReadMedia(source, s);
  ReadMedia(remote, r);
  CompareEntries(
      s, r, [&](size_t i) { send.push_back(MediaResult(s[i])); },
      [&](size_t i) { del.push_back(MediaResult(r[i])); });
}

template <class T>
void RewriteListIfSet(CNMessageBase& msg, uint32_t field, const std::vector<T>& list) {
  if (msg.isSet(field)) kwcache::SetListField(msg, field, list);
}

// A copy of a whole local side: its OS id and its four lists (an absent list
// becomes an empty one).
UpdatePatches::FilesForOS WholeSide(const CNMessageBase& os, int osId) {
  UpdatePatches::FilesForOS side;
  side.setOsId(osId);
  for (uint32_t field : {kFeatureReleaseFilesField, kLooseUpdateFilesField, kInstallerFilesField,
                         kMediaFilesField}) {
    const CNObjectList* list = os.getlistobject(field);
    if (list != nullptr)
      side.setlistobject(field, *list);
    else
      side.setlistobject(field);
  }
  return side;
}

}  // namespace

bool KWUpdateCache::CompareCacheFiles(std::vector<UpdatePatches::FilesForRel>* local,
                                      std::vector<UpdatePatches::FilesForRel>* remote,
                                      std::vector<UpdatePatches::FilesForRel>* send,
                                      std::vector<UpdatePatches::FilesForRel>* del, bool noRetain,
                                      std::vector<UpdatePatches::FilesForRel>* osToDelete) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[CompareCacheFiles]";
  std::vector<UpdatePatches::FilesForRel> none;
  if (local == nullptr) local = &none;
  if (remote == nullptr) remote = &none;
  const bool verbose = logger.getDebugLevel() >= 10;
  if (verbose) {
    logger.DebugJob(1, tag, job, "Local cache:");
    PrintFilesForRelVec(local);
    logger.DebugJob(1, tag, job, "Remote client update cache details:");
    PrintFilesForRelVec(remote);
  }

  for (UpdatePatches::FilesForRel& localRel : *local) {
    const int rel = static_cast<int>(localRel.getReleaseId());
    logger.DebugJob(1, tag, job, "Comparing for local release ID [%d]", rel);
    std::vector<UpdatePatches::FilesForOS> sendOs, delOs;
    std::string localFolder;
    int64_t localSp = 0;
    const UpdatePatches::SPVersion* localVersion = nullptr;
    if (rel > 15 && localRel.isSetSpFolderName()) {
      localFolder = localRel.getSpFolderName();
      localVersion = localRel.getSpVersion();
      localSp = ServicePackOf(localRel);
    }

    CNObjectList* localOses = localRel.getlistobject(kOsFilesField);
    for (size_t li = 0; localOses != nullptr && li < localOses->size(); ++li) {
      CNMessageBase* localOs = localOses->at(li);
      if (localOs == nullptr) continue;
      const int os = static_cast<int>(localOs->getint64(kOsIdField));
      logger.DebugJob(1, tag, job, "Comparing for local OS ID [%d]", os);

      if (remote->empty()) {
        logger.DebugJob(1, tag, job,
                        "Remote file list is empty. Adding all local files of OS ID [%d] in "
                        "send list",
                        os);
        sendOs.push_back(WholeSide(*localOs, os));
        continue;
      }
      // The flat lists of releases up to 15, put in UNIX form by each comparison.
      std::vector<UpdatePatches::File> spFiles, looseFiles, installerFiles;
      if (rel <= 15) {
        kwcache::AppendFromList(localOs->getlistobject(kFeatureReleaseFilesField), spFiles);
        kwcache::AppendFromList(localOs->getlistobject(kLooseUpdateFilesField), looseFiles);
        kwcache::AppendFromList(localOs->getlistobject(kInstallerFilesField), installerFiles);
      }
      bool found = false;
      for (UpdatePatches::FilesForRel& remoteRel : *remote) {
        const int rr = static_cast<int>(remoteRel.getReleaseId());
        if (rr != rel) {
          logger.DebugJob(10, tag, job, "Remote OS Rel [%d] not match local OS Rel [%d], skippping",
                          rr, rel);
          continue;
        }
        if (rr >= 16 && localSp != 0 && !localFolder.empty()) {
          if (!remoteRel.isSetSpFolderName()) {
            logger.DebugJob(1, tag, job,
                            "Local cache release has SP name set but remote cahce release does "
                            "not have SP name set");
            logger.DebugJob(1, tag, job,
                            "Remote Release does not have SP name set, skip and continue check "
                            "for SP with exatct SP version and revision match");
            continue;
          }
          const std::string remoteFolder = remoteRel.getSpFolderName();
          if (remoteFolder != localFolder) {
            logger.DebugJob(1, tag, job,
                            "Local SP name [%s] does not match with remote SP name [%s]",
                            localFolder.c_str(), remoteFolder.c_str());
            logger.DebugJob(1, tag, job,
                            "Skip and continue check for SP with exatct SP version and revision "
                            "match");
            continue;
          }
          logger.DebugJob(1, tag, job, "Found remote release ID [%d] with SP name [%s]", rr,
                          remoteFolder.c_str());
          logger.DebugJob(1, tag, job, "Local SP name [%s] match with remote SP name [%s]",
                          localFolder.c_str(), remoteFolder.c_str());
        }
        logger.DebugJob(1, tag, job, "Found remote release ID [%d]", rr);

        CNObjectList* remoteOses = remoteRel.getlistobject(kOsFilesField);
        for (size_t ri = 0; remoteOses != nullptr && ri < remoteOses->size(); ++ri) {
          CNMessageBase* remoteOs = remoteOses->at(ri);
          if (remoteOs == nullptr) continue;
          const int ro = static_cast<int>(remoteOs->getint64(kOsIdField));
          if (ro != os) {
            logger.DebugJob(10, tag, job, "Remote OS ID [%d] not match local OS ID [%d], skippping",
                            ro, os);
            continue;
          }
          logger.DebugJob(1, tag, job, "Found remote OS ID [%d]", ro);
          found = true;
          UpdatePatches::FilesForOS sendSide, delSide;
          sendSide.setOsId(os);
          delSide.setOsId(os);
          if (rr <= 15) {
            std::vector<UpdatePatches::File> rSp, rLoose, rInst;
            kwcache::AppendFromList(remoteOs->getlistobject(kFeatureReleaseFilesField), rSp);
            kwcache::AppendFromList(remoteOs->getlistobject(kLooseUpdateFilesField), rLoose);
            kwcache::AppendFromList(remoteOs->getlistobject(kInstallerFilesField), rInst);
            std::vector<UpdatePatches::File> sSp, dSp, sLoose, dLoose, sInst, dInst;
            CompareFileCksums(&spFiles, &rSp, sSp, dSp);
            CompareFileCksums(&looseFiles, &rLoose, sLoose, dLoose);
            CompareFileCksums(&installerFiles, &rInst, sInst, dInst);
            // Both inputs are left with names in UNIX form.
            RewriteListIfSet(*remoteOs, kFeatureReleaseFilesField, rSp);
            RewriteListIfSet(*remoteOs, kLooseUpdateFilesField, rLoose);
            RewriteListIfSet(*remoteOs, kInstallerFilesField, rInst);
            if (!sSp.empty() || !sLoose.empty() || !sInst.empty()) {
              kwcache::SetListField(sendSide, kFeatureReleaseFilesField, sSp);
              kwcache::SetListField(sendSide, kLooseUpdateFilesField, sLoose);
              kwcache::SetListField(sendSide, kInstallerFilesField, sInst);
              sendOs.push_back(sendSide);
            }
            if (!dSp.empty() || !dLoose.empty() || !dInst.empty()) {
              kwcache::SetListField(delSide, kFeatureReleaseFilesField, dSp);
              kwcache::SetListField(delSide, kLooseUpdateFilesField, dLoose);
              kwcache::SetListField(delSide, kInstallerFilesField, dInst);
              delOs.push_back(delSide);
            }
          } else {
            std::vector<UpdatePatches::BinaryV11> sMedia, dMedia;
            CompareMediaLists(localOs->getlistobject(kMediaFilesField),
                              remoteOs->getlistobject(kMediaFilesField), sMedia, dMedia);
            if (!sMedia.empty()) {
              kwcache::SetListField(sendSide, kMediaFilesField, sMedia);
              sendOs.push_back(sendSide);
            }
            if (!dMedia.empty()) {
              kwcache::SetListField(delSide, kMediaFilesField, dMedia);
              delOs.push_back(delSide);
            }
          }
        }
      }
      if (!found) {
        logger.DebugJob(1, tag, job,
                        "Remote file list is empty for release [%d] and OS [%d]. Adding all local "
                        "files in to-be-sent list",
                        rel, os);
        sendOs.push_back(WholeSide(*localOs, os));
      }
      if (rel <= 15) {
        RewriteListIfSet(*localOs, kFeatureReleaseFilesField, spFiles);
        RewriteListIfSet(*localOs, kLooseUpdateFilesField, looseFiles);
        RewriteListIfSet(*localOs, kInstallerFilesField, installerFiles);
      }
    }

    auto appendRelease = [&](std::vector<UpdatePatches::FilesForOS>& oses,
                             std::vector<UpdatePatches::FilesForRel>* out, const char* what) {
      if (oses.empty() || out == nullptr) return;
      UpdatePatches::FilesForRel entry;
      entry.setReleaseId(rel);
      kwcache::SetListField(entry, kOsFilesField, oses);
      if (rel > 15 && !localFolder.empty()) {
        logger.DebugJob(1, tag, job,
                        "Adding sp folder name to %s file list [%s] to release ID [%d].", what,
                        localFolder.c_str(), rel);
        entry.setSpFolderName(localFolder);
        if (localVersion != nullptr) entry.setSpVersion(*localVersion);
      }
      out->push_back(entry);
    };
    appendRelease(sendOs, send, "send");
    appendRelease(delOs, del, "delete");
  }

  // Whole remote OS sides that the local cache does not have.
  for (const UpdatePatches::FilesForRel& remoteRel : *remote) {
    const int rr = static_cast<int>(remoteRel.getReleaseId());
    std::vector<UpdatePatches::FilesForOS> kept;
    const CNObjectList* remoteOses = remoteRel.getOsFiles();
    for (size_t ri = 0; remoteOses != nullptr && ri < remoteOses->size(); ++ri) {
      const CNMessageBase* remoteOs = remoteOses->at(ri);
      if (remoteOs == nullptr) continue;
      const int ro = static_cast<int>(remoteOs->getint64(kOsIdField));
      logger.DebugJob(1, tag, job,
                      "Checking for the remote Relid [%d], remote OS ID [%d] in the local OS "
                      "list for the syncup",
                      rr, ro);
      bool found = false;
      for (const UpdatePatches::FilesForRel& localRel : *local) {
        if (localRel.getReleaseId() != rr) continue;
        const CNObjectList* oses = localRel.getOsFiles();
        for (size_t i = 0; !found && oses != nullptr && i < oses->size(); ++i) {
          const CNMessageBase* o = oses->at(i);
          found = o != nullptr && o->getint64(kOsIdField) == ro;
        }
        if (found) break;
      }
      if (found) {
        logger.DebugJob(1, tag, job,
                        "Found remote Relid [%d], remote Os id %d in the local OS list for the "
                        "syncup.",
                        rr, ro);
      } else {
        logger.DebugJob(1, tag, job,
                        "remote Relid [%d], remote Os id %d is not found in the local OS list for "
                        "the syncup. Adding it in the delete file list",
                        rr, ro);
        kept.push_back(UpdatePatches::FilesForOS(*remoteOs));
      }
    }
    if (!kept.empty() && osToDelete != nullptr) {
      UpdatePatches::FilesForRel entry;
      entry.setReleaseId(rr);
      kwcache::SetListField(entry, kOsFilesField, kept);
      if (HasFolderName(remoteRel)) {
        logger.DebugJob(1, tag, job,
                        "Adding sp folder name to delete file list [%s] to release ID [%d].",
                        remoteRel.getSpFolderName().c_str(), rr);
        entry.setSpFolderName(remoteRel.getSpFolderName());
        if (remoteRel.getSpVersion() != nullptr) entry.setSpVersion(*remoteRel.getSpVersion());
      }
      osToDelete->push_back(entry);
    }
  }

  if (!noRetain && del != nullptr && !del->empty() && CountFilesForRelVec(del) != 0)
    RetainFilesNeededForCache(del, local);
  if (verbose) {
    logger.DebugJob(1, tag, job, "Files to send to remote cache:");
    PrintFilesForRelVec(send);
    logger.DebugJob(1, tag, job, "Files to delete from remote cache:");
    PrintFilesForRelVec(del);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Appliance and additional-sync lists

bool KWUpdateCache::CompareApplianceFiles(UpdatePatches::ApplianceFilesInfo source,
                                          UpdatePatches::ApplianceFilesInfo remote,
                                          UpdatePatches::ApplianceFilesInfo& send,
                                          UpdatePatches::ApplianceFilesInfo& del) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[CompareApplianceFiles]";
  // Remote names relative to the cache root, beginning with the appliance folder.
  std::vector<UpdatePatches::File> remoteFiles =
      kwcache::ListEntries<UpdatePatches::File>(remote.getFiles());
  for (UpdatePatches::File& f : remoteFiles) {
    std::string name = f.getName();
    WinPath(name);
    size_t slash = name.find('\\');
    if (slash == std::string::npos || name.compare(0, slash, "KWAppliance") != 0) {
      name = "KWAppliance/" + name;
      WinPath(name);
      f.setName(name);
    }
  }
  if (remote.isSetFiles())
    kwcache::SetListField(remote, UpdatePatches::ApplianceFilesInfo::kFieldFiles, remoteFiles);
  const bool verbose = logger.getDebugLevel() >= 10;
  if (verbose) {
    logger.DebugJob(1, tag, job, "MH appliance file list");
    PrintApplianceFileVec(source, true);
    logger.DebugJob(1, tag, job, "Remote cache appliance file list");
    PrintApplianceFileVec(remote, true);
  }
  if (kwcache::ListSize(source.getFiles()) == 0) {
    logger.DebugJob(2, tag, job,
                    "Appliance Sync file list is empty on MH, need to delete all appliance sync "
                    "files from remote cache.");
    del = remote;
  } else if (remoteFiles.empty()) {
    logger.DebugJob(2, tag, job,
                    "Appliance Sync file list is empty on remote cache, need to copy all "
                    "appliance sync files to remote cache.");
    send = source;
  } else {
    logger.DebugJob(2, tag, job,
                    "MH and remote appliance files list is not empty, calculating the difference "
                    "using file checksum");
    std::vector<UpdatePatches::File> sourceFiles =
        kwcache::ListEntries<UpdatePatches::File>(source.getFiles());
    std::vector<UpdatePatches::File> sendFiles, delFiles;
    CompareFileCksums(&sourceFiles, &remoteFiles, sendFiles, delFiles);
    kwcache::SetListField(send, UpdatePatches::ApplianceFilesInfo::kFieldFiles, sendFiles);
    kwcache::SetListField(del, UpdatePatches::ApplianceFilesInfo::kFieldFiles, delFiles);
  }
  if (verbose) {
    logger.DebugJob(1, tag, job, "Appliance files to send list");
    PrintApplianceFileVec(send, false);
    logger.DebugJob(1, tag, job, "Appliance sync files to delete list");
    PrintApplianceFileVec(del, false);
  }
  return true;
}

bool KWUpdateCache::CompareAdditionalSyncFiles(UpdatePatches::AdditionalSyncFilesList source,
                                               UpdatePatches::AdditionalSyncFilesList remote,
                                               UpdatePatches::AdditionalSyncFilesList& send,
                                               UpdatePatches::AdditionalSyncFilesList& del) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[CompareAdditionalSyncFiles]";
  const bool verbose = logger.getDebugLevel() >= 10;
  if (verbose) {
    logger.DebugJob(1, tag, job, "MH additonal sync file list");
    PrintFilesForAddSyncVec(source, true);
    logger.DebugJob(1, tag, job, "Remote cache additional sync file list");
    PrintFilesForAddSyncVec(remote, true);
  }
  if (kwcache::ListSize(source.getFiles()) == 0) {
    logger.DebugJob(2, tag, job,
                    "Additional Sync file list is empty on MH, need to delete all additonal sync "
                    "files from remote cache.");
    del = remote;
  } else if (kwcache::ListSize(remote.getFiles()) == 0) {
    logger.DebugJob(2, tag, job,
                    "Additional Sync file list is empty on remote cache, need to copy all "
                    "additonal sync files to remote cache.");
    send = source;
  } else {
    logger.DebugJob(2, tag, job,
                    "MH and remote additional sync files list is not empty, calculating the "
                    "difference using file checksum");
    std::vector<UpdatePatches::File> sourceFiles =
        kwcache::ListEntries<UpdatePatches::File>(source.getFiles());
    std::vector<UpdatePatches::File> remoteFiles =
        kwcache::ListEntries<UpdatePatches::File>(remote.getFiles());
    std::vector<UpdatePatches::File> sendFiles, delFiles;
    CompareFileCksums(&sourceFiles, &remoteFiles, sendFiles, delFiles);
    kwcache::SetListField(send, UpdatePatches::AdditionalSyncFilesList::kFieldFiles, sendFiles);
    kwcache::SetListField(del, UpdatePatches::AdditionalSyncFilesList::kFieldFiles, delFiles);
  }
  if (verbose) {
    logger.DebugJob(1, tag, job, "Additional sync files to send list");
    PrintFilesForAddSyncVec(send, false);
    logger.DebugJob(1, tag, job, "Additional sync files to delete list");
    PrintFilesForAddSyncVec(del, false);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Counting and printing

uint64_t KWUpdateCache::CountFilesForRelVec(std::vector<UpdatePatches::FilesForRel>* releases) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[CountFilesForRelVec]";
  logger.DebugJob(1, tag, job, "%s", kStars22);
  if (releases == nullptr || releases->empty()) {
    logger.DebugJob(1, tag, job, "Files for release vector is empty");
    logger.DebugJob(1, tag, job, "%s", kStars22);
    return 0;
  }
  uint64_t total = 0;
  for (const UpdatePatches::FilesForRel& release : *releases) {
    const int rel = static_cast<int>(release.getReleaseId());
    logger.DebugJob(10, tag, job, "Release ID: [%d]", rel);
    const CNObjectList* oses = release.getOsFiles();
    if (kwcache::ListSize(oses) == 0) {
      logger.DebugJob(1, tag, job, "No OS types present for release [%d]", rel);
      continue;
    }
    for (size_t i = 0; i < oses->size(); ++i) {
      const UpdatePatches::FilesForOS* os = oses->at<UpdatePatches::FilesForOS>(i);
      if (os == nullptr) continue;
      const size_t media = kwcache::ListSize(os->getMediaFiles());
      const size_t sp = kwcache::ListSize(os->getFeatureReleaseFiles());
      const size_t loose = kwcache::ListSize(os->getLooseUpdateFiles());
      const size_t installer = kwcache::ListSize(os->getInstallerFiles());
      const unsigned long count = static_cast<unsigned long>(media + sp + loose + installer);
      total += count;
      const int osId = static_cast<int>(os->getOsId());
      if (rel < 16) {
        logger.DebugJob(1, tag, job,
                        "#Files for Rel [%d] OS [%d]: [%lu] (#MediaFiles=%zu #SP=%zu "
                        "#Loose-update=%zu #Installer=%zu)",
                        rel, osId, count, media, sp, loose, installer);
      } else {
        const unsigned long looseMedia =
            static_cast<unsigned long>(LooseUpdateEntries(os->getMediaFiles()));
        const unsigned long packageMedia = static_cast<unsigned long>(media) - looseMedia;
        if (HasFolderName(release))
          logger.DebugJob(1, tag, job,
                          "#Files for Rel [%d] Feature Release [%s] OS [%d]: [%lu] "
                          "(#MediaFiles=%lu #Loose-update=%lu)",
                          rel, release.getSpFolderName().c_str(), osId, count, packageMedia,
                          looseMedia);
        else
          logger.DebugJob(1, tag, job,
                          "#Files for Rel [%d] OS [%d]: [%lu] (#MediaFiles=%lu #Loose-update=%lu)",
                          rel, osId, count, packageMedia, looseMedia);
      }
    }
  }
  logger.DebugJob(1, tag, job, "%s", kStars22);
  return total;
}

void KWUpdateCache::PrintFilesForRelVec(std::vector<UpdatePatches::FilesForRel>* releases) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[PrintFilesForRelVec]";
  logger.DebugJob(1, tag, job, "%s", kStars22);
  if (releases == nullptr || releases->empty()) {
    logger.DebugJob(1, tag, job, "Files for release vector is empty");
    logger.DebugJob(1, tag, job, "%s", kStars22);
    return;
  }
  for (const UpdatePatches::FilesForRel& release : *releases) {
    const int rel = static_cast<int>(release.getReleaseId());
    logger.DebugJob(1, tag, job, "Release ID: [%d]", rel);
    if (HasFolderName(release))
      logger.DebugJob(1, tag, job, "SP folder name : [%s]", release.getSpFolderName().c_str());
    const CNObjectList* oses = release.getOsFiles();
    if (kwcache::ListSize(oses) == 0) {
      logger.DebugJob(1, tag, job, "No OS types present for release [%d]", rel);
      continue;
    }
    for (size_t i = 0; i < oses->size(); ++i) {
      const UpdatePatches::FilesForOS* os = oses->at<UpdatePatches::FilesForOS>(i);
      if (os == nullptr) continue;
      const int osId = static_cast<int>(os->getOsId());
      const size_t sp = kwcache::ListSize(os->getFeatureReleaseFiles());
      const size_t loose = kwcache::ListSize(os->getLooseUpdateFiles());
      const size_t installer = kwcache::ListSize(os->getInstallerFiles());
      const size_t media = kwcache::ListSize(os->getMediaFiles());
      if (sp + loose + installer + media == 0) {
        logger.DebugJob(
            1, tag, job,
            rel < 16 ? "No update files present for OS [%d]" : "No media files present for OS [%d]",
            osId);
        continue;
      }
      logger.DebugJob(1, tag, job, "OS ID: [%d]", osId);
      if (rel < 16) {
        if (sp) logger.DebugJob(1, tag, job, "Servicepack files: [Count=%zu]", sp);
        if (loose) logger.DebugJob(1, tag, job, "Loose Update files: [Count=%zu]", loose);
        if (installer) logger.DebugJob(1, tag, job, "Installer files: [Count=%zu]", installer);
      } else if (media) {
        logger.DebugJob(1, tag, job, "Media files: [Count=%zu]", media);
      }
    }
  }
  logger.DebugJob(1, tag, job, "%s", kStars22);
}
