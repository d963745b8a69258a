// Job control through the mark files below kwhost::Path("jobs"): marking a
// job running or ended, asking it to quit and clearing the request, the
// owner-process check of a running mark, KWJobQuery and KWJobCtrlClient.
#include "platform/KWJobCtrlClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/EvDebug.h"
#include "platform/KwClock.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwLineRead.h"
#include "platform/FXProcess.h"
#include "platform/KwSafePath.h"
#include "platform/KwFileTests.h"

namespace kwjobs {
namespace {

// The jobs folder below the host root (Folder()).
const char kJobsFolder[] = "jobs";

std::string JobFile(uint64_t jobId, const char* suffix) {
  return Folder() + "/" + std::to_string(jobId) + suffix;
}

// The jobs folder, reached below the host root the setting names (a link
// inside it followed, one leading out refused; made when missing with make),
// and the name of path's file in it.
CTqError OpenJobsFolder(const std::string& path, std::string& name, bool make,
                        kwfolder::Folder& folder) {
  name = path.substr(path.rfind('/') + 1);
  return kwhost::ReachBelowHostRoot(kJobsFolder, make ? kwfolder::kMake : kwfolder::kNone, folder);
}

// Removes a job file from the jobs folder's handle; a missing one (or a
// missing folder) counts as removed.
bool RemoveFile(const std::string& path) {
  std::string name;
  kwfolder::Folder folder;
  CTqError error = OpenJobsFolder(path, name, false, folder);
  if (error.IsError()) return kwfolder::Errno(error) == ENOENT;
  return folder.Remove(name, kwfolder::kFileOnly).IsSuccess();
}

// Writes a job file atomically in the jobs folder, from its handle.
bool WriteMark(const std::string& path, const std::string& content) {
  std::string name;
  kwfolder::Folder folder;
  return OpenJobsFolder(path, name, true, folder).IsSuccess() &&
         folder.WriteAtomic(name, content, 0644).IsSuccess();
}

// The first line of the running mark path, open as in, into text. A line
// longer than a line may be is not read (kTooLong), and said in the log.
kwio::LineRead ReadMarkLine(std::istream& in, const std::string& path, std::string& text) {
  const kwio::LineRead read = kwio::ReadLine(in, text);
  if (read == kwio::LineRead::kTooLong) {
    EvDebug log;
    log.Debug("[kwjobs]", "%s", kwio::LongLineText(path, 1).c_str());
  }
  return read;
}

// The head of the mark path (its first kwio::kMaxLineBytes + 1 bytes, what
// its first line is told from), opened from the jobs folder's handle, as in.
// False when it cannot be opened.
bool OpenMark(const std::string& path, std::istringstream& in) {
  std::string name;
  kwfolder::Folder folder;
  kwio::KwFd fd;
  if (OpenJobsFolder(path, name, false, folder).IsError() ||
      folder.OpenFile(name, O_RDONLY | O_NONBLOCK, fd).IsError())
    return false;
  std::string head(kwio::kMaxLineBytes + 1, '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), &head[got], head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  in.str(head);
  return true;
}

// The owner process id recorded in a running mark: 0 none, -1 unreadable.
int64_t ReadOwner(const std::string& path) {
  std::istringstream in;
  if (!OpenMark(path, in)) return -1;
  std::string text;
  // The mark is there, but it names no owner that can be read.
  if (ReadMarkLine(in, path, text) == kwio::LineRead::kTooLong) return 0;
  if (text.empty()) return 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || v < 0) return 0;
  return static_cast<int64_t>(v);
}

constexpr int64_t kQuitLookMs = 100;
constexpr int64_t kNeverLooked = INT64_MIN;

}  // namespace

// What this process knows of one job's quit file. The file is looked at at
// most once per kQuitLookMs of host time; a quit once seen stays seen until
// this process withdraws it. Entries live as long as the process (one per
// job and host root), so that a client holds its own without a lock.
struct QuitState {
  std::atomic<bool> quit{false};
  // Host time of the last look; kNeverLooked before the first.
  std::atomic<int64_t> lookedMs{kNeverLooked};
};

namespace {

QuitState& StateOf(const std::string& quitPath) {
  static std::mutex* mutex = new std::mutex;
  static auto* states = new std::map<std::string, std::unique_ptr<QuitState> >;
  std::lock_guard<std::mutex> lock(*mutex);
  std::unique_ptr<QuitState>& slot = (*states)[quitPath];
  if (slot == nullptr) slot = std::make_unique<QuitState>();
  return *slot;
}

// The quit test of a job through its state: the file is looked at when the
// last look is kQuitLookMs old (or the clock went back); one caller looks,
// the others meanwhile take the last answer.
bool QuitSeen(QuitState& state, uint64_t jobId) {
  if (state.quit.load(std::memory_order_acquire)) return true;
  const int64_t now = kwclock::NowMs();
  int64_t looked = state.lookedMs.load(std::memory_order_relaxed);
  if (looked != kNeverLooked && now >= looked && now - looked < kQuitLookMs) return false;
  if (!state.lookedMs.compare_exchange_strong(looked, now, std::memory_order_relaxed))
    return state.quit.load(std::memory_order_acquire);
  if (!kwfs::IsRegularEntry(JobFile(jobId, ".quit")))
    return state.quit.load(std::memory_order_acquire);
  state.quit.store(true, std::memory_order_release);
  return true;
}

}  // namespace

std::string Folder() {
  return kwhost::Path(kJobsFolder);
}

bool MarkJobRunning(uint64_t jobId, int64_t ownerPid) {
  if (jobId == 0) return false;
  return WriteMark(JobFile(jobId, ".running"), std::to_string(ownerPid < 0 ? 0 : ownerPid) + "\n");
}

bool MarkJobEnded(uint64_t jobId) {
  return RemoveFile(JobFile(jobId, ".running"));
}

bool RequestQuit(uint64_t jobId) {
  if (jobId == 0) return false;
  const std::string path = JobFile(jobId, ".quit");
  if (!WriteMark(path, "quit\n")) return false;
  // Seen at once in this process, without waiting for the next look.
  StateOf(path).quit.store(true, std::memory_order_release);
  return true;
}

bool ClearQuit(uint64_t jobId) {
  const std::string path = JobFile(jobId, ".quit");
  const bool removed = RemoveFile(path);
  if (removed) {
    QuitState& state = StateOf(path);
    state.quit.store(false, std::memory_order_release);
    state.lookedMs.store(kNeverLooked, std::memory_order_relaxed);
  }
  return removed;
}

bool IsJobRunning(uint64_t jobId) {
  if (jobId == 0) return false;
  const std::string path = JobFile(jobId, ".running");
  if (!kwfs::IsRegularEntry(path)) return false;
  int64_t owner = ReadOwner(path);
  if (owner < 0) return false;  // vanished between the two looks
  if (owner == 0) return true;
  return FXProcess(owner, CTimeStamp(), nullptr, true).isAlive();
}

bool IsQuitRequested(uint64_t jobId) {
  return jobId != 0 && QuitSeen(StateOf(JobFile(jobId, ".quit")), jobId);
}

QuitState* QuitStateOf(uint64_t jobId) {
  return jobId == 0 ? nullptr : &StateOf(JobFile(jobId, ".quit"));
}

bool IsQuitRequested(QuitState* state, uint64_t jobId) {
  return state != nullptr && jobId != 0 && QuitSeen(*state, jobId);
}

}  // namespace kwjobs

