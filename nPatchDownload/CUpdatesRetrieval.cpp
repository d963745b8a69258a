// CUpdatesRetrieval: the hotfix or loose-update configuration, the check and
// retrieval paths of each update archive, its checksum file
// ("updatesChecksum.txt"), its unpacking into the update folder and the
// replacement of that folder, and the update installer.
#include "nPatchDownload/CUpdatesRetrieval.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "nPatchDownload/CCumulativePackRetrieval.h"
#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/CacheFolder.h"
#include "platform/CTqFile.h"
#include "nPatchDownload/RetrievalPaths.h"
#include "platform/KwClock.h"
#include "platform/KwCrc32.h"
#include "platform/KwSafePath.h"
#include "platform/XMLEncoder.h"

namespace nPatchDownload {

namespace {

// Decides whether a cached update is still current, and unpacks a newly fetched archive so that it
// replaces the old folder in one step. The configuration methods settle whether hotfixes or loose
// updates are used and keep that in m_bUseLooseUpdates, which later selects the source and
// installer folders. DoCopyIfNeeded compares the published checksum with the one stored in the
// update folder and then looks for the mapped files. ExtractFilesIfNeeded builds the new folder
// aside, stores the archive's checksum in it and lets ReplaceUpdateFolder rename it into place.
const char* kChecksumFile = "updatesChecksum.txt";

// "/c/U/KB1.zip" gives "/c/U". A path without a slash comes back unchanged, which callers must
// allow for when they cut the last name off by the parent's length.
std::string ParentFolder(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

void ReportArchive(IPatchEvent& events, const std::string& archive) {
  tErrorDetailsQueue details;
  details.push(tErrorDetails(tErrorDetails::kText, &archive));
  events.SetSpecificError(kEvtExtractFailed, static_cast<KWJobStatus>(2), &details);
}

// Removes the folder name of updates that an extraction put aside (its
// staging folder, the previous update moved aside); one that stays is said
// as left behind, and the extraction's result stands as it is.
void RemoveAside(const CacheFolder& updates, const std::string& name, IPatchEvent& events,
                 const char* tag) {
  RemovalFailure failure;
  if (updates.Remove(name, &failure) == 0) return;
  events.Debug(tag, "Cannot remove [%s]: [%s]; it is left behind", updates.Child(name).c_str(),
               failure.error.AsString().c_str());
}

}  // namespace

namespace {

// Whether a regular file stands at relative below folder (a link inside the
// root followed, one leading out refused).
bool RegularFileIn(const kwfolder::Folder& folder, const std::string& relative) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The type is taken from the opened
  // descriptor, so the object checked is the one opened, even if the name is changed in between.
  kwio::KwFd file;
  struct stat st;
  return folder.OpenFile(relative, O_RDONLY | O_NONBLOCK, file).IsSuccess() &&
         ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ParseInstallMap(const std::string& text, IPatchEvent* events, const char* tag,
                     std::vector<std::pair<int, std::string> >& files);

}  // namespace

// Variant for callers that have only a path. It returns false when the map cannot be read or
// parsed, and events may be null, in which case the reason is not logged.
bool ReadInstallMapFiles(const std::string& updateFolder, IPatchEvent* events, const char* tag,
                         std::vector<std::pair<int, std::string> >& files) {
  const std::string map =
      SlashPath(updateFolder + "/" + "Config" + "/" + "UpdateFileInstallMap.xml");
  std::string text;
  int result = CPatchInstallCommon::ReadWholeFile(map, text);
  if (result != 0) {
    if (events) events->Debug(tag, "Failed to open file [%s] with error [%d]", map.c_str(), result);
    return false;
  }
  return ParseInstallMap(text, events, tag, files);
}

bool ReadInstallMapFiles(const kwfolder::Folder& update, const std::string& updateFolder,
                         IPatchEvent* events, const char* tag,
                         std::vector<std::pair<int, std::string> >& files) {
  // This path serves the message only; the file itself is read through the folder handle, with its
  // size limited by kXmlMaxFileBytes.
  const std::string map =
      SlashPath(updateFolder + "/" + "Config" + "/" + "UpdateFileInstallMap.xml");
  std::string text;
  const CTqError read = update.ReadFile("Config/UpdateFileInstallMap.xml", text, kXmlMaxFileBytes);
  if (read.IsError()) {
    if (events)
      events->Debug(tag, "Failed to open file [%s] with error [%d]", map.c_str(), kPatchErrFileIO);
    return false;
  }
  // Read as the whole-file reader reads it: up to its first NUL byte.
  text.resize(std::strlen(text.c_str()));
  return ParseInstallMap(text, events, tag, files);
}

namespace {

// Appends to files without clearing it. It returns false when the text does not decode or has no
// binary sets, but true with nothing added when the sets hold no binaries. DoCopyIfNeeded depends
// on that difference: false forces a download, while an empty list leaves nothing to look for.
bool ParseInstallMap(const std::string& text, IPatchEvent* events, const char* tag,
                     std::vector<std::pair<int, std::string> >& files) {
  XMLDecoder::initialize();
  UpdatePatches::RegisterSubsystem();
  UpdatePatches::SingleUpdate update;
  if (XMLDecoder::unSerialize(update, text) != 0) {
    if (events) events->Debug(tag, "Failed to unserialize hotfix configuration XML.");
    return false;
  }
  if (!update.isSetBinarySets()) {
    if (events) events->Debug(tag, "There is no UpdBinarySet section.");
    return false;
  }
  CNObjectList* sets = update.getBinarySets();
  for (size_t i = 0; i < sets->size(); ++i) {
    UpdatePatches::BinarySet* set = sets->at<UpdatePatches::BinarySet>(i);
    // Absent objects and unset sections are passed over at each level, so a partly filled map
    // still yields the entries it does have.
    if (set == nullptr || !set->isSetPackages()) continue;
    CNObjectList* packages = set->getPackages();
    for (size_t j = 0; j < packages->size(); ++j) {
      UpdatePatches::Package* package = packages->at<UpdatePatches::Package>(j);
      if (package == nullptr || !package->isSetBinaries()) continue;
      const int id = static_cast<int>(package->getId());
      CNObjectList* binaries = package->getBinaries();
      for (size_t k = 0; k < binaries->size(); ++k) {
        UpdatePatches::Binary* binary = binaries->at<UpdatePatches::Binary>(k);
        if (binary == nullptr) continue;
        // The package id is repeated for each binary: package 5 with files a and b gives (5, a)
        // and (5, b), which lets the caller filter by package.
        files.emplace_back(id, binary->getPath());
      }
    }
  }
  return true;
}

}  // namespace

CUpdatesRetrieval::CUpdatesRetrieval(tComponentsParams params, bool allowLooseUpdates, int& status)
    : CComponentsRetrieval(params, status),
      m_bAllowLooseUpdates(allowLooseUpdates),
      m_bUseLooseUpdates(false) {}

// Tries the hotfix configuration first and falls back to loose updates only if that succeeded with
// a count of zero and loose updates are allowed. A hotfix file that cannot be downloaded also
// leads here, since retrieveConfigFile then returns 0 and leaves count at zero.
int CUpdatesRetrieval::RetrieveSeedFiles(IMediaAccess& media, const std::string&,
                                         const std::string&) {
  unsigned long count = 0;
  int result = retrieveConfigFile(media, true, count);
  if (result == 0 && m_bAllowLooseUpdates && count == 0) {
    m_events->Debug("RetrieveSeedFiles", "No hotfixes found. Download Loose Updates if available.");
    result = retrieveConfigFile(media, false, count);
    // Set whatever the second call returned; from here on source paths use folder type 4 instead
    // of 3, unless preCheckFilesNeeded finds a hotfix name.
    m_bUseLooseUpdates = true;
  }
  return result;
}

// Fetches one configuration file, computes its checksum and loads its list of updates. The count
// is written only once the list was loaded; earlier exits leave the caller's value, so it must
// start at zero.
int CUpdatesRetrieval::retrieveConfigFile(IMediaAccess& media, bool hotfix, unsigned long& count) {
  const char* tag = "retrieveConfigFile";
  int fileType = hotfix ? 3 : 6;
  const bool newConfig = m_policy->GetIsUseNewConfigFiles();
  if (newConfig) {
    // With the new configuration one file, type 16, takes the place of both older ones, so the
    // loose pass has nothing to fetch and reports success.
    if (!hotfix) {
      m_events->Debug(tag, "Skipping loose config files for using new config file");
      return 0;
    }
    fileType = 16;
    m_events->Debug(tag, "Looking for UpdatesInfo.xml on Download center");
  }
  const FullVersion empty(_SPVersion(0));
  const std::string remote = CenterFile(fileType, "");
  if (remote.empty()) {
    m_events->Debug(tag, "Failed to get UpdatesInfo config file of download center");
    return kRetrErrNoFolder;
  }
  // The local name does not depend on hotfix: the loose file is type 6 on the download center but
  // is stored under local type 3, the same place as the hotfix file.
  const std::string local = LocalFile(newConfig ? 16 : 3, "");
  if (local.empty()) {
    m_events->Debug(tag, "Failed to get UpdatesInfo config file of local cache");
    return kRetrErrNoFolder;
  }
  m_events->DebugLvl(tag, 10, "Download Center file path is [%s] and local path is [%s]",
                     remote.c_str(), local.c_str());
  int result = media.GetConfigFile(remote, local);
  if (result != 0) {
    // While loose updates are still an option, a missing hotfix file is no error. Returning 0 with
    // an untouched count is what sends RetrieveSeedFiles on to the loose file.
    if (m_bAllowLooseUpdates && hotfix) {
      m_events->Debug(tag,
                      "Cannot download configuration file in Feature Release folder, continuing");
      return 0;
    }
    if (m_bAllowLooseUpdates)
      m_events->Debug(tag, "Failed to download updates configuration file for loose updates");
    else
      m_events->Debug(tag, "Failed to download updates configuration file for hotfixes");
    m_events->Debug(tag, "Failed to download updates configuration file from [%s] to [%s]",
                    remote.c_str(), local.c_str());
    tErrorDetailsQueue details;
    details.push(tErrorDetails(tErrorDetails::kText, &remote));
    details.push(tErrorDetails(tErrorDetails::kText, &local));
    m_events->SetSpecificError(kEvtFetchFailed, static_cast<KWJobStatus>(2), &details);
    return result;
  }
  uint64_t listed = 0;
  unsigned long crc = 0;
  // Taken below the cache root through the root held, never at its name.
  result = CalculateCRCBelowRoot(true, Root(), local, crc, *m_events);
  if (result != 0) return result;
  m_events->DebugLvl(tag, 2, "Checksum of %s config file [%s] is [%llu]",
                     hotfix ? "hotfix" : "loose updates", local.c_str(),
                     static_cast<unsigned long long>(crc));
  // The list is loaded from the file just stored, together with its checksum, so the download and
  // the checksum step must both come first.
  result = m_dataManager->GetAllUpdatesList(local, crc, listed, m_version, newConfig);
  count = static_cast<unsigned long>(listed);
  if (result == 0)
    m_events->DebugLvl(tag, 10, "There are [%llu] updates in the config file.",
                       static_cast<unsigned long long>(count));
  return result;
}

// Collects the updates listed for the side's OS and packages. Acceptable names are added to files
// even when the call ends in an error, so a caller must look at the result and not just at the
// list.
int CUpdatesRetrieval::preCheckFilesNeeded(const tRetrievalSide& side,
                                           std::vector<tListedFile>& files, IMediaAccess*) {
  std::vector<UpdatePatches::BinaryV11> listed;
  int result = m_dataManager->GetUpdatesList(side.osId, listed, side.packageIds);
  // A single name containing "-HotFix-" is enough to switch back to the hotfix folders, undoing
  // the choice made by RetrieveSeedFiles. Caller type 3 keeps that choice.
  if (m_policy->GetCallerType() != 3) {
    for (const UpdatePatches::BinaryV11& update : listed) {
      if (update.getName().find("-HotFix-") != std::string::npos) {
        m_bUseLooseUpdates = false;
        break;
      }
    }
  }
  // An update name becomes a file and a folder name in the cache: it must be
  // one plain name. Another name is not followed and fails the side.
  int unsafe = 0;
  for (UpdatePatches::BinaryV11& update : listed) {
    if (!kwsafe::IsSafeName(update.getName())) {
      m_events->Debug("preCheckFilesNeeded", "Skipping update [%s]: not a plain file name",
                      update.getName().c_str());
      // The loop goes on, so one bad name such as "../x.zip" does not keep the others from being
      // listed, yet the side still fails at the end.
      unsafe = kRetrErrUnsafePath;
      continue;
    }
    files.push_back(update);
  }
  // An error from the listing itself takes precedence over a refused name.
  return result != 0 ? result : unsafe;
}

// The choice hangs on component 8 of the version: zero gives type 3, anything else type 10.
int CUpdatesRetrieval::getLocalCheckType() {
  return m_version.Get(8) == 0 ? 3 : 10;
}

// Root "/c/U" and name "KB1.zip" give the current path "/c/U/KB1", the folder the archive unpacks
// to, while name keeps its extension. The previous path is emptied, as DoCopyIfNeeded looks at the
// current folder only.
void CUpdatesRetrieval::buildPathNameForCheck(std::string& previousPath, std::string& currentPath,
                                              std::string& name, const std::string&,
                                              const std::string&, const std::string& currentRoot,
                                              const std::string&, const std::string& relativeName) {
  previousPath.clear();
  name = relativeName;
  currentPath = currentRoot + "/" + CutLastExtension(relativeName);
}

// Returns 0 on every path; the verdict is in needDownload and modified. A missing folder asks for
// a download only, an unreadable or different checksum also marks the side as modified, and an
// equal checksum still has to be confirmed by the mapped files.
int CUpdatesRetrieval::DoCopyIfNeeded(int, const std::string&, const std::string& currentPath,
                                      const std::string& name, uint64_t checksum, tSyncBigInteger&,
                                      bool& needDownload, bool& modified,
                                      const std::set<int>* packageIds) {
  const char* tag = "DoCopyIfNeeded";
  // Set first so that each early return below means a download.
  needDownload = true;
  // The update folder, and what it holds, looked at below the root the
  // retrieval holds.
  const CacheFolder update = ReachCacheFolder(currentPath, false, tag);
  if (!update.IsOpen()) {
    m_events->DebugLvl(tag, 2, "Updates folder [%s] does not exist.", currentPath.c_str());
    return 0;
  }
  unsigned long local = 0;
  if (getChecksumFromFile(update.Get(), currentPath, kChecksumFile, local) != 0) {
    SetModified(&modified);
    return 0;
  }
  // Without a published checksum an update cannot be judged current.
  if (checksum == 0 || static_cast<uint64_t>(local) != checksum) {
    m_events->DebugLvl(tag, 2,
                       "Checksum of updates [%s] on download center is [%llu] which is different "
                       "from [%llu] in local Cache",
                       name.c_str(), static_cast<unsigned long long>(checksum),
                       static_cast<unsigned long long>(local));
    SetModified(&modified);
    return 0;
  }
  m_events->DebugLvl(tag, 2, "Same checksum [%llu] found for updates [%s]",
                     static_cast<unsigned long long>(checksum), name.c_str());
  // Provisional: a map that cannot be read or a mapped file that is absent turns it back to true,
  // because an equal checksum says nothing about files deleted from the folder later.
  needDownload = false;

  std::vector<std::pair<int, std::string> > mapped;
  if (!ReadInstallMapFiles(update.Get(), currentPath, m_events, tag, mapped)) {
    needDownload = true;
    return 0;
  }
  for (const auto& entry : mapped) {
    // A null or empty set means no filter, so every mapped file is checked. With the set {5}, an
    // entry of package 7 is skipped and its absence does not cause a download.
    if (packageIds != nullptr && !packageIds->empty() && packageIds->count(entry.first) == 0)
      continue;
    std::string relative = entry.second;
    // Map paths may use backslashes: "Bin\a.dll" is looked up as "Bin/a.dll" below the update
    // folder.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    if (!IsSafeRelativePath(entry.second) || !RegularFileIn(update.Get(), relative)) {
      m_events->DebugLvl(tag, 2, "File %s doesn't exist in cache, update will be downloaded.",
                         SlashPath(currentPath + "/" + entry.second).c_str());
      // One absent file is enough, since the archive is fetched as a whole.
      needDownload = true;
      break;
    }
  }
  return 0;
}

// Returns kRetrErrMissing when there is no checksum file and kRetrErrFileIO when it cannot be
// opened. DoCopyIfNeeded treats both as a modified update; the codes differ for the log and other
// callers.
int CUpdatesRetrieval::getChecksumFromFile(const kwfolder::Folder& update,
                                           const std::string& folder, const std::string& fileName,
                                           unsigned long& value) {
  const char* tag = "getChecksumFromFile";
  const std::string path = folder + "/" + fileName;
  // Reset before anything can fail, so no stale number is left in the caller's variable.
  value = 0;
  // Opened once: nothing there (a dangling link included) is a missing
  // checksum file, any other failure a failed read.
  kwio::KwFd file;
  const CTqError opened = update.OpenFile(fileName, O_RDONLY | O_NONBLOCK, file);
  if (opened.IsError() && kwfolder::Errno(opened) == ENOENT) {
    m_events->Debug(tag, "Checksum file [%s] does not exist.", path.c_str());
    return kRetrErrMissing;
  }
  if (opened.IsError()) {
    const int err = kwfolder::Errno(opened);
    m_events->Debug(tag, "Failed to get checksum from file [%s] with error code [%d:%s]",
                    path.c_str(), err, strerror(err));
    return kRetrErrFileIO;
  }
  // A checksum text is short: no more of the first token than a companion
  // can hold is read.
  std::string text(kwcrc::kCompanionMaxBytes, '\0');
  ssize_t got;
  do {
    // Repeated only when a signal interrupts it; otherwise a single read is made, limited to the
    // buffer's size.
    got = ::read(file.get(), &text[0], text.size());
  } while (got < 0 && errno == EINTR);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  // Only the first word counts, so "12345\n" gives "12345" and text after a blank is ignored.
  std::istringstream in(text);
  std::string token;
  in >> token;
  value = static_cast<unsigned long>(ParseChecksumText(token));
  m_events->DebugLvl(tag, 10, "Successfully get checksum value [%llu] from file [%s]",
                     static_cast<unsigned long long>(value), path.c_str());
  return 0;
}

// Checks that the unpacked folder has its description file. The file is looked up through the
// staging handle alone; folder and ini are used just for messages, where folder is the final name
// and ini the path inside the staging folder.
int CUpdatesRetrieval::CheckUpdateIni(const kwfolder::Folder& staging, const std::string& folder,
                                      const std::string& ini, const char* tag) {
  // Opened in the unpacked folder's handle: a regular file (a link inside
  // the root followed) is there, or it is missing.
  kwio::KwFd in;
  const CTqError opened =
      staging.OpenFile("Config/update.ini", O_RDONLY | O_NONBLOCK | O_CLOEXEC, in);
  const int err = kwfolder::Errno(opened);
  struct stat st;
  // Opening for reading also succeeds on a directory, hence the S_ISREG test after a successful
  // open. ENOTDIR covers a "Config" that is itself a file.
  if ((opened.IsError() && (err == ENOENT || err == ENOTDIR)) ||
      (opened.IsSuccess() && (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)))) {
    m_events->Debug(tag, "INI file [%s] does not exist", (folder + "/Config/update.ini").c_str());
    return kRetrErrMissing;
  }
  m_events->DebugLvl(tag, 8, "File [%s] exists, now trying to open it", ini.c_str());
  // What remains are other open errors, such as a lack of permission. They give the same code as a
  // missing file; only the message tells them apart.
  if (opened.IsError()) {
    m_events->Debug(tag, "Cannot open INI file [%s]", ini.c_str());
    return kRetrErrMissing;
  }
  m_events->DebugLvl(tag, 8, "Open INI file [%s] succeeded.", ini.c_str());
  return 0;
}

