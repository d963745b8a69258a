// kwhostd: the communication service of one host.
//
// Serves the host root named by KW_HOST_ROOT: listens on this host's address
// and port from the host table (hosts.tbl under the host root), and runs every
// attached session in the library entry named by its keys (registry section
// "CommServer/Libraries"). Stops cleanly on SIGTERM, SIGINT and every other
// signal that would end it (see InstallStopSignals); before it listens it
// loads each library that section names, and refuses to start (exit code 1)
// when one does not load, when the registry lacks this host's client name
// (emptied or lost), or when the install home holds a UNIX setup library that
// does not load or lacks its entry.
//
// A host root (or its registry, log or run folder, or a log file already in
// the log folder) that this process cannot write is refused before anything
// starts: the message names the folder or file and what to do, and the exit
// code is 1. Before it serves, the service writes in its log a line for each
// numeric setting of the registry out of its range (see
// KWPlatformInfo::getSetting), and warns (also on stderr) of a software-cache
// root that is relative, missing or no folder, and of each top folder of it
// (KWMedia, KWUpdates, KWPackages) that is a link leading out of it. An option
// of --init without its value (or followed by another option) is refused, and
// so is --init without --library (exit code 2).
//
// A KW_HOST_ROOT that is set but not an absolute path (an empty one
// included) is refused before anything starts, --init too (exit code 1).
// A host root that was never set up (no host table) is refused before
// anything is written there; a service that never listened writes no
// "stopped" line in its log.
//
// While it serves, "<host root>/run/kwhostd.ready" holds its process id and
// listening address; the file is removed when it stops. A second kwhostd of
// the same host root, which cannot listen, names the process that serves it.
// Once it listens, and before it serves, it removes the push folders of its
// install home (<install home>/TmpCache/push-*) that pushes cut short by a
// kill left; then, on a thread of its own while it serves, it loads the
// libraries that peers attach to (registry "CommServer/Libraries"), removes
// the private folders (".kwremoving-XXXXXX") that removals cut short by a
// kill left at its roots and at the top of each file system mounted below
// them (saying in its log what it sweeps and when the sweep ends), and
// removes the partial files (".kwpart-XXXXXX", older than an hour) that
// receives cut short by a kill left below its host root, its software cache
// and its install home. A stop ends those sweeps at their next entry or
// folder and waits for them.
//
// A KW_TIME_SCALE that is not a number above 0 and at most 1000 is refused
// before anything starts: the message names the variable, its value and the
// range (on stderr, and in the service's log when the host root is fit to
// serve), and the exit code is 1.
//
// kwhostd --init --library <path> [options] prepares a host root that has no
// host table yet as one host of the machine's loopback network and exits:
//
//   --type mainhost|cache|client  what the host is (default mainhost): the
//                     Mainhost; a cache host (a source cache or an update
//                     agent, with a software cache of its own); a client
//   --client <name>   its client name (default: the machine's short name);
//                     this and --host: 1 to 127 ASCII letters, digits, ".",
//                     "-", "_" and "@" (an empty value is refused)
//   --host <name>     its host name (default: the client name with --hosts,
//                     else the machine's name); the mangled name the peers
//                     know it by is "<host>*<client>"
//   --address <a>     its loopback address (default 127.0.0.2)
//   --port <p>        the port it listens on (default 47010): 1 to 65535 in
//                     decimal digits
//   --hosts <file>    the host table shared by the hosts of the setup: this
//                     host's line is added to it (under a lock; a name or an
//                     address and port that another line holds is refused),
//                     last, once the rest of the host root is set up, and
//                     the host root's hosts.tbl becomes a link to it, so every
//                     host sees the hosts added later; a set-up that fails
//                     leaves no line there. Without it the host
//                     root gets a table of this one host (a standalone
//                     Mainhost only).
//   --mainhost <name> the Mainhost this host belongs to, by client or mangled
//                     name (default: the line of the shared table marked
//                     mainhost); required to be in the table for a cache host
//                     or a client
//
// The registry gets the host's names, its platform type (5 for the Mainhost,
// 4 otherwise), the Mainhost's mangled name, the library's keys of both the
// client and the Mainhost service pointing at the library and, for the
// Mainhost and a cache host, the software-cache root; the software cache and
// log folders are created and a copy of the helper program ManageFilesAsUser
// (installed beside kwhostd) is placed in the install home. A host root that
// has a host table already is left as it is: kwhostd says which values it
// keeps and which of those given it did not use.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/EvDebug.h"
#include "platform/IMediaAccess.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwClock.h"
#include "platform/KwFd.h"
#include "platform/KwFileTests.h"
#include "platform/KwFolder.h"
#include "platform/KwFolderFd.h"
#include "platform/KwHost.h"

#include "platform/KwHostService.h"
#include "platform/KwLibraryLoad.h"
#include "platform/KwHostTable.h"
#include "platform/KwMemoryBudget.h"
#include "platform/KwNetConfig.h"
#include "platform/KwPrivateRemoval.h"
#include "platform/KwSafePath.h"
#include "platform/KwUnixSetup.h"

namespace {

// The service a stop signal stops, once it is there, and the first stop
// signal received (0 for none).
std::atomic<kwnet::HostService*> g_service{nullptr};
volatile std::sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int sig) {
  if (g_stopSignal == 0) g_stopSignal = sig;
  if (kwnet::HostService* service = g_service.load()) service->RequestStop();
}

// Every signal whose default would end the service at once, leaving its
// ready file, its sessions and the programs of its jobs behind, stops it as
// SIGTERM does: SIGTERM, SIGINT, SIGHUP (a closed terminal), SIGQUIT,
// SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ (a session's
// write beyond the file size limit fails instead, and the service serves
// on), SIGIO, SIGPWR, SIGSTKFLT
// and the real-time signals. SIGPIPE is ignored (a peer gone is an error of
// its session). The signals of a fault of the process itself (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) keep their default:
// nothing of its state can be trusted then. The programs it runs start with
// the default of each (KwProcess).
//
// The service takes them as data: they are blocked in every thread (this
// runs before the first thread starts, and each thread inherits its mask)
// and wait in the returned descriptor (signalfd), which the service's loop
// watches as it watches its listener. A signal thus never cuts into a
// thread's work, and none is lost: the thread checker's runtime defers a
// handler to a point of its own choosing, and under it a signal delivered to
// the waiting main thread at times never ran the handler at all. Where the
// descriptor cannot be made, the signals stay unblocked and the handler
// (OnStopSignal) takes them.
kwio::KwFd InstallStopSignals() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  std::vector<int> signals = {SIGTERM,   SIGINT,  SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                              SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,  SIGSTKFLT};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
  for (int sig : signals) sigaddset(&sa.sa_mask, sig);  // one handler at a time
  for (int sig : signals) sigaction(sig, &sa, nullptr);
  kwio::KwFd stopSignals(::signalfd(-1, &sa.sa_mask, SFD_CLOEXEC | SFD_NONBLOCK));
  if (stopSignals) pthread_sigmask(SIG_BLOCK, &sa.sa_mask, nullptr);
  return stopSignals;
}

// The stop signal that ended the service: the one the handler took, else the
// first waiting in the descriptor (0 for none).
int TakenStopSignal(const kwio::KwFd& stopSignals) {
  if (g_stopSignal != 0 || !stopSignals) return g_stopSignal;
  struct signalfd_siginfo info {};
  return ::read(stopSignals.get(), &info, sizeof info) == sizeof info
             ? static_cast<int>(info.ssi_signo)
             : 0;
}

// The name of a signal for the "stopped" line ("SIGHUP", "signal 40").
std::string SignalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// The name of the helper program, installed beside this one.
const char kHelperProgram[] = "ManageFilesAsUser";

// The path of the helper program installed beside this one (for the lines);
// beside receives the folder this program stands in, as the system tells
// it, taken hold of as a root of its own (not open when it cannot be told).
std::string HelperBesideThisProgram(kwfolder::Folder& beside) {
  std::string self;
  if (!kwfolder::WherePathStands("/proc/self/exe", self)) return kHelperProgram;
  const std::string folder = self.substr(0, self.rfind('/') + 1);
  if (kwhost::HoldRootFromOutside(folder, kwfolder::kNone, beside).IsError()) beside.Close();
  return folder + kHelperProgram;
}

// The host table the hosts of a setup share (--hosts): its folder, taken
// hold of once where the option arrives, the name of the table in it and
// the path as given (for the lines).
struct SharedTable {
  kwfolder::Folder folder;
  std::string name;
  std::string path;
};

