// EvDebug, the debug log: log names and files, the line format, the level
// threshold ("EventManager" / "nDebugLevel", read again at most once a
// second), rotation of a full log file, lines cut at their bounds, streamed
// lines, and EvEvent, the user-visible events.
#include "platform/EvDebug.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include "platform/CTqString.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwClock.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwSafePath.h"
#include "platform/KwWriteAll.h"

namespace {

const unsigned int kAutoInstallId = 0x719c66e9u;
const char kDefaultLog[] = "AutoInstall";

thread_local EvDebugFileInstance* t_currentInstance = nullptr;

std::mutex g_namesMutex;
std::map<unsigned int, std::string>& LogNames() {
  static std::map<unsigned int, std::string> names = {{kAutoInstallId, kDefaultLog}};
  return names;
}

std::mutex g_writeMutex;
std::atomic<long long> g_nextHandle{1};

// The lines of one log file are measured against its size and written one
// at a time (the system appends them one at a time anyway): two lines that
// each fit the file only one after the other never both go in. A log's path
// picks its mutex; logs of other mutexes are written side by side.
const size_t kLogFileMutexes = 16;
std::mutex g_logFileMutexes[kLogFileMutexes];

std::mutex& LogFileMutex(const std::string& path) {
  return g_logFileMutexes[std::hash<std::string>{}(path) % kLogFileMutexes];
}

// Every line is written holding it shared; a streamed line holds it alone
// while its pieces go out, so that no line of another thread lands inside it.
std::shared_mutex g_lineMutex;
// Set while this thread writes a streamed line: a line the thread writes
// meanwhile takes no lock (it would wait for itself).
thread_local bool t_streaming = false;

std::mutex g_eventMutex;
std::map<int, std::string>& EventTexts() {
  static std::map<int, std::string> texts;
  return texts;
}

std::string LogNameForId(unsigned int id) {
  {
    std::lock_guard<std::mutex> lock(g_namesMutex);
    auto it = LogNames().find(id);
    if (it != LogNames().end()) return it->second;
  }
  char buf[32];
  std::snprintf(buf, sizeof(buf), "Log_%08x", id);
  return buf;
}

bool IsUsableLogName(const std::string& name) {
  return kwsafe::IsSafeName(name, 200) && name[0] != '.';
}

std::string LogFilePath(const std::string& name) {
  return kwhost::Path("log") + "/" + name + ".log";
}

std::string VFormat(const char* format, va_list args) {
  if (!format) return std::string();
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) return std::string(format);
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_copy(copy, args);
  std::vsnprintf(&out[0], out.size(), format, copy);
  va_end(copy);
  out.resize(static_cast<size_t>(n));
  return out;
}

// The time zone is read as the library loads, while the process has one
// thread. The C library reads it on its first local time, under a lock of
// its own that a thread checker does not see; two threads logging their
// first lines at once would read as a race on its copy of TZ. Read once
// here, later local times only use it.
__attribute__((constructor)) void ReadTimeZoneOnce() {
  ::tzset();
}

std::string TimeText() {
  long long ms = kwclock::NowMs();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tmv;
  localtime_r(&secs, &tmv);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tmv);
  std::snprintf(buf + n, sizeof(buf) - n, ".%03lld", ms % 1000);
  return buf;
}

void OneLine(std::string& text, size_t from = 0) {
  for (size_t i = from; i < text.size(); ++i)
    if (text[i] == '\n' || text[i] == '\r') text[i] = ' ';
}

// Log rotation: a log that would grow past the registry number
// "EventManager" / "nLogFileMaxKB" (read again at most once a second) is moved to "<name>.log.1"
// before the line is written, the older ones to ".2" and ".3"; the oldest is dropped. Several
// processes append to one log: the file is locked while it is moved, and only the file still at its
// path is moved (another process may have rotated it meanwhile).
const int kKeptLogFiles = 3;
// Log files whose loss a process says on stderr at most.
const size_t kMostLostLogsSaid = 64;

// The bounds of a log's lines: the size of a log file ("nLogFileMaxKB") and
// the text of a streamed line ("nMessageDumpMaxKB"), in bytes.
struct LogBounds {
  uint64_t maxBytes = 0;
  uint64_t dumpBytes = 0;
};

