// The update installer's file family and its launch, shared by the
// update-operation install of a client (KwUpdateInstaller.cpp) and the legacy
// update request (KwLegacyUpdateReq.cpp).
//
// The family is three text files in one folder: the feature-release update
// list "KwSPUpdates.txt", the additional update list "KwUpdates.txt" and the
// configuration file "KwSPUpdatesConfig.txt" that points to both. Their names
// are fixed (the installer and the platform's other programs know them), so
// whoever writes them holds the folder's install lock (an exclusive lock on
// "<folder>/.KwSPUpdates.lock") from the first file written until the update
// installer has ended, and writes each file to a temporary file beside it
// that is then renamed over it: two install requests never mix their files,
// and a reader never sees half a file.
//
// Neither wait is without limit, so that one installer that hangs does not
// block every later install on the machine: the lock is waited for at most
// UpdateFlags / nInstallLockWaitTimeOutInMin minutes and the installer is
// stopped after UpdateFlags / nInstallUpdatesTimeOutInMin minutes (defaults
// and ranges in the settings table), both host
// time; either running out fails the install (and so reports its failure
// event).
//
// Every value written as a line is refused when it holds a control character
// (a line break would add keys). The update location, the folder the
// installer runs from, must resolve under a configured root (whole
// components, links resolved); the installer is started from an argument
// vector, never through a shell.
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/CTqError.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwProcess.h"
#include "platform/kwsRecords.h"

class CKwPatchesUpdateDBClient;
class EvDebug;

namespace kwupd {

// Longest update location and service-pack name accepted.
constexpr size_t kMaxLocationLength = 1023;
constexpr size_t kMaxSPNameLength = 99;

extern const char* const kSPListName;       // "KwSPUpdates.txt"
extern const char* const kAddListName;      // "KwUpdates.txt"
extern const char* const kConfigName;       // "KwSPUpdatesConfig.txt"
extern const char* const kInstallLockName;  // ".KwSPUpdates.lock"

// The names of the two limits (section UpdateFlags, minutes), for log lines.
extern const char* const kLockWaitValue;      // "nInstallLockWaitTimeOutInMin"
extern const char* const kInstallerRunValue;  // "nInstallUpdatesTimeOutInMin"
// The limits in force, in host seconds.
int LockWaitSec();
int InstallerRunSec();

// The exclusive install lock of a folder, held from construction to
// destruction; waits at most LockWaitSec() while another request holds it.
// The folder is one its owner reached (from the root it lies below: a link
// inside it followed, one leading out refused); the lock file is opened from
// its handle, never through a link, mode 0600.
class InstallLock {
 public:
  explicit InstallLock(const kwfolder::Folder& folder);
  // The same in the folder its owner holds, reached with the result reached:
  // a folder that could not be reached is not held, reached its error (a
  // refusal: Error() holds its line).
  InstallLock(const kwfolder::Folder& folder, const CTqError& reached);
  ~InstallLock();
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  bool Held() const { return static_cast<bool>(m_fd); }
  int Errno() const { return kwfolder::Errno(m_error); }
  // The error of a folder or lock file that could not be opened.
  const CTqError& Error() const { return m_error; }
  // Not held because another holder kept it beyond the wait.
  bool TimedOut() const { return Errno() == ETIMEDOUT; }
  int WaitedSec() const { return m_waitSec; }

 private:
  void Take(const kwfolder::Folder& folder);

