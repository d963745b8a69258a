// The host table: which host lives where on this machine's loopback network.
//
// Every host root holds the same table, "hosts.tbl" (kwhost::Path). One line
// per host; blank lines and lines starting with '#' are ignored:
//
//   host <mangled-name> <client-name> <address> <port> <platform-type> [mainhost]
//
//   host kwmh.mainhost  mainhost  127.0.0.2  47010  1  mainhost
//   host kwcl.client1   client1   127.0.0.3  47010  4
//
// - mangled-name: the host name in the platform's mangled form (what
//   CKwNetwork::GetPeerName reports); client-name: the short client name
//   (what CKwNetwork::GetRemoteClientName reports). A host is found by either.
//   Names are 1 to 255 characters of letters, digits, '.', '_', '-', '@' and
//   '*'. A mangled name "<host>*<client>[*n*n]" given to FindByName also finds
//   the host by its client part, a plain host name by the host part.
// - address: a dotted IPv4 address inside 127.0.0.0/8; each host listens on
//   its own address and connects out from it, so the source address of a
//   connection names the host that made it.
// - port: 1 to 65535, the port the host's service listens on.
// - platform-type: the number GetRemotePlatformType reports (1 = Mainhost,
//   4 = client as the library passes them).
// - "mainhost": marks the one host whose sessions IsPeerMH reports as the
//   Mainhost. At most one line carries it.
//
// A table with a malformed line, a duplicate name or a duplicate address is
// refused whole: peer identity is never guessed from a half-read table.
//
// Which line is this host: the line named by the registry's "Base" /
// "sClientName" or "Base" / "sHostName" of the host root (KwNetConfig.h).
// When neither names a line, a table that holds exactly one host is that host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kwfolder {
class Folder;
}  // namespace kwfolder

namespace kwnet {

struct HostEntry {
  std::string mangledName;
  std::string clientName;
  std::string address;     // dotted IPv4, inside 127.0.0.0/8
  uint32_t addressBE = 0;  // the same in network byte order
  uint16_t port = 0;
  int platformType = 0;
  bool isMainhost = false;
};

class HostTable {
 public:
  // Parses the text of a table. False with a reason for a malformed table.
  bool Parse(const std::string& text, std::string& error);
  // Reads and parses the table file name of a folder its owner holds (the
  // errors name folder.PathOf(name)).
  bool Load(const kwfolder::Folder& folder, const std::string& name, std::string& error);

  const std::vector<HostEntry>& Hosts() const { return m_hosts; }
  // Finds a host by its mangled or client name (exact, case-sensitive).
  const HostEntry* FindByName(const std::string& name) const;
  // Finds a host by its address (network byte order).
  const HostEntry* FindByAddress(uint32_t addressBE) const;
  const HostEntry* Mainhost() const;

  // Writes the table text for the given hosts (the test kit and the main job
  // write tables with it).
  static std::string Format(const std::vector<HostEntry>& hosts);

 private:
  // Parse, its error naming the table's path.
  bool ParseNamed(const std::string& text, const std::string& path, std::string& error);

  std::vector<HostEntry> m_hosts;
};

// Path of the table of the current host root.
std::string HostTablePath();

// The table of the current host root, re-read when the file changes.
// False with a reason when it is missing or malformed.
bool CurrentHostTable(HostTable& table, std::string& error);

// This host's line of the table of the current host root.
bool SelfEntry(HostEntry& self, std::string& error);

// Checks a dotted IPv4 text inside 127.0.0.0/8; gives it in network byte order.
bool ParseLoopbackAddress(const std::string& text, uint32_t& addressBE);

}  // namespace kwnet
