// HostKit: the host roots, host table and registries of several hosts, their
// kwhostd processes started and stopped, registry access per host, the
// libraries served; and FakeMH, reading what the fake Mainhost recorded and
// steering its answers.
#include "support/KwHostKit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/CKwNetwork.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwMessages.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwNetConfig.h"
#include "platform/KwSafePath.h"
#include "platform/XMLEncoder.h"
#include "platform/kwxdr.h"
#include "support/LoopbackBlock.h"
#include "support/SetUpFiles.h"
#include "support/SlowBuild.h"
#include "support/TempHostRoot.h"

// Builds several hosts inside one temporary folder, each with a root, a loopback address, a port,
// a registry and a kwhostd process, and exchanges files with the fake Mainhost below such a root.
// Every root gets the same host table before registries are seeded or services started.
// KW_HOST_ROOT is shared by the whole process and selects the registry in use: the accessors
// switch it for one call, Use leaves it switched, and the kit's destructor restores it. A service
// receives its root through its own environment. Nothing here is notified of progress, so all
// waiting is done by polling files and processes against a deadline.
extern char** environ;

namespace kwtest {

namespace {

// How long Start waits for a service's ready file. The start is work of the
// service's own, so the bound is its processor time, which a loaded machine
// does not eat; the real time is bounded as well, far above what a start
// takes under load, and below the tests' time-out.
constexpr double kReadyCpuSec = 20;
constexpr int kReadyRealSec = 200;

// The processor time (user and system) a process has used, in seconds; -1
// when it cannot be read.
double ProcessorSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last parenthesis is searched for because the name may hold some itself. Two characters
  // further on the state begins: in "42 (a b) S 1" the first field read is "S", number 3.
  const size_t close = stat.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // After the name: state (3) ... utime (14), stime (15).
  for (int i = 3; i <= 15 && (fields >> field); ++i) {
    if (i == 14) user = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) system = std::strtoull(field.c_str(), nullptr, 10);
  }
  // The kernel counts in clock ticks: at 100 ticks a second, 150 ticks are 1.5 seconds.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<double>(user + system) / static_cast<double>(ticks) : -1;
}

// True when a socket listens on the address (in network order) and port, as
// the kernel's table of TCP sockets says; nothing connects to it.
bool ListensOn(uint32_t addressBE, uint16_t port) {
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "%08X:%04X", addressBE, static_cast<unsigned>(port));
  std::ifstream in("/proc/net/tcp");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    // State 0A is a listening socket. The table's heading line passes through the same test and
    // cannot match.
    if ((fields >> slot >> local >> remote >> state) && local == wanted && state == "0A")
      return true;
  }
  return false;
}

// A file that cannot be opened reads as empty text, which Start uses to poll for a ready file that
// is not there yet.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteAll(const std::string& path, const std::string& text) {
  // Folders missing on the way are made first; a name without a slash, or directly below "/", has
  // no parent to make.
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) kwtest::MakeFolders(path.substr(0, slash));
  return kwtest::WriteFileWhole(path, text);
}

// Eight lower-case digits with leading zeros, so 255 gives "0x000000ff". Reply files are named and
// records are matched by this exact text.
std::string Hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// Points KW_HOST_ROOT at a root for the holder's lifetime.
class RootSwitch {
 public:
  // The old value is copied into a string because the pointer from getenv may not survive the
  // setenv. The environment belongs to the whole process, so two holders must be nested and not
  // overlap across threads.
  explicit RootSwitch(const std::string& root) {
    const char* old = std::getenv("KW_HOST_ROOT");
    m_had = old != nullptr;
    if (old) m_old = old;
    ::setenv("KW_HOST_ROOT", root.c_str(), 1);
  }
  // An unset variable is unset again, not left as an empty string, which is why m_had is kept
  // beside the text.
  ~RootSwitch() {
    if (m_had)
      ::setenv("KW_HOST_ROOT", m_old.c_str(), 1);
    else
      ::unsetenv("KW_HOST_ROOT");
  }

 private:
  bool m_had = false;
  std::string m_old;
};

}  // namespace

