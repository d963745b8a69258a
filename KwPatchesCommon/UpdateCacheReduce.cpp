// Send-list reduction (to files that exist in the source cache), retention
// of media files the source still names, and the path helpers around them.
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "KwPatchesCommon/KwSyncPartner.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "common/KwCacheNaming.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"

namespace {

const char kStars46[] = "**********************************************";

// An unset folder name becomes an empty string, which the callers take to mean that the release
// has no folder of its own.
std::string FolderNameOf(const UpdatePatches::FilesForRel& release) {
  return release.isSetSpFolderName() ? release.getSpFolderName() : std::string();
}

// The cache-relative name of a media file: [<folder>\]Windows|Unix\<path>.
std::string CacheRelativeName(const std::string& prefix, const std::string& relativePath) {
  // Joined with a slash first and turned to backslashes as a whole, so separators inside the path
  // itself come out the same way. With prefix "SP30/Unix" and path "a/b.tar" the result is
  // "SP30\Unix\a\b.tar".
  std::string name = prefix + "/" + relativePath;
  WinPath(name);
  return name;
}

// Builds the part of a media name before the file path: folder "SP30" with a Unix OS gives
// "SP30/Unix", and an empty folder name gives just "Unix" or "Windows". The send and delete sides
// must both use it, since their names are later compared as exact strings.
std::string SidePrefix(const std::string& folderName, int osId) {
  std::string prefix = folderName.empty() ? std::string() : folderName + "/";
  return prefix + (IsUnix(osId) ? "Unix" : "Windows");
}

}  // namespace

// Rewrites names in place to forward slashes. Entries without a backslash are skipped, so their
// name field is not set again, and a null list is accepted as nothing to do.
void KWUpdateCache::ConvertFileVec(std::vector<UpdatePatches::File>* list) {
  if (list == nullptr) return;
  for (UpdatePatches::File& f : *list) {
    std::string name = f.getName();
    if (name.find('\\') == std::string::npos) continue;
    UnixPath(name);
    f.setName(name);
  }
}

// Opens the folder at an absolute path, but only by way of the held source cache: the path is
// first turned into a root and a path relative to it, and the folder is then reached from that
// root. A path that cannot be turned this way yields EINVAL and leaves out untouched.
CTqError KWUpdateCache::ReachInSourceCache(const kwfolder::Folder& sourceCache,
                                           const std::string& path, const char* tag,
                                           const char* what, kwfolder::Folder& out) {
  kwhost::Turned turned;
  std::string why;
  // On failure the reason lands in why, which goes to the log; the caller only gets the error code
  // and the path.
  if (!kwhost::TurnAbsoluteBelow(sourceCache, path, turned, &why)) {
    logger.DebugJob(0, tag, static_cast<long long>(jobId), "Refusing %s [%s]: %s", what,
                    path.c_str(), why.c_str());
    return CTqError::FromErrno(EINVAL, path);
  }
  return Reached(tag, kwfolder::Reach(turned.root, turned.relative, kwfolder::kNone, out));
}

// Opens spRoot below the source cache and looks for the highest service pack in it. False means
// the folder could not be reached; true says only that it was, because the result of the listing
// itself is not checked. On success servicePacks stays open, so the caller can go on from the same
// folder it listed.
bool KWUpdateCache::HighestSPBelowSourceCache(const kwfolder::Folder& sourceCache,
                                              const std::string& spRoot, const char* tag,
                                              _SPVersion& highest, kwfolder::Folder& servicePacks) {
  const CTqError reached =
      ReachInSourceCache(sourceCache, spRoot, tag, "feature release folder", servicePacks);
  if (reached.IsError()) return false;
  // What the listing could read counts.
  HighestSPIn(servicePacks, highest);
  return true;
}

