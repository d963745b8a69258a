// The list files of reduced packages: their folder, and the reading of a
// list back into the files and folders it names with their sizes.
//
// A list file lives in a folder of the install home, or in the object's temp
// folder, which by default is the host's private temporary folder (mode
// 0700), never a fixed folder that every user may write. It is read without
// following a link at its name; lines that name an absolute path or climb
// with ".." are dropped, so a planted line can only name a file of the media.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <string>
#include <vector>

#include "common/KwFileUtils.h"
#include "packages/KWPackageCache.h"
#include "platform/KwClock.h"
#include "platform/KwFd.h"
#include "platform/KwHost.h"
#include "platform/KwSafePath.h"
#include "platform/XMLEncoder.h"

namespace {

const char kListTag[] = "[ComputeFileList]";

// True when a line of a list file names a path inside the media.
bool IsMediaRelativeLine(std::string line) {
  UnixPath(line);
  if (line.empty() || line[0] == '/') return false;
  if (line.size() >= 2 && line[1] == ':') return false;
  return !kwsafe::HasParentComponent(line);
}

// The status of the media entry relative (a path relative to the media
// location, a link to it followed as a reach follows it): its folder reached
// below the media location held, the entry opened there to read. False when
// it is missing or refused, or the location could not be reached.
bool MediaEntryStatus(const kwfolder::Folder& media, const std::string& relative, struct stat& st) {
  kwfolder::Folder holder;
  std::string name;
  kwio::KwFd fd;
  return media.IsOpen() &&
         kwfolder::Reach(media, relative, kwfolder::kParent, holder, &name).IsSuccess() &&
         holder.OpenFile(name, O_RDONLY | O_NONBLOCK, fd).IsSuccess() && fstat(fd.get(), &st) == 0;
}

// The size of the media folder relative (its files' and links' own sizes,
// as GetDirectorySize gives them), reached below the media location held;
// full names it in lines. 0 when it cannot be reached.
uint64_t MediaFolderSize(const kwfolder::Folder& media, const std::string& relative,
                         const std::string& full) {
  kwfolder::Folder folder;
  uint64_t size = 0;
  if (kwfolder::Reach(media, relative, kwfolder::kNone, folder).IsSuccess())
    GetFolderSize(folder, full, size);
  return size;
}

// Opens the list file name of listFolder (path names it in lines) to read,
// retried every 5 seconds up to 60 times while it may yet come. False (the
// line written, errMsg set) when it cannot be opened.
bool OpenListFile(EvDebug& log, long long job, const kwfolder::Folder& listFolder,
                  const std::string& name, const std::string& path, std::string& errMsg,
                  kwio::KwFd& fd) {
  static const char* const kTag = kListTag;
  for (int retry = 0;; ++retry) {
    const CTqError opened = listFolder.OpenFile(name, O_RDONLY, fd);
    if (opened.IsSuccess()) return true;
    const int error = kwfolder::Errno(opened);
    errMsg = "Could not open output file [" + path + "]";
    if (error == ENOENT || error == ELOOP || error == ENOTDIR || kwfolder::IsRefusal(opened)) {
      // Missing, or a link at its name leading out: waiting does not help.
      if (kwfolder::IsRefusal(opened)) log.DebugLvl(kTag, 0, job, "%s", opened.AsString().c_str());
      log.DebugLvl(kTag, 0, job, "Could not open output file [%s] to read with errno [%d]",
                   path.c_str(), error);
      return false;
    }
    if (retry >= 60) {
      log.DebugLvl(kTag, 0, job,
                   "Could not open output file [%s] to read, failing the job after maximum "
                   "no.of retries",
                   path.c_str());
      return false;
    }
    log.DebugLvl(kTag, 0, job,
                 "Could not open output file [%s] to read with errno [%d]. It will be retried "
                 "after sleep of 5 sec",
                 path.c_str(), error);
    kwclock::SleepSec(5);
  }
}

// Reads the open list file fd whole into text (closing it). The list is held
// whole: one larger than a description can be is refused, on its size before
// it is read and on what it grew to while it was read (the line written,
// errMsg set).
bool ReadListText(EvDebug& log, long long job, kwio::KwFd& fd, const std::string& path,
                  std::string& errMsg, std::string& text) {
  static const char* const kTag = kListTag;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) st.st_size = 0;  // then only what is read counts
  char buffer[8192];
  for (;;) {
    if (static_cast<unsigned long long>(st.st_size) > kXmlMaxFileBytes ||
        text.size() > kXmlMaxFileBytes) {
      errMsg = "Output file [" + path + "] is larger than a list can be";
      log.DebugLvl(kTag, 0, job, "Output file [%s] is larger than the [%zu] bytes a list may have",
                   path.c_str(), kXmlMaxFileBytes);
      return false;
    }
    ssize_t n = read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  fd.reset();
  return true;
}

}  // namespace

