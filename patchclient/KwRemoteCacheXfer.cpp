// Transfer of cache files to a remote cache: one release/OS side, one file
// list of a side, or a list that belongs to no side (additional-sync files,
// Windows appliance updates, appliance files).
//
// The copier is chosen by the job's transfer manager: the pooled copier
// (CopylooseFilesUsingTP) unless UpdateFlags\bUseOldRCSync is set, then the
// serial copier (CopylooseFiles). Every call makes its own outgoing worker
// object for the remote machine and runs the copier on it.
//
// A side's transfer list cached by the baseline is used only for the names
// of the current send list: cached entries of files that are no longer to be
// sent are dropped, and names the cache does not know are added as ordinary
// entries.
#include <list>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "KwPatchesCommon/KwSyncMaps.h"
#include "KwPatchesCommon/KwSyncPartner.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "nPatchDownload/CRCTransferMgr.h"
#include "common/KwCacheNaming.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwStringUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KwMakeUnique.h"

namespace {

// The remote machine's separator, by the synced side's OS id.
bool RemoteIsUnix(const LocalAndRemClientDetails& record) {
  return IsUnix(record.m_osId);
}

// Changes the path in place. The destination folder has to pass through here before a CopyRun is
// filled, because both the folder given to the copier and the one shown in the log are taken from
// the result.
void ToRemoteSeparators(std::string& path, const LocalAndRemClientDetails& record) {
  if (RemoteIsUnix(record))
    UnixPath(path);
  else
    WinPath(path);
}

// Takes its argument by value, so the caller's string keeps its separators. List names and cached
// paths both go through this form, which is what makes them comparable as map keys.
std::string SlashForm(std::string path) {
  UnixPath(path);
  return path;
}

// The payload folder shown in the transfer lines of a side.
std::string PayloadFolderName(int osId) {
  // The result is used for log text only and never reaches the copier. Ids 1 and 3 have fixed
  // names; any other id takes its OS name.
  if (osId == 1) return "BinaryPayload32";
  if (osId == 3) return "BinaryPayload";
  const char* name = GetOSNameFromId(osId);
  // Building a std::string from a null pointer is undefined, so an id without a name gives an
  // empty string and the shown path then ends in its separator.
  return name != nullptr ? name : "";
}

// The names of a file list, in "/" form and list order.
std::list<std::string> NamesOf(const std::vector<UpdatePatches::File>& files) {
  // Duplicates are kept, so a file listed twice gives two names here and two entries in the
  // transfer list.
  std::list<std::string> names;
  for (const UpdatePatches::File& file : files) names.push_back(SlashForm(file.getName()));
  return names;
}

// The transfer list of the names: the cached entry of a name when the cache
// holds one (with its shared send state), else a new ordinary entry; cached
// entries of names not in the list are left out.
std::list<fileNode> TransferListFor(const std::list<std::string>& names,
                                    const std::list<fileNode>& cached) {
  // The map points into cached instead of copying its nodes, so that list must stay unchanged
  // while the map is in use.
  std::unordered_map<std::string, const fileNode*> byPath;
  // Keys are in "/" form, so a cached "a\b.cab" is found under the name "a/b.cab". emplace does
  // not overwrite: if two cached paths come to the same key, the first one stays.
  for (const fileNode& node : cached) byPath.emplace(SlashForm(node.path), &node);
  std::list<fileNode> out;
  // Walking the names, not the cache, fixes both content and order. With names {a, b} and cached
  // {b, c}, the result is a new entry for a, then the cached entry of b; c is dropped.
  for (const std::string& name : names) {
    auto it = byPath.find(name);
    if (it != byPath.end()) {
      fileNode node = *it->second;
      // The cached path may use other separators than the key it was found under, so the copy
      // takes the name's spelling.
      node.path = name;
      out.push_back(node);
    } else {
      out.emplace_back(name);
    }
  }
  return out;
}

// What differs between the two callers of RunCopy. The shown folders are for log lines only, while
// the copier gets sourceFolder and destinationFolder. tag and failureLine are plain pointers that
// nobody frees, so they must outlive the run; the callers pass string literals.
struct CopyRun {
  std::string sourceFolder;       // as given
  std::string destinationFolder;  // in the remote's separators
  std::string shownSource;
  std::string shownDestination;
  int sideOsId = 0;
  bool lookUpCachedLists = false;
  const char* tag = "";
  const char* failureLine = "";
};

}  // namespace

