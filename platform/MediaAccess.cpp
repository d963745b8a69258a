// CMediaAccess, the media access declared in IMediaAccess.h: a file fetched
// over HTTP/HTTPS with curl or copied from a media path into a temporary file
// in its destination folder (reached through the folder vocabulary), checked
// against its byte bound and published CRC-32 when asked, then committed;
// with clones, cancel checks and CreateMediaAccess / DestroyMediaAccess.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/CTqError.h"
#include "platform/EvDebug.h"
#include "platform/IMediaAccess.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwCrc32.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwLateLibrary.h"
#include "platform/KwClock.h"
#include "platform/KwSafePath.h"
#include "platform/KwWriteAll.h"

namespace nPatchDownload {

namespace {

const char* const kTag = "MediaAccess";
const char* const kTempPrefix = "kwfetch.";
constexpr size_t kCopyChunk = 1 << 20;
// The bytes of a download gathered before they are written.
constexpr size_t kGatherBytes = 256 << 10;

// The low-speed limit of a transfer: fewer than bytes in one interval of
// seconds (host time) fails it; bytes 0 turns it off. Both come from the
// settings when an object is created; the default interval is longer than
// the default stall limit, so that a transfer that stops altogether is
// reported as a stall.
struct LowSpeedLimit {
  uint64_t bytes = 0;  // 0: no limit
  int seconds = 0;
};

// A fetched file that is not what was published: said in the log, with
// what stays at the destination.
void LogRefused(const std::string& src, const std::string& dst, uint32_t crc,
                const tFetchCheck& check) {
  EvDebug log(nullptr);
  log.Debug(kTag,
            "Checksum [%llu] of the bytes fetched from [%s] differs from [%llu] published, "
            "[%s] left as it was",
            static_cast<unsigned long long>(crc), src.c_str(),
            static_cast<unsigned long long>(check.checksum), dst.c_str());
}

// The bytes of a checksum companion as they arrive (tFetchCheck::companion):
// held, at most kwcrc::kCompanionMaxBytes of them, and refused at the first
// byte past that bound or the first that no checksum text has there. An
// object for a fetch that is not of a companion takes every byte.
class CompanionBytes {
 public:
  explicit CompanionBytes(bool companion) : m_on(companion) {}
  // False once the bytes so far cannot be a companion's.
  bool Add(const char* data, size_t n) {
    if (!m_on || m_refused != nullptr) return m_refused == nullptr;
    if (n > kwcrc::kCompanionMaxBytes - m_text.size()) {
      TooLarge();
      return false;
    }
    m_text.append(data, n);
    if (!kwcrc::MayBeginChecksumText(m_text)) m_refused = "it is not a checksum text";
    return m_refused == nullptr;
  }
  // True when what arrived is one whole checksum text (or the fetch is not
  // of a companion).
  bool Whole() {
    if (m_on && m_refused == nullptr && !kwcrc::IsChecksumText(m_text))
      m_refused = "it is not a checksum text";
    return m_refused == nullptr;
  }
  bool Refused() const { return m_refused != nullptr; }
  // A companion found larger than the bound before its bytes were read.
  void TooLarge() { m_refused = "it has more bytes than that"; }
  // The line of a refused companion; kMediaErrNotChecksum.
  int Refuse(const std::string& src, const std::string& dst) const {
    EvDebug log(nullptr);
    log.Debug(kTag,
              "Refusing checksum companion [%s] of at most [%zu] bytes: %s, [%s] left as it was",
              src.c_str(), kwcrc::kCompanionMaxBytes, m_refused, dst.c_str());
    return kMediaErrNotChecksum;
  }

