// A process-wide allowance of memory for work whose size a peer decides
// (inflated frame payloads, decodes of large XML messages, answers that grow
// with what a peer asks for).
//
// Every such piece of work takes its estimated bytes before it allocates and
// gives them back when its memory is gone. While the allowance is spent, the
// next taker waits until enough is given back (or its wait ends), so that any
// number of sessions together never hold more than the allowance. A single
// taker larger than the whole allowance is let through alone, when nothing
// else is held.
//
// An allowance shared by peers (the payloads of frames) also knows who takes:
// the takers of one peer (its address) hold together at most the per-peer share (perParty)
// (one piece larger than that goes when that peer holds nothing else), and
// the reserve's bytes of the total are kept for the Mainhost, whose takers may
// always hold that much whatever the others hold. Such work takes its share
// step by step as its bytes arrive (Grow), so that work whose bytes do not
// come holds nothing. When every holder of the allowance waits for room to
// grow, none of them can finish: the oldest of them then goes on past the
// limits (one at a time) and gives its share back once it is done.
//
// Answers whose size is known only once they are built (an inventory, whose
// lists grow with the software cache) take turns before they are gathered
// (KwBudgetHold::TakeAnswerTurn): one is gathered at a time, in the order
// they asked, and only while the answers already gathered and being sent
// hold less than the answer room (answerRoom) together (or none is in flight), so that any
// number of them holds at most about that room and the one being gathered,
// however large it turns out. A share of the room (answerShare) is kept for
// small answers: when the room gives no turn (an answer larger than the room
// is in flight, its peer stalled or reading slowly, or one is being
// gathered), the first waiting answer that may be small is gathered in the
// share, while the answers gathered there hold less than it, its text
// bounded by the share; one that passes it goes back to its place in the
// queue and waits for a turn of the room (KwBudgetHold::AnswerPastShare), so
// that an answer that fits never waits behind a large one. The Mainhost's answers take these turns
// among themselves, with a room of their own, so that they never wait behind another peer's; every
// other peer has at most one answer waiting or in flight, and at most kMaxAnswersWaiting wait in
// each of the two queues: an answer asked past either bound is refused at once (KwAnswerRefusal
// says why). An answer whose send failed leaves its queue at once (CNMessageBase:: answerSent); its
// memory stays counted in the budget until it is gone.
//
// When the last bytes are given back after large work (kTrimAfter bytes or
// more given back since the last time), or kTrimAfter bytes or more at once
// (an answer gone while other sessions hold small messages), the freed
// memory is handed back to the system (malloc_trim: every heap arena of
// every thread), so that a burst of large messages does not leave the
// service big.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

class KwBudgetHold;

// Why an answer got no turn (KwBudgetHold::TakeAnswerTurn).
enum class KwAnswerRefusal : int {
  kNone,        // it got its turn
  kWaitEnded,   // the wait ended before its turn came
  kPeerHasOne,  // its peer has an answer waiting or in flight already
  kQueueFull,   // kMaxAnswersWaiting answers wait already
};

// Who takes a share of an allowance shared by peers: the peer's address (its
// sessions share one cap; "" for a taker of no peer) and whether the host
// table marks it as the Mainhost.
struct KwBudgetParty {
  std::string name;
  bool mainhost = false;
};

class KwMemoryBudget {
 public:
  explicit KwMemoryBudget(size_t total) : KwMemoryBudget(total, total, 0) {}
  // perParty: what the takers of one peer other than the Mainhost hold
  // together; reserve: the part of total that only the Mainhost's takers
  // get; answerRoom: what answers in flight may hold before the next one is
  // gathered (0: total).
  // answerShare: the share of it kept for small answers (0: none).
  KwMemoryBudget(size_t total, size_t perParty, size_t reserve, size_t answerRoom = 0,
                 size_t answerShare = 0)
      : m_total(total),
        m_perParty(perParty),
        m_reserve(reserve < total ? reserve : total),
        m_answerRoom(answerRoom != 0 ? answerRoom : total),
        m_answerShare(answerShare) {}
  // The answers in flight of one queue that the next answer is gathered
  // beside (0: total). A test hook: the budget's own room is set where it
  // is made.
  void SetAnswerRoom(size_t answerRoom);
  // The share kept for small answers (0: none); a test hook as well.
  void SetAnswerShare(size_t answerShare);
  KwMemoryBudget(const KwMemoryBudget&) = delete;
  KwMemoryBudget& operator=(const KwMemoryBudget&) = delete;

