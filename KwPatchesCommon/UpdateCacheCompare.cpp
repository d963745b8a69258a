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
#include <array>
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

// The flat lists of an OS side of the releases up to 15, in the order they
// are compared.
constexpr uint32_t kFlatFields[] = {kwcache::kFeatureReleaseFilesField,
                                    kwcache::kLooseUpdateFilesField, kwcache::kInstallerFilesField};
using FlatLists = std::array<std::vector<UpdatePatches::File>, 3>;

// A copy of a whole local side: its OS id and its four lists (an absent list
// becomes an empty one).
UpdatePatches::FilesForOS WholeSide(const CNMessageBase& os, int osId) {
  UpdatePatches::FilesForOS side;
  side.setOsId(osId);
  for (uint32_t field :
       {kFlatFields[0], kFlatFields[1], kFlatFields[2], kwcache::kMediaFilesField}) {
    const CNObjectList* list = os.getlistobject(field);
    if (list != nullptr)
      side.setlistobject(field, *list);
    else
      side.setlistobject(field);
  }
  return side;
}

// Copies of the flat lists of an OS side.
FlatLists ReadFlatLists(const CNMessageBase& os) {
  FlatLists lists;
  for (size_t i = 0; i < lists.size(); ++i)
    kwcache::AppendFromList(os.getlistobject(kFlatFields[i]), lists[i]);
  return lists;
}

// Writes the flat lists back into those of the side's fields that are set.
void RewriteFlatLists(CNMessageBase& os, const FlatLists& lists) {
  for (size_t i = 0; i < lists.size(); ++i) RewriteListIfSet(os, kFlatFields[i], lists[i]);
}

// When any of the lists has an entry: the side gets all three and is added
// to sides.
void AddFlatSide(UpdatePatches::FilesForOS& side, FlatLists& lists,
                 std::vector<UpdatePatches::FilesForOS>& sides) {
  if (lists[0].empty() && lists[1].empty() && lists[2].empty()) return;
  for (size_t i = 0; i < lists.size(); ++i)
    kwcache::SetListField(side, kFlatFields[i], std::move(lists[i]));
  sides.push_back(std::move(side));
}

// The feature-release folder that a local release from id 16 names (empty
// below 16 or when it names none), with its service pack and version.
struct LocalFolder {
  std::string name;
  int64_t servicePack = 0;
  const UpdatePatches::SPVersion* version = nullptr;
};

LocalFolder LocalFolderOf(const UpdatePatches::FilesForRel& release, int rel) {
  LocalFolder folder;
  if (rel > 15 && release.isSetSpFolderName()) {
    folder.name = release.getSpFolderName();
    folder.version = release.getSpVersion();
    folder.servicePack = ServicePackOf(release);
  }
  return folder;
}

// Two titled release lists in the log.
void PrintReleaseLists(const kwcache::CacheOp& c, const char* firstTitle,
                       std::vector<UpdatePatches::FilesForRel>* first, const char* secondTitle,
                       std::vector<UpdatePatches::FilesForRel>* second) {
  c.logger.DebugJob(1, c.tag, c.job, "%s", firstTitle);
  c.cache.PrintFilesForRelVec(first);
  c.logger.DebugJob(1, c.tag, c.job, "%s", secondTitle);
  c.cache.PrintFilesForRelVec(second);
}