struct BoundsCache {
  std::string root;
  LogBounds bounds;
  std::chrono::steady_clock::time_point readAt;
};

bool Fresh(const BoundsCache& cache, const std::string& root,
           std::chrono::steady_clock::time_point now) {
  return cache.bounds.maxBytes != 0 && cache.root == root &&
         now - cache.readAt < std::chrono::seconds(1);
}

LogBounds Bounds() {
  // Each thread keeps its own copy, so that a line takes no lock for it; a
  // thread whose copy is old takes the process's, read from the registry
  // once a second by whichever thread finds it old.
  thread_local BoundsCache cache;
  static std::mutex sharedMutex;
  static BoundsCache shared;
  std::string root = kwhost::Root();
  auto now = std::chrono::steady_clock::now();
  if (Fresh(cache, root, now)) return cache.bounds;
  {
    std::lock_guard<std::mutex> lock(sharedMutex);
    if (Fresh(shared, root, now)) {
      cache = shared;
      return cache.bounds;
    }
  }
  // Read with no lock held: a value out of range is reported by a line.
  const KWPlatformInfo registry;
  LogBounds bounds;
  bounds.maxBytes = static_cast<uint64_t>(registry.getSetting(kwsettings::nLogFileMaxKB)) * 1024;
  bounds.dumpBytes =
      static_cast<uint64_t>(registry.getSetting(kwsettings::nMessageDumpMaxKB)) * 1024;
  cache.root = root;
  cache.bounds = bounds;
  cache.readAt = now;
  std::lock_guard<std::mutex> lock(sharedMutex);
  shared = cache;
  return bounds;
}

// The line that follows a line whose text was cut after shown of its total
// bytes.
std::string CutText(size_t shown, size_t total, const LogBounds& bounds) {
  char text[320];
  std::snprintf(text, sizeof text,
                "Text of the line above cut after [%zu] of its [%zu] bytes: [%zu] bytes left out "
                "(EventManager/nMessageDumpMaxKB [%llu], EventManager/nLogFileMaxKB [%llu])",
                shown, total, total - shown,
                static_cast<unsigned long long>(bounds.dumpBytes / 1024),
                static_cast<unsigned long long>(bounds.maxBytes / 1024));
  return text;
}

// The folder of a log file's path (LogFilePath: the log folder below the
// host root) reached below the host root the setting names (a link inside it
// followed, one leading out refused), made when missing; the file's name in
// it goes to name.
CTqError OpenLogFolder(const std::string& path, std::string& name, kwfolder::Folder& folder) {
  name = path.substr(path.rfind('/') + 1);
  return kwhost::ReachBelowHostRoot("log", kwfolder::kMake, folder);
}

// Called with the log open for appending (log) before adding bytes; returns
// the descriptor to write to (a new file after a rotation). The files are
// moved and made relative to the log folder's handle.
kwio::KwFd RotateIfDue(const std::string& path, kwio::KwFd log, size_t adding, uint64_t maxBytes) {
  const int fd = log.get();
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) + adding <= maxBytes) return log;
  if (st.st_size == 0 || ::flock(fd, LOCK_EX) != 0) return log;
  std::string name;
  kwfolder::Folder folder;
  OpenLogFolder(path, name, folder);
  struct stat current;
  if (folder && folder.Look(name, current).IsSuccess() && current.st_ino == st.st_ino &&
      current.st_dev == st.st_dev) {
    for (int i = kKeptLogFiles - 1; i >= 1; --i) {
      std::string from = name + "." + std::to_string(i);
      std::string to = name + "." + std::to_string(i + 1);
      folder.Rename(from, folder, to);
    }
    folder.Rename(name, folder, name + ".1");
  }
  ::flock(fd, LOCK_UN);
  if (!folder) return log;
  kwio::KwFd fresh;
  if (folder.OpenFile(name, O_WRONLY | O_APPEND | O_CREAT, fresh, 0644).IsError()) return log;
  return fresh;  // the old handle closes here
}

// The forks this process has made so far, counted in the child of each.
std::atomic<unsigned> g_forks{0};

