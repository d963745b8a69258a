// Small types shared by the whole library and taken as arguments by its
// exported functions: the lock used for every process-wide table and its
// scoped holder, the legacy description of a software cache, the update
// summary a client sends to the Mainhost, the service-pack records, the
// options of a remove-updates job and a few exported list helpers.
//
// None of the records locks anything itself: a record belongs to the
// function or object that created it and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/INIInfoForPatch.h"
#include "platform/FullVersion.h"
#include "platform/KwThread.h"

// ---------------------------------------------------------------------------
// Locks

// The library's lock. Re-entrant for the thread that holds it: a thread that
// enters it again holds it until it has left as often as it entered.
// Globals and members of long-lived objects; never copied.
class KwCriticalSection {
 public:
  // Creates the platform lock. Throws the text
  // "Not enough memory to initialize KwCriticalSection" when it is left
  // without one.
  KwCriticalSection();
  ~KwCriticalSection();

  // With true, returns once the calling thread holds the lock.
  int enter(bool wait);
  int leave();

  KwCriticalSection(const KwCriticalSection&) = delete;
  KwCriticalSection& operator=(const KwCriticalSection&) = delete;

 private:
  std::unique_ptr<KwCriticalSectionH> m_hCritSec;
};

// Holds a lock from its construction to the end of its scope. A null
// pointer gives a holder that does nothing.
class KwCriticalSectionLock {
 public:
  explicit KwCriticalSectionLock(KwCriticalSection* lock);
  ~KwCriticalSectionLock();

  KwCriticalSectionLock(const KwCriticalSectionLock&) = delete;
  KwCriticalSectionLock& operator=(const KwCriticalSectionLock&) = delete;

 private:
  KwCriticalSection* m_pCritSec;
};

// ---------------------------------------------------------------------------
// Legacy description of a software cache

// Properties of one software cache.
class CacheProp {
 public:
  std::string cacheRoot;   // root folder of the software cache
  std::string userName;    // UNIX user as whom cache files are handled
  std::string thirdText;   // filled from the Mainhost's reply; not read here
  bool flag = false;       // carried along
  std::string fourthText;  // carried along
  std::string fifthText;   // carried along
};

// One operating-system slot of a release.
class UpdatesForOS {
 public:
  int32_t osId = 0;      // 0 marks an unused slot
  _SPVersion spVersion;  // service pack of spUpdates
  bool spIntact = false;
  std::vector<std::string> additionalUpdates;  // loose updates ("Updates")
  std::vector<std::string> spUpdates;          // service-pack updates ("ServicePacks")
  std::vector<INIInfoForPatch> iniInfo;        // description of each update
};

// One release slot: 35 OS slots, slot i for OS id i.
class UpdatesForVersion {
 public:
  enum { NUM_OS = 35 };
  int32_t relId = 0;  // 0 marks an unused slot
  UpdatesForOS updatesForOS[NUM_OS];
  std::vector<int32_t> needOS;  // OS ids the holder needs
};

// What a software cache (or a client) holds: one slot per row of the
// release table, in its order.
class UpdatesAtCache {
 public:
  enum { NUM_RELEASES = 3 };
  UpdatesForVersion updatesForVersion[NUM_RELEASES];
};

// ---------------------------------------------------------------------------
// Update summary of a client

class NameVal {
 public:
  std::string name;   // package id in decimal
  std::string value;  // that package's patch-level text
};

// Does not own its entries: whoever fills it releases them
// (ReleaseNameValPairs) before the list goes.
class NameValList {
 public:
  uint64_t count = 0;
  std::list<NameVal*> entries;
};

// Deletes every pair of the list and empties it.
void ReleaseNameValPairs(NameValList& list);

// ---------------------------------------------------------------------------
// Service-pack records

class UpdatesList {
 public:
  std::list<std::string> updates;
};

class SPUpdatesInfo {
 public:
  _SPVersion spVersion;
  UpdatesList updatesList;
};

// What the registry readers of the patch level found (an optional output):
// the update names of each service pack, the names of the additional
// updates (each once) and the value-name prefix of the update key (the text
// of the first value name up to and including its last "_").
class InstalledUpdatesMap {
 public:
  std::vector<SPUpdatesInfo> spUpdates;
  std::list<std::string> updates;
  std::string prefix;
};

// ---------------------------------------------------------------------------
// Options of a remove-updates job. The unnamed members are filled and read by
// other programs of the platform; this library only carries them.

class AUJobConfigParams_t {
 public:
  std::string text1;
  std::string text2;
  std::string text3;
  uint64_t jobId = 0;
  bool rebootRequired = false;
  bool delayedReboot = false;
  int32_t opType = 0;  // 0 remove all updates, 1 back to a point in time
  bool removeBinary = false;
  bool removeDB = false;
  uint64_t retractTillTime = 0;  // point in time to go back to (opType 1); unsigned, so a time
                                 // after 2038 stays positive
  std::string text4;
  std::string text5;
  std::string text6;
  std::string text7;
  int32_t number1 = 0;
  int32_t number2 = 0;
  int32_t number3 = 0;
  int64_t number4 = 0;
  int64_t number5 = 0;
  int64_t number6 = 0;
  bool flags[18] = {};
};

// ---------------------------------------------------------------------------
// Nested record of the exported interface; FreeList releases a whole tree.

class UpdatesPerOS {
 public:
  std::string name;
  int32_t value1 = 0;
  std::vector<std::string> list1;
  std::vector<std::string> list2;
  int32_t value2 = 0;
};

class UpdatesPerVersion {
 public:
  std::string name;
  std::vector<UpdatesPerOS*> perOS;
};

class SyncupUpdatesAtMHCache {
 public:
  std::vector<UpdatesPerVersion*> versions;
};

// ---------------------------------------------------------------------------
// Exported list helpers. The texts of the char* lists are heap texts made
// with malloc (strdup); the helpers release them with free.

// Removes every element equal to value; false when there was none.
bool RemoveFromList(int value, std::list<int>& list);
// Removes the first element whose text equals text without regard to case
// (every entry that is that same pointer) and frees its text; false when none.
bool RemoveFromList(char* text, std::list<char*>& list);
// Frees the text of every non-null element; the entries stay in the list.
void FreeList(std::list<char*>& list);
// Frees a whole record tree, the record itself included; null does nothing.
void FreeList(SyncupUpdatesAtMHCache* record);
// The largest number among the texts (read as atoi reads them), not counting
// numbers above 60,000; 0 when none is positive.
int GetHighestSPupdate(const std::list<char*>& list);