 private:
  bool m_on;
  const char* m_refused = nullptr;
  std::string m_text;
};

// The length of a "scheme://" prefix (letters before "://" at the very
// front), 0 when there is none.
size_t SchemeLength(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
  return i > 0 && text.compare(i, 3, "://") == 0 ? i : 0;
}

// A server name that is a local folder: files are copied from it.
bool IsCopySource(const CMediaConfiguration& files) {
  const std::string& root = files.GetServerName();
  return !root.empty() && root[0] == '/';
}

int ErrnoResult(int err) {
  if (err == ENOSPC || err == EDQUOT) return kMediaErrDiskFull;
  if (err == ENOENT) return static_cast<int>(0x80070002);
  return static_cast<int>(0x80070000u | (KwErrnoToWin32(err) & 0xFFFFu));
}

// The result of a folder that could not be reached: a link leading out of
// its root, or one that goes round, reads as a file in the way.
int FolderResult(const CTqError& error) {
  const int err = kwfolder::Errno(error);
  return ErrnoResult(kwfolder::IsRefusal(error) || err == ELOOP ? ENOTDIR : err);
}

// The text after the scheme: a host and a path, nothing that would change
// which file is asked for or how the request is read.
bool SafeUrlRest(const std::string& rest) {
  if (rest.empty() || rest[0] == '/') return false;
  if (rest.find("..") != std::string::npos) return false;
  for (unsigned char c : rest)
    if (c <= 0x20 || c == 0x7f || c == '\\' || c == '#' || c == '?' || c == '@') return false;
  return true;
}

// The folders that destinations lie in, as handles. Below the local cache
// (the root a job writes below), lent by its owner (the download job holds
// it once and lends it), a folder is reached from the lent folder
// (kwfolder::Reach: a link inside the root followed, one leading out
// refused), never from the cache's name, and made with the missing folders
// above it when it is not there; a refusal refuses the file (said in the
// log), so nothing is written through it. A cache removed meanwhile fails
// the file, said in the log, and nothing is written into what stands at the
// name. Any other destination, and every destination of a media access no
// owner lent a cache to, is the path the caller of GetFile names: reached
// where it arrives (kwhost::ReachFromOutside), its missing folders made.
// The last folder is kept for the next file: the files of a folder come one
// after another. Below the cache its parent is kept too, and the next
// folder, when it is a child or a sibling of the last one, is reached from
// the kept one (made when missing); anything else, and any failure of that
// reach, reaches the folder from the root. A kept folder removed meanwhile
// makes no file; the caller then forgets it and reaches the folder again.
class DestinationFolders {
 public:
  explicit DestinationFolders(const std::string& root)
      : m_root(root.empty() ? std::string() : kwsafe::NormalizeLexically(root)) {}
  ~DestinationFolders() { Forget(); }
  DestinationFolders(const DestinationFolders&) = delete;
  DestinationFolders& operator=(const DestinationFolders&) = delete;

  // The handle of folder (owned here, valid until the next call): 0 with fd
  // set, or a media result. kept tells whether a kept handle was used.
  int Open(const std::string& folder, const std::string& dst, int& fd, bool& kept) {
    kept = false;
    if (m_dir && folder == m_folder) {
      fd = m_dir.Fd();
      kept = true;
      return 0;
    }
    const bool confined = m_held != nullptr && !m_root.empty() && kwfolder::IsBelow(m_root, folder);
    if (confined && OpenNear(folder)) {
      fd = m_dir.Fd();
      kept = true;
      return 0;
    }
    Forget();
    return confined ? OpenFromRoot(folder, dst, fd) : OpenNamed(folder, fd);
  }
  // Holds root, the local cache its owner holds and lends (the folder the
  // configuration's local cache names, as the owner reached it): the
  // folders below the cache are then reached from it, not from the cache's
  // name. Whether root is held (an open folder, and a local cache named).
  bool Hold(const std::shared_ptr<const kwfolder::Folder>& root) {
    if (root == nullptr || !root->IsOpen() || m_root.empty()) return false;
    m_held = root;
    Forget();
    return true;
  }
  // The local cache its owner lent; null when none was lent.
  const std::shared_ptr<const kwfolder::Folder>& Held() const { return m_held; }
  void Forget() {
    m_dir = kwfolder::Folder();
    m_parent = kwfolder::Folder();
    m_folder.clear();
    m_path.clear();
    m_parentPath.clear();
  }

 private:
  // Reaches folder (below the cache) from a kept folder when it is a child
  // of the kept folder or a sibling of it; false when it is neither or the
  // reach fails (the folder is then reached from the root).
  bool OpenNear(const std::string& folder) {
    if (kwsafe::HasParentComponent(folder)) return false;
    const std::string path = kwsafe::NormalizeLexically(folder);
    const size_t slash = path.rfind('/');
    if (path == m_root || slash == std::string::npos) return false;
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    const bool child = m_dir && !m_path.empty() && parent == m_path;
    const bool sibling = !child && m_parent && parent == m_parentPath;
    if (!child && !sibling) return false;
    kwfolder::Folder handle;
    if ((child ? m_dir : m_parent).Child(name, kwfolder::kMake, handle).IsError()) return false;
    if (child) {
      m_parent = std::move(m_dir);
      m_parentPath = m_path;
    }
    m_dir = std::move(handle);
    m_folder = folder;
    m_path = path;
    return true;
  }

  // Reaches folder (below the cache) from the root: its parent, then the
  // folder in it, so that both are kept.
  int OpenFromRoot(const std::string& folder, const std::string& dst, int& fd) {
    const std::string path = kwsafe::NormalizeLexically(folder);
    const size_t slash = path.rfind('/');
    const bool below = path != m_root && slash != std::string::npos;
    const std::string parent = !below       ? path
                               : slash == 0 ? std::string("/")
                                            : path.substr(0, slash);
    kwfolder::Folder parentDir, handle;
    CTqError error = kwfolder::Reach(*m_held, parent, kwfolder::kMake, parentDir);
    if (error.IsSuccess() && below)
      error = parentDir.Child(path.substr(slash + 1), kwfolder::kMake, handle);
    else if (error.IsSuccess())
      handle = std::move(parentDir);
    if (error.IsError()) {
      const int err = kwfolder::Errno(error);
      // Below a held cache that is gone (removed, or another folder now at
      // its name), nothing is made: said, as the file's failure.
      if (kwfolder::IsRefusal(error) || err == ENOTDIR || err == ENOENT) {
        EvDebug log(nullptr);
        log.Debug(kTag, "%s; [%s] is not written", error.AsString().c_str(), dst.c_str());
      }
      return FolderResult(error);
    }
    if (below) {
      m_parent = std::move(parentDir);
      m_parentPath = parent;
    }
    m_dir = std::move(handle);
    m_folder = folder;
    m_path = path;
    fd = m_dir.Fd();
    return 0;
  }

