// KwMemoryBudget (taking bytes, waiting while the allowance is spent, giving
// them back; the caps of peers, the Mainhost's part, work that grows as its
// bytes arrive), KwBudgetHold, and the process-wide budget of message decodes.
#include "platform/KwMemoryBudget.h"

#include <malloc.h>

#include <chrono>

#include "platform/KwClock.h"

size_t KwMemoryBudget::InUse() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_inUse;
}

size_t KwMemoryBudget::AnswersInUse() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_answers[0].inUse + m_answers[1].inUse + m_answers[0].shareInUse +
         m_answers[1].shareInUse;
}

size_t KwMemoryBudget::AnswersWaiting() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_answers[0].waiting.size() + m_answers[1].waiting.size();
}

void KwMemoryBudget::SetAnswerRoom(size_t answerRoom) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_answerRoom = answerRoom != 0 ? answerRoom : m_total;
  }
  m_cv.notify_all();
}

void KwMemoryBudget::SetAnswerShare(size_t answerShare) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_answerShare = answerShare;
  }
  m_cv.notify_all();
}

size_t KwMemoryBudget::InUseBy(const std::string& party) const {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_byParty.find(party);
  return it == m_byParty.end() ? 0 : it->second;
}

bool KwMemoryBudget::Fits(const KwBudgetHold& hold, size_t bytes) const {
  if (&hold == m_pastLimits.load()) return true;
  const size_t mine = hold.m_bytes;
  // Within the limit, or the only bytes held there are the hold's own.
  auto within = [&](size_t used, size_t limit) { return used + bytes <= limit || used == mine; };
  if (hold.m_party.mainhost)
    return within(m_inUse, m_total) || m_mainhostInUse + bytes <= m_reserve;
  const size_t others = m_inUse > m_mainhostInUse ? m_inUse - m_mainhostInUse : 0;
  if (!within(m_inUse, m_total) || !within(others, m_total - m_reserve)) return false;
  if (hold.m_party.name.empty()) return true;
  auto it = m_byParty.find(hold.m_party.name);
  return within(it == m_byParty.end() ? 0 : it->second, m_perParty);
}

void KwMemoryBudget::Count(const KwBudgetHold& hold, size_t bytes, bool in) {
  auto count = [&](size_t& used) { used = in ? used + bytes : (bytes > used ? 0 : used - bytes); };
  count(m_inUse);
  if (hold.m_answer) {
    AnswerQueue& queue = QueueOf(hold.m_party);
    count(hold.m_shareTurn ? queue.shareInUse : queue.inUse);
  }
  if (hold.m_party.mainhost) {
    count(m_mainhostInUse);
  } else if (!hold.m_party.name.empty()) {
    size_t& used = m_byParty[hold.m_party.name];
    count(used);
    if (used == 0) m_byParty.erase(hold.m_party.name);
  }
}

void KwMemoryBudget::BreakStandstill() {
  if (m_pastLimits.load() != nullptr || m_waiting.empty() || m_waiting.size() < m_holders) return;
  m_pastLimits = m_waiting.begin()->second;
  m_cv.notify_all();
}

bool KwMemoryBudget::Add(KwBudgetHold& hold, size_t bytes, int64_t waitMs, bool wait) {
  std::unique_lock<std::mutex> lock(m_mu);
  if (wait && !Fits(hold, bytes)) {
    if (waitMs == 0) return false;
    const bool holder = hold.m_bytes > 0;
    if (holder) {
      m_waiting.insert({hold.m_age, &hold});
      BreakStandstill();
    }
    auto fits = [&] { return Fits(hold, bytes); };
    bool room = true;
    if (waitMs < 0)
      m_cv.wait(lock, fits);
    else
      room = m_cv.wait_for(lock, std::chrono::milliseconds(waitMs), fits);
    if (holder) m_waiting.erase({hold.m_age, &hold});
    if (!room) return false;
  }
  if (hold.m_bytes == 0 && bytes > 0) ++m_holders;
  hold.m_bytes += bytes;
  Count(hold, bytes, true);
  return true;
}

void KwMemoryBudget::Remove(KwBudgetHold& hold, size_t bytes) {
  bool trim = false;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (bytes > hold.m_bytes) bytes = hold.m_bytes;
    if (bytes > 0 && bytes == hold.m_bytes) --m_holders;
    hold.m_bytes -= bytes;
    Count(hold, bytes, false);
    m_givenSinceTrim += bytes;
    // Everything given back, or one large piece of work gone at once (an
    // answer, while the small messages of other sessions are still held).
    if ((m_inUse == 0 || bytes >= kTrimAfter) && m_givenSinceTrim >= kTrimAfter) {
      m_givenSinceTrim = 0;
      trim = true;
    }
    // A holder that gave back all it held no longer stands in the way of
    // the others' standstill.
    if (hold.m_bytes == 0) BreakStandstill();
  }
  m_cv.notify_all();
  if (trim) malloc_trim(0);
}

