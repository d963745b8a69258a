// Post-get clean-ups of the package, pack and updates download clients.

#include "nPatchDownload/CDownloadClients.h"

#include <dirent.h>  // IFTODT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/CacheFolder.h"
#include "nPatchDownload/CacheFolderWalk.h"
#include "platform/CTqFile.h"
#include "nPatchDownload/RetrievalPaths.h"
#include "platform/KwFd.h"
#include "platform/EvDebug.h"
#include "platform/KwSafePath.h"
#include "platform/KwTreeWalk.h"
#include "platform/KwThread.h"

namespace nPatchDownload {

// Paths kept back to back in blocks of kBlockBytes, each known by its block,
// where it starts and its length: a walk of many files asks the heap for a
// few large blocks, not one block a path, and a block once filled is never
// moved (a single buffer grown by doubling copied every path again at each
// growth, into pages not yet touched).
class MediaPaths {
 public:
  // Adds folder, "/" and name, with every "\\" turned to "/".
  void Add(const char* folder, const char* name) {
    const size_t folderSize = std::strlen(folder);
    const size_t size = folderSize + 1 + std::strlen(name);
    if (m_blocks.empty() || m_blocks.back().capacity() - m_blocks.back().size() < size) {
      m_blocks.emplace_back();
      m_blocks.back().reserve(std::max(size, kBlockBytes));
    }
    std::string& block = m_blocks.back();
    const size_t begin = block.size();
    block.append(folder, folderSize).append(1, '/').append(name, size - folderSize - 1);
    std::replace(block.begin() + static_cast<std::ptrdiff_t>(begin), block.end(), '\\', '/');
    m_spans.push_back({static_cast<uint32_t>(m_blocks.size() - 1), static_cast<uint32_t>(begin),
                       static_cast<uint32_t>(size)});
  }
  // Sorts the paths as std::string compares them and drops the repeats.
  void SortUnique() {
    std::sort(m_spans.begin(), m_spans.end(),
              [this](const Span& a, const Span& b) { return View(a) < View(b); });
    m_spans.erase(std::unique(m_spans.begin(), m_spans.end(),
                              [this](const Span& a, const Span& b) { return View(a) == View(b); }),
                  m_spans.end());
  }
  size_t Size() const { return m_spans.size(); }
  // The path at position k, valid until the next Add or Release.
  std::string_view At(size_t k) const { return View(m_spans[k]); }
  // Drops every path and gives the room back.
  void Release() {
    std::vector<std::string>().swap(m_blocks);
    std::vector<Span>().swap(m_spans);
  }

