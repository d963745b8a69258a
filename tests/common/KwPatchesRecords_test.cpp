// Shared records and locks: the re-entrant lock and its holder, the list
// helpers and the records' construction and copies.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/KwPatchesRecords.h"
#include "support/CountingNew.h"

namespace {

// True when another thread could take the lock right now (it leaves at once).
bool FreeForAnotherThread(KwCriticalSection& lock) {
  int taken = -1;
  std::thread other([&]() {
    taken = lock.enter(false);
    if (taken == 1) lock.leave();
  });
  other.join();
  return taken == 1;
}

// A called function that takes the lock its caller already holds.
int NestedWork(KwCriticalSection* lock, int depth) {
  KwCriticalSectionLock hold(lock);
  return depth == 0 ? 1 : 1 + NestedWork(lock, depth - 1);
}

std::list<char*> Texts(std::initializer_list<const char*> texts) {
  std::list<char*> list;
  for (const char* t : texts) list.push_back(t != nullptr ? strdup(t) : nullptr);
  return list;
}

}  // namespace

// ---------------------------------------------------------------------------
// KwCriticalSection and its holder

TEST(KwCriticalSection, ReenteredByItsHolderAndFreeOnlyAfterEveryLeave) {
  KwCriticalSection lock;
  EXPECT_TRUE(FreeForAnotherThread(lock));
  {
    KwCriticalSectionLock outer(&lock);
    EXPECT_FALSE(FreeForAnotherThread(lock));
    // A called function creates a second holder without blocking.
    EXPECT_EQ(4, NestedWork(&lock, 3));
    EXPECT_FALSE(FreeForAnotherThread(lock));
    {
      KwCriticalSectionLock inner(&lock);
      EXPECT_FALSE(FreeForAnotherThread(lock));
    }
    // The inner holder is gone, the outer one still holds.
    EXPECT_FALSE(FreeForAnotherThread(lock));
  }
  EXPECT_TRUE(FreeForAnotherThread(lock));
}

TEST(KwCriticalSection, EnterAndLeaveAreMatched) {
  KwCriticalSection lock;
  EXPECT_EQ(1, lock.enter(true));
  EXPECT_EQ(1, lock.enter(true));
  EXPECT_EQ(1, lock.enter(false));  // the holder may enter without waiting
  lock.leave();
  lock.leave();
  EXPECT_FALSE(FreeForAnotherThread(lock));
  lock.leave();
  EXPECT_TRUE(FreeForAnotherThread(lock));
}

TEST(KwCriticalSection, NullHolderDoesNothing) {
  KwCriticalSectionLock nothing(nullptr);
  KwCriticalSection lock;
  {
    KwCriticalSectionLock alsoNothing(nullptr);
    EXPECT_TRUE(FreeForAnotherThread(lock));
  }
  EXPECT_TRUE(FreeForAnotherThread(lock));
}