// Trims the release 15 feature release list to files present under the highest service pack folder
// of the source cache. The list is rewritten in place, sorted by name and with one entry per name.
// If the ServicePacks folder itself cannot be reached the list is left as it was; if only the
// chosen pack's folder cannot be reached, every file counts as missing and the list ends up empty.
void KWUpdateCache::GenerateReducedFilesV10(const kwfolder::Folder& sourceCache,
                                            std::string& osFolder,
                                            std::vector<UpdatePatches::File>* list) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[GenerateReducedFilesV10]";
  const bool verbose = logger.getDebugLevel() >= 10;
  if (list == nullptr) {
    logger.DebugJob(1, tag, job, "SP file is empty.");
    return;
  }
  std::string spRoot = osFolder + "/ServicePacks";
  UnixPath(spRoot);
  _SPVersion highest;
  kwfolder::Folder servicePacks;
  if (!HighestSPBelowSourceCache(sourceCache, spRoot, tag, highest, servicePacks)) return;
  const std::string spName = "SP" + highest.ToStr(false);
  // Used only for the paths shown in the log. The lookups go through the opened release folder and
  // the bare file name.
  std::string base = osFolder + "/" + GetUtypeNameFromId(0) + "/" + spName + "/";
  // The files are looked for in the highest feature release's folder, reached
  // once below the folder just listed; a link leading out of the source cache
  // is said and its files count as missing.
  kwfolder::Folder release;
  // The error is kept rather than returned, so that the loop below can treat each file as missing
  // and log it.
  const CTqError reached = Reached(tag, servicePacks.Child(spName, kwfolder::kNone, release));
  logger.DebugJob(2, tag, job, "Before reducing the SP file size is [%zu]", list->size());
  // Two entries with the same name are equal to the set whatever their other fields hold, so the
  // first one in the list is kept and later ones are dropped.
  auto byName = [](const UpdatePatches::File& a, const UpdatePatches::File& b) {
    return a.getName() < b.getName();
  };
  std::set<UpdatePatches::File, decltype(byName)> kept(byName);
  for (const UpdatePatches::File& f : *list) {
    std::string path = base + f.getName();
    UnixPath(path);
    std::string name = f.getName();
    UnixPath(name);
    struct stat st;
    // When the folder was not reached its error is reused here, so no lookup is made through a
    // folder that was never opened.
    const CTqError looked =
        reached.IsError() ? reached : Reached(tag, LookThrough(release, name, st));
    if (looked.IsSuccess()) {
      if (verbose)
        logger.DebugJob(10, tag, job, "SP file [%s] is present. Keeping it in to-send-list",
                        path.c_str());
      kept.insert(f);
    } else {
      if (verbose)
        logger.DebugJob(10, tag, job, "SP file [%s] is not present. Deleting it from to-send-list",
                        path.c_str());
    }
  }
  logger.DebugJob(2, tag, job, "Now the new SP file size is [%zu]", kept.size());
  // Replaces the caller's list with the survivors in name order; the original order is not kept.
  list->assign(kept.begin(), kept.end());
  logger.DebugJob(2, tag, job, "After reducing the SP file size is [%zu]", list->size());
}

// The media counterpart for release 16 and later: keeps the entries whose path exists below
// sideFolder and drops the rest. Unlike the release 15 variant it has no early exit for an
// unreachable folder, so in that case the list becomes empty. The result is sorted by path, with
// one entry per path.
void KWUpdateCache::GenerateReducedFiles(const kwfolder::Folder& sourceCache,
                                         std::string& sideFolder,
                                         std::vector<UpdatePatches::BinaryV11>* list) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[GenerateReducedFiles]";
  const bool verbose = logger.getDebugLevel() >= 10;
  if (list == nullptr) {
    logger.DebugJob(1, tag, job, "Media file is empty.");
    return;
  }
  // Serves the log lines only; the files are looked up by their relative path in the opened side
  // folder.
  const std::string base = sideFolder + "/";
  // The files are looked for in the side folder, reached once below the
  // source cache held; a link leading out of it is said and its files count
  // as missing.
  std::string sidePath = sideFolder;
  UnixPath(sidePath);
  kwfolder::Folder side;
  const CTqError reached = ReachInSourceCache(sourceCache, sidePath, tag, "media folder", side);
  logger.DebugJob(2, tag, job, "Before reducing the media file size is [%zu]", list->size());
  // The path alone decides equality, so of several entries with one path the first survives.
  auto byPath = [](const UpdatePatches::BinaryV11& a, const UpdatePatches::BinaryV11& b) {
    return a.getPath() < b.getPath();
  };
  std::set<UpdatePatches::BinaryV11, decltype(byPath)> kept(byPath);
  for (const UpdatePatches::BinaryV11& b : *list) {
    const std::string relative = b.getPath();
    std::string name = relative;
    UnixPath(name);
    struct stat st;
    // The order of the two tests matters: the lookup runs only once the side folder has been
    // reached.
    if (reached.IsSuccess() && Reached(tag, LookFollowing(side, name, st)).IsSuccess()) {
      if (verbose)
        logger.DebugJob(10, tag, job, "Media file [%s] [%s] is present. Keeping it in to-send-list",
                        base.c_str(), relative.c_str());
      kept.insert(b);
    } else {
      if (verbose)
        logger.DebugJob(10, tag, job,
                        "Media file [%s] [%s] is not present. Deleting it from to-send-list",
                        base.c_str(), relative.c_str());
    }
  }
  logger.DebugJob(2, tag, job, "Now the new media file size is [%zu]", kept.size());
  list->assign(kept.begin(), kept.end());
  logger.DebugJob(2, tag, job, "After reducing the media file size is [%zu]", list->size());
}