// ---------------------------------------------------------------------------

bool KWJobQuery::init(void* /*reserved*/) {
  return true;
}

bool KWJobQuery::isJobRunning(uint64_t jobId) {
  return kwjobs::IsJobRunning(jobId);
}

// ---------------------------------------------------------------------------

KWJobCtrlClient::KWJobCtrlClient(int verboseLevel)
    : m_verbose(verboseLevel),
      m_jobId(0),
      m_initialized(false),
      m_ownsRunningMark(false),
      m_finished(false),
      m_controlFlags(0),
      m_platformType(0),
      m_quitState(nullptr) {}

KWJobCtrlClient::~KWJobCtrlClient() {
  Finish();
}

int KWJobCtrlClient::Init2(uint64_t jobId, const std::string& hostName, int controlFlags,
                           int platformType, const std::string& jobControlText,
                           const std::string& clientName) {
  if (m_initialized || jobId == 0) return 0;
  kwfolder::Folder jobs;
  if (kwhost::ReachBelowHostRoot(kwjobs::kJobsFolder, kwfolder::kMake, jobs).IsError()) return 0;
  if (!kwjobs::IsJobRunning(jobId)) {
    if (!kwjobs::MarkJobRunning(jobId, static_cast<int64_t>(getpid()))) return 0;
    m_ownsRunningMark = true;
  }
  m_jobId = jobId;
  m_hostName = hostName;
  m_controlFlags = controlFlags;
  m_platformType = platformType;
  m_text = jobControlText;
  m_clientName = clientName;
  m_quitState = kwjobs::QuitStateOf(jobId);
  m_initialized = true;
  m_finished = false;
  return 1;
}

int KWJobCtrlClient::checkQuitFlag() {
  if (!m_initialized) return 0;
  return kwjobs::IsQuitRequested(m_quitState, m_jobId) ? 1 : 0;
}

void KWJobCtrlClient::Finish() {
  if (m_finished) return;
  m_finished = true;
  if (m_ownsRunningMark) {
    // Remove the mark only while it is still this process's own.
    const std::string path = kwjobs::Folder() + "/" + std::to_string(m_jobId) + ".running";
    std::istringstream in;
    std::string owner;
    if (kwjobs::OpenMark(path, in) &&
        kwjobs::ReadMarkLine(in, path, owner) == kwio::LineRead::kLine &&
        owner == std::to_string(getpid()))
      kwjobs::MarkJobEnded(m_jobId);
    m_ownsRunningMark = false;
  }
}

int KWJobCtrlClient::finishedWork(int /*timeoutMs*/) {
  Finish();
  return 0;
}

int KWJobCtrlClient::finishedWorkWithoutExit(int /*timeoutMs*/) {
  Finish();
  return 0;
}