// True when a remote release is the one to compare a local release with: the
// same id and, where the local release names a feature-release folder with a
// service pack, the same folder. Logs why a release is passed over.
bool RemoteReleaseMatches(const kwcache::CacheOp& c, const UpdatePatches::FilesForRel& remoteRel,
                          int rel, const LocalFolder& local) {
  const int rr = static_cast<int>(remoteRel.getReleaseId());
  if (rr != rel) {
    c.logger.DebugJob(10, c.tag, c.job, "Remote OS Rel [%d] not match local OS Rel [%d], skippping",
                      rr, rel);
    return false;
  }
  if (rr >= 16 && local.servicePack != 0 && !local.name.empty()) {
    if (!remoteRel.isSetSpFolderName()) {
      c.logger.DebugJob(1, c.tag, c.job,
                        "Local cache release has SP name set but remote cahce release does "
                        "not have SP name set");
      c.logger.DebugJob(1, c.tag, c.job,
                        "Remote Release does not have SP name set, skip and continue check "
                        "for SP with exatct SP version and revision match");
      return false;
    }
    const std::string remoteFolder = remoteRel.getSpFolderName();
    if (remoteFolder != local.name) {
      c.logger.DebugJob(1, c.tag, c.job,
                        "Local SP name [%s] does not match with remote SP name [%s]",
                        local.name.c_str(), remoteFolder.c_str());
      c.logger.DebugJob(1, c.tag, c.job,
                        "Skip and continue check for SP with exatct SP version and revision "
                        "match");
      return false;
    }
    c.logger.DebugJob(1, c.tag, c.job, "Found remote release ID [%d] with SP name [%s]", rr,
                      remoteFolder.c_str());
    c.logger.DebugJob(1, c.tag, c.job, "Local SP name [%s] match with remote SP name [%s]",
                      local.name.c_str(), remoteFolder.c_str());
  }
  c.logger.DebugJob(1, c.tag, c.job, "Found remote release ID [%d]", rr);
  return true;
}

// Compares a local OS side with the remote side of the same release and OS
// and adds the differences, where there are any, as send and delete sides:
// the flat lists up to release 15 (localFlat holds the local ones), the media
// list from 16.
void CompareOsSides(KWUpdateCache& cache, int rel, int os, FlatLists& localFlat,
                    const CNMessageBase& localOs, CNMessageBase& remoteOs,
                    std::vector<UpdatePatches::FilesForOS>& sendOs,
                    std::vector<UpdatePatches::FilesForOS>& delOs) {
  UpdatePatches::FilesForOS sendSide, delSide;
  sendSide.setOsId(os);
  delSide.setOsId(os);
  if (rel <= 15) {
    FlatLists remoteFlat = ReadFlatLists(remoteOs);
    FlatLists send, del;
    for (size_t i = 0; i < localFlat.size(); ++i)
      cache.CompareFileCksums(&localFlat[i], &remoteFlat[i], send[i], del[i]);
    // Both inputs are left with names in UNIX form.
    RewriteFlatLists(remoteOs, remoteFlat);
    AddFlatSide(sendSide, send, sendOs);
    AddFlatSide(delSide, del, delOs);
    return;
  }
  std::vector<UpdatePatches::BinaryV11> sMedia, dMedia;
  CompareMediaLists(localOs.getlistobject(kwcache::kMediaFilesField),
                    remoteOs.getlistobject(kwcache::kMediaFilesField), sMedia, dMedia);
  if (!sMedia.empty()) {
    kwcache::SetListField(sendSide, kwcache::kMediaFilesField, std::move(sMedia));
    sendOs.push_back(std::move(sendSide));
  }
  if (!dMedia.empty()) {
    kwcache::SetListField(delSide, kwcache::kMediaFilesField, std::move(dMedia));
    delOs.push_back(std::move(delSide));
  }
}