TEST(KwCriticalSection, ExcludesOtherThreads) {
  KwCriticalSection lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&]() {
      for (int i = 0; i < 20000; ++i) {
        KwCriticalSectionLock hold(&lock);
        KwCriticalSectionLock again(&lock);
        long seen = counter;
        counter = seen + 1;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(80000, counter);
}

TEST(KwCriticalSection, NeverCopied) {
  EXPECT_FALSE(std::is_copy_constructible<KwCriticalSection>::value);
  EXPECT_FALSE(std::is_copy_assignable<KwCriticalSection>::value);
  EXPECT_FALSE(std::is_copy_constructible<KwCriticalSectionLock>::value);
}

// ---------------------------------------------------------------------------
// List helpers

TEST(KwPatchesRecordsLists, RemoveNumbers) {
  struct Case {
    std::list<int> list;
    int value;
    bool removed;
    std::list<int> after;
  };
  const Case cases[] = {
      {{3, 1, 3}, 3, true, {1}},
      {{3, 1}, 2, false, {3, 1}},
      {{}, 2, false, {}},
      {{2, 2, 2}, 2, true, {}},
  };
  for (const Case& c : cases) {
    std::list<int> list = c.list;
    EXPECT_EQ(c.removed, RemoveFromList(c.value, list));
    EXPECT_EQ(c.after, list);
  }
}

TEST(KwPatchesRecordsLists, RemoveTextFreesTheFoundText) {
  std::list<char*> list = Texts({"ABC", "x"});
  char abc[] = "abc";
  EXPECT_TRUE(RemoveFromList(abc, list));  // freed: the leak checker would tell otherwise
  ASSERT_EQ(1u, list.size());
  EXPECT_STREQ("x", list.front());

  char missing[] = "zzz";
  EXPECT_FALSE(RemoveFromList(missing, list));
  EXPECT_EQ(1u, list.size());
  EXPECT_FALSE(RemoveFromList(nullptr, list));
  FreeList(list);
  list.clear();

  // Every entry that is the same pointer goes; an equal text elsewhere stays.
  char* shared = strdup("Shared");
  std::list<char*> twice = {shared, strdup("other"), shared, strdup("shared")};
  twice.push_front(nullptr);
  char key[] = "SHARED";
  EXPECT_TRUE(RemoveFromList(key, twice));
  ASSERT_EQ(3u, twice.size());
  std::list<char*>::iterator it = twice.begin();
  EXPECT_EQ(nullptr, *it++);
  EXPECT_STREQ("other", *it++);
  EXPECT_STREQ("shared", *it++);
  FreeList(twice);
  EXPECT_EQ(3u, twice.size());  // entries stay; their texts are freed
}

TEST(KwPatchesRecordsLists, HighestServicePackUpdate) {
  struct Case {
    std::list<const char*> texts;
    int highest;
  };
  const Case cases[] = {
      {{"12", "60000", "60001", "7"}, 60000},
      {{}, 0},
      {{"-5"}, 0},
      {{"70000", "99999999999"}, 0},
      {{" 42abc", "x", "3"}, 42},
      {{nullptr, "8"}, 8},
  };
  for (const Case& c : cases) {
    std::list<char*> list;
    for (const char* t : c.texts) list.push_back(const_cast<char*>(t));
    EXPECT_EQ(c.highest, GetHighestSPupdate(list));
  }
}

// What this thread holds through operators new and delete right now.
struct LiveHeap {
  long long blocks;
  long long bytes;
};
LiveHeap LiveNow() {
  return {kwtest::counting::t_liveBlocks, kwtest::counting::t_liveBytes};
}

// A tree of two versions with three operating systems each.
SyncupUpdatesAtMHCache* MakeSyncTree() {
  SyncupUpdatesAtMHCache* record = new SyncupUpdatesAtMHCache;
  for (int v = 0; v < 2; ++v) {
    UpdatesPerVersion* version = new UpdatesPerVersion;
    version->name = "11.0.0 with a name too long for the string's own room";
    for (int o = 0; o < 3; ++o) {
      UpdatesPerOS* os = new UpdatesPerOS;
      os->name = "linux-x8664 with a name too long for the string's own room";
      os->list1 = {"a", "b"};
      os->list2 = {"c"};
      version->perOS.push_back(os);
    }
    record->versions.push_back(version);
  }
  return record;
}

// The caller hands the whole tree over: every version, every OS entry and
// the record itself go, an empty record and a null one as well. Counted by
// the objects' own allocations, so a part left behind fails here with or
// without a leak checker and whatever the allocator keeps cached.
TEST(KwPatchesRecordsLists, FreeWholeSyncTree) {
  FreeList(static_cast<SyncupUpdatesAtMHCache*>(nullptr));

  const LiveHeap before = LiveNow();
  SyncupUpdatesAtMHCache* record = MakeSyncTree();
  const LiveHeap built = LiveNow();
  FreeList(record);
  const LiveHeap after = LiveNow();
  FreeList(new SyncupUpdatesAtMHCache);
  const LiveHeap afterEmpty = LiveNow();
  // The record, 2 versions and 6 OS entries at the least.
  EXPECT_GE(built.blocks - before.blocks, 9);
  EXPECT_GT(built.bytes, before.bytes);
  EXPECT_EQ(before.blocks, after.blocks);
  EXPECT_EQ(before.bytes, after.bytes);
  EXPECT_EQ(before.blocks, afterEmpty.blocks);
  EXPECT_EQ(before.bytes, afterEmpty.bytes);
}

// ---------------------------------------------------------------------------
// Records

TEST(KwPatchesRecords, CachePropDefaultsAndCopies) {
  CacheProp empty;
  EXPECT_EQ("", empty.cacheRoot);
  EXPECT_EQ("", empty.userName);
  EXPECT_EQ("", empty.thirdText);
  EXPECT_EQ("", empty.fourthText);
  EXPECT_EQ("", empty.fifthText);

  CacheProp prop;
  prop.cacheRoot = "/cache";
  prop.userName = "root";
  prop.thirdText = "3";
  prop.flag = true;
  prop.fourthText = "4";
  prop.fifthText = "5";
  CacheProp copy(prop);
  EXPECT_EQ("/cache", copy.cacheRoot);
  EXPECT_EQ("root", copy.userName);
  EXPECT_EQ("3", copy.thirdText);
  EXPECT_TRUE(copy.flag);
  EXPECT_EQ("4", copy.fourthText);
  EXPECT_EQ("5", copy.fifthText);
}

TEST(KwPatchesRecords, InventoryShapeAndCopies) {
  UpdatesAtCache* cache = new UpdatesAtCache;
  for (int r = 0; r < UpdatesAtCache::NUM_RELEASES; ++r) {
    EXPECT_EQ(0, cache->updatesForVersion[r].relId);
    EXPECT_TRUE(cache->updatesForVersion[r].needOS.empty());
    for (int o = 0; o < UpdatesForVersion::NUM_OS; ++o) {
      const UpdatesForOS& os = cache->updatesForVersion[r].updatesForOS[o];
      EXPECT_EQ(0, os.osId);
      EXPECT_TRUE(os.additionalUpdates.empty());
      EXPECT_TRUE(os.spUpdates.empty());
      EXPECT_TRUE(os.iniInfo.empty());
    }
  }
  EXPECT_EQ(35, UpdatesForVersion::NUM_OS);
  EXPECT_EQ(3, UpdatesAtCache::NUM_RELEASES);

  UpdatesForOS& slot = cache->updatesForVersion[0].updatesForOS[16];
  slot.osId = 16;
  slot.spVersion = _SPVersion("SP12", "", 0, 0, 0);
  slot.spUpdates.push_back("linux-x8664_Upd_1");
  INIInfoForPatch ini;
  EXPECT_EQ("", ini.name);
  EXPECT_EQ(0, ini.spaceNeeded);
  ini.name = "linux-x8664_Upd_1";
  ini.packages = "1,2,";
  ini.spaceNeeded = 1234;
  slot.iniInfo.push_back(ini);

  UpdatesForOS copy = slot;
  EXPECT_EQ(16, copy.osId);
  EXPECT_EQ(12, copy.spVersion.servicePack);
  ASSERT_EQ(1u, copy.iniInfo.size());
  EXPECT_EQ("1,2,", copy.iniInfo[0].packages);
  EXPECT_EQ(1234, copy.iniInfo[0].spaceNeeded);
  delete cache;
}

TEST(KwPatchesRecords, NameValListAndRemoveJobOptions) {
  NameValList* list = new NameValList;
  list->entries.clear();
  list->count = 0;
  NameVal* entry = new NameVal;
  EXPECT_EQ("", entry->name);
  EXPECT_EQ("", entry->value);
  entry->name = "1002";
  entry->value = "ServicePack:SP12;AdditionalUpdates:";
  list->entries.push_back(entry);
  list->count = list->entries.size();
  EXPECT_EQ(1u, list->count);
  for (NameVal* e : list->entries) delete e;
  list->entries.clear();
  delete list;

  AUJobConfigParams_t params;
  EXPECT_EQ(0u, params.jobId);
  EXPECT_FALSE(params.rebootRequired);
  EXPECT_FALSE(params.delayedReboot);
  EXPECT_EQ(0, params.opType);
  EXPECT_FALSE(params.removeBinary);
  EXPECT_FALSE(params.removeDB);
  EXPECT_EQ(0, params.retractTillTime);
  for (bool flag : params.flags) EXPECT_FALSE(flag);

  SPUpdatesInfo info;
  info.spVersion = _SPVersion("SP14", "", 0, 0, 0);
  info.updatesList.updates.push_back("u1");
  std::vector<SPUpdatesInfo> infos(2, info);
  EXPECT_EQ(14, infos[1].spVersion.servicePack);
  EXPECT_EQ(1u, infos[1].updatesList.updates.size());
}
