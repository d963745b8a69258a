// The host service: the communication service of one host root.
//
// It listens on this host's address and port from the host table, accepts
// sessions, learns each peer from the host table by the connection's source
// address (a connection from an address that is not in the table is refused),
// reads the peer's attach request, resolves its library key and entry key in
// the registry (KwNetConfig.h), loads the library (unless
// LoadConfiguredLibraries already did) and calls the entry with the session
// and the job id, one thread per session. When the entry returns, a
// session it left open is ended with an end notice to the peer.
//
// Stop (SIGTERM in kwhostd) closes the listening socket, sends every open
// session an error notice ("the host service is stopping"), wakes the threads
// blocked on them and joins every session thread before it returns.
//
// Log: "CommServer" (kwhost::Path("log")/CommServer.log).
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/KwFd.h"
#include "platform/KwHostTable.h"

class CKwNetwork;
class EvDebug;

namespace kwnet {

class HostService {
 public:
  HostService();
  ~HostService();
  HostService(const HostService&) = delete;
  HostService& operator=(const HostService&) = delete;

  // Finds this host in the host table and starts listening. False with a reason.
  bool Start(std::string& error);
  const HostEntry& Self() const { return m_self; }

  // Serves until RequestStop, or until stopFd (unless negative) is readable
  // (kwhostd's descriptor of its stop signals); then stops every session and
  // returns. What is readable on stopFd is left there.
  void Run(int stopFd = -1);
  // Asks Run to return. Safe to call from a signal handler.
  void RequestStop();

  // Loads every library the registry names for peers to attach to (section
  // "CommServer/Libraries"), as the first attach to it would: the first
  // request then finds it loaded. A library that does not load is left to
  // that attach, which refuses it with the reason. Safe to call while Run
  // serves. The number of values that named a library that loaded.
  size_t LoadConfiguredLibraries();
  // What CheckConfiguredLibraries found wrong: a library value whose file is
  // there but does not load (kLibrary), one that names no file (kMissing) or
  // no absolute path (kNotAbsolute), or an entry value (kEntry).
  enum class Fault { kNone, kLibrary, kEntry, kMissing, kNotAbsolute };
  // Loads, as LoadConfiguredLibraries does, every library the registry names
  // for peers to attach to (a value of "CommServer/Libraries" that holds a
  // "/"), before the service starts, and looks each entry value (a value
  // without "/", a symbol) up in them. Returns "" when each library loads
  // and each entry is in one of them (or no library is named), else the
  // first fault: a library that does not load (the registry value, the file
  // and the loader's reason, or that the path is not absolute), or an entry
  // none of them holds (the registry value, the entry and the libraries).
  // fault, when given, receives which.
  static std::string CheckConfiguredLibraries(Fault* fault = nullptr);

  // Upper bound of sessions served at once; further connections are refused.
  static constexpr size_t kMaxSessions = 256;
  // Slots only the Mainhost may take: it always finds one.
  static constexpr size_t kMainhostReserve = 8;
  // Refusal lines of addresses outside the host table written per minute;
  // the rest are counted, and the count is written with the next line after
  // the minute (or when the service stops). The lines a listed peer causes
  // (refused connections and sessions, sessions that fail) are limited per
  // peer in the same way (KwPeerLines.h).
  static constexpr size_t kRefusalLinesPerMinute = 20;
  // Refused connections whose notice is still on its way at once; the oldest
  // is closed when more arrive.
  static constexpr size_t kMaxLingering = 64;

 private:
  struct Slot;
  void AcceptOne();
  void Serve(std::shared_ptr<Slot> slot);
  // Says in the log (at debug level 1, limited per peer) that the peer of
  // session s attached under another name than its host table entry's.
  void NoteClaimedName(const CKwNetwork& s, const std::string& claimed);
  // Ends session s after its entry returned: tells a peer still connected
  // why (a plain end, or the failure that broke the session) and closes.
  void EndSession(CKwNetwork& s);
  void ReapFinished(bool all);
  void StopSessions();
  // Sends an error notice on a connection that gets no session and lets it
  // linger (its input drained by Run) until the peer closes or a second has
  // passed, so that the notice is not cut off by a reset; the accept loop
  // never waits for the peer.
  void RefuseConnection(kwio::KwFd fd, uint32_t number, const std::string& text);
  void ServeLingering(const pollfd* polled, size_t count);
  void CloseLingering();
  // The reason to refuse a new session of peer for want of a slot, or "".
  std::string SlotRefusal(const HostEntry& peer) const;
  // Writes a refusal line unless too many were written this minute.
  void LogRefusal(const char* format, ...);
  // Writes an error line caused by a listed peer unless too many of the
  // peer's were written this minute.
  void LogPeerError(const std::string& peer, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void FlushSuppressedRefusals();

  struct Lingering {
    kwio::KwFd fd;
    std::chrono::steady_clock::time_point end;
  };

  HostEntry m_self;
  kwio::KwFd m_listenFd;
  kwio::KwFd m_wakePipe[2];  // read end, write end
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_stopped{false};
  // Set once Start listens: only a service that listened says in its log
  // that it stopped (a start that failed, say on an address another service
  // holds, leaves that service's log alone).
  bool m_listened = false;
  mutable std::mutex m_mu;
  std::list<std::shared_ptr<Slot>> m_slots;
  std::vector<Lingering> m_lingering;  // the Run thread's own
  // Refusal lines of the current minute (the Run thread's own).
  std::chrono::steady_clock::time_point m_refusalWindow;
  size_t m_refusalLines = 0;
  size_t m_refusalsSuppressed = 0;
  // Sessions one peer address may hold at once (the Mainhost excepted), so
  // that a few busy hosts cannot lock out the others: the registry number
  // "CommServer" / "nMaxSessionsPerPeer" (read when the service starts; its
  // range ends at the ordinary slots, kMaxSessions - kMainhostReserve; its
  // default leaves room for others while 15 hosts are at their limit).
  size_t m_maxPerPeer = 0;
  std::unique_ptr<EvDebug> m_log;
};

// Entry signature of a library served by the host service.
typedef bool (*SessionEntry)(CKwNetwork* session, unsigned long long jobId);

}  // namespace kwnet