  size_t Total() const { return m_total; }
  size_t InUse() const;
  // What the takers of the peer named party hold now.
  size_t InUseBy(const std::string& party) const;
  // What the answers in flight hold now, and how many wait for their turn
  // (both queues).
  size_t AnswersInUse() const;
  size_t AnswersWaiting() const;

  // The most answers that wait for their turn in one queue (the Mainhost's,
  // every other peer's) at once.
  static constexpr size_t kMaxAnswersWaiting = 64;

  // When this many bytes or more were given back since the memory was last
  // handed back to the system, it is handed back when nothing is held, or
  // when this many are given back at once.
  static constexpr size_t kTrimAfter = 32u * 1024 * 1024;

 private:
  friend class KwBudgetHold;
  // Takes bytes more for the hold (waiting up to waitMs real milliseconds,
  // -1: no end; false when the wait ended without room; wait false: at once,
  // room or not) and gives bytes of it back; under the hold's own accounts.
  bool Add(KwBudgetHold& hold, size_t bytes, int64_t waitMs, bool wait);
  void Remove(KwBudgetHold& hold, size_t bytes);
  // The hold's work has all its bytes: it no longer goes on past the limits.
  void Finished(const KwBudgetHold& hold);
  // Under m_mu: room for bytes more of the hold.
  bool Fits(const KwBudgetHold& hold, size_t bytes) const;
  // Under m_mu: counts bytes in (or out of) the hold's accounts.
  void Count(const KwBudgetHold& hold, size_t bytes, bool in);
  // Under m_mu: when every holder waits for room, the oldest goes on.
  void BreakStandstill();
  // The turns of answers: waits for the hold's turn (waitMs as Add's;
  // false, with why, when it was refused or the wait ended first); the
  // hold's answer is gathered and holds bytes; the hold's answer is gone.
  bool AnswerTurn(KwBudgetHold& hold, int64_t waitMs, const KwBudgetParty& party,
                  KwAnswerRefusal& why);
  void AnswerGathered(KwBudgetHold& hold, size_t bytes);
  void AnswerGone(KwBudgetHold& hold);
  bool AnswerPastShare(KwBudgetHold& hold, int64_t waitMs);
  // The answers of one queue: those waiting for their turn (in the order
  // they asked), the one being gathered, how many are in flight and what
  // they hold; the same of the answers that took their turn in the share
  // kept for small answers.
  struct AnswerQueue {
    std::set<std::pair<uint64_t, const KwBudgetHold*>> waiting;
    const KwBudgetHold* gathering = nullptr;
    size_t inFlight = 0;
    size_t inUse = 0;
    const KwBudgetHold* gatheringShare = nullptr;
    size_t shareInFlight = 0;
    size_t shareInUse = 0;
  };
  // Under m_mu: the hold's answer may be gathered now in the room, or in
  // the share kept for small answers.
  bool RoomTurn(const AnswerQueue& queue, const KwBudgetHold& hold) const;
  bool ShareTurn(const AnswerQueue& queue, const KwBudgetHold& hold) const;
  // Under m_mu: the hold's answer is gathered in the room or in the share.
  void StartGathering(AnswerQueue& queue, KwBudgetHold& hold, bool share);
  // Under m_mu: the queue of the party's answers.
  AnswerQueue& QueueOf(const KwBudgetParty& party) { return m_answers[party.mainhost ? 1 : 0]; }
  // Under m_mu: a named peer other than the Mainhost, whose answers are
  // bounded to one.
  static bool OneAtATime(const KwBudgetParty& party) {
    return !party.mainhost && !party.name.empty();
  }