namespace {

// The folder of an OS's files of a release (relName: its name) in the source
// cache (sourcePath): its media side, below the feature release's own folder
// when it has one (release 16 on), or its release-15 OS folder. False, said,
// for an OS id that release 15 does not know.
bool OsFolderInSourceCache(EvEvent& logger, const char* tag, long long job,
                           const UpdatePatches::FilesForRel& release, const std::string& relName,
                           int osId, const std::string& sourcePath, std::string& folder) {
  const int rel = static_cast<int>(release.getReleaseId());
  std::string relative;
  // Releases above 15 keep media under KWMedia by release, optional feature release folder and
  // side. Others use KWUpdates, the release name and an OS folder. For a release named "R16" with
  // folder "SP30" and a Unix OS, relative becomes "/KWMedia/R16/SP30/Unix/".
  if (rel > 15) {
    relative = "/KWMedia/" + relName + "/";
    const std::string folderName = FolderNameOf(release);
    if (!folderName.empty()) {
      relative += folderName + "/";
      logger.DebugJob(10, tag, job, "SP folder name is set, updated release os path to [%s]",
                      relative.c_str());
    }
    relative += IsUnix(osId) ? "Unix/" : "Windows/";
  } else {
    // Null marks an OS id without a known folder name. It must be caught before the string is
    // built below, and the caller then skips this OS and leaves its lists as they are.
    const char* osName = GetOSNameFromId(osId);
    if (osName == nullptr) {
      logger.DebugJob(0, tag, job,
                      "Unknown OS Id [%d] for release [%d]; its files are left unchecked", osId,
                      rel);
      return false;
    }
    relative = "/KWUpdates/" + relName + "/" + osName;
  }
  UnixPath(relative);
  folder = sourcePath;
  // The source path may already contain the release part, in which case it is used as it stands;
  // otherwise "/cache" grows to "/cache/KWMedia/R16/SP30/Unix/". Both strings have been through
  // UnixPath by now when called from RemoveNonExistentFiles, so separators do not spoil the
  // comparison.
  if (folder.find(relative) == std::string::npos) folder += relative;
  return true;
}

// The loose update files (looseFiles) that are there in the "Updates" folder
// of the OS folder (folder, an absolute path below sourceCache, the source
// cache the sync's record holds), in their order; each one that is not is
// said (verbose). The folder is reached once below sourceCache and the files
// looked for there, never from the path.
std::vector<UpdatePatches::File> PresentLooseFiles(
    KWUpdateCache& cache, EvEvent& logger, const char* tag, long long job, bool verbose,
    const kwfolder::Folder& sourceCache, const std::string& folder,
    const std::vector<UpdatePatches::File>& looseFiles) {
  // Both the folder and the names are brought to forward slashes before the lookup, as the lists
  // may carry backslashes.
  std::string updatesPath = folder + "/" + GetUtypeNameFromId(1);
  UnixPath(updatesPath);
  kwfolder::Folder updates;
  const CTqError reached =
      cache.ReachInSourceCache(sourceCache, updatesPath, tag, "loose updates folder", updates);
  std::vector<UpdatePatches::File> kept;
  for (const UpdatePatches::File& f : looseFiles) {
    // This full path is only for the log line; the lookup uses name inside the opened folder.
    std::string path = folder + "/" + GetUtypeNameFromId(1) + "/" + f.getName();
    UnixPath(path);
    std::string name = f.getName();
    UnixPath(name);
    struct stat st;
    // An unreachable folder makes each file count as missing, so the returned list is then empty.
    // Nothing is sorted or merged here, so duplicates that exist on disk stay in the list.
    if (reached.IsSuccess() && cache.Reached(tag, LookFollowing(updates, name, st)).IsSuccess())
      kept.push_back(f);
    else if (verbose)
      logger.DebugJob(10, tag, job,
                      "Loose update file [%s] is not present. Deleting it from to-send-list",
                      path.c_str());
  }
  return kept;
}

}  // namespace

