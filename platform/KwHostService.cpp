// HostService, the host's communication service: start and stop, the accept
// loop, refusals (unknown peers, no free slot) with their line limits, one
// thread per session that attaches the peer to a library entry, and the reaping
// of finished sessions.
#include "platform/KwHostService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <vector>

#include "platform/CKwNetwork.h"
#include "platform/EvDebug.h"
#include "platform/KwFileTests.h"
#include "platform/KwFrame.h"
#include "platform/KwHost.h"
#include "platform/KwLibraryLoad.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwNetConfig.h"
#include "platform/KwPeerLines.h"
#include "platform/KwProcess.h"

namespace kwnet {

namespace {

const char kTag[] = "CommServer";

// The service's own guards (waiting for an attach request, sending a notice)
// are real time: they protect the service and do not scale with KW_TIME_SCALE.
kwclock::Deadline RealDeadline(int64_t realMs) {
  return kwclock::Deadline(static_cast<int64_t>(static_cast<double>(realMs) / kwclock::Scale()));
}

// Real time a refused connection may linger for its notice.
constexpr int64_t kLingerMs = 1000;

// Reads and drops what is waiting on a lingering connection; true when the
// peer has closed (or the connection failed) and it can be closed.
bool DrainWaiting(int fd) {
  uint8_t tmp[4096];
  for (int i = 0; i < 16; ++i) {
    ssize_t r = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    return !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  return false;
}

// Loaded libraries stay loaded for the life of the process.
std::mutex g_libMu;
std::map<std::string, kwlib::Library> g_libs;

// The library at path, loaded from the file opened there (the loader's
// reason in error when it does not load).
const kwlib::Library* LoadLibrary(const std::string& path, std::string& error) {
  std::lock_guard<std::mutex> lock(g_libMu);
  auto it = g_libs.find(path);
  if (it != g_libs.end()) return &it->second;
  kwlib::Library library;
  const CTqError loaded = kwlib::LoadPath(path, kwlib::Binding::kNow, library);
  if (loaded.IsError()) {
    error = loaded.AsString();
    return nullptr;
  }
  return &(g_libs[path] = library);
}

// What a peer's attach request asks for.
struct AttachRequest {
  uint32_t features = 0;
  uint64_t jobId = 0;
  std::string libKey;
  std::string entryKey;
  std::string claimed;  // the name the peer gives itself
};

// Reads the attach request out of the first frame; false when the frame is
// of another kind or its payload is not a whole request.
bool DecodeAttachRequest(const Frame& hello, AttachRequest& request) {
  Reader rd(hello.payload.data(), hello.payload.size());
  return hello.kind == FK_HELLO && rd.U32(request.features) && rd.Text(request.libKey, 256) &&
         rd.Text(request.entryKey, 256) && rd.U64(request.jobId) && rd.Text(request.claimed, 1024);
}

// The entry the request's keys name, from its library (loaded on the first
// attach to it); null with the refusal's text in error when the keys name
// none, the library does not load or lacks the entry.
SessionEntry FindSessionEntry(const AttachRequest& request, std::string& symbol,
                              std::string& error) {
  std::string libPath;
  if (!ResolveEntry(request.libKey, request.entryKey, libPath, symbol, error)) return nullptr;
  const kwlib::Library* lib = LoadLibrary(libPath, error);
  if (!lib) {
    error = "cannot load library [" + libPath + "] of key [" + request.libKey + "]: " + error;
    return nullptr;
  }
  void* sym = lib->Symbol(symbol);
  if (!sym) {
    error = "library [" + libPath + "] has no entry [" + symbol + "] (entry key [" +
            request.entryKey + "])";
    return nullptr;
  }
  return reinterpret_cast<SessionEntry>(sym);
}

}  // namespace

size_t HostService::LoadConfiguredLibraries() {
  std::map<std::string, std::string> values;
  if (KWPlatformInfo().getRegValues(kLibrariesSection, values) != 1) return 0;
  size_t loaded = 0;
  for (const auto& value : values) {
    std::string error;
    if (!value.second.empty() && value.second[0] == '/' && LoadLibrary(value.second, error))
      ++loaded;
  }
  return loaded;
}

std::string HostService::CheckConfiguredLibraries(Fault* fault) {
  if (fault != nullptr) *fault = Fault::kNone;
  std::map<std::string, std::string> values;
  if (KWPlatformInfo().getRegValues(kLibrariesSection, values) != 1) return std::string();
  std::vector<std::pair<std::string, const kwlib::Library*>> libraries;  // value name, library
  std::string listed;  // the libraries, for a refusal of an entry
  for (const auto& value : values) {
    // Entry values name a symbol, which holds no "/".
    if (value.second.find('/') == std::string::npos) continue;
    const std::string named = "the library [" + value.second + "] of registry value " +
                              kLibrariesSection + "/" + value.first;
    if (fault != nullptr) *fault = Fault::kNotAbsolute;
    if (value.second[0] != '/') return named + " is not an absolute path";
    std::string error;
    const kwlib::Library* library = LoadLibrary(value.second, error);
    if (library == nullptr) {
      // Whether a file stands there tells what to do: put one back, or
      // mend the one there.
      if (fault != nullptr) *fault = kwfs::Exists(value.second) ? Fault::kLibrary : Fault::kMissing;
      return named + " does not load: " + error;
    }
    libraries.emplace_back(value.first, library);
    listed +=
        std::string(listed.empty() ? "" : ", ") + "[" + value.second + "] (" + value.first + ")";
  }
  // An entry value (a symbol) that none of them holds would refuse every
  // attach to it; a section without libraries leaves that to the attach.
  for (const auto& value : values) {
    if (libraries.empty() || value.second.empty() || value.second.find('/') != std::string::npos)
      continue;
    bool held = false;
    for (const auto& library : libraries)
      if (library.second->Symbol(value.second) != nullptr) held = true;
    if (held) continue;
    if (fault != nullptr) *fault = Fault::kEntry;
    return "the entry [" + value.second + "] of registry value " + kLibrariesSection + "/" +
           value.first + " is in none of the libraries the section names (" + listed + ")";
  }
  if (fault != nullptr) *fault = Fault::kNone;
  return std::string();
}

struct HostService::Slot {
  std::unique_ptr<CKwNetwork> session;
  std::thread thread;
  std::atomic<bool> done{false};
};

HostService::HostService() : m_log(std::make_unique<EvDebug>()) {}

HostService::~HostService() {
  RequestStop();
  StopSessions();
  m_wakePipe[0].reset();
  m_wakePipe[1].reset();
}

bool HostService::Start(std::string& error) {
  m_log->initialize(nullptr, EvDebug::getLogId(kTag), 0, false, kTag);
  if (!SelfEntry(m_self, error)) return false;
  // The setting's range ends at the slots not kept for the Mainhost.
  m_maxPerPeer = static_cast<size_t>(KWPlatformInfo().getSetting(kwsettings::nMaxSessionsPerPeer));
  int wakePipe[2];
  if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return false;
  }
  m_wakePipe[0].reset(wakePipe[0]);
  m_wakePipe[1].reset(wakePipe[1]);
  m_listenFd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!m_listenFd) {
    error = std::string("cannot create a socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(m_listenFd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = m_self.addressBE;
  a.sin_port = htons(m_self.port);
  if (::bind(m_listenFd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(m_listenFd.get(), 128) != 0) {
    error = "cannot listen on " + m_self.address + ":" + std::to_string(m_self.port) + ": " +
            std::strerror(errno);
    m_listenFd.reset();
    return false;
  }
  m_log->DebugLvl(kTag, 1, "Host [%s] (client [%s]) listening on %s:%u", m_self.mangledName.c_str(),
                  m_self.clientName.c_str(), m_self.address.c_str(),
                  static_cast<unsigned>(m_self.port));
  m_listened = true;
  return true;
}

void HostService::RequestStop() {
  m_stop = true;
  if (m_wakePipe[1]) {
    char c = 's';
    ssize_t r = ::write(m_wakePipe[1].get(), &c, 1);
    (void)r;
  }
}

void HostService::Run(int stopFd) {
  constexpr size_t kFixed = 3;  // the listener, the wake pipe, stopFd
  std::vector<pollfd> p;
  while (!m_stop) {
    p.assign(kFixed + m_lingering.size(), pollfd{});
    p[0].fd = m_listenFd.get();
    p[0].events = POLLIN;
    p[1].fd = m_wakePipe[0].get();
    p[1].events = POLLIN;
    p[2].fd = stopFd;  // poll passes over a negative descriptor
    p[2].events = POLLIN;
    int waitMs = 1000;
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < m_lingering.size(); ++i) {
      p[kFixed + i].fd = m_lingering[i].fd.get();
      p[kFixed + i].events = POLLIN;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(m_lingering[i].end - now).count() +
          1;
      if (left < waitMs) waitMs = left < 0 ? 0 : static_cast<int>(left);
    }
    int rc = ::poll(p.data(), p.size(), waitMs);
    if (rc < 0 && errno != EINTR) {
      m_log->Error(kTag, "poll failed: %s", std::strerror(errno));
      break;
    }
    if (rc > 0 && (p[1].revents & POLLIN)) {
      char buf[64];
      while (::read(m_wakePipe[0].get(), buf, sizeof buf) > 0) {
      }
    }
    if (rc > 0 && p[2].revents != 0) m_stop = true;
    if (m_stop) break;
    ServeLingering(rc > 0 ? p.data() + kFixed : nullptr, p.size() - kFixed);
    if (rc > 0 && (p[0].revents & POLLIN)) AcceptOne();
    ReapFinished(false);
  }
  StopSessions();
}

void HostService::RefuseConnection(kwio::KwFd socket, uint32_t number, const std::string& text) {
  const int fd = socket.get();
  std::vector<uint8_t> payload;
  Writer w(payload);
  w.U32(number);
  w.Text(text);
  std::vector<uint8_t> frame(kFrameHeaderSize);
  PutHeader(frame.data(), FK_ERROR, 0, 0, 0, static_cast<uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  // A new connection's send buffer takes the short notice at once; a
  // connection that cannot take it gets none.
  ssize_t sent;
  do {
    sent = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(frame.size())) return;
  ::shutdown(fd, SHUT_WR);
  if (m_lingering.size() >= kMaxLingering) m_lingering.erase(m_lingering.begin());
  m_lingering.push_back(
      {std::move(socket), std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs)});
}

void HostService::ServeLingering(const pollfd* polled, size_t count) {
  auto now = std::chrono::steady_clock::now();
  std::vector<Lingering> keep;
  for (size_t i = 0; i < m_lingering.size(); ++i) {
    Lingering& l = m_lingering[i];
    bool done = now >= l.end;
    if (!done && polled && i < count && polled[i].revents != 0) done = DrainWaiting(l.fd.get());
    if (!done) keep.push_back(std::move(l));  // a finished one closes with the old list
  }
  m_lingering.swap(keep);
}

void HostService::CloseLingering() {
  m_lingering.clear();
}

std::string HostService::SlotRefusal(const HostEntry& peer) const {
  size_t total = 0;
  size_t fromPeer = 0;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    for (const auto& s : m_slots) {
      if (s->done) continue;
      ++total;
      if (s->session && s->session->m_peer.address == peer.address) ++fromPeer;
    }
  }
  if (total >= kMaxSessions) return std::to_string(kMaxSessions) + " sessions are being served";
  if (peer.isMainhost) return "";
  if (total >= kMaxSessions - kMainhostReserve)
    return std::to_string(total) + " sessions are being served; the rest are kept for the Mainhost";
  if (fromPeer >= m_maxPerPeer)
    return "it holds " + std::to_string(fromPeer) +
           " sessions already, the most one peer address may hold (registry "
           "CommServer/nMaxSessionsPerPeer)";
  return "";
}

void HostService::LogRefusal(const char* format, ...) {
  auto now = std::chrono::steady_clock::now();
  if (now - m_refusalWindow >= std::chrono::minutes(1)) {
    FlushSuppressedRefusals();
    m_refusalWindow = now;
    m_refusalLines = 0;
  }
  if (m_refusalLines >= kRefusalLinesPerMinute) {
    ++m_refusalsSuppressed;
    return;
  }
  ++m_refusalLines;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  m_log->Error(kTag, "%s", text);
}

void HostService::LogPeerError(const std::string& peer, const char* format, ...) {
  if (!kwlog::PeerLineDue(*m_log, kTag, peer)) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  m_log->Error(kTag, "%s", text);
}

void HostService::FlushSuppressedRefusals() {
  if (m_refusalsSuppressed == 0) return;
  m_log->Error(kTag, "%zu more connections were refused without a line of their own",
               m_refusalsSuppressed);
  m_refusalsSuppressed = 0;
}

void HostService::AcceptOne() {
  struct sockaddr_in from {};
  socklen_t len = sizeof from;
  kwio::KwFd fd(
      ::accept4(m_listenFd.get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));

  if (!fd) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      m_log->Error(kTag, "accept failed: %s", std::strerror(errno));
    return;
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char addr[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);

  HostTable table;
  std::string error;
  if (!CurrentHostTable(table, error)) {
    m_log->Error(kTag, "Refusing a connection from %s: %s", addr, error.c_str());
    RefuseConnection(std::move(fd), CKwNetwork::ERRNUM_PEER_UNKNOWN,
                     "the host table of [" + m_self.mangledName + "] cannot be read");
    return;
  }
  const HostEntry* peer = table.FindByAddress(from.sin_addr.s_addr);
  if (!peer) {
    LogRefusal("Refusing a connection from %s: the address is not in the host table", addr);
    RefuseConnection(std::move(fd), CKwNetwork::ERRNUM_PEER_UNKNOWN,
                     "connections from " + std::string(addr) + " are not accepted by [" +
                         m_self.mangledName + "]: the address is not in its host table");
    return;
  }
  std::string full = SlotRefusal(*peer);
  if (!full.empty()) {
    LogPeerError(peer->mangledName, "Refusing a connection from [%s]: %s",
                 peer->mangledName.c_str(), full.c_str());
    RefuseConnection(std::move(fd), CKwNetwork::ERRNUM_ATTACH_REFUSED,
                     "the host service of [" + m_self.mangledName + "] is busy, refusing [" +
                         peer->mangledName + "]: " + full);
    return;
  }
  CKwNetwork::Peer p;
  p.mangledName = peer->mangledName;
  p.clientName = peer->clientName;
  p.address = peer->address;
  p.platformType = peer->platformType;
  p.isMainhost = peer->isMainhost;
  auto slot = std::make_shared<Slot>();
  slot->session.reset(new CKwNetwork(fd.release(), p));
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_slots.push_back(slot);
  }
  try {
    slot->thread = std::thread(&HostService::Serve, this, slot);
  } catch (const std::exception& e) {
    LogPeerError(peer->mangledName, "Cannot start a thread for a session from [%s]: %s",
                 peer->mangledName.c_str(), e.what());
    slot->session.reset();
    slot->done = true;
  }
}