void CountFork() {
  g_forks.fetch_add(1, std::memory_order_relaxed);
}

// Whether g_forks counts (registered once, on first use).
bool ForksCounted() {
  static const bool registered = ::pthread_atfork(nullptr, nullptr, CountFork) == 0;
  return registered;
}

// The logs a thread has open: kept between its lines, each the file its path
// named when it was opened. A line looks at the path first (its entry in the
// log folder reached below the host root) and
// writes through the kept handle only while the path still names that very
// file; a log moved, removed or replaced is opened again, as every line did
// before. A child made by fork() opens its own.
struct KeptLog {
  std::string path;
  kwio::KwFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  unsigned forks = 0;  // g_forks when it was opened
};

struct KeptLogs {
  static const size_t kMax = 4;
  std::vector<KeptLog> logs;
  ~KeptLogs() {
    for (size_t i = logs.size(); i > 0; --i) Drop(i - 1);
  }
  // The kept handle of path if it is the file st describes; -1 otherwise.
  int Find(const std::string& path, const struct stat& st) {
    const unsigned forks = g_forks.load(std::memory_order_relaxed);
    for (size_t i = 0; i < logs.size(); ++i) {
      if (logs[i].path != path) continue;
      if (logs[i].forks == forks && logs[i].dev == st.st_dev && logs[i].ino == st.st_ino)
        return logs[i].fd.get();
      Drop(i);
      return -1;
    }
    return -1;
  }
  void Keep(const std::string& path, kwio::KwFd fd, const struct stat& st) {
    if (logs.size() >= kMax) Drop(0);
    logs.push_back(KeptLog{path, std::move(fd), st.st_dev, st.st_ino, g_forks.load()});
  }
  void Forget(const std::string& path) {
    for (size_t i = 0; i < logs.size(); ++i)
      if (logs[i].path == path) return Drop(i);
  }
  void Drop(size_t i) {
    // A handle inherited from the parent stays with the parent's copy.
    if (logs[i].forks != g_forks.load(std::memory_order_relaxed)) logs[i].fd.release();
    logs.erase(logs.begin() + static_cast<std::ptrdiff_t>(i));
  }
};

// Opens the log file of path for appending from the log folder's handle
// (the folder made when missing), without following a link; why receives
// the failure.
kwio::KwFd OpenLogForAppend(const std::string& path, CTqError& why) {
  std::string name;
  kwfolder::Folder folder;
  kwio::KwFd log;
  why = OpenLogFolder(path, name, folder);
  if (why.IsSuccess()) why = folder.OpenFile(name, O_WRONLY | O_APPEND | O_CREAT, log, 0644);
  return log;
}

// A log that cannot be written loses its lines: the process says so on
// stderr, once per log file (a log that is fit again and fails again is not
// said again).
void SayLogLost(const std::string& path, const std::string& why) {
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (said.size() >= kMostLostLogsSaid || !said.insert(path).second) return;
  }
  std::string text = program_invocation_short_name;
  text += ": cannot write the log " + path + " (" + why + "): its lines are lost\n";
  kwio::WriteAll(STDERR_FILENO, text);
}

void SayLogLost(const std::string& path, int error) {
  SayLogLost(path, std::string(std::strerror(error)));
}

// A refusal says its line; any other failure its errno's text.
void SayLogLost(const std::string& path, const CTqError& why) {
  if (kwfolder::IsRefusal(why)) return SayLogLost(path, why.AsString());
  SayLogLost(path, kwfolder::Errno(why) != 0 ? kwfolder::Errno(why) : EIO);
}

// What stands at the log file of path, looked at in the log folder reached
// below the host root (as OpenLogForAppend reaches it, never made here), the
// file itself (a link as the link); false when nothing can be looked at.
bool LookAtLog(const std::string& path, struct stat& st) {
  const std::string name = path.substr(path.rfind('/') + 1);
  kwfolder::Folder folder;
  return kwhost::ReachBelowHostRoot("log", kwfolder::kNone, folder).IsSuccess() &&
         folder.Look(name, st).IsSuccess();
}

