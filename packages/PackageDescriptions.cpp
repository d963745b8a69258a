// Package descriptions of an install media and the process-wide parse cache.
#include "packages/KWPackageCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/KwFileUtils.h"
#include "common/KwOSTypes.h"
#include "common/KwStringUtils.h"
#include "platform/KwFd.h"
#include "platform/KwHost.h"
#include "platform/KwSafePath.h"
#include "platform/XMLEncoder.h"

// ---------------------------------------------------------------------------
// The parse cache. Constructed at load, destroyed at unload.

KwCriticalSection g_CriticalSectionPackageCache;
std::map<std::string, ParseCacheEntry<UpdatePatches::PackageDetails> > g_packageList;
std::map<std::string, ParseCacheEntry<std::shared_ptr<const UpdatePatches::BinaryInfo> > >
    g_binaryInfoList;

bool DescriptionFileId::operator==(const DescriptionFileId& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modifiedSec == other.modifiedSec && modifiedNsec == other.modifiedNsec &&
         changedSec == other.changedSec && changedNsec == other.changedNsec;
}

namespace {

DescriptionFileId FileIdOf(const struct stat& st) {
  DescriptionFileId id;
  id.device = static_cast<unsigned long long>(st.st_dev);
  id.inode = static_cast<unsigned long long>(st.st_ino);
  id.size = static_cast<long long>(st.st_size);
  id.modifiedSec = static_cast<long long>(st.st_mtim.tv_sec);
  id.modifiedNsec = static_cast<long long>(st.st_mtim.tv_nsec);
  id.changedSec = static_cast<long long>(st.st_ctim.tv_sec);
  id.changedNsec = static_cast<long long>(st.st_ctim.tv_nsec);
  return id;
}

// A description file as a read finds it: the entry name (one or more
// components) of folder, the folder its owner holds, and the path that names
// it in lines and in the parse cache's key. It is opened in folder (a link
// that stays inside the folder's root followed, one leading out refused),
// never at shown.
struct DescriptionAt {
  const kwfolder::Folder& folder;
  std::string name;
  std::string shown;
};

// The file of at opened to read (a pipe never holds the reader); the
// folder's error when it cannot be, its text naming the file as shown.
CTqError OpenDescription(const DescriptionAt& at, kwio::KwFd& fd) {
  CTqError error = at.folder.OpenFile(at.name, O_RDONLY | O_NONBLOCK, fd);
  if (error.IsSuccess() || kwfolder::IsRefusal(error) || kwfolder::IsLinkLoop(error)) return error;
  const int err = kwfolder::Errno(error);
  return err != 0 ? CTqError::FromErrno(err, at.shown) : error;
}

// The status of the file of at as a read finds it: looked at in its folder,
// and a link there opened as a read follows it (inside the folder's root);
// false when nothing stands there or a link leads nowhere a read may go.
bool LookAtDescription(const DescriptionAt& at, struct stat& st) {
  if (at.folder.Look(at.name, st).IsError()) return false;
  if (!S_ISLNK(st.st_mode)) return true;
  kwio::KwFd fd;
  return OpenDescription(at, fd).IsSuccess() && ::fstat(fd.get(), &st) == 0;
}

// Whether something stands at the file of at as a read finds it (a file or
// a folder; a link as what it leads to inside the root).
bool DescriptionPresent(const DescriptionAt& at) {
  struct stat st;
  return LookAtDescription(at, st);
}

// Whether the entry of key was decoded from the file now at at. The entry
// of a file that is gone is dropped. The caller holds
// g_CriticalSectionPackageCache.
template <typename Message>
bool EntryIsCurrent(std::map<std::string, ParseCacheEntry<Message> >& entries,
                    const std::string& key, const DescriptionAt& at) {
  typename std::map<std::string, ParseCacheEntry<Message> >::iterator it = entries.find(key);
  if (it == entries.end()) return false;
  struct stat st;
  if (!LookAtDescription(at, st)) {
    entries.erase(it);
    return false;
  }
  return FileIdOf(st) == it->second.file;
}

// A file written again with the very text its entry was decoded from (a
// description fetched again that did not change) keeps the entry, which takes
// the file's new identity; true then. The texts are the same only when their
// sizes and SHA-256 digests are: a text made to match a weaker hash of the
// former one is decoded anew. The caller holds g_CriticalSectionPackageCache.
template <typename Message>
bool KeepEntryOfSameText(std::map<std::string, ParseCacheEntry<Message> >& entries,
                         const std::string& key, const DescriptionFileId& id,
                         const DescriptionTextId& text) {
  typename std::map<std::string, ParseCacheEntry<Message> >::iterator it = entries.find(key);
  if (it == entries.end() || !it->second.text.SameText(text)) return false;
  it->second.file = id;
  return true;
}

// EntryIsCurrent and KeepEntryOfSameText on the parse cache's list of kind.
// The caller holds g_CriticalSectionPackageCache.
bool CachedEntryIsCurrent(UA_XML_FILETYPES kind, const std::string& key, const DescriptionAt& at) {
  return kind == UA_XML_BINARYINFO ? EntryIsCurrent(g_binaryInfoList, key, at)
                                   : EntryIsCurrent(g_packageList, key, at);
}
bool KeepCachedEntryOfSameText(UA_XML_FILETYPES kind, const std::string& key,
                               const DescriptionFileId& id, const DescriptionTextId& text) {
  return kind == UA_XML_BINARYINFO ? KeepEntryOfSameText(g_binaryInfoList, key, id, text)
                                   : KeepEntryOfSameText(g_packageList, key, id, text);
}
// Whether the parse cache holds an entry of key (current or not). The caller
// holds g_CriticalSectionPackageCache.
bool CacheHoldsEntry(UA_XML_FILETYPES kind, const std::string& key) {
  return kind == UA_XML_BINARYINFO ? g_binaryInfoList.count(key) != 0
                                   : g_packageList.count(key) != 0;
}

const char* YesNo(bool value) {
  return value ? "YES" : "NO";
}
const char* TrueFalse(bool value) {
  return value ? "true" : "false";
}

// The platform entries of a UNIX description, null when the list is absent.
CNObjectList* PlatformEntries(const UpdatePatches::PackageDetails& details) {
  UpdatePatches::ProcInfoList* list = details.getProcInfoList();
  if (list == nullptr || !list->isSetPlatforms()) return nullptr;
  return list->getPlatforms();
}

bool IdInList(int id, const std::list<int>& ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

const char kXmlDetailsTag[] = "[getXMLDetails]";

// The block in which a description file is read for the compare with the text
// decoded before (TextIdOfFile).
constexpr size_t kTextBlock = 64 * 1024;

// The size and SHA-256 digest of a description's text as the parse cache
// compares it (line ends dropped, up to the first zero byte): the same
// whether the text is at hand whole or comes from the file a block at a time
// (TextIdOfFile).
class TextDigest {
 public:
  void Add(const char* p, size_t n) {
    m_size += n;
    m_sha.Add(p, n);
  }
  // Adds the text of [p, end) with its line ends ('\n', '\r') dropped.
  void AddDroppingLineEnds(const char* p, const char* end) {
    while (p < end) {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
      const char* line = nl != nullptr ? static_cast<const char*>(nl) : end;
      const void* cr = std::memchr(p, '\r', static_cast<size_t>(line - p));
      const char* stop = cr != nullptr ? static_cast<const char*>(cr) : line;
      Add(p, static_cast<size_t>(stop - p));
      p = stop < end ? stop + 1 : end;
    }
  }
  // The text's identity; not known when no digest could be made.
  DescriptionTextId Finish() {
    DescriptionTextId id;
    id.size = m_size;
    id.known = m_sha.Finish(id.digest);
    return id;
  }

 private:
  kwsha::Sha256 m_sha;
  size_t m_size = 0;
};

// Reads a whole description file into text (up to its first zero byte), and
// into id the file as it was before its text was read (a file changed while
// it is read is then seen as changed by the next read); false (logged when
// log is given, the file named as shown) when it cannot be opened, sought or
// read, is larger than a description can be, or its end is not reached. The
// file is opened in its folder (OpenDescription). The text is read straight
// into its string: no second copy of a large file is made.
bool ReadDescriptionText(const DescriptionAt& at, EvDebug* log, long long job, std::string& text,
                         DescriptionFileId& id) {
  const char* const file = at.shown.c_str();
  kwio::KwFd fd;
  CTqError error = OpenDescription(at, fd);
  if (error.IsError()) {
    if (log)
      log->DebugLvl(kXmlDetailsTag, 0, job, "Failed to open file [%s] with error [%d: %s]", file,
                    error.GetErrorCode(), error.AsString().c_str());
    return false;
  }
  // An identity that cannot be taken stays all zero: it matches no file, so
  // the entry is decoded again on the next read.
  struct stat st;
  id = ::fstat(fd.get(), &st) == 0 ? FileIdOf(st) : DescriptionFileId();
  const long long size64 = static_cast<long long>(::lseek(fd.get(), 0, SEEK_END));
  if (size64 < 0) {
    error = CTqError::FromErrno(errno, at.shown);
    if (log)
      log->DebugLvl(kXmlDetailsTag, 0, job, "Failed to seek file [%s] with error [%d: %s]", file,
                    error.GetErrorCode(), error.AsString().c_str());
    return false;
  }
  const unsigned int size32 = static_cast<unsigned int>(size64);
  if (log)
    log->DebugLvl(kXmlDetailsTag, 2, job, "Current file [%s] size is [%lld] [%u]", file, size64,
                  size32);
  // A description is never near this size; refuse before allocating.
  if (static_cast<unsigned long long>(size64) > kXmlMaxFileBytes) {
    if (log)
      log->DebugLvl(kXmlDetailsTag, 0, job,
                    "File [%s] of [%lld] bytes is larger than a description can be [%zu].", file,
                    size64, kXmlMaxFileBytes);
    return false;
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
    error = CTqError::FromErrno(errno, at.shown);
    if (log)
      log->DebugLvl(kXmlDetailsTag, 0, job, "Failed to rewind file [%s] with error [%d: %s]", file,
                    error.GetErrorCode(), error.AsString().c_str());
    return false;
  }
  try {
    text.resize(size32);
  } catch (const std::bad_alloc&) {
    if (log)
      log->DebugLvl(kXmlDetailsTag, 0, job, "Failed to allocate memory for reading XML file.");
    return false;
  }
  // One read of the whole size, as the file was measured.
  ssize_t n;
  do {
    n = ::read(fd.get(), size32 != 0 ? &text[0] : nullptr, size32);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error = CTqError::FromErrno(errno, at.shown);
    if (log)
      log->DebugLvl(kXmlDetailsTag, 0, job, "Failed to read file [%s] with error [%d: %s]", file,
                    error.GetErrorCode(), error.AsString().c_str());
    return false;
  }
  const size_t bytesRead = static_cast<size_t>(n);
  if (log)
    log->DebugLvl(kXmlDetailsTag, 2, job,
                  "Successfully read [%u] bytes from file [%s], file length is [%u]",
                  static_cast<unsigned int>(bytesRead), file, size32);
  // The text ends at the end of what was read or at its first zero byte.
  const void* zero = bytesRead != 0 ? std::memchr(text.data(), '\0', bytesRead) : nullptr;
  text.resize(zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - text.data())
                              : bytesRead);
  const long long position = static_cast<long long>(::lseek(fd.get(), 0, SEEK_CUR));
  if (position != size64) {
    if (log)
      log->DebugLvl(kXmlDetailsTag, 0, job, "Error: should already reach the end of file [%s]",
                    file);
    return false;
  }
  return true;
}

// Readies the decoder and the message classes of the descriptions; false
// (logged when log is given) when the decoder cannot start.
bool PrepareDecoder(EvDebug* log, long long job) {
  if (XMLDecoder::initialize() != 0) {
    if (log) log->DebugLvl(kXmlDetailsTag, 0, job, "Failed to initialize XMLDecoder");
    return false;
  }
  UpdatePatches::RegisterSubsystem();
  return true;
}

// Stores a decoded message in the parse cache map under key. The caller
// holds g_CriticalSectionPackageCache.
template <typename Message>
void StoreEntry(std::map<std::string, ParseCacheEntry<Message> >& entries, const std::string& key,
                const DescriptionFileId& id, const DescriptionTextId& text, Message&& message) {
  ParseCacheEntry<Message>& entry = entries[key];
  entry.file = id;
  entry.text = text;
  entry.message = std::move(message);
}

// Decodes the text of a description file of the kind and stores the message
// in the parse cache under key; 0, or the decoder's code (the caller logs
// it). The caller holds g_CriticalSectionPackageCache, unless lockToStore
// asks for the lock to be taken once the text is decoded.
int DecodeAndStore(const std::string& key, UA_XML_FILETYPES kind, const std::string& text,
                   const DescriptionFileId& id, const DescriptionTextId& textId, bool lockToStore) {
  if (kind == UA_XML_BINARYINFO) {
    std::shared_ptr<UpdatePatches::BinaryInfo> message =
        std::make_shared<UpdatePatches::BinaryInfo>();
    const int decoded = XMLDecoder::unSerializeFile(*message, text);
    if (decoded != 0) return decoded;
    std::shared_ptr<const UpdatePatches::BinaryInfo> shared = std::move(message);
    KwCriticalSectionLock lock(lockToStore ? &g_CriticalSectionPackageCache : nullptr);
    StoreEntry(g_binaryInfoList, key, id, textId, std::move(shared));
    return 0;
  }
  UpdatePatches::PackageDetails message;
  const int decoded = XMLDecoder::unSerializeFile(message, text);
  if (decoded != 0) return decoded;
  KwCriticalSectionLock lock(lockToStore ? &g_CriticalSectionPackageCache : nullptr);
  StoreEntry(g_packageList, key, id, textId, std::move(message));
  return 0;
}

// Decodes the text of a description file of the kind and stores the message
// in the parse cache under key; false (logged) when it does not decode. The
// caller holds g_CriticalSectionPackageCache.
bool DecodeIntoParseCache(const std::string& key, UA_XML_FILETYPES kind, const std::string& text,
                          const DescriptionFileId& id, const DescriptionTextId& textId,
                          const std::string& file, EvDebug& log, long long job) {
  if (DecodeAndStore(key, kind, text, id, textId, false) != 0) {
    log.DebugLvl(kXmlDetailsTag, 0, job, "Failed to unserialize string [%s]", text.c_str());
    log.DebugLvl(kXmlDetailsTag, 0, job, "Description file [%s] does not decode: %s", file.c_str(),
                 XMLDecoder::lastErrorText().c_str());
    return false;
  }
  return true;
}

// Moves the bytes of [from, stop) but every c down to out; returns the new end.
char* CopyDropping(char* out, const char* from, const char* stop, char c) {
  while (from < stop) {
    const void* hit = std::memchr(from, c, static_cast<size_t>(stop - from));
    const char* runEnd = hit != nullptr ? static_cast<const char*>(hit) : stop;
    std::memmove(out, from, static_cast<size_t>(runEnd - from));
    out += runEnd - from;
    from = runEnd < stop ? runEnd + 1 : stop;
  }
  return out;
}

// Drops every line end ('\n', '\r') of text in place: the runs between them
// are found with memchr and moved down whole, so a description of many lines
// is not walked a byte at a time.
void DropLineEnds(std::string& text) {
  if (text.empty()) return;
  char* const begin = &text[0];
  const char* const end = begin + text.size();
  char* out = begin;
  const char* from = begin;
  while (from < end) {
    const void* hit = std::memchr(from, '\n', static_cast<size_t>(end - from));
    const char* line = hit != nullptr ? static_cast<const char*>(hit) : end;
    out = CopyDropping(out, from, line, '\r');
    from = line < end ? line + 1 : end;
  }
  text.resize(static_cast<size_t>(out - begin));
}

// A description's text as the parse cache keeps it: read whole
// (ReadDescriptionText), its line ends dropped, and its size and digest;
// false (logged when log is given) when it cannot be read.
bool ReadNormalisedText(const DescriptionAt& at, EvDebug* log, long long job, std::string& text,
                        DescriptionFileId& id, DescriptionTextId& textId) {
  if (!ReadDescriptionText(at, log, job, text, id)) return false;
  DropLineEnds(text);
  TextDigest digest;
  digest.Add(text.data(), text.size());
  textId = digest.Finish();
  return true;
}

// The size and digest of a description's text as ReadNormalisedText gives
// them, from the file read a block at a time: a file fetched again is compared
// with the text decoded before without holding its whole text. fileSize is
// the file's size; false when the file cannot be opened or read whole, is
// larger than a description can be, changes size while it is read, or no
// digest can be made (the caller then reads it the usual way, which says why).
bool TextIdOfFile(const DescriptionAt& at, DescriptionFileId& id, long long& fileSize,
                  DescriptionTextId& textId) {
  kwio::KwFd fd;
  struct stat st;
  if (OpenDescription(at, fd).IsError() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  if (static_cast<unsigned long long>(st.st_size) > kXmlMaxFileBytes) return false;
  id = FileIdOf(st);
  // Left uninitialised: each read fills what it returns.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kTextBlock]);
  if (!buffer) return false;
  TextDigest digest;
  bool ended = false;  // a zero byte ends the text; the file is still read to its end
  long long total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.get(), kTextBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += n;
    if (ended) continue;
    const char* p = buffer.get();
    const void* zero = std::memchr(p, '\0', static_cast<size_t>(n));
    const char* stop = zero != nullptr ? static_cast<const char*>(zero) : p + n;
    digest.AddDroppingLineEnds(p, stop);
    ended = zero != nullptr;
  }
  if (total != static_cast<long long>(st.st_size)) return false;
  fileSize = total;
  textId = digest.Finish();
  return textId.known;
}

// The package description a media location names: "WinPackages.xml" or
// "pkg.xml" in it (location without its trailing separator).
std::string PackageFileIn(const std::string& location, bool isWindows) {
  std::string file = location + "/" + (isWindows ? "WinPackages.xml" : "pkg.xml");
  UnixPath(file);
  return file;
}

// The binary-set file of a package folder (with its trailing "/"): in the
// platform folder below it when there is one.
std::string BinaryInfoFileIn(const std::string& packageFolder, const std::string& platform) {
  return packageFolder + (platform.empty() ? std::string() : platform + "/") + "BinaryInfo.xml";
}

// ---------------------------------------------------------------------------
// Reading ahead. The keys of the description files being read ahead; a read
// of such a file waits until it is done (WaitWhileReadAhead).

std::mutex g_aheadLock;
std::condition_variable g_aheadDone;
std::set<std::string> g_aheadKeys;

void WaitWhileReadAhead(const std::string& key) {
  std::unique_lock<std::mutex> lock(g_aheadLock);
  g_aheadDone.wait(lock, [&key] { return g_aheadKeys.count(key) == 0; });
}

// True when key was not being read ahead and now is.
bool ClaimReadAhead(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_aheadLock);
  return g_aheadKeys.insert(key).second;
}