  const size_t m_total;
  const size_t m_perParty;
  const size_t m_reserve;
  size_t m_answerRoom;   // written under m_mu
  size_t m_answerShare;  // written under m_mu
  mutable std::mutex m_mu;
  std::condition_variable m_cv;
  size_t m_inUse = 0;
  size_t m_givenSinceTrim = 0;
  size_t m_mainhostInUse = 0;               // the Mainhost's takers
  std::map<std::string, size_t> m_byParty;  // every other named peer's takers
  size_t m_holders = 0;                     // holds that hold bytes
  std::atomic<uint64_t> m_nextAge{0};
  std::set<std::pair<uint64_t, const KwBudgetHold*>> m_waiting;  // holders waiting to grow
  // The holder that goes on past the limits (written under m_mu).
  std::atomic<const KwBudgetHold*> m_pastLimits{nullptr};
  // Answers: [0] every peer's but the Mainhost's, [1] the Mainhost's; the
  // peers with an answer waiting or in flight.
  AnswerQueue m_answers[2];
  std::set<std::string> m_answeringPeers;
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
    m_budget = &budget;
    if (budget.Add(*this, bytes, waitMs, true)) return true;
    m_budget = nullptr;
    return false;
  }
  // Takes bytes at once, room or not (work that has begun and cannot wait).
  void TakeNow(KwMemoryBudget& budget, size_t bytes) {
    Release();
    m_budget = &budget;
    budget.Add(*this, bytes, 0, false);
  }
  // Work of a peer whose share is taken step by step as its bytes arrive:
  // nothing is held yet.
  void Begin(KwMemoryBudget& budget, const KwBudgetParty& party);
  // After Begin: bytes more, waiting up to waitMs real milliseconds for room
  // (false when none came); GrowNow takes them at once, room or not.
  bool Grow(size_t bytes, int64_t waitMs);
  void GrowNow(size_t bytes);
  // The work has all its bytes (what it holds stays held).
  void Finish();
  // A new hold of as many bytes of the same budget, for the same party,
  // taken at once (for a copy of what this hold covers); null when this one
  // holds nothing.
  std::shared_ptr<KwBudgetHold> TakeAgainNow() const;
  // Gives back all but bytes of the share (the work has shrunk).
  void Keep(size_t bytes) {
    if (!m_budget || bytes >= m_bytes) return;
    m_budget->Remove(*this, m_bytes - bytes);
  }
  // An answer whose size is known only once it is built waits for its turn
  // before it is gathered, up to waitMs real milliseconds (-1: no end): until
  // the answers of its queue that asked before it have had theirs, none of
  // that queue is being gathered, and the answers in flight of that queue
  // hold less than the budget's answer room (or none is in flight). The
  // queue is the Mainhost's for the Mainhost's answers (party.mainhost), the
  // other peers' for every other. It holds nothing yet; false when the wait
  // ended first, or at once when party (a named peer other than the
  // Mainhost) has an answer waiting or in flight already, or when the queue
  // is full (why, when given, says which). Its turn ends with AnswerGathered
  // (or when the hold is released); the answer is in flight until the hold
  // is released.
  bool TakeAnswerTurn(KwMemoryBudget& budget, int64_t waitMs,
                      const KwBudgetParty& party = KwBudgetParty(), KwAnswerRefusal* why = nullptr);
  // An answer that had its turn and is not gone yet.
  bool IsAnswer() const { return m_answer; }
  // An answer being gathered in the share kept for small answers: the most
  // bytes of text it may take there; 0 for any other (its turn is the room's).
  size_t AnswerShareLimit() const { return m_answer && m_shareTurn ? m_shareLimit : 0; }
  // The answer gathered in the share passed its limit (nothing of it is
  // held): the share goes to the next, and the answer waits at its place in
  // the queue, up to waitMs real milliseconds (-1: no end), for a turn of the
  // room, to be gathered again. False when the wait ended first (its turn is
  // gone); true at once when its turn is not the share's.
  bool AnswerPastShare(int64_t waitMs) {
    return m_budget != nullptr && m_budget->AnswerPastShare(*this, waitMs);
  }
  // The answer is gathered: it holds bytes (taken at once, room or not) and
  // the next answer may be gathered (once; later calls do nothing).
  void AnswerGathered(size_t bytes);
  // The share of one received message (its payload, its decode, the decoded
  // message): a share under kSmallMessageShare is taken at once, so that a
  // small message (a short answer a handler waits for) is never stuck behind
  // the large ones held; a larger share waits up to waitMs for room.
  bool TakeMessageShare(KwMemoryBudget& budget, size_t bytes, int64_t waitMs);
  size_t Bytes() const { return m_bytes; }
  void Release() {
    if (m_budget) {
      if (m_bytes > 0) m_budget->Remove(*this, m_bytes);
      m_budget->Finished(*this);
      if (m_answer) m_budget->AnswerGone(*this);
    }
    m_budget = nullptr;
    m_bytes = 0;
    m_party = KwBudgetParty();
  }

 private:
  friend class KwMemoryBudget;
  KwMemoryBudget* m_budget = nullptr;
  size_t m_bytes = 0;
  KwBudgetParty m_party;
  uint64_t m_age = 0;     // order of Begin: the oldest waiter goes on first
  bool m_answer = false;  // an answer that had its turn, until it is gone
  // Of an answer (under the budget's lock): its place in the queue, whether
  // it is gathered in the share (of m_shareLimit bytes of text), whether it
  // passed it and takes only a turn of the room.
  uint64_t m_ticket = 0;
  bool m_shareTurn = false;
  bool m_roomOnly = false;
  size_t m_shareLimit = 0;
};