// Whether a transfer has a partner and files to copy; when it has not, the
// transfer's answer goes into answer: false without a partner, true (logged)
// for an empty list.
static bool HasFilesToCopy(CKwPatchesUpdateDBClient& caller, const char* tag,
                           const LocalAndRemClientDetails* record,
                           const std::vector<UpdatePatches::File>* files, bool& answer) {
  // The record is tested before the list, so a missing partner answers false even when there is
  // nothing to send either.
  if (record == nullptr) {
    answer = false;
    return false;
  }
  // A null list counts as an empty one, and having nothing to send is a success.
  if (files == nullptr || files->empty()) {
    caller.Log().DebugLvl(tag, 0, static_cast<long long>(caller.JobId()),
                          "Empty file list passed. No files to transfer");
    answer = true;
    return false;
  }
  // answer is left untouched on this path, so callers may read it only after a false return.
  return true;
}

// The copy shared by XferFilesToRem and XferAdditionalSyncFilesToRem.
static bool RunCopy(CKwPatchesUpdateDBClient& caller, LocalAndRemClientDetails& record,
                    const CopyRun& run, const std::vector<UpdatePatches::File>& files,
                    KWJobCtrlClient* jobControl, nPatchDownload::CRCTransferMgr* manager) {
  const long long job = static_cast<long long>(caller.JobId());
  const std::list<std::string> names = NamesOf(files);

  // Declared at function level because the pooled copier receives the raw pointer from
  // delta.get(); the handle has to hold the list until that call returns.
  tDeltaListHandle delta;
  std::list<fileNode> cached;
  // Both lookups are keyed by the side's version and OS, so they need a major version and an OS id
  // above 0. Otherwise cached stays empty and every name becomes an ordinary entry.
  if (run.lookUpCachedLists && record.m_curVersion.Get(VF_SP_MAJOR) > 0 && record.m_curOSId > 0) {
    delta = GetDeltaList(record.m_clientId, record.m_curVersion, record.m_curOSId,
                         static_cast<long long>(record.m_jobId));
    if (delta)
      caller.Log().DebugLvl(run.tag, 2, job, "Got Delta file list for remote cache [%s]",
                            record.m_remoteClientName.c_str());
    nPatchDownload::RCSyncSide side(record.m_remoteHostName, record.m_curVersion, record.m_curOSId);
    if (GetTransferList(record.m_clientId, static_cast<long long>(record.m_jobId), side, cached))
      caller.Log().DebugLvl(run.tag, 2, job,
                            "Got transfer file for remote Cache [%s] for side [%s:%d].",
                            record.m_remoteClientName.c_str(),
                            record.m_curVersion.formatted_str(4).c_str(), record.m_curOSId);
  }
  std::list<fileNode> transferList = TransferListFor(names, cached);

  // Without a manager the pooled copier is used.
  const bool serial = manager != nullptr && manager->GetUseOldRCSync();
  // Only the serial copier gets a session of its own. For the pooled one this stays empty and
  // session.get() hands the worker a null pointer.
  std::unique_ptr<CKwNetwork> session;
  if (serial) {
    session = kw::MakeUniqueNoThrow<CKwNetwork>();
    if (!session) {
      caller.Log().DebugLvl(run.tag, 0, job, "Failed to allocate memory for the session to [%s]",
                            record.m_remoteClientName.c_str());
      return false;
    }
  }
  const std::string instance = KWPI_Focus::getFocus();
  // The worker is given the session as a raw pointer, so session must outlive it. Being declared
  // after session, it is also destroyed first on an early return.
  std::unique_ptr<CKwPatchesUpdateDBClient> remote =
      kw::MakeUniqueNoThrow<CKwPatchesUpdateDBClient>(
          instance.c_str(), record.m_localHostName.c_str(), 4, record.m_remoteHostName.c_str(), 4,
          nullptr, 0, session.get(), static_cast<unsigned long>(record.m_jobId), true);
  if (!remote) {
    caller.Log().DebugLvl(run.tag, 0, job,
                          "Failed to allocate memory for the client object of [%s]",
                          record.m_remoteClientName.c_str());
    return false;
  }
  remote->SetDefaultEntryDLLAndLib();

  caller.Log().DebugLvl(run.tag, 1, job,
                        "Starting transfer of [%zu] files from local machine [%s] source [%s] "
                        "to remote machine [%s] destination [%s]",
                        files.size(), record.m_localClientName.c_str(), run.shownSource.c_str(),
                        record.m_remoteClientName.c_str(), run.shownDestination.c_str());

  bool ok = false;
  long long errorCode = 0;
  if (serial) {
    long status = 0;
    // The serial copier takes the bare names; the cached entries and the delta list looked up
    // above play no part in this branch.
    ok = remote->CopylooseFiles(run.sourceFolder.c_str(), run.destinationFolder.c_str(), names,
                                record.m_xferText1.c_str(), record.m_xferText2.c_str(), true,
                                record.m_osId, &status, jobControl);
    // The two copiers report their code through different integer types, so the serial one writes
    // to a local long that is then widened.
    errorCode = status;
  } else {
    // The side's OS id and the remote machine's OS id are separate arguments here: sideOsId comes
    // from the caller of RunCopy, m_osId from the record.
    ok = remote->CopylooseFilesUsingTP(run.sourceFolder.c_str(), run.destinationFolder.c_str(),
                                       transferList, delta.get(), record.m_xferText1.c_str(), true,
                                       run.sideOsId, record.m_osId, &errorCode, jobControl, manager,
                                       &record.m_curVersion, record.m_updateInstall);
  }
  // The worker goes before the session it was built with; swapping these two lines would leave it
  // holding a dangling pointer while it is destroyed.
  remote.reset();
  session.reset();

  if (ok) {
    caller.Log().DebugLvl(run.tag, 1, job,
                          "Successfully transferred [%zu] files from local machine [%s] source "
                          "[%s] to remote machine [%s] destination [%s]",
                          files.size(), record.m_localClientName.c_str(), run.shownSource.c_str(),
                          record.m_remoteClientName.c_str(), run.shownDestination.c_str());
    return true;
  }
  caller.Log().DebugLvl(run.tag, 0, job, "%s", run.failureLine);
  // The status is set on the calling object, since the worker is already gone. A failure that left
  // the code at 0 is only logged.
  if (errorCode != 0) caller.SetSendStatusToMHDB(static_cast<int>(errorCode));
  return false;
}