// Compares one local OS side with every remote side of its release and OS;
// the whole side is sent when the remote cache is empty or has no such side.
void CompareLocalOs(const kwcache::CacheOp& c, int rel, const LocalFolder& folder,
                    CNMessageBase& localOs, std::vector<UpdatePatches::FilesForRel>& remote,
                    std::vector<UpdatePatches::FilesForOS>& sendOs,
                    std::vector<UpdatePatches::FilesForOS>& delOs) {
  const int os = static_cast<int>(localOs.getint64(kOsIdField));
  c.logger.DebugJob(1, c.tag, c.job, "Comparing for local OS ID [%d]", os);
  if (remote.empty()) {
    c.logger.DebugJob(1, c.tag, c.job,
                      "Remote file list is empty. Adding all local files of OS ID [%d] in "
                      "send list",
                      os);
    sendOs.push_back(WholeSide(localOs, os));
    return;
  }
  // The flat lists of releases up to 15, put in UNIX form by each comparison.
  FlatLists localFlat;
  if (rel <= 15) localFlat = ReadFlatLists(localOs);
  bool found = false;
  for (UpdatePatches::FilesForRel& remoteRel : remote) {
    if (!RemoteReleaseMatches(c, remoteRel, rel, folder)) continue;
    CNObjectList* remoteOses = remoteRel.getlistobject(kwcache::kOsFilesField);
    for (size_t ri = 0; remoteOses != nullptr && ri < remoteOses->size(); ++ri) {
      CNMessageBase* remoteOs = remoteOses->at(ri);
      if (remoteOs == nullptr) continue;
      const int ro = static_cast<int>(remoteOs->getint64(kOsIdField));
      if (ro != os) {
        c.logger.DebugJob(10, c.tag, c.job,
                          "Remote OS ID [%d] not match local OS ID [%d], skippping", ro, os);
        continue;
      }
      c.logger.DebugJob(1, c.tag, c.job, "Found remote OS ID [%d]", ro);
      found = true;
      CompareOsSides(c.cache, rel, os, localFlat, localOs, *remoteOs, sendOs, delOs);
    }
  }
  if (!found) {
    c.logger.DebugJob(1, c.tag, c.job,
                      "Remote file list is empty for release [%d] and OS [%d]. Adding all local "
                      "files in to-be-sent list",
                      rel, os);
    sendOs.push_back(WholeSide(localOs, os));
  }
  if (rel <= 15) RewriteFlatLists(localOs, localFlat);
}

// Adds a release of the sides found for a local release to an output list
// (when there are sides and a list), with the local feature-release folder.
void AppendRelease(const kwcache::CacheOp& c, int rel, const LocalFolder& folder,
                   const std::vector<UpdatePatches::FilesForOS>& oses,
                   std::vector<UpdatePatches::FilesForRel>* out, const char* what) {
  if (oses.empty() || out == nullptr) return;
  UpdatePatches::FilesForRel entry;
  entry.setReleaseId(rel);
  kwcache::SetListField(entry, kwcache::kOsFilesField, oses);
  if (rel > 15 && !folder.name.empty()) {
    c.logger.DebugJob(1, c.tag, c.job,
                      "Adding sp folder name to %s file list [%s] to release ID [%d].", what,
                      folder.name.c_str(), rel);
    entry.setSpFolderName(folder.name);
    if (folder.version != nullptr) entry.setSpVersion(*folder.version);
  }
  out->push_back(entry);
}

// Compares every OS side of one local release with the remote cache and adds
// what is to be sent and deleted to send and del.
void CompareLocalRelease(const kwcache::CacheOp& c, UpdatePatches::FilesForRel& localRel,
                         std::vector<UpdatePatches::FilesForRel>& remote,
                         std::vector<UpdatePatches::FilesForRel>* send,
                         std::vector<UpdatePatches::FilesForRel>* del) {
  const int rel = static_cast<int>(localRel.getReleaseId());
  c.logger.DebugJob(1, c.tag, c.job, "Comparing for local release ID [%d]", rel);
  std::vector<UpdatePatches::FilesForOS> sendOs, delOs;
  const LocalFolder folder = LocalFolderOf(localRel, rel);
  CNObjectList* localOses = localRel.getlistobject(kwcache::kOsFilesField);
  for (size_t li = 0; localOses != nullptr && li < localOses->size(); ++li) {
    CNMessageBase* localOs = localOses->at(li);
    if (localOs != nullptr) CompareLocalOs(c, rel, folder, *localOs, remote, sendOs, delOs);
  }
  AppendRelease(c, rel, folder, sendOs, send, "send");
  AppendRelease(c, rel, folder, delOs, del, "delete");
}