// The logs this thread keeps open.
KeptLogs& ThreadKeptLogs() {
  thread_local KeptLogs kept;
  return kept;
}

// The handle to write adding bytes of the log of path with: the thread's kept
// one while the path names its file, else one of its own (in own, closed with
// it); the log rotated first when those bytes would take it past maxBytes.
// -1 when the log cannot be written (said on stderr).
int HandleFor(const std::string& path, size_t adding, uint64_t maxBytes, kwio::KwFd& own) {
  KeptLogs& kept = ThreadKeptLogs();
  // Without the count of forks, a kept handle could be a parent's.
  const bool keeping = ForksCounted();
  struct stat st;
  int fd = keeping && LookAtLog(path, st) && S_ISREG(st.st_mode) ? kept.Find(path, st) : -1;
  CTqError why;
  if (fd < 0) {
    own = OpenLogForAppend(path, why);
    if (!own) return SayLogLost(path, why), -1;
    if (::fstat(own.get(), &st) != 0) return SayLogLost(path, errno), -1;
    fd = own.get();
    if (keeping) kept.Keep(path, std::move(own), st);
  }
  if (static_cast<uint64_t>(st.st_size) + adding > maxBytes) {
    // The rotation works on a handle of its own; a kept one goes.
    own.reset();
    kept.Forget(path);
    own = OpenLogForAppend(path, why);
    if (!own) return SayLogLost(path, why), -1;
    {
      std::lock_guard<std::mutex> lock(g_writeMutex);
      own = RotateIfDue(path, std::move(own), adding, maxBytes);
    }
    fd = own.get();
  }
  return fd;
}

// A line goes out in one write to the log opened for appending, so that the
// lines of several threads (and processes) never mix; the threads hold the
// line lock shared, and the log file's mutex while its size is measured and
// the line written (a rotation also under the write lock), so that no line
// of another thread goes in between and takes the file past its size.
void AppendToFile(const std::string& path, const std::string& line) {
  // Read before any handle is taken: reading the setting may log a line of
  // its own (a value out of its range), which comes through here.
  const uint64_t maxBytes = Bounds().maxBytes;
  std::shared_lock<std::shared_mutex> lock(g_lineMutex, std::defer_lock);
  if (!t_streaming) lock.lock();
  std::lock_guard<std::mutex> fileLock(LogFileMutex(path));
  kwio::KwFd own;  // a handle of this line alone, closed after it
  const int fd = HandleFor(path, line.size(), maxBytes, own);
  if (fd < 0) return;
  if (const int error = kwio::WriteAll(fd, line)) SayLogLost(path, error);
}

// The bytes of a streamed line's text held while it is measured: a text that
// fits them is written from them in one write, as any line.
constexpr size_t kHeldTextBytes = 64 * 1024;

// The first pass over a streamed line's text: counts it no further than one
// byte past limit (then it takes no more), holding its first kHeldTextBytes.
class TextMeasure : public EvDebug::Pieces {
 public:
  explicit TextMeasure(size_t limit) : m_limit(limit) {}
  bool Take(const char* data, size_t length) override {
    if (m_held.size() < kHeldTextBytes)
      m_held.append(data, std::min(length, kHeldTextBytes - m_held.size()));
    m_count += length;
    m_cut = m_count > m_limit;
    return !m_cut;
  }
  size_t count() const { return m_count; }
  bool cut() const { return m_cut; }
  std::string& held() { return m_held; }

 private:
  size_t m_limit;
  size_t m_count = 0;
  bool m_cut = false;
  std::string m_held;
};

// Counts the text it is handed.
class TextCount : public EvDebug::Pieces {
 public:
  bool Take(const char*, size_t length) override {
    m_count += length;
    return true;
  }
  size_t count() const { return m_count; }

 private:
  size_t m_count = 0;
};

