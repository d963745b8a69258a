// KwMemoryBudget (taking bytes, waiting while the allowance is spent, giving
// them back), KwBudgetHold, and the process-wide budget of message decodes.
#include "platform/KwMemoryBudget.h"

#include <malloc.h>

#include <chrono>

#include "platform/KwClock.h"

bool KwMemoryBudget::Take(size_t bytes, int64_t waitMs) {
  std::unique_lock<std::mutex> lock(m_mu);
  // One piece larger than everything waits for an empty budget.
  auto fits = [&] { return m_inUse == 0 || m_inUse + bytes <= m_total; };
  if (!fits()) {
    if (waitMs < 0) {
      m_cv.wait(lock, fits);
    } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(waitMs), fits)) {
      return false;
    }
  }
  m_inUse += bytes;
  return true;
}

void KwMemoryBudget::TakeNow(size_t bytes) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_inUse += bytes;
}

void KwMemoryBudget::Give(size_t bytes) {
  bool trim = false;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_inUse = bytes > m_inUse ? 0 : m_inUse - bytes;
    m_givenSinceTrim += bytes;
    if (m_inUse == 0 && m_givenSinceTrim >= kTrimAfter) {
      m_givenSinceTrim = 0;
      trim = true;
    }
  }
  m_cv.notify_all();
  if (trim) malloc_trim(0);
}

size_t KwMemoryBudget::InUse() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_inUse;
}

bool KwBudgetHold::TakeMessageShare(KwMemoryBudget& budget, size_t bytes, int64_t waitMs) {
  Release();
  if (bytes < kSmallMessageShare)
    budget.TakeNow(bytes);
  else if (!budget.Take(bytes, waitMs))
    return false;
  m_budget = &budget;
  m_bytes = bytes;
  return true;
}

std::shared_ptr<KwBudgetHold> KwBudgetHold::TakeAgainNow() const {
  if (!m_budget) return nullptr;
  auto again = std::make_shared<KwBudgetHold>();
  again->TakeNow(*m_budget, m_bytes);
  return again;
}

KwMemoryBudget& KwMessageBudget() {
  static KwMemoryBudget budget(kMessageBudget);
  return budget;
}

int64_t KwMessageShareWaitMs() {
  return kwclock::RealMs(kMessageShareWaitMs);
}