  kwio::KwFd m_fd;
  CTqError m_error;
  int m_waitSec = 0;
};

// Writes the lines (each followed by "\n") to path atomically (a temporary
// file beside it renamed over it, mode 0644), path (absolute, below root by
// its name or where it stands) in its folder reached from root, a folder its
// owner holds (kwfolder::Reach(root, ...)), never from the path again. False
// with errno set.
bool WriteLines(const kwfolder::Folder& root, const std::string& path,
                const std::vector<std::string>& lines);

// The roots an update location may lie under, each as its owner took hold
// of it (the worker's software cache, SoftwareCacheRoot()), in the order
// they are tried.
using LocationRoots = std::vector<std::reference_wrapper<const kwhost::RootHold>>;

// The update location turned, once, where it arrives: backslashes turned
// into slashes, then it must lie under one of the roots (whole components,
// "." and ".." resolved, links inside the root followed; a root named by an
// empty text is skipped). turned receives the gate's turning
// (IsPathUnderHeldRoot: the root held, the location below it, the resolved
// path for lines); the work that follows reaches the location from that held
// root (ReachLocation), never by its text again. False with the reason.
bool ResolveLocation(const std::string& location, const LocationRoots& roots,
                     kwhost::Turned& turned, std::string& why);

// Reaches the update location from the root its gate held (ResolveLocation's
// turning, ReachTurned) as folder; reached receives the reach's error. False
// when no folder stands there (a missing folder, a file, a loop of links, a
// folder that may not be searched): the caller says the location does not
// exist. A link on the way that leads out of the held root is true, its
// refusal in reached, which OpenInstaller gives.
bool ReachLocation(const kwhost::Turned& turned, kwfolder::Folder& folder, CTqError& reached);

// The installer name in the update location's folder (ReachLocation's
// folder and error), opened once from the folder's handle (a link at its
// name followed while it stays inside the location's root) and checked on
// that descriptor: a regular file this process may execute. The run starts
// that file (RunUpdateInstaller's programFd).
KwProgramFile OpenInstaller(const kwfolder::Folder& folder, const CTqError& reached,
                            const char* name);

// Logs (level 0) why the install lock in folder was not taken, when another
// install held it beyond its wait (its line) or its file was refused (the
// refusal's line); the caller then says what it could not do.
void LogLockHeldOrRefused(EvDebug& log, const char* tag, long long job, const std::string& folder,
                          const InstallLock& lock);

// Logs (level 0) why the installer file could not be opened, when that was
// not that nothing is there: a link leading out (its refusal line), a loop
// of links, a folder that may not be searched.
void LogWhyNotOpened(EvDebug& log, const char* tag, long long job, const KwProgramFile& file);

// Runs the update installer from its argument vector and waits for it, at
// most InstallerRunSec() (log tag "[launchPatchInstaller]", every line at
// level 1 with the worker's job id). True unless the program could not be
// started or was stopped at the limit: the installer reports its own
// outcome. programFd: the installer's checked file, started from its
// descriptor (KwOpenCheckedProgram), or -1 to start argv[0] by its path.
bool RunUpdateInstaller(CKwPatchesUpdateDBClient& worker, const std::vector<std::string>& argv,
                        int programFd = -1);

// Splits a command line into its argument vector as launchPatchInstaller
// reads it: arguments are separated by blanks and tabs; a double quote
// starts or ends a quoted part, in which blanks and tabs belong to the
// argument; the quotes themselves are dropped. Nothing else is special (no
// variables, globs, redirections or ";"). False, with the reason, when a
// quote is left open or there is no argument.
bool SplitCommandLine(const std::string& command, std::vector<std::string>& argv, std::string& why);

// The Windows form of the update installer's command line (a text for the
// log and for the Windows client; never run on this host).
struct WindowsCommandFlags {
  bool rebootRequired = false;
  bool delayedReboot = false;
  bool removeIntersecting = false;
  bool restartWebService = false;
  bool restartShell = false;  // the restart flag was exactly 1
  bool runDBMaintenance = false;
};
std::string WindowsInstallUpdatesCommand(const std::string& location, const std::string& instance,
                                         const std::string& configPath, unsigned long long jobId,
                                         const WindowsCommandFlags& flags);

// Releases the texts and update entries that prepareInstallUpdatesReq copied
// into a record (the record itself stays; its fields are cleared).
void ReleaseAutoUpdateRecordCopies(KWSP_AutoUpdateDataReq61& record);

}  // namespace kwupd