std::string HostKit::KwHostdPath() {
  return std::string(KW_TEST_BINARY_DIR) + "/kwhostd";
}
std::string HostKit::FakeMHLibraryPath() {
  return std::string(KW_TEST_BINARY_DIR) + "/tests/fakemh/libkwfakemh.so";
}
std::string HostKit::UpdateLibraryPath() {
  return std::string(KW_TEST_BINARY_DIR) + "/libKwPatchesUpdate.so";
}

// Works in two passes: the first gives each host its names, address, port and root, the second
// seeds the registries. They cannot be merged, because each registry names the Mainhost, which may
// come late in the list, and the table needs every port.
HostKit::HostKit(const std::vector<KitHost>& hosts)
    : m_addresses(std::make_unique<LoopbackAddresses>(hosts.size())) {
  const char* old = std::getenv("KW_HOST_ROOT");
  m_hadRoot = old != nullptr;
  if (old) m_oldRoot = old;
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kwhosts.XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with its
  // own terminating zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  m_folder = buf.data();

  std::string mainhost;
  for (size_t i = 0; i < hosts.size(); ++i) {
    const KitHost& h = hosts[i];
    Host host;
    host.entry.clientName = h.client;
    host.entry.mangledName = MangleHostName(h.client + ".kwtest", h.client);
    host.entry.address = m_addresses->Text(i);
    host.entry.addressBE = m_addresses->AddressBE(i);
    // The port is free at this moment but is not kept reserved; Start copes with finding it taken.
    host.entry.port = FreePortOn(host.entry.addressBE);
    if (host.entry.port == 0) throw std::runtime_error("no free port on " + host.entry.address);
    host.entry.isMainhost = h.mainhost;
    // A type given by the test wins; 0 selects the default, 1 for a Mainhost and 4 for any other
    // host.
    host.entry.platformType = h.platformType ? h.platformType : (h.mainhost ? 1 : 4);
    host.root = m_folder + "/" + h.client;
    if (!kwtest::MakeFolders(host.root)) throw std::runtime_error("cannot create " + host.root);
    if (h.mainhost) mainhost = host.entry.mangledName;
    m_hosts.push_back(host);
  }
  WriteTables();
  for (const Host& h : m_hosts) {
    // The seeding calls take no root, so the switch makes them write to this host's registry; it
    // ends with each round.
    RootSwitch sw(h.root);
    kwregistry::SeedString("Base", "sHostName", h.entry.clientName + ".kwtest");
    kwregistry::SeedString("Base", "sClientName", h.entry.clientName);
    kwregistry::SeedString("Base", "sPhysicalMachine", h.entry.clientName);
    kwregistry::SeedPlatformType(h.entry.isMainhost ? 5 : 4);
    if (!mainhost.empty()) kwregistry::SeedString("Base", "sMainhostHostName", mainhost);
    InstallHelperProgram(h.root + "/install");
  }
}

bool InstallHelperProgram(const std::string& installHome) {
  // The test's install home is reached where the test names it, the folder
  // of the built helper as a root of its own.
  kwfolder::Folder home;
  kwfolder::Folder built;
  // The chain stops at the first failure, so the program is installed only when both folders are
  // open.
  return kwhost::ReachFromOutside(installHome, kwfolder::kMake, home).IsSuccess() &&
         kwhost::HoldRootFromOutside(KW_TEST_BINARY_DIR, kwfolder::kNone, built).IsSuccess() &&
         kwhost::InstallHelperProgram(built, "ManageFilesAsUser", home);
}

std::string HostKit::HelperProgramPath() {
  return std::string(KW_TEST_BINARY_DIR) + "/ManageFilesAsUser";
}

// The services are stopped before the tree is removed, because their output, logs and ready files
// lie in it.
HostKit::~HostKit() {
  for (Host& h : m_hosts) {
    if (h.pid > 0) Stop(h.entry.clientName);
  }
  if (m_hadRoot)
    ::setenv("KW_HOST_ROOT", m_oldRoot.c_str(), 1);
  else
    ::unsetenv("KW_HOST_ROOT");
  RemoveTree(m_folder);
}

// Throws for an unknown name, so callers use the reference without a check and a misspelt host
// ends the test with its name in the message.
HostKit::Host& HostKit::Get(const std::string& client) {
  for (Host& h : m_hosts)
    if (h.entry.clientName == client) return h;
  throw std::runtime_error("no host " + client + " in the kit");
}