// True when the local cache has a side of the release and OS.
bool LocalHasSide(const std::vector<UpdatePatches::FilesForRel>& local, int rr, int ro) {
  for (const UpdatePatches::FilesForRel& localRel : local) {
    if (localRel.getReleaseId() != rr) continue;
    const CNObjectList* oses = localRel.getOsFiles();
    for (size_t i = 0; oses != nullptr && i < oses->size(); ++i) {
      const CNMessageBase* o = oses->at(i);
      if (o != nullptr && o->getint64(kOsIdField) == ro) return true;
    }
  }
  return false;
}

// The OS sides of a remote release that the local cache does not have.
std::vector<UpdatePatches::FilesForOS> RemoteOnlySides(
    const kwcache::CacheOp& c, const std::vector<UpdatePatches::FilesForRel>& local,
    const UpdatePatches::FilesForRel& remoteRel) {
  const int rr = static_cast<int>(remoteRel.getReleaseId());
  std::vector<UpdatePatches::FilesForOS> kept;
  const CNObjectList* remoteOses = remoteRel.getOsFiles();
  for (size_t ri = 0; remoteOses != nullptr && ri < remoteOses->size(); ++ri) {
    const CNMessageBase* remoteOs = remoteOses->at(ri);
    if (remoteOs == nullptr) continue;
    const int ro = static_cast<int>(remoteOs->getint64(kOsIdField));
    c.logger.DebugJob(1, c.tag, c.job,
                      "Checking for the remote Relid [%d], remote OS ID [%d] in the local OS "
                      "list for the syncup",
                      rr, ro);
    if (LocalHasSide(local, rr, ro)) {
      c.logger.DebugJob(1, c.tag, c.job,
                        "Found remote Relid [%d], remote Os id %d in the local OS list for the "
                        "syncup.",
                        rr, ro);
    } else {
      c.logger.DebugJob(1, c.tag, c.job,
                        "remote Relid [%d], remote Os id %d is not found in the local OS list for "
                        "the syncup. Adding it in the delete file list",
                        rr, ro);
      kept.push_back(UpdatePatches::FilesForOS(*remoteOs));
    }
  }
  return kept;
}

// Adds to osToDelete (when given) a release of the remote release's OS sides
// that the local cache does not have, with the remote feature-release folder.
void AddRemoteOnlySides(const kwcache::CacheOp& c,
                        const std::vector<UpdatePatches::FilesForRel>& local,
                        const UpdatePatches::FilesForRel& remoteRel,
                        std::vector<UpdatePatches::FilesForRel>* osToDelete) {
  const int rr = static_cast<int>(remoteRel.getReleaseId());
  const std::vector<UpdatePatches::FilesForOS> kept = RemoteOnlySides(c, local, remoteRel);
  if (kept.empty() || osToDelete == nullptr) return;
  UpdatePatches::FilesForRel entry;
  entry.setReleaseId(rr);
  kwcache::SetListField(entry, kwcache::kOsFilesField, kept);
  if (HasFolderName(remoteRel)) {
    c.logger.DebugJob(1, c.tag, c.job,
                      "Adding sp folder name to delete file list [%s] to release ID [%d].",
                      remoteRel.getSpFolderName().c_str(), rr);
    entry.setSpFolderName(remoteRel.getSpFolderName());
    if (remoteRel.getSpVersion() != nullptr) entry.setSpVersion(*remoteRel.getSpVersion());
  }
  osToDelete->push_back(entry);
}

}  // namespace