// Goes through the send list release by release and OS by OS, and drops entries whose files are
// not in the source cache. Each list is copied into a vector, reduced there and stored back in its
// OS entry, and the OS entries are then stored back in the release. Null arguments or an empty
// send list leave everything unchanged.
void KWUpdateCache::RemoveNonExistentFiles(LocalAndRemClientDetails* details,
                                           std::vector<UpdatePatches::FilesForRel>* send) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[RemoveNonExistentFiles]";
  const bool verbose = logger.getDebugLevel() >= 10;
  if (send == nullptr || send->empty() || details == nullptr) return;
  // The path text is used to build folder names, while the lookups start from the held folder
  // m_localCache. The folders built from this text must therefore lie below that one, or
  // ReachInSourceCache refuses them.
  std::string sourcePath = details->m_localCachePath;
  logger.DebugJob(2, tag, job, "Source cache path is set to [%s]", sourcePath.c_str());
  UnixPath(sourcePath);

  for (UpdatePatches::FilesForRel& release : *send) {
    const int rel = static_cast<int>(release.getReleaseId());
    std::vector<UpdatePatches::FilesForOS> oses;
    // The changes below are made on this vector and reach the release only through the
    // SetListField call that ends the loop body.
    kwcache::AppendFromList(release.getOsFiles(), oses);
    if (oses.empty()) {
      logger.DebugJob(1, tag, job, "No OS files needs to send, continuing.");
      continue;
    }
    const std::string relName = GetRelNameFromId(rel);
    logger.DebugJob(2, tag, job, "Release Id [%d]:", rel);
    for (UpdatePatches::FilesForOS& os : oses) {
      const int osId = static_cast<int>(os.getOsId());
      // All three lists have to be set, even if empty. With one unset, the whole OS entry is
      // passed over and its other lists go out unreduced.
      if (!os.isSetFeatureReleaseFiles() || !os.isSetLooseUpdateFiles() || !os.isSetMediaFiles()) {
        logger.DebugJob(0, tag, job,
                        "At least one file list in XML is not set. Check XML contents for OS Id "
                        "[%d].",
                        osId);
        continue;
      }
      std::vector<UpdatePatches::File> spFiles, looseFiles;
      std::vector<UpdatePatches::BinaryV11> media;
      kwcache::AppendFromList(os.getFeatureReleaseFiles(), spFiles);
      kwcache::AppendFromList(os.getLooseUpdateFiles(), looseFiles);
      kwcache::AppendFromList(os.getMediaFiles(), media);
      if (spFiles.empty() && looseFiles.empty() && media.empty()) {
        logger.DebugJob(1, tag, job,
                        "All SP files, updates files and media files are empty for OS Id [%d], "
                        "skipping current OS.",
                        osId);
        continue;
      }
      std::string folder;
      // A false result has already been logged, so this OS keeps its lists and the loop goes on
      // with the next one.
      if (!OsFolderInSourceCache(logger, tag, job, release, relName, osId, sourcePath, folder))
        continue;
      logger.DebugJob(2, tag, job,
                      "Now generating reduced files list for Rel Id [%d] and OS Id [%d]", rel,
                      osId);
      // Release 15 has its feature release files checked and releases from 16 on their media
      // files. The other kind of list, if filled, is not reduced, and for releases below 15 only
      // the loose updates are.
      if (rel == 15 && !spFiles.empty()) {
        GenerateReducedFilesV10(details->m_localCache, folder, &spFiles);
        kwcache::SetListField(os, kwcache::kFeatureReleaseFilesField, spFiles);
      } else if (rel >= 16 && !media.empty()) {
        GenerateReducedFiles(details->m_localCache, folder, &media);
        kwcache::SetListField(os, kwcache::kMediaFilesField, media);
      }
      // Independent of the branch above, so loose updates are checked for every release that gets
      // this far. An empty list is not written back.
      if (!looseFiles.empty())
        kwcache::SetListField(os, kwcache::kLooseUpdateFilesField,
                              PresentLooseFiles(*this, logger, tag, job, verbose,
                                                details->m_localCache, folder, looseFiles));
    }
    // Runs even if some OS entries were skipped; those are stored back with their lists unreduced.
    kwcache::SetListField(release, kwcache::kOsFilesField, oses);
  }
}