// The second pass over a streamed line's text: the line's start, then the
// text's first shown bytes go into the log (line ends as blanks); once a
// byte past them comes, or the text ends (End), the line is ended and the
// locks given back; the rest is only counted.
class LineWriter : public EvDebug::Pieces {
 public:
  LineWriter(const std::string& path, int fd, const std::string& start, size_t shown,
             const std::string& end, std::unique_lock<std::shared_mutex>& lock)
      : m_path(path), m_fd(fd), m_shown(shown), m_end(end), m_lock(lock) {
    Write(start.data(), start.size());
  }
  ~LineWriter() { End(); }
  bool Take(const char* data, size_t length) override {
    if (!m_ended) {
      const size_t take = std::min(length, m_shown - m_written);
      Write(data, take);
      m_written += take;
      if (take < length) End();
    }
    m_count += length;
    return true;
  }
  // Ends the line (once).
  void End() {
    if (m_ended) return;
    m_ended = true;
    // The tail (its line ends already blanks) and the line's end, as they are.
    if (!m_failed)
      if (const int error = kwio::WriteAll(m_fd, m_end)) SayLogLost(m_path, error);
    ::flock(m_fd, LOCK_UN);
    t_streaming = m_nested;
    if (m_lock.owns_lock()) m_lock.unlock();
  }
  size_t count() const { return m_count; }

 private:
  void Write(const char* data, size_t length) {
    if (m_failed || length == 0) return;
    int error = 0;
    if (std::memchr(data, '\n', length) == nullptr && std::memchr(data, '\r', length) == nullptr) {
      error = kwio::WriteAll(m_fd, data, length);
    } else {
      std::string piece(data, length);
      OneLine(piece);
      error = kwio::WriteAll(m_fd, piece);
    }
    if (error != 0) {
      m_failed = true;
      SayLogLost(m_path, error);
    }
  }

  const std::string& m_path;
  int m_fd;
  size_t m_shown;
  const std::string& m_end;
  std::unique_lock<std::shared_mutex>& m_lock;
  const bool m_nested = t_streaming;  // a line written while another streams (none is expected)
  size_t m_written = 0;
  size_t m_count = 0;
  bool m_ended = false;
  bool m_failed = false;
};

// Writes start, the first shown bytes of text and end as one line into the
// log of path, holding the line lock alone (and the file's lock) until the
// line is ended; total gets the length of the whole text. False when the text
// could not be made.
bool StreamLine(const std::string& path, const std::string& start, EvDebug::LineText& text,
                size_t shown, const std::string& end, uint64_t maxBytes, size_t& total) {
  std::unique_lock<std::shared_mutex> lock(g_lineMutex, std::defer_lock);
  if (!t_streaming) lock.lock();
  kwio::KwFd own;
  const int fd = HandleFor(path, start.size() + shown + end.size(), maxBytes, own);
  if (fd < 0) {
    TextCount count;
    if (lock.owns_lock()) lock.unlock();
    const bool made = text.WriteTo(count);
    total = count.count();
    return made;
  }
  // Another process's rotation waits for the line.
  ::flock(fd, LOCK_EX);
  LineWriter writer(path, fd, start, shown, end, lock);
  t_streaming = true;
  const bool made = text.WriteTo(writer);
  writer.End();
  total = writer.count();
  return made;
}

// The threshold in force for the host root and the focus: a hash of both
// (upper 48 bits) and the level (lower 16 bits) in one word, and the steady
// time it was read at. A line that the cached threshold filters out costs two
// atomic loads, a clock read and the hash of the root's text: no lock and no
// allocation.
std::atomic<uint64_t> g_levelWord{0};
std::atomic<int64_t> g_levelReadAtNs{0};  // 0: never read

void HashBytes(uint64_t& h, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= 1099511628211ULL;
  }
}

// The key of the threshold: the text of kwhost::Root() and the focus
// generation, hashed without building them.
uint64_t ThresholdKey() {
  uint64_t h = 1469598103934665603ULL;
  const kwhost::RootText root = kwhost::RootPieces();
  HashBytes(h, root.base, root.length);
  HashBytes(h, root.suffix, std::strlen(root.suffix));
  uint64_t focus = KWPI_Focus::generation();
  HashBytes(h, reinterpret_cast<const char*>(&focus), sizeof(focus));
  return h << 16;
}