const HostKit::Host& HostKit::Get(const std::string& client) const {
  for (const Host& h : m_hosts)
    if (h.entry.clientName == client) return h;
  throw std::runtime_error("no host " + client + " in the kit");
}

const kwnet::HostEntry& HostKit::Entry(const std::string& client) const {
  return Get(client).entry;
}
std::string HostKit::Root(const std::string& client) const {
  return Get(client).root;
}

std::vector<std::string> HostKit::Clients() const {
  std::vector<std::string> out;
  for (const Host& h : m_hosts) out.push_back(h.entry.clientName);
  return out;
}

// All hosts get identical text, so they agree on every address and port. It has to be called again
// whenever an entry changes.
void HostKit::WriteTables() {
  std::vector<kwnet::HostEntry> entries;
  for (const Host& h : m_hosts) entries.push_back(h.entry);
  std::string text = kwnet::HostTable::Format(entries);
  for (const Host& h : m_hosts) WriteAll(h.root + "/hosts.tbl", text);
}

// Unlike a RootSwitch this is not undone at the end of a call; it holds until the next Use or the
// end of the kit.
void HostKit::Use(const std::string& client) {
  ::setenv("KW_HOST_ROOT", Get(client).root.c_str(), 1);
}

bool HostKit::SetString(const std::string& client, const std::string& section,
                        const std::string& name, const std::string& value) {
  RootSwitch sw(Get(client).root);
  return kwregistry::SeedString(section, name, value);
}

bool HostKit::SetNumber(const std::string& client, const std::string& section,
                        const std::string& name, unsigned long long value) {
  RootSwitch sw(Get(client).root);
  return kwregistry::SeedNumber(section, name, value);
}

bool HostKit::SetSignedNumber(const std::string& client, const std::string& section,
                              const std::string& name, int value) {
  RootSwitch sw(Get(client).root);
  // The platform call reports success as 1, so the comparison turns every other result into false.
  return KWPlatformInfo().setRegInt(section.c_str(), name.c_str(), value) == 1;
}

bool HostKit::GetString(const std::string& client, const std::string& section,
                        const std::string& name, std::string* value) {
  RootSwitch sw(Get(client).root);
  KWPlatformInfo info;
  return info.getString(section.c_str(), name.c_str(), value) == 1;
}

bool HostKit::GetNumber(const std::string& client, const std::string& section,
                        const std::string& name, unsigned long long* value) {
  RootSwitch sw(Get(client).root);
  KWPlatformInfo info;
  return info.getNumber(section.c_str(), name.c_str(), value) == 1;
}

// Two values belong together: one names the library file, the other the symbol to enter it by. The
// second is not written if the first fails.
bool HostKit::ServeLibrary(const std::string& client, const std::string& libraryKey,
                           const std::string& libraryPath, const std::string& entryKey,
                           const std::string& symbol) {
  return SetString(client, kwnet::kLibrariesSection, libraryKey, libraryPath) &&
         SetString(client, kwnet::kLibrariesSection, entryKey, symbol);
}

bool HostKit::ServeFakeMH(const std::string& client) {
  return ServeLibrary(client, "sLNPATCHUPDATESERVER", FakeMHLibraryPath(),
                      "sLPREMOTEUPDATEMSGHANDLER", "FakeMHEntry");
}

pid_t HostKit::Pid(const std::string& client) const {
  return Get(client).pid;
}

std::string HostKit::ServiceOutput(const std::string& client) const {
  return ReadAll(Get(client).root + "/kwhostd.out");
}

std::string HostKit::ServiceLog(const std::string& client) const {
  return ReadAll(Get(client).root + "/log/CommServer.log");
}