bool KWUpdateCache::CompareCacheFiles(std::vector<UpdatePatches::FilesForRel>* local,
                                      std::vector<UpdatePatches::FilesForRel>* remote,
                                      std::vector<UpdatePatches::FilesForRel>* send,
                                      std::vector<UpdatePatches::FilesForRel>* del, bool noRetain,
                                      std::vector<UpdatePatches::FilesForRel>* osToDelete) {
  const kwcache::CacheOp c{*this, logger, static_cast<long long>(jobId), "[CompareCacheFiles]"};
  std::vector<UpdatePatches::FilesForRel> none;
  if (local == nullptr) local = &none;
  if (remote == nullptr) remote = &none;
  const bool verbose = logger.getDebugLevel() >= 10;
  if (verbose)
    PrintReleaseLists(c, "Local cache:", local, "Remote client update cache details:", remote);

  for (UpdatePatches::FilesForRel& localRel : *local)
    CompareLocalRelease(c, localRel, *remote, send, del);
  // Whole remote OS sides that the local cache does not have.
  for (const UpdatePatches::FilesForRel& remoteRel : *remote)
    AddRemoteOnlySides(c, *local, remoteRel, osToDelete);

  if (!noRetain && del != nullptr && !del->empty() && CountFilesForRelVec(del) != 0)
    RetainFilesNeededForCache(del, local);
  if (verbose)
    PrintReleaseLists(c, "Files to send to remote cache:", send,
                      "Files to delete from remote cache:", del);
  return true;
}

// ---------------------------------------------------------------------------
// Appliance and additional-sync lists

namespace {

// The log lines of a sync-list comparison, in the order they are written.
struct SyncListTexts {
  const char* tag;
  const char* sourceList;
  const char* remoteList;
  const char* sourceEmpty;
  const char* remoteEmpty;
  const char* bothSet;
  const char* sendList;
  const char* deleteList;
};

// A sync list compared with the remote cache's: all of the remote list is
// deleted when the source list is empty, all of the source list sent when the
// remote one is, else the difference by checksum. print writes one list (with
// or without checksums) at debug level 10 and above.
template <class List>
void CompareSyncLists(KWUpdateCache& cache, const SyncListTexts& texts,
                      void (KWUpdateCache::*print)(List, bool), const List& source,
                      const List& remote, List& send, List& del) {
  EvEvent& logger = cache.GetLogger();
  const long long job = static_cast<long long>(cache.GetJobId());
  const bool verbose = logger.getDebugLevel() >= 10;
  if (verbose) {
    logger.DebugJob(1, texts.tag, job, "%s", texts.sourceList);
    (cache.*print)(source, true);
    logger.DebugJob(1, texts.tag, job, "%s", texts.remoteList);
    (cache.*print)(remote, true);
  }
  if (kwcache::ListSize(source.getFiles()) == 0) {
    logger.DebugJob(2, texts.tag, job, "%s", texts.sourceEmpty);
    del = remote;
  } else if (kwcache::ListSize(remote.getFiles()) == 0) {
    logger.DebugJob(2, texts.tag, job, "%s", texts.remoteEmpty);
    send = source;
  } else {
    logger.DebugJob(2, texts.tag, job, "%s", texts.bothSet);
    std::vector<UpdatePatches::File> sourceFiles =
        kwcache::ListEntries<UpdatePatches::File>(source.getFiles());
    std::vector<UpdatePatches::File> remoteFiles =
        kwcache::ListEntries<UpdatePatches::File>(remote.getFiles());
    std::vector<UpdatePatches::File> sendFiles, delFiles;
    cache.CompareFileCksums(&sourceFiles, &remoteFiles, sendFiles, delFiles);
    kwcache::SetListField(send, List::kFieldFiles, std::move(sendFiles));
    kwcache::SetListField(del, List::kFieldFiles, std::move(delFiles));
  }
  if (verbose) {
    logger.DebugJob(1, texts.tag, job, "%s", texts.sendList);
    (cache.*print)(send, false);
    logger.DebugJob(1, texts.tag, job, "%s", texts.deleteList);
    (cache.*print)(del, false);
  }
}

const SyncListTexts kApplianceTexts = {
    "[CompareApplianceFiles]",
    "MH appliance file list",
    "Remote cache appliance file list",
    "Appliance Sync file list is empty on MH, need to delete all appliance sync files from remote "
    "cache.",
    "Appliance Sync file list is empty on remote cache, need to copy all appliance sync files to "
    "remote cache.",
    "MH and remote appliance files list is not empty, calculating the difference using file "
    "checksum",
    "Appliance files to send list",
    "Appliance sync files to delete list",
};

const SyncListTexts kAdditionalSyncTexts = {
    "[CompareAdditionalSyncFiles]",
    "MH additonal sync file list",
    "Remote cache additional sync file list",
    "Additional Sync file list is empty on MH, need to delete all additonal sync files from remote "
    "cache.",
    "Additional Sync file list is empty on remote cache, need to copy all additonal sync files to "
    "remote cache.",
    "MH and remote additional sync files list is not empty, calculating the difference using file "
    "checksum",
    "Additional sync files to send list",
    "Additional sync files to delete list",
};

}  // namespace

