// CPackagesRetrieval: fetching the package-description (seed) files of each
// operating system, the check of the files a side's packages need, and the
// cache and source paths of one package file.
#include "nPatchDownload/CPackagesRetrieval.h"

#include <list>

#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/CacheFolder.h"
#include "nPatchDownload/RetrievalPaths.h"
#include "platform/KwCrc32.h"

namespace nPatchDownload {

// Fetches the package descriptions for each side's operating system, works out from them which
// files the side's packages need, and builds the cache and source paths of a package file.
// RetrieveSeedFiles puts the descriptions into the local media folder, where preCheckFilesNeeded
// later has the dependency builder read them. StartReadingDescriptionsAhead can begin that reading
// earlier. Both readers reach the folder through HeldMedia, which shares one held folder per path
// under a lock. Listed names are joined to a root by helpers that can refuse them, and a refused
// seed file or retrieval path ends with kRetrErrUnsafePath.
CPackagesRetrieval::CPackagesRetrieval(tComponentsParams params, int& status)
    : CComponentsRetrieval(params, status) {}

// Keeps one done flag for each family, Windows and Unix. With the sides Windows, Unix A, Unix B,
// Windows, the first two ask for list 7, Unix B asks for list 2 and the last is passed over. The
// first failure ends the walk, so later sides are not fetched.
int CPackagesRetrieval::RetrieveSeedFiles(IMediaAccess& media, const std::string&,
                                          const std::string&) {
  const char* tag = "RetrieveSeedFiles";
  bool windowsDone = false;
  bool unixDone = false;
  const FullVersion empty(_SPVersion(0));
  for (const tRetrievalSide& side : m_sides) {
    const bool isUnix = CPatchInstallCommon::IsUnix(static_cast<unsigned int>(side.osId));
    const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(side.osId, false);
    if (!isUnix && windowsDone) {
      m_events->DebugLvl(tag, 10, "Loose files already downloaded for Os Id [%d]", side.osId);
      continue;
    }
    std::vector<std::string> names;
    // A Windows side gets here only while windowsDone is false, so the branch that asks for list 2
    // is reached by Unix sides alone.
    const bool familyDone = isUnix ? unixDone : windowsDone;
    if (!familyDone) {
      if (m_readers.downloadCenter)
        names = m_readers.downloadCenter->GetFileNames(7, osName, empty, true);
      // Without a download center reader the list stays empty as well, so both cases end in
      // kRetrErrNoFolder.
      if (names.empty()) {
        m_events->Debug(tag, "Failed to get package seed files list for OS [%s].", osName.c_str());
        return kRetrErrNoFolder;
      }
    } else {
      if (m_readers.downloadCenter)
        names = m_readers.downloadCenter->GetFileNames(2, osName, empty, true);
      if (names.empty()) {
        m_events->Debug(tag, "Failed to get Unix binaryInfo files list for OS [%s].",
                        osName.c_str());
        return kRetrErrNoFolder;
      }
    }
    int result = getSeedFiles(side.osId, names, media);
    if (result != 0) return result;
    if (isUnix)
      unixDone = true;
    else
      windowsDone = true;
  }
  return 0;
}

// Resolves both folders and makes the local one before the first fetch, then takes the names in
// order. The first name that is refused or cannot be fetched ends the loop; files fetched before
// it are left in place.
int CPackagesRetrieval::getSeedFiles(int osId, const std::vector<std::string>& names,
                                     IMediaAccess& media) {
  const char* tag = "getSeedFiles";
  const FullVersion empty(_SPVersion(0));
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(osId, false);
  const std::string server = CenterFolder(2, osName);
  if (server.empty()) {
    m_events->Debug(tag, "Failed to get server loose file folder for OS [%s].", osName.c_str());
    return kRetrErrNoFolder;
  }
  const std::string local = LocalFolder(2, osName);
  if (local.empty()) {
    m_events->Debug(tag, "Failed to get local DVD root folder.");
    return kRetrErrNoFolder;
  }
  // Made below the cache root; a link leading out of it, or a file where a
  // folder is expected, fails the side.
  CacheFolder made = ReachCacheFolder(local, true, tag);
  if (!made.IsOpen()) {
    // A refused path has no system error to report, so it gets its own code; otherwise the
    // folder's error is passed on unchanged.
    const int code = made.Refused() ? kRetrErrUnsafePath : made.ErrorCode();
    m_events->Debug(tag, "Failed to create directory [%s] with error [%d]", local.c_str(), code);
    return code;
  }
  for (const std::string& name : names) {
    std::string destination;
    std::string why;
    if (!JoinRelativePath(local, name, destination, &why)) {
      m_events->Debug(tag, "Refusing seed file [%s]: %s", name.c_str(), why.c_str());
      return kRetrErrUnsafePath;
    }
    const std::string source = server + "/" + SlashPath(name);
    // A description's companion is one checksum text, refused as it arrives
    // when it is anything else.
    const bool companion = IsCompanionName(name);
    int result = companion ? FetchCompanion(media, source, destination)
                           : media.GetFile(source, destination, false);
    if (result != 0) {
      if (result == kMediaErrNotChecksum)
        m_events->Debug(tag, "Seed file [%s] is not a checksum text of at most [%zu] bytes",
                        name.c_str(), kwcrc::kCompanionMaxBytes);
      m_events->Debug(tag, "Failed to download seed file [%s]", name.c_str());
      tErrorDetailsQueue details;
      // The details take the addresses of source and destination, so both strings have to live at
      // least until SetSpecificError has returned.
      details.push(tErrorDetails(tErrorDetails::kText, &source));
      details.push(tErrorDetails(tErrorDetails::kText, &destination));
      m_events->SetSpecificError(kEvtFetchFailed, static_cast<KWJobStatus>(2), &details);
      return result;
    }
  }
  return 0;
}

// The ids are copied because the builder appends the ids it adds to the vector it is given; those
// additions end with this call and the side keeps its own list.
int CPackagesRetrieval::preCheckFilesNeeded(const tRetrievalSide& side,
                                            std::vector<tListedFile>& files, IMediaAccess*) {
  const char* tag = "preCheckFilesNeeded";
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(side.osId, false);
  const std::string media = LocalFolder(2, osName);
  if (media.empty()) {
    m_events->Debug(tag, "Failed to get loose file location of [%s:%d]",
                    side.version.formatted_str(4).c_str(), side.osId);
    return kRetrErrNoFolder;
  }
  std::vector<uint32_t> ids;
  for (int id : side.packageIds) ids.push_back(static_cast<uint32_t>(id));
  // The builder appends the side's files as listed files, made one by one.
  const size_t from = files.size();
  const std::shared_ptr<const CacheFolder> held = HeldMedia(media);
  int result =
      m_dependencyBuilder->ComputeFilesNeeded(held->Get(), media, side.osId, 0, 0, ids, files);
  // A description that names a path outside the media folder is not
  // followed, and the side fails: it cannot be complete without that file.
  const int unsafe = LeaveOutUnsafeFiles(files, from, tag, "the package descriptions");
  // The path check has run even when the builder failed, but the builder's error takes precedence
  // over kRetrErrUnsafePath.
  return result != 0 ? result : unsafe;
}

// A side without a media folder is passed over silently here; preCheckFilesNeeded reports it.
// Sides that share a folder share the held one, but each starts a reading for its own OS id.
void CPackagesRetrieval::StartReadingDescriptionsAhead() {
  for (const tRetrievalSide& side : m_sides) {
    const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(side.osId, false);
    const std::string media = LocalFolder(2, osName);
    if (media.empty()) continue;
    const std::shared_ptr<const CacheFolder> held = HeldMedia(media);
    m_dependencyBuilder->ReadDescriptionsAhead(held->Get(), media, side.osId);
  }
}

// The lock covers both the lookup and the opening, so two threads asking for one path do not open
// it twice. The result is never null, but it may be a folder that is not open.
std::shared_ptr<const CacheFolder> CPackagesRetrieval::HeldMedia(const std::string& media) {
  std::lock_guard<std::mutex> lock(m_mediaMutex);
  std::shared_ptr<const CacheFolder>& held = m_heldMedia[media];
  // An open folder is never replaced, so a reading that outlasts its caller still finds it held in
  // the map. Replacing one that is not open leaves earlier callers with the object they were
  // given.
  if (held == nullptr || !held->IsOpen())
    held = std::make_shared<const CacheFolder>(Root(), media, false, *m_events, "HeldMedia");
  return held;
}

void CPackagesRetrieval::buildPathNameForCheck(std::string& previousPath, std::string& currentPath,
                                               std::string& name, const std::string& previousRoot,
                                               const std::string&, const std::string& currentRoot,
                                               const std::string& path, const std::string&) {
  // The name handed back is the whole relative path, the form buildPathNameForRetrieval joins to
  // its two roots.
  name = path;
  // Clearing first keeps a path of an earlier file from surviving in previousPath when there is no
  // previous root.
  previousPath.clear();
  currentPath.clear();
  if (!previousRoot.empty()) JoinRelativePath(previousRoot, path, previousPath);
  if (!JoinRelativePath(currentRoot, path, currentPath)) {
    m_events->Debug("buildPathNameForCheck", "Refusing file [%s]: its path leaves [%s]",
                    path.c_str(), currentRoot.c_str());
  }
}

int CPackagesRetrieval::buildPathNameForRetrieval(const std::string& sourceRoot,
                                                  const std::string& currentRoot,
                                                  const std::string& name, int, std::string& source,
                                                  std::string& destination) {
  std::string why;
  if (!IsSafeRelativePath(name, &why) || !JoinRelativePath(currentRoot, name, destination, &why)) {
    m_events->Debug("buildPathNameForRetrieval", "Refusing file [%s]: %s", name.c_str(),
                    why.c_str());
    return kRetrErrUnsafePath;
  }
  // Set only once the name has passed, so a refused name leaves the caller's source untouched.
  source = sourceRoot + "/" + SlashPath(name);
  return 0;
}

}  // namespace nPatchDownload