// Stores the archive's checksum as decimal text. The caller passes the staging folder, so the
// checksum appears under the final name together with the files it vouches for, and a
// half-finished update never carries one.
int CUpdatesRetrieval::createChecksumInUpdatesFolder(const kwfolder::Folder& updates,
                                                     const std::string& folder, unsigned long crc) {
  const char* tag = "createChecksumInUpdatesFolder";
  if (folder.empty()) {
    m_events->Debug(tag, "Input updates folder is empty.");
    return kRetrErrMissing;
  }
  const std::string path = folder + "/" + kChecksumFile;
  // Written whole through a temporary file in the folder its caller holds: a
  // shorter text never leaves old digits behind, and readers see the old or
  // the new content.
  const int err = kwfolder::Errno(updates.WriteAtomic(kChecksumFile, std::to_string(crc), 0644));
  if (err != 0) {
    m_events->Debug(tag, "Cannot create checksum file [%s]: [%s]", path.c_str(), strerror(err));
    return kRetrErrFileIO;
  }
  m_events->DebugLvl(tag, 10, "Successfully created checksum file [%s]", path.c_str());
  return 0;
}

// Builds the archive's remote and local paths. Source may already be set when a later step fails,
// so the two outputs are valid only if the result is 0.
int CUpdatesRetrieval::buildPathNameForRetrieval(const std::string&, const std::string&,
                                                 const std::string& name, int osId,
                                                 std::string& source, std::string& destination) {
  const char* tag = "buildPathNameForRetrieval";
  const FullVersion empty(_SPVersion(0));
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(osId, false);
  // Checked here as well as in preCheckFilesNeeded, because the name is appended directly to both
  // the remote and the local folder.
  if (!kwsafe::IsSafeName(name)) {
    m_events->Debug(tag, "Refusing update [%s]: not a plain file name", name.c_str());
    return kRetrErrUnsafePath;
  }
  // Depends on m_bUseLooseUpdates, so the configuration files and the update list must have been
  // processed before paths are built.
  const std::string remote = CenterFolder(m_bUseLooseUpdates ? 4 : 3, osName);
  if (remote.empty()) {
    m_events->Debug(tag, "Failed to get current server file root");
    return kRetrErrNoFolder;
  }
  source = remote + "/" + name;
  std::string local;
  // A candidate version whose component 8 is above zero stores its updates under the "Updates"
  // subfolder of local type 9: "KB1.zip" goes to that folder plus "/Updates/KB1.zip". Otherwise it
  // goes straight into the folder of type 3.
  if (m_policy->GetCandidateVersion().Get(8) > 0) {
    local = LocalFolder(9, osName);
    if (local.empty()) {
      m_events->Debug(tag, "Failed to get current local CU root");
      return kRetrErrNoFolder;
    }
    local += "/Updates";
  } else {
    local = LocalFolder(3, osName);
    if (local.empty()) {
      m_events->Debug(tag, "Failed to get current local file root");
      return kRetrErrNoFolder;
    }
  }
  destination = local + "/" + name;
  return 0;
}