// Appends one cache-relative name for each media file of releases above 15, in list order, without
// clearing names first or removing duplicates. A null argument adds nothing. The names have the
// form that RetainFilesNeededForCache builds for its delete entries, which is what lets the two be
// compared.
void KWUpdateCache::ToFileNamesRelativeToCachePath(
    std::vector<UpdatePatches::FilesForRel>* releases, std::vector<std::string>* names) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[ToFileNamesRelativeToCachePath]";
  const bool verbose = logger.getDebugLevel() >= 10;
  if (releases == nullptr || names == nullptr) return;
  for (const UpdatePatches::FilesForRel& release : *releases) {
    const int rel = static_cast<int>(release.getReleaseId());
    if (rel <= 15) continue;
    logger.DebugJob(10, tag, job, "Release ID : [%d]", rel);
    const std::string folderName = FolderNameOf(release);
    if (!folderName.empty())
      logger.DebugJob(10, tag, job, "Feature Release folder name : [%s]", folderName.c_str());
    const CNObjectList* oses = release.getOsFiles();
    if (oses == nullptr || oses->empty()) {
      logger.DebugJob(10, tag, job, "No OS types present for release [%d]", rel);
      continue;
    }
    for (size_t i = 0; i < oses->size(); ++i) {
      const UpdatePatches::FilesForOS* os = oses->at<UpdatePatches::FilesForOS>(i);
      // The typed access can give null for an element, so each entry is tested before use, here
      // and in the media loop below.
      if (os == nullptr) continue;
      const int osId = static_cast<int>(os->getOsId());
      const CNObjectList* media = os->getMediaFiles();
      if (media == nullptr || media->empty()) {
        logger.DebugJob(10, tag, job, "No media files present for OS [%d]", osId);
        continue;
      }
      logger.DebugJob(10, tag, job, "OS ID : [%d]", osId);
      const std::string prefix = SidePrefix(folderName, osId);
      for (size_t j = 0; j < media->size(); ++j) {
        const UpdatePatches::BinaryV11* b = media->at<UpdatePatches::BinaryV11>(j);
        if (b == nullptr) continue;
        names->push_back(CacheRelativeName(prefix, b->getPath()));
        if (verbose)
          logger.DebugJob(10, tag, job, "File name relative to cache path is : [%s]",
                          names->back().c_str());
      }
    }
  }
}