int CurrentThreshold() {
  const uint64_t key = ThresholdKey();
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // The time is stored after the word: a reader that sees a time also sees
  // the word stored with it (or a later one).
  const int64_t readAt = g_levelReadAtNs.load(std::memory_order_acquire);
  const uint64_t word = g_levelWord.load(std::memory_order_acquire);
  if (readAt != 0 && (word & ~0xFFFFULL) == key && now - readAt < 1000000000LL)
    return static_cast<int>(word & 0xFFFF);

  const long long level = KWPlatformInfo().getSetting(kwsettings::nDebugLevel);
  g_levelWord.store(key | static_cast<uint64_t>(level), std::memory_order_release);
  g_levelReadAtNs.store(now != 0 ? now : 1, std::memory_order_release);
  return static_cast<int>(level);
}

// The process and thread ids of the calling thread, asked of the system once
// per thread (and again in the child after a fork).
void ThreadIds(int& pid, int& tid) {
  const bool registered = ForksCounted();
  thread_local unsigned seenForks = ~0u;
  thread_local int cachedPid = 0;
  thread_local int cachedTid = 0;
  const unsigned forks = g_forks.load(std::memory_order_relaxed);
  if (!registered || seenForks != forks) {
    cachedPid = static_cast<int>(::getpid());
    cachedTid = static_cast<int>(::gettid());
    seenForks = forks;
  }
  pid = cachedPid;
  tid = cachedTid;
}

std::string LinePrefix(long long jobId) {
  char buf[160];
  int pid = 0, tid = 0;
  ThreadIds(pid, tid);
  std::snprintf(buf, sizeof(buf), "%s pid=%d tid=%d job=%lld ", TimeText().c_str(), pid, tid,
                jobId);
  return buf;
}

// A line up to its text: the prefix, the level, "ERROR" and the tag.
std::string LineStart(int level, const char* tag, long long jobId, bool isError) {
  std::string line = LinePrefix(jobId);
  line += "L" + std::to_string(level) + " ";
  if (isError) line += "ERROR ";
  if (tag && *tag) {
    std::string t(tag);
    OneLine(t);
    // Callers often pass their name already bracketed ("[CopyPatchFiles]").
    bool bracketed = t.size() >= 2 && t.front() == '[' && t.back() == ']';
    line += bracketed ? t + " " : "[" + t + "] ";
  }
  return line;
}

// The bytes of a line's text that keep a line of start and end bytes around
// it within the log's size.
size_t TextRoom(size_t start, size_t end, uint64_t maxBytes) {
  return maxBytes > start + end ? static_cast<size_t>(maxBytes - start - end) : 0;
}

}  // namespace

// ---------------------------------------------------------------- EvDebug

EvDebug::EvDebug(EvDebugFileInstance* instance) : m_instance(instance) {
  if (instance) m_instanceLogName = instance->m_logName;
}

bool EvDebug::initialize(EvDebugFileInstance* instance, unsigned int logId, long long jobId,
                         bool /*flag*/, const std::string& /*name*/) {
  kwfolder::Folder logFolder;
  if (kwhost::ReachBelowHostRoot("log", kwfolder::kMake, logFolder).IsError()) return false;
  std::string logName = LogNameForId(logId);
  if (instance) {
    instance->m_handle = g_nextHandle.fetch_add(1);
    instance->m_logId = logId;
    instance->m_jobId = jobId;
    instance->m_logName = logName;
    instance->m_filePath = LogFilePath(logName);
  }
  m_logId = logId;
  m_jobId = jobId;
  m_logName = logName;
  m_initialized = true;
  return true;
}

unsigned int EvDebug::getLogId(const char* logName) {
  std::string name = (logName && *logName) ? logName : kDefaultLog;
  std::lock_guard<std::mutex> lock(g_namesMutex);
  for (const auto& kv : LogNames())
    if (kv.second == name) return kv.first;
  // FNV-1a of the name; the name is remembered so the id finds its log.
  unsigned int h = 2166136261u;
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  if (IsUsableLogName(name) && LogNames().find(h) == LogNames().end()) LogNames()[h] = name;
  return h;
}

std::string EvDebug::getLogName() const {
  if (m_initialized && IsUsableLogName(m_logName)) return m_logName;
  EvDebugFileInstance* current = t_currentInstance;
  if (current && IsUsableLogName(current->m_logName)) return current->m_logName;
  if (IsUsableLogName(m_instanceLogName)) return m_instanceLogName;
  return kDefaultLog;
}