// Works in a fixed order: checksum of the archive, unpacking into a staging folder, removal of the
// archive, check of the ini file, writing of the checksum file, replacement of the old folder. The
// checksum has to come first because the archive is gone by the time it is stored.
int CUpdatesRetrieval::ExtractFilesIfNeeded(const std::string& baseFolder, const std::string& file,
                                            const std::map<tRetrievalSide, tRetrievalEntry>*,
                                            const std::map<tRetrievalSide, tRetrievalEntry>*,
                                            eUpdatesType) {
  const char* tag = "ExtractFilesIfNeeded";
  // For "/c/U/KB1.zip" the folder is "/c/U/KB1", the parent "/c/U", the base "KB1" and the archive
  // name "KB1.zip".
  const std::string folder = CutLastExtension(file);
  const std::string parent = ParentFolder(folder);
  // The limit matters for a path without a slash: the parent is then the whole path, and a start
  // one past its end would make substr throw. With the limit the result is an empty name.
  const std::string base = folder.substr(std::min(parent.size() + 1, folder.size()));
  // The archive, the update folder and the folders beside it are made,
  // renamed and removed in the archive's folder, reached below the cache
  // root.
  CacheFolder updates = ReachCacheFolder(parent, false, tag);
  if (!updates.IsOpen()) {
    m_events->Debug(tag, "Cannot reach the folder of update archive [%s]", file.c_str());
    ReportArchive(*m_events, file);
    return kRetrErrUnsafePath;
  }
  const std::string archive = file.substr(std::min(parent.size() + 1, file.size()));
  // Makes up to ten attempts with 100 ms between them, so a file that cannot be deleted costs
  // about 0.9 seconds. Giving up is only logged and does not change the result of the extraction.
  auto removeArchive = [&]() {
    for (int attempt = 1; attempt <= 10; ++attempt) {
      const int err = kwfolder::Errno(updates.Get().Remove(archive, kwfolder::kFileOnly));
      if (err == 0) {
        m_events->DebugLvl(tag, 8, "Successfully deleted file [%s]", file.c_str());
        return;
      }
      m_events->DebugLvl(tag, 2, "Attempt [%d]. Cannot delete file [%s] with error [%d:%s]",
                         attempt, file.c_str(), err, strerror(err));
      if (attempt < 10) kwclock::SleepMs(100);
    }
    m_events->Debug(tag, "Reached maximum retries for deleting file [%s], continuing.",
                    file.c_str());
  };
  // The archive is read, and unpacked into the staging folder, through the
  // handles of their folders, never found again by name.
  unsigned long crc = 0;
  int result = CalculateCRCBelow(true, updates.Get(), archive, crc, *m_events);
  // Leaves before a staging folder exists, and the archive stays where it is.
  if (result != 0) return result;

  // Unpacked beside the update folder first; the update folder is replaced
  // only by a complete, checked extraction, so a failure keeps the previous
  // good update.
  std::string stagingName;
  kwfolder::Folder stagingFolder;
  if (folder == file) {
    // Without an extension the folder would be the archive itself: nothing
    // can be unpacked there, and the update fails as an archive that does
    // not unpack.
    m_events->Debug(tag, "Update archive [%s] has no extension, it cannot be extracted",
                    file.c_str());
    // The staging name stays empty on this path, which is how the cleanup further down knows there
    // is no folder to remove.
    result = kPatchErrExtraction;
  } else {
    // The staging folder is made in the same parent as the update folder, so the later replacement
    // is a plain rename instead of a copy. Its name starts with a dot, as in ".KB1.new".
    const CTqError made =
        updates.Get().TempFolder("." + base + ".new", stagingFolder, stagingName, 0755);
    if (made.IsError()) {
      m_events->Debug(tag, "Cannot create a folder beside [%s]: [%s]", folder.c_str(),
                      strerror(kwfolder::Errno(made)));
      removeArchive();
      return kRetrErrFileIO;
    }
    // The staging folder itself becomes the update folder, so it needs its final permissions
    // before the rename.
    updates.Get().SetMode(stagingName, 0755);
    result = ExtractArchiveBelow(baseFolder, updates.Get(), archive, stagingFolder, false);
  }
  // A failed extraction does not return here: it still has to go through the removal of the
  // archive and of the staging folder below.
  if (result != 0) {
    m_events->Debug(tag, "Failed to extract file [%s]", file.c_str());
    ReportArchive(*m_events, file);
  }
  // The archive goes whether or not it unpacked, so a bad one is not left in the cache; its
  // checksum is already held in crc.
  removeArchive();

  // The update's description: an archive that did not unpack has none (what
  // it left is removed with its folder).
  const std::string staging = stagingName.empty() ? folder : updates.Child(stagingName);
  const std::string ini = staging + "/" + "Config" + "/" + "update.ini";
  if (result == 0) {
    result = CheckUpdateIni(stagingFolder, folder, ini, tag);
  } else {
    m_events->Debug(tag, "INI file [%s] does not exist", (folder + "/Config/update.ini").c_str());
    // The extraction's own code gives way to kRetrErrMissing, so the caller sees the same result
    // for an archive that did not unpack and for one without an ini file.
    result = kRetrErrMissing;
  }
  if (result == 0) {
    // The number stored is that of the archive and not of the unpacked files, as DoCopyIfNeeded
    // later compares it with the checksum published for the archive.
    result = createChecksumInUpdatesFolder(stagingFolder, staging, crc);
  } else {
    m_events->Debug(tag, "Failed to locate the INI file [%s]",
                    (folder + "/Config/update.ini").c_str());
    ReportArchive(*m_events, file);
  }
  stagingFolder.Close();  // closed before its folder is renamed or removed
  // Also catches a checksum file that could not be written: such a folder could never be judged
  // current, so it is dropped and the previous update stays in place.
  if (result != 0) {
    if (!stagingName.empty()) RemoveAside(updates, stagingName, *m_events, tag);
    return result;
  }
  return ReplaceUpdateFolder(updates, stagingName, base, tag);
}