// Takes media files off the delete list when the source list still names them. Both sides are
// turned into names by the same helpers and compared as whole strings, so "SP30\Unix\a.tar"
// matches only that exact text. The name carries no release id, so a file needed by one release
// also retains an equally named entry of another. Feature release files, loose updates and
// releases up to 15 are not looked at. The result is true on every path.
bool KWUpdateCache::RetainFilesNeededForCache(std::vector<UpdatePatches::FilesForRel>* del,
                                              std::vector<UpdatePatches::FilesForRel>* source) {
  const long long job = static_cast<long long>(jobId);
  const char* tag = "[RetainFilesNeededForCache]";
  const bool verbose = logger.getDebugLevel() >= 10;
  logger.DebugJob(10, tag, job, "Checking if any files needed in cache are added for deletion");
  logger.DebugJob(10, tag, job, "Converting the file names to complete path relative to cache");
  std::vector<std::string> neededList;
  // A null source leaves the needed list empty, so nothing is retained and the delete list stays
  // as it came.
  ToFileNamesRelativeToCachePath(source, &neededList);
  if (verbose) {
    logger.DebugJob(1, tag, job, "List of files that should be present in remote cache");
    logger.DebugJob(1, tag, job, "%s", kStars46);
    for (const std::string& n : neededList) logger.DebugJob(1, tag, job, "FILE : [%s]", n.c_str());
    logger.DebugJob(2, tag, job, "%s", kStars46);
  }
  // Tested only here, after the needed files have been logged, so that log output appears even
  // without a delete list.
  if (del == nullptr) return true;
  // One hash lookup per delete entry.
  const std::unordered_set<std::string> needed(neededList.begin(), neededList.end());
  std::vector<std::string> retained;
  for (UpdatePatches::FilesForRel& release : *del) {
    const int rel = static_cast<int>(release.getReleaseId());
    if (rel <= 15) continue;
    logger.DebugJob(10, tag, job, "Processing release id : [%d]", rel);
    const std::string folderName = FolderNameOf(release);
    if (!folderName.empty())
      logger.DebugJob(10, tag, job, "Feature Release folder name is : [%s]", folderName.c_str());
    std::vector<UpdatePatches::FilesForOS> oses;
    kwcache::AppendFromList(release.getOsFiles(), oses);
    if (oses.empty()) {
      logger.DebugJob(10, tag, job, "No OS types present for release [%d]", rel);
      continue;
    }
    // Lists are written back only where an entry was taken out: found covers the media list of one
    // OS, changed the OS list of the release. Without the second step the edits would stay in the
    // local vector.
    bool changed = false;
    for (UpdatePatches::FilesForOS& os : oses) {
      const int osId = static_cast<int>(os.getOsId());
      std::vector<UpdatePatches::BinaryV11> media;
      kwcache::AppendFromList(os.getMediaFiles(), media);
      if (media.empty()) {
        logger.DebugJob(10, tag, job, "No media files present for OS [%d]", osId);
        continue;
      }
      logger.DebugJob(10, tag, job, "Processing OS ID: [%d]", osId);
      const std::string prefix = SidePrefix(folderName, osId);
      // Collects what is still to be deleted, in the original order. If every file of this OS is
      // needed it stays empty, and the OS entry remains with an empty media list.
      std::vector<UpdatePatches::BinaryV11> remaining;
      bool found = false;
      for (const UpdatePatches::BinaryV11& b : media) {
        const std::string name = CacheRelativeName(prefix, b.getPath());
        if (needed.count(name) != 0) {
          logger.DebugJob(1, tag, job,
                          "Need to retain file [%s] in cache as per configuration, removing it "
                          "from the list of files to be deleted",
                          name.c_str());
          // Kept only for the summary at the end; the delete list itself is changed through
          // remaining.
          retained.push_back(name);
          found = true;
        } else {
          if (verbose) logger.DebugJob(10, tag, job, "File [%s] needs to be deleted", name.c_str());
          remaining.push_back(b);
        }
      }
      if (found) {
        kwcache::SetListField(os, kwcache::kMediaFilesField, remaining);
        changed = true;
      }
    }
    // Must come after the OS loop, since it stores the whole vector including the media lists
    // changed above.
    if (changed) kwcache::SetListField(release, kwcache::kOsFilesField, oses);
  }
  if (!retained.empty()) {
    logger.DebugJob(1, tag, job,
                    "List of files that should be retained and not deleted from cache as per "
                    "configuration");
    logger.DebugJob(1, tag, job, "%s", kStars46);
    for (const std::string& n : retained) logger.DebugJob(1, tag, job, "FILE : [%s]", n.c_str());
    logger.DebugJob(1, tag, job, "%s", kStars46);
  }
  return true;
}

// Turns feature release folder names into full paths in the remote cache and appends them to
// output, leaving what it already holds. Names that fail the check are logged and skipped without
// affecting the result, which is true even for a null output. The OS id only decides the
// separators: "/cache", release name "R16" and "SP30" give "/cache/KWMedia/R16/SP30" for Unix, and
// the same path with backslashes for Windows.
bool addClientCacheReleasePathToValidSPDirNames(std::string remoteCachePath, int releaseId,
                                                int osId, std::vector<std::string> folderNames,
                                                std::vector<std::string>* output) {
  EvDebug log;
  const char* tag = "[addClientCacheReleasePathToValidSPDirNames]";
  if (output == nullptr) return true;
  // An empty name stands for an unknown release id. It is tested inside the loop, so each folder
  // is then logged as skipped and nothing is appended.
  const std::string relName = GetRelNameFromId(releaseId);
  for (const std::string& name : folderNames) {
    log.DebugLvl(tag, 10, "Processing directory [%s]", name.c_str());
    // The receiving cache rebuilds the path from the folder name; only
    // feature-release folder names of a known release are ever sent.
    if (relName.empty() || !IsFeatureReleaseFolderName(name)) {
      log.DebugLvl(tag, 0, "Skipping [%s]: not a feature release folder of release [%d]",
                   name.c_str(), releaseId);
      continue;
    }
    std::string path = remoteCachePath + "/KWMedia/" + relName + "/" + name;
    // Applied to the whole path, so separators that came with remoteCachePath are converted too.
    if (IsUnix(osId))
      UnixPath(path);
    else
      WinPath(path);
    output->push_back(path);
    log.DebugLvl(tag, 10, "Feature Release path [%s] to delete", path.c_str());
  }
  return true;
}
