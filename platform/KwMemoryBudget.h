// A process-wide allowance of memory for work whose size a peer decides
// (inflated frame payloads, decodes of large XML messages).
//
// Every such piece of work takes its estimated bytes before it allocates and
// gives them back when its memory is gone. While the allowance is spent, the
// next taker waits until enough is given back (or its wait ends), so that any
// number of sessions together never hold more than the allowance. A single
// taker larger than the whole allowance is let through alone, when nothing
// else is held.
//
// When the last bytes are given back after large work (kTrimAfter bytes or
// more given back since the last time), the freed memory is handed back to
// the system (malloc_trim: every heap arena of every thread), so that a burst
// of large messages does not leave the service big.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

class KwMemoryBudget {
 public:
  explicit KwMemoryBudget(size_t total) : m_total(total) {}
  KwMemoryBudget(const KwMemoryBudget&) = delete;
  KwMemoryBudget& operator=(const KwMemoryBudget&) = delete;

  // Takes bytes, waiting up to waitMs real milliseconds (-1: no end) for room.
  // False when the wait ended without room.
  bool Take(size_t bytes, int64_t waitMs);
  // Takes bytes at once, room or not.
  void TakeNow(size_t bytes);
  void Give(size_t bytes);

  size_t Total() const { return m_total; }
  size_t InUse() const;

  // When this many bytes or more were given back since the memory was last
  // handed back to the system, it is handed back when nothing is held.
  static constexpr size_t kTrimAfter = 32u * 1024 * 1024;

 private:
  const size_t m_total;
  mutable std::mutex m_mu;
  std::condition_variable m_cv;
  size_t m_inUse = 0;
  size_t m_givenSinceTrim = 0;
};

// Bytes of a budget held for one scope.
class KwBudgetHold {
 public:
  KwBudgetHold() = default;
  KwBudgetHold(const KwBudgetHold&) = delete;
  KwBudgetHold& operator=(const KwBudgetHold&) = delete;
  ~KwBudgetHold() { Release(); }
  bool Take(KwMemoryBudget& budget, size_t bytes, int64_t waitMs) {
    Release();
    if (!budget.Take(bytes, waitMs)) return false;
    m_budget = &budget;
    m_bytes = bytes;
    return true;
  }
  // Takes bytes at once, room or not (work that has begun and cannot wait).
  void TakeNow(KwMemoryBudget& budget, size_t bytes) {
    Release();
    budget.TakeNow(bytes);
    m_budget = &budget;
    m_bytes = bytes;
  }
  // A new hold of as many bytes of the same budget, taken at once (for a
  // copy of what this hold covers); null when this one holds nothing.
  std::shared_ptr<KwBudgetHold> TakeAgainNow() const;
  // Gives back all but bytes of the share (the work has shrunk).
  void Keep(size_t bytes) {
    if (!m_budget || bytes >= m_bytes) return;
    m_budget->Give(m_bytes - bytes);
    m_bytes = bytes;
  }
  // The share of one received message (its payload, its decode, the decoded
  // message): a share under kSmallMessageShare is taken at once, so that a
  // small message (a short answer a handler waits for) is never stuck behind
  // the large ones held; a larger share waits up to waitMs for room.
  bool TakeMessageShare(KwMemoryBudget& budget, size_t bytes, int64_t waitMs);
  size_t Bytes() const { return m_bytes; }
  void Release() {
    if (m_budget) m_budget->Give(m_bytes);
    m_budget = nullptr;
    m_bytes = 0;
  }

 private:
  KwMemoryBudget* m_budget = nullptr;
  size_t m_bytes = 0;
};

// Below this, a message's share is taken without waiting.
constexpr size_t kSmallMessageShare = 256u * 1024;
// The longest a message waits for its share: a minute of host time (the
// platform clock), in real milliseconds.
constexpr int64_t kMessageShareWaitMs = 60000;
int64_t KwMessageShareWaitMs();
// What received messages may hold together in this process: decodes in
// progress (XML and legacy records) and decoded messages (and their copies)
// for as long as they are held. With the payloads of the frames being read
// and kept (kwnet::PayloadBudget, 80 MiB) a service holds at most 272 MiB for
// what its peers send (more only for one piece of work larger than its whole
// allowance, which goes alone).
constexpr size_t kMessageBudget = 192u * 1024 * 1024;
// The process-wide allowance of kMessageBudget bytes.
KwMemoryBudget& KwMessageBudget();