void KwMemoryBudget::Finished(const KwBudgetHold& hold) {
  if (m_pastLimits.load() != &hold) return;
  std::lock_guard<std::mutex> lock(m_mu);
  if (m_pastLimits.load() != &hold) return;
  m_pastLimits = nullptr;
  BreakStandstill();
}

bool KwMemoryBudget::RoomTurn(const AnswerQueue& queue, const KwBudgetHold& hold) const {
  return queue.waiting.begin()->second == &hold && queue.gathering == nullptr &&
         (queue.inFlight == 0 || queue.inUse < m_answerRoom);
}

bool KwMemoryBudget::ShareTurn(const AnswerQueue& queue, const KwBudgetHold& hold) const {
  // Only while the room gives none for answers in flight: one being gathered
  // in the room is waited for, as before.
  if (hold.m_roomOnly || m_answerShare == 0 || queue.gathering != nullptr ||
      queue.gatheringShare != nullptr || queue.shareInUse >= m_answerShare)
    return false;
  // The first waiting answer that may be small: those before it passed the
  // share already and wait for the room.
  for (const auto& waiter : queue.waiting)
    if (!waiter.second->m_roomOnly) return waiter.second == &hold;
  return false;
}

void KwMemoryBudget::StartGathering(AnswerQueue& queue, KwBudgetHold& hold, bool share) {
  hold.m_answer = true;
  hold.m_shareTurn = share;
  hold.m_shareLimit = share ? m_answerShare : 0;
  if (share) {
    ++queue.shareInFlight;
    queue.gatheringShare = &hold;
  } else {
    ++queue.inFlight;
    queue.gathering = &hold;
  }
}

bool KwMemoryBudget::AnswerTurn(KwBudgetHold& hold, int64_t waitMs, const KwBudgetParty& party,
                                KwAnswerRefusal& why) {
  std::unique_lock<std::mutex> lock(m_mu);
  AnswerQueue& queue = QueueOf(party);
  const bool oneAtATime = OneAtATime(party);
  // Refused at once: a second answer of a peer, or a full queue.
  if (oneAtATime && m_answeringPeers.count(party.name) != 0) {
    why = KwAnswerRefusal::kPeerHasOne;
    return false;
  }
  if (queue.waiting.size() >= kMaxAnswersWaiting) {
    why = KwAnswerRefusal::kQueueFull;
    return false;
  }
  if (oneAtATime) m_answeringPeers.insert(party.name);
  const std::pair<uint64_t, const KwBudgetHold*> ticket(++m_nextAge, &hold);
  hold.m_roomOnly = false;
  queue.waiting.insert(ticket);
  auto turn = [&] { return RoomTurn(queue, hold) || ShareTurn(queue, hold); };
  bool mine = true;
  if (waitMs < 0)
    m_cv.wait(lock, turn);
  else
    mine = m_cv.wait_for(lock, std::chrono::milliseconds(waitMs), turn);
  const bool room = mine && RoomTurn(queue, hold);
  queue.waiting.erase(ticket);
  if (mine) {
    hold.m_party = party;
    hold.m_ticket = ticket.first;
    StartGathering(queue, hold, !room);
    why = KwAnswerRefusal::kNone;
  } else {
    if (oneAtATime) m_answeringPeers.erase(party.name);
    why = KwAnswerRefusal::kWaitEnded;
  }
  lock.unlock();
  // The answer asked after this one may be the first now.
  if (!mine) m_cv.notify_all();
  return mine;
}