std::string KWPackageCache::ListFileName(std::string listName) {
  for (char& c : listName)
    if (std::string("/:*?\"<>|%").find(c) != std::string::npos) c = '_';
  return listName + "-Out.txt";
}

bool KWPackageCache::ListFileFolder(int kind, std::string& folder) {
  if (!m_useTempFolder) {
    folder = m_basePath + "/Deployment/" + (kind == 3 ? "Install" : "Upgrade");
    return true;
  }
  std::string temp = m_tempFolder;
  if (temp.empty()) {
    m_errMsg += "Temp Directory is not set";
    return false;
  }
  if (temp.back() == '/' || temp.back() == '\\') temp.pop_back();
  folder = temp + "/Install";
  return true;
}

CTqError KWPackageCache::ReachListFileFolder(int kind, kwfolder::Folder& folder) {
  // Below the folder the object holds: the temp folder (SetTempPath), or
  // the install home (SetParams, or its creator's); one that could not be
  // taken hold of fails as that hold failed.
  const kwfolder::Folder& root = m_useTempFolder ? m_temp : m_base;
  const CTqError& taken = m_useTempFolder ? m_tempError : m_baseError;
  if (!root.IsOpen() && taken.IsError()) return taken;
  const std::string below = m_useTempFolder
                                ? "Install"
                                : std::string("Deployment/") + (kind == 3 ? "Install" : "Upgrade");
  return kwfolder::Reach(root, below, kwfolder::kMake, folder);
}

bool KWPackageCache::ComputeFileList(std::string listName, std::string mediaLocation,
                                     std::list<std::string>& files, std::list<std::string>& folders,
                                     unsigned long long& totalSize, int kind) {
  // The media location arrives as the caller named it: reached once, here,
  // at the edge; every entry of the list is looked at below it (a location
  // that cannot be reached: its first entry is missing, the list fails).
  std::string location = mediaLocation;
  UnixPath(location);
  if (!location.empty() && location.back() == '/') location.pop_back();
  kwfolder::Folder media;
  if (kwhost::ReachFromOutside(location, kwfolder::kNone, media).IsError()) media.Close();
  return ComputeFileList(listName, media, mediaLocation, files, folders, totalSize, kind);
}

bool KWPackageCache::ComputeFileList(const std::string& listName, const kwfolder::Folder& media,
                                     std::string mediaLocation, std::list<std::string>& files,
                                     std::list<std::string>& folders, unsigned long long& totalSize,
                                     int kind) {
  static const char* const kTag = kListTag;
  const long long job = static_cast<long long>(m_jobId);
  UnixPath(mediaLocation);
  if (!mediaLocation.empty() && mediaLocation.back() == '/') mediaLocation.pop_back();
  m_log.DebugLvl(kTag, 2, job, "pkgloc = %s", mediaLocation.c_str());
  std::string folder;
  if (!ListFileFolder(kind, folder)) return false;
  // The list is read from the folder's handle, the folder reached through the
  // folder vocabulary.
  kwfolder::Folder listFolder;
  const CTqError reached = ReachListFileFolder(kind, listFolder);
  if (reached.IsError()) {
    if (kwfolder::IsRefusal(reached))
      m_log.DebugLvl(kTag, 0, job, "%s", reached.AsString().c_str());
    m_log.DebugLvl(kTag, 0, job, "Failed to create the directory [%s]", folder.c_str());
    return false;
  }
  const std::string name = ListFileName(listName);
  const std::string path = folder + "/" + name;
  m_log.DebugLvl(kTag, 2, job, "pkgLoc = %s", path.c_str());

  kwio::KwFd fd;
  std::string text;
  if (!OpenListFile(m_log, job, listFolder, name, path, m_errMsg, fd) ||
      !ReadListText(m_log, job, fd, path, m_errMsg, text))
    return false;

  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    if (line.empty()) continue;  // also a line of a lone carriage return
    if (!IsMediaRelativeLine(line)) {
      m_log.DebugLvl(kTag, 0, job, "Ignoring list entry [%s]: not a path inside the media",
                     line.c_str());
      continue;
    }
    std::string full = mediaLocation + "/" + line;
    UnixPath(full);
    std::string relative = line;
    UnixPath(relative);
    struct stat st;
    if (!MediaEntryStatus(media, relative, st)) {
      m_errMsg += "[ File" + full + " is missing ]";
      m_log.DebugLvl(kTag, 0, job, "File [%s] is missing or empty ", full.c_str());
      return false;
    }
    const uint64_t size = S_ISDIR(st.st_mode) ? MediaFolderSize(media, relative, full)
                                              : static_cast<uint64_t>(st.st_size);
    totalSize += size;
    m_log.DebugLvl(kTag, 10, job, "Non * pkgloc = %s File Being Added = %s", mediaLocation.c_str(),
                   line.c_str());
    (S_ISDIR(st.st_mode) ? folders : files).push_back(line);
  }
  return true;
}