  // Reaches folder, a destination's folder the caller of GetFile names
  // outside the lent cache (or with no cache lent), where it arrives: from
  // the configured root it lies below (below none, as named), made when
  // missing.
  int OpenNamed(const std::string& folder, int& fd) {
    if (folder.empty()) return ErrnoResult(ENOENT);
    CTqError error = kwhost::ReachFromOutside(folder, kwfolder::kMake, m_dir);
    if (error.IsError()) return FolderResult(error);
    m_folder = folder;
    fd = m_dir.Fd();
    return 0;
  }

  const std::string m_root;
  std::shared_ptr<const kwfolder::Folder> m_held;  // the cache as its owner lent it
  std::string m_folder;                            // the kept folder as it was named
  std::string m_path;                              // the same, normalised (below the cache only)
  std::string m_parentPath;
  kwfolder::Folder m_dir;
  kwfolder::Folder m_parent;  // the kept folder's parent (below the cache only)
};

// A buffer made at its first use and left uninitialised: only the bytes
// written into it are touched, so a buffer sized for large files costs a
// small file's pages, not the whole size.
struct ByteArea {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  char* Get(size_t wanted) {
    if (!bytes) {
      bytes.reset(new char[wanted]);
      size = wanted;
    }
    return bytes.get();
  }
};

// The destination's file as it is fetched, in the destination's folder (the
// handle dirFd, which outlives it): a kwfolder::AtomicFile, without a name
// where the file system can make one (linked in as the destination by
// Commit, so that one name is made in the folder per file), else a named
// "kwfetch." file renamed over the destination. Nothing of it stays when it
// is not committed.
class TempTarget {
 public:
  TempTarget(int dirFd, const std::string& name) : m_dirFd(dirFd), m_name(name) {}

  // 0 or an errno.
  int Open() {
    const CTqError made = m_file.Open(kwfolder::Folder::View(m_dirFd, "."), m_name, 0644,
                                      kwfolder::kVerbNone, kTempPrefix);
    return made.IsSuccess() ? 0 : kwfolder::Errno(made);
  }
  // Bytes written from here on are gathered in buffer (which outlives this
  // object) and written when it is full and at Commit: a transfer delivers
  // its body in pieces of 16 KiB, and a small file then takes one write.
  void GatherIn(ByteArea& buffer) { m_buffer = &buffer; }
  // 0, or the errno of a failed write.
  int Write(const char* data, size_t size) {
    if (m_buffer == nullptr) return kwio::WriteAll(m_file.Fd(), data, size);
    if (size > m_buffer->size - m_held) {
      const int err = Flush();
      if (err != 0) return err;
      if (size >= m_buffer->size) return kwio::WriteAll(m_file.Fd(), data, size);
    }
    memcpy(m_buffer->bytes.get() + m_held, data, size);
    m_held += size;
    return 0;
  }
  int Fd() const { return m_file.Fd(); }
  // Closes and puts the file in place of the destination; 0 or a media
  // result (nothing of the file stays then, the destination is as it was).
  int Commit() {
    const int flushed = Flush();
    if (flushed != 0) {
      m_file.Abandon();
      return ErrnoResult(flushed);
    }
    const CTqError placed = m_file.Commit();
    return placed.IsSuccess() ? 0 : ErrnoResult(kwfolder::Errno(placed));
  }

 private:
  // Writes the gathered bytes; 0 or an errno.
  int Flush() {
    if (m_held == 0) return 0;
    const size_t held = m_held;
    m_held = 0;
    return kwio::WriteAll(m_file.Fd(), m_buffer->bytes.get(), held);
  }