void HostService::Serve(std::shared_ptr<Slot> slot) {
  CKwNetwork& s = *slot->session;
  const std::string peer = s.m_peer.mangledName;
  auto finish = [&]() {
    slot->done = true;
    char c = 'r';
    ssize_t r = ::write(m_wakePipe[1].get(), &c, 1);

    (void)r;
  };
  auto refuse = [&](uint32_t number, const std::string& text) {
    LogPeerError(peer, "Refusing the session of [%s]: %s", peer.c_str(), text.c_str());
    bool t = false;
    std::vector<uint8_t> payload;
    Writer w(payload);
    w.U32(number);
    w.Text(text);
    kwclock::Deadline deadline = RealDeadline(5000);
    s.SendFrame(FK_ERROR, 0, payload.data(), payload.size(), deadline, 5, t, false);
    s.CloseGracefully(1000);
  };

  // The attach request: a first frame of another kind is refused from its
  // header, before any of its payload is read.
  Frame hello;
  bool timedOut = false;
  CTqError err = s.ReadFrame(hello, RealDeadline(60000), 60, timedOut, false, FK_HELLO);
  if (err.IsError()) {
    LogPeerError(peer, "No attach request from [%s]: %s", peer.c_str(), err.AsString().c_str());
    s.CloseNow();
    finish();
    return;
  }
  AttachRequest request;
  const bool wellFormed = DecodeAttachRequest(hello, request);
  hello = Frame();  // its share of the payload budget is not held for the whole session
  if (!wellFormed) {
    refuse(CKwNetwork::ERRNUM_PROTOCOL, "malformed attach request");
    finish();
    return;
  }
  NoteClaimedName(s, request.claimed);
  std::string symbol, error;
  SessionEntry entry = FindSessionEntry(request, symbol, error);
  if (!entry) {
    refuse(CKwNetwork::ERRNUM_ATTACH_REFUSED, error);
    finish();
    return;
  }
  kwclock::Deadline okDeadline = RealDeadline(60000);
  err = s.SendFrame(FK_HELLO_OK, 0, nullptr, 0, okDeadline, 60, timedOut, false);
  if (err.IsError()) {
    LogPeerError(peer, "Cannot answer the attach of [%s]: %s", peer.c_str(),
                 err.AsString().c_str());
    s.CloseNow();
    finish();
    return;
  }
  m_log->DebugLvl(kTag, 2, "Session of [%s] attached to [%s]/[%s], job id %llu", peer.c_str(),
                  request.libKey.c_str(), request.entryKey.c_str(),
                  static_cast<unsigned long long>(request.jobId));
  bool result = false;
  try {
    result = entry(&s, static_cast<unsigned long long>(request.jobId));
  } catch (const std::exception& e) {
    LogPeerError(peer, "Entry [%s] failed with an exception: %s", symbol.c_str(), e.what());
  } catch (...) {
    LogPeerError(peer, "Entry [%s] failed with an exception", symbol.c_str());
  }
  m_log->DebugLvl(kTag, 2, "Entry [%s] for [%s] returned %s", symbol.c_str(), peer.c_str(),
                  result ? "true" : "false");
  EndSession(s);
  finish();
}

