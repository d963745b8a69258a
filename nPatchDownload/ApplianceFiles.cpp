// The appliance steps of a download job: check, stale files, get phase and
// the UNIX configuration downloads.
#include "nPatchDownload/ApplianceFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nPatchDownload/ApplianceLists.h"
#include "nPatchDownload/CComponentsRetrieval.h"
#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/CacheFolder.h"
#include "nPatchDownload/IPatchDataManager.h"
#include "nPatchDownload/RetrievalInterfaces.h"
#include "nPatchDownload/RetrievalPaths.h"
#include "platform/CTqFile.h"
#include "platform/IMediaAccess.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwTreeWalk.h"

namespace nPatchDownload {
namespace appliance {

namespace {

const char kUnixFolder[] = "Unix";

// The source of a relative appliance path on the job's media: below the
// download center's server path, or (a media that copies from a folder)
// the relative path itself, which the media takes below its folder.
std::string DownloadSource(const tApplianceJob& job, const std::string& relative) {
  const std::string server = job.media->GetMediaConfiguration().GetServerName();
  if (server.empty() || server[0] == '/') return relative;
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + relative;
}

void SetJobError(IPatchEvent& events, int id, KWJobStatus status,
                 std::initializer_list<tErrorDetails> details) {
  tErrorDetailsQueue queue;
  for (const tErrorDetails& d : details) queue.push(d);
  events.SetSpecificError(id, status, details.size() != 0 ? &queue : nullptr);
}

tErrorDetails Text(const std::string& text) {
  return tErrorDetails(tErrorDetails::kText, &text);
}
tErrorDetails Number(uint64_t value) {
  const int64_t v = static_cast<int64_t>(value);
  return tErrorDetails(tErrorDetails::kInt64, &v);
}

// Whether the local copy (local, a path below root) of a listed file is
// current; logs why not. The checksum text is the one the list gives. The
// copy is looked at and read in its folder reached below the cache root
// its owner holds, never found again from its path: a link inside the root
// followed, one leading out refused with its line (the file is fetched).
template <class Logger>
bool IsCurrent(const CacheRootHold& root, const std::string& local, const std::string& listed,
               const std::string& checksum, IPatchEvent& crcSink, Logger& log, const char* tag) {
  auto missing = [&] {
    log.Debug(tag, "File [%s] does not exist, adding it to the download list.", local.c_str());
    return false;
  };
  std::string parent, name;
  if (!SplitPath(local, parent, name)) return missing();
  const CacheFolder folder(root, parent, false, crcSink, tag);
  kwio::KwFd look;
  const CTqError seen = folder.IsOpen() ? folder.Get().OpenFile(name, O_PATH, look)
                                        : CTqError::FromErrno(folder.Error(), local);
  if (seen.IsError()) {
    if (kwfolder::IsRefusal(seen)) log.Debug(tag, "%s", seen.AsString().c_str());
    return missing();
  }
  look.reset();
  log.DebugLvl(tag, 8, "Calculating the checksum of file [%s]", local.c_str());
  unsigned long crc = 0;
  if (CalculateCRCBelow(true, folder.Get(), name, crc, crcSink) != 0) {
    log.Debug(tag, "Cannot calculate the checksum for [%s], adding it to the download list",
              listed.c_str());
    return false;
  }
  uint64_t expected = 0;
  if (!ReadChecksum(checksum, expected)) {
    log.Debug(tag, "Checksum [%s] of file [%s] is not a number, adding it to the download list",
              checksum.c_str(), listed.c_str());
    return false;
  }
  if (expected == static_cast<uint64_t>(crc)) {
    log.DebugLvl(tag, 2,
                 "File [%s] has the same checksum [%llu] as the one on download center, skipping "
                 "download it",
                 listed.c_str(), static_cast<unsigned long long>(expected));
    return true;
  }
  log.Debug(tag,
            "Current file [%s] has checksum [%llu] which does not match the checksum [%llu] in "
            "config file, adding it to the download list",
            listed.c_str(), static_cast<unsigned long long>(crc),
            static_cast<unsigned long long>(expected));
  return false;
}

// Fetches one listed file with the checksum the list publishes: the media
// access compares the CRC taken while the bytes arrive (either form) before
// the file replaces anything, so a damaged file never stands under its name
// and an older file there stays as it was. An entry without a numeric
// checksum cannot be verified and is taken as it came.
int FetchPublishedFile(tApplianceJob& job, const UpdatePatches::BinaryV11& file,
                       const std::string& source, const std::string& destination, const char* tag) {
  tFetchCheck check;
  check.checksum = ParseChecksumText(file.getChecksum());
  check.verify = check.checksum != 0;
  const int rc = job.media->GetFile(source, destination, false, check);
  if (rc == 0 && !check.verify)
    job.events.DebugLvl(tag, 2, "No checksum published for [%s], file taken unverified",
                        source.c_str());
  if (rc == kMediaErrChecksum) {
    uint32_t crc = 0;
    job.media->GetLastFileCrc(crc);
    job.events.Debug(tag,
                     "Checksum [%llu] of fetched file [%s] differs from [%llu] published for "
                     "[%s], not taking it",
                     static_cast<unsigned long long>(crc), destination.c_str(),
                     static_cast<unsigned long long>(check.checksum), source.c_str());
  }
  return rc;
}

bool IsKeptConfigName(const std::string& name) {
  return name == kUnixApplianceConfigName || name == kWindowsApplianceConfigName ||
         name == kUnixPlatformInfoName ||
         name.compare(0, std::strlen(kApplianceMiniConfigPrefix), kApplianceMiniConfigPrefix) == 0;
}

// One UNIX configuration file: fetched to <cache>/KWAppliance/<name>.
int DownloadUnixConfig(tApplianceJob& job, const char* name, const char* tag) {
  const std::string destination =
      job.cacheRoot + "/" + kApplianceFolderName + "/" + std::string(name);
  std::string source = std::string(kApplianceFolderName) + "/" + name;
  if (job.copyJob) {
    auto it = job.copySources.find(UpdatePatches::KWApplianceUnix);
    source = (it != job.copySources.end() ? it->second : std::string()) + "/" + source;
  } else {
    source = DownloadSource(job, source);
  }
  job.events.Debug(tag, "Now downloading [%s] to [%s]", source.c_str(), destination.c_str());
  const int rc = job.media->GetFile(source, destination, false);
  if (rc != 0) {
    job.events.Debug(tag, "Failed to download Appliance configuration file from download center.");
    SetJobError(job.events, kEventFetchFailed, KWJobStatus(2), {Text(source), Text(destination)});
  }
  return rc;
}

}  // namespace

tApplianceJob::tApplianceJob(IPatchEvent& sink, const std::string& root, const CacheRootHold& held)
    : events(sink),
      cacheRoot(root),
      heldRoot(held),
      freeSpace(static_cast<int (*)(const kwfolder::Folder&, const std::string&, unsigned long&)>(
          &CPatchInstallCommon::GetFreeDiskSpaces)) {}

std::string ApplianceRoot(const tApplianceJob& job) {
  if (job.callerType != 2) return job.cacheRoot;
  return job.cacheRoot + "/KWMedia/" +
         std::to_string(CPatchInstallCommon::ConvertSimReleaseIdToReleaseNum(16)) + ".0.0";
}

bool ReadChecksum(const std::string& text, uint64_t& value) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  value = v;
  return true;
}

// ---------------------------------------------------------------- check phase

int calculatePendingApplianceFiles(tApplianceJob& job, tApplianceFilesMap& appliance,
                                   const std::function<int(tKWApplainceFilesInfo&)>& unixRequired,
                                   IPatchDataManager& dataManager, std::string& configFile) {
  tKWApplainceFilesInfo unixFiles;
  int rc = unixRequired(unixFiles);
  if (rc != 0) return rc;
  rc = calculatePendingUnixOSPatchFiles(job, unixFiles);
  if (rc != 0) return rc;
  if (!unixFiles.osFiles.empty())
    appliance[tRetrievalSide(kUnixApplianceOSId, job.candidate)] = unixFiles;
  return calculatePendingWindowsOSPatchFiles(job, appliance, dataManager, configFile);
}

int calculatePendingWindowsOSPatchFiles(tApplianceJob& job, tApplianceFilesMap& appliance,
                                        IPatchDataManager& dataManager, std::string& configFile) {
  const char* tag = "calculatePendingWindowsOSPatchFiles";
  bool unused = false;
  std::set<std::string> windowsNames;
  std::set<std::string> sqlVersions;
  if (dataManager.HasApplianceClient(unused, windowsNames, sqlVersions) != 0)
    job.events.Debug(tag, "Cannot get appliance clients, skipping appliance patch download");
  if (!windowsNames.empty()) job.events.Debug(tag, "Dunmere has Windows appliance client.");
  if (!sqlVersions.empty()) job.events.Debug(tag, "Dunmere has MSSQL client.");
  return checkApplianceOSPatches(job, appliance, windowsNames, sqlVersions, configFile);
}

int checkApplianceOSPatches(tApplianceJob& job, tApplianceFilesMap& appliance,
                            const std::set<std::string>& windowsNames,
                            const std::set<std::string>& sqlVersions, std::string& configFile) {
  const char* tag = "checkApplianceOSPatches";
  const std::string root = ApplianceRoot(job);
  const std::string folder = root + "/" + kApplianceFolderName;
  const std::string destination = folder + "/" + kWindowsApplianceConfigName;
  int rc;
  if (job.copyJob) {
    std::string source = kWindowsApplianceConfigName;
    auto it = job.copySources.find(UpdatePatches::KWApplianceWindows);
    if (it == job.copySources.end()) it = job.copySources.find(UpdatePatches::KWApplianceMSSQL);
    if (it != job.copySources.end()) source = it->second + "/" + source;
    job.events.Debug(tag, "Now downloading [%s] to [%s]", source.c_str(), destination.c_str());
    rc = job.media->GetFile(source, destination, true);
  } else {
    const std::string source =
        DownloadSource(job, std::string(kApplianceFolderName) + "/" + kWindowsApplianceConfigName);
    job.events.Debug(tag, "Now downloading [%s] to [%s]", source.c_str(), destination.c_str());
    rc = job.media->GetConfigFile(source, destination);
  }
  if (rc != 0) {
    job.events.Debug(tag, "Cannot get Appliance configuration file.");
    return 0;
  }
  EvDebug fallback(nullptr);
  EvDebug& log = LogOrFallback(job.events, fallback);
  tApplianceFilesMap complete;
  // The configuration fetched is read where it was written: in the appliance
  // folder reached below the cache root the job holds, never at its path.
  const CacheFolder applianceFolder(job.heldRoot, folder, false, job.events, tag);
  rc = getPatchFilesList(applianceFolder.Get(), kWindowsApplianceConfigName, destination,
                         windowsNames, sqlVersions, complete, job.candidate, log,
                         job.callerType == 2);
  if (rc != 0) {
    job.events.Debug(tag, "Error happens during checking for patch files");
    return rc;
  }
  PendingBelow(job.heldRoot, complete, appliance, root, log);
  std::set<std::string> keep;
  for (const auto& side : complete) {
    if (!CPatchInstallCommon::IsWindows(static_cast<unsigned>(side.first.osId))) continue;
    for (const auto& os : side.second.osFiles)
      for (const UpdatePatches::BinaryV11& file : os.second.m_pendingFiles) {
        std::string path;
        if (!JoinRelativePath(root, file.getRelativePath(), path)) continue;
        job.events.DebugLvl(tag, 8, "Adding file [%s] to all files set", path.c_str());
        keep.insert(path);
      }
  }
  cleanStaleLocalApplianceFiles(keep, folder, job.events, job.heldRoot);
  configFile = destination;
  return 0;
}

void generatePatchList(const tApplianceFilesMap& complete, tApplianceFilesMap& pending,
                       const std::string& root, EvDebug& log) {
  // The root its caller names, reached once here; a root that cannot be
  // reached holds no file (each is missing).
  kwfolder::Folder held;
  const CTqError reached = kwhost::ReachFromOutside(root, kwfolder::kNone, held);
  PendingBelow(reached.IsSuccess() ? CacheRootHold(held) : CacheRootHold::NotLent(root), complete,
               pending, root, log);
}

void PendingBelow(const CacheRootHold& held, const tApplianceFilesMap& complete,
                  tApplianceFilesMap& pending, const std::string& root, EvDebug& log) {
  const char* tag = "generatePatchList";
  CPatchDebug crcSink(log);
  for (const auto& side : complete) {
    log.DebugLvl(tag, 8, "Checking files for Appliance OS Id [%d]", side.first.osId);
    for (const auto& os : side.second.osFiles) {
      log.DebugLvl(tag, 8, "Checking on [%s]", os.first.c_str());
      for (const UpdatePatches::BinaryV11& file : os.second.m_pendingFiles) {
        const std::string listed = file.getRelativePath();
        std::string local;
        std::string why;
        if (!JoinRelativePath(root, listed, local, &why)) {
          log.Error(tag, "Refusing appliance file [%s] of [%s]: %s", listed.c_str(),
                    os.first.c_str(), why.c_str());
          pending[side.first].osFiles[os.first].m_status = kErrRefusedPath;
          continue;
        }
        if (IsCurrent(held, local, listed, file.getChecksum(), crcSink, log, tag)) continue;
        pending[side.first].osFiles[os.first].m_pendingFiles.push_back(file);
      }
    }
  }
}

namespace {

// The clean-up's work on what the walk meets below the folder it started at.
class StaleCleanUp {
 public:
  StaleCleanUp(const std::set<std::string>& keep, IPatchEvent& events, const std::string& cacheRoot)
      : m_keep(keep), m_events(events), m_cacheRoot(cacheRoot) {}

