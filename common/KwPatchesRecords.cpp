// KwCriticalSection and its scoped holder, and the list helpers that go with
// the shared records: removing from and freeing lists of texts, freeing an
// update summary, releasing name-value pairs, the highest service-pack update
// of a list.
#include "common/KwPatchesRecords.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <strings.h>

// ---------------------------------------------------------------------------
// KwCriticalSection

KwCriticalSection::KwCriticalSection() : m_hCritSec(std::make_unique<KwCriticalSectionH>()) {
  if (m_hCritSec == nullptr) throw "Not enough memory to initialize KwCriticalSection";
}

KwCriticalSection::~KwCriticalSection() = default;

int KwCriticalSection::enter(bool wait) {
  if (m_hCritSec == nullptr) return 0;
  if (wait) {
    m_hCritSec->Enter();
    return 1;
  }
  // Without waiting: 1 when the lock is held afterwards, 0 otherwise.
  return m_hCritSec->TryEnter() ? 1 : 0;
}

int KwCriticalSection::leave() {
  if (m_hCritSec == nullptr) return 0;
  m_hCritSec->Leave();
  return 1;
}

// ---------------------------------------------------------------------------
// KwCriticalSectionLock

KwCriticalSectionLock::KwCriticalSectionLock(KwCriticalSection* lock) : m_pCritSec(lock) {
  if (m_pCritSec != nullptr) m_pCritSec->enter(true);
}

KwCriticalSectionLock::~KwCriticalSectionLock() {
  if (m_pCritSec != nullptr) m_pCritSec->leave();
}

// ---------------------------------------------------------------------------
// List helpers

bool RemoveFromList(int value, std::list<int>& list) {
  bool found = false;
  for (std::list<int>::iterator it = list.begin(); it != list.end();) {
    if (*it == value) {
      it = list.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  return found;
}

bool RemoveFromList(char* text, std::list<char*>& list) {
  if (text == nullptr) return false;

  char* match = nullptr;
  for (std::list<char*>::iterator it = list.begin(); it != list.end(); ++it) {
    if (*it != nullptr && strcasecmp(*it, text) == 0) {
      match = *it;
      break;
    }
  }
  if (match == nullptr) return false;

  // Every entry that is this same text goes; entries with an equal text in
  // other storage stay.
  list.remove(match);
  free(match);
  return true;
}

void FreeList(std::list<char*>& list) {
  for (std::list<char*>::iterator it = list.begin(); it != list.end(); ++it) {
    if (*it != nullptr) {
      free(*it);
      *it = nullptr;
    }
  }
}

void FreeList(SyncupUpdatesAtMHCache* record) {
  if (record == nullptr) return;

  for (size_t v = 0; v < record->versions.size(); ++v) {
    UpdatesPerVersion* version = record->versions[v];
    if (version == nullptr) continue;
    for (size_t o = 0; o < version->perOS.size(); ++o) {
      UpdatesPerOS* perOS = version->perOS[o];
      if (perOS == nullptr) continue;
      perOS->list1.clear();
      perOS->list2.clear();
      delete perOS;
    }
    version->perOS.clear();
    delete version;
  }
  record->versions.clear();
  // A record without version entries is released as well: the caller has
  // handed the whole tree over either way.
  delete record;
}

void ReleaseNameValPairs(NameValList& list) {
  for (NameVal* pair : list.entries) delete pair;
  list.entries.clear();
  list.count = 0;
}

// atoi without its undefined behaviour on out-of-range values: leading
// blanks, an optional sign, digits; the value is clamped to the int range.
static long ReadAtoi(const char* text) {
  errno = 0;
  long value = strtol(text, nullptr, 10);
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  return value;
}

int GetHighestSPupdate(const std::list<char*>& list) {
  int highest = 0;
  for (std::list<char*>::const_iterator it = list.begin(); it != list.end(); ++it) {
    if (*it == nullptr) continue;
    long value = ReadAtoi(*it);
    if (value > 60000) continue;
    if (value > highest) highest = static_cast<int>(value);
  }
  return highest;
}