// The folder of the shared table the --hosts option names (path, absolute),
// made with its missing parents and taken hold of at the edge where the
// option arrives (kwhost::ReachFromOutside: from the configured root it lies
// below; below none, as named). The table, its lock and its rewrites are
// reached from that folder from then on.
bool HoldSharedTableFolder(const std::string& path, SharedTable& shared) {
  shared.path = path;
  return kwhost::ReachFromOutside(path, kwfolder::kMake | kwfolder::kParent, shared.folder,
                                  &shared.name)
      .IsSuccess();
}

// The first entry on the path of a folder that stands where a folder must be
// and is none (a file, or a link that leads to no folder), "" when there is
// none; said to the operator, never used to reach anything.
std::string EntryInTheWay(const std::string& path) {
  size_t end = 0;
  do {
    end = path.find('/', end + 1);
    const std::string prefix = path.substr(0, end);
    if (kwfs::EntryExists(prefix) && !kwfs::IsDirectory(prefix)) return prefix;
  } while (end != std::string::npos);
  return std::string();
}

// What to do about a folder of the host root that --init cannot make, by the
// system's reason; inTheWay names the entry that stands on its path, when
// one was found.
std::string MakeFolderAdvice(int error, const std::string& inTheWay) {
  // A file, or a link that leads to no folder (nothing at all: ENOENT).
  if (!inTheWay.empty() && (error == ENOTDIR || error == EEXIST || error == ENOENT))
    return inTheWay +
           " is not a folder and stands on its path: remove or move it, or set "
           "KW_HOST_ROOT to another absolute path";
  switch (error) {
    case EACCES:
    case EPERM:
      return "create the host root for the user who runs kwhostd --init (mkdir, then chown), or "
             "set KW_HOST_ROOT to an absolute path below a folder that user may write";
    case EROFS:
      return "its file system is mounted read-only: set KW_HOST_ROOT to an absolute path on "
             "another one";
    case ENOTDIR:
    case EEXIST:
      return "a file that is not a folder stands on its path: remove it, or set KW_HOST_ROOT to "
             "another absolute path";
    case ENOSPC:
    case EDQUOT:
      return "its disk (or this user's quota) is full: free space, or set KW_HOST_ROOT to an "
             "absolute path on another disk";
    default:
      return "set KW_HOST_ROOT to an absolute path of a folder this user may create";
  }
}

// The name of the host table in the host root.
const char kHostTable[] = "hosts.tbl";

// The file written whole (a temporary file beside it renamed over it), name
// in the folder reached.
bool WriteWhole(const kwfolder::Folder& folder, const std::string& name, const std::string& text) {
  return folder.WriteAtomic(name, text).IsSuccess();
}

// A root a setting names (named: the software cache, the install home),
// taken hold of once, where the setting is read: one below the host root's
// name from the host root the service holds (hostRoot), any other at the
// edge where such a path arrives (kwhost::ReachFromOutside: as named). The
// service reaches below what it holds from then on, never from the name.
CTqError HoldSettingRoot(const kwfolder::Folder& hostRoot, const std::string& named,
                         kwfolder::Folder& out) {
  if (kwfolder::IsBelow(hostRoot.Path(), named))
    return kwfolder::Reach(hostRoot, named, kwfolder::kNone, out);
  return kwhost::ReachFromOutside(named, kwfolder::kNone, out);
}

// A root the service works below: the folder held and where it stood, its
// links followed, when it was taken.
struct HeldRoot {
  kwfolder::Folder folder;
  std::string resolved;
};

// The roots the service works below (kwhost::ConfiguredRoots), each taken
// hold of once at the start (HoldSettingRoot); a root that is no absolute
// path, not there or "/" is left out, and so is a root that is another's.
std::vector<HeldRoot> DistinctRoots(const kwfolder::Folder& hostRoot) {
  std::vector<HeldRoot> roots;
  for (const std::string& named : kwhost::ConfiguredRoots()) {
    HeldRoot root;
    // Where it stands is asked of the folder held, not of its name.
    std::string resolved;
    if (named.empty() || named[0] != '/' ||
        HoldSettingRoot(hostRoot, named, root.folder).IsError() ||
        !kwfolder::WhereItStands(root.folder.Fd(), resolved) || resolved == "/")
      continue;
    bool another = false;
    for (const HeldRoot& done : roots) another = another || done.resolved == resolved;
    if (another) continue;
    root.resolved = resolved;
    roots.push_back(std::move(root));
  }
  return roots;
}

// The roots held (roots) a sweep walks: with nested false, a root that lies
// below another's is left out.
std::vector<const kwfolder::Folder*> SweptRoots(const std::vector<HeldRoot>& roots, bool nested) {
  std::vector<const kwfolder::Folder*> swept;
  std::vector<std::string> real;
  for (const HeldRoot& root : roots) {
    bool covered = false;
    for (const std::string& done : real)
      covered = covered || (!nested && kwfolder::IsBelow(done, root.resolved));
    if (covered) continue;
    real.push_back(root.resolved);
    swept.push_back(&root.folder);
  }
  return swept;
}

// Receives that a kill of this service cut short left their partial files
// (".kwpart-XXXXXX") beside the names the files were meant for. The service
// clears the stale ones below the folders it receives into: its host root,
// the software cache and the install home (each once, links not followed),
// as held (roots). Returns how many went; with *stop true the walk ends
// before its next folder.
size_t SweepStalePartialFiles(const std::vector<HeldRoot>& roots, const std::atomic<bool>& stop) {
  size_t removed = 0;
  for (const kwfolder::Folder* root : SweptRoots(roots, false))
    removed += kwsafe::RemoveStaleTempsBelow(*root, kwsafe::kPartialFilePrefix,
                                             kwsafe::kStalePartialFileSeconds, &stop);
  return removed;
}

// A line of the service's start, in its log and (after "kwhostd: ", its
// first letter made small) on stdout.
void SayAtStart(const std::string& line) {
  std::string said = line;
  if (!said.empty()) said[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(said[0])));
  std::printf("kwhostd: %s\n", said.c_str());
  std::fflush(stdout);
  EvDebug log;
  log.initialize(nullptr, EvDebug::getLogId("CommServer"), 0, false, "CommServer");
  log.DebugLvl("CommServer", 1, "%s", line.c_str());
}

// A removal moves what it removes into a private folder of the service at
// the root it works below, or at the top of a file system mounted below
// that root ("<place>/.kwremoving-XXXXXX"); a kill of the service leaves the
// private folders of the removals it was running, with what they held. They
// are the service's own: once it listens, the service removes those no
// removal holds at each such place of its roots, and says where it sweeps
// and when the sweep ends. With stop true the sweep ends at its next entry;
// what it had not removed stays in private folders for the next start. The
// roots are those the service holds (roots).
void SweepRemovalLeftovers(const std::vector<HeldRoot>& roots, const std::atomic<bool>& stop) {
  std::vector<kwremove::Place> places;
  for (const kwfolder::Folder* root : SweptRoots(roots, true))
    kwremove::AddPlaces(root->Fd(), root->Path(), places);
  std::string where;
  for (const kwremove::Place& place : places)
    if (kwremove::HoldsPrivateFolders(place.fd.get()))
      where += (where.empty() ? "[" : ", [") + place.path + "]";
  if (where.empty()) return;
  SayAtStart("Sweeping the private folders of removals cut short at " + where);
  size_t removed = 0;
  for (const kwremove::Place& place : places) {
    // A mount below a private folder stays, with the private folder: said.
    const kwremove::Note note = [&place](kwremove::Event event, const std::string& path, int, int) {
      if (event == kwremove::Event::kMountLeft)
        SayAtStart(kwremove::MountLeftLine(place.path + "/" + path));
    };
    removed += kwremove::SweepLeftovers(place.fd.get(), &stop, note);
  }
  bool left = false;
  for (const kwremove::Place& place : places)
    left = left || (stop.load() && kwremove::HoldsPrivateFolders(place.fd.get()));
  if (left)
    SayAtStart(
        "Stopped the sweep of the private folders of removals cut short at the service's "
        "stop, having removed " +
        std::to_string(removed) + "; the next start sweeps the rest");
  else
    SayAtStart("Removed " + std::to_string(removed) +
               " private folders of removals cut short; the sweep has ended");
}