bool KwMemoryBudget::AnswerPastShare(KwBudgetHold& hold, int64_t waitMs) {
  std::unique_lock<std::mutex> lock(m_mu);
  AnswerQueue& queue = QueueOf(hold.m_party);
  if (!hold.m_answer) return false;
  if (!hold.m_shareTurn || queue.gatheringShare != &hold) return true;
  // The share goes to the next; the answer takes its place in the queue
  // again, where it asked, for a turn of the room only.
  queue.gatheringShare = nullptr;
  if (queue.shareInFlight > 0) --queue.shareInFlight;
  hold.m_answer = false;
  hold.m_shareTurn = false;
  hold.m_roomOnly = true;
  const std::pair<uint64_t, const KwBudgetHold*> ticket(hold.m_ticket, &hold);
  queue.waiting.insert(ticket);
  m_cv.notify_all();
  auto turn = [&] { return RoomTurn(queue, hold); };
  bool mine = true;
  if (waitMs < 0)
    m_cv.wait(lock, turn);
  else
    mine = m_cv.wait_for(lock, std::chrono::milliseconds(waitMs), turn);
  queue.waiting.erase(ticket);
  hold.m_roomOnly = false;
  if (mine) {
    StartGathering(queue, hold, false);
  } else if (OneAtATime(hold.m_party)) {
    m_answeringPeers.erase(hold.m_party.name);
  }
  lock.unlock();
  if (!mine) m_cv.notify_all();
  return mine;
}

void KwMemoryBudget::AnswerGathered(KwBudgetHold& hold, size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    AnswerQueue& queue = QueueOf(hold.m_party);
    // Once: an answer is gathered when its turn ends.
    const KwBudgetHold*& gathering = hold.m_shareTurn ? queue.gatheringShare : queue.gathering;
    if (!hold.m_answer || gathering != &hold) return;
    gathering = nullptr;
    if (hold.m_bytes == 0 && bytes > 0) ++m_holders;
    hold.m_bytes += bytes;
    Count(hold, bytes, true);
  }
  m_cv.notify_all();
}

void KwMemoryBudget::AnswerGone(KwBudgetHold& hold) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    AnswerQueue& queue = QueueOf(hold.m_party);
    const KwBudgetHold*& gathering = hold.m_shareTurn ? queue.gatheringShare : queue.gathering;
    size_t& inFlight = hold.m_shareTurn ? queue.shareInFlight : queue.inFlight;
    if (gathering == &hold) gathering = nullptr;
    if (inFlight > 0) --inFlight;
    if (OneAtATime(hold.m_party)) m_answeringPeers.erase(hold.m_party.name);
    hold.m_answer = false;
    hold.m_shareTurn = false;
  }
  m_cv.notify_all();
}

void KwBudgetHold::Begin(KwMemoryBudget& budget, const KwBudgetParty& party) {
  Release();
  m_budget = &budget;
  m_party = party;
  m_age = ++budget.m_nextAge;
}

bool KwBudgetHold::Grow(size_t bytes, int64_t waitMs) {
  return m_budget != nullptr && m_budget->Add(*this, bytes, waitMs, true);
}

void KwBudgetHold::GrowNow(size_t bytes) {
  if (m_budget) m_budget->Add(*this, bytes, 0, false);
}

void KwBudgetHold::Finish() {
  if (m_budget) m_budget->Finished(*this);
}

bool KwBudgetHold::TakeAnswerTurn(KwMemoryBudget& budget, int64_t waitMs,
                                  const KwBudgetParty& party, KwAnswerRefusal* why) {
  Release();
  KwAnswerRefusal refusal = KwAnswerRefusal::kNone;
  const bool taken = budget.AnswerTurn(*this, waitMs, party, refusal);
  if (why != nullptr) *why = refusal;
  if (!taken) return false;
  m_budget = &budget;
  return true;
}

void KwBudgetHold::AnswerGathered(size_t bytes) {
  if (m_budget) m_budget->AnswerGathered(*this, bytes);
}

bool KwBudgetHold::TakeMessageShare(KwMemoryBudget& budget, size_t bytes, int64_t waitMs) {
  Release();
  m_budget = &budget;
  if (budget.Add(*this, bytes, waitMs, bytes >= kSmallMessageShare)) return true;
  m_budget = nullptr;
  return false;
}

std::shared_ptr<KwBudgetHold> KwBudgetHold::TakeAgainNow() const {
  if (!m_budget || m_bytes == 0) return nullptr;
  auto again = std::make_shared<KwBudgetHold>();
  again->m_budget = m_budget;
  again->m_party = m_party;
  m_budget->Add(*again, m_bytes, 0, false);
  return again;
}

void KwBoundHeapRetention() {
  // Setting either value also stops the allocator from raising them after
  // each large block freed (up to 32 MiB, and twice that kept at the top of
  // every thread's heap).
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMappedBlock));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeptTop));
}

KwMemoryBudget& KwMessageBudget() {
  static KwMemoryBudget budget(kMessageBudget, kMessageBudget, 0, kAnswerRoom, kAnswerShare);
  return budget;
}

int64_t KwMessageShareWaitMs() {
  return kwclock::RealMs(kMessageShareWaitMs);
}
