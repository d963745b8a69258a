// Job control of the platform: whether a job runs and whether it was told
// to quit.
//
// The job manager's view of a job lives in files below kwhost::Path("jobs"),
// so that a test or another process can mark a job running or ask it to quit:
//   jobs/<jobId>.running   the job runs; content: the owner's process id in
//                          decimal, or 0 for "no owner process" (a job marked
//                          by the job manager or a test). A mark whose owner
//                          process is gone counts as not running.
//   jobs/<jobId>.quit      the job was asked to quit.
// Files are written atomically (temporary file + rename).
//
// The quit file is looked for at most once per 100 ms of host time (the
// platform clock) per job in this process: tests of the flag in a tight loop
// cost no file-system call. A quit once seen stays seen; a quit asked for
// through RequestQuit in this process is seen at once, and ClearQuit in this
// process withdraws what was seen.
#pragma once

#include <cstdint>
#include <string>

// Small helpers for the job manager's side (and tests).
namespace kwjobs {

// Folder of the job files (kwhost::Path("jobs")).
std::string Folder();
// Marks the job running (ownerPid 0: not tied to a process). True on success.
bool MarkJobRunning(uint64_t jobId, int64_t ownerPid = 0);
// Removes the running mark. True when no mark is left.
bool MarkJobEnded(uint64_t jobId);
// Asks the job to quit / withdraws the request.
bool RequestQuit(uint64_t jobId);
bool ClearQuit(uint64_t jobId);
bool IsJobRunning(uint64_t jobId);
bool IsQuitRequested(uint64_t jobId);

// What this process knows of one job's quit file; lives as long as the
// process. QuitStateOf gives null for job id 0.
struct QuitState;
QuitState* QuitStateOf(uint64_t jobId);
// IsQuitRequested through a state from QuitStateOf (no lookup).
bool IsQuitRequested(QuitState* state, uint64_t jobId);

}  // namespace kwjobs

// Asks the job manager about jobs.
class KWJobQuery {
 public:
  KWJobQuery() = default;
  // Prepares the query; reserved is not used. True when usable.
  bool init(void* reserved);
  // True when the job is marked running (and its owner process, when one is
  // recorded, is alive). Job id 0 is never running.
  bool isJobRunning(uint64_t jobId);
};

// The job-control client of one job.
class KWJobCtrlClient {
 public:
  explicit KWJobCtrlClient(int verboseLevel = 0);
  // Ends the work when finishedWork... was not called.
  ~KWJobCtrlClient();
  KWJobCtrlClient(const KWJobCtrlClient&) = delete;
  KWJobCtrlClient& operator=(const KWJobCtrlClient&) = delete;

  // Attaches to the job. Returns non-zero when the client is usable; 0 for job
  // id 0, a second Init2, or when the job files cannot be written. A job that
  // is not marked running yet is marked running by this process (and the mark
  // is removed again by finishedWork...). The flags, platform type and texts
  // are kept for information only.
  int Init2(uint64_t jobId, const std::string& hostName, int controlFlags, int platformType,
            const std::string& jobControlText, const std::string& clientName);

  // Non-zero when the job was asked to quit. 0 before a successful Init2.
  int checkQuitFlag();

  // The work of this client is done: removes the running mark that Init2 made.
  // Returns 0. Unlike a job process of the platform this never exits the
  // process; the time-out (ms) is accepted and not needed.
  int finishedWork(int timeoutMs);
  int finishedWorkWithoutExit(int timeoutMs);

  uint64_t getJobId() const { return m_jobId; }
  bool isInitialized() const { return m_initialized; }

 private:
  void Finish();

  int m_verbose;
  uint64_t m_jobId;
  bool m_initialized;
  bool m_ownsRunningMark;
  bool m_finished;
  int m_controlFlags;
  int m_platformType;
  std::string m_hostName;
  std::string m_text;
  std::string m_clientName;
  kwjobs::QuitState* m_quitState;  // of the attached job
};
