// The host kit: several real hosts on this machine's loopback network.
//
// A HostKit makes one host root per host under a fresh temporary folder,
// gives the hosts addresses of this process's own block of 127/8 (in the
// order given; see LoopbackBlock.h: no other process on the machine uses
// them meanwhile) with a port free there each, writes the same host table into every root
// and seeds each root's registry with the host's names, its platform type and
// the Mainhost's mangled name. Start() runs a host's service (kwhostd) as a
// separate process on its root and waits until it listens; Stop() sends
// SIGTERM and reaps it. The test process itself acts as any of the hosts
// after Use(name) (it then connects from that host's address).
//
//   kwtest::HostKit kit({{"mh", true}, {"client1"}});
//   kit.ServeFakeMH("mh");
//   ASSERT_TRUE(kit.Start("mh"));
//   kit.Use("client1");
//   CKwNetwork s;  ... s.Attach_RemoteDLL(kit.Mangled("mh").c_str(), &keys, nullptr, 30, t) ...
//   auto records = kwtest::FakeMH::Records(kit.Root("mh"));
//
// The fake Mainhost (tests/fakemh) records every message it receives and
// answers as configured (see FakeMH below and tests/fakemh/fakemh.cpp).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/KwHostTable.h"

class CKwNetwork;
class CNMessageBase;

namespace kwtest {

class LoopbackAddresses;

struct KitHost {
  std::string client;     // client name ("mh", "client1"); the host name is client + ".kwtest"
  bool mainhost = false;  // marked as the Mainhost in the table (platform type 1)
  int platformType = 0;   // 0: 1 for the Mainhost, 4 otherwise
};

class HostKit {
 public:
  explicit HostKit(const std::vector<KitHost>& hosts);
  // Stops every running host, restores KW_HOST_ROOT and removes the folder.
  ~HostKit();
  HostKit(const HostKit&) = delete;
  HostKit& operator=(const HostKit&) = delete;

  const std::string& Folder() const { return m_folder; }
  const kwnet::HostEntry& Entry(const std::string& client) const;
  std::string Root(const std::string& client) const;
  std::string Mangled(const std::string& client) const { return Entry(client).mangledName; }
  std::vector<std::string> Clients() const;

  // Makes this process act as the host: KW_HOST_ROOT = its root.
  void Use(const std::string& client);

  // Registry values of a host (written with KW_HOST_ROOT pointed at it).
  bool SetString(const std::string& client, const std::string& section, const std::string& name,
                 const std::string& value);
  bool SetNumber(const std::string& client, const std::string& section, const std::string& name,
                 unsigned long long value);
  // A number written with its sign, as KWPlatformInfo::setRegInt writes it.
  bool SetSignedNumber(const std::string& client, const std::string& section,
                       const std::string& name, int value);
  // Reads a registry value of a host (with KW_HOST_ROOT pointed at it);
  // false when the value is absent.
  bool GetString(const std::string& client, const std::string& section, const std::string& name,
                 std::string* value);
  bool GetNumber(const std::string& client, const std::string& section, const std::string& name,
                 unsigned long long* value);
  // Serves a library entry on a host under the two keys.
  bool ServeLibrary(const std::string& client, const std::string& libraryKey,
                    const std::string& libraryPath, const std::string& entryKey,
                    const std::string& symbol);
  // Serves the fake Mainhost's entry under the Mainhost keys.
  bool ServeFakeMH(const std::string& client);

  // Starts the host's service and waits until it has written its ready file
  // (it listens then), while it lives: up to 20 s of its processor time, and
  // 200 s of real time at most. The error says what did not come and the
  // state of the process (alive and listening or not, or how it ended).
  bool Start(const std::string& client, std::string* error = nullptr);
  // The program Start runs the host's service through: launcher[0] is run
  // with the rest of launcher, then kwhostd's path, as its arguments, and
  // becomes kwhostd in the same process (tests/gatedstart/kwgatedstart).
  // Empty (the default): kwhostd itself.
  void SetLauncher(const std::string& client, const std::vector<std::string>& launcher);
  // Sends signal (SIGTERM), then waits up to waitMs (real time, as written
  // for the test command's build: RealLimit in SlowBuild.h) for it to end;
  // SIGKILL after that. True when it ended by itself; exitStatus gets its
  // wait status.
  bool Stop(const std::string& client, int* exitStatus = nullptr, int waitMs = 20000,
            int signal = SIGTERM);
  bool IsRunning(const std::string& client);
  pid_t Pid(const std::string& client) const;
  // What the service wrote to its standard output and error.
  std::string ServiceOutput(const std::string& client) const;
  // The host service's log file.
  std::string ServiceLog(const std::string& client) const;

