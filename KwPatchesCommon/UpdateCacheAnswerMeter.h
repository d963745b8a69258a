// The meter of an inventory's answer while its lists are gathered
// (KwAnswerMeter): the text they take against the limit of an answer, and
// the share of the message budget they hold meanwhile. The listing counts
// the lists of each OS folder once they are computed; the folder checksums
// count each folder's files from its listing before they walk it (a folder
// whose files take the answer past the limit is not walked at all) and the
// files they walk as they go, and stop their walks once the answer passes
// the limit, so that an answer refused for its size is dropped near its
// limit, not after its whole lists were built; what the lists held goes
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
  // fileMarkup: the markup a file entry of the lists takes as text (its
  // texts empty); leastMarkup: the least markup any entry takes (a file's
  // or a media entry's).
  KwAnswerMeter(size_t limit, size_t fileMarkup, size_t leastMarkup)
      : m_limit(limit), m_fileMarkup(fileMarkup), m_leastMarkup(leastMarkup) {}
  KwAnswerMeter(const KwAnswerMeter&) = delete;
  KwAnswerMeter& operator=(const KwAnswerMeter&) = delete;
  ~KwAnswerMeter() { Release(); }

  // The text of the lists gathered so far (the walks' counts not included).
  size_t Bytes() const { return m_gathered.load(); }
  // The lists of one more OS folder are gathered, of bytes of text: they take
  // the place of what the walks counted for them. False (and passed) once
  // the answer's text passes the limit.
  bool Gathered(size_t bytes);
  // The lists of the next OS folder are walked: the walks count from
  // nothing. Their entries are file entries, each counted as the text it
  // takes in the answer (its markup, its name below the lists' base and the
  // least text of its checksum); with media set they are media entries, of
  // which the media set may leave some out: each is counted as the least
  // any entry takes (the least markup and its name but a byte).
  void NextFolder(bool media);
  // A walk met a regular file whose name below the lists' base takes
  // nameBytes, for the lists being gathered; checksumBytes: the least text
  // its checksum takes. False (and passed) once the answer's text passes the
  // limit; any thread.
  bool Walked(size_t nameBytes, size_t checksumBytes);
  // A folder of the lists being gathered is listed, before its entries are
  // walked: files regular files of its entries, whose names below the lists'
  // base take nameBytes in all, will be counted as Walked counts them. False
  // (and passed) when the answer passes the limit with them, so that the
  // folder's entries are not walked at all; nothing is counted. Any thread.
  bool Listed(size_t files, size_t nameBytes, size_t checksumBytes);
  bool Passed() const { return m_passed.load(); }
  // The text counted so far is charged to the message budget at once (the
  // memory is already in use); any thread.
  void Charge();
  // The lists are gone: their share goes back.
  void Release();

 private:
  // The text files entries of the lists being walked take at least, their
  // names nameBytes in all, each checksum at least checksumBytes.
  size_t EntriesBytes(size_t files, size_t nameBytes, size_t checksumBytes) const;

  const size_t m_limit;
  const size_t m_fileMarkup;
  const size_t m_leastMarkup;
  // The walks gather file entries, counted whole (false until an OS folder
  // says so: each entry counted as the least any takes).
  std::atomic<bool> m_files{false};
  std::atomic<size_t> m_gathered{0};
  std::atomic<size_t> m_walked{0};
  std::atomic<bool> m_passed{false};
  std::mutex m_mu;
  KwBudgetHold m_hold;   // under m_mu
  bool m_begun = false;  // under m_mu
};