void EndReadAhead(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(g_aheadLock);
    g_aheadKeys.erase(key);
  }
  g_aheadDone.notify_all();
}

// A reader that takes the entry a read finds or stores (getXMLDetails): its
// log and job, and take, which takes the entry of the key into the reader
// (called in the cache's lock section that found the entry); false when it
// cannot.
struct EntryReader {
  EvDebug& log;
  long long job;
  std::function<bool()> take;
};

// The steps of a read of the description file at (key its parse-cache key,
// made from the path that names it) into the parse cache, shared by getXMLDetails (reader given)
// and the reading ahead (reader null). The entry is taken when it was decoded from the file now
// there, or, for a file written again, from the same text: a file the cache holds an entry of is
// first compared with that text a block at a time (with the lines of a whole read); a file not
// found the same so is read whole and compared again. Any other text is decoded and stored. A
// reader's lines are written as a read writes them, and its decoding, storing and taking are one
// lock section (a clear of the cache in between would fail a good read); reading ahead writes no
// line and decodes outside the cache's lock. False (logged for a reader) when the file cannot be
// read or does not decode, or the entry cannot be taken.
bool ReadIntoParseCache(const DescriptionAt& at, const std::string& key, UA_XML_FILETYPES kind,
                        const EntryReader* reader) {
  const std::string& file = at.shown;
  EvDebug* const log = reader != nullptr ? &reader->log : nullptr;
  const long long job = reader != nullptr ? reader->job : 0;
  auto take = [reader] { return reader == nullptr || reader->take(); };
  auto gotExisting = [&] {
    if (log) log->DebugLvl(kXmlDetailsTag, 2, job, "Got existing XML details by [%s]", key.c_str());
  };
  bool held = false;
  {
    // The entry is handed out only while the file is the one it came from.
    KwCriticalSectionLock lock(&g_CriticalSectionPackageCache);
    const bool current = CachedEntryIsCurrent(kind, key, at);
    if (current && take()) {
      gotExisting();
      return true;
    }
    held = CacheHoldsEntry(kind, key);
  }
  std::string text;
  DescriptionFileId id;
  DescriptionTextId textId;
  if (held) {
    // A file written again (a description fetched again) is first compared
    // with the text decoded before, a block at a time; the lines are those of
    // a whole read.
    long long fileSize = 0;
    if (TextIdOfFile(at, id, fileSize, textId)) {
      KwCriticalSectionLock lock(&g_CriticalSectionPackageCache);
      if (KeepCachedEntryOfSameText(kind, key, id, textId) && take()) {
        if (log) {
          const unsigned int size32 = static_cast<unsigned int>(fileSize);
          log->DebugLvl(kXmlDetailsTag, 2, job, "Current file [%s] size is [%lld] [%u]",
                        file.c_str(), fileSize, size32);
          log->DebugLvl(kXmlDetailsTag, 2, job,
                        "Successfully read [%u] bytes from file [%s], file length is [%u]", size32,
                        file.c_str(), size32);
        }
        gotExisting();
        return true;
      }
    }
  }
  // Read the whole file outside the lock.
  if (!ReadNormalisedText(at, log, job, text, id, textId)) return false;
  {
    KwCriticalSectionLock lock(&g_CriticalSectionPackageCache);
    const bool same = KeepCachedEntryOfSameText(kind, key, id, textId);
    if (same && take()) {
      gotExisting();
      return true;
    }
  }
  if (!PrepareDecoder(log, job)) return false;
  if (reader == nullptr) return DecodeAndStore(key, kind, text, id, textId, true) == 0;
  // One lock section from the decoding through the lookup of what was
  // stored: a clear of the cache in between would fail a good read.
  KwCriticalSectionLock lock(&g_CriticalSectionPackageCache);
  if (!DecodeIntoParseCache(key, kind, text, id, textId, file, *log, job)) return false;
  if (!take()) {
    log->DebugLvl(kXmlDetailsTag, 0, job,
                  "Failed to get unserialized XML details with file name [%s], xml type [%d]",
                  key.c_str(), static_cast<int>(kind));
    return false;
  }
  return true;
}