  // A folder is cleaned below (the "Unix" folder is not); a file or a link
  // is kept or deleted.
  kwtree::Next Enter(const kwtree::Entry& e) {
    m_visited = true;
    if (S_ISDIR(e.st.st_mode)) {
      if (SkipsFolder(e)) return kwtree::Next::kSkip;
      m_folders.resize(e.level);
      m_folders.push_back(e.path);
      return kwtree::Next::kGoOn;
    }
    if (IsKeptConfigName(e.name)) {
      m_events.Debug(kTag, "Skipping file [%s]", e.name);
    } else if (m_keep.count(e.path) == 0) {
      DeleteStale(e);
    }
    return kwtree::Next::kGoOn;
  }

  kwtree::Next Leave(const kwtree::Entry& e) {
    m_folders.resize(e.level);
    return kwtree::Next::kGoOn;
  }

  // An entry that could not be looked at, a folder that could not be opened
  // or listed, or one deeper than the walks go: named with its line, and the
  // clean-up goes on with the rest.
  kwtree::Next Failed(const kwtree::Entry& e, int err) {
    m_visited = true;
    m_folders.resize(e.level);
    const std::string error = CTqError::FromErrno(err, e.path).AsString();
    switch (e.failure) {
      case kwtree::Failure::kLook:
        m_events.Debug(kTag, "Cannot stat on file [%s] with error [%s], continuing", e.path.c_str(),
                       std::strerror(err));
        break;
      case kwtree::Failure::kTooDeep:
        if (!SkipsFolder(e)) m_events.Debug(kTag, "%s", kwtree::TooDeepLine(e.path).c_str());
        break;
      case kwtree::Failure::kOpen:
        if (err == ENOENT)
          m_events.Debug(kTag, "Unable to open directory [%s] with error: [%s]", e.path.c_str(),
                         error.c_str());
        else
          m_events.Debug(kTag, "Cannot open folder [%s] below the cache root [%s]: [%s]",
                         e.path.c_str(), m_cacheRoot.c_str(), error.c_str());
        break;
      default:
        m_events.Debug(kTag,
                       "Unable to get entry on directory [%s] with error: [%s], skipping "
                       "cleaning up current folder",
                       e.path.c_str(), error.c_str());
        break;
    }
    return kwtree::Next::kGoOn;
  }

