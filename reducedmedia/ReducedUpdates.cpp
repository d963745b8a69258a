// Reduced update lists and seed updates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "common/KwCacheNaming.h"
#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwStringUtils.h"
#include "reducedmedia/ReducedPackBuilder.h"
#include "platform/KwFd.h"
#include "platform/KwHost.h"
#include "platform/KwFolder.h"
#include "platform/KwSafePath.h"
#include "platform/KwTreeCopy.h"
#include "platform/KwTreeWalk.h"

namespace {

std::string IdsText(const std::vector<unsigned int>& ids) {
  std::string text;
  for (unsigned int id : ids) text += std::to_string(id) + ",";
  return text;
}

// Cuts text before the last occurrence of word and drops one trailing separator.
bool CutBeforeLast(std::string& text, const char* word) {
  const size_t at = text.rfind(word);
  if (at == std::string::npos) return false;
  text.erase(at);
  if (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return true;
}

// The release id a media path names (-1 when it names none); a media path
// of a release up to 15 is rewritten to name its update folder instead.
int UpdateFolderOfOldMedia(std::string& mediaPath, int osId, const std::string& unixSubFolder) {
  int releaseId = -1;
  const size_t media = mediaPath.find("KWMedia");
  if (media != std::string::npos && media + 8 <= mediaPath.size()) {
    const size_t slash = mediaPath.find('/', media + 8);
    if (slash != std::string::npos) {
      releaseId = GetRelIdFromName(mediaPath.substr(media + 8, slash - media - 8));
      if (releaseId <= 15) {
        std::string head = mediaPath.substr(0, media);
        StripTrailingBackslash(head);
        std::string path = head + "/KWUpdates" + mediaPath.substr(media + 7);
        if (CutBeforeLast(path, "Unix") && !unixSubFolder.empty()) path += "/" + unixSubFolder;
        if (CutBeforeLast(path, "Windows")) {
          const char* cpu = osId == 1 ? "Windows" : GetCPUFolderName(osId);
          path += std::string("/") + (cpu != nullptr ? cpu : "");
        }
        mediaPath = path;
      }
    }
  }
  return releaseId;
}

}  // namespace

ReducedPackBuilder::ReducedPackBuilder() : m_quiet(false), m_osId(0) {}

int ReducedPackBuilder::BeginReducedUpdates(std::string& mediaPath, int osId,
                                            const std::vector<unsigned int>& packageIds,
                                            int binarySetId, int& bsId) {
  bsId = binarySetId != 0 ? binarySetId : osId;
  if (bsId == 31) bsId = 7;
  if (bsId == 33) bsId = 10;
  m_osId = osId;
  m_log.DebugLvl("ComputeReducedUpdates", 1,
                 "Input parameters: dvdloc[%s], updateOSID[%d], packageIDs[%s], bsId [%d]",
                 mediaPath.c_str(), osId, IdsText(packageIds).c_str(), binarySetId);
  return UpdateFolderOfOldMedia(mediaPath, osId, m_unixMediaSubFolder);
}

bool ReducedPackBuilder::ReduceUpdatesReached(const LocationReach& reach, std::string mediaPath,
                                              int osId, const std::vector<unsigned int>& packageIds,
                                              int binarySetId, std::string& resolvedPath,
                                              std::list<std::string>& files,
                                              std::string& errorText) {
  int bsId = 0;
  const int releaseId = BeginReducedUpdates(mediaPath, osId, packageIds, binarySetId, bsId);
  resolvedPath = mediaPath;
  kwfolder::Folder location;
  const CTqError reached = reach(mediaPath, location);
  return ListReducedUpdates(reached, std::move(location), mediaPath, releaseId, osId, bsId,
                            packageIds, files, errorText);
}

bool ReducedPackBuilder::ComputeReducedUpdates(std::string mediaPath, int osId,
                                               std::vector<unsigned int> packageIds,
                                               std::string& resolvedPath,
                                               std::list<std::string>& files,
                                               unsigned long long& size, std::string& errorText,
                                               int binarySetId) {
  (void)size;
  // The location, named by the caller: reached here, once.
  return ReduceUpdatesReached(
      [](const std::string& where, kwfolder::Folder& out) {
        return kwhost::ReachFromOutside(where, kwfolder::kNone, out);
      },
      mediaPath, osId, packageIds, binarySetId, resolvedPath, files, errorText);
}

bool ReducedPackBuilder::ComputeReducedUpdates(const kwfolder::Folder& root, std::string mediaPath,
                                               int osId, std::vector<unsigned int> packageIds,
                                               std::string& resolvedPath,
                                               std::list<std::string>& files,
                                               unsigned long long& size, std::string& errorText,
                                               int binarySetId) {
  (void)size;
  // The location, below the root its caller holds: reached from it.
  return ReduceUpdatesReached(
      [&root](const std::string& where, kwfolder::Folder& out) {
        return kwfolder::Reach(root, where, kwfolder::kNone, out);
      },
      mediaPath, osId, packageIds, binarySetId, resolvedPath, files, errorText);
}

bool ReducedPackBuilder::ListReducedUpdates(const CTqError& reached, kwfolder::Folder location,
                                            const std::string& mediaPath, int releaseId, int osId,
                                            int bsId, const std::vector<unsigned int>& packageIds,
                                            std::list<std::string>& files, std::string& errorText) {
  static const char kTag[] = "ComputeReducedUpdates";
  if (reached.IsError()) {
    m_errorText = "ComputeReducedUpdates: Unable to access dvd location [" + mediaPath + "]";
    errorText = m_errorText;
    m_log.DebugLvl(kTag, 0, "Unable to access dvd location [%s]", mediaPath.c_str());
    return false;
  }

  std::vector<UpdatePatches::PackageDesc> packages = kwcache::PackageDescs(packageIds);
  // The reader lists the layout of the location's own release.
  const int readerRelease = releaseId >= 16 ? releaseId : (releaseId > 0 ? releaseId : 15);
  // The reader lists below the location reached here, never from its path
  // again.
  KWUpdateCache reader(0, false, std::move(location));
  _SPVersion version;
  std::vector<UpdatePatches::File> spFiles, looseFiles, installerFiles;
  std::vector<UpdatePatches::BinaryV11> mediaFiles;
  if (!reader.ReadCacheFilesPerRelOS(mediaPath, readerRelease, osId, bsId, version, packages,
                                     spFiles, looseFiles, installerFiles, mediaFiles, false, "")) {
    m_log.DebugLvl(kTag, 0, "Calculate dvd update files returned error for dvd location [%s], ",
                   mediaPath.c_str());
    return false;
  }

  std::vector<std::string> entries;
  if (releaseId < 16) {
    std::string spFolder = "ServicePacks";
    FindNewSPPathForOS(osId, version, spFolder);
    m_log.DebugLvl(kTag, 10, "Adding SP files:");
    for (const auto& f : spFiles) entries.push_back(spFolder + "/" + f.getName());
    m_log.DebugLvl(kTag, 10, "Adding loose update files:");
    for (const auto& f : looseFiles) entries.push_back("Updates/" + f.getName());
    m_log.DebugLvl(kTag, 10, "Adding installer files:");
    for (const auto& f : installerFiles) entries.push_back(f.getName());
  } else {
    const char* osName = GetOSNameFromId(osId);
    if (osName == nullptr && osId != 1 && osId != 3) {
      m_errorText = "No operating system is known for OS id " + std::to_string(osId);
      errorText = m_errorText;
      m_log.DebugLvl(kTag, 0, "%s", m_errorText.c_str());
      return false;
    }
    const std::string marker = std::string(osId == 1   ? "BinaryPayload32"
                                           : osId == 3 ? "BinaryPayload"
                                                       : osName) +
                               "/LooseUpdates/";
    m_log.DebugLvl(kTag, 10,
                   "Adding loose update files and installer files using [%s]:", marker.c_str());
    for (const auto& b : mediaFiles) {
      std::string name = b.getPath();
      UnixPath(name);
      if (name.compare(0, marker.size(), marker) == 0)
        entries.push_back(name.substr(marker.size()));
    }
  }
  for (std::string& entry : entries) {
    UnixPath(entry);
    m_log.DebugLvl(kTag, 10, "[%s]", entry.c_str());
    files.push_back(entry);
  }
  return true;
}

namespace {

const size_t kMaxEntryPath = 1023;

std::string LastComponent(const std::string& folder) {
  const size_t slash = folder.rfind('/');
  return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

// The entries of a folder its owner reached, in the order the directory
// lists them, names that begin with "." left out. False when it cannot be
// listed.
bool ListEntries(const kwfolder::Folder& reached, std::vector<std::string>& names) {
  std::vector<std::string> all;
  if (reached.List(all).IsError()) return false;
  for (std::string& name : all)
    if (name[0] != '.') names.push_back(std::move(name));
  return true;
}

// Reaches folder, a folder below the media the builder holds (named as the
// media was named, or as it stands), from that hold, never from its path: a
// folder that is not below it is refused (IsRefusal), and so is every folder
// while no media is held (EBADF).
CTqError ReachBelowMedia(const kwfolder::Folder& media, const std::string& folder,
                         kwfolder::Folder& out) {
  // The media is held by its absolute name; a folder named relative to the
  // working folder is named the same way.
  const std::string absolute = kwhost::AbsolutePath(folder);
  if (absolute.empty()) return CTqError::FromErrno(ENOENT, folder);
  return kwfolder::Reach(media, absolute, kwfolder::kNone, out);
}

// Examines the entry name of the reached folder (folder + "/" + name), a
// link as what it leads to; false when it cannot be examined (or the path is
// longer than a walk takes).
bool Examine(const kwfolder::Folder& folder, const std::string& name, std::string& path,
             struct stat& st) {
  path = folder.PathOf(name);
  return path.size() <= kMaxEntryPath && LookThrough(folder, name, st).IsSuccess();
}

bool NamesOneOf(const std::string& packageList, const std::vector<std::string>& wanted) {
  std::vector<std::string> names;
  GetTokens(packageList, names);
  for (const std::string& name : names)
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) return true;
  return false;
}

void FilterUpdates(const std::vector<INIInfoForPatch>& all, const std::string& packageNames,
                   std::vector<INIInfoForPatch>& out) {
  std::vector<std::string> wanted;
  GetTokens(packageNames, wanted);
  out.clear();
  for (const INIInfoForPatch& info : all)
    if (NamesOneOf(info.packages, wanted)) out.push_back(info);
}

}  // namespace

void ReducedPackBuilder::SetUpdatesFolderUnix(std::string folder) {
  std::vector<std::pair<dev_t, ino_t> > path;
  // The media, named by the caller: taken hold of here, once.
  kwfolder::Folder media;
  if (kwhost::ReachFromOutside(folder, kwfolder::kNone, media).IsError()) {
    m_errorText = "SetUpdatesFolderUnix: Unable to access dvd location[" + folder + "]";
    return;
  }
  m_media = std::move(media);
  WalkUpdatesFolderUnix(m_media, folder, path);
}

// The discovery walks the tree below folder on the library's walk: depth
// first, in the order each folder lists its entries, at most
// kwtree::kMaxPathWalkDepth levels down, links never entered. Each entry is
// named as folder + "/" + the names below it. What the walk cannot open, list
// or look at is named in the error text; the walk goes on beside it. path
// receives, level by level, the folders the walk is in (the root first), to
// name a link that leads back onto them.
bool ReducedPackBuilder::WalkUpdatesFolderUnix(const kwfolder::Folder& root,
                                               const std::string& folder,
                                               std::vector<std::pair<dev_t, ino_t> >& path) {
  static const char kTag[] = "SetUpdatesFolderUnix";
  struct stat self;
  if (fstat(root.Fd(), &self) != 0) {
    m_errorText = "SetUpdatesFolderUnix: Unable to access dvd location[" + folder + "]";
    return false;
  }
  std::string osTail;
  if (!UnixOsTail(osTail)) return false;
  path.assign(1, std::make_pair(self.st_dev, self.st_ino));
  const size_t prefix = folder.size() + (!folder.empty() && folder.back() == '/' ? 0 : 1);
  auto named = [&](const kwtree::Entry& e) {
    return folder + "/" + (e.path.size() > prefix ? e.path.substr(prefix) : std::string());
  };
  // What an entry is to the discovery; enter tells whether the walk may go
  // into it (false for a folder too deep).
  auto decide = [&](const kwtree::Entry& e, bool enter) {
    if (e.name[0] == '.') return kwtree::Next::kSkip;
    const std::string entry = named(e);
    const std::string parent = entry.substr(0, entry.size() - strlen(e.name) - 1);
    const std::string name = e.name;
    struct stat st = e.st;  // a link is looked at as what it leads to
    const CTqError looked =
        entry.size() > kMaxEntryPath || !S_ISLNK(e.st.st_mode)
            ? CTqError()
            : LookThrough(root, e.path.size() > prefix ? e.path.substr(prefix) : e.name, st);
    if (entry.size() > kMaxEntryPath || looked.IsError()) {
      m_errorText =
          kwfolder::IsRefusal(looked)
              ? looked.AsString()
              : "ReadAdditionalUpdateIniUnix: Unable to get stat for directory[" + entry + "]";
      if (kwfolder::IsRefusal(looked)) m_log.DebugLvl(kTag, 0, "%s", m_errorText.c_str());
      return kwtree::Next::kLeaveFolder;
    }
    if (!S_ISDIR(st.st_mode)) return kwtree::Next::kGoOn;
    kwtree::Next found;
    if (NoteUpdateFolder(parent, name, osTail, found)) return found;
    if (S_ISLNK(e.st.st_mode)) {
      // Never entered; one that leads back onto the walk's path is named.
      const std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
      const auto end = path.begin() + std::min(path.size(), static_cast<size_t>(e.level) + 1);
      if (std::find(path.begin(), end, id) != end)
        m_log.DebugLvl(kTag, 0, "Not walking [%s] again: a link leads back onto its own path",
                       entry.c_str());
      return kwtree::Next::kGoOn;
    }
    if (!enter) {
      m_errorText = "SetUpdatesFolderUnix: " + kwtree::TooDeepLine(entry);
      m_log.DebugLvl(kTag, 0, "%s", m_errorText.c_str());
      return kwtree::Next::kGoOn;
    }
    path.resize(static_cast<size_t>(e.level) + 1);
    path.push_back(std::make_pair(e.st.st_dev, e.st.st_ino));
    return kwtree::Next::kGoOn;
  };
  kwtree::Visitor visitor;
  visitor.levelLimit = kwtree::kMaxPathWalkDepth;
  visitor.enter = [&](const kwtree::Entry& e) { return decide(e, true); };
  visitor.failed = [&](const kwtree::Entry& e, int) {
    switch (e.failure) {
      case kwtree::Failure::kTooDeep:
        return decide(e, false);
      case kwtree::Failure::kOpen:
      case kwtree::Failure::kList:
        m_errorText = "SetUpdatesFolderUnix: Unable to access dvd location[" + named(e) + "]";
        return kwtree::Next::kGoOn;
      default:
        if (e.name[0] == '.') return kwtree::Next::kGoOn;
        m_errorText =
            "ReadAdditionalUpdateIniUnix: Unable to get stat for directory[" + named(e) + "]";
        return kwtree::Next::kLeaveFolder;
    }
  };
  if (kwtree::Walk(root, folder, visitor).IsError()) {
    m_errorText = "SetUpdatesFolderUnix: Unable to access dvd location[" + folder + "]";
    return false;
  }
  return true;
}

bool ReducedPackBuilder::UnixOsTail(std::string& osTail) {
  if (!IsUnix(m_osId)) return true;
  const char* osName = GetOSNameFromId(m_osId);
  if (osName == nullptr) {
    m_errorText =
        "SetUpdatesFolderUnix: no operating system is known for OS id " + std::to_string(m_osId);
    m_log.DebugLvl("SetUpdatesFolderUnix", 0, "%s", m_errorText.c_str());
    return false;
  }
  osTail = std::string("/") + osName;
  return true;
}

bool ReducedPackBuilder::NoteUpdateFolder(const std::string& parent, const std::string& name,
                                          const std::string& osTail, kwtree::Next& next) {
  static const char kTag[] = "SetUpdatesFolderUnix";
  const std::string last = LastComponent(parent);
  const bool servicePackFolder = last.find("SP") != std::string::npos;
  if (servicePackFolder && name == "Updates") {
    m_spUpdateFolder = parent + "/Updates" + osTail;
    if (!osTail.empty()) m_fileList.push_back(parent + "/servicepack.ini");
    if (!m_quiet) m_log.DebugLvl(kTag, 10, "strSPUpdatePath [%s]", m_spUpdateFolder.c_str());
    next = kwtree::Next::kLeaveFolder;
    return true;
  }
  if (name == "Updates") {
    m_additionalUpdateFolder = parent + "/Updates" + osTail;
    if (!m_quiet)
      m_log.DebugLvl(kTag, 10,
                     last == "Updates" ? "1. strUpdatePath [%s]" : "2. strUpdatePath [%s]",
                     m_additionalUpdateFolder.c_str());
    next = kwtree::Next::kLeaveFolder;
    return true;
  }
  if (servicePackFolder && name == "Config") {
    m_configFolder = parent + "/Config";
    next = kwtree::Next::kSkip;
    return true;
  }
  return false;
}

bool ReducedPackBuilder::ReadUpdateIniUnix(const char* who, const std::string& folder,
                                           bool resultWhenUnset,
                                           std::vector<INIInfoForPatch>& out) {
  out.clear();
  if (folder.empty()) return resultWhenUnset;
  std::vector<std::string> names;
  kwfolder::Folder reached;
  if (ReachBelowMedia(m_media, folder, reached).IsError() || !ListEntries(reached, names)) {
    m_errorText = std::string(who) + ": Unable to open directory[" + folder + "]";
    return false;
  }
  for (const std::string& name : names) {
    std::string entry;
    struct stat st;
    if (!Examine(reached, name, entry, st)) {
      m_errorText = std::string(who) + ": Unable to get stat for directory[" + entry + "]";
      return false;
    }
    if (!S_ISDIR(st.st_mode) || name == "Config") continue;
    KWUpdateCache reader(0, false);
    INIInfoForPatch info;
    if (reader.ReadUpdateINIFile(info, entry, true, false, "") == 0) continue;
    info.name = folder + "/" + info.name;
    out.push_back(info);
  }
  return true;
}

bool ReducedPackBuilder::ReadSPUpdateIniUnix() {
  return ReadUpdateIniUnix("ReadSPUpdateIniUnix", m_spUpdateFolder, false, m_spUpdates);
}

bool ReducedPackBuilder::ReadAdditionalUpdateIniUnix() {
  return ReadUpdateIniUnix("ReadAdditionalUpdateIniUnix", m_additionalUpdateFolder, true,
                           m_additionalUpdates);
}

bool ReducedPackBuilder::FilterSPUpdates(std::string packageNames) {
  FilterUpdates(m_spUpdates, packageNames, m_filteredSPUpdates);
  return true;
}

bool ReducedPackBuilder::FilterAdditionalUpdates(std::string packageNames) {
  FilterUpdates(m_additionalUpdates, packageNames, m_filteredAdditionalUpdates);
  return true;
}

void ReducedPackBuilder::GetFileListUnix(std::string folder) {
  static const char kTag[] = "GetFileListUnix";
  std::vector<std::string> names;
  // A folder of the media SetUpdatesFolderUnix holds (the update folders it
  // found), reached from that hold, never from its path; a folder outside
  // it is refused with its line.
  kwfolder::Folder reached;
  const CTqError below = ReachBelowMedia(m_media, folder, reached);
  if (kwfolder::IsRefusal(below)) m_log.DebugLvl(kTag, 0, "%s", below.AsString().c_str());
  if (below.IsError() || !ListEntries(reached, names)) {
    m_errorText = "ReadAdditionalUpdateIniUnix: Unable to open directory[" + folder + "]";
    return;
  }
  for (const std::string& name : names) {
    // Each entry named below the folder as the caller named it.
    const std::string entry = folder + "/" + name;
    std::string held;
    struct stat st;
    if (!Examine(reached, name, held, st)) {
      m_errorText = "ReadAdditionalUpdateIniUnix: Unable to get stat for directory[" + entry + "]";
      return;
    }
    if (!S_ISDIR(st.st_mode)) m_fileList.push_back(entry);
  }
}

bool ReducedPackBuilder::ComputeReducedUpdatesForGUI(std::string mediaPath, int osId,
                                                     std::list<std::string>& updates,
                                                     std::string& errorText) {
  static const char kTag[] = "ComputeReducedUpdatesForGUI";
  // Entries of the reduced list use "/" throughout, so do the markers.
  static const char kPayload[] = "/BinaryPayload/";
  static const char kConfig[] = "/Config/";
  static const char kUpdates[] = "Updates/";
  std::list<std::string> all;
  std::string resolved, ignored;
  unsigned long long size = 0;
  if (!ComputeReducedUpdates(mediaPath, osId, std::vector<unsigned int>{1118}, resolved, all, size,
                             ignored, 0)) {
    m_log.DebugLvl(kTag, 0, "Failed to compute applicable updates for GUI");
    errorText = "Failed to compute GUI only applicable updates for Dunmere Console";
    m_errorText = errorText;
    return false;
  }
  if (all.empty()) {
    m_log.DebugLvl(kTag, 1, "No applicable updates found for Dunmere Console");
    errorText = "No applicable updates found for Dunmere Console";
    m_errorText = errorText;
    return true;
  }
  auto isPayloadJar = [&](const std::string& entry) {
    return StrIStr(entry.c_str(), kPayload) >= 0 && StrIStr(entry.c_str(), ".jar") >= 0;
  };
  std::set<std::string> folders;
  for (const std::string& entry : all)
    if (isPayloadJar(entry))
      folders.insert(entry.substr(0, static_cast<size_t>(StrIStr(entry.c_str(), kPayload))));
  if (folders.empty()) {
    m_log.DebugLvl(kTag, 1, "No GUI patches available");
    return true;
  }
  for (const std::string& entry : all) {
    const int config = StrIStr(entry.c_str(), kConfig);
    bool keep;
    if (isPayloadJar(entry))
      keep = true;
    else if (config >= 0)
      keep = folders.count(entry.substr(0, static_cast<size_t>(config))) != 0;
    else
      keep = StrIStr(entry.c_str(), kUpdates) < 0;
    if (keep) updates.push_back(entry);
  }
  return true;
}

bool ComputeReducedUpdate(bool flag, std::string mediaPath, int osId,
                          std::vector<unsigned int> packageIds, std::string& resolvedPath,
                          std::list<std::string>& files, std::list<std::string>& secondList,
                          unsigned long long& size, std::string& errorText, int binarySetId) {
  (void)flag;
  (void)secondList;
  ReducedPackBuilder builder;
  SetOSTypesInfo();
  return builder.ComputeReducedUpdates(mediaPath, osId, packageIds, resolvedPath, files, size,
                                       errorText, binarySetId);
}

bool ComputeReducedUpdateUNIX(std::string, std::string, std::vector<unsigned int>, std::string&,
                              std::list<std::string>&, unsigned long long&, std::string&, bool) {
  return true;
}

namespace {

// The "/"-separated components of a relative name (empty ones dropped).
std::vector<std::string> Components(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    if (slash > start) parts.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Copies the open file source (its status st) into the entry name of the
// folder into, as an atomic write puts it: the whole file or nothing, with
// the source's permission bits, a link at the name replaced, never written
// through. A folder, or anything but a regular file, is refused.
CTqError CopyFileIn(int source, const struct stat& st, const kwfolder::Folder& into,
                    const std::string& name, const std::string& from) {
  if (!S_ISREG(st.st_mode)) return CTqError::FromErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, from);
  return into.CopyIn(source, name);
}

// Copies the entry of the update location held as location (source names
// it in texts), a file or a folder with all it holds (a link in it to a file
// is copied as the file, one to a folder fails the copy), to the entry name
// of the folder into (target names it in texts). Both sides are reached
// through the folder vocabulary from the folders their owner holds: a link
// that stays inside its root is followed, one that leads out is refused (the
// error's text its line). Every file is put in place as an atomic write puts
// it. A folder deeper than the library's walks go is refused whole.
CTqError CopyEntryAt(const kwfolder::Folder& location, const std::string& entry,
                     const std::string& source, const kwfolder::Folder& into,
                     const std::string& name, const std::string& target) {
  kwfolder::Folder held, from;
  const kwfolder::Folder* holder = &location;
  std::string leaf = entry;
  CTqError error;
  if (entry.find('/') != std::string::npos) {
    error = location.Child(entry, kwfolder::kParent, held, &leaf);
    holder = &held;
  }
  if (error.IsError()) return error;
  kwio::KwFd file;
  error = holder->OpenFile(leaf, O_RDONLY | O_NONBLOCK, file);
  struct stat st;
  if (error.IsSuccess() && ::fstat(file.get(), &st) != 0)
    error = CTqError::FromErrno(errno, source);
  if (error.IsError()) return error;
  if (!S_ISDIR(st.st_mode)) return CopyFileIn(file.get(), st, into, name, source);
  file.reset();
  error = holder->Child(leaf, kwfolder::kNone, from);
  kwfolder::Folder to;
  if (error.IsSuccess()) error = into.Child(name, kwfolder::kMake, to);
  if (error.IsError()) return error;
  // A file, or a link: opened as a reach opens it (a link followed while it
  // stays inside its root); a link to a folder fails the copy, as a walk
  // never enters a link.
  return kwfolder::CopyTree(from, to, kwfolder::kLinkFollowed).error;
}

// Appends the names of the folders among the entries of the folder path,
// reached below the root the cache reader holds; a refusal's line is said.
// Nothing when it cannot be reached or listed.
void FolderNames(EvDebug& log, const char* tag, const KWUpdateCache& cache, const std::string& path,
                 std::list<std::string>& names) {
  kwfolder::Folder folder;
  const CTqError reached = cache.ReachBelowCache(path, kwfolder::kNone, folder);
  if (kwfolder::IsRefusal(reached)) log.DebugLvl(tag, 0, "%s", reached.AsString().c_str());
  if (reached.IsError()) return;
  CTqError listing;
  std::vector<std::string> folders = FoldersIn(folder, &listing);
  if (listing.IsSuccess()) names.insert(names.end(), folders.begin(), folders.end());
}

const char kSeedTag[] = "ComputeUnixSeedUpdates";

// One rebuild of the seed folder: its log, the seed folder as named, the
// folder that holds it (held from where the seed's path arrives), the seed
// itself, held from its first file on, and the binary-set folders it emptied.
struct SeedRun {
  EvDebug& log;
  const std::string& seed;
  // The folder the seed lies in, taken hold of once by
  // ComputeUnixSeedUpdates where the seed's path arrives (from the configured
  // root it lies below; below none, as named; made when missing), with the
  // seed's name in it; turned: the error of that hold. The old seed is
  // removed from it, and the seed made in it at the first file: never by
  // its path again.
  kwfolder::Folder holder;
  std::string name;
  CTqError turned;
  // The seed, made below holder at the first file and held as a root of its
  // own: every folder below it is reached from it through the folder
  // vocabulary (a link that stays inside the seed followed, one that leads
  // out refused).
  kwfolder::Folder seedRoot;
  std::set<std::string> cleared;  // binary-set folders emptied by this call