// The parse cache's part of getXMLDetails for one file, without a log line:
// nothing is done when the entry is current or the text is the one decoded
// before, and nothing is stored when the file cannot be read or does not
// decode. The text is decoded outside the cache's lock.
void ReadOneAhead(const DescriptionAt& at, const std::string& key, UA_XML_FILETYPES kind) {
  if (!DescriptionPresent(at)) return;
  ReadIntoParseCache(at, key, kind, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading ahead

DescriptionsReadAhead::DescriptionsReadAhead(kwfolder::Folder media, const std::string& packageName,
                                             std::vector<File> files)
    : m_media(std::move(media)), m_packageName(packageName), m_files(std::move(files)) {
  m_thread = std::thread([this] {
    // Without the package description the read that needs these files
    // takes others: nothing is read then.
    const bool present = DescriptionPresent(DescriptionAt{m_media, m_packageName, std::string()});
    for (const File& f : m_files) {
      if (present) ReadOneAhead(DescriptionAt{m_media, f.name, f.shown}, f.key, f.kind);
      EndReadAhead(f.key);
    }
  });
}

DescriptionsReadAhead::~DescriptionsReadAhead() {
  if (m_thread.joinable()) m_thread.join();
}

std::unique_ptr<DescriptionsReadAhead> KWPackageCache::ReadDescriptionsAhead(
    const kwfolder::Folder& media, const std::string& mediaName, int osId) {
  const bool isUnix = IsUnix(osId);
  std::string platform;
  if (isUnix) {
    SetOSTypesInfo();
    const char* osName = GetOSNameFromId(osId);
    if (osName == nullptr || osName[0] == '\0' || !kwsafe::IsSafeName(osName)) return nullptr;
    platform = osName;
  }
  std::string location = mediaName;
  StripTrailingBackslash(location);
  const std::string packageFile = PackageFileIn(location, !isUnix);
  const std::string::size_type slash = packageFile.rfind('/');
  if (slash == std::string::npos) return nullptr;
  const std::string packageName = isUnix ? "pkg.xml" : "WinPackages.xml";
  const std::string binaryInfo = BinaryInfoFileIn(packageFile.substr(0, slash) + "/", platform);
  const DescriptionsReadAhead::File candidates[] = {
      {packageName, packageFile, ToLowerCase(packageFile.c_str()),
       isUnix ? UA_XML_UNIXPACKAGES : UA_XML_WINPACKAGES},
      {BinaryInfoFileIn(std::string(), platform), binaryInfo, ToLowerCase(binaryInfo.c_str()),
       UA_XML_BINARYINFO}};
  // The reading holds the media folder itself, a handle of its own, for
  // its length.
  kwfolder::Folder own;
  if (media.Child(std::string(), kwfolder::kNone, own).IsError()) return nullptr;
  std::vector<DescriptionsReadAhead::File> files;
  for (const DescriptionsReadAhead::File& f : candidates) {
    // A file another reading ahead has taken is left to it.
    if (ClaimReadAhead(f.key)) files.push_back(f);
  }
  if (files.empty()) return nullptr;
  try {
    return std::unique_ptr<DescriptionsReadAhead>(
        new DescriptionsReadAhead(std::move(own), packageName, files));
  } catch (const std::exception&) {
    // No thread: the files are read when they are needed.
    for (const DescriptionsReadAhead::File& f : files) EndReadAhead(f.key);
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Construction and settings

namespace {

// A root the object is given by its path, as it takes hold of it: without
// trailing separators, "/" for none.
std::string RootNamed(std::string root) {
  while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  return root.empty() ? "/" : root;
}

}  // namespace

KWPackageCache::KWPackageCache(bool cacheFlag) {
  m_tempFolder[0] = '\0';
  init(false);
  m_cacheFlag = cacheFlag;
}

KWPackageCache::KWPackageCache(std::string basePath, bool cacheFlag, unsigned long long jobId,
                               bool useTempFolder) {
  m_tempFolder[0] = '\0';
  SetParams(basePath, jobId, useTempFolder);
  m_cacheFlag = cacheFlag;
}

KWPackageCache::KWPackageCache(const kwfolder::Folder& home, std::string basePath, bool cacheFlag,
                               unsigned long long jobId, bool useTempFolder) {
  m_tempFolder[0] = '\0';
  init(useTempFolder);
  m_basePath = basePath;
  m_jobId = jobId;
  // The home as its creator holds it: a handle of its own, never its name.
  m_baseError = home.IsOpen() ? home.Child(std::string(), kwfolder::kNone, m_base)
                              : CTqError::FromErrno(ENOENT, basePath);
  m_cacheFlag = cacheFlag;
}

KWPackageCache::~KWPackageCache() {}

void KWPackageCache::SetParams(std::string basePath, unsigned long long jobId, bool useTempFolder) {
  init(useTempFolder);
  m_basePath = basePath;
  m_jobId = jobId;
  // The install home, as the creator names it: taken hold of here, once.
  // The lists of an object without the temp-folder flag live below it: it
  // is made then when missing.
  m_baseError = kwhost::HoldRootFromOutside(
      RootNamed(basePath), useTempFolder ? kwfolder::kNone : kwfolder::kMake, m_base);
}

void KWPackageCache::init(bool useTempFolder) {
  m_basePath.clear();
  m_base.Close();
  m_baseError = CTqError();
  m_packageFolder.clear();
  m_procName.clear();
  m_oemId.clear();
  m_jobId = 0;
  m_useTempFolder = useTempFolder;
  if (useTempFolder) {
    // The host's private temporary folder (0700), never a folder that every
    // user may write.
    memset(m_tempFolder, 0, sizeof(m_tempFolder));
    SetTempPath(kwsafe::TempRoot());
  }
}

int KWPackageCache::getTempFolder(char* buffer, int size) {
  if (buffer == nullptr) return 1;
  memcpy(buffer, "/tmp", 5);
  return 1;
}

void KWPackageCache::SetTempPath(std::string path) {
  size_t n = std::min(path.size(), sizeof(m_tempFolder) - 1);
  memcpy(m_tempFolder, path.data(), n);
  m_tempFolder[n] = '\0';
  // The temp folder arrives here, as its caller names it: taken hold of
  // here, once (made with its parents when missing), and held until the
  // next; the list folder is reached below it, never at its path again.
  m_temp.Close();
  m_tempError = kwhost::HoldRootFromOutside(RootNamed(m_tempFolder), kwfolder::kMake, m_temp);
}

void KWPackageCache::setProcName(std::string name) {
  m_procName = name;
}

std::string KWPackageCache::getErrMsg() {
  return m_errMsg;
}

void KWPackageCache::setDvdLocation(std::string path, bool isWindows) {
  kwfolder::Folder& folder = isWindows ? m_winDvdFolder : m_unixDvdFolder;
  (isWindows ? m_winDvdLocation : m_unixDvdLocation) = path;
  folder.Close();
  // The location arrives here, as its caller names it: the folder it names
  // is taken hold of once, here, and the reads of the family's descriptions
  // (and of the media's other files) work in that folder, never at the
  // path again. A location that cannot be reached holds nothing: its
  // description is not found there.
  StripTrailingBackslash(path);
  const std::string candidate = PackageFileIn(path, isWindows);
  kwhost::HoldRootFromOutside(candidate.substr(0, candidate.rfind('/') + 1), kwfolder::kNone,
                              folder);
}

const char* KWPackageCache::getDvdLocation(bool isWindows) {
  return isWindows ? m_winDvdLocation.c_str() : m_unixDvdLocation.c_str();
}

bool KWPackageCache::platformFolderIsSafe() const {
  return m_procName.empty() || kwsafe::IsSafeName(m_procName);
}

// ---------------------------------------------------------------------------
// Reading descriptions

bool KWPackageCache::ReadWinPackageDetails() {
  return ReadPackageDetails(0);
}

bool KWPackageCache::ReadUnixPackageDetails(int osId) {
  return ReadPackageDetails(osId >= 1 ? osId : -1);
}

bool KWPackageCache::ReadPackageDetails(int osId) {
  const bool isWindows = (osId == 0);
  std::string& location = isWindows ? m_winDvdLocation : m_unixDvdLocation;
  StripTrailingBackslash(location);
  // The media folder held since the location was set (setDvdLocation), or
  // as an earlier read of it held it: the package description and the
  // binary-set file beside it are read in that folder. None held (the
  // location could not be reached): the description is not found there.
  kwfolder::Folder media;
  const kwfolder::Folder& held = getDvdFolder(isWindows);
  if (held.IsOpen()) held.Child(std::string(), kwfolder::kNone, media);
  return ReadPackageDetails(media, location, osId);
}

bool KWPackageCache::ReadPackageDetails(const kwfolder::Folder& media, const std::string& mediaName,
                                        int osId) {
  static const char kTag[] = "[ReadPackageDetails]";
  const long long job = static_cast<long long>(m_jobId);
  const bool isWindows = (osId == 0);

  if (IsUnix(osId)) {
    SetOSTypesInfo();
    const char* osName = GetOSNameFromId(osId);
    if (osName != nullptr && osName[0] != '\0')
      m_procName = osName;
    else
      m_log.DebugLvl(kTag, 1, job,
                     "No operating-system name for OS id [%d]; platform folder [%s] kept", osId,
                     m_procName.c_str());
  }

  const std::string fileName = isWindows ? "WinPackages.xml" : "pkg.xml";
  std::string& location = isWindows ? m_winDvdLocation : m_unixDvdLocation;
  location = mediaName;
  StripTrailingBackslash(location);
  // The media folder stays held for the reads of the media's other files.
  kwfolder::Folder own;
  if (media.IsOpen()) media.Child(std::string(), kwfolder::kNone, own);
  (isWindows ? m_winDvdFolder : m_unixDvdFolder) = std::move(own);

  const std::string candidate = PackageFileIn(location, isWindows);
  m_log.DebugLvl(kTag, 2, job, "Checking if Packages.xml file [%s] exists", candidate.c_str());

  // The description in the media folder is read there; the one of the
  // install home, below the home the object holds.
  const bool inMedia = DescriptionPresent(DescriptionAt{media, fileName, candidate});
  std::string chosen;
  // The install home's "Base" folder, reached below the home held: both of
  // its files are read in it.
  kwfolder::Folder base;
  if (inMedia) {
    chosen = candidate;
  } else {
    m_log.DebugLvl(kTag, 1, job, "Packages.xml file [%s] does not exists", candidate.c_str());
    chosen = m_basePath + "/" + "Base" + "/" + fileName;
    if (m_base.IsOpen()) m_base.Child("Base", kwfolder::kNone, base);
  }

  m_log.DebugLvl(kTag, 1, job, "Packages.xml location %s", chosen.c_str());
  std::string::size_type slash = chosen.rfind('/');
  if (slash != std::string::npos) m_packageFolder = chosen.substr(0, slash) + "/";

  bool result = getXMLDetails(inMedia ? media : base, fileName, chosen, false, isWindows);
  if (osId < 0 || !result) {
    m_log.DebugLvl(kTag, 1, job,
                   "Get XML details returns [%s], osId [%d] and file path [%s], isWindows [%s]",
                   TrueFalse(result), osId, chosen.c_str(), TrueFalse(isWindows));
    return result;
  }
  return getXMLDetails(inMedia ? media : base, std::string(), m_packageFolder, true, isWindows);
}

bool KWPackageCache::descriptionFile(const std::string& path, bool isBinaryInfo,
                                     std::string& file) {
  file = path;
  if (!isBinaryInfo) return true;
  // The platform folder may come from a description: it must be one folder
  // below the package folder.
  if (!platformFolderIsSafe()) {
    m_log.DebugLvl(kXmlDetailsTag, 0, static_cast<long long>(m_jobId),
                   "Platform folder name [%s] is not a safe folder name.", m_procName.c_str());
    return false;
  }
  file = BinaryInfoFileIn(path, m_procName);
  return true;
}

bool KWPackageCache::getXMLDetails(const std::string& path, bool isBinaryInfo, bool isWindows) {
  // The folder the path names (the package folder itself for the binary-set
  // file, else the one that holds the file), taken hold of here, once for
  // this read; the file is read in it. One that cannot be reached holds
  // nothing: the file is not present there.
  const std::string::size_type slash = path.rfind('/');
  std::string folder =
      isBinaryInfo ? path : path.substr(0, slash == std::string::npos ? 0 : slash + 1);
  if (folder.empty()) folder = ".";
  kwfolder::Folder held;
  kwhost::HoldRootFromOutside(folder, kwfolder::kNone, held);
  const std::string name =
      isBinaryInfo ? std::string() : (slash == std::string::npos ? path : path.substr(slash + 1));
  return getXMLDetails(held, name, path, isBinaryInfo, isWindows);
}

bool KWPackageCache::getXMLDetails(const kwfolder::Folder& folder, const std::string& relative,
                                   const std::string& path, bool isBinaryInfo, bool isWindows) {
  const long long job = static_cast<long long>(m_jobId);
  UA_XML_FILETYPES kind =
      isBinaryInfo ? UA_XML_BINARYINFO : (isWindows ? UA_XML_WINPACKAGES : UA_XML_UNIXPACKAGES);
  std::string file;
  if (!descriptionFile(path, isBinaryInfo, file)) return false;
  const DescriptionAt at{
      folder,
      isBinaryInfo ? BinaryInfoFileIn(relative.empty() ? relative : relative + "/", m_procName)
                   : relative,
      file};
  if (!DescriptionPresent(at)) {
    m_log.DebugLvl(kXmlDetailsTag, 0, job, "File [%s] is not present.", file.c_str());
    return false;
  }
  m_log.DebugLvl(kXmlDetailsTag, 1, job,
                 "Get XML details from [%s] with input: [%s] isBinaryXML [%s]", file.c_str(),
                 path.c_str(), YesNo(isBinaryInfo));

  const std::string key = ToLowerCase(file.c_str());
  // A reading ahead of this file ends first; its entry is then found below.
  WaitWhileReadAhead(key);
  const EntryReader reader{
      m_log, job, [this, &key, kind] { return getUnserializedXMLDetails(key.c_str(), kind); }};
  return ReadIntoParseCache(at, key, kind, &reader);
}

bool KWPackageCache::getUnserializedXMLDetails(const char* key, UA_XML_FILETYPES kind) {
  if (key == nullptr) return false;
  KwCriticalSectionLock lock(&g_CriticalSectionPackageCache);
  if (kind == UA_XML_BINARYINFO) {
    std::map<std::string,
             ParseCacheEntry<std::shared_ptr<const UpdatePatches::BinaryInfo> > >::const_iterator
        it = g_binaryInfoList.find(key);
    if (it == g_binaryInfoList.end()) return false;
    m_binaryInfo = it->second.message;
    return true;
  }
  std::map<std::string, ParseCacheEntry<UpdatePatches::PackageDetails> >::const_iterator it =
      g_packageList.find(key);
  if (it == g_packageList.end()) return false;
  if (kind == UA_XML_WINPACKAGES)
    m_winPackageDetails = it->second.message;
  else
    m_unixPackageDetails = it->second.message;
  return true;
}

bool KWPackageCache::clearCachedXML(bool packages, bool binaryInfo) {
  static const char kTag[] = "[clearCachedXML]";
  if (!packages && !binaryInfo) return true;
  KwCriticalSectionLock lock(&g_CriticalSectionPackageCache);
  if (packages) {
    m_log.DebugLvl(kTag, 2, static_cast<long long>(m_jobId), "Clearing the package XML cache");
    g_packageList.clear();
  }
  if (binaryInfo) {
    m_log.DebugLvl(kTag, 2, static_cast<long long>(m_jobId), "Clearing the package XML cache");
    g_binaryInfoList.clear();
  }
  return true;
}

bool KWPackageCache::isNewLineInFile(char c) {
  return c == '\n' || c == '\r';
}

// ---------------------------------------------------------------------------
// Binary-set queries on the UNIX description

unsigned long long KWPackageCache::getBSIdFromUnixOSName(std::string osName) {
  std::string platformName;
  return getBSInfoFromUnixOSName(osName, platformName);
}

unsigned long long KWPackageCache::getBSInfoFromUnixOSName(std::string osName,
                                                           std::string& platformName) {
  static const char kTag[] = "[getBSInfoFromUnixOSName]";
  const long long job = static_cast<long long>(m_jobId);
  if (!ReadUnixPackageDetails(0)) {
    m_log.DebugLvl(kTag, 0, job, "Failed to read Unix Package Details.Exiting.");
    return std::numeric_limits<unsigned long long>::max();
  }
  unsigned long long result = 0;
  CNObjectList* platforms = PlatformEntries(m_unixPackageDetails);
  if (platforms != nullptr) {
    for (size_t i = 0; i < platforms->size(); ++i) {
      UpdatePatches::ProcInfo* platform = platforms->at<UpdatePatches::ProcInfo>(i);
      if (platform == nullptr || !platform->isSetBinarySets()) continue;
      CNObjectList* sets = platform->getBinarySets();
      for (size_t j = 0; j < sets->size(); ++j) {
        UpdatePatches::BSInfoV11* set = sets->at<UpdatePatches::BSInfoV11>(j);
        if (set == nullptr) continue;
        if (strcasecmp(set->getName().c_str(), osName.c_str()) == 0) {
          result = static_cast<unsigned long long>(set->getId());
          platformName = platform->getName();
          m_procName = platform->getName();
          break;
        }
      }
    }
  }
  m_log.DebugLvl(kTag, 1, job, "Found BS ID [%lu] for [%s]", static_cast<unsigned long>(result),
                 osName.c_str());
  return result;
}

bool KWPackageCache::getOSNamesUnderBSIDLst(std::list<int> ids, std::list<std::string>& names,
                                            bool quiet) {
  static const char kTag[] = "KWPackageCache::getOSNamesUnderBSIDLst";
  const long long job = static_cast<long long>(m_jobId);
  if (!ReadUnixPackageDetails(0)) {
    if (!quiet) m_log.DebugLvl(kTag, 0, job, "Failed to read Unix Package Details.");
    return false;
  }
  CNObjectList* platforms = PlatformEntries(m_unixPackageDetails);
  if (platforms == nullptr) return true;
  for (size_t i = 0; i < platforms->size(); ++i) {
    UpdatePatches::ProcInfo* platform = platforms->at<UpdatePatches::ProcInfo>(i);
    if (platform == nullptr) continue;
    if (!IdInList(static_cast<int>(platform->getId()), ids)) continue;
    std::string name = platform->getName();
    m_log.DebugLvl(kTag, 1, job, "OsName from UnixPackageXML <%s>", name.c_str());
    names.push_back(name);
  }
  return true;
}

bool KWPackageCache::getBSNamesUnderBSIDLst(std::list<int> ids, std::list<std::string>& names) {
  static const char kTag[] = "KWPackageCache::getBSNamesUnderBSIDLst";
  const long long job = static_cast<long long>(m_jobId);
  if (!ReadUnixPackageDetails(0)) {
    m_log.DebugLvl(kTag, 0, job, "Failed to read Unix Package Details.Exiting.");
    return false;
  }
  CNObjectList* platforms = PlatformEntries(m_unixPackageDetails);
  if (platforms == nullptr) return true;
  for (size_t i = 0; i < platforms->size(); ++i) {
    UpdatePatches::ProcInfo* platform = platforms->at<UpdatePatches::ProcInfo>(i);
    if (platform == nullptr || !IdInList(static_cast<int>(platform->getId()), ids)) continue;
    if (!platform->isSetBinarySets()) continue;
    CNObjectList* sets = platform->getBinarySets();
    for (size_t j = 0; j < sets->size(); ++j) {
      UpdatePatches::BSInfoV11* set = sets->at<UpdatePatches::BSInfoV11>(j);
      if (set == nullptr) continue;
      std::string name = set->getName();
      m_log.DebugLvl(kTag, 1, job, "OsName from UnixPackageXML <%s>", name.c_str());
      names.push_back(name);
    }
  }
  return true;
}

bool KWPackageCache::getValidBSIDLst(std::list<int> ids, std::list<int>& valid) {
  static const char kTag[] = "getValidBSIDLst";
  CNObjectList* platforms = PlatformEntries(m_unixPackageDetails);
  if (platforms == nullptr) return true;
  for (size_t i = 0; i < platforms->size(); ++i) {
    UpdatePatches::ProcInfo* platform = platforms->at<UpdatePatches::ProcInfo>(i);
    if (platform == nullptr) continue;
    int id = static_cast<int>(platform->getId());
    if (!IdInList(id, ids)) continue;
    m_log.DebugLvl(kTag, 2, static_cast<long long>(m_jobId), "bsid <%d>", id);
    valid.push_back(id);
  }
  return true;
}