// The work of the start that need not hold the first request up, on a
// thread of its own once the service listens: the libraries peers attach to
// are loaded (with the download library when there are any), then the
// private folders of removals cut short and stale partial files are swept.
// Only partial files older than an hour go, so a receive in progress
// meanwhile keeps its partial file; a removal in progress holds its private
// folder. The destructor stops the sweeps (at their next entry or folder)
// and waits for the thread. The sweeps work below the roots the service
// took hold of at its start (roots, which outlive the object).
class WorkAfterListening {
 public:
  WorkAfterListening(kwnet::HostService& service, const std::vector<HeldRoot>& roots)
      : m_thread([this, &service, &roots] {
          // A host that serves a library runs jobs that fetch: the download
          // library, which the platform opens on first use, is loaded here
          // too rather than by the first job.
          if (service.LoadConfiguredLibraries() > 0) LoadMediaLibraries();
          SweepRemovalLeftovers(roots, m_stop);
          const size_t swept = SweepStalePartialFiles(roots, m_stop);
          if (swept > 0) {
            std::printf("kwhostd: removed %zu stale partial files of receives cut short\n", swept);
            std::fflush(stdout);
          }
        }) {}
  ~WorkAfterListening() {
    m_stop = true;
    m_thread.join();
  }
  WorkAfterListening(const WorkAfterListening&) = delete;
  WorkAfterListening& operator=(const WorkAfterListening&) = delete;

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The refusal of a file or folder of the host root that this process cannot
// write (error: why), naming its owner.
std::string NotWritable(const std::string& path, const struct stat& st, int error) {
  struct passwd* owner = ::getpwuid(st.st_uid);
  const std::string ownerName = owner != nullptr ? owner->pw_name : std::to_string(st.st_uid);
  return "cannot write " + path + " of the host root (" + std::strerror(error) +
         "): start kwhostd as the user who owns it (" + ownerName +
         "), or set KW_HOST_ROOT to a host root this user may write";
}

// The refusal of a log file this process cannot append to (left, say, by a
// service started once as another user): the file, its owner and how to
// mend it without running the service as that user. Neither a removal nor a
// change of owner mends a file marked immutable (EPERM) or one on a file
// system mounted read-only (EROFS): those get the advice that does.
std::string LogFileNotWritable(const std::string& path, const struct stat& st, int error) {
  const std::string said = "cannot write the log file " + path + " (" + std::strerror(error);
  if (error == EPERM)
    return said + "): it is marked immutable (lsattr " + path +
           " shows it): clear the mark as root (chattr -i " + path +
           "), or set KW_HOST_ROOT to another host root";
  if (error == EROFS)
    return said +
           "): its file system is mounted read-only: set KW_HOST_ROOT to a host root on a file "
           "system this user may write";
  if (error != EACCES) return said + "): set KW_HOST_ROOT to another host root";
  struct passwd* owner = ::getpwuid(st.st_uid);
  const std::string ownerName = owner != nullptr ? owner->pw_name : std::to_string(st.st_uid);
  struct passwd* self = ::getpwuid(::geteuid());
  const std::string selfName = self != nullptr ? self->pw_name : std::to_string(::geteuid());
  return said + "; its owner is " + ownerName + "): remove it (rm " + path +
         ") or give it to the user " + selfName + " who starts kwhostd (chown " + selfName + " " +
         path + "), or set KW_HOST_ROOT to another host root";
}

// The logs already in the log folder are appended to as they are: a log file
// that this process cannot write (or a link or other entry where a log file
// belongs, which the logs never follow) would lose every line written to it.
// Returns "" when each "<name>.log" there is a regular file this process may
// write, else the refusal.
std::string LogFileRefusal(const kwfolder::Folder& logFolder) {
  std::vector<std::string> names;
  if (!logFolder || logFolder.List(names).IsError()) return std::string();
  for (const std::string& name : names) {
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
    const std::string path = logFolder.PathOf(name);
    struct stat st;
    if (logFolder.Look(name, st).IsError()) continue;  // gone meanwhile
    if (!S_ISREG(st.st_mode))
      return path +
             " of the host root is not a file: remove it, or set KW_HOST_ROOT to another host "
             "root";
    if (!logFolder.Allows(name, W_OK)) return LogFileNotWritable(path, st, errno);
  }
  return std::string();
}

// A service that cannot write its host root would serve blind: no log line,
// no ready file, no registry change. Returns "" when the folders it writes
// (the host root, its registry, log and run folders, those that exist) and
// the log files already in its log folder are writable by this process, else
// the message that says which folder or file and what to do. The host root
// is reached once, as named (hostRoot receives it when it can be), and the
// folders below it from that folder, as the writers reach them (a link inside
// the host root followed, one leading out refused), so that what is accepted
// here can be written.
std::string HostRootRefusal(const std::string& root, kwfolder::Folder& hostRoot) {
  const CTqError held = kwhost::ReachBelowHostRoot("", kwfolder::kNone, hostRoot);
  kwfolder::Folder log;
  for (const char* relative : {"", "registry", "log", "run"}) {
    const std::string folder = *relative != '\0' ? root + "/" + relative : root;
    kwfolder::Folder reached;
    CTqError error =
        held.IsError() ? held : kwfolder::Reach(hostRoot, relative, kwfolder::kNone, reached);
    const int err = kwfolder::Errno(error);
    if (err == ENOENT) continue;  // made when needed, inside the root
    if (kwfolder::IsRefusal(error))
      return "cannot use " + folder + " of the host root: " + error.AsString();
    if (err == ENOTDIR)
      return folder + " of the host root is not a folder: repair or set up the host root again";
    if (kwfolder::IsPastWorkBound(error))
      return folder + " of the host root cannot be reached: " + error.AsString() +
             "; repair the links or set up the host root again";
    if (err == ELOOP)
      return folder +
             " of the host root is a link that goes round (more than 40 links on its way): "
             "repair the link or set up the host root again";
    struct stat st;
    if (error.IsError() || ::fstat(reached.Fd(), &st) != 0)
      return "cannot reach " + folder + " of the host root (" +
             std::strerror(error.IsError() ? err : errno) +
             "): start kwhostd as the user who owns it, or set KW_HOST_ROOT to a host root this "
             "user may write";
    if (!reached.Allows(".", W_OK | X_OK)) return NotWritable(folder, st, errno);
    if (std::string(relative) == "log") log = std::move(reached);
  }
  return LogFileRefusal(log);
}

// A push for a UNIX user gathers its files in a folder of its own, which it
// removes when it ends; a kill of the service leaves the folders of the pushes
// it was receiving. No push runs before the service serves, and no other
// service of this host listens once this one does: the push folders there are
// left-overs, removed without following links or leaving the file system.
// Each that stays is said (a mount point below it, with the line that
// names it). The install home is taken hold of where its setting is read
// (HoldSettingRoot), the push folders reached below it. Returns how many
// went.
size_t RemoveLeftPushFolders(const kwfolder::Folder& hostRoot) {
  KWPlatformInfo info;
  std::string home;
  kwfolder::Folder held, pushes;
  if (info.getString("Base", "dVESPERAHOME", &home) != 1 || home.empty()) return 0;
  CTqError reached = HoldSettingRoot(hostRoot, home, held);
  if (reached.IsSuccess())
    reached = held.Child(kwsafe::kPushFoldersFolder, kwfolder::kNone, pushes);
  if (reached.IsError()) return 0;
  std::vector<CTqError> failures;
  const size_t removed = kwsafe::RemoveFoldersNamed(pushes, kwsafe::kPushFolderPrefix, &failures);
  for (const CTqError& failure : failures)
    SayAtStart("Cannot remove a push folder of a push cut short: " + failure.AsString());
  return removed;
}

// The one rule of a port, scripts/main.sh's KW_HOST_PORT and --port alike:
// decimal digits only, no blank, sign or base; leading zeros are digits
// ("049501" is 49501), as every number of README is read.
const char kPortRule[] = "a port is a whole number from 1 to 65535 in decimal digits";

// The port the text names, or 0 when it breaks the rule.
long PortOf(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  const size_t first = text.find_first_not_of('0');
  if (first == std::string::npos || text.size() - first > 5) return 0;
  const long port = std::stol(text.substr(first));
  return port <= 65535 ? port : 0;
}

struct InitOptions {
  std::string library;
  std::string type = "mainhost";
  std::string client;
  std::string host;
  std::string address = "127.0.0.2";
  std::string port = "47010";
  std::string hosts;
  std::string mainhost;
  std::vector<std::string> given;  // the options given, in order
};

// The entry the set-up names for peers to attach to, under both entry keys.
const char kSessionEntry[] = "LocalSPDataReqHandler";

// The file the --library option names (path) opened to read where the
// option arrives: its folder reached once at the edge (from the configured
// root it lies below; below none, as named), the file opened from it (a
// link inside followed, one leading out refused). The file checked and
// loaded is that open file, never the name again.
CTqError OpenNamedLibrary(const std::string& path, kwio::KwFd& file) {
  kwfolder::Folder holder;
  std::string name;
  const CTqError reached = kwhost::ReachFromOutside(path, kwfolder::kParent, holder, &name);
  if (reached.IsError()) return reached;
  return holder.OpenFile(name, O_RDONLY | O_NONBLOCK, file);
}

// Why the file given with --library (path, opened: file; opened: the error
// of its open) cannot serve a set-up ("" when it can): it does not load, or
// lacks the entry the set-up names, so the service would refuse to start on
// it.
std::string LibraryRefusal(const std::string& path, const kwio::KwFd& file,
                           const CTqError& opened) {
  const std::string named = "--library " + path + " is refused: ";
  const std::string mend =
      ": give the path of the library libKwPatchesUpdate.so of an installation (such as "
      "<prefix>/lib/libKwPatchesUpdate.so)";
  kwlib::Library library;
  const CTqError loaded = opened.IsError()
                              ? opened
                              : kwlib::LoadOpened(file.get(), path, kwlib::Binding::kLazy, library);
  if (loaded.IsError()) return named + "it does not load (" + loaded.AsString() + ")" + mend;
  // Left loaded, as the service leaves its libraries: one may hand the
  // platform a hook as it loads, which is called until the process ends.
  if (library.Symbol(kSessionEntry) != nullptr) return std::string();
  return named + "it has no entry [" + kSessionEntry +
         "], which the set-up names for peers to attach to" + mend;
}

int Refuse(const char* format, const std::string& value) {
  std::fprintf(stderr, "kwhostd: ");
  std::fprintf(stderr, format, value.c_str());
  std::fprintf(stderr, "\n");
  return 2;
}

// The same for a setup that cannot be written: 1.
int Failed(const char* format, const std::string& value) {
  Refuse(format, value);
  return 1;
}

// Holds an exclusive lock on "<table>.lock" while the shared table changes,
// the lock file beside the table in the folder held.
class TableLock {
 public:
  explicit TableLock(const SharedTable& table) {
    if (table.folder.OpenFile(table.name + ".lock", O_RDWR | O_CREAT, m_fd, 0644).IsError())
      m_fd.reset();
    if (m_fd && ::flock(m_fd.get(), LOCK_EX) != 0) m_fd.reset();
  }
  bool Held() const { return static_cast<bool>(m_fd); }

