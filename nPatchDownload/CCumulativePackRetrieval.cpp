// CCumulativePackRetrieval: fetching the maintenance-release configuration,
// the install-map pair of each pack, the pack files' check and retrieval
// paths, and the update installer fetched and unpacked beside the updates
// (CComponentsRetrieval::GetInstallerBesideUpdates, shared with the updates).
#include "nPatchDownload/CCumulativePackRetrieval.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/CacheFolder.h"
#include "nPatchDownload/CacheFolderWalk.h"
#include "platform/CTqFile.h"
#include "platform/KwCrc32.h"
#include "platform/KwFd.h"
#include "platform/KwSafePath.h"
#include "nPatchDownload/RetrievalPaths.h"

namespace nPatchDownload {

namespace {

// The local cache its owner (the job) lent the media access, passed down;
// not lent, nothing is held and the folders below it fail as missing.
CacheRootHold LocalCacheRoot(IMediaAccess& media) {
  const kwfolder::Folder* held = media.HeldLocalCache();
  if (held != nullptr) return *held;
  return CacheRootHold::NotLent(media.GetMediaConfiguration().GetLocalCache());
}

// Parent folder of a path ("" stays ""; a path without "/" stays whole).
std::string ParentFolder(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

void ReportTwoPaths(IPatchEvent& events, int eventId, const std::string& a, const std::string& b) {
  tErrorDetailsQueue details;
  details.push(tErrorDetails(tErrorDetails::kText, &a));
  details.push(tErrorDetails(tErrorDetails::kText, &b));
  events.SetSpecificError(eventId, static_cast<KWJobStatus>(2), &details);
}

// Removes a staged file of the folder (one that stays is said as left
// behind, for the sweep of stale partial files); the result of the step that
// failed is returned as it was.
int Unstage(const CacheFolder& folder, const std::string& stagedName, int result,
            IPatchEvent& events, const char* tag) {
  if (stagedName.empty()) return result;
  const CTqError removed = folder.Get().Remove(stagedName, kwfolder::kFileOnly);
  if (removed.IsError())
    events.Debug(tag, "Cannot remove the staged file [%s]: [%s]; it is left behind",
                 folder.Child(stagedName).c_str(), removed.AsString().c_str());
  return result;
}

// A checksum companion ("<file>.description") is fetched as one checksum
// text: anything larger than kwcrc::kCompanionMaxBytes, or not of a checksum
// text's form, is refused while it arrives and never stored.
tFetchCheck CompanionCheck() {
  tFetchCheck check;
  check.companion = true;
  return check;
}

// The checksum text of the companion name of the folder, read from the
// folder's handle and never past the companion's bound; false when it cannot
// be read so.
bool ReadCompanionOfFolder(const CacheFolder& folder, const std::string& name, std::string& text) {
  return folder.Get().ReadFile(name, text, kwcrc::kCompanionMaxBytes).IsSuccess();
}

// The install map of a pack and its ".description", fetched as one pair: the
// description first, under a temporary name beside the cached one; then the
// map, checked against it; only then does the description take its place.
// A map that is refused leaves the cached map beside its own description, so
// that the cache's lists never name the older map with the newer checksum.
// The temporary name is a partial file's (see kwsafe::kPartialFilePrefix):
// the lists of the cache never read it, and the leftover of a job that was
// killed is removed once it is stale. The map's folder is reached (made when
// missing) once, from the cache root, and every
// change of the pair is made relative to that one handle: the leftovers
// swept, the description staged, fetched, read, put in place or removed, the
// map fetched and put in place (IMediaAccess::GetFileAt); no path below the
// root is looked up again. A link where a folder is expected refuses the
// pair, a link swapped in after the folder was reached is never followed,
// and nothing behind a link is written or removed.
int FetchInstallMapPair(IPatchEvent& events, IMediaAccess& media, const std::string& remote,
                        const std::string& local) {
  const char* tag = "preCheckFilesNeeded";
  const std::string mapName = local.substr(local.rfind('/') + 1);
  const std::string descriptionName = mapName + ".description";
  const CacheFolder folder(LocalCacheRoot(media), ParentFolder(local), true, events, tag);
  int result = 0;
  if (!folder.IsOpen()) result = folder.Refused() ? kRetrErrUnsafePath : folder.ErrorCode();
  std::string stagedName;
  const kwfolder::Folder& held = folder.Get();
  if (result == 0) {
    held.RemoveStale(kwsafe::kPartialFilePrefix, kwsafe::kStalePartialFileSeconds);
    kwio::KwFd fd;
    const CTqError made = held.TempFile(kwsafe::kPartialFilePrefix, fd, stagedName);
    if (made.IsError()) {
      result = CTqError::FromErrno(kwfolder::Errno(made), folder.Path()).GetErrorCode();
      stagedName.clear();
    }
  }
  if (result == 0)
    result = media.GetFileAt(remote + ".description", held.Fd(), stagedName,
                             folder.Child(stagedName), false, CompanionCheck());
  if (result != 0) {
    events.Debug(tag, "Failed to download install file map description file");
    return Unstage(folder, stagedName, result, events, tag);
  }
  // The map must be the one its description names: the described checksum
  // goes with the fetch, so a damaged map never replaces an older one.
  std::string described;
  tFetchCheck check;
  if (ReadCompanionOfFolder(folder, stagedName, described))
    check.checksum = ParseChecksumText(described);
  check.verify = check.checksum != 0;
  if (!check.verify)
    events.DebugLvl(tag, 2, "No checksum published for [%s], file taken unverified",
                    remote.c_str());
  result = media.GetFileAt(remote, held.Fd(), mapName, local, false, check);
  if (result == kMediaErrChecksum) {
    events.Debug(tag, "Install map [%s] does not match its description [%s]", local.c_str(),
                 described.c_str());
    return Unstage(folder, stagedName, kRetrErrFetchedChecksum, events, tag);
  }
  if (result != 0) {
    events.Debug(tag, "Failed to download install file map");
    return Unstage(folder, stagedName, result, events, tag);
  }
  const CTqError placed = held.Rename(stagedName, held, descriptionName);
  if (placed.IsError()) {
    const int error = kwfolder::Errno(placed);
    const std::string description = folder.Child(descriptionName);
    events.Debug(tag, "Cannot put install map description [%s] in place with error [%d:%s]",
                 description.c_str(), error, strerror(error));
    return Unstage(folder, stagedName, CTqError::FromErrno(error, description).GetErrorCode(),
                   events, tag);
  }
  return 0;
}

}  // namespace

int FetchAndExtractInstaller(IPatchEvent& events, IMediaAccess& media,
                             const std::string& baseFolder, const std::string& sourceFolder,
                             const std::string& localFolder, int osId, InstallerKind kind) {
  const char* tag = "GetInstallerFiles";
  const std::string source = sourceFolder + "/" + "PatchInstaller.exe";
  const std::string target = localFolder + "/" + "PatchInstaller.exe";
  events.Debug(tag, "Installer file will be downloaded from [%s] to [%s]", source.c_str(),
               target.c_str());
  // The installer is code that will run: it is used only when it is exactly
  // the file the download center published a checksum for. The checksum is
  // fetched first and goes with the fetch, so a damaged installer never
  // replaces an older one in the cache. The local folder is reached (made
  // when missing) once, below the cache root, and what is fetched, unpacked,
  // changed and removed in it goes through its handle.
  CacheFolder local(LocalCacheRoot(media), localFolder, true, events, tag);
  const std::string sumName = "PatchInstaller.exe.description";
  const std::string sumSource = source + ".description";
  const std::string sumTarget = target + ".description";
  int result = kRetrErrUnsafePath;
  if (local.IsOpen())
    result =
        media.GetFileAt(sumSource, local.Get().Fd(), sumName, sumTarget, false, CompanionCheck());
  else if (!local.Refused())
    result = local.ErrorCode();
  std::string published;
  if (result == 0) ReadCompanionOfFolder(local, sumName, published);
  if (local.IsOpen()) local.RemoveFile(sumName);
  tFetchCheck check;
  check.checksum = ParseChecksumText(published);
  check.verify = true;
  if (result == 0 && check.checksum != 0) {
    result = media.GetFileAt(source, local.Get().Fd(), "PatchInstaller.exe", target, false, check);
    if (result != 0 && result != kMediaErrChecksum) {
      ReportTwoPaths(events, kEvtFetchFailed, source, target);
      return result;
    }
  }
  if (result != 0 || check.checksum == 0) {
    events.Debug(tag, "Installer [%s] does not match its published checksum [%s], not using it",
                 target.c_str(), published.c_str());
    ReportTwoPaths(events, kEvtFetchFailed, source, target);
    return result != 0 && result != kMediaErrChecksum ? result : kRetrErrFetchedChecksum;
  }

  result = ExtractArchiveBelow(baseFolder, local.Get(), "PatchInstaller.exe", local.Get(), false);
  if (result != 0) {
    events.Debug(tag, "Failed to extract file [%s]", target.c_str());
    tErrorDetailsQueue details;
    details.push(tErrorDetails(tErrorDetails::kText, &target));
    events.SetSpecificError(kEvtExtractFailed, static_cast<KWJobStatus>(2), &details);
  }
  // The updates kind's UNIX installer is made runnable after the unpack,
  // also one that failed (the installer an earlier unpack left; none there:
  // the line that says its mode could not be set).
  if (kind == InstallerKind::kUpdates &&
      CPatchInstallCommon::IsUnix(static_cast<unsigned int>(osId))) {
    const std::string installer = localFolder + "/" + "InstallUpdates";
    // The file itself, never what a link there points to.
    struct stat st;
    const bool changed = local.IsOpen() && local.Get().Look("InstallUpdates", st).IsSuccess() &&
                         S_ISREG(st.st_mode) &&
                         local.Get().SetMode("InstallUpdates", 0755).IsSuccess();
    if (changed)
      events.Debug(tag, "Successfully modified the permission for file [%s]", installer.c_str());
    else
      events.Debug(tag, "Cannot modify permission on file [%s], continuing", installer.c_str());
  }
  RemovalFailure failure;
  const int removed = local.RemoveFile("PatchInstaller.exe", &failure);
  if (removed != 0) {
    events.Debug(tag, "Cannot delete file [%s] with error [%d:%s]", target.c_str(), removed,
                 failure.error.AsString().c_str());
    // A pack's step fails with the delete's code even after a failed
    // extraction; the updates kind keeps the extraction's code.
    if (kind == InstallerKind::kPack) return removed;
  }
  return result;
}

CCumulativePackRetrieval::CCumulativePackRetrieval(tComponentsParams params, int& status)
    : CComponentsRetrieval(params, status) {}

int CCumulativePackRetrieval::RetrieveSeedFiles(IMediaAccess& media, const std::string&,
                                                const std::string&) {
  unsigned long count = 0;
  if (retrieveConfigFile(media, count) != 0)
    m_events->Debug("RetrieveSeedFiles", "Cannot retrieve CUConfiguration.xml, continuing");
  return 0;
}

int CCumulativePackRetrieval::retrieveConfigFile(IMediaAccess& media, unsigned long& count) {
  const char* tag = "retrieveConfigFile";
  const FullVersion empty(_SPVersion(0));
  const std::string remote = CenterFile(11, "");
  if (remote.empty()) {
    m_events->Debug(tag, "Failed to get maintenance release config file of download center");
    return kRetrErrNoFolder;
  }
  const std::string local = LocalFile(11, "");
  if (local.empty()) {
    m_events->Debug(tag, "Failed to get maintenance release config file of local cache");
    return kRetrErrNoFolder;
  }
  m_events->DebugLvl(
      tag, 10,
      "Download Center maintenance release config file path is [%s] and local path is [%s]",
      remote.c_str(), local.c_str());
  int result = media.GetConfigFile(remote, local);
  if (result != 0) {
    m_events->Debug(tag,
                    "Failed to download maintenance release configuration file from [%s] to [%s]",
                    remote.c_str(), local.c_str());
    ReportTwoPaths(*m_events, kEvtFetchFailed, remote, local);
    return result;
  }
  IPatchDataManager::tUpdatePackSet packs;
  result =
      m_dataManager->GetAllCUPacksList(local, m_policy->GetCandidateVersion(), &packs, nullptr);
  if (result == 0) {
    count = static_cast<unsigned long>(packs.size());
    m_events->DebugLvl(tag, 10, "There are [%llu] cumulative update packs in the config file.",
                       static_cast<unsigned long long>(count));
  }
  return result;
}

int CCumulativePackRetrieval::preCheckFilesNeeded(const tRetrievalSide& side,
                                                  std::vector<tListedFile>& files,
                                                  IMediaAccess* media) {
  const char* tag = "preCheckFilesNeeded";
  if (media == nullptr) {
    m_events->Debug(tag, "Input media access object is empty");
    return kRetrErrInvalid;
  }
  const FullVersion empty(_SPVersion(0));
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(side.osId, false);
  const std::string remote = CenterFile(10, osName);
  if (remote.empty()) {
    m_events->Debug(tag, "Failed to get source CU install map file for OS [%s]", osName.c_str());
    return kRetrErrNoFolder;
  }
  const std::string local = LocalFile(10, osName);
  if (local.empty()) {
    m_events->Debug(tag, "Failed to get destination CU install map file for OS [%s]",
                    osName.c_str());
    return kRetrErrNoFolder;
  }
  m_events->DebugLvl(tag, 1, "CU Install map file will be retrieved from [%s] to [%s]",
                     remote.c_str(), local.c_str());
  int result = FetchInstallMapPair(*m_events, *media, remote, local);
  if (result != 0) return result;

  const int cuNumber = m_policy->GetCandidateVersion().Get(8);
  std::vector<UpdatePatches::BinaryV11> listed;
  result = m_dataManager->GetCUFilesList(local, osName + "/", cuNumber, listed, side.packageIds);
  if (result == kEvtMRNotAvailable && !m_events->IsSpecificErrorSet()) {
    const std::string version = side.version.formatted_str(6);
    tErrorDetailsQueue details;
    details.push(tErrorDetails(tErrorDetails::kText, &version));
    m_events->SetSpecificError(kEvtMRNotAvailable, static_cast<KWJobStatus>(2), &details);
    m_events->Debug(tag, "Maintenance release [%d] is not available for download.", cuNumber);
  }
  // An entry that would leave the pack folder is not followed, and the side
  // fails: it cannot be complete without it.
  const int unsafe = AppendSafeFiles(std::move(listed), files, tag, "the install map");
  return result != 0 ? result : unsafe;
}

void CCumulativePackRetrieval::buildPathNameForCheck(std::string& previousPath,
                                                     std::string& currentPath, std::string& name,
                                                     const std::string&,
                                                     const std::string& previousMRRoot,
                                                     const std::string& currentRoot,
                                                     const std::string& path, const std::string&) {
  name = path;
  std::string tail = SlashPath(path);
  const std::string::size_type slash = tail.find('/');
  if (slash == std::string::npos)
    m_events->Debug("buildPathNameForCheck", "Cannot find starting position, continuing");
  else
    tail = tail.substr(slash + 1);
  previousPath.clear();
  currentPath.clear();
  if (!previousMRRoot.empty()) JoinRelativePath(previousMRRoot, tail, previousPath);
  if (!JoinRelativePath(currentRoot, tail, currentPath))
    m_events->Debug("buildPathNameForCheck", "Refusing file [%s]: its path leaves [%s]",
                    path.c_str(), currentRoot.c_str());
}

int CCumulativePackRetrieval::buildPathNameForRetrieval(const std::string&, const std::string&,
                                                        const std::string& name, int osId,
                                                        std::string& source,
                                                        std::string& destination) {
  const char* tag = "buildPathNameForRetrieval";
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(osId, false);
  if (name.compare(0, osName.size(), osName) != 0) {
    m_events->Debug(tag, "Cannot find OS info [%s] in file path [%s]", osName.c_str(),
                    name.c_str());
    return kRetrErrNoFolder;
  }
  std::string tail = name.substr(osName.size());
  if (!tail.empty() && tail[0] == '/') tail.erase(0, 1);
  const FullVersion empty(_SPVersion(0));
  const std::string remote = CenterFolder(9, osName);
  if (remote.empty()) {
    m_events->Debug(tag, "Failed to get current server file root");
    return kRetrErrNoFolder;
  }
  const std::string local = LocalFolder(9, osName);
  if (local.empty()) {
    m_events->Debug(tag, "Failed to get current local file root");
    return kRetrErrNoFolder;
  }
  std::string why;
  if (!JoinRelativePath(local, tail, destination, &why)) {
    m_events->Debug(tag, "Refusing file [%s]: %s", name.c_str(), why.c_str());
    return kRetrErrUnsafePath;
  }
  source = remote + "/" + tail;
  return 0;
}

int CComponentsRetrieval::GetInstallerBesideUpdates(const std::string& baseFolder,
                                                    IMediaAccess& media, int osId, int remoteType,
                                                    InstallerKind kind) {
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(osId, false);
  const std::string remote = CenterFolder(remoteType, osName);
  const std::string local = LocalFolder(3, osName);
  if (remote.empty() || local.empty()) {
    m_events->Debug("GetInstallerFiles", "Failed to get source folder");
    return kRetrErrNoFolder;
  }
  return FetchAndExtractInstaller(*m_events, media, baseFolder, ParentFolder(remote),
                                  ParentFolder(local), osId, kind);
}

int CCumulativePackRetrieval::GetInstallerFiles(const std::string& baseFolder, IMediaAccess& media,
                                                int osId) {
  return GetInstallerBesideUpdates(baseFolder, media, osId, 3, InstallerKind::kPack);
}

}  // namespace nPatchDownload
