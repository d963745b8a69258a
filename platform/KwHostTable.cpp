// The host table "hosts.tbl": parsing and checking its lines, loading it,
// look-ups by name, by address and of the Mainhost, formatting it, and this
// host's own entry.
#include "platform/KwHostTable.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwNetConfig.h"

namespace kwnet {
namespace {

// The most a host table holds.
constexpr size_t kMostTableBytes = 1u << 20;

bool ValidName(const std::string& s) {
  if (s.empty() || s.size() > 255) return false;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '@' || c == '*'))
      return false;
  }
  return true;
}

bool ParseInt(const std::string& s, long min, long max, long& out) {
  if (s.empty() || s.size() > 10) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    i = 1;
    if (s.size() == 1) return false;
  }
  long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  if (neg) v = -v;
  if (v < min || v > max) return false;
  out = v;
  return true;
}

}  // namespace

bool ParseLoopbackAddress(const std::string& text, uint32_t& addressBE) {
  if (text.empty() || text.size() > 15) return false;
  for (char c : text) {
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  }
  struct in_addr a;
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  if ((ntohl(a.s_addr) >> 24) != 127) return false;
  addressBE = a.s_addr;
  return true;
}

bool HostTable::Parse(const std::string& text, std::string& error) {
  m_hosts.clear();
  std::vector<HostEntry> hosts;
  std::set<std::string> names;
  std::set<uint32_t> addresses;
  int mainhosts = 0;
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream ls(line);
    std::vector<std::string> f;
    std::string w;
    while (ls >> w) f.push_back(w);
    auto bad = [&](const std::string& why) {
      error = "host table line " + std::to_string(lineNo) + ": " + why;
      return false;
    };
    if (f[0] != "host") return bad("expected \"host\" at the start of the line");
    if (f.size() != 6 && f.size() != 7) return bad("expected 5 or 6 fields after \"host\"");
    HostEntry e;
    e.mangledName = f[1];
    e.clientName = f[2];
    if (!ValidName(e.mangledName) || !ValidName(e.clientName)) return bad("invalid host name");
    if (!ParseLoopbackAddress(f[3], e.addressBE))
      return bad("address is not inside 127.0.0.0/8: " + f[3]);
    e.address = f[3];
    long v = 0;
    if (!ParseInt(f[4], 1, 65535, v)) return bad("invalid port: " + f[4]);
    e.port = static_cast<uint16_t>(v);
    if (!ParseInt(f[5], -1, 1000000, v)) return bad("invalid platform type: " + f[5]);
    e.platformType = static_cast<int>(v);
    if (f.size() == 7) {
      if (f[6] != "mainhost") return bad("unknown role: " + f[6]);
      e.isMainhost = true;
      ++mainhosts;
    }
    for (const std::string* n : {&e.mangledName, &e.clientName}) {
      if (names.count(*n) && !(n == &e.clientName && *n == e.mangledName)) {
        return bad("duplicate host name: " + *n);
      }
    }
    names.insert(e.mangledName);
    names.insert(e.clientName);
    if (!addresses.insert(e.addressBE).second) return bad("duplicate address: " + e.address);
    hosts.push_back(std::move(e));
  }
  if (mainhosts > 1) {
    error = "host table marks more than one Mainhost";
    return false;
  }
  m_hosts = std::move(hosts);
  return true;
}

bool HostTable::Load(const kwfolder::Folder& folder, const std::string& name, std::string& error) {
  const std::string path = folder.PathOf(name);
  std::string text;
  const CTqError read = folder.ReadFile(name, text, kMostTableBytes);
  if (read.IsError()) {
    // A link leading out of the folder, or a loop of links, is said by its
    // line.
    const int err = kwfolder::Errno(read);
    const bool refused = kwfolder::IsRefusal(read) || kwfolder::IsLinkLoop(read);
    error = err == EFBIG ? "host table " + path + " is larger than 1 MiB"
                         : "cannot read host table " + path + ": " +
                               (refused ? read.AsString() : std::string(std::strerror(err)));
    m_hosts.clear();
    return false;
  }
  return ParseNamed(text, path, error);
}