 private:
  static constexpr size_t kBlockBytes = 64 * 1024;
  // 12 bytes a path: a block holds far less than 4 GiB, a path is shorter.
  struct Span {
    uint32_t block;
    uint32_t begin;
    uint32_t size;
  };
  std::string_view View(const Span& span) const {
    return std::string_view(m_blocks[span.block]).substr(span.begin, span.size);
  }
  std::vector<std::string> m_blocks;
  std::vector<Span> m_spans;
};

namespace {

// The side's entry when it may be cleaned up: status 0 and a non-empty list
// of all the files it needs; null otherwise.
const tRetrievalEntry* CleanableEntry(const tRetrievalSide& side,
                                      const std::map<tRetrievalSide, tRetrievalEntry>& results,
                                      IPatchEvent& events, const char* tag) {
  auto it = results.find(side);
  if (it == results.end() || it->second.m_status != 0 || it->second.m_allFiles.empty()) {
    events.Debug(tag, "Side [%s:%d] did not complete or needs nothing, skipping the cleanup.",
                 side.version.formatted_str(4).c_str(), side.osId);
    return nullptr;
  }
  return &it->second;
}

// An entry of a folder: the name, and its kind as a listing gives it
// (DT_DIR, DT_LNK, DT_REG, ...), taken from the entry's own status.
struct ListedEntry {
  std::string name;
  unsigned char type;
};

// Whether a file or folder stands at path below the root the retrieval
// holds (held), a link at the name not followed. A path that names no entry
// of a folder has none; its folder is reached from held, never looked up by
// its name (one outside the root refused, with its line).
bool StandsBelowRoot(const kwfolder::Folder& held, const std::string& path, IPatchEvent& events,
                     const char* tag) {
  std::string folder, name;
  if (!SplitPath(path, folder, name)) return false;
  const CacheFolder parent(held, folder, false, events, tag);
  return parent.IsOpen() && parent.Get().Has(name);
}

// What stands at path below the root the retrieval holds (held), a link
// inside the root followed as a reach follows it: a regular file, a folder,
// or neither (nothing there, or it cannot be reached).
enum class Standing { kNone, kFile, kFolder };
Standing StandingBelowRoot(const kwfolder::Folder& held, const std::string& path) {
  kwfolder::Folder parent;
  std::string name;
  if (kwfolder::Reach(held, path, kwfolder::kParent, parent, &name).IsError())
    return Standing::kNone;
  kwio::KwFd file;
  struct stat st;
  if (parent.OpenFile(name, O_RDONLY | O_NONBLOCK, file).IsSuccess() &&
      ::fstat(file.get(), &st) == 0)
    return S_ISREG(st.st_mode)   ? Standing::kFile
           : S_ISDIR(st.st_mode) ? Standing::kFolder
                                 : Standing::kNone;
  kwfolder::Folder folder;
  return parent.Child(name, kwfolder::kNone, folder).IsSuccess() ? Standing::kFolder
                                                                 : Standing::kNone;
}

// Deletes a file of a clean-up (its folder reached below the cache root the
// retrieval holds) and logs (under tag) how that went.
void DeleteFileLogged(IPatchEvent& events, const char* tag, const kwfolder::Folder& held,
                      const std::string& path) {
  RemovalFailure failure;
  const int result = RemoveBelowCacheRoot(held, path, events, tag, false, &failure);
  if (result != 0)
    events.DebugLvl(tag, 1, "Failed to delete the file %s. ErrorCode [%d]", path.c_str(),
                    failure.systemError);
  else
    events.DebugLvl(tag, 2, "Successfully deleted the file %s", path.c_str());
}

// The entries of folder but "." and ".." with their kinds (links not
// followed; an entry gone meanwhile is left out). False when the folder
// cannot be listed or an entry not looked at.
bool ListFolder(const kwfolder::Folder& folder, std::vector<ListedEntry>& entries) {
  std::vector<std::string> names;
  if (folder.List(names).IsError()) return false;
  for (std::string& name : names) {
    struct stat st;
    const CTqError looked = folder.Look(name, st);
    if (looked.IsError()) {
      if (kwfolder::Errno(looked) == ENOENT) continue;
      return false;
    }
    entries.push_back(ListedEntry{std::move(name), static_cast<unsigned char>(IFTODT(st.st_mode))});
  }
  return true;
}

// A folder as a walk met it: its path, its identity and times taken before
// it was listed, when that was, and a digest of the entries the listing gave
// (names and kinds, in any order).
struct FolderSeen {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  struct timespec lookedAt {};
  uint64_t entries = 0;
  uint64_t digest = 0;
};

// One entry's share of a folder's digest: its name and kind.
uint64_t EntryDigest(const char* name, unsigned char type) {
  uint64_t h = 1469598103934665603ull ^ type;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != 0; ++c)
    h = (h ^ *c) * 1099511628211ull;
  return h * 0x9E3779B97F4A7C15ull + (h >> 29);
}

uint64_t EntriesDigest(const std::vector<ListedEntry>& entries) {
  uint64_t sum = 0;
  for (const ListedEntry& entry : entries) sum += EntryDigest(entry.name.c_str(), entry.type);
  return sum;
}

// The walk of folder (path names it) as WalkOpenFolder walks it, each
// folder walked recorded in seen as the walk met it.
CTqError WalkRecorded(const kwfolder::Folder& folder, const std::string& path, void* context,
                      CTqWalkCallback callback, std::vector<FolderSeen>& seen) {
  // The records of the folders the walk is in, from folder down.
  std::vector<size_t> records;
  struct stat st;
  if (::fstat(folder.Fd(), &st) != 0) return CTqError::FromErrno(errno, path);
  seen.push_back(FolderSeen{path, st.st_dev, st.st_ino, st.st_mtim, st.st_ctim});
  ::clock_gettime(CLOCK_REALTIME, &seen.back().lookedAt);
  records.push_back(seen.size() - 1);
  const auto record = [&](const kwtree::Entry& e) {
    records.resize(e.level + 1);
    FolderSeen& in = seen[records.back()];
    ++in.entries;
    in.digest += EntryDigest(e.name, static_cast<unsigned char>(IFTODT(e.st.st_mode)));
    if (!S_ISDIR(e.st.st_mode)) return;
    seen.push_back(FolderSeen{e.path, e.st.st_dev, e.st.st_ino, e.st.st_mtim, e.st.st_ctim});
    ::clock_gettime(CLOCK_REALTIME, &seen.back().lookedAt);
    records.push_back(seen.size() - 1);
  };
  return WalkOpenFolder(folder, path, -1, context, callback, record);
}

// Removes the empty folders below folder (path names it), each from the
// walk's handle of the folder that holds it, and reports whether folder
// ended up empty. Links are not followed. ok
// turns false when a folder could not be opened or listed, an empty one not
// removed, or the walk ended early. A folder kwtree::kMaxPathWalkDepth levels
// below fd is not entered (ok turns false, with its line), so neither it nor
// the folders that hold it are removed. An entry that cannot be looked at
// counts as a file.
bool EmptyAfterRemovingEmptyFolders(const kwfolder::Folder& folder, const std::string& path,
                                    bool& ok, IPatchEvent& events, const char* tag) {
  // Whether each folder the walk is in, from folder down, is empty so far.
  std::vector<bool> empty{true};
  kwtree::Visitor visitor;
  visitor.levelLimit = kwtree::kMaxPathWalkDepth;
  visitor.kindsFromListing = true;  // any entry but a folder keeps its folder
  visitor.enter = [&](const kwtree::Entry& e) {
    empty.resize(e.level + 1);
    if (!S_ISDIR(e.st.st_mode)) {
      empty.back() = false;
      return kwtree::Next::kGoOn;
    }
    empty.push_back(true);
    return kwtree::Next::kGoOn;
  };
  visitor.leave = [&](const kwtree::Entry& e) {
    const bool folderEmpty = empty[e.level + 1];
    empty.resize(e.level + 1);
    if (folderEmpty && e.folder.Remove(e.name, kwfolder::kEmptyFolderOnly).IsError()) ok = false;
    if (e.folder.Has(e.name)) empty.back() = false;
    return kwtree::Next::kGoOn;
  };
  visitor.failed = [&](const kwtree::Entry& e, int) {
    empty.resize(e.level + 1);
    if (e.failure == kwtree::Failure::kLook) {
      empty.back() = false;
      return kwtree::Next::kGoOn;
    }
    if (e.failure == kwtree::Failure::kTooDeep)
      events.Debug(tag, "%s", kwtree::TooDeepLine(e.path).c_str());
    ok = false;
    if (e.folder.Has(e.name)) empty.back() = false;
    return kwtree::Next::kGoOn;
  };
  if (kwtree::Walk(folder, path, visitor).IsError()) {
    ok = false;
    return false;
  }
  return empty.front();
}

// Removes the empty folders below folder, and folder itself when it ends up
// empty (from its parent, reached below held, the root the retrieval
// holds). The walk passes over the links it meets. False when a folder
// could not be read or an empty one not removed.
bool RemoveEmptyFolders(const kwfolder::Folder& held, const CacheFolder& folder,
                        IPatchEvent& events, const char* tag) {
  if (!folder.IsOpen()) return false;
  bool ok = true;
  const bool empty = EmptyAfterRemovingEmptyFolders(folder.Get(), folder.Path(), ok, events, tag);
  if (!empty) return ok;
  const std::string& path = folder.Path();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  const CacheFolder parent(held, path.substr(0, slash), false, events, tag);
  if (!parent.IsOpen() ||
      parent.Get().Remove(path.substr(slash + 1), kwfolder::kEmptyFolderOnly).IsError())
    ok = false;
  return ok;
}

// The media files below a walk's root as getMediaFiles finds them (with its
// line for each), in the order found.
// A walk run ahead of its clean-up writes no line: with holdLines it keeps
// each line's folder and name, to be written when the clean-up takes the walk.
struct MediaFilesFound {
  EvDebug log{nullptr};
  MediaPaths paths;
  bool ahead = false;
  bool holdLines = false;
  std::vector<std::pair<std::string, std::string>> lines;
};

CTqError CollectMediaFile(const char* folder, const char* name, bool isFolder, void* context) {
  if (isFolder) return CTqError();
  MediaFilesFound& found = *static_cast<MediaFilesFound*>(context);
  if (!found.ahead)
    found.log.DebugLvl("getMediaFiles", 8, "Found media file [%s/%s]", folder, name);
  else if (KwThread::StopRequested())
    return CTqError::FromErrno(ECANCELED, folder);
  else if (found.holdLines)
    found.lines.emplace_back(folder, name);
  if (std::strstr(folder, "LooseUpdates") != nullptr) return CTqError();
  found.paths.Add(folder, name);
  return CTqError();
}

// The media folder, "/" and the relative path, with every "\" turned to "/",
// made at its size.
std::string MediaFilePath(const std::string& media, std::string_view relative) {
  std::string path;
  path.reserve(media.size() + 1 + relative.size());
  path.append(media).append(1, '/').append(relative);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Whether path a sorts before path b with every "\\" of either read as "/",
// byte by byte as std::string compares.
bool SlashedLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    const unsigned char x = a[k] == '\\' ? '/' : static_cast<unsigned char>(a[k]);
    const unsigned char y = b[k] == '\\' ? '/' : static_cast<unsigned char>(b[k]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The positions of the listed files in the order of their relative paths
// with "\\" read as "/": 4 bytes a file where a list of their media paths
// would hold each path again.
std::vector<uint32_t> PositionsByMediaPath(const std::vector<tListedFile>& files) {
  std::vector<uint32_t> order(files.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<uint32_t>(k);
  std::sort(order.begin(), order.end(), [&files](uint32_t a, uint32_t b) {
    return SlashedLess(files[a].viewRelativePath(), files[b].viewRelativePath());
  });
  return order;
}

// The walk's paths (sorted, without repeats, every "\\" already "/") that
// the side does not need, in their order (copied: a walk run ahead serves
// every side of its folder). The side needs the media path (MediaFilePath) of
// each listed file and, for a Windows side, the media's package description.
// order is PositionsByMediaPath(files).
std::vector<std::string> MediaFilesNotNeeded(const MediaPaths& walked, const std::string& media,
                                             const std::vector<tListedFile>& files,
                                             const std::vector<uint32_t>& order,
                                             bool keepWinPackages) {
  const std::string prefix = MediaFilePath(media, "");
  auto next = order.begin();
  std::vector<std::string> candidates;
  for (size_t k = 0; k < walked.Size(); ++k) {
    const std::string_view path = walked.At(k);
    // The paths below the media folder come one after the other, in the
    // order of what follows the folder: one pass over the listed files.
    if (path.compare(0, prefix.size(), prefix) == 0) {
      const std::string_view below = path.substr(prefix.size());
      while (next != order.end() && SlashedLess(files[*next].viewRelativePath(), below)) ++next;
      if (next != order.end() && !SlashedLess(below, files[*next].viewRelativePath())) continue;
      if (keepWinPackages && below == "WinPackages.xml") continue;
    }
    candidates.emplace_back(path);
  }
  return candidates;
}

// The media paths of the listed files, as a set. Taken in the order of
// their media paths (order, PositionsByMediaPath(files)), each goes in at
// the set's end without a search down the tree.
std::set<std::string> MediaPathsOf(const std::vector<tListedFile>& files,
                                   const std::vector<uint32_t>& order, const std::string& media) {
  std::set<std::string> paths;
  for (const uint32_t k : order)
    paths.emplace_hint(paths.end(), MediaFilePath(media, files[k].viewRelativePath()));
  return paths;
}

std::set<std::string> MediaPathsOf(const std::vector<tListedFile>& files,
                                   const std::string& media) {
  return MediaPathsOf(files, PositionsByMediaPath(files), media);
}

// The paths move into the set, and the vector gives its room back.
std::set<std::string> MoveToSet(std::vector<std::string>& sorted) {
  std::set<std::string> set(std::make_move_iterator(sorted.begin()),
                            std::make_move_iterator(sorted.end()));
  std::vector<std::string>().swap(sorted);
  return set;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A folder changed less than this long before the walk looked at it may have
// been changed again within the same tick of the file system's clock, which
// leaves its times as they were: such a folder is listed again.
constexpr time_t kSameTickSeconds = 2;

bool ChangedJustBefore(const FolderSeen& seen) {
  return seen.mtime.tv_sec >= seen.lookedAt.tv_sec - kSameTickSeconds;
}

// Whether the folder relative (below folder; "." for folder itself) lists
// the same entries as when it was seen.
bool ListsAsSeen(const kwfolder::Folder& folder, const std::string& relative,
                 const FolderSeen& seen) {
  kwfolder::Folder sub;
  if (folder.Child(relative == "." ? std::string() : relative, kwfolder::kNone, sub).IsError())
    return false;
  std::vector<ListedEntry> entries;
  return ListFolder(sub, entries) && entries.size() == seen.entries &&
         EntriesDigest(entries) == seen.digest;
}

// Whether every folder a walk met below folders.front() is still the one it
// listed: the same folder with the same times, and, for one changed just
// before it was seen, the same entries. A folder added since shows in the
// times of its parent.
bool StillAsSeen(const CacheFolder& folder, const std::vector<FolderSeen>& folders) {
  if (!folder.IsOpen() || folders.empty() || folders.front().path != folder.Path()) return false;
  const std::string& top = folder.Path();
  const size_t skip = top.back() == '/' ? top.size() : top.size() + 1;
  // The folders from the top down to the parent of the folder looked at: the
  // walk lists a folder before what it holds, so each is looked at from its
  // parent's handle, reached once.
  std::vector<std::pair<std::string, kwfolder::Folder>> held;
  auto holderOf = [&](const std::string& parent) -> const kwfolder::Folder* {
    while (!held.empty() && parent != held.back().first &&
           parent.compare(0, held.back().first.size() + 1, held.back().first + "/") != 0)
      held.pop_back();
    for (;;) {
      const std::string at = held.empty() ? std::string() : held.back().first;
      const kwfolder::Folder& from = held.empty() ? folder.Get() : held.back().second;
      if (at == parent) return &from;
      const size_t begin = at.empty() ? 0 : at.size() + 1;
      const size_t end = parent.find('/', begin);
      kwfolder::Folder next;
      if (from.Child(parent.substr(begin, end - begin), kwfolder::kNone, next).IsError())
        return nullptr;
      held.emplace_back(parent.substr(0, end), std::move(next));
    }
  };
  for (const FolderSeen& seen : folders) {
    const std::string relative = seen.path.size() > top.size() ? seen.path.substr(skip) : ".";
    struct stat st;
    if (relative == ".") {
      if (::fstat(folder.Get().Fd(), &st) != 0) return false;
    } else {
      const size_t slash = relative.rfind('/');
      const kwfolder::Folder* holder =
          holderOf(slash == std::string::npos ? std::string() : relative.substr(0, slash));
      if (holder == nullptr || holder->Look(relative.substr(slash + 1), st).IsError()) return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_dev != seen.dev || st.st_ino != seen.ino ||
        !SameTime(st.st_mtim, seen.mtime) || !SameTime(st.st_ctim, seen.ctime))
      return false;
    if (ChangedJustBefore(seen) && !ListsAsSeen(folder.Get(), relative, seen)) return false;
  }
  return true;
}

bool NothingFetched(const std::map<tRetrievalSide, tRetrievalEntry>& results) {
  for (const auto& item : results)
    if (item.second.PendingCount() != 0 || item.second.m_retrievedCount != 0) return false;
  return true;
}

class LooseUpdatesDelete {
 public:
  std::set<std::string> pathsToDelete;
  std::unordered_set<std::string> knownUpdates;
  std::set<int> packageIds;
};

CTqError InvalidInput(const char* tag, const char* folder, const char* name) {
  EvDebug log(nullptr);
  log.Debug(tag, "At lease one input param [%s], [%s] or context is empty.",
            folder ? folder : "NULL", name ? name : "NULL");
  return FXErrorUtil::ErrorHResult(FXCodeLocation(__FILE__, tag, __LINE__),
                                   static_cast<long long>(0x80000008),
                                   "Invalid input param detected.");
}

}  // namespace

// The walk of a media clean-up's folder, run beside the check. The clean-up
// takes its result only when nothing was fetched and every folder walked is
// still as the walk saw it; else it walks the folder itself.
struct EarlyMediaListing {
  // The root as the retrieval holds it (it outlives the walk: the client
  // joins the walker before it goes).
  const kwfolder::Folder* heldRoot = nullptr;
  std::string path;  // the folder, named as the clean-up names it
  MediaFilesFound found;
  std::vector<FolderSeen> folders;
  bool complete = false;  // read only after the walker has been joined
  KwThread walker;

  static void* Run(void* argument) {
    EarlyMediaListing& self = *static_cast<EarlyMediaListing*>(argument);
    // The folder is reached as the clean-up reaches it; a failure is the
    // clean-up's to meet and say.
    kwfolder::Folder folder;
    const CTqError reached = kwfolder::Reach(*self.heldRoot, self.path, kwfolder::kNone, folder);
    if (reached.IsError()) return nullptr;
    const CTqError err =
        WalkRecorded(folder, self.path, &self.found, CollectMediaFile, self.folders);
    folder.Close();
    if (err.IsError()) return nullptr;
    self.found.paths.SortUnique();
    self.complete = true;
    return nullptr;
  }
};

CPackagesDownloadClient::~CPackagesDownloadClient() {
  for (auto& item : m_earlyListings) item.second->walker.terminateThread();
}

void CPackagesDownloadClient::StartCleanupListing(const tRetrievalSide& side) {
  const bool isUnix = CPatchInstallCommon::IsUnix(static_cast<unsigned int>(side.osId));
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(side.osId, false);
  std::string root = LocalFolder(isUnix ? 5 : 2, osName);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // A root not there yet has no media to list: the clean-up finds so itself.
  const kwfolder::Folder* held = Root().Held();
  if (held == nullptr || root.empty() || m_earlyListings.count(root) != 0) return;
  auto listing = std::make_shared<EarlyMediaListing>();
  listing->heldRoot = held;
  listing->path = root;
  listing->found.ahead = true;
  listing->found.holdLines = listing->found.log.GetDebugLevel() >= 8;
  if (listing->walker.createThread(&EarlyMediaListing::Run, listing.get()) < 0) return;
  m_earlyListings[root] = std::move(listing);
}

void CPackagesDownloadClient::WaitForCleanupListings() {
  for (auto& item : m_earlyListings) item.second->walker.joinThread();
}

const MediaPaths* CPackagesDownloadClient::TakeEarlyListing(
    const CacheFolder& folder, const std::map<tRetrievalSide, tRetrievalEntry>& results) {
  auto found = m_earlyListings.find(folder.Path());
  if (found == m_earlyListings.end()) return nullptr;
  EarlyMediaListing& listing = *found->second;
  if (!listing.walker.joinThread() || !listing.complete) return nullptr;
  MediaFilesFound& walked = listing.found;
  if (walked.log.GetDebugLevel() >= 8 && !walked.holdLines) return nullptr;
  if (!NothingFetched(results) || !StillAsSeen(folder, listing.folders)) return nullptr;
  for (const auto& line : walked.lines)
    walked.log.DebugLvl("getMediaFiles", 8, "Found media file [%s/%s]", line.first.c_str(),
                        line.second.c_str());
  return &walked.paths;
}

CTqError getMediaFiles(const char* folder, const char* name, bool isFolder, void* context) {
  if (isFolder) return CTqError();
  if (folder == nullptr || name == nullptr || context == nullptr)
    return InvalidInput("getMediaFiles", folder, name);
  EvDebug log(nullptr);
  log.DebugLvl("getMediaFiles", 8, "Found media file [%s/%s]", folder, name);
  const std::string parent = folder;
  if (parent.find("LooseUpdates") != std::string::npos) return CTqError();
  static_cast<std::set<std::string>*>(context)->insert(SlashPath(parent + "/" + name));
  return CTqError();
}

int CPackagesDownloadClient::RunPostGetFileOperations(
    tRetrievalSide side, std::map<tRetrievalSide, tRetrievalEntry>& results) {
  const char* tag = "RunPostGetFileOperations";
  const tRetrievalEntry* entry = CleanableEntry(side, results, *m_events, tag);
  if (entry == nullptr) {
    KeepFailedWindowsMedia(side, results, tag);
    return 0;
  }
  const bool isUnix = CPatchInstallCommon::IsUnix(static_cast<unsigned int>(side.osId));
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(side.osId, false);
  const FullVersion empty(_SPVersion(0));
  const std::string root = LocalFolder(isUnix ? 5 : 2, osName);
  const std::string media = LocalFolder(2, osName);
  if (root.empty() || media.empty()) {
    m_events->Debug(tag, "Failed to get DVD root");
    return 0;
  }
  // The walk's paths sorted and without repeats, as a set would hold them. It
  // starts at the side's folder reached below the cache root without
  // following a link.
  MediaFilesFound onDisk;
  const CacheFolder rootFolder = ReachCacheFolder(root, false, tag);
  const MediaPaths* walked = TakeEarlyListing(rootFolder, results);
  if (walked == nullptr) {
    CTqError err = WalkCacheFolder(rootFolder, -1, &onDisk, CollectMediaFile, *m_events, tag);
    if (err.IsError()) {
      m_events->Debug(tag, "Cannot walk through [%s] with return [%d], continuing.", root.c_str(),
                      err.GetErrorCode());
      return 0;
    }
    onDisk.paths.SortUnique();
    walked = &onDisk.paths;
  }
  // A Windows media's file list never names the package description it was
  // computed from (a seed file); without it the media could not be read again (push,
  // sync, the next download), so it is always kept.
  const std::vector<uint32_t> order = PositionsByMediaPath(entry->m_allFiles);
  std::vector<std::string> candidates =
      MediaFilesNotNeeded(*walked, media, entry->m_allFiles, order, !isUnix);
  // The walk's paths are not read again: a walk of its own gives its room
  // back before the sets below are made.
  walked = nullptr;
  onDisk.paths.Release();
  m_events->Debug(tag, "Number of media files to delete [%zu] for OS [%s]", candidates.size(),
                  osName.c_str());
  if (!isUnix) {
    std::set<std::string> keep = MediaPathsOf(entry->m_allFiles, order, media);
    keep.insert(MediaFilePath(media, "WinPackages.xml"));
    std::set<std::string> remove = MoveToSet(candidates);
    m_dataManager->SetWinMediaFilesToDel(keep, remove);
    return 0;
  }
  // Below the root the retrieval holds; a root not there holds no media
  // (nor its folder, said as a folder not cleaned).
  const kwfolder::Folder* held = Root().Held();
  for (const std::string& path : candidates) {
    if (held == nullptr || !StandsBelowRoot(*held, path, *m_events, tag)) continue;
    DeleteFileLogged(*m_events, tag, *held, path);
  }
  if (held == nullptr || !RemoveEmptyFolders(*held, rootFolder, *m_events, tag))
    m_events->Debug(tag, "Failed to delete empty folders recursively from [%s]", root.c_str());
  return 0;
}

void CPackagesDownloadClient::KeepFailedWindowsMedia(
    const tRetrievalSide& side, const std::map<tRetrievalSide, tRetrievalEntry>& results,
    const char* tag) {
  // The Windows sides share one media folder: what a failed side needs must
  // not become a deletion candidate of a sibling that succeeded. Its list is
  // kept; a failed side without a list keeps everything the folder holds.
  if (CPatchInstallCommon::IsUnix(static_cast<unsigned int>(side.osId))) return;
  auto found = results.find(side);
  if (found == results.end() || found->second.m_status == 0) return;
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(side.osId, false);
  const std::string media = LocalFolder(2, osName);
  if (media.empty()) return;
  std::set<std::string> keep = MediaPathsOf(found->second.m_allFiles, media);
  if (keep.empty()) {
    const CacheFolder mediaFolder = ReachCacheFolder(media, false, tag);
    CTqError err = WalkCacheFolder(mediaFolder, -1, &keep, getMediaFiles, *m_events, tag);
    if (err.IsError())
      m_events->Debug(tag, "Cannot walk through [%s] with return [%d], continuing.", media.c_str(),
                      err.GetErrorCode());
  }
  m_events->Debug(tag, "Side [%s:%d] failed, keeping its [%zu] media files",
                  side.version.formatted_str(4).c_str(), side.osId, keep.size());
  std::set<std::string> none;
  m_dataManager->SetWinMediaFilesToDel(keep, none);
}

int CCumulativePackDownloadClient::RunPostGetFileOperations(
    tRetrievalSide side, std::map<tRetrievalSide, tRetrievalEntry>& results) {
  const char* tag = "RunPostGetFileOperations";
  if (CleanableEntry(side, results, *m_events, tag) == nullptr) return 0;
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(side.osId, false);
  const std::string root = LocalFolder(6, osName);
  if (root.empty()) {
    m_events->Debug(tag, "Failed to get Loose Updates root for Version [%s]",
                    side.version.formatted_str(4).c_str());
    return 0;
  }
  // The CU folders are found in, and removed from, the folder reached below
  // the cache root.
  const CacheFolder packs = ReachCacheFolder(root, false, tag);
  std::set<unsigned int> numbers;
  CTqError err =
      WalkCacheFolder(packs, 0, &numbers, CPatchInstallCommon::matchCUFolders, *m_events, tag);
  if (err.IsError()) {
    m_events->Debug(tag, "Cannot walk through [%s] with return [%d], continuing.", root.c_str(),
                    err.GetErrorCode());
    return 0;
  }
  if (numbers.empty()) {
    m_events->DebugLvl(tag, 2, "No CU folders found, skipping the cleanup.");
    return 0;
  }
  int result = 0;
  const unsigned int own = static_cast<unsigned int>(side.version.Get(8));
  for (unsigned int number : numbers) {
    if (number == own) continue;
    const std::string name = "CU" + std::to_string(number);
    const std::string folder = packs.Child(name);
    result = packs.Remove(name);
    if (result == 0)
      m_events->DebugLvl(tag, 2, "Successfully deleted CU folder [%s]", folder.c_str());
    else
      m_events->Debug(tag, "Cannot delete folder [%s]", folder.c_str());
  }
  return result;
}

CTqError getLooseUpdatesToDelete(const char* folder, const char* name, bool isFolder,
                                 void* context) {
  const char* tag = "getLooseUpdatesToDelete";
  if (folder == nullptr || name == nullptr || context == nullptr)
    return InvalidInput(tag, folder, name);
  EvDebug log(nullptr);
  log.DebugLvl(tag, 8, "Walking thourgh folder [%s\\%s]", folder, name);
  if (!isFolder) return CTqError();
  const std::string entry = name;
  if (entry.find("PreRelease") != std::string::npos) return CTqError();
  LooseUpdatesDelete& ctx = *static_cast<LooseUpdatesDelete*>(context);
  if (ctx.knownUpdates.count(entry) == 0) {
    ctx.pathsToDelete.insert(std::string(folder) + "/" + entry + "/");
    return CTqError();
  }
  const std::string updateFolder = SlashPath(std::string(folder) + "/" + entry);
  std::vector<std::pair<int, std::string>> mapped;
  CPatchDebug events;
  if (!ReadInstallMapFiles(updateFolder, &events, tag, mapped)) return CTqError();
  std::set<std::string> foreign;
  std::set<std::string> own;
  for (const auto& file : mapped) {
    std::string path;
    if (!JoinRelativePath(updateFolder, file.second, path)) {
      log.Debug(tag, "Skipping file [%s] of update [%s]: its path leaves the update folder",
                file.second.c_str(), updateFolder.c_str());
      continue;
    }
    const bool isForeign = !ctx.packageIds.empty() && ctx.packageIds.count(file.first) == 0;
    (isForeign ? foreign : own).insert(path);
  }
  for (const std::string& path : foreign)
    if (own.count(path) == 0) ctx.pathsToDelete.insert(path);
  return CTqError();
}

int CUpdatesDownloadClient::RunPostGetFileOperations(
    tRetrievalSide side, std::map<tRetrievalSide, tRetrievalEntry>& results) {
  const char* tag = "RunPostGetFileOperations";
  const tRetrievalEntry* entry = CleanableEntry(side, results, *m_events, tag);
  if (entry == nullptr) return 0;
  const std::string osName = CPatchInstallCommon::GetUpdateOSNameFromID(side.osId, false);
  const std::string root = LocalFolder(3, osName);
  if (root.empty()) {
    m_events->Debug(tag, "Failed to get Hotfixes root");
    return 0;
  }
  LooseUpdatesDelete context;
  context.packageIds = side.packageIds;
  for (const tListedFile& update : entry->m_allFiles)
    context.knownUpdates.insert(CutLastExtension(update.getName()));
  // Walked from the folder reached below the cache root; each path found is
  // removed from its folder reached the same way.
  const CacheFolder hotfixes = ReachCacheFolder(root, false, tag);
  CTqError err =
      hotfixes.IsOpen() || hotfixes.Missing()
          ? WalkCacheFolder(hotfixes, 0, &context, getLooseUpdatesToDelete, *m_events, tag)
          : CTqError::FromErrno(ELOOP, root);
  if (err.IsError())
    m_events->Debug(tag, "Cannot walk through [%s] with return [%d], continuing.", root.c_str(),
                    err.GetErrorCode());
  else
    m_events->Debug(tag, "number of updates files to delete [%zu] for OS [%s]",
                    context.pathsToDelete.size(), osName.c_str());
  // Each looked at and removed below the root the retrieval holds (a root
  // not there holds none of them).
  const kwfolder::Folder* held = Root().Held();
  for (const std::string& path : context.pathsToDelete) {
    const Standing standing = held != nullptr ? StandingBelowRoot(*held, path) : Standing::kNone;
    if (standing == Standing::kFile) {
      DeleteFileLogged(*m_events, tag, *held, path);
    } else if (standing == Standing::kFolder) {
      RemovalFailure failure;
      const int del = RemoveBelowCacheRoot(*held, path, *m_events, tag, true, &failure);
      if (del != 0)
        m_events->DebugLvl(tag, 1, "Failed to delete folder [%s] with error [%d:%s]", path.c_str(),
                           del, failure.error.AsString().c_str());
      else
        m_events->DebugLvl(tag, 2, "Successfully deleted the folder %s", path.c_str());
    }
  }
  return 0;
}

}  // namespace nPatchDownload