  const int m_dirFd;
  const std::string m_name;
  kwfolder::AtomicFile m_file;
  ByteArea* m_buffer = nullptr;  // bytes not yet written, see GatherIn
  size_t m_held = 0;
};

// libcurl, loaded at the first CreateMediaAccess (or LoadMediaLibraries):
// its functions in use here.
struct CurlCalls {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
};
CurlCalls g_curl;
kwlate::LateLibrary g_curlLibrary("libcurl.so.4");
std::once_flag g_curlOnce;
bool g_curlReady = false;

// Loads libcurl and starts it, once; false when either failed.
bool CurlReady() {
  std::call_once(g_curlOnce, []() {
    g_curlReady = g_curlLibrary.Load({kwlate::Bind("curl_global_init", g_curl.global_init),
                                      kwlate::Bind("curl_easy_init", g_curl.easy_init),
                                      kwlate::Bind("curl_easy_setopt", g_curl.easy_setopt),
                                      kwlate::Bind("curl_easy_perform", g_curl.easy_perform),
                                      kwlate::Bind("curl_easy_getinfo", g_curl.easy_getinfo),
                                      kwlate::Bind("curl_easy_reset", g_curl.easy_reset),
                                      kwlate::Bind("curl_easy_cleanup", g_curl.easy_cleanup)}) &&
                  g_curl.global_init(CURL_GLOBAL_DEFAULT) == 0;
    if (!g_curlLibrary.Error().empty()) {
      EvDebug log(nullptr);
      log.DebugLvl(kTag, 0, "%s", g_curlLibrary.Error().c_str());
    }
  });
  return g_curlReady;
}

// The cancel test of an object and its clones. The test runs outside the
// lock: clones fetching in parallel do not queue behind each other's test.
class CancelCheck {
 public:
  void Set(std::function<bool()> test) {
    std::shared_ptr<const std::function<bool()> > next;
    if (test) next = std::make_shared<const std::function<bool()> >(std::move(test));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_test.swap(next);
  }
  bool Cancelled() {
    std::shared_ptr<const std::function<bool()> > test;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      test = m_test;
    }
    return test && (*test)();
  }

 private:
  std::mutex m_mutex;
  std::shared_ptr<const std::function<bool()> > m_test;
};

// Polls a cancel test at most every 100 ms of real time.
class CancelPoll {
 public:
  explicit CancelPoll(CancelCheck& check) : m_check(check) {}
  bool Cancelled() {
    const auto now = std::chrono::steady_clock::now();
    if (now - m_last < std::chrono::milliseconds(100)) return false;
    m_last = now;
    return m_check.Cancelled();
  }

 private:
  CancelCheck& m_check;
  std::chrono::steady_clock::time_point m_last{};
};

class CMediaAccess : public IMediaAccess {
 public:
  CMediaAccess(const CMediaConfiguration& files, const CMediaConfiguration& config,
               IPatchEvent* sink, std::shared_ptr<std::atomic<uint64_t> > bytes, std::string caFile,
               std::shared_ptr<CancelCheck> cancel, LowSpeedLimit lowSpeed)
      : m_files(files),
        m_config(config),
        m_sink(sink),
        m_bytes(std::move(bytes)),
        m_caFile(std::move(caFile)),
        m_cancel(std::move(cancel)),
        m_lowSpeed(lowSpeed),
        m_folders(files.GetLocalCache()) {}
  ~CMediaAccess() override {
    if (m_curl) g_curl.easy_cleanup(m_curl);
  }

  int CheckConnection() override {
    if (CopySource()) {
      if (m_files.GetServerName().empty()) return 0;
      const CTqError error = HoldSource();
      return error.IsError() ? ErrnoResult(kwfolder::Errno(error)) : 0;
    }
    std::string url;
    int result = BuildUrl(m_files.GetServerName(), url);
    if (result != 0) return result;
    CURL* probe = g_curl.easy_init();
    if (!probe) return kMediaErrNoMemory;
    SetCommonOptions(probe);
    g_curl.easy_setopt(probe, CURLOPT_URL, url.c_str());
    g_curl.easy_setopt(probe, CURLOPT_CONNECT_ONLY, 1L);
    CURLcode code = g_curl.easy_perform(probe);
    g_curl.easy_cleanup(probe);
    return code == CURLE_OK ? 0 : CurlResult(code);
  }

  int GetFile(const std::string& src, const std::string& dst, bool copy) override {
    return GetFile(src, dst, copy, tFetchCheck());
  }

  int GetFile(const std::string& src, const std::string& dst, bool copy,
              const tFetchCheck& check) override {
    m_haveCrc = false;
    m_haveSize = false;
    if (src.empty() || dst.empty()) return kMediaErrBadArgument;
    const int result =
        (copy || CopySource()) ? CopyFile(src, dst, check) : Download(src, dst, check);
    if (result != 0) {
      EvDebug log(nullptr);
      log.DebugLvl(kTag, 2, "Fetching [%s] to [%s] failed with [0x%08x]", src.c_str(), dst.c_str(),
                   static_cast<unsigned>(result));
    }
    return result;
  }

  int GetFileAt(const std::string& src, int folderFd, const std::string& name,
                const std::string& dst, bool copy, const tFetchCheck& check) override {
    if (folderFd < 0 || !kwsafe::IsSafeName(name)) return kMediaErrBadArgument;
    m_into = FolderEntry{folderFd, name};
    const int result = GetFile(src, dst, copy, check);
    m_into.reset();
    return result;
  }

  int GetConfigFile(const std::string& src, const std::string& dst) override {
    return GetFile(src, dst, false);
  }

