// EvDebug, the debug log: log names and files, the line format, the level
// threshold ("EventManager" / "nDebugLevel", read again at most once a
// second), rotation of a full log file, and EvEvent, the user-visible events.
#include "platform/EvDebug.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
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

void OneLine(std::string& text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
}

// Log rotation: a log that would grow past the registry number
// "EventManager" / "nLogFileMaxKB" (read again at most once a second) is moved to "<name>.log.1"
// before the line is written, the older ones to ".2" and ".3"; the oldest is dropped. Several
// processes append to one log: the file is locked while it is moved, and only the file still at its
// path is moved (another process may have rotated it meanwhile).
const int kKeptLogFiles = 3;
// Log files whose loss a process says on stderr at most.
const size_t kMostLostLogsSaid = 64;

struct RotationCache {
  std::string root;
  uint64_t maxBytes = 0;
  std::chrono::steady_clock::time_point readAt;
};

uint64_t RotationBytes() {
  // Each thread keeps its own copy, so that a line takes no lock for it.
  thread_local RotationCache cache;
  std::string root = kwhost::Root();
  auto now = std::chrono::steady_clock::now();
  if (cache.maxBytes != 0 && cache.root == root && now - cache.readAt < std::chrono::seconds(1))
    return cache.maxBytes;
  const long long kb = KWPlatformInfo().getSetting(kwsettings::nLogFileMaxKB);
  cache.root = root;
  cache.maxBytes = static_cast<uint64_t>(kb) * 1024;
  cache.readAt = now;
  return cache.maxBytes;
}

// The folder of a log file's path (the log folder below the host root)
// reached from the host root (a link inside it followed, one leading out
// refused), made when missing; the file's name in it goes to name.
CTqError OpenLogFolder(const std::string& path, std::string& name, kwfolder::Folder& folder) {
  return kwfolder::Reach(kwhost::Root(), path, kwfolder::kMake | kwfolder::kParent, folder, &name);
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
// named when it was opened. A line looks at the path first (one lstat) and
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

// A line goes out in one write to the log opened for appending, so that the
// lines of several threads (and processes) never mix; only a rotation is
// done under the lock, and the threads that log at once do not queue on each
// other's writes.
void AppendToFile(const std::string& path, const std::string& line) {
  thread_local KeptLogs kept;
  // Read before any handle is taken: reading the setting may log a line of
  // its own (a value out of its range), which comes through here.
  const uint64_t maxBytes = RotationBytes();
  // Without the count of forks, a kept handle could be a parent's.
  const bool keeping = ForksCounted();
  struct stat st;
  int fd =
      keeping && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? kept.Find(path, st) : -1;
  kwio::KwFd own;  // a handle of this line alone, closed after it
  CTqError why;
  if (fd < 0) {
    own = OpenLogForAppend(path, why);
    if (!own) return SayLogLost(path, why);
    if (::fstat(own.get(), &st) != 0) return SayLogLost(path, errno);
    fd = own.get();
    if (keeping) kept.Keep(path, std::move(own), st);
  }
  if (static_cast<uint64_t>(st.st_size) + line.size() > maxBytes) {
    // The rotation works on a handle of its own; a kept one goes.
    own.reset();
    kept.Forget(path);
    own = OpenLogForAppend(path, why);
    if (!own) return SayLogLost(path, why);
    {
      std::lock_guard<std::mutex> lock(g_writeMutex);
      own = RotateIfDue(path, std::move(own), line.size(), maxBytes);
    }
    fd = own.get();
  }
  if (const int error = kwio::WriteAll(fd, line)) SayLogLost(path, error);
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

}  // namespace

// ---------------------------------------------------------------- EvDebug

EvDebug::EvDebug(EvDebugFileInstance* instance) : m_instance(instance) {
  if (instance) m_instanceLogName = instance->m_logName;
}

bool EvDebug::initialize(EvDebugFileInstance* instance, unsigned int logId, long long jobId,
                         bool /*flag*/, const std::string& /*name*/) {
  kwfolder::Folder logFolder;
  if (kwfolder::Reach(kwhost::Root(), "log", kwfolder::kMake, logFolder).IsError()) return false;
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
  std::string body = text;
  OneLine(body);
  std::string line = LinePrefix(jobId != 0 ? jobId : m_jobId);
  line += "L" + std::to_string(level) + " ";
  if (isError) line += "ERROR ";
  if (tag && *tag) {
    std::string t(tag);
    OneLine(t);
    // Callers often pass their name already bracketed ("[CopyPatchFiles]").
    bool bracketed = t.size() >= 2 && t.front() == '[' && t.back() == ']';
    line += bracketed ? t + " " : "[" + t + "] ";
  }
  line += body;
  line += '\n';
  AppendToFile(getLogFilePath(), line);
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