 private:
  kwio::KwFd m_fd;
};

// Checks that self may join the shared table (a line of its own, or its very
// line already there) and finds the Mainhost self belongs to; with write,
// adds the line (added: it was not there before). Returns 0, 1 (cannot be
// written) or 2 (refused).
int JoinSharedTable(const SharedTable& shared, const kwnet::HostEntry& self,
                    const std::string& mainhostName, kwnet::HostEntry& mainhost, bool write,
                    bool& added) {
  added = false;
  const std::string& tablePath = shared.path;
  TableLock lock(shared);
  if (!lock.Held()) return Failed("cannot lock the host table %s", tablePath);
  kwnet::HostTable table;
  std::string error;
  if (shared.folder.Allows(shared.name, F_OK) && !table.Load(shared.folder, shared.name, error))
    return Refuse("the host table is not usable: %s", error);
  std::vector<kwnet::HostEntry> hosts = table.Hosts();
  bool present = false;
  for (const kwnet::HostEntry& e : hosts) {
    bool sameName = e.clientName == self.clientName || e.mangledName == self.mangledName;
    bool samePlace = e.addressBE == self.addressBE && e.port == self.port;
    bool sameLine = e.clientName == self.clientName && e.mangledName == self.mangledName &&
                    samePlace && e.platformType == self.platformType &&
                    e.isMainhost == self.isMainhost;
    if (sameLine) {
      present = true;
    } else if (sameName) {
      return Refuse("the host table already has another host named %s", self.clientName);
    } else if (samePlace) {
      return Refuse("the host table already has a host on %s",
                    self.address + ":" + std::to_string(self.port));
    } else if (e.isMainhost && self.isMainhost) {
      return Refuse("the host table already has a Mainhost: %s", e.clientName);
    }
  }
  if (!present) hosts.push_back(self);
  kwnet::HostTable joined;
  std::string text = kwnet::HostTable::Format(hosts);
  if (!joined.Parse(text, error)) return Refuse("this host cannot join the host table: %s", error);

  if (self.isMainhost) {
    mainhost = self;
  } else {
    const kwnet::HostEntry* found =
        mainhostName.empty() ? joined.Mainhost() : joined.FindByName(mainhostName);
    if (found == nullptr || !found->isMainhost)
      return Refuse("the host table has no Mainhost %s (set up the Mainhost first)",
                    mainhostName.empty() ? std::string("line") : mainhostName);
    mainhost = *found;
  }
  if (!write || present) return 0;
  if (!WriteWhole(shared.folder, shared.name, text))
    return Failed("cannot write the host table %s", tablePath);
  added = true;
  return 0;
}

// Takes self's line out of the shared table again (a set-up that failed
// after adding it); false when the table could not be rewritten.
bool LeaveSharedTable(const SharedTable& shared, const kwnet::HostEntry& self) {
  TableLock lock(shared);
  kwnet::HostTable table;
  std::string error;
  if (!lock.Held() || !table.Load(shared.folder, shared.name, error)) return false;
  std::vector<kwnet::HostEntry> kept;
  for (const kwnet::HostEntry& e : table.Hosts())
    if (e.mangledName != self.mangledName || e.addressBE != self.addressBE || e.port != self.port)
      kept.push_back(e);
  return WriteWhole(shared.folder, shared.name, kwnet::HostTable::Format(kept));
}

// The host root being set up, made first (hostRoot receives it), and the
// software cache and log folders below it, reached from that folder. root is
// the host root as named. Returns 0 or 1.
int MakeHostRootFolders(const std::string& root, kwfolder::Folder& hostRoot) {
  for (const std::string relative : {"", "SoftwareCache", "log"}) {
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    CTqError why;
    kwfolder::Folder made;
    const bool first = !hostRoot.IsOpen();
    if ((why = first ? kwhost::ReachBelowHostRoot("", kwfolder::kMake, hostRoot)
                     : hostRoot.Child(relative, kwfolder::kMake, made))
            .IsSuccess())
      continue;
    std::fprintf(stderr, "kwhostd: cannot create the folder %s of host root %s: %s; %s\n",
                 folder.c_str(), root.c_str(), why.AsString().c_str(),
                 MakeFolderAdvice(why.SystemError(), EntryInTheWay(folder)).c_str());
    return 1;
  }
  return 0;
}

// The helper program and the registry of a host root being set up, below the
// host root held (hostRoot; the registry through the process's hold of it).
// Returns 0 or 1.
int SetUpHostRootFiles(const InitOptions& o, const kwnet::HostEntry& self,
                       const std::string& hostName, const kwnet::HostEntry& mainhost,
                       const kwfolder::Folder& hostRoot) {
  KWPlatformInfo info;
  const std::string& root = hostRoot.Path();
  const std::string& clientName = self.clientName;
  const bool isMainhost = self.isMainhost;
  const bool isCache = o.type == "cache";
  // The library runs its helper program from the install home of this host.
  kwfolder::Folder beside;
  kwfolder::Folder installHome;
  std::string helper = HelperBesideThisProgram(beside);
  if (!beside || hostRoot.Child("install", kwfolder::kMake, installHome).IsError() ||
      !kwhost::InstallHelperProgram(beside, kHelperProgram, installHome)) {
    std::fprintf(stderr, "kwhostd: cannot place the helper program %s in %s\n", helper.c_str(),
                 (root + "/install/Base").c_str());
    return 1;
  }
  bool ok = info.setString("Base", "sHostName", hostName) &&
            info.setString("Base", "sClientName", clientName) &&
            info.setString("Base", "sPhysicalMachine", clientName) &&
            info.setString("Base", "sMainhostHostName", mainhost.mangledName) &&
            info.setNumber("Base", "nPlatformType", isMainhost ? 5 : 4) &&
            info.setString(kwnet::kLibrariesSection, "sLNPATCHUPDATECLIENT", o.library) &&
            info.setString(kwnet::kLibrariesSection, "sLPUPDATEPATCHES", kSessionEntry) &&
            info.setString(kwnet::kLibrariesSection, "sLNPATCHUPDATESERVER", o.library) &&
            info.setString(kwnet::kLibrariesSection, "sLPREMOTEUPDATEMSGHANDLER", kSessionEntry);
  if (ok && (isMainhost || isCache))
    ok = info.setString("SoftwareCache", "dSoftwareCacheRoot", root + "/SoftwareCache");
  if (!ok) {
    std::fprintf(stderr, "kwhostd: cannot write the registry of %s\n", root.c_str());
    return 1;
  }
  return 0;
}

// The host table last, once the host root is set up: its presence marks a
// host root that is set up, and the other hosts of a shared table trust a
// line from the moment it is there, so a set-up that failed leaves none
// (a line added here is taken out again when the host root cannot link to
// the shared table). Returns 0, 1 or 2.
int WriteHostTable(const SharedTable& shared, const kwnet::HostEntry& self,
                   const std::string& mainhostName, kwnet::HostEntry& mainhost,
                   const kwfolder::Folder& hostRoot) {
  const std::string table = hostRoot.PathOf(kHostTable);
  if (shared.path.empty()) {
    if (WriteWhole(hostRoot, kHostTable, kwnet::HostTable::Format({self}))) return 0;
    return Failed("cannot write the host table %s", table);
  }
  bool added = false;
  int rc = JoinSharedTable(shared, self, mainhostName, mainhost, true, added);
  if (rc != 0) return rc;
  const CTqError linked = hostRoot.MakeLink(kHostTable, shared.path);
  if (linked.IsSuccess()) return 0;
  const int error = kwfolder::Errno(linked);
  if (added && !LeaveSharedTable(shared, self))
    std::fprintf(stderr, "kwhostd: cannot take the line of [%s] out of %s again\n",
                 self.mangledName.c_str(), shared.path.c_str());
  return Failed("cannot link the host table %s", table + ": " + std::strerror(error));
}

// Host names of this setup: letters, digits, ".", "-", "_" and "@". The
// mangled name "<host>*<client>" is 255 characters at most and "*" parts it,
// so neither name may hold one. Returns "" for a name given that fits (or
// none given), else the refusal naming the option.
constexpr size_t kMaxHostNameLength = 127;
std::string HostNameRefusal(const std::string& option, const std::string& name) {
  bool fits = name.size() <= kMaxHostNameLength;
  for (unsigned char c : name)
    fits = fits && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == '@');
  if (fits) return std::string();
  const std::string what = option == "--client" ? "a client name" : "a host name";
  return option + " \"" + name + "\" is refused: " + what + " is 1 to " +
         std::to_string(kMaxHostNameLength) +
         " characters, each an ASCII letter, a digit, \".\", \"-\", \"_\" or \"@\" (\"*\" "
         "joins the host and client names in the name the peers know a host by)";
}