  CMediaConfiguration GetMediaConfiguration() const override { return m_files; }

  IMediaAccess* Clone() override {
    CMediaAccess* clone = new (std::nothrow)
        CMediaAccess(m_files, m_config, m_sink, m_bytes, m_caFile, m_cancel, m_lowSpeed);
    if (clone != nullptr) clone->HoldLocalCache(m_folders.Held());
    return clone;
  }

  void HoldLocalCache(std::shared_ptr<const kwfolder::Folder> root) override {
    m_folders.Hold(root);
  }

  const kwfolder::Folder* HeldLocalCache() const override { return m_folders.Held().get(); }

  bool GetLastFileCrc(uint32_t& crc) const override {
    if (!m_haveCrc) return false;
    crc = m_crc;
    return true;
  }

  bool GetLastFileSize(uint64_t& size) const override {
    if (!m_haveSize) return false;
    size = m_size;
    return true;
  }

  void SetCancelCheck(std::function<bool()> cancelled) override {
    m_cancel->Set(std::move(cancelled));
  }

  std::string GetSourceName(int) override {
    if (CopySource()) return m_files.GetServerName();
    std::string url;
    BuildUrl(m_files.GetServerName(), url);
    return url;
  }

  uint64_t GetBytesFetched() const override { return m_bytes->load(); }

 private:
  bool CopySource() const { return IsCopySource(m_files); }

  // Copy mode: the download center's folder, a path its configuration names,
  // taken hold of at the edge once, at the connection check or the first
  // file, and held to the media access's end (a folder that cannot be
  // reached is not held: the next call reaches it again).
  CTqError HoldSource() {
    if (m_source) return CTqError();
    auto taken = std::make_shared<kwfolder::Folder>();
    const CTqError error =
        kwhost::HoldRootFromOutside(m_files.GetServerName(), kwfolder::kNone, *taken);
    if (error.IsError()) return error;
    m_source = std::move(taken);
    return CTqError();
  }

  // The temporary file of dst, open in dst's folder (the caller's folder of a
  // GetFileAt): 0 or a media result.
  int OpenTarget(const std::string& dst, std::optional<TempTarget>& target) {
    if (m_into) {
      target.emplace(m_into->fd, m_into->name);
      const int err = target->Open();
      if (err != 0) target.reset();
      return err == 0 ? 0 : ErrnoResult(err);
    }
    const size_t slash = dst.rfind('/');
    if (dst.empty() || slash + 1 == dst.size() || kwsafe::HasParentComponent(dst))
      return kMediaErrBadArgument;
    const std::string folder =
        slash == std::string::npos ? std::string(".") : dst.substr(0, slash ? slash : 1);
    const std::string name = slash == std::string::npos ? dst : dst.substr(slash + 1);
    for (int attempt = 0;; ++attempt) {
      int dirFd = -1;
      bool kept = false;
      const int result = m_folders.Open(folder, dst, dirFd, kept);
      if (result != 0) return result;
      target.emplace(dirFd, name);
      const int err = target->Open();
      if (err == 0) return 0;
      target.reset();
      // The kept folder may have gone away meanwhile (the file system then
      // refuses the file, ENOENT or EACCES or other): the folder is reached
      // again, once.
      if (!kept || attempt > 0) return ErrnoResult(err);
      m_folders.Forget();
    }
  }

  // ---- Copy mode
  // The file a copy reads (src: a path below the download center's folder,
  // or one from the root) opened to read (in), its path as the copy names it
  // (path): 0, or the copy's result when it cannot be opened.
  int OpenCopySource(const std::string& src, std::string& path, kwio::KwFd& in) {
    path = src;
    if (path[0] != '/') {
      if (!CopySource()) return kMediaErrBadArgument;
      path = m_files.GetServerName() + "/" + src;
    }
    // The source is read below the download center's folder, held from the
    // first file on (a link inside it followed, one leading out refused).
    CTqError opened = HoldSource();
    kwfolder::Folder parent;
    std::string name;
    if (opened.IsSuccess())
      opened = kwfolder::Reach(*m_source, path, kwfolder::kParent | kwfolder::kOutsideAsNamed,
                               parent, &name);
    if (opened.IsSuccess()) opened = parent.OpenFile(name, O_RDONLY, in);
    if (opened.IsError()) {
      const int err = kwfolder::Errno(opened);
      return (err == ENOENT || err == ENOTDIR) ? kMediaErrSourceMissing : FolderResult(opened);
    }
    return 0;
  }