// Not const, because asking may reap the process: waitpid gives 0 while it runs and the pid once
// it has ended. The pid is then forgotten, so that no later signal goes to a reused number; the
// exit status is lost.
bool HostKit::IsRunning(const std::string& client) {
  Host& h = Get(client);
  if (h.pid <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(h.pid, &status, WNOHANG);
  if (r == h.pid) {
    h.pid = -1;
    return false;
  }
  return true;
}

void HostKit::SetLauncher(const std::string& client, const std::vector<std::string>& launcher) {
  Get(client).launcher = launcher;
}

// Starts the service and waits until its ready file names the process started here. False means
// that none is left running, with the reason in error when given; a service already running counts
// as success.
bool HostKit::Start(const std::string& client, std::string* error) {
  Host& h = Get(client);
  if (h.pid > 0 && IsRunning(client)) return true;
  std::string ready = h.root + "/run/kwhostd.ready";
  // Only a service that ended with "cannot listen" in its output gets to another round, on a new
  // port; every other outcome returns from within the loop.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ::unlink(ready.c_str());
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      // The inherited entry is dropped instead of leaving two of the same name, where the lookup
      // in the service would decide which one counts. 13 is the length of "KW_HOST_ROOT=".
      if (std::strncmp(*e, "KW_HOST_ROOT=", 13) != 0) envText.push_back(*e);
    }
    envText.push_back("KW_HOST_ROOT=" + h.root);
    std::vector<char*> envp;
    // Pointers are taken only now that the list is complete; adding a string could move the
    // earlier ones and leave the pointers dangling.
    for (std::string& s : envText) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    // The launcher's words come first and the service is their last argument; without a launcher
    // the service is the program itself. A launcher must replace itself with the service and not
    // start it as a child, since the ready file has to name the pid spawned here.
    std::vector<std::string> words = h.launcher;
    words.push_back(KwHostdPath());
    std::string program = words[0];
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = h.root + "/kwhostd.out";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // This call does not search PATH, so the first word of a launcher has to be a path. The error
    // comes back as the result, hence strerror(rc) below.
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      if (error) *error = "cannot start " + program + ": " + std::strerror(rc);
      return false;
    }
    // Recorded before the wait, because Stop finds the process through it when the start fails.
    h.pid = pid;
    const auto started = std::chrono::steady_clock::now();
    const auto end = started + std::chrono::seconds(kReadyRealSec);
    bool exited = false;
    int status = 0;
    double used = 0;
    for (int step = 0; std::chrono::steady_clock::now() < end; ++step) {
      std::string content = ReadAll(ready);
      // Checking the number and not just the presence of the file keeps a partly written one from
      // counting: its shorter number is not this pid, and the next round reads again.
      if (!content.empty() && std::strtol(content.c_str(), nullptr, 10) == pid) return true;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        h.pid = -1;
        break;
      }
      // Looked at once in 100 rounds, a tenth of a second or more apart, to keep the polling
      // cheap. An unreadable time is -1 and so never passes the limit.
      if (step % 100 == 0 && (used = ProcessorSeconds(pid)) > kReadyCpuSec) break;
      // A fine step: a start is timed by some benchmarks up to the ready file.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!exited) {
      // What did not come, and the state of the process that did not write it.
      const long long waited = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count();
      // Collected before Stop below, as neither the listening state nor the processor time can be
      // read once the process is gone.
      const std::string state =
          "process " + std::to_string(pid) + " alive, " +
          (ListensOn(h.entry.addressBE, h.entry.port) ? "listening" : "not listening") + " on " +
          h.entry.address + ":" + std::to_string(h.entry.port);
      char spent[64];
      std::snprintf(spent, sizeof spent, "%lld s (%.1f s of processor time)", waited,
                    ProcessorSeconds(pid));
      // Stopping first lets the output quoted in the message include what the service wrote while
      // ending.
      Stop(client);
      if (error)
        *error = "the service of " + client + " did not get ready: no ready file " + ready +
                 " naming it after " + spent + ", " + state +
                 "; its output: " + ServiceOutput(client);
      return false;
    }
    std::string output = ServiceOutput(client);
    if (output.find("cannot listen") == std::string::npos) {
      // The signal number means something only when the process did not exit by itself, so the two
      // cases are told apart first.
      const std::string how = WIFEXITED(status)
                                  ? "with exit code " + std::to_string(WEXITSTATUS(status))
                                  : "by signal " + std::to_string(WTERMSIG(status));
      if (error)
        *error = "the service of " + client + " ended " + how + " without its ready file " + ready +
                 ": " + output;
      return false;
    }
    // A listener of another process on every address took the port
    // meanwhile (nobody else binds this address): another one, in every
    // table.
    h.entry.port = FreePortOn(h.entry.addressBE);
    WriteTables();
  }
  if (error) *error = "the service of " + client + " found no free port";
  return false;
}