bool KWUpdateCache::CompareApplianceFiles(UpdatePatches::ApplianceFilesInfo source,
                                          UpdatePatches::ApplianceFilesInfo remote,
                                          UpdatePatches::ApplianceFilesInfo& send,
                                          UpdatePatches::ApplianceFilesInfo& del) {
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
    kwcache::SetListField(remote, UpdatePatches::ApplianceFilesInfo::kFieldFiles,
                          std::move(remoteFiles));
  CompareSyncLists(*this, kApplianceTexts, &KWUpdateCache::PrintApplianceFileVec, source, remote,
                   send, del);
  return true;
}

bool KWUpdateCache::CompareAdditionalSyncFiles(UpdatePatches::AdditionalSyncFilesList source,
                                               UpdatePatches::AdditionalSyncFilesList remote,
                                               UpdatePatches::AdditionalSyncFilesList& send,
                                               UpdatePatches::AdditionalSyncFilesList& del) {
  CompareSyncLists(*this, kAdditionalSyncTexts, &KWUpdateCache::PrintFilesForAddSyncVec, source,
                   remote, send, del);
  return true;
}

// ---------------------------------------------------------------------------
// Counting and printing

namespace {

// Walks the OS sides of a release list between two star lines, the frame
// that counting and printing share: an empty list says so, a release without
// OS sides says so and is passed over. onRelease(release, rel) is called for
// each release before its sides, onSide(release, rel, os) for each side.
template <class OnRelease, class OnSide>
void WalkReleaseSides(const kwcache::CacheOp& op,
                      const std::vector<UpdatePatches::FilesForRel>* releases, OnRelease onRelease,
                      OnSide onSide) {
  op.logger.DebugJob(1, op.tag, op.job, "%s", kStars22);
  if (releases == nullptr || releases->empty()) {
    op.logger.DebugJob(1, op.tag, op.job, "Files for release vector is empty");
    op.logger.DebugJob(1, op.tag, op.job, "%s", kStars22);
    return;
  }
  for (const UpdatePatches::FilesForRel& release : *releases) {
    const int rel = static_cast<int>(release.getReleaseId());
    onRelease(release, rel);
    const CNObjectList* oses = release.getOsFiles();
    if (kwcache::ListSize(oses) == 0) {
      op.logger.DebugJob(1, op.tag, op.job, "No OS types present for release [%d]", rel);
      continue;
    }
    for (size_t i = 0; i < oses->size(); ++i) {
      const UpdatePatches::FilesForOS* os = oses->at<UpdatePatches::FilesForOS>(i);
      if (os != nullptr) onSide(release, rel, *os);
    }
  }
  op.logger.DebugJob(1, op.tag, op.job, "%s", kStars22);
}

// Logs the number of files of one OS side by kind and returns it.
unsigned long LogSideCount(const kwcache::CacheOp& op, const UpdatePatches::FilesForRel& release,
                           int rel, const UpdatePatches::FilesForOS& os) {
  const size_t media = kwcache::ListSize(os.getMediaFiles());
  const size_t sp = kwcache::ListSize(os.getFeatureReleaseFiles());
  const size_t loose = kwcache::ListSize(os.getLooseUpdateFiles());
  const size_t installer = kwcache::ListSize(os.getInstallerFiles());
  const unsigned long count = static_cast<unsigned long>(media + sp + loose + installer);
  const int osId = static_cast<int>(os.getOsId());
  if (rel < 16) {
    op.logger.DebugJob(1, op.tag, op.job,
                       "#Files for Rel [%d] OS [%d]: [%lu] (#MediaFiles=%zu #SP=%zu "
                       "#Loose-update=%zu #Installer=%zu)",
                       rel, osId, count, media, sp, loose, installer);
    return count;
  }
  const unsigned long looseMedia =
      static_cast<unsigned long>(LooseUpdateEntries(os.getMediaFiles()));
  const unsigned long packageMedia = static_cast<unsigned long>(media) - looseMedia;
  if (HasFolderName(release))
    op.logger.DebugJob(1, op.tag, op.job,
                       "#Files for Rel [%d] Feature Release [%s] OS [%d]: [%lu] "
                       "(#MediaFiles=%lu #Loose-update=%lu)",
                       rel, release.getSpFolderName().c_str(), osId, count, packageMedia,
                       looseMedia);
  else
    op.logger.DebugJob(1, op.tag, op.job,
                       "#Files for Rel [%d] OS [%d]: [%lu] (#MediaFiles=%lu #Loose-update=%lu)",
                       rel, osId, count, packageMedia, looseMedia);
  return count;
}

// Logs the OS id of one side and the sizes of its lists that have entries.
void PrintSideCounts(const kwcache::CacheOp& op, int rel, const UpdatePatches::FilesForOS& os) {
  const int osId = static_cast<int>(os.getOsId());
  const size_t sp = kwcache::ListSize(os.getFeatureReleaseFiles());
  const size_t loose = kwcache::ListSize(os.getLooseUpdateFiles());
  const size_t installer = kwcache::ListSize(os.getInstallerFiles());
  const size_t media = kwcache::ListSize(os.getMediaFiles());
  if (sp + loose + installer + media == 0) {
    op.logger.DebugJob(
        1, op.tag, op.job,
        rel < 16 ? "No update files present for OS [%d]" : "No media files present for OS [%d]",
        osId);
    return;
  }
  op.logger.DebugJob(1, op.tag, op.job, "OS ID: [%d]", osId);
  if (rel < 16) {
    if (sp) op.logger.DebugJob(1, op.tag, op.job, "Servicepack files: [Count=%zu]", sp);
    if (loose) op.logger.DebugJob(1, op.tag, op.job, "Loose Update files: [Count=%zu]", loose);
    if (installer) op.logger.DebugJob(1, op.tag, op.job, "Installer files: [Count=%zu]", installer);
  } else if (media) {
    op.logger.DebugJob(1, op.tag, op.job, "Media files: [Count=%zu]", media);
  }
}

}  // namespace