  int CopyFile(const std::string& src, const std::string& dst, const tFetchCheck& check) {
    std::string path;
    kwio::KwFd in;
    const int sourceResult = OpenCopySource(src, path, in);
    if (sourceResult != 0) return sourceResult;
    struct stat st;
    if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ErrnoResult(EISDIR);
    if (check.maxBytes != 0 && static_cast<uint64_t>(st.st_size) > check.maxBytes)
      return kMediaErrTooLarge;
    CompanionBytes companion(check.companion);
    if (check.companion && static_cast<uint64_t>(st.st_size) > kwcrc::kCompanionMaxBytes) {
      companion.TooLarge();
      return companion.Refuse(path, dst);
    }
    std::optional<TempTarget> target;
    int result = OpenTarget(dst, target);
    ByteArea buffer;
    CancelPoll poll(*m_cancel);
    uint64_t copied = 0;
    uint32_t crc = 0;
    // A checked copy reads the bytes itself, to take their CRC on the way.
    // So does one that takes room for its bytes before it writes them.
    bool kernelCopy = !check.verify && !check.companion && !check.takeRoom;
    while (result == 0) {
      if (poll.Cancelled()) {
        result = kMediaErrCancelled;
        break;
      }
      ssize_t n = -1;
      if (kernelCopy) {
        n = copy_file_range(in.get(), nullptr, target->Fd(), nullptr, kCopyChunk, 0);
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
          kernelCopy = false;
      }
      if (!kernelCopy) {
        char* bytes = buffer.Get(kCopyChunk);
        n = read(in.get(), bytes, kCopyChunk);
        if (n > 0 && !companion.Add(bytes, static_cast<size_t>(n))) {
          result = companion.Refuse(path, dst);
          break;
        }
        if (n > 0 && check.takeRoom && !check.takeRoom(static_cast<uint64_t>(n))) {
          result = kMediaErrTooLarge;
          break;
        }
        if (n > 0) {
          int err = target->Write(bytes, static_cast<size_t>(n));
          if (err != 0) result = ErrnoResult(err);
          crc = kwcrc::Crc32(crc, bytes, static_cast<size_t>(n));
        }
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        result = ErrnoResult(errno);
      } else if (n == 0) {
        break;
      } else {
        m_bytes->fetch_add(static_cast<uint64_t>(n));
        copied += static_cast<uint64_t>(n);
        // The source may grow while it is copied.
        if (check.maxBytes != 0 && copied > check.maxBytes) result = kMediaErrTooLarge;
      }
    }
    in.reset();
    if (result == 0 && !companion.Whole()) result = companion.Refuse(path, dst);
    if (result == 0 && check.verify) {
      m_crc = crc;
      m_haveCrc = true;
      if (!kwcrc::MatchesEitherForm(m_crc, check.checksum)) {
        LogRefused(path, dst, m_crc, check);
        result = kMediaErrChecksum;
      }
    }
    if (result == 0) result = target->Commit();
    if (result != 0 && result != kMediaErrChecksum) m_haveCrc = false;
    if (result == 0) KeepSize(copied);
    return result;
  }

  // ---- Download mode
  int BuildUrl(const std::string& src, std::string& url) const {
    eProtocolType protocol = m_files.GetProtocol();
    std::string rest = src;
    if (SchemeLength(src) != 0) {
      if (!SplitDownloadUrl(src, protocol, rest)) return kMediaErrBadUrl;
    } else if (protocol != kProtocolHttp && protocol != kProtocolHttps) {
      return kMediaErrBadUrl;
    }
    if (!SafeUrlRest(rest)) return kMediaErrBadUrl;
    url = (protocol == kProtocolHttps ? "https://" : "http://") + rest;
    return 0;
  }

  void SetCommonOptions(CURL* curl) const {
    g_curl.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    g_curl.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    g_curl.easy_setopt(curl, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
    g_curl.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    g_curl.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    g_curl.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_caFile.empty()) g_curl.easy_setopt(curl, CURLOPT_CAINFO, m_caFile.c_str());
    const int connectSec =
        m_files.GetConnectTimeoutSec() > 0 ? m_files.GetConnectTimeoutSec() : 120;
    g_curl.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(kwclock::RealMs(int64_t(connectSec) * 1000)));
    g_curl.easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  }

  struct Transfer {
    CMediaAccess* self;
    CURL* curl;
    TempTarget* target;
    int writeErrno = 0;
    bool notOk = false;
    bool stalled = false;
    uint64_t written = 0;
    int64_t stallRealMs = 0;
    std::chrono::steady_clock::time_point lastByte{};
    CancelPoll* cancel = nullptr;
    bool cancelled = false;
    uint32_t crc = 0;       // of the bytes written so far
    uint64_t maxBytes = 0;  // 0: no bound
    bool tooLarge = false;
    CompanionBytes* companion = nullptr;
    const std::function<bool(uint64_t)>* takeRoom = nullptr;  // an empty one takes none
    // Low-speed limit: bytes received (error pages too) in the interval that
    // began at windowStart.
    uint64_t received = 0;
    uint64_t lowSpeedBytes = 0;  // 0: no limit
    int64_t lowSpeedRealMs = 0;
    std::chrono::steady_clock::time_point windowStart{};
    uint64_t windowReceived = 0;
    bool tooSlow = false;
  };