std::string EvDebug::getLogFilePath() const {
  return LogFilePath(getLogName());
}

int EvDebug::getDebugLevel() const {
  return CurrentThreshold();
}

std::string EvDebug::getClientName() const {
  // Read again at most once a second for the host root and the focus, as the
  // threshold: a receiver names this machine in every line and whitelist of
  // every file it takes.
  static std::mutex mutex;
  static uint64_t cachedKey = 0;
  static int64_t readAtNs = 0;  // 0: never read
  static std::string cached;
  const uint64_t key = ThresholdKey();
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (readAtNs != 0 && cachedKey == key && now - readAtNs < 1000000000LL) return cached;
  }
  std::string name = KWPlatformInfo().getLocalClientName();
  std::lock_guard<std::mutex> lock(mutex);
  cachedKey = key;
  readAtNs = now != 0 ? now : 1;
  cached = name;
  return name;
}

void EvDebug::WriteLine(int level, const char* tag, long long jobId, const std::string& text,
                        bool isError) {
  if (level < 0) level = 0;
  if (level > CurrentThreshold()) return;
  const LogBounds bounds = Bounds();
  std::string line = LineStart(level, tag, jobId != 0 ? jobId : m_jobId, isError);
  const size_t start = line.size();
  // A line longer than a log file is cut to fit it.
  const size_t shown = std::min(text.size(), TextRoom(start, 1, bounds.maxBytes));
  line.append(text, 0, shown);
  OneLine(line, start);
  line += '\n';
  const std::string path = getLogFilePath();
  AppendToFile(path, line);
  if (shown < text.size())
    AppendToFile(path, LineStart(level, tag, jobId != 0 ? jobId : m_jobId, isError) +
                           CutText(shown, text.size(), bounds) + "\n");
}

bool EvDebug::WriteStreamed(int level, const char* tag, long long jobId, const std::string& head,
                            LineText& text, const std::string& tail) {
  if (level < 0) level = 0;
  if (level > CurrentThreshold()) return true;
  const LogBounds bounds = Bounds();
  if (jobId == 0) jobId = m_jobId;
  std::string start = LineStart(level, tag, jobId, false) + head;
  OneLine(start);
  std::string end = tail;
  OneLine(end);
  end += '\n';
  const size_t limit = static_cast<size_t>(
      std::min<uint64_t>(bounds.dumpBytes, TextRoom(start.size(), end.size(), bounds.maxBytes)));
  TextMeasure measure(limit);
  if (!text.WriteTo(measure) && !measure.cut()) return false;
  const size_t shown = std::min(measure.count(), limit);
  size_t total = measure.count();
  const std::string path = getLogFilePath();
  if (shown <= measure.held().size()) {
    // The text to show is held: one write, as any line.
    std::string& line = measure.held();
    line.resize(shown);
    OneLine(line);
    AppendToFile(path, start + line + end);
    if (measure.cut()) {
      TextCount count;
      if (!text.WriteTo(count)) return false;
      total = count.count();
    }
  } else if (!StreamLine(path, start, text, shown, end, bounds.maxBytes, total)) {
    return false;
  }
  if (total > shown)
    AppendToFile(path, LineStart(level, tag, jobId, false) + CutText(shown, total, bounds) + "\n");
  return true;
}

void EvDebug::handleMsgEventDebug_NEW(int level, const char* tag, unsigned int, int,
                                      long long jobId, const char* tag2, const char* format,
                                      va_list args) {
  int lvl = level < 0 ? 0 : level;
  if (lvl > CurrentThreshold()) return;
  WriteLine(lvl, tag ? tag : tag2, jobId, VFormat(format, args));
}

#define KW_EVDEBUG_FORWARD(level, tag, jobId, format, isError) \
  do {                                                         \
    int lvl_ = (level) < 0 ? 0 : (level);                      \
    if (lvl_ > CurrentThreshold()) return;                     \
    va_list args_;                                             \
    va_start(args_, format);                                   \
    std::string text_ = VFormat(format, args_);                \
    va_end(args_);                                             \
    WriteLine(lvl_, tag, jobId, text_, isError);               \
  } while (0)