bool CKwPatchesUpdateDBClient::XferFilesToRem(LocalAndRemClientDetails* record,
                                              std::string sourceFolder,
                                              std::string destinationFolder,
                                              std::vector<UpdatePatches::File>* files, int osId,
                                              KWJobCtrlClient* jobControl,
                                              nPatchDownload::CRCTransferMgr* manager) {
  const char* tag = "[XferFilesToRem]";
  bool answer = false;
  if (!HasFilesToCopy(*this, tag, record, files, answer)) return answer;
  // Only the destination is converted; the source folder is passed on in the separators it came
  // with.
  ToRemoteSeparators(destinationFolder, *record);
  const std::string payload = PayloadFolderName(osId);
  CopyRun run;
  run.sourceFolder = sourceFolder;
  run.destinationFolder = destinationFolder;
  // The payload folder is added to the shown paths only. With osId 3 and source "C:/cache" the log
  // shows "C:/cache/BinaryPayload", while the copier still gets "C:/cache".
  run.shownSource = sourceFolder + "/" + payload;
  run.shownDestination = destinationFolder + (RemoteIsUnix(*record) ? "/" : "\\") + payload;
  run.sideOsId = osId;
  run.lookUpCachedLists = true;
  run.tag = tag;
  run.failureLine = "Error in copying update files to remote client";
  return RunCopy(*this, *record, run, *files, jobControl, manager);
}

bool CKwPatchesUpdateDBClient::XferAdditionalSyncFilesToRem(
    LocalAndRemClientDetails* record, std::string sourceFolder, std::string destinationFolder,
    std::vector<UpdatePatches::File>* files, KWJobCtrlClient* jobControl,
    nPatchDownload::CRCTransferMgr* manager) {
  const char* tag = "[XferAdditionalSyncFilesToRem]";
  bool answer = false;
  if (!HasFilesToCopy(*this, tag, record, files, answer)) return answer;
  ToRemoteSeparators(destinationFolder, *record);
  CopyRun run;
  run.sourceFolder = sourceFolder;
  run.destinationFolder = destinationFolder;
  run.shownSource = sourceFolder;
  run.shownDestination = destinationFolder;
  // There is no OS parameter here, so the side's id is taken from the record.
  run.sideOsId = record->m_curOSId;
  // With the lookup off, each file goes out as an ordinary entry, even if the record names a valid
  // version and OS.
  run.lookUpCachedLists = false;
  run.tag = tag;
  run.failureLine = "Error in copying additional sync files to remote client";
  return RunCopy(*this, *record, run, *files, jobControl, manager);
}