// What a host root already set up keeps ("already set up"): its line of the
// host table, its type, its library and its shared table; the options given
// that differ from them are named as not used, with what to do.
void SayAlreadySetUp(const InitOptions& o, const kwfolder::Folder& hostRoot) {
  const std::string& root = hostRoot.Path();
  kwnet::HostEntry self;
  std::string error;
  KWPlatformInfo info;
  std::string library, cacheRoot;
  info.getString(kwnet::kLibrariesSection, "sLNPATCHUPDATECLIENT", &library);
  if (!kwnet::SelfEntry(self, error)) {
    std::printf(
        "kwhostd: host root %s is already set up (its host table: %s); nothing given was "
        "used\n",
        root.c_str(), error.c_str());
    return;
  }
  const bool cache = info.getString("SoftwareCache", "dSoftwareCacheRoot", &cacheRoot) == 1;
  const std::string type = self.isMainhost ? "mainhost" : cache ? "cache" : "client";
  std::string shared;
  if (hostRoot.ReadLink(kHostTable, shared).IsError()) shared.clear();
  const std::string host = self.mangledName.substr(0, self.mangledName.rfind('*'));
  const std::string port = std::to_string(self.port);
  std::string notUsed;
  for (const std::string& option : o.given) {
    const std::string& value = option == "--type"      ? o.type
                               : option == "--client"  ? o.client
                               : option == "--host"    ? o.host
                               : option == "--address" ? o.address
                               : option == "--port"    ? o.port
                               : option == "--library" ? o.library
                               : option == "--hosts"   ? o.hosts
                                                       : o.mainhost;
    const std::string kept = option == "--type"      ? type
                             : option == "--client"  ? self.clientName
                             : option == "--host"    ? host
                             : option == "--address" ? self.address
                             : option == "--port"    ? port
                             : option == "--library" ? library
                             : option == "--hosts"   ? shared
                                                     : value;  // --mainhost: not kept here
    if (value == kept || (option == "--port" && PortOf(value) == self.port)) continue;
    notUsed += (notUsed.empty() ? "" : ", ") + option + " " + value +
               " (kept: " + (kept.empty() ? std::string("none") : kept) + ")";
  }
  std::printf(
      "kwhostd: host root %s is already set up and keeps its values: %s [%s] on %s:%s, "
      "library %s\n",
      root.c_str(), type.c_str(), self.mangledName.c_str(), self.address.c_str(), port.c_str(),
      library.c_str());
  if (!notUsed.empty())
    std::printf(
        "kwhostd: not used: %s; for other values give a host root of its own "
        "(KW_HOST_ROOT), or remove %s first\n",
        notUsed.c_str(), root.c_str());
}

// The file given with --library checked as one the service can serve peers
// from: 0 when it is, else the refusal said (its exit code).
int RefuseUnservableLibrary(const std::string& library) {
  // A link on its way that leads out of its root is said as the load says
  // it (below); any other failure to open it is a path that names no
  // readable file.
  kwio::KwFd libraryFile;
  const CTqError libraryOpened = library.empty() || library[0] != '/'
                                     ? CTqError::FromErrno(EINVAL, library)
                                     : OpenNamedLibrary(library, libraryFile);
  if (libraryOpened.IsError() && !kwfolder::IsRefusal(libraryOpened) &&
      !kwfolder::IsLinkLoop(libraryOpened))
    return Refuse("the library must be an absolute path of a readable file: %s", library);
  const std::string notALibrary = LibraryRefusal(library, libraryFile, libraryOpened);
  if (!notALibrary.empty()) return Refuse("%s", notALibrary);
  return 0;
}

// This host's line of the host table (self) and its host name (hostName)
// from the options (the machine's name where --client is not given), the
// address and port already checked: 0, else the refusal said (its exit
// code) for a name that does not fit.
int MakeOwnHostEntry(const InitOptions& o, uint32_t addressBE, long port, kwnet::HostEntry& self,
                     std::string& hostName) {
  for (const char* option : {"--client", "--host"}) {
    const std::string refusal = HostNameRefusal(option, option[2] == 'c' ? o.client : o.host);
    if (!refusal.empty()) return Refuse("%s", refusal);
  }

  const bool isMainhost = o.type == "mainhost";
  KWPlatformInfo info;
  std::string clientName = o.client;
  hostName = o.host;
  if (clientName.empty()) {
    std::string machine = info.getLocalHostName();
    if (machine.empty()) machine = "localhost";
    clientName = machine.substr(0, machine.find('.'));
    if (hostName.empty()) hostName = machine;
  }
  if (hostName.empty()) hostName = clientName;
  self.mangledName = MangleHostName(hostName, clientName);
  self.clientName = clientName;
  self.address = o.address;
  self.addressBE = addressBE;
  self.port = static_cast<uint16_t>(port);
  self.platformType = isMainhost ? 1 : 4;
  self.isMainhost = isMainhost;
  kwnet::HostTable check;
  std::string error;
  if (!check.Parse(kwnet::HostTable::Format({self}), error))
    return Refuse("invalid host name: %s", error);
  return 0;
}