  // Says why the walk ended early: its first listing failed, or the walk
  // could not go on from the folder it was in.
  void WalkEnded(const std::string& start, const CTqError& error) const {
    if (!m_visited)
      m_events.Debug(kTag,
                     "Unable to get entry on directory [%s] with error: [%s], skipping cleaning up "
                     "current folder",
                     start.c_str(), error.AsString().c_str());
    else
      m_events.Debug(kTag, "Cannot get entry in the dir [%s] with error [%s], skipping the cleanup",
                     (m_folders.empty() ? start : m_folders.back()).c_str(),
                     error.AsString().c_str());
  }

  static constexpr const char* kTag = "cleanStaleLocalApplianceFiles";

 private:
  // Whether the folder is the UNIX one, which is never cleaned (said), else
  // says that it is searched.
  bool SkipsFolder(const kwtree::Entry& e) {
    if (std::strcmp(e.name, kUnixFolder) == 0) {
      m_events.DebugLvl(kTag, 8, "Skipping cleanup for Unix folder, continuing.");
      return true;
    }
    m_events.DebugLvl(kTag, 8, "Searching files to delete under [%s].", e.path.c_str());
    return false;
  }

  // Deletes the file or link from the folder that holds it, through the
  // walk's handle of that folder.
  void DeleteStale(const kwtree::Entry& e) {
    m_events.Debug(kTag, "Local appliance file [%s] does not exist on download center, delete it",
                   e.path.c_str());
    const CTqError removed = e.folder.Remove(e.name, kwfolder::kFileOnly);
    if (removed.IsError() && e.folder.Has(e.name))
      m_events.Debug(kTag, "Cannot delete file [%s] with error [%s], skipping it", e.path.c_str(),
                     removed.AsString().c_str());
    else
      m_events.DebugLvl(kTag, 8, "Successfully deleted file [%s]", e.path.c_str());
  }