// Sends the groups one after another through XferFilesToRem and stops at the first failure; groups
// already copied are not rolled back. Null or empty groups are skipped, so a call with nothing to
// send returns true.
bool CKwPatchesUpdateDBClient::XferCacheFilesToRem(
    LocalAndRemClientDetails* record, std::string sourceFolder, std::string destinationFolder,
    _SPVersion* version, int releaseId, int osId, std::vector<UpdatePatches::File>* spFiles,
    std::vector<UpdatePatches::File>* looseUpdateFiles,
    std::vector<UpdatePatches::File>* installerFiles,
    std::vector<UpdatePatches::BinaryV11>* mediaFiles, KWJobCtrlClient* jobControl,
    nPatchDownload::CRCTransferMgr* manager) {
  const char* tag = "[XferCacheFilesToRem]";
  const long long job = static_cast<long long>(m_jobId);
  // Has to come first, because the media branch reads the record before XferFilesToRem makes its
  // own null check.
  if (record == nullptr) return false;

  // The release decides which lists count: from 16 on only mediaFiles is read, below 16 only the
  // other three.
  if (releaseId >= 16) {
    if (mediaFiles == nullptr || mediaFiles->empty()) return true;
    std::vector<UpdatePatches::File> files;
    KWUpdateCache reader(m_jobId, record->m_cacheReaderFlag);
    reader.ConvertBinaryV11ListToFileList(*mediaFiles, files);
    if (!XferFilesToRem(record, sourceFolder, destinationFolder, &files, osId, jobControl,
                        manager)) {
      m_evDebug.DebugLvl(tag, 0, job, "Failed to send media files to remote client");
      return false;
    }
    return true;
  }

  // Stands in when no version is passed. It is a named local because sp is a reference to it for
  // the rest of the function.
  const _SPVersion noVersion;
  const _SPVersion& sp = version != nullptr ? *version : noVersion;
  if (spFiles != nullptr && !spFiles->empty()) {
    const char* servicePacks = GetUtypeNameFromId(0);
    std::string source = sourceFolder + "\\" + servicePacks + "\\SP" + sp.ToStr(false);
    std::string destination = destinationFolder + "\\" + servicePacks + "\\";
    // The rename below works on the remote machine, so the parent folder must be in that machine's
    // separators before the call.
    ToRemoteSeparators(destination, *record);
    // The rename takes a non-const pointer, so it gets a copy; sp, and with it the caller's
    // version, stays as it was for the path lookup that follows.
    _SPVersion renameVersion = sp;
    // Runs before any file is copied, so a failed rename ends the call with nothing sent.
    if (!RenameSPDirOnRem(destination, record, &renameVersion)) {
      m_evDebug.DebugLvl(tag, 0, job,
                         "Failed to rename feature release contents on remote machine");
      return false;
    }
    FindNewSPPathForOS(record->m_osId, sp, destination);
    UnixPath(source);
    // Not the final form: XferFilesToRem converts the destination again for the remote machine, so
    // a Windows partner still gets backslashes.
    UnixPath(destination);
    if (!XferFilesToRem(record, source, destination, spFiles, osId, jobControl, manager)) {
      m_evDebug.DebugLvl(tag, 0, job, "Failed to send feature release files to remote client");
      return false;
    }
  }
  if (looseUpdateFiles != nullptr && !looseUpdateFiles->empty()) {
    const char* updates = GetUtypeNameFromId(1);
    std::string source = SlashForm(sourceFolder + "\\" + updates);
    std::string destination = SlashForm(destinationFolder + "\\" + updates);
    if (!XferFilesToRem(record, source, destination, looseUpdateFiles, osId, jobControl, manager)) {
      m_evDebug.DebugLvl(tag, 0, job, "Failed to send additional update files to remote client");
      return false;
    }
  }
  if (installerFiles != nullptr && !installerFiles->empty()) {
    // Installer files go from root folder to root folder, with no update-type subfolder in
    // between.
    if (!XferFilesToRem(record, SlashForm(sourceFolder), SlashForm(destinationFolder),
                        installerFiles, osId, jobControl, manager)) {
      m_evDebug.DebugLvl(tag, 0, job, "Failed to send installation files to remote client");
      return false;
    }
  }
  return true;
}