uint64_t KWUpdateCache::CountFilesForRelVec(std::vector<UpdatePatches::FilesForRel>* releases) {
  const kwcache::CacheOp op{*this, logger, static_cast<long long>(jobId), "[CountFilesForRelVec]"};
  uint64_t total = 0;
  WalkReleaseSides(
      op, releases,
      [&](const UpdatePatches::FilesForRel&, int rel) {
        logger.DebugJob(10, op.tag, op.job, "Release ID: [%d]", rel);
      },
      [&](const UpdatePatches::FilesForRel& release, int rel, const UpdatePatches::FilesForOS& os) {
        total += LogSideCount(op, release, rel, os);
      });
  return total;
}

void KWUpdateCache::PrintFilesForRelVec(std::vector<UpdatePatches::FilesForRel>* releases) {
  const kwcache::CacheOp op{*this, logger, static_cast<long long>(jobId), "[PrintFilesForRelVec]"};
  WalkReleaseSides(
      op, releases,
      [&](const UpdatePatches::FilesForRel& release, int rel) {
        logger.DebugJob(1, op.tag, op.job, "Release ID: [%d]", rel);
        if (HasFolderName(release))
          logger.DebugJob(1, op.tag, op.job, "SP folder name : [%s]",
                          release.getSpFolderName().c_str());
      },
      [&](const UpdatePatches::FilesForRel&, int rel, const UpdatePatches::FilesForOS& os) {
        PrintSideCounts(op, rel, os);
      });
}