  // Makes the seed in the folder held and holds it (a run that copies
  // nothing makes none).
  CTqError HoldSeed() {
    if (turned.IsError()) return turned;
    kwfolder::Folder made;
    const CTqError error = holder.Child(name, kwfolder::kMake, made);
    if (error.IsError()) return error;
    // The seed as a root of its own: what is reached below it stays below it.
    return kwfolder::Folder::View(made.Fd(), made.Path()).Child("", kwfolder::kNone, seedRoot);
  }

  std::string Failed(const std::string& from, const std::string& to, const CTqError& error) {
    if (kwfolder::IsRefusal(error)) log.DebugLvl(kSeedTag, 0, "%s", error.AsString().c_str());
    log.DebugLvl(kSeedTag, 0, "Failed to copy [%s] to [%s]: %s", from.c_str(), to.c_str(),
                 error.AsString().c_str());
    return std::string("INFO:") + "Failure from copyDirectory";
  }
};

// Copies the reduced updates files of the binary set bsName, listed in the
// update location resolved (held as location, or the error of its reach), to
// <seed>/<bsName>/Updates/<osName>/. "" when done, else the run's answer.
std::string CopySetFiles(SeedRun& run, const CTqError& reached, const kwfolder::Folder& location,
                         const std::string& resolved, const std::string& bsName,
                         const std::string& osName, const std::list<std::string>& files) {
  EvDebug& log = run.log;
  const std::string& seed = run.seed;
  const std::string bsFolder = seed + "/" + bsName;
  if (!run.seedRoot) {
    const CTqError made = run.HoldSeed();
    if (made.IsError()) return run.Failed(resolved, seed, made);
  }
  // A binary set under several OS folders keeps the files of each.
  if (run.cleared.insert(bsName).second) {
    const CTqError removed = run.seedRoot.Remove(bsName);
    if (removed.IsError()) {
      log.DebugLvl(kSeedTag, 0, "Cannot empty the binary set folder [%s]: %s", bsFolder.c_str(),
                   removed.AsString().c_str());
      return "INFO:Cannot empty the binary set folder " + bsFolder;
    }
  }
  const std::string destinationBase = bsFolder + "/Updates/" + osName + "/";
  const std::string sourceBase = resolved + "/";
  log.DebugLvl(kSeedTag, 10, "Files will be copied from: %s", sourceBase.c_str());
  log.DebugLvl(kSeedTag, 10, "Files will be copied to: %s", destinationBase.c_str());
  for (const std::string& entry : files) {
    if (!IsSafeCacheRelativeName(entry)) {
      log.DebugLvl(kSeedTag, 0, "Skipping entry [%s]: not a path inside its location",
                   entry.c_str());
      continue;
    }
    const std::string target = destinationBase + entry;
    std::vector<std::string> folders = Components(entry);
    const std::string leaf = folders.back();
    folders.pop_back();
    std::string below = bsName + "/Updates/" + osName;
    for (const std::string& folder : folders) below += "/" + folder;
    kwfolder::Folder into;
    CTqError copied = run.seedRoot.Child(below, kwfolder::kMake, into);
    if (copied.IsSuccess()) copied = reached;
    if (copied.IsSuccess())
      copied = CopyEntryAt(location, entry, sourceBase + entry, into, leaf, target);
    if (copied.IsError()) return run.Failed(sourceBase + entry, target, copied);
  }
  return std::string();
}

// Seeds the binary sets of the UNIX OS folder osName (id) of the update
// cache, reached below the cache root the reader holds. "" when done, else
// the run's answer.
std::string SeedOsFolder(SeedRun& run, KWUpdateCache& cache, const std::string& updateCachePath,
                         const std::string& osName, int id) {
  static const std::vector<unsigned int> kPackageIds = {1002, 1003};
  EvDebug& log = run.log;
  const std::string location = updateCachePath + "/" + osName;
  log.DebugLvl(kSeedTag, 10, "Update cache location: %s", location.c_str());
  std::vector<UpdatePatches::BinarySet> sets;
  if (!cache.getBsNameListFromCache(location, id, sets)) {
    log.DebugLvl(kSeedTag, 0, "Failed to get binary set names for OS name %s, OSId %d",
                 osName.c_str(), id);
    return "INFO:Failed to compute Binaryset Name.";
  }
  log.DebugLvl(kSeedTag, 1, "Calculating seed updates for OS name %s, OSId %d", osName.c_str(), id);
  for (const UpdatePatches::BinarySet& set : sets) {
    const std::string bsName = set.getName();
    const int bsId = static_cast<int>(set.getId());
    log.DebugLvl(kSeedTag, 10, "Calculating seed updates for binarySet %s, bsId %d", bsName.c_str(),
                 bsId);
    if (!kwsafe::IsSafeName(bsName)) {
      log.DebugLvl(kSeedTag, 0, "Skipping binary set [%s]: not a folder name", bsName.c_str());
      continue;
    }
    std::string resolved, error;
    std::list<std::string> files;
    unsigned long long size = 0;
    // The location below the update cache the run holds, reached from it.
    ReducedPackBuilder builder;
    if (!builder.ComputeReducedUpdates(cache.CacheRoot(), location, id, kPackageIds, resolved,
                                       files, size, error, bsId)) {
      log.DebugLvl(kSeedTag, 0, "ComputeReducedUpdate returned error for binarySety [%s]",
                   bsName.c_str());
      return "INFO:" + error;
    }
    if (files.empty()) continue;
    // The files' location, below the cache root the reader holds (the OS
    // folder itself unless the list named another): reached once for the
    // set's files, never from their paths.
    kwfolder::Folder held;
    const CTqError reached =
        cache.ReachBelowCache(resolved == location ? osName : resolved, kwfolder::kNone, held);
    std::string failed = CopySetFiles(run, reached, held, resolved, bsName, osName, files);
    if (!failed.empty()) return failed;
  }
  return std::string();
}

// Removes the old seed from the folder the run holds it in. What stays of it
// (a mount below it is left) would mix with the new one: the computation
// stops there ("" when it goes on). Nothing there, or no folder to hold it
// (the seed's hold then fails its first file), is nothing to remove.
std::string RemoveOldSeed(SeedRun& run) {
  std::string removal;
  bool removed = false;
  if (run.turned.IsSuccess()) {
    removed = DeleteDirBelow(run.holder, run.seed, removal);
  } else {
    const int err = kwfolder::Errno(run.turned);
    if (kwfolder::IsRefusal(run.turned)) {
      removal = run.turned.AsString();
      run.log.DebugLvl(kSeedTag, 0, "%s", removal.c_str());
    }
    removed = err == ENOENT || err == ENOTDIR;
    errno = err;
  }
  if (removed) return std::string();
  const std::string why = removal.empty() ? std::strerror(errno) : removal;
  run.log.DebugLvl(kSeedTag, 0, "Cannot delete the existing seed folder [%s]: %s", run.seed.c_str(),
                   why.c_str());
  return "INFO:Cannot delete the existing seed folder " + run.seed;
}

// The OS folders to seed: every folder of the update cache the reader holds
// (osId 0), or the one of osId. "" when found, else the run's answer.
std::string OsFoldersToSeed(EvDebug& log, const KWUpdateCache& cache,
                            const std::string& updateCachePath, int osId,
                            std::list<std::string>& osNames) {
  if (osId == 0) {
    FolderNames(log, kSeedTag, cache, updateCachePath, osNames);
    return std::string();
  }
  const char* name = GetOSNameFromId(osId);
  if (name == nullptr) {
    log.DebugLvl(kSeedTag, 0, "No operating system is known for OS id %d", osId);
    return "INFO:Unknown OS id " + std::to_string(osId);
  }
  osNames.push_back(name);
  return std::string();
}

// How a rebuild reaches the folder the seed lies in (kParent | kMake, name
// receiving the seed's own) and the update cache (kNone): each reached once,
// where its path is given, and held from there on.
using SeedReach =
    std::function<CTqError(const std::string&, kwfolder::Flags, kwfolder::Folder&, std::string*)>;

// The rebuild of both forms of ComputeUnixSeedUpdates, its paths reached
// with reach.
std::string RebuildSeed(const SeedReach& reach, const std::string& updateCachePath,
                        const std::string& seedFolder, int osId) {
  static const char* const kTag = kSeedTag;
  SetOSTypesInfo();
  KWUpdateCache cache(0, false);
  EvDebug log;
  if (!log.isInitialized() && !log.initialize(0x719c66e9, 0, false, ""))
    return "INFO:Failed to initialize EvDebug object";

  std::string seed = kwsafe::NormalizeLexically(seedFolder);
  if (seed.empty() || seed == "/" || seed[0] != '/') {
    log.DebugLvl(kTag, 0, "Refusing seed folder [%s]", seedFolder.c_str());
    return "INFO:Invalid seed folder " + seedFolder;
  }
  log.DebugLvl(kTag, 1, "Deleting existing Seed Packages Directory %s", seed.c_str());
  // The folder the seed lies in, taken hold of once (made when missing) and
  // passed down; the old seed is removed from it, and the new one made in it
  // at its first file.
  SeedRun run{log, seed, kwfolder::Folder(), std::string(), CTqError(), kwfolder::Folder(), {}};
  run.turned = reach(seed, kwfolder::kParent | kwfolder::kMake, run.holder, &run.name);
  std::string failed = RemoveOldSeed(run);
  if (!failed.empty()) return failed;

  // The update cache, taken hold of once, here; its OS folders are listed
  // and read below it.
  kwfolder::Folder updateCache;
  const CTqError taken = reach(updateCachePath, kwfolder::kNone, updateCache, nullptr);
  cache.HoldCacheRoot(std::move(updateCache), taken);
  std::list<std::string> osNames;
  failed = OsFoldersToSeed(log, cache, updateCachePath, osId, osNames);
  if (!failed.empty()) return failed;
  for (const std::string& osName : osNames) {
    const int id = GetOSIdFromName(osName);
    if (!IsUnix(id)) continue;
    failed = SeedOsFolder(run, cache, updateCachePath, osName, id);
    if (!failed.empty()) return failed;
  }
  return std::string();
}

}  // namespace

std::string ComputeUnixSeedUpdates(std::string updateCachePath, std::string seedFolder, int osId) {
  // Both paths, named by the caller: each reached here, where it arrives,
  // once (from the configured root it lies below; below none, as named).
  return RebuildSeed(
      [](const std::string& path, kwfolder::Flags flags, kwfolder::Folder& out, std::string* name) {
        return kwhost::ReachFromOutside(path, flags, out, name);
      },
      updateCachePath, seedFolder, osId);
}

std::string ComputeUnixSeedUpdates(const kwfolder::Folder& cacheRoot, std::string updateCachePath,
                                   std::string seedFolder, int osId) {
  // Both paths below the software cache its caller holds: reached from it,
  // never from their names. A cache its caller found missing (not held)
  // holds nothing to remove and no update cache.
  return RebuildSeed(
      [&cacheRoot](const std::string& path, kwfolder::Flags flags, kwfolder::Folder& out,
                   std::string* name) {
        if (!cacheRoot.IsOpen()) return CTqError::FromErrno(ENOENT, path);
        return kwfolder::Reach(cacheRoot, path, flags, out, name);
      },
      updateCachePath, seedFolder, osId);
}