  static size_t OnBody(char* data, size_t size, size_t count, void* arg) {
    Transfer* t = static_cast<Transfer*>(arg);
    const size_t n = size * count;
    long status = 0;
    g_curl.easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->lastByte = std::chrono::steady_clock::now();
    t->received += n;
    if (status != 200) {
      t->notOk = true;
      return n;  // an error page is read and dropped, the connection kept
    }
    if (t->maxBytes != 0 && n > t->maxBytes - t->written) {
      t->tooLarge = true;  // stops the transfer before the bound is passed
      return 0;
    }
    if (!t->companion->Add(data, n)) return 0;  // stops a companion at its first wrong byte
    if (*t->takeRoom && !(*t->takeRoom)(n)) {
      t->tooLarge = true;  // no room left for the piece: stopped before it is written
      return 0;
    }
    int err = t->target->Write(data, n);
    if (err != 0) {
      t->writeErrno = err;
      return 0;
    }
    t->crc = kwcrc::Crc32(t->crc, data, n);
    t->written += n;
    t->self->m_bytes->fetch_add(n);
    return n;
  }

  static int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Transfer* t = static_cast<Transfer*>(arg);
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - t->lastByte)
                          .count();
    if (idle > t->stallRealMs) {
      t->stalled = true;
      return 1;
    }
    if (t->lowSpeedBytes != 0) {
      const auto now = std::chrono::steady_clock::now();
      if (std::chrono::duration_cast<std::chrono::milliseconds>(now - t->windowStart).count() >=
          t->lowSpeedRealMs) {
        if (t->received - t->windowReceived < t->lowSpeedBytes) {
          t->tooSlow = true;
          return 1;
        }
        t->windowStart = now;
        t->windowReceived = t->received;
      }
    }
    if (t->cancel != nullptr && t->cancel->Cancelled()) {
      t->cancelled = true;
      return 1;
    }
    return 0;
  }

  int CurlResult(CURLcode code) const {
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
        return kMediaErrConnect;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CRL_BADFILE:
        return kMediaErrTls;
      case CURLE_OPERATION_TIMEDOUT:
        return kMediaErrTimeout;
      case CURLE_PARTIAL_FILE:
        return kMediaErrShortBody;
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        return kMediaErrBadUrl;
      case CURLE_OUT_OF_MEMORY:
        return kMediaErrNoMemory;
      default:
        return kMediaErrTransfer;
    }
  }

  // The options of the GET of url on the connection, its body and progress
  // going to the transfer t.
  void SetGetOptions(const std::string& url, Transfer& t) {
    SetCommonOptions(m_curl);
    g_curl.easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    g_curl.easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
    g_curl.easy_setopt(m_curl, CURLOPT_ACCEPT_ENCODING, nullptr);
    g_curl.easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CMediaAccess::OnBody);
    g_curl.easy_setopt(m_curl, CURLOPT_WRITEDATA, &t);
    // The connection is read in pieces of up to 256 KiB; the body still comes
    // to OnBody in pieces of 16 KiB, which the target gathers into writes of
    // up to 256 KiB (one write for a small file).
    g_curl.easy_setopt(m_curl, CURLOPT_BUFFERSIZE, 256L * 1024);
    g_curl.easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
    g_curl.easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &CMediaAccess::OnProgress);
    g_curl.easy_setopt(m_curl, CURLOPT_XFERINFODATA, &t);
  }

  int Download(const std::string& src, const std::string& dst, const tFetchCheck& check) {
    std::string url;
    int result = BuildUrl(src, url);
    if (result != 0) return result;
    if (!m_curl) {
      m_curl = g_curl.easy_init();
      if (!m_curl) return kMediaErrNoMemory;
    } else {
      g_curl.easy_reset(m_curl);  // keeps the open connection and its TLS session
    }
    std::optional<TempTarget> target;
    result = OpenTarget(dst, target);
    if (result != 0) return result;
    m_gather.Get(kGatherBytes);
    target->GatherIn(m_gather);

    CancelPoll poll(*m_cancel);
    Transfer t{this, m_curl, &*target};
    t.cancel = &poll;
    CompanionBytes companion(check.companion);
    t.companion = &companion;
    t.takeRoom = &check.takeRoom;
    const int stallSec = m_files.GetStallTimeoutSec() > 0 ? m_files.GetStallTimeoutSec() : 60;
    t.stallRealMs = kwclock::RealMs(int64_t(stallSec) * 1000);
    t.lastByte = std::chrono::steady_clock::now();
    t.maxBytes = check.maxBytes;
    t.lowSpeedBytes = m_lowSpeed.bytes;
    t.lowSpeedRealMs = kwclock::RealMs(int64_t(m_lowSpeed.seconds) * 1000);
    t.windowStart = t.lastByte;
    SetGetOptions(url, t);

    const CURLcode code = g_curl.easy_perform(m_curl);
    long status = 0;
    g_curl.easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t announced = -1;
    g_curl.easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (t.writeErrno != 0) {
      result = ErrnoResult(t.writeErrno);
    } else if (t.cancelled) {
      result = kMediaErrCancelled;
    } else if (t.tooLarge) {
      result = kMediaErrTooLarge;
    } else if (companion.Refused()) {
      result = companion.Refuse(url, dst);
    } else if (t.stalled) {
      result = kMediaErrTimeout;
    } else if (t.tooSlow) {
      EvDebug log(nullptr);
      log.Debug(kTag, "Transfer of [%s] got fewer than [%llu] bytes in [%d] seconds, stopping it",
                url.c_str(), static_cast<unsigned long long>(m_lowSpeed.bytes), m_lowSpeed.seconds);
      result = kMediaErrTooSlow;
    } else if (code != CURLE_OK) {
      result = CurlResult(code);
    } else if (status != 200) {
      result = kMediaErrHttpStatusBase | static_cast<int>(status & 0xFFFF);
    } else if (announced >= 0 && static_cast<uint64_t>(announced) != t.written) {
      result = kMediaErrShortBody;
    } else if (!companion.Whole()) {
      result = companion.Refuse(url, dst);
    } else if (check.verify && !kwcrc::MatchesEitherForm(t.crc, check.checksum)) {
      LogRefused(url, dst, t.crc, check);
      m_crc = t.crc;
      m_haveCrc = true;
      result = kMediaErrChecksum;
    }
    if (result != 0) {
      // A connection left in an unknown state is not reused.
      if (code != CURLE_OK) {
        g_curl.easy_cleanup(m_curl);
        m_curl = nullptr;
      }
      return result;
    }
    result = target->Commit();
    if (result == 0) {
      m_crc = t.crc;
      m_haveCrc = true;
      KeepSize(t.written);
    }
    return result;
  }

  void KeepSize(uint64_t size) {
    m_size = size;
    m_haveSize = true;
  }

  CMediaConfiguration m_files;
  CMediaConfiguration m_config;
  IPatchEvent* m_sink;
  std::shared_ptr<std::atomic<uint64_t> > m_bytes;
  std::string m_caFile;
  std::shared_ptr<CancelCheck> m_cancel;
  LowSpeedLimit m_lowSpeed;
  DestinationFolders m_folders;                      // holds the local cache its owner lent
  std::shared_ptr<const kwfolder::Folder> m_source;  // copy mode: the source folder held
  // The caller's folder and entry of the GetFileAt in progress.
  struct FolderEntry {
    int fd;
    std::string name;
  };
  std::optional<FolderEntry> m_into;
  CURL* m_curl = nullptr;
  ByteArea m_gather;       // a download's bytes on their way to the file
  bool m_haveCrc = false;  // m_crc is that of the last file fetched
  uint32_t m_crc = 0;
  bool m_haveSize = false;  // m_size is that of the last file put in place
  uint64_t m_size = 0;
};

}  // namespace