void HostService::NoteClaimedName(const CKwNetwork& s, const std::string& claimed) {
  const std::string& peer = s.m_peer.mangledName;
  if (!claimed.empty() && claimed != peer && claimed != s.m_peer.clientName) {
    // The peer's own text: no line ends or other control characters into the log.
    std::string shown = claimed.substr(0, 255);
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    if (kwlog::PeerLineDue(*m_log, kTag, peer))
      m_log->DebugLvl(kTag, 1, "The peer at %s calls itself [%s]; the host table names it [%s]",
                      s.m_peer.address.c_str(), shown.c_str(), peer.c_str());
  }
}

void HostService::EndSession(CKwNetwork& s) {
  if (s.IsConnected() && !s.m_peerEnded && !s.m_interrupted) {
    // Tell the peer why its session ends: a plain end after the entry
    // returned, or the failure that broke the session.
    bool t = false;
    if (!s.m_broken) {
      s.SendControl(FK_END, 0, 0, "the service of [" + m_self.mangledName + "] ended the session",
                    5, t);
    } else {
      std::vector<uint8_t> payload;
      Writer w(payload);
      w.U32(CKwNetwork::ERRNUM_PROTOCOL);
      w.Text("the service of [" + m_self.mangledName + "] ended the session: " + s.m_lastError);
      kwclock::Deadline deadline = RealDeadline(5000);
      s.SendFrame(FK_ERROR, 0, payload.data(), payload.size(), deadline, 5, t, false);
    }
    s.CloseGracefully(1000);
  } else {
    s.CloseNow();
  }
}