// Sets the allocator of this process so that the memory of large work goes
// back to the system once it is freed, whichever thread did the work: blocks
// of kHeapMappedBlock bytes or more live in mappings of their own (unmapped
// when freed, instead of raising the limit for the next ones), and a heap
// keeps at most kHeapKeptTop free bytes at its end. Called once at the start
// of a service, before its threads.
void KwBoundHeapRetention();
constexpr size_t kHeapMappedBlock = 256u * 1024;
constexpr size_t kHeapKeptTop = 1024u * 1024;

// Below this, a message's share is taken without waiting.
constexpr size_t kSmallMessageShare = 256u * 1024;
// The longest a message waits for its share: a minute of host time (the
// platform clock), in real milliseconds.
constexpr int64_t kMessageShareWaitMs = 60000;
int64_t KwMessageShareWaitMs();
// What received messages may hold together in this process: decodes in
// progress (XML and legacy records) and decoded messages (and their copies)
// for as long as they are held; and large messages being sent (an answer
// that grows with a software cache), from their sending until they are gone,
// taken at once whatever is held, as they exist already. With the payloads of the frames being read
// and kept (kwnet::PayloadBudget, 80 MiB) a service holds at most 272 MiB for
// what its peers send (more only for one piece of work larger than its whole
// allowance, which goes alone, or for the one frame that goes on when every
// frame holding a payload share waits for room another holds).
constexpr size_t kMessageBudget = 192u * 1024 * 1024;
// What the answers in flight that took their turn (inventories) of one queue
// (the Mainhost's, every other peer's) hold of it before the next one of that
// queue is gathered: as much as the payloads of the frames.
constexpr size_t kAnswerRoom = 80u * 1024 * 1024;
// The share of the room kept for small answers (each one's text at most
// this), so that they are not held behind a large one that is stalled or
// slow: answers in flight hold at most the room and this share together
// (besides the ones being gathered).
constexpr size_t kAnswerShare = 8u * 1024 * 1024;
// The process-wide allowance of kMessageBudget bytes.
KwMemoryBudget& KwMessageBudget();