bool SplitDownloadUrl(const std::string& url, eProtocolType& protocol, std::string& rest) {
  const size_t i = SchemeLength(url);
  if (i == 0) return false;
  std::string scheme;
  for (size_t k = 0; k < i; ++k) scheme.push_back(static_cast<char>(std::tolower(url[k])));
  if (scheme == "http")
    protocol = kProtocolHttp;
  else if (scheme == "https")
    protocol = kProtocolHttps;
  else
    return false;
  rest = url.substr(i + 3);
  return true;
}

}  // namespace nPatchDownload

int CreateMediaAccess(const nPatchDownload::CMediaConfiguration& filesConfig,
                      const nPatchDownload::CMediaConfiguration& configUrlConfig,
                      nPatchDownload::IPatchEvent& sink, nPatchDownload::IMediaAccess*& media) {
  using namespace nPatchDownload;
  media = nullptr;
  const eProtocolType protocol = filesConfig.GetProtocol();
  if (!IsCopySource(filesConfig) && protocol != kProtocolHttp && protocol != kProtocolHttps)
    return kMediaErrBadArgument;
  if (!CurlReady()) return kMediaErrNoMemory;
  std::string caFile;
  KWPlatformInfo info;
  info.getString("UpdateFlags", "sDownloadCAFile", &caFile);
  LowSpeedLimit lowSpeed;
  lowSpeed.bytes = static_cast<uint64_t>(info.getSetting(kwsettings::nDownloadLowSpeedLimit));
  lowSpeed.seconds = static_cast<int>(info.getSetting(kwsettings::nDownloadLowSpeedTimeSec));
  media = new (std::nothrow)
      CMediaAccess(filesConfig, configUrlConfig, &sink, std::make_shared<std::atomic<uint64_t> >(0),
                   caFile, std::make_shared<CancelCheck>(), lowSpeed);
  return media ? 0 : kMediaErrNoMemory;
}

void DestroyMediaAccess(nPatchDownload::IMediaAccess* media) {
  delete media;
}

bool LoadMediaLibraries() {
  return nPatchDownload::CurlReady();
}