bool HostTable::ParseNamed(const std::string& text, const std::string& path, std::string& error) {
  if (!Parse(text, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

const HostEntry* HostTable::FindByName(const std::string& name) const {
  for (const HostEntry& e : m_hosts) {
    if (e.mangledName == name || e.clientName == name) return &e;
  }
  // A mangled name "<host>*<client>[*n*n]" of a host is found by its client
  // part; a plain host name by the host part of a table name.
  size_t star = name.find('*');
  if (star != std::string::npos) {
    size_t end = name.find('*', star + 1);
    std::string client =
        name.substr(star + 1, end == std::string::npos ? std::string::npos : end - star - 1);
    for (const HostEntry& e : m_hosts) {
      if (!client.empty() && e.clientName == client) return &e;
    }
    return nullptr;
  }
  for (const HostEntry& e : m_hosts) {
    size_t s = e.mangledName.find('*');
    if (s != std::string::npos && e.mangledName.compare(0, s, name) == 0 && s == name.size())
      return &e;
  }
  return nullptr;
}

const HostEntry* HostTable::FindByAddress(uint32_t addressBE) const {
  for (const HostEntry& e : m_hosts) {
    if (e.addressBE == addressBE) return &e;
  }
  return nullptr;
}

const HostEntry* HostTable::Mainhost() const {
  for (const HostEntry& e : m_hosts) {
    if (e.isMainhost) return &e;
  }
  return nullptr;
}

std::string HostTable::Format(const std::vector<HostEntry>& hosts) {
  std::ostringstream out;
  out << "# host <mangled-name> <client-name> <address> <port> <platform-type> [mainhost]\n";
  for (const HostEntry& e : hosts) {
    out << "host " << e.mangledName << ' ' << e.clientName << ' ' << e.address << ' ' << e.port
        << ' ' << e.platformType;
    if (e.isMainhost) out << " mainhost";
    out << '\n';
  }
  return out.str();
}

std::string HostTablePath() {
  return kwhost::Path("hosts.tbl");
}

namespace {

// The folder that holds the host table of the current host root and the
// table's name in it: "hosts.tbl" of the host root (the folder the process
// holds when it holds it; a link inside it followed as the folder layer
// follows it). A host set up with a shared table (--hosts) has there a link
// to it, outside the host root: its folder is taken hold of where the link's
// text names it, once per look, and the table read from there.
CTqError ReachCurrentTable(kwfolder::Folder& folder, std::string& name) {
  name = "hosts.tbl";
  const CTqError reached = kwhost::ReachBelowHostRoot("", kwfolder::kNone, folder);
  if (reached.IsError()) return reached;
  struct stat st;
  std::string text;
  if (folder.Look(name, st).IsError() || !S_ISLNK(st.st_mode) ||
      folder.ReadLink(name, text).IsError() || text.empty() || text[0] != '/' ||
      kwfolder::IsBelow(folder.Path(), text))
    return CTqError();
  return kwhost::ReachFromOutside(text, kwfolder::kParent, folder, &name);
}

}  // namespace

bool CurrentHostTable(HostTable& table, std::string& error) {
  // One cached table per path, re-read when the file's identity or time changes.
  struct Cached {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime {};
    HostTable table;
  };
  static std::mutex mu;
  static Cached cache;
  std::string path = HostTablePath();
  kwfolder::Folder folder;
  std::string name;
  kwio::KwFd file;
  CTqError opened = ReachCurrentTable(folder, name);
  if (opened.IsSuccess()) opened = folder.OpenFile(name, O_RDONLY | O_NONBLOCK, file);
  struct stat st;
  if (opened.IsSuccess() && ::fstat(file.get(), &st) != 0)
    opened = CTqError::FromErrno(errno, path);
  if (opened.IsError()) {
    const int err = kwfolder::Errno(opened);
    error = "cannot read host table " + path + ": " +
            (kwfolder::IsRefusal(opened) || kwfolder::IsLinkLoop(opened) || err == 0
                 ? opened.AsString()
                 : std::string(std::strerror(err)));
    return false;
  }
  std::lock_guard<std::mutex> lock(mu);
  if (cache.path == path && cache.dev == st.st_dev && cache.ino == st.st_ino &&
      cache.size == st.st_size && cache.mtime.tv_sec == st.st_mtim.tv_sec &&
      cache.mtime.tv_nsec == st.st_mtim.tv_nsec) {
    table = cache.table;
    return true;
  }
  HostTable t;
  if (!t.Load(folder, name, error)) {
    // Said by the host root's name of the table, as the operator knows it.
    const std::string shown = folder.PathOf(name);
    const size_t at = error.find(shown);
    if (shown != path && at != std::string::npos) error.replace(at, shown.size(), path);
    return false;
  }
  cache.path = path;
  cache.dev = st.st_dev;
  cache.ino = st.st_ino;
  cache.size = st.st_size;
  cache.mtime = st.st_mtim;
  cache.table = t;
  table = t;
  return true;
}

bool SelfEntry(HostEntry& self, std::string& error) {
  HostTable table;
  if (!CurrentHostTable(table, error)) return false;
  std::vector<std::string> names;
  ReadSelfHostNames(names);
  for (const std::string& name : names) {
    const HostEntry* e = table.FindByName(name);
    if (e) {
      self = *e;
      return true;
    }
  }
  if (table.Hosts().size() == 1) {
    self = table.Hosts()[0];
    return true;
  }
  std::string tried;
  for (const std::string& n : names) tried += (tried.empty() ? "" : ", ") + n;
  error = "this host (" + (tried.empty() ? std::string("no name in the registry") : tried) +
          ") is not in the host table " + HostTablePath();
  return false;
}

}  // namespace kwnet