// Replaces the update by two renames in one parent folder: the old one goes aside, then the
// staging folder takes its name. For a moment between them nothing stands at that name. On failure
// the staging folder is removed here, so the caller has nothing left to clean up.
int CUpdatesRetrieval::ReplaceUpdateFolder(const CacheFolder& updates,
                                           const std::string& stagingName, const std::string& base,
                                           const char* tag) {
  const std::string folder = updates.Child(base);
  const kwfolder::Folder& held = updates.Get();
  std::string oldName;
  kwfolder::Folder old;
  // On a first installation nothing is moved; oldName stays empty and the later steps for the old
  // folder are skipped.
  if (held.Has(base)) {
    // The previous update (or whatever stands at its name, a link included)
    // is moved aside whole, into a folder of its own.
    CTqError moved = held.TempFolder("." + base + ".old", old, oldName);
    if (moved.IsSuccess()) moved = held.Rename(base, old, "u");
    // Either the creation of the side folder or the move into it failed. In both cases the old
    // update still stands at its name; oldName tells whether there is a side folder to remove.
    if (moved.IsError()) {
      m_events->Debug(tag, "Cannot move the previous update [%s] aside: [%s]", folder.c_str(),
                      strerror(kwfolder::Errno(moved)));
      old.Close();
      RemoveAside(updates, stagingName, *m_events, tag);
      if (!oldName.empty()) RemoveAside(updates, oldName, *m_events, tag);
      return kRetrErrFileIO;
    }
  }
  int result = 0;
  const CTqError placed = held.Rename(stagingName, held, base);
  if (placed.IsError()) {
    m_events->Debug(tag, "Cannot move the extracted update into [%s]: [%s]", folder.c_str(),
                    strerror(kwfolder::Errno(placed)));
    // The handle is open only if a previous update was moved aside; that update is then renamed
    // from "u" back to its own name.
    if (old) old.Rename("u", held, base);
    RemoveAside(updates, stagingName, *m_events, tag);
    result = kRetrErrFileIO;
  }
  old.Close();  // closed before its folder is removed
  // After a successful replacement this deletes the previous update. A folder that cannot be
  // removed is logged and leaves the result at 0.
  if (!oldName.empty()) RemoveAside(updates, oldName, *m_events, tag);
  return result;
}

// Uses the same choice between types 4 and 3 as buildPathNameForRetrieval, so the installer is
// taken from the same kind of folder as the updates.
int CUpdatesRetrieval::GetInstallerFiles(const std::string& baseFolder, IMediaAccess& media,
                                         int osId) {
  return GetInstallerBesideUpdates(baseFolder, media, osId, m_bUseLooseUpdates ? 4 : 3,
                                   InstallerKind::kUpdates);
}

}  // namespace nPatchDownload