  const std::set<std::string>& m_keep;
  IPatchEvent& m_events;
  const std::string& m_cacheRoot;
  std::vector<std::string> m_folders;  // the folders the walk is in, below where it started
  bool m_visited = false;              // an entry was met
};

}  // namespace

namespace {

// The clean-up from the folder start, reached below the cache root cacheRoot.
int CleanStaleBelow(const std::set<std::string>& keep, const std::string& folder,
                    IPatchEvent& events, const std::string& cacheRoot, const CacheFolder& start) {
  const char* tag = StaleCleanUp::kTag;
  if (!start.IsOpen()) {
    if (start.Missing())
      events.Debug(tag, "Unable to open directory [%s] with error: [%s]", folder.c_str(),
                   CTqError::FromErrno(ENOENT, folder).AsString().c_str());
    return 0;
  }
  StaleCleanUp cleanUp(keep, events, cacheRoot);
  kwtree::Visitor visitor;
  visitor.levelLimit = kwtree::kMaxPathWalkDepth;
  visitor.enter = [&](const kwtree::Entry& e) { return cleanUp.Enter(e); };
  visitor.leave = [&](const kwtree::Entry& e) { return cleanUp.Leave(e); };
  visitor.failed = [&](const kwtree::Entry& e, int err) { return cleanUp.Failed(e, err); };
  const CTqError walked = kwtree::Walk(start.Get(), folder, visitor);
  if (walked.IsError()) cleanUp.WalkEnded(folder, walked);
  return 0;
}

}  // namespace

// The folder is reached below the cache root (a link leading out refused,
// with its line); the walk below it goes through its handles, passes over
// the links it meets and does not go deeper than the walks by path go.
int cleanStaleLocalApplianceFiles(const std::set<std::string>& keep, const std::string& folder,
                                  IPatchEvent& events, const CacheRootHold& cacheRoot) {
  const CacheFolder start(cacheRoot, folder, false, events, StaleCleanUp::kTag);
  return CleanStaleBelow(keep, folder, events, cacheRoot.Name(), start);
}

int calculatePendingUnixOSPatchFiles(tApplianceJob& job, tKWApplainceFilesInfo& files) {
  const char* tag = "calculatePendingUnixOSPatchFiles";
  if (files.osFiles.empty()) return 0;
  const std::string root = ApplianceRoot(job);
  for (auto& os : files.osFiles) {
    job.events.DebugLvl(tag, 8, "Checking files for Appliance OS [%s]", os.first.c_str());
    tRetrievalEntry& entry = os.second;
    for (const UpdatePatches::BinaryV11& file : entry.m_retrievedFiles) {
      const std::string listed = file.getRelativePath();
      std::string local;
      std::string why;
      if (!JoinRelativePath(root, listed, local, &why)) {
        job.events.Debug(tag, "Refusing appliance file [%s] of [%s]: %s", listed.c_str(),
                         os.first.c_str(), why.c_str());
        entry.m_status = kErrRefusedPath;
        continue;
      }
      if (IsCurrent(job.heldRoot, local, listed, file.getChecksum(), job.events, job.events, tag))
        continue;
      entry.m_pendingFiles.push_back(file);
    }
  }
  return 0;
}

// ---------------------------------------------------------------- get phase

void addToFailedApplianceOS(tApplianceJob& job, const std::string& name,
                            const tRetrievalEntry& entry) {
  const char* tag = "addToFailedApplianceOS";
  if (job.failedOSes == nullptr) return;
  if (job.failedOSes->count(name) == 0) {
    job.events.Debug(tag, "Add appliance OS [%s] to failed list", name.c_str());
    (*job.failedOSes)[name] = entry;
  } else {
    job.events.DebugLvl(tag, 2, "Appliance OS [%s] already in failed list, skipping it",
                        name.c_str());
  }
}

namespace {

// The size of the file that arrived at destination, looked at where it was
// written: in its folder reached below the cache root the job holds, never
// at its name again. 0, said, when it cannot be looked at there.
uint64_t FetchedSize(tApplianceJob& job, const std::string& destination, const char* tag) {
  struct stat st;
  const CTqError seen = LookBelowRoot(job.heldRoot, destination, st);
  if (seen.IsSuccess()) return static_cast<uint64_t>(st.st_size);
  if (kwfolder::IsRefusal(seen)) job.events.Debug(tag, "%s", seen.AsString().c_str());
  job.events.Debug(tag, "Cannot get the size of file [%s] with error [%d:%s]", destination.c_str(),
                   seen.GetErrorCode(), seen.AsString().c_str());
  return 0;
}

// The room left below the appliance root (root, its path), measured by the
// job's free-space query in the folder reached below the cache root the job
// holds, never at the root's name.
int FreeKBBelow(tApplianceJob& job, const std::string& root, const char* tag,
                unsigned long& freeKB) {
  const CacheFolder folder(job.heldRoot, root, false, job.events, tag);
  return job.freeSpace(folder.Get(), root, freeKB);
}

// A file of the appliance OS name that arrived (destination, fetched from
// source) is kept when the room left below the appliance root (root) holds
// four times its size: 0, the file counted and added to the entry's
// retrieved files. Else the file is deleted, the OS failed and the job's
// event set: kErrCacheFull; or the error of the free-space query.
int KeepFetchedFileIfRoomLeft(tApplianceJob& job, const char* tag, const std::string& root,
                              const std::string& name, tRetrievalEntry& entry,
                              const UpdatePatches::BinaryV11& file, const std::string& source,
                              const std::string& destination) {
  unsigned long freeKB = 0;
  int result = FreeKBBelow(job, root, tag, freeKB);
  if (result != 0) return result;
  const uint64_t size = FetchedSize(job, destination, tag);
  const uint64_t sizeKB = size / 1024;
  job.events.DebugLvl(tag, 8, "Current file [%s] size is [%llu]", destination.c_str(),
                      static_cast<unsigned long long>(sizeKB));
  const uint64_t required = sizeKB * 4;
  if (static_cast<uint64_t>(freeKB) < required) {
    job.events.Debug(tag,
                     "Not enough space left: required [%llu]KB but only [%llu]KB left. "
                     "Delete the file [%s]",
                     static_cast<unsigned long long>(required),
                     static_cast<unsigned long long>(freeKB), destination.c_str());
    RemovalFailure failure;
    const int removed =
        RemoveBelowCacheRoot(job.heldRoot, destination, job.events, tag, false, &failure);
    if (removed != 0)
      job.events.Debug(tag, "Cannot delete file [%s] with error [%d:%s]", destination.c_str(),
                       removed, failure.error.AsString().c_str());
    entry.m_status = kErrCacheFull;
    addToFailedApplianceOS(job, name, entry);
    SetJobError(job.events, kEventNoSpace, KWJobStatus(2),
                {Text(destination), Number(required), Number(freeKB)});
    return kErrCacheFull;
  }
  job.events.Debug(tag, "Successfully downloaded appliance patch file [%s]", source.c_str());
  if (job.countFetched) job.countFetched(size);
  entry.m_retrievedFiles.push_back(file);
  return 0;
}

}  // namespace

int getOSAppliancePatches(tApplianceJob& job, tApplianceFilesMap& appliance) {
  const char* tag = "getOSAppliancePatches";
  const std::string root = ApplianceRoot(job);
  int result = 0;
  for (auto& side : appliance) {
    for (auto& os : side.second.osFiles) {
      const std::string& name = os.first;
      tRetrievalEntry& entry = os.second;
      job.events.DebugLvl(tag, 8, "Get files for appliance OS [%s]", name.c_str());
      if (entry.m_status != 0) addToFailedApplianceOS(job, name, entry);
      const std::vector<UpdatePatches::BinaryV11> pending = entry.m_pendingFiles;
      for (const UpdatePatches::BinaryV11& file : pending) {
        if (job.job != nullptr && job.job->CheckQuitFlag()) {
          job.events.Debug(tag, "Job interrupted by Job Manager.");
          job.events.SetSpecificError(kEventInterrupted, KWJobStatus(4), nullptr);
          return kErrJobStopped;
        }
        const std::string relative = SlashPath(file.getRelativePath());
        std::string destination;
        std::string why;
        if (!JoinRelativePath(root, relative, destination, &why)) {
          job.events.Debug(tag, "Refusing appliance file [%s] of [%s]: %s", relative.c_str(),
                           name.c_str(), why.c_str());
          entry.m_status = kErrRefusedPath;
          addToFailedApplianceOS(job, name, entry);
          continue;
        }
        std::string source;
        if (job.copyJob) {
          const size_t head = std::strlen(kApplianceFolderName);
          if (relative.compare(0, head, kApplianceFolderName) != 0 || relative.size() <= head + 1) {
            job.events.Debug(tag, "Skipping unknown appliance file [%s], continuing",
                             relative.c_str());
            continue;
          }
          const std::string cut = relative.substr(head + 1);
          auto it = job.copySources.find(CPatchInstallCommon::GetKWApplianceOSTypeByName(name));
          if (it == job.copySources.end() || it->second.empty()) {
            job.events.Debug(tag, "File [%s] exists but source folder of [%s] is empty, continuing",
                             cut.c_str(), name.c_str());
            continue;
          }
          source = it->second + "/" + cut;
        } else {
          source = DownloadSource(job, relative);
        }
        result = FetchPublishedFile(job, file, source, destination, tag);
        if (result == kMediaErrChecksum) {
          // What arrived is not what the download center published: it was
          // not taken and the appliance OS fails.
          entry.m_status = kErrFetchedChecksum;
          addToFailedApplianceOS(job, name, entry);
          if (!job.events.IsSpecificErrorSet())
            SetJobError(job.events, kEventFetchFailed, KWJobStatus(3),
                        {Text(source), Text(destination)});
          result = kErrFetchedChecksum;
          continue;
        }
        if (result == 0) {
          result =
              KeepFetchedFileIfRoomLeft(job, tag, root, name, entry, file, source, destination);
          if (result != 0) return result;
          continue;
        }
        job.events.Debug(tag,
                         "Failed to download appliance patch file [%s] to [%s] for appliance "
                         "OS [%s]",
                         source.c_str(), destination.c_str(), name.c_str());
        entry.m_status = result;
        addToFailedApplianceOS(job, name, entry);
        if (job.copyJob && result == kMediaErrDiskFull) {
          unsigned long freeKB = 0;
          FreeKBBelow(job, root, tag, freeKB);
          SetJobError(job.events, kEventNoSpace, KWJobStatus(2),
                      {Text(destination), Number(CPatchInstallCommon::GetFileSize(source)),
                       Number(freeKB)});
        } else if (!job.events.IsSpecificErrorSet()) {
          SetJobError(job.events, kEventFetchFailed, KWJobStatus(3),
                      {Text(source), Text(destination)});
        }
      }
    }
  }
  return result;
}

// ---------------------------------------------------------------- UNIX configuration

int DownloadUnixApplianceConfigFiles(tApplianceJob& job, bool& newLayout) {
  newLayout = job.candidate.Get(VF_SP_MAJOR) > 22;
  return newLayout ? DownloadUnixPlatformInfoConfigFile(job)
                   : DownloadUnixApplianceConfigFiles_old(job);
}

int DownloadUnixPlatformInfoConfigFile(tApplianceJob& job) {
  return DownloadUnixConfig(job, kUnixPlatformInfoName, "DownloadUnixPlatformInfoConfigFile");
}

int DownloadUnixApplianceConfigFiles_old(tApplianceJob& job) {
  return DownloadUnixConfig(job, kUnixApplianceConfigName, "DownloadUnixApplianceConfigFiles_old");
}

int downloadAllRepodataFiles(tApplianceJob& job, const std::set<std::string>& names) {
  const char* tag = "downloadAllRepodataFiles";
  std::string sourcePrefix;
  if (job.copyJob) {
    auto it = job.copySources.find(UpdatePatches::KWApplianceUnix);
    sourcePrefix = (it != job.copySources.end() ? it->second : std::string()) + "/";
  }
  for (const std::string& name : names) {
    std::string destination;
    std::string why;
    const std::string relative = SlashPath(name);
    if (!JoinRelativePath(job.cacheRoot, relative, destination, &why)) {
      job.events.Debug(tag, "Refusing repodata file [%s]: %s", relative.c_str(), why.c_str());
      return kErrRefusedPath;
    }
    const std::string source =
        job.copyJob ? sourcePrefix + relative : DownloadSource(job, relative);
    job.events.Debug(tag, "Now downloading repodata [%s] to [%s]", source.c_str(),
                     destination.c_str());
    const int rc = job.media->GetFile(source, destination, false);
    if (rc != 0) {
      job.events.Debug(tag, "Failed to download repodata file [%s] from download center.",
                       source.c_str());
      SetJobError(job.events, kEventFetchFailed, KWJobStatus(2), {Text(source), Text(destination)});
      return rc;
    }
  }
  job.events.DebugLvl(tag, 2, "Successfully downloaded all repodata files");
  return 0;
}

}  // namespace appliance
}  // namespace nPatchDownload