// Prepares the host root (see the head of this file).
int InitHostRoot(const InitOptions& o, const std::string& root) {
  // The host root held from here on, when it is there already: one that has
  // its host table is left as it is.
  kwfolder::Folder hostRoot;
  if (kwhost::ReachBelowHostRoot("", kwfolder::kNone, hostRoot).IsError()) hostRoot.Close();
  if (hostRoot && hostRoot.Has(kHostTable)) {
    SayAlreadySetUp(o, hostRoot);
    return 0;
  }
  const bool isMainhost = o.type == "mainhost";
  const bool isCache = o.type == "cache";
  if (!isMainhost && !isCache && o.type != "client")
    return Refuse("--type \"%s\" is refused: unknown host type (mainhost, cache or client)",
                  o.type);
  uint32_t addressBE = 0;
  if (!kwnet::ParseLoopbackAddress(o.address, addressBE))
    return Refuse(
        "--address \"%s\" is refused: the address must be one inside 127.0.0.0/8 (such as "
        "127.0.0.2)",
        o.address);
  const long port = PortOf(o.port);
  if (port == 0)
    return Refuse((std::string("--port \"%s\" is refused: ") + kPortRule).c_str(), o.port);
  const int libraryRefused = RefuseUnservableLibrary(o.library);
  if (libraryRefused != 0) return libraryRefused;
  if (!isMainhost && o.hosts.empty())
    return Refuse("a %s belongs to a Mainhost: give the shared host table with --hosts", o.type);
  std::string sharedTable = o.hosts;
  if (!sharedTable.empty() && sharedTable[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Failed("cannot resolve %s", sharedTable);
    sharedTable = std::string(cwd) + "/" + sharedTable;
  }

  kwnet::HostEntry self;
  std::string hostName;
  const int selfRefused = MakeOwnHostEntry(o, addressBE, port, self, hostName);
  if (selfRefused != 0) return selfRefused;

  kwnet::HostEntry mainhost = self;
  bool added = false;
  SharedTable shared;
  if (!sharedTable.empty()) {
    if (!HoldSharedTableFolder(sharedTable, shared))
      return Failed("cannot create the folder of %s", sharedTable);
    int rc = JoinSharedTable(shared, self, o.mainhost, mainhost, false, added);
    if (rc != 0) return rc;
  } else if (!o.mainhost.empty()) {
    return Refuse("--mainhost %s needs the shared host table (--hosts)", o.mainhost);
  }
  int rc = MakeHostRootFolders(root, hostRoot);
  if (rc != 0) return rc;
  // Every write of the set-up from here lands in the host root made or
  // found above, whatever stands at its name meanwhile: the registry's too.
  const kwhost::HostRootHold hold(hostRoot);
  rc = SetUpHostRootFiles(o, self, hostName, mainhost, hostRoot);
  if (rc != 0) return rc;
  rc = WriteHostTable(shared, self, o.mainhost, mainhost, hostRoot);
  if (rc != 0) return rc;
  std::printf("kwhostd: set up host root %s: %s [%s] on %s:%ld, Mainhost [%s], library %s\n",
              root.c_str(), o.type.c_str(), self.mangledName.c_str(), o.address.c_str(), port,
              mainhost.mangledName.c_str(), o.library.c_str());
  if (!sharedTable.empty()) std::printf("kwhostd: host table %s (shared)\n", sharedTable.c_str());
  return 0;
}

// True when the host root held (hostRoot, closed when it is not there) has
// its host table (a link to a shared one counts, even when that is gone: the
// service then says why it cannot serve).
bool IsSetUp(const kwfolder::Folder& hostRoot) {
  return hostRoot.IsOpen() && hostRoot.Has(kHostTable);
}

// False (with the refusal said on stderr) when KW_HOST_ROOT is set but not
// an absolute path: a relative one would name another host root in each
// folder the service or a tool is started in, and an empty one none.
// Unset, the host root is $HOME/.kwhost.
bool HostRootAccepted() {
  const char* value = std::getenv("KW_HOST_ROOT");
  if (value == nullptr || *value == '/') return true;
  std::fprintf(stderr,
               "kwhostd: KW_HOST_ROOT=\"%s\" is refused: the host root must be an absolute path "
               "(leave the variable unset for $HOME/.kwhost)\n",
               value);
  return false;
}

// False (with the reason on stderr, one line that says what to do) when the
// host root was never set up: nothing is written there, not even a log.
bool HostRootSetUp(const std::string& root, const kwfolder::Folder& hostRoot) {
  if (IsSetUp(hostRoot)) return true;
  std::fprintf(stderr,
               "kwhostd: cannot serve host root %s: this host root is not set up: run kwhostd "
               "--init first (it has no host table %s)\n",
               root.c_str(), (root + "/" + kHostTable).c_str());
  return false;
}

// False (with the refusal said on stderr and, when the host root is set up,
// in the service's log) when
// KW_TIME_SCALE holds a value the clock cannot take.
bool TimeScaleAccepted(bool init, const std::string& root) {
  double scale = 1.0;
  std::string message;
  if (kwclock::ReadScaleSetting(scale, message)) return true;
  std::fprintf(stderr, "kwhostd: %s\n", message.c_str());
  kwfolder::Folder hostRoot;
  if (!init && HostRootRefusal(root, hostRoot).empty() && IsSetUp(hostRoot)) {
    kwclock::SetScale(1.0);  // the line's time stamp reads the clock
    EvDebug log;
    log.initialize(nullptr, EvDebug::getLogId("CommServer"), 0, false, "CommServer");
    log.Error("CommServer", "%s", message.c_str());
  }
  return false;
}

// What is wrong with the software-cache root the registry names ("" when
// nothing is, or when this host has none). The root arrives from its
// setting: reached once at the edge, as a root of its own (cacheRoot
// receives it when it is a folder).
std::string SoftwareCacheRootFault(std::string& root, kwfolder::Folder& cacheRoot) {
  KWPlatformInfo info;
  if (info.getString("SoftwareCache", "dSoftwareCacheRoot", &root) != 1 || root.empty())
    return std::string();
  if (root[0] != '/') return "is not an absolute path";
  const CTqError reached = kwhost::ReachFromOutside(root, kwfolder::kNone, cacheRoot);
  if (reached.IsSuccess()) return std::string();
  const int err = kwfolder::Errno(reached);
  if (err == ENOENT) return "does not exist";
  // Not a folder itself, or something on its path that is none.
  kwfolder::Folder holder;
  if (err == ENOTDIR &&
      kwhost::ReachFromOutside(root, kwfolder::kParent, holder, nullptr).IsSuccess())
    return "is not a folder";
  if (kwfolder::IsRefusal(reached) || kwfolder::IsLinkLoop(reached) || err == 0)
    return "cannot be reached: " + reached.AsString();
  return std::string("cannot be reached: ") + std::strerror(err);
}

// "1 setting", "2 settings".
std::string Counted(int count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// What the check at the start replaced and passed over, each kind said only
// when there is one: "2 settings of the registry replaced (out of their
// range), 1 replaced (not a number) and 1 line of its value files not read".
std::string SettingsReplacedSummary(int outOfRange, int notNumbers, int lines) {
  std::vector<std::string> parts;
  if (outOfRange > 0)
    parts.push_back(Counted(outOfRange, "setting") + " of the registry replaced (out of " +
                    (outOfRange == 1 ? "its" : "their") + " range)");
  if (notNumbers > 0)
    parts.push_back((parts.empty() ? Counted(notNumbers, "setting") + " of the registry"
                                   : std::to_string(notNumbers)) +
                    " replaced (not a number)");
  if (lines > 0)
    parts.push_back(Counted(lines, "line") + " of " + (parts.empty() ? "the registry's" : "its") +
                    " value files not read");
  std::string said;
  for (size_t i = 0; i < parts.size(); ++i)
    said += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return said;
}

// The top folders of a software cache, which every request on the cache
// reaches from its root.
const char* const kCacheTopFolders[] = {"KWMedia", "KWUpdates", "KWPackages"};

// A top folder of the software cache that is a link leading out of it is
// refused by every request that reaches it (the link policy, kwfolder): the
// operator learns it at the start, one warning for each such folder on stderr
// and in the log, with the refusal's own line and its advice; the service
// still serves the rest.
void WarnOfCacheFoldersLeadingOut(EvDebug& log, const kwfolder::Folder& cacheRoot) {
  // The root held as a root of its own (SoftwareCacheRootFault; the requests
  // on the cache reach from it, so a top folder that leads out of it is
  // refused even where the host root holds its target), and each top folder
  // below it.
  for (const char* name : kCacheTopFolders) {
    kwfolder::Folder folder;
    const CTqError error = kwfolder::Reach(cacheRoot, name, kwfolder::kNone, folder);
    if (!kwfolder::IsRefusal(error)) continue;
    const std::string warning = error.AsString() +
                                " (every request on the software cache that reaches it fails "
                                "with this line until then)";
    std::fprintf(stderr, "kwhostd: warning: %s\n", warning.c_str());
    log.DebugLvl("CommServer", 0, "Warning: %s", warning.c_str());
  }
}

// Before the service starts, in its log: a line for each numeric setting the
// registry holds out of its range (the value the service takes instead) and
// for each line of its value files that is not read, with one line on stderr
// that counts them and names the log; a line for each value of a section of
// the settings table that is no value of it (a misspelt setting), with one
// warning on stderr that counts them; and a warning, also on stderr, when the
// software-cache root is not a folder the cache requests can work in, or for
// each of its top folders that is a link leading out of it.
void CheckSettingsAtStart(const kwfolder::Folder& hostRoot) {
  EvDebug log;
  log.initialize(nullptr, EvDebug::getLogId("CommServer"), 0, false, "CommServer");
  int lines = 0, unknown = 0, notNumbers = 0;
  const int reported = kwsettings::CheckAll(log, &lines, &unknown, &notNumbers);
  if (reported > 0)
    std::fprintf(stderr, "kwhostd: %s: each is named in %s\n",
                 SettingsReplacedSummary(reported - lines - notNumbers, notNumbers, lines).c_str(),
                 log.getLogFilePath().c_str());
  if (unknown > 0)
    std::fprintf(stderr,
                 "kwhostd: warning: %s in the registry's value files %s no value of %s section "
                 "and %s not used (a misspelt setting keeps its default): each is named, with "
                 "the setting likely meant, in %s\n",
                 Counted(unknown, "line").c_str(), unknown == 1 ? "names" : "name",
                 unknown == 1 ? "its" : "their", unknown == 1 ? "is" : "are",
                 log.getLogFilePath().c_str());
  std::string root;
  kwfolder::Folder cacheRoot;
  const std::string fault = SoftwareCacheRootFault(root, cacheRoot);
  if (fault.empty()) {
    if (cacheRoot) WarnOfCacheFoldersLeadingOut(log, cacheRoot);
    return;
  }
  const std::string warning =
      "the software-cache root [" + root + "] (registry SoftwareCache/dSoftwareCacheRoot) " +
      fault +
      ": the requests on the software cache will fail; make that folder, or set the value to "
      "the absolute path of a folder (in " +
      hostRoot.PathOf("registry/Instance001/SoftwareCache/.values") + ") and start kwhostd again";
  std::fprintf(stderr, "kwhostd: warning: %s\n", warning.c_str());
  log.DebugLvl("CommServer", 0, "Warning: %s", warning.c_str());
}

// The UNIX setup library of the install home (platform/KwUnixSetup.h), which
// the library loads by its path at a UNIX first install and calls through
// its one entry. None there is no fault of the host (only such an install
// fails, with its line); a file there that does not load, or that lacks the
// entry, would fail every one of them: "" when there is none or it is sound,
// else why, with what to do.
std::string SetupLibraryRefusal() {
  std::string home;
  if (KWPlatformInfo().getString("Base", "dVESPERAHOME", &home) != 1 || home.empty()) return "";
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  const std::string path = home + "/" + KW_UNIX_SETUP_FOLDER + "/" + KW_UNIX_SETUP_LIBRARY;
  // Reached once; the file loaded is the one that stands at the name.
  kwfolder::Folder holder;
  std::string name;
  const CTqError reached = kwhost::ReachFromOutside(path, kwfolder::kParent, holder, &name);
  if (reached.IsError() && kwfolder::Errno(reached) == ENOENT) return "";
  if (reached.IsSuccess() && !holder.Has(name)) return "";
  const std::string named = "the UNIX setup library [" + path + "]";
  const std::string mend =
      ": put the platform's setup library there, or remove the file (a UNIX first install then "
      "fails until one is there)";
  kwlib::Library library;
  const CTqError loaded =
      reached.IsError() ? reached : kwlib::Load(holder, name, kwlib::Binding::kLazy, library);
  if (loaded.IsError()) return named + " does not load (" + loaded.AsString() + ")" + mend;
  std::string why;
  const bool entry = library.Symbol(KW_PUSH_INSTALL_ENTRY, &why) != nullptr;
  const std::string missing =
      entry ? std::string()
            : named + " has no entry [" + KW_PUSH_INSTALL_ENTRY + "] (" + why + ")" + mend;
  library.Unload();
  return missing;
}

// Why this host root cannot serve its peers ("" when it can): a registry
// without the host's client name (Base/sClientName, which every set-up
// writes) was emptied or lost; a library value that names no loadable file
// would refuse every attach to it; a setup library without its entry would
// fail every UNIX first install (SetupLibraryRefusal).
std::string RegistryRefusal(const std::string& root) {
  // The values stored, not the defaults a read of a missing one gives.
  std::map<std::string, std::string> base;
  if (KWPlatformInfo().getRegValues("Base", base) != 1 || base["sClientName"].empty()) {
    return "the registry of host root " + root +
           " has no client name (registry Base/sClientName): its registry (" + root + "/registry" +
           ") is missing or emptied; put it back, or set the host root up again (remove " + root +
           "/" + kHostTable + ", then run kwhostd --init with the options of its set-up)";
  }
  kwnet::HostService::Fault fault = kwnet::HostService::Fault::kNone;
  const std::string library = kwnet::HostService::CheckConfiguredLibraries(&fault);
  if (library.empty()) return SetupLibraryRefusal();
  const std::string values =
      kwregistry::KeyFolder(KWPI_Focus::getFocus(), kwnet::kLibrariesSection) + "/.values";
  const std::string setValue = "set the value to the absolute path of the library (in " + values +
                               "; kwhostd --init --library writes it when it sets a host root up)";
  switch (fault) {
    case kwnet::HostService::Fault::kEntry:
      return library + ": set the value to the name of an entry of its library (in " + values +
             "), or its library value to the absolute path of a library that holds it";
    case kwnet::HostService::Fault::kMissing:
      return library + ": no file is there; put the file back, or " + setValue;
    case kwnet::HostService::Fault::kLibrary:
      return library +
             ": the file is there but the loader refuses it for the reason it gives; rebuild or "
             "reinstall the library (built for this machine, with the libraries it needs "
             "installed), or " +
             setValue;
    default:
      return library + ": " + setValue;
  }
}

// False (with the refusal on stderr and in the service's log) when the host
// root's registry lacks what its peers need (RegistryRefusal).
bool LibrariesAccepted(const std::string& root) {
  const std::string refusal = RegistryRefusal(root);
  if (refusal.empty()) return true;
  std::fprintf(stderr, "kwhostd: cannot serve host root %s: %s\n", root.c_str(), refusal.c_str());
  EvDebug log;
  log.initialize(nullptr, EvDebug::getLogId("CommServer"), 0, false, "CommServer");
  log.Error("CommServer", "Cannot serve: %s", refusal.c_str());
  return false;
}

// The ready file of the host root's service, in its run folder.
const char kReadyFile[] = "kwhostd.ready";

// Removes the ready file as the service stops, from the host root it holds
// (hostRoot); one that stays is said.
void RemoveReadyFile(const kwfolder::Folder& hostRoot) {
  kwfolder::Folder run;
  CTqError removed;
  if (hostRoot.Child("run", kwfolder::kNone, run).IsSuccess())
    removed = run.Remove(kReadyFile, kwfolder::kFileOnly);
  if (removed.IsError())
    std::fprintf(stderr, "kwhostd: cannot remove the ready file %s: %s; it is left behind\n",
                 hostRoot.PathOf("run/kwhostd.ready").c_str(), removed.AsString().c_str());
}

// After a start that could not listen: when the ready file names a process
// that still runs, that process serves this host root already, and the
// refusal says which one and what to do (nothing is said otherwise). The
// run folder is reached from the host root the service holds (hostRoot).
void SayWhoServesThisHostRoot(const kwfolder::Folder& hostRoot) {
  kwfolder::Folder run;
  kwio::KwFd ready;
  if (hostRoot.Child("run", kwfolder::kNone, run).IsError() ||
      run.OpenFile(kReadyFile, O_RDONLY | O_NOFOLLOW, ready).IsError())
    return;
  char text[256] = {};
  const ssize_t n = ready ? ::read(ready.get(), text, sizeof text - 1) : -1;
  if (n <= 0) return;
  char* end = nullptr;
  const long long pid = std::strtoll(text, &end, 10);
  if (end == text || *end != ' ' || pid <= 0 || pid > INT_MAX || pid == ::getpid()) return;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return;  // gone
  std::string listen(end + 1);
  listen.erase(std::min(listen.find('\n'), listen.size()));
  std::fprintf(stderr,
               "kwhostd: host root %s is served already by process %lld on %s (its ready file "
               "%s): stop it (kill %lld) before another kwhostd serves this host root\n",
               hostRoot.Path().c_str(), pid, listen.c_str(),
               hostRoot.PathOf("run/kwhostd.ready").c_str(), pid);
}

// The host root the service holds for its life (as named, a link to it
// followed): the one its start checked, or reached now when that one could
// not be; false with the reason on stderr when it cannot.
bool HoldHostRoot(const std::string& root, kwfolder::Folder& hostRoot) {
  if (hostRoot.IsOpen()) return true;
  const CTqError reached = kwhost::ReachBelowHostRoot("", kwfolder::kNone, hostRoot);
  if (reached.IsSuccess()) return true;
  std::fprintf(stderr, "kwhostd: cannot serve host root %s: %s\n", root.c_str(),
               reached.AsString().c_str());
  return false;
}

// The ready file, written and later removed from the run folder's handle,
// reached from the host root the service holds, once all said so far is
// out: a supervisor waits for it, and then reads the output. A ready file
// that cannot be written is said (the host root removed meanwhile: ENOENT).
void WriteReadyFile(const kwfolder::Folder& hostRoot, const std::string& listen) {
  std::fflush(stdout);
  kwfolder::Folder run;
  CTqError written = hostRoot.Child("run", kwfolder::kMake, run);
  if (written.IsSuccess())
    written = run.WriteAtomic(kReadyFile, std::to_string(::getpid()) + " " + listen + "\n", 0644);
  if (written.IsError()) {
    std::fprintf(stderr, "kwhostd: cannot write the ready file %s: %s\n",
                 hostRoot.PathOf("run/kwhostd.ready").c_str(), written.AsString().c_str());
    EvDebug log;
    log.initialize(nullptr, EvDebug::getLogId("CommServer"), 0, false, "CommServer");
    log.Error("CommServer", "Cannot write the ready file: %s", written.AsString().c_str());
  }
}

// The usage, with the default of each option and variable.
void PrintHelp() {
  const InitOptions defaults;
  std::printf(
      "usage: kwhostd\n"
      "       kwhostd --init --library <path> [--type mainhost|cache|client]\n"
      "               [--client <name>] [--host <name>] [--address <127.x.y.z>]\n"
      "               [--port <port>] [--hosts <shared table>] [--mainhost <name>]\n"
      "Serves the host root named by KW_HOST_ROOT (an absolute path; default $HOME/.kwhost)\n"
      "until it is stopped (SIGTERM, SIGINT, SIGHUP and the other signals README names).\n"
      "The host root holds the host table (hosts.tbl) and the registry with the library\n"
      "entries (section CommServer/Libraries). --init sets up a host root that has no host\n"
      "table yet, writes its table and exits: a standalone Mainhost, or with --hosts one\n"
      "host of a setup whose hosts share that table. The options below are --init's only.\n"
      "Options of --init:\n"
      "  --library <path>   the library of the host's session entries (an absolute path;\n"
      "                     required)\n"
      "  --type <type>      mainhost, cache or client (default %s)\n"
      "  --client <name>    the client name (default: the machine's short name)\n"
      "  --host <name>      the host name (default: the client name with --hosts, else the\n"
      "                     machine's name); each name 1 to %zu ASCII letters, digits,\n"
      "                     \".\", \"-\", \"_\" and \"@\"\n"
      "  --address <a>      the loopback address, inside 127.0.0.0/8 (default %s)\n"
      "  --port <p>         the port, 1 to 65535 (default %s)\n"
      "  --hosts <file>     the host table the hosts of a setup share (default: none, a\n"
      "                     standalone Mainhost)\n"
      "  --mainhost <name>  the Mainhost this host belongs to (default: the one the shared\n"
      "                     table marks)\n"
      "KW_TIME_SCALE scales the host clock (above 0, at most 1000; default 1).\n",
      defaults.type.c_str(), kMaxHostNameLength, defaults.address.c_str(), defaults.port.c_str());
}

// Reads the command line into init (--init given) and the options of --init
// (o): -1 to go on, else the exit code (the help printed, or a refusal said).
int ReadCommandLine(int argc, char** argv, bool& init, InitOptions& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      PrintHelp();
      return 0;
    }
    std::string* value = a == "--library"    ? &o.library
                         : a == "--type"     ? &o.type
                         : a == "--client"   ? &o.client
                         : a == "--host"     ? &o.host
                         : a == "--address"  ? &o.address
                         : a == "--port"     ? &o.port
                         : a == "--hosts"    ? &o.hosts
                         : a == "--mainhost" ? &o.mainhost
                                             : nullptr;
    if (a == "--init") {
      init = true;
    } else if (value != nullptr && i + 1 < argc && argv[i + 1][0] != '\0' &&
               std::strncmp(argv[i + 1], "--", 2) != 0) {
      *value = argv[++i];
      o.given.push_back(a);
    } else if (value != nullptr) {
      std::fprintf(stderr, "kwhostd: the option %s needs a value (try --help)\n", argv[i]);
      return 2;
    } else {
      std::fprintf(stderr, "kwhostd: unknown argument %s (try --help)\n", argv[i]);
      return 2;
    }
  }
  if (init && o.library.empty()) {
    std::fprintf(stderr, "kwhostd: --init needs the option --library <path> (try --help)\n");
    return 2;
  }
  if (!init && !o.given.empty()) {
    std::fprintf(stderr,
                 "kwhostd: the option %s is an option of --init; a host root serves with what "
                 "--init set up (try --help)\n",
                 o.given.front().c_str());
    return 2;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  bool init = false;
  InitOptions o;
  const int readExit = ReadCommandLine(argc, argv, init, o);
  if (readExit >= 0) return readExit;
  if (!HostRootAccepted()) return 1;
  // The host root as named, read once: what this process says of it, and
  // what it takes hold of.
  const std::string root = kwhost::Root();
  if (!TimeScaleAccepted(init, root)) return 1;
  if (init) return InitHostRoot(o, root);
  // The service holds its host root from its check to its end: every reach
  // of its own below the host root starts from this folder, whatever later
  // stands at the root's name.
  kwfolder::Folder hostRoot;
  const std::string refusal = HostRootRefusal(root, hostRoot);
  if (!refusal.empty()) {
    std::fprintf(stderr, "kwhostd: %s\n", refusal.c_str());
    return 1;
  }
  if (!HostRootSetUp(root, hostRoot)) return 1;
  // Every reach of the process below the host root (its registry, its logs,
  // its locks) starts from the folder held from here on.
  const kwhost::HostRootHold hold(hostRoot);
  KwBoundHeapRetention();

  const kwio::KwFd stopSignals = InstallStopSignals();

  CheckSettingsAtStart(hostRoot);
  if (!LibrariesAccepted(root)) return 1;

  if (!HoldHostRoot(root, hostRoot)) return 1;
  // The roots the sweeps work below, taken hold of here, where their
  // settings are read: a root moved away while the service serves is swept
  // where it went, and what stands at its name then is left alone.
  const std::vector<HeldRoot> roots = DistinctRoots(hostRoot);

  kwnet::HostService service;
  std::string error;
  if (!service.Start(error)) {
    std::fprintf(stderr, "kwhostd: cannot serve host root %s: %s\n", root.c_str(), error.c_str());
    SayWhoServesThisHostRoot(hostRoot);
    if (!hostRoot.Allows(kHostTable, F_OK))
      std::fprintf(stderr, "kwhostd: this host root is not set up: run kwhostd --init first\n");
    return 1;
  }
  const size_t pushFolders = RemoveLeftPushFolders(hostRoot);
  if (pushFolders > 0)
    std::printf("kwhostd: removed %zu push folders of pushes cut short\n", pushFolders);
  std::optional<WorkAfterListening> afterListening;
  afterListening.emplace(service, roots);
  g_service = &service;
  if (g_stopSignal != 0) service.RequestStop();  // one that came before

  const kwnet::HostEntry& self = service.Self();
  std::string listen = self.address + ":" + std::to_string(self.port);
  WriteReadyFile(hostRoot, listen);

  std::printf("kwhostd: host [%s] (client [%s]) listening on %s\n", self.mangledName.c_str(),
              self.clientName.c_str(), listen.c_str());
  std::printf("kwhostd: host root %s\n", root.c_str());
  std::printf("kwhostd: logs in %s\n", (root + "/log").c_str());
  std::fflush(stdout);

  service.Run(stopSignals.get());

  afterListening.reset();
  RemoveReadyFile(hostRoot);
  g_service = nullptr;
  const int stopSignal = TakenStopSignal(stopSignals);
  if (stopSignal != 0)
    std::printf("kwhostd: stopped (%s)\n", SignalName(stopSignal).c_str());
  else
    std::printf("kwhostd: stopped\n");
  std::fflush(stdout);
  return 0;
}