void HostService::ReapFinished(bool all) {
  std::list<std::shared_ptr<Slot>> finished;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto it = m_slots.begin(); it != m_slots.end();) {
      if (all || (*it)->done) {
        finished.push_back(*it);
        it = m_slots.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : finished) {
    if (s->thread.joinable()) s->thread.join();
    s->session.reset();
  }
}

void HostService::StopSessions() {
  if (m_stopped.exchange(true)) return;
  m_listenFd.reset();
  CloseLingering();
  FlushSuppressedRefusals();
  std::list<std::shared_ptr<Slot>> live;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    live = m_slots;
  }
  size_t open = 0;
  for (auto& s : live) {
    if (!s->done && s->session) {
      s->session->Interrupt(CKwNetwork::ERRNUM_SERVICE_STOPPING,
                            "the host service of [" + m_self.mangledName + "] is stopping");
      ++open;
    }
  }
  if (open) m_log->DebugLvl(kTag, 1, "Stopping: waiting for %zu sessions to end", open);
  // A session waiting on an outside program would hold the stop for as long
  // as the program runs: helpers are killed with everything they started, a
  // program that installs or removes software is let go of and left running,
  // and none starts meanwhile.
  KwProcess::StopRuns();
  ReapFinished(true);
  KwProcess::AllowRuns();
  kwlog::FlushPeerLines();
  if (m_listened)
    m_log->DebugLvl(kTag, 1, "Host service of [%s] stopped", m_self.mangledName.c_str());
}

}  // namespace kwnet
