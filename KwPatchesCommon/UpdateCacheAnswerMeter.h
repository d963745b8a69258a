// The meter of an inventory's answer while its lists are gathered
// (KwAnswerMeter): the text they take against the limit of an answer, and
// the share of the message budget they hold meanwhile. The listing counts
// the lists of each OS folder once they are computed; the folder checksums
// count the names they walk as they go and stop their walks once the answer
// passes the limit, so that an answer refused for its size is dropped near
// its limit, not after its whole lists were built; what the lists held goes
// back to the budget once they are gone, which hands a large share of freed
// memory back to the system.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "platform/KwMemoryBudget.h"

class KwAnswerMeter {
 public:
  // entryMarkup: the least markup an entry of the lists takes as text.
  KwAnswerMeter(size_t limit, size_t entryMarkup) : m_limit(limit), m_entryMarkup(entryMarkup) {}
  KwAnswerMeter(const KwAnswerMeter&) = delete;
  KwAnswerMeter& operator=(const KwAnswerMeter&) = delete;
  ~KwAnswerMeter() { Release(); }

  size_t Limit() const { return m_limit; }
  // The text of the lists gathered so far (the walks' counts not included).
  size_t Bytes() const { return m_gathered.load(); }
  // The lists of one more OS folder are gathered, of bytes of text: they take
  // the place of what the walks counted for them. False (and passed) once
  // the answer's text passes the limit.
  bool Gathered(size_t bytes);
  // The lists of the next OS folder are walked: the walks count from nothing.
  void NextFolder() { m_walked.store(0); }
  // A walk met the file name (relative to the lists' base) for the lists
  // being gathered: its entry takes at least the name (its folder and own
  // name apart, for a media entry) and the least markup. False (and passed)
  // once the answer's text passes the limit; any thread.
  bool Walked(const std::string& name);
  // A folder of the lists being gathered is listed, before its entries are
  // walked: files of its entries (of nameBytes of own names in all) will be
  // counted as Walked counts them, each taking at least its own name and the
  // least markup. False (and passed) when the answer passes the limit with
  // them, so that the folder's entries are not walked at all; nothing is
  // counted. Any thread.
  bool Listed(size_t files, size_t nameBytes);
  bool Passed() const { return m_passed.load(); }
  // The text counted so far is charged to the message budget at once (the
  // memory is already in use); any thread.
  void Charge();
  // The lists are gone: their share goes back.
  void Release();

 private:
  const size_t m_limit;
  const size_t m_entryMarkup;
  std::atomic<size_t> m_gathered{0};
  std::atomic<size_t> m_walked{0};
  std::atomic<bool> m_passed{false};
  std::mutex m_mu;
  KwBudgetHold m_hold;   // under m_mu
  bool m_begun = false;  // under m_mu
};