// True only when the process ended after the given signal within the time; a process that had to
// be killed gives false, as does one that was not running. exitStatus receives the raw wait
// status, to be read with WIFEXITED and the like, and stays untouched when nothing was running.
bool HostKit::Stop(const std::string& client, int* exitStatus, int waitMs, int signal) {
  Host& h = Get(client);
  if (h.pid <= 0) return false;
  ::kill(h.pid, signal);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(RealLimit(waitMs));
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    pid_t r = ::waitpid(h.pid, &status, WNOHANG);
    if (r == h.pid) {
      h.pid = -1;
      if (exitStatus) *exitStatus = status;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(h.pid, SIGKILL);
  ::waitpid(h.pid, &status, 0);
  // Cleared after the reaping on both paths, so a second Stop returns at once and does not signal
  // a stranger.
  h.pid = -1;
  if (exitStatus) *exitStatus = status;
  return false;
}

// ---------------------------------------------------------------------------

std::unique_ptr<CNMessageBase> ReceiveXml(CKwNetwork& session, int timeoutSec) {
  // Starts as null, and the result of the receive is not looked at, so callers have to test the
  // pointer.
  std::unique_ptr<CNMessageBase> message;
  session.ReceiveXMLMessage(message, timeoutSec);
  return message;
}

bool WaitForText(const std::string& path, const std::string& text, size_t count, int waitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const std::string content = ReadTextFile(path);
    size_t found = 0;
    // Occurrences are counted without overlap, so "aa" is found twice in "aaaa", and counting
    // stops as soon as there are enough.
    for (size_t at = content.find(text); at != std::string::npos && found < count;
         at = content.find(text, at + text.size()))
      ++found;
    if (found >= count) return true;
    // The deadline is tested after the reading, so even a wait of 0 looks at the file once.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Each line is split at its tabs, the first part being the kind. Empty parts are kept, so
// positions stay fixed: "a", tab, "b", tab gives kind "a" and the fields "b" and "".
std::vector<FakeMHRecord> FakeMH::Records(const std::string& root) {
  std::vector<FakeMHRecord> out;
  std::istringstream in(ReadAll(root + "/fakemh/received.log"));
  std::string line;
  while (std::getline(in, line)) {
    FakeMHRecord r;
    size_t pos = 0;
    bool first = true;
    for (;;) {
      size_t tab = line.find('\t', pos);
      std::string f = line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos);
      if (first) {
        r.kind = f;
        first = false;
      } else {
        r.fields.push_back(f);
      }
      if (tab == std::string::npos) break;
      pos = tab + 1;
    }
    out.push_back(r);
  }
  return out;
}

std::vector<FakeMHRecord> FakeMH::Records(const std::string& root, const std::string& kind) {
  std::vector<FakeMHRecord> out;
  for (auto& r : Records(root))
    if (r.kind == kind) out.push_back(r);
  return out;
}

// Counts from the beginning of the log, not from the call, so earlier records of this kind are
// included. More than count is also a success.
bool FakeMH::WaitFor(const std::string& root, const std::string& kind, size_t count, int waitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (Records(root, kind).size() >= count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The file is named after the tag, so there is one reply for each tag and a new one replaces the
// old. If encoding fails, the earlier reply stays in place.
bool FakeMH::SetXmlReply(const std::string& root, uint32_t tag, const CNMessageBase& reply) {
  std::string text;
  if (kwxml::Encode(reply, text).IsError()) return false;
  return WriteAll(root + "/fakemh/replies/" + Hex32(tag) + ".xml", text);
}

// Writes the word unencoded into the same file as the other overload, so whichever ran last is in
// force.
bool FakeMH::SetXmlReply(const std::string& root, uint32_t tag, const std::string& word) {
  return WriteAll(root + "/fakemh/replies/" + Hex32(tag) + ".xml", word);
}

// The file is named after the request, while its text holds the reply's id and the encoded record.
// The record is untyped, so it must be the structure that belongs to replyId.
bool FakeMH::SetLegacyReply(const std::string& root, uint32_t requestId, uint32_t replyId,
                            const void* record) {
  std::vector<uint8_t> bytes;
  if (kwxdr::Encode(replyId, record, bytes).IsError()) return false;
  static const char* d = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    // High half first, so the byte 0x1f becomes "1f"; DecodeLegacy reads pairs in the same order.
    hex += d[b >> 4];
    hex += d[b & 15];
  }
  return WriteAll(root + "/fakemh/replies/" + Hex32(requestId) + ".xdr",
                  Hex32(replyId) + " " + hex + "\n");
}

bool FakeMH::SetWhitelist(const std::string& root, const std::vector<std::string>& folders) {
  std::string text;
  for (const std::string& f : folders) text += f + "\n";
  return WriteAll(root + "/fakemh/whitelist", text);
}

bool FakeMH::RefuseUnder(const std::string& root, const std::string& folder) {
  return WriteAll(root + "/fakemh/refuse_under", folder + "\n");
}

bool FakeMH::RefuseNext(const std::string& root, int count) {
  return WriteAll(root + "/fakemh/refuse_count", std::to_string(count) + "\n");
}

bool FakeMH::HoldFiles(const std::string& root, bool hold) {
  const std::string path = root + "/fakemh/hold_files";
  if (hold) return WriteAll(path, "1\n");
  // Holding is switched off by removing the file, and one that was never there is as good as
  // removed.
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool FakeMH::ReadWindowsPaths(const std::string& root) {
  return WriteAll(root + "/fakemh/windows_paths", "1\n");
}

// The message text is the third field. Null comes back for a record of another kind or with too
// few fields, so callers test the pointer.
std::unique_ptr<CNMessageBase> FakeMH::Decode(const FakeMHRecord& r) {
  std::unique_ptr<CNMessageBase> msg;
  if (r.kind == "xml" && r.fields.size() >= 3)
    kwxml::Decode(r.fields[2].data(), r.fields[2].size(), msg);
  return msg;
}

void* FakeMH::DecodeLegacy(const FakeMHRecord& r, uint32_t& msgId) {
  // The odd-length test guarantees that every step of the loop below has a full pair of digits. On
  // this return msgId is left unset; on a later decoding failure it is already filled in.
  if (r.kind != "xdr" || r.fields.size() < 3 || r.fields[2].size() % 2) return nullptr;
  msgId = static_cast<uint32_t>(std::strtoul(r.fields[0].c_str(), nullptr, 16));
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < r.fields[2].size(); i += 2) {
    bytes.push_back(
        static_cast<uint8_t>(std::strtoul(r.fields[2].substr(i, 2).c_str(), nullptr, 16)));
  }
  void* record = nullptr;
  if (kwxdr::Decode(msgId, bytes.data(), bytes.size(), record).IsError()) return nullptr;
  return record;
}

std::vector<long long> FakeMH::JobEvents(const std::string& root, long long jobId) {
  std::vector<long long> out;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", UpdatePatches::UpdateJMStatus::kTag);
  for (const auto& r : Records(root, "xml")) {
    // The tag is compared as text before anything is decoded, which spares decoding every other
    // message in the log.
    if (r.fields.empty() || r.fields[0] != hex) continue;
    std::unique_ptr<CNMessageBase> m = Decode(r);
    // Event ids come out in the order of the log, repeated ones included, so a test can check the
    // sequence.
    if (m && m->getint64(UpdatePatches::UpdateJMStatus::kFieldJobId) == jobId)
      out.push_back(m->getint64(UpdatePatches::UpdateJMStatus::kFieldEventId));
  }
  return out;
}

// On time-out this returns the events that did arrive instead of a failure, so the caller must
// check the size; there may also be more than count.
std::vector<long long> FakeMH::WaitForJobEvents(const std::string& root, long long jobId,
                                                size_t count, int waitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  std::vector<long long> events = JobEvents(root, jobId);
  while (events.size() < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    events = JobEvents(root, jobId);
  }
  return events;
}

}  // namespace kwtest