  // Writes the host table (after a change of entries) into every root.
  void WriteTables();

  // Paths of the built programs and libraries.
  static std::string KwHostdPath();
  static std::string FakeMHLibraryPath();
  static std::string UpdateLibraryPath();
  // The built helper program, which every host root of a kit gets a copy of
  // as <root>/install/Base/ManageFilesAsUser.
  static std::string HelperProgramPath();

 private:
  struct Host {
    kwnet::HostEntry entry;
    std::string root;
    pid_t pid = -1;
    std::vector<std::string> launcher;
  };
  Host& Get(const std::string& client);
  const Host& Get(const std::string& client) const;

  std::unique_ptr<LoopbackAddresses> m_addresses;
  std::string m_folder;
  std::vector<Host> m_hosts;
  bool m_hadRoot = false;
  std::string m_oldRoot;
};

// Installs the built helper program as <installHome>/Base/ManageFilesAsUser
// (a copy of it); true on success.
bool InstallHelperProgram(const std::string& installHome);

// The next XML message of the session, waiting up to timeoutSec; null when
// none came.
std::unique_ptr<CNMessageBase> ReceiveXml(CKwNetwork& session, int timeoutSec);

// Waits (real time) until the text file at path (a host's log) holds text at
// least count times; false when the wait ran out.
bool WaitForText(const std::string& path, const std::string& text, size_t count, int waitMs);

// Reading and steering the fake Mainhost of a host root.
struct FakeMHRecord {
  std::string kind;                 // session, xml, xdr, control, file, error, end
  std::vector<std::string> fields;  // the fields after the kind
};

class FakeMH {
 public:
  static std::vector<FakeMHRecord> Records(const std::string& root);
  // Records of one kind.
  static std::vector<FakeMHRecord> Records(const std::string& root, const std::string& kind);
  // Waits (real time) until at least count records of the kind are there.
  static bool WaitFor(const std::string& root, const std::string& kind, size_t count,
                      int waitMs = 20000);
  // The reply to XML requests of a tag: a message, or a word ("none", "disconnect", "hold").
  static bool SetXmlReply(const std::string& root, uint32_t tag, const CNMessageBase& reply);
  static bool SetXmlReply(const std::string& root, uint32_t tag, const std::string& word);
  // The reply to legacy requests of an id: the record of replyId.
  static bool SetLegacyReply(const std::string& root, uint32_t requestId, uint32_t replyId,
                             const void* record);
  // Folders the older file record may land in (the whitelist given to the platform).
  static bool SetWhitelist(const std::string& root, const std::vector<std::string>& folders);
  // Files under this folder are refused by the accept hook.
  static bool RefuseUnder(const std::string& root, const std::string& folder);
  // The next count files (any folder) are refused by the accept hook.
  static bool RefuseNext(const std::string& root, int count);
  // With hold, every offered file waits (before it is judged) until the hold
  // is lifted again (at most two minutes): the sender stays in its copy.
  static bool HoldFiles(const std::string& root, bool hold);
  // Destination folders of pushed files are read as a Windows peer reads
  // them: every '\' is a separator ("\dst\a" lands in /dst/a). The file
  // records keep the folder as sent.
  static bool ReadWindowsPaths(const std::string& root);
  // The XML of a recorded message decoded (null when it cannot be).
  static std::unique_ptr<CNMessageBase> Decode(const FakeMHRecord& xmlRecord);
  // The record of a recorded legacy message decoded, and its id; release it
  // with kwxdr::Free(msgId, record). Null when it cannot be decoded.
  static void* DecodeLegacy(const FakeMHRecord& xdrRecord, uint32_t& msgId);
  // The job-manager events (UpdateJMStatus) recorded for a job, in order.
  static std::vector<long long> JobEvents(const std::string& root, long long jobId);
  // Waits (real time) until at least count events of the job are recorded;
  // the events then (fewer when the wait ran out).
  static std::vector<long long> WaitForJobEvents(const std::string& root, long long jobId,
                                                 size_t count, int waitMs = 30000);
};

}  // namespace kwtest