void EvDebug::debug(const char* format, ...) {
  KW_EVDEBUG_FORWARD(0, nullptr, 0, format, false);
}
void EvDebug::debugLvl(int level, const char* format, ...) {
  KW_EVDEBUG_FORWARD(level, nullptr, 0, format, false);
}
void EvDebug::debugLvl(int level, long long jobId, const char* format, ...) {
  KW_EVDEBUG_FORWARD(level, nullptr, jobId, format, false);
}
void EvDebug::Debug(const char* tag, const char* format, ...) {
  KW_EVDEBUG_FORWARD(0, tag, 0, format, false);
}
void EvDebug::DebugLvl(const char* tag, int level, const char* format, ...) {
  KW_EVDEBUG_FORWARD(level, tag, 0, format, false);
}
void EvDebug::DebugLvl(const char* tag, int level, long long jobId, const char* format, ...) {
  KW_EVDEBUG_FORWARD(level, tag, jobId, format, false);
}
void EvDebug::DebugJob(const char* tag, long long jobId, const char* format, ...) {
  KW_EVDEBUG_FORWARD(0, tag, jobId, format, false);
}
void EvDebug::DebugJob(int level, const char* tag, long long jobId, const char* format, ...) {
  KW_EVDEBUG_FORWARD(level, tag, jobId, format, false);
}
void EvDebug::Error(const char* tag, const char* format, ...) {
  KW_EVDEBUG_FORWARD(0, tag, 0, format, true);
}
void EvDebug::ErrorJob(const char* tag, long long jobId, const char* format, ...) {
  KW_EVDEBUG_FORWARD(0, tag, jobId, format, true);
}

#undef KW_EVDEBUG_FORWARD

// ---------------------------------------------------------------- ThLvlEvDebugFileInstance

ThLvlEvDebugFileInstance::ThLvlEvDebugFileInstance(EvDebugFileInstance* instance)
    : m_previous(t_currentInstance) {
  t_currentInstance = instance;
}

ThLvlEvDebugFileInstance::~ThLvlEvDebugFileInstance() {
  t_currentInstance = m_previous;
}

EvDebugFileInstance* ThLvlEvDebugFileInstance::Current() {
  return t_currentInstance;
}

// ---------------------------------------------------------------- EvEvent

void EvEvent::RegisterEventText(int eventId, const std::string& pattern) {
  std::lock_guard<std::mutex> lock(g_eventMutex);
  EventTexts()[eventId] = pattern;
}

std::string EvEvent::EventText(int eventId, const std::vector<std::string>& args) {
  std::string pattern;
  {
    std::lock_guard<std::mutex> lock(g_eventMutex);
    auto it = EventTexts().find(eventId);
    if (it != EventTexts().end()) pattern = it->second;
  }
  if (!pattern.empty()) return CTqString::FormatList(pattern, args).str();
  char buf[32];
  std::snprintf(buf, sizeof(buf), "Event 0x%08x", static_cast<unsigned int>(eventId));
  std::string text = buf;
  for (const std::string& a : args) text += " [" + a + "]";
  return text;
}

namespace {
void WriteEvent(const char* kind, int eventId, long long jobId, int severity,
                const std::vector<std::string>& args) {
  std::string text = EvEvent::EventText(eventId, args);
  OneLine(text);
  char head[96];
  std::snprintf(head, sizeof(head), "%s id=0x%08x severity=0x%x ", kind,
                static_cast<unsigned int>(eventId), static_cast<unsigned int>(severity));
  AppendToFile(LogFilePath("Events"), LinePrefix(jobId) + head + text + "\n");
}
}  // namespace

void EvEvent::MajorEvent(int eventId, long long jobId, int severity,
                         const std::vector<std::string>& args) {
  WriteEvent("EVENT", eventId, jobId, severity, args);
}

void EvEvent::InfoEvent(int eventId, long long jobId, int severity,
                        const std::vector<std::string>& args) {
  WriteEvent("INFO", eventId, jobId, severity, args);
}
